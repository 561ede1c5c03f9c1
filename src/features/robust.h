// The CPU robust estimators behind the match methods "prosac" and "magsac":
// random minimal samples in PROSAC order, screened for geometric plausibility,
// scored by inlier count or by the magsac weight sum, refined locally by
// weighted least squares, and the winner refitted on its inliers. Deterministic:
// the same pairs, scores and options always give the same result.
//
// Pairs map a source point (moving image, 1-based pixels) to a target point
// (fixed image); poses are row-major 3x3 f64 matrices from source to target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/errors.h"
#include "features/fit_check.h"

namespace pm {

// Four coordinate arrays of n entries each.
struct PairSet {
  const double* sourceX = nullptr;
  const double* sourceY = nullptr;
  const double* targetX = nullptr;
  const double* targetY = nullptr;
  size_t n = 0;
};

struct RobustOptions {
  double threshold = 0;  // inlier distance in pixels
  double scale_lo = 0;   // accepted range of a hypothesis' local scale
  double scale_hi = 0;
  FitLimits limits;
  bool check = false;  // every hypothesis must also pass checkFit
  int32_t max_iterations = 0;
  uint32_t seed = 1;  // 0 acts as 1
  bool magsac = false;
  bool homography = false;  // 4-pair samples and the DLT; else 3-pair affine fits
};

struct RobustResult {
  double H[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  double score = 0;
  uint32_t inliers = 0;
  uint32_t hypotheses = 0;
  Error error = Error::Ok;
  // A usable pose was found: finite, and at least a minimal sample of inliers.
  // When false, H is not a registration and must not replace a pose.
  bool fitted = false;
};

// Scratch lists that refits reuse: index and weight lists and the point copies
// handed to the solvers, each with room for `capacity` pairs.
struct RobustWorkspace {
  std::unique_ptr<uint32_t[]> indices;
  std::unique_ptr<double[]> weights;
  std::unique_ptr<double[]> source;
  std::unique_ptr<double[]> target;
  size_t capacity = 0;

  Error reserve(size_t pairs);
};

struct RefitResult {
  double H[9] = {};
  bool valid = false;
  Error error = Error::Ok;
};

// Score of a residual vector under T2: the number of pairs with e < T2, or under
// magsac the sum of their weights (1 - e/T2)^2. `count` is that number of pairs.
struct ResidualScore {
  double score = 0;
  uint32_t count = 0;
};
ResidualScore scoreResiduals(const double* residuals, size_t n, double T2, bool magsac);

// Minimal samples of m distinct pair indices in PROSAC order. Without scores
// every slot draws from all n pairs. With scores the pool is the n' best pairs:
// n' starts at m and grows by one whenever t first exceeds (n' choose m); once
// n' > m the newest pair n' - 1 fills the last slot and the other slots draw
// from the n' - 1 pairs before it.
class ProsacSampler {
 public:
  ProsacSampler(size_t n, int m, bool scored, uint32_t seed);  // seed 0 acts as 1

  // The sample of iteration t; call with t = 1, 2, ... in turn. False when 80
  // attempts (placing the newest pair counts as one) leave the sample short.
  bool draw(int32_t t, uint32_t sample[4]);
  size_t poolSize() const { return pool_; }

 private:
  size_t n_;
  int m_;
  bool scored_;
  uint32_t state_;
  size_t pool_;
  double growthBound_ = 1.0;  // equals (pool choose m) at every step
};

// Fits all pairs; `scores` (higher is better) order the sampling when at least
// n of them are given.
RobustResult robustFit(const PairSet& pairs, const double* scores, size_t scoreCount,
                       const RobustOptions& options);

// The pose of the listed pairs (the DLT or the affine fit), weights indexed by
// position in the list. The workspace needs room for `count` pairs.
Error fitSubset(const PairSet& pairs, const uint32_t* indices, size_t count, const double* weights,
                bool homography, RobustWorkspace& workspace, double H[9]);

// Refit on the pairs whose squared residual is below T2 (weighted by
// (1 - e/T2)^2 under magsac); valid when enough pairs take part and the pose
// passes poseFitsPoints. The workspace needs room for n pairs.
RefitResult refitScore(const PairSet& pairs, const double* residuals, double T2, bool homography,
                       bool magsac, const RobustOptions& options, RobustWorkspace& workspace);

// Plausibility of H over the listed source points: finite, passes checkFit when
// asked, keeps every point on one side of its horizon, keeps orientation and
// has a local scale within [scale_lo, scale_hi].
bool poseFitsPoints(const double H[9], const double* sourceX, const double* sourceY,
                    const uint32_t* indices, size_t count, const RobustOptions& options);

// Squared transfer errors of every pair under H; denominators below 1e-12 in
// magnitude become 1e-12.
void transferErrors(const double H[9], const PairSet& pairs, double* residuals);

}  // namespace pm
