// Exports of the settings text, the pose and spline state, the event log and
// cancellation.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "core/exports.h"

namespace pm {
namespace {

// For the exports without a status result: a NULL array is refused with an
// error text instead of being written through.
bool refuseNull(Aligner& aligner, const void* array, std::string_view operation) {
  if (array) return false;
  recordError(aligner, operation, Error::InvalidArgument);
  return true;
}

// The detail of a refused member: its name, cut to whole characters when long.
void nameMember(ErrorText<256>& detail, std::string_view name) {
  constexpr size_t kShownBytes = 64;
  if (name.size() > kShownBytes) {
    size_t cut = kShownBytes;
    while (cut > 0 && (uint8_t(name[cut]) & 0xC0) == 0x80) --cut;
    name = name.substr(0, cut);
  }
  detail.appendAll({"member \"", name, "\""});
}

}  // namespace
}  // namespace pm

using namespace pm;

extern "C" {

PM_API uint64_t pm_settings(PmAligner* handle, char* buffer, uint64_t capacity) {
  if (!handle) return 0;
  if (!buffer) capacity = 0;
  try {
    std::string text;
    writeSettingsJson(text, alignerOf(handle)->settings);
    const uint64_t copied = std::min<uint64_t>(capacity, text.size());
    if (copied) std::memcpy(buffer, text.data(), copied);
    return text.size();
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

PM_API int32_t pm_configure(PmAligner* handle, const char* text, uint64_t length) {
  return runExport(handle, "configure", [&](Aligner& aligner) {
    if (!text && length) return Error::InvalidArgument;
    const bool halfBefore = aligner.settings.half;
    Error error;
    try {
      std::string member;
      error = applySettingsJson(aligner.settings, std::string_view(text ? text : "", length),
                                &member);
      if (error != Error::Ok && !member.empty()) nameMember(aligner.errorDetail, member);
    } catch (const std::bad_alloc&) {
      error = Error::OutOfMemory;
    }
    // A failed text may have applied its first members: the derived values
    // follow whatever the settings now hold.
    deriveSettings(aligner, halfBefore, true);
    return error;
  });
}

PM_API void pm_get_pose(PmAligner* handle, double out[9]) {
  if (!handle) return;
  Aligner& aligner = *alignerOf(handle);
  if (refuseNull(aligner, out, "get_pose")) return;
  std::copy(aligner.pose, aligner.pose + 9, out);
}

PM_API void pm_set_pose(PmAligner* handle, const double pose[9]) {
  if (!handle) return;
  Aligner& aligner = *alignerOf(handle);
  if (refuseNull(aligner, pose, "set_pose")) return;
  std::copy(pose, pose + 9, aligner.pose);
}

PM_API uint64_t pm_get_ffd(PmAligner* handle, float* out, uint64_t capacity) {
  if (!handle) return 0;
  const FfdLattice& lattice = alignerOf(handle)->lattice;
  if (!out) capacity = 0;
  const uint64_t count = lattice.valueCount();
  std::copy(lattice.coefficients, lattice.coefficients + std::min(count, capacity), out);
  return count;
}

PM_API int32_t pm_set_ffd(PmAligner* handle, const float* values, uint64_t count) {
  return runExport(handle, "set_ffd", [&](Aligner& aligner) {
    FfdLattice& lattice = aligner.lattice;
    if (count != lattice.valueCount()) return Error::BadControlPoints;
    if (!values) return Error::InvalidArgument;
    // A displacement that is not finite has no meaning to any kernel.
    for (uint64_t i = 0; i < count; ++i) {
      if (!std::isfinite(values[i])) return Error::InvalidArgument;
    }
    std::copy(values, values + count, lattice.coefficients);
    return Error::Ok;
  });
}

PM_API void pm_cancel(PmAligner* handle) {
  if (handle) alignerOf(handle)->cancel.store(1);
}

PM_API uint64_t pm_events(PmAligner* handle, char* buffer, uint64_t capacity) {
  if (!handle || !buffer) return 0;
  return alignerOf(handle)->events.drain(buffer, capacity);
}

}  // extern "C"
