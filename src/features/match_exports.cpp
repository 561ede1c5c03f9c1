// The matching exports: pm_match, pm_matches, pm_match_scores, and the one-call
// registration pm_auto.
#include <cstddef>
#include <cstring>

#include "climb/gclimb.h"
#include "core/exports.h"
#include "features/match.h"

// These assertions make the byte copies in pm_match match PmMatchResult's layout field for field
// at rotation and applied.
static_assert(sizeof(PmMatchResult) == sizeof(pm::MatchResult));
static_assert(offsetof(PmMatchResult, rotation) == offsetof(pm::MatchResult, rotation));
static_assert(offsetof(PmMatchResult, applied) == offsetof(pm::MatchResult, applied));

extern "C" {

PM_API int32_t pm_match(PmAligner* handle, PmMatchResult* out) {
  return pm::runExport(handle, "match", [&](pm::Aligner& aligner) {
    // A null output is refused inside runExport, so it is reported like any other error.
    if (!out) return pm::Error::InvalidArgument;
    pm::MatchResult result;
    const pm::Error error = pm::matchFeatures(aligner, result);
    // The caller's struct is written only on success. After a failed match it holds what it held
    // before.
    if (error == pm::Error::Ok) std::memcpy(out, &result, sizeof result);
    return error;
  });
}

PM_API int32_t pm_matches(PmAligner* handle, uint32_t* out, uint64_t capacity) {
  uint32_t count = 0;
  const int32_t status = pm::runExport(handle, "matches", [&](pm::Aligner& aligner) {
    return pm::readMatches(aligner, out, capacity, count);
  });
  // Any nonzero status becomes -1. Otherwise the return is the number of entries copied, e.g. 200
  // for capacity 200 when side 0 has 500 keypoints.
  return status == 0 ? int32_t(count) : -1;
}

PM_API int32_t pm_match_scores(PmAligner* handle, float* out, uint64_t capacity) {
  uint32_t count = 0;
  const int32_t status = pm::runExport(handle, "match_scores", [&](pm::Aligner& aligner) {
    return pm::readMatchScores(aligner, out, capacity, count);
  });
  return status == 0 ? int32_t(count) : -1;
}

PM_API int32_t pm_auto(PmAligner* handle, PmClimbResult* out) {
  return pm::runExport(handle, "auto", [&](pm::Aligner& aligner) {
    if (!out) return pm::Error::InvalidArgument;
    pm::ClimbResult result;
    const pm::Error error = pm::registerAuto(aligner, result);
    // As with pm_match, the climb result reaches the caller only when registerAuto succeeds.
    if (error == pm::Error::Ok) std::memcpy(out, &result, sizeof result);
    return error;
  });
}

}  // extern "C"
