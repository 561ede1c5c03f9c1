// POS-GIFT matching: the moving image's descriptors (side set 0) against the
// fixed image's or one frame of it (side set 1), level pair by level pair, with
// the screened nearest-neighbour kernels of the image module built for the
// POS-GIFT descriptor length; the matches are pooled in the Engine's
// correspondence list (through the FSC per level pair, or all of them), which
// the correspondence fit then fits. And the match driver's POS-GIFT path: the
// upright match or the rotation search, the position-guided re-matching, and
// the choice between the pooled fit and the re-matching's.
#pragma once

#include <cstdint>
#include <limits>

#include "core/errors.h"
#include "features/pos/pos_gift.h"

namespace pm {

struct Aligner;
struct Engine;
struct MatchResult;

// For its lifetime, the Engine's keypoint and descriptor bindings of a match
// are POS-GIFT's: side A the moving image (the Engine's keypoints, side set 0),
// side B a frame of the fixed image (its keypoints, side set 1). The Engine's
// own bindings come back when it ends, whatever happened in between.
class PosMatchBindings {
 public:
  PosMatchBindings(Engine& engine, const SideBufferSet& moving, const SideBufferSet& fixed,
                   const BufferHandle& frameKeypoints);
  ~PosMatchBindings();
  PosMatchBindings(const PosMatchBindings&) = delete;
  PosMatchBindings& operator=(const PosMatchBindings&) = delete;
  // Side B's keypoints become another frame's.
  void pointFrameAt(const BufferHandle& frameKeypoints);
  // Side A's keypoints and descriptors become another set's (a thinned copy).
  void pointMovingAt(const BufferHandle& keypoints, const SideBufferSet& descriptors);
  // Side B's descriptors become another set's.
  void pointFixedAt(const SideBufferSet& descriptors);

 private:
  Engine& engine_;
  BufferHandle saved_[8];
};

// The bound of a match that takes the levels of every scale.
inline constexpr double kEveryScale = std::numeric_limits<double>::infinity();

// Whether a level takes part in a match whose levels are bounded by
// `largestScale`: it has at least 3 slots and its scale is not above the bound.
bool matchedLevel(const PosGiftLevel& level, double largestScale);

// Correspondences the level pairs of a match append at most: one per query of
// a level per level of the other image (levels of at least 3 slots and of scale
// at most `largestScale`).
uint64_t posPoolAppends(const PosGiftImageResult& moving, const PosGiftImageResult& frame,
                        double largestScale);

// Matches the moving image against a frame level pair by level pair (levels of
// at least 3 slots and scale at most `largestScale`) and pools the matches in
// `corr` (counters[3]); `trials` FSC trials per level pair when the PosGift's
// match mode is 0. Within PosMatchBindings, with the pool reserved
// (posPoolAppends). Sets the Params slices, src size and n_trials; keeps seed.
// DeviceLimit when the candidate buffer cannot grow.
Error matchPosGift(PosGift& posGift, const PosGiftImageResult& moving,
                   const PosGiftImageResult& frame, uint32_t trials, double largestScale);

// The match driver's POS-GIFT path, after its common checks (a POS-GIFT detection
// with keypoints on both sides): the checks of its own, the match, the fit and
// the choice, the pose, the flags, the log line and the sanity warning.
Error matchPosGiftFeatures(Aligner& aligner, MatchResult& result);

}  // namespace pm
