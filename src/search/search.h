// The global pose search behind pm_search: the mode the setting search_mode
// names, run after the preparation gate with the cancel byte cleared.
#pragma once

#include "core/errors.h"
#include "search/ascent.h"
#include "search/search_result.h"

namespace pm {

struct Aligner;

// Runs the gate, clears the cancel byte and runs the mode. `result` is written
// on success only; what the mode already wrote to the aligner stays on failure.
Error runSearch(Aligner& aligner, SearchResult& result, const RoundHooks* hooks = nullptr);

}  // namespace pm
