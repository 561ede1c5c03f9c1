// The rotation search of POS-GIFT matching. Descriptors are upright, so they
// match only when both images stand roughly the same way: the fixed image's
// descriptors are turned by every one of the NDIR sampling directions (in
// steps of 360 / NDIR degrees) in each frame of the fixed image (upright, and
// turned by half a step), every turn is screened by a cheap match on the GPU,
// the best few are matched and fitted in full, and the one with the most fit
// inliers wins.
#pragma once

#include <cstdint>
#include <vector>

#include "core/errors.h"
#include "features/pos/pos_gift.h"

namespace pm {

struct Aligner;
class PosMatchBindings;
struct FitOptions;
struct Kp;

// The slots (0 .. count - 1, ascending) of one level's keypoints `keypoints`
// that the screening matches: all of them when there are at most `most`, else
// `most` of the live ones (score > 0), strongest first (the lower slot on equal
// scores): the strongest of each cell of a grid of floor(sqrt(most)) cells a
// side over the width x height image, then the strongest of the rest.
std::vector<uint32_t> screenPicks(const Kp* keypoints, uint32_t count, uint32_t width,
                                  uint32_t height, uint32_t most);

// One rotation hypothesis: a frame and a direction shift.
struct RotationCandidate {
  double rotation = 0;      // degrees from the moving to the fixed image: shift steps less the frame's angle, in [0, 360)
  uint32_t frame = 0;       // index into the detection's frames
  uint32_t shift = 0;       // direction shift 0 .. NDIR - 1
  uint32_t screenCount = 0; // correspondences the screening pooled
};

// The candidates of `frames` frames of NDIR shifts each, frame-major, from their
// screening counts, ordered by count (largest first; ties keep frame-major,
// shift-ascending order).
std::vector<RotationCandidate> rankCandidates(const std::vector<uint32_t>& screenCounts,
                                              const std::vector<double>& frameAngles,
                                              uint32_t directions);
// Candidates examined: the first, and of the next ones up to `most` in all
// those whose count is more than half the best one's. A turn the screening
// found less than half as often as the best stands no chance; it would only
// cost an examination.
uint32_t examinedCandidates(const std::vector<RotationCandidate>& ranked, uint32_t most);

// The rotation by `degrees` about the centre of a w x h image, in 1-based pixels.
void rotationAboutCentre(double degrees, uint32_t w, uint32_t h, double out[9]);

// What the search chose.
struct RotationSearchResult {
  double fit[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};         // moving pixels to the frame's
  double correction[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // the frame's pixels to the fixed image's
  double pose[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};        // correction . fit, normalised
  double rotation = 0;
  uint32_t frame = 0;
  uint32_t correspondences = 0;
  uint32_t inliers = 0;
  bool fitted = false;
};

// Screens, examines and fits the candidates within `bindings`, with `trials`
// FSC trials for the full matches. Leaves the chosen candidate's matches,
// correspondences and fit in the Engine, side set 1 holding the chosen frame's
// descriptors turned by its shift and `bindings` pointing at its keypoints, and
// fills the PosGift's match record. Errors of the matcher, the fits and the
// read-backs.
Error searchRotation(Aligner& aligner, PosGift& posGift, PosMatchBindings& bindings,
                     const FitOptions& options, uint32_t trials, RotationSearchResult& result);

}  // namespace pm
