// The lookup shared by the FFT plan caches: plan on a miss, keep only plans that
// were made, and release a plan that could not be entered.
#pragma once

#include <unordered_map>

#include "core/errors.h"

namespace pm {

// `build(plan)` makes a plan and returns its error; `release(plan)` frees one.
template <class Key, class Plan, class Build, class Release>
Error findOrPlan(std::unordered_map<Key, Plan>& plans, Key key, Build&& build,
                 Release&& release, const Plan*& plan) {
  plan = nullptr;
  auto found = plans.find(key);
  if (found == plans.end()) {
    Plan built;
    if (Error error = build(built); error != Error::Ok) return error;
    try {
      found = plans.emplace(key, built).first;
    } catch (...) {
      release(built);
      throw;
    }
  }
  plan = &found->second;
  return Error::Ok;
}

}  // namespace pm
