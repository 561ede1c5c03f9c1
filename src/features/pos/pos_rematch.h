// Position-guided re-matching: after the pooled POS-GIFT fit, every keypoint of
// the moving image's full-resolution level is sent through the fit into the
// fixed image (or the frame of it that was matched); both images are described
// again at a ring radius and direction that follow the fit's scale and turn;
// for each keypoint the GPU picks, among the fixed keypoints nearest to its
// prediction, the one whose descriptor is closest (or the prediction itself when
// its descriptor is closer still); a RANSAC of its own, a one-to-one assignment
// and a least-squares refit turn those picks into a second pose, which the match
// driver weighs against the pooled one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/errors.h"
#include "features/pos/pos_gift.h"

namespace pm {

// The pooled fit and the re-matching's fit, as the match driver weighs them.
struct FitChoice {
  double posPose[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // the re-matching's fit; the pooled fit until it has one
  double pooledPose[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  double rotation = 0;      // degrees found by the rotation search; 0 upright
  bool rotationSearch = false;
  uint32_t correspondences = 0;
  uint32_t pooledInliers = 0;
  uint32_t posMatches = 0;  // picks of the re-matching
  uint32_t posInliers = 0;  // pairs its assignment kept
  bool posRan = false;
  bool posFit = false;      // posPose holds a fit to compare
};

// The ring radii and direction of the re-description, from the fit H0: the
// direction shift ma nearest to its turn (in steps of 360 / NDIR degrees), and
// its mean axis scale rounded to a half (1 when that is 0).
struct RematchGeometry {
  uint32_t ma = 0;
  double meanScale = 1;
  double radiusMoving = 0;  // the base radius pg_pos_p1
  double radiusFixed = 0;   // pg_pos_p1 times the mean scale
};
RematchGeometry rematchGeometry(const double H0[9], uint32_t directions, double baseRadius);

// The gate of the nearest neighbour: max(min(w, h) / 20, 20) pixels.
double rematchGateRadius(uint32_t fixedWidth, uint32_t fixedHeight);

// Picked correspondences: moving point (x, y) to fixed point (u, v), pixels.
struct PointPairs {
  std::vector<double> x, y, u, v;
  size_t size() const { return x.size(); }
  void add(double px, double py, double pu, double pv);
};

// What the RANSAC of the picks found: which pairs are inliers of the best
// sample and how many iterations ran (discarded samples included).
struct PosRansacResult {
  std::vector<uint8_t> inlier;
  int32_t count = -1;  // -1 when no sample could be solved
  uint32_t iterations = 0;
};
// Four-point homographies of samples drawn by a xorshift generator started at 1,
// over pairs normalised to mean distance sqrt(2) (`threshold` in the target's
// normalised units). The iteration cap starts at `trials` and drops to the
// number that finds an outlier-free sample with probability 0.999 at the best
// sample's inlier ratio. Samples whose system is singular or whose solution is
// not finite are discarded.
PosRansacResult posRansac(const double* x, const double* y, const double* u, const double* v,
                          size_t n, double threshold, uint32_t trials);

// The one-to-one assignment, in pair order: a pair is kept when its squared
// transfer error under H is below limit2 and neither of its points was kept
// before (points compare by their coordinates). Flags the kept pairs; returns
// their number.
uint32_t assignOneToOne(const double H[9], const PointPairs& pairs, double limit2,
                        std::vector<uint8_t>& kept);

// Settings of the fit of the picks.
struct PickFitOptions {
  double searchPx = 10;     // RANSAC inlier distance, pixels of the fixed image
  double assignPx = 3;      // assignment distance
  uint32_t trials = 100000; // capped at 100,000
  bool affine = false;      // the refit of the assigned pairs is affine
};
// The fit of the picks: RANSAC, the homography of its inliers, the assignment and
// the refit of the assigned pairs. `fitted` is false (and H untouched) with fewer
// than 4 pairs, fewer than 5 RANSAC inliers, no more assigned pairs than a
// minimal sample of the refit (3 affine, 4 homography) or a fit that is not
// finite. OutOfMemory.
struct PickFit {
  double H[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  uint32_t assigned = 0;  // pairs the assignment kept, also when they fit no pose
  bool fitted = false;
};
Error fitPicks(const PointPairs& pairs, const PickFitOptions& options, PickFit& fit);

// The matched frame of the fixed image.
struct RematchFrame {
  const PosGiftImageResult* result = nullptr;
  BufferHandle keypoints;  // its Kp records
  uint8_t sideSet = 1;     // 1 or 2: the fixed image upright, 3 the turned frame
};

// Re-matches the moving image's full-resolution keypoints against the frame's
// under the fit H0 (moving pixels to the frame's pixels) and completes `choice`
// (posRan, posMatches, posInliers, posFit, posPose; posPose is mapped into the
// fixed image by `correction` when it applies). No fit is no error. Errors of
// describeAt, buffer creation and the read-back.
Error posRematch(PosGift& posGift, const PosGiftImageResult& moving, const RematchFrame& frame,
                 const double H0[9], uint32_t fixedWidth, uint32_t fixedHeight,
                 const FrameCorrection& correction, FitChoice& choice);

}  // namespace pm
