// The match driver behind pm_match: checks that the last detection can be
// matched, matches the two keypoint sets with the method the detection used,
// fits a pose robustly and makes it the aligner's pose, logs the outcome and
// warns when the pose fails the sanity check. The readers hand out the last
// match's partners and their descriptor similarities.
//
// GLS-MIFT matches through features/gls/gls_match.h, POS-GIFT through
// features/pos/pos_match.h; both pool and fit with the FSC and the fits of
// features/fit/fsc.h.
#pragma once

#include <cstdint>
#include <functional>

#include "core/errors.h"

namespace pm {

struct Aligner;

// The result of a match (112 bytes, the layout of PmMatchResult).
struct MatchResult {
  double H[9];                 // the aligner's pose after the call
  uint32_t inliers;            // inliers of the fit that became the pose (0 when none did)
  uint32_t correspondences;    // the pairs the fit was made from
  uint32_t pooled_inliers;     // POS-GIFT only
  uint32_t pos_matches;        // POS-GIFT only
  uint32_t pos_inliers;        // POS-GIFT only
  uint32_t rotation_search;    // POS-GIFT only
  double rotation;             // POS-GIFT only
  uint32_t pos_chosen;         // POS-GIFT only
  uint32_t applied;            // 1 when the fit became the pose, 0 when the pose stayed
};
static_assert(sizeof(MatchResult) == 112);

// Matches the last detection and writes the fitted pose. The pose and the match
// flags change only on success; a fit without enough pairs or inliers is a
// success that leaves the pose as it was (applied 0). Runs the preparation gate.
// DetectFirst without keypoints on both sides or when the last detection was made
// by the other detector; InvalidArgument for an inlier distance that is not a
// positive finite number.
Error matchFeatures(Aligner& aligner, MatchResult& result);

struct ClimbResult;

// Called between the steps of registerAuto, for tests that act at a given point.
struct AutoHooks {
  std::function<void(Aligner&)> afterDetect;
  std::function<void(Aligner&)> afterMatch;
};

// The whole registration in one call: detection, matching and fit (the fitted
// pose becomes the aligner's pose, also when it fails the sanity check, which
// only warns), the preparation gate, and the climb from that pose. A cancel
// issued during the call stops it at the next step boundary (after detection,
// after matching, at the climb's next batch) with the pose of the last completed
// step, its score and a log line; one issued before the call is cleared. A
// failing step leaves the pose and the lattice as they were before the call.
Error registerAuto(Aligner& aligner, ClimbResult& result, const AutoHooks* hooks = nullptr);

// The last match's partner of each of the first min(count A, capacity) keypoints
// of side 0 (0xffffffff: none); `count` gets that number, 0 without a valid match.
Error readMatches(Aligner& aligner, uint32_t* out, uint64_t capacity, uint32_t& count);
// The descriptor similarity of the same pairs, -1e9 where there is no partner.
Error readMatchScores(Aligner& aligner, float* out, uint64_t capacity, uint32_t& count);

}  // namespace pm
