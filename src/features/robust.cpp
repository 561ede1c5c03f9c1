/*
 * Fits an affine pose (three-point samples) or a homography (four-point samples) to point pairs by
 * repeated minimal sampling. robustFit copies the pairs into sampling order, highest score first
 * when scores cover every pair, and ProsacSampler then draws samples from a pool that starts at
 * the best m pairs and grows over the iterations. Each sample is screened for orientation and
 * convexity, solved by fitSubset and checked by poseFitsPoints. transferErrors fills the residual
 * array that scoreResiduals and refitScore read, so it must hold the current pose's residuals
 * before either is called. RobustWorkspace buffers are shared by every fit and refit.
 */
#include "features/robust.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "features/solvers.h"

namespace pm {
namespace {

constexpr double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

void copyPose(const double from[9], double to[9]) { std::copy(from, from + 9, to); }

// Returns false without touching `array` when count * sizeof(T) would overflow; on a failed
// nothrow new the array is left null.
template <typename T>
bool allocate(std::unique_ptr<T[]>& array, size_t count) {
  if (count > SIZE_MAX / sizeof(T)) return false;
  array.reset(new (std::nothrow) T[count]);
  return array != nullptr;
}

// Strict comparison: a residual equal to T2, or NaN, is not an inlier.
uint32_t countInliers(const double* residuals, size_t n, double T2) {
  uint32_t count = 0;
  for (size_t i = 0; i < n; ++i) count += residuals[i] < T2;
  return count;
}

// The draw hash: the state keeps x; the index comes from a further mix of it.
uint32_t drawIndex(uint32_t& x, uint32_t range) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  double unit = static_cast<double>(x ^ (x >> 16)) * 0x1p-32;
  return static_cast<uint32_t>(std::floor(unit * range));
}

int signOf(double v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

// Twice the signed area of triangle (a, b, c): its sign gives the turn direction, and |cross| >= 2
// means an area of at least 1.
double cross(double ax, double ay, double bx, double by, double cx, double cy) {
  return (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
}

// Every triple of the sample must span a clear triangle (|cross| >= 2) of the
// same orientation in both images.
bool orientationHolds(const PairSet& p, const uint32_t* sample, int m) {
  for (int a = 0; a < m; ++a)
    for (int b = a + 1; b < m; ++b)
      for (int c = b + 1; c < m; ++c) {
        uint32_t i = sample[a], j = sample[b], k = sample[c];
        double os = cross(p.sourceX[i], p.sourceY[i], p.sourceX[j], p.sourceY[j], p.sourceX[k],
                          p.sourceY[k]);
        double ot = cross(p.targetX[i], p.targetY[i], p.targetX[j], p.targetY[j], p.targetX[k],
                          p.targetY[k]);
        if (std::fabs(os) < 2 || std::fabs(ot) < 2 || signOf(os) != signOf(ot)) return false;
      }
  return true;
}

// Whether the point lies inside or on the triangle (a, b, c).
bool insideTriangle(const double* X, const double* Y, uint32_t p, uint32_t a, uint32_t b,
                    uint32_t c) {
  double e1 = cross(X[a], Y[a], X[b], Y[b], X[p], Y[p]);
  double e2 = cross(X[b], Y[b], X[c], Y[c], X[p], Y[p]);
  double e3 = cross(X[c], Y[c], X[a], Y[a], X[p], Y[p]);
  // Zero crossings pass both tests, so a point on an edge counts as inside and the sample is
  // rejected.
  return (e1 >= 0 && e2 >= 0 && e3 >= 0) || (e1 <= 0 && e2 <= 0 && e3 <= 0);
}

// A four-point sample must be in convex position in both images.
bool convexHolds(const PairSet& p, const uint32_t* sample) {
  for (int i = 0; i < 4; ++i) {
    uint32_t others[3];
    for (int k = 0, o = 0; k < 4; ++k)
      if (k != i) others[o++] = sample[k];
    if (insideTriangle(p.sourceX, p.sourceY, sample[i], others[0], others[1], others[2]) ||
        insideTriangle(p.targetX, p.targetY, sample[i], others[0], others[1], others[2]))
      return false;
  }
  return true;
}

// Sorts pair indices by score, highest first, equal scores by index. NaN scores
// go last so the order stays a strict weak ordering.
void orderByScore(uint32_t* order, size_t n, const double* scores) {
  // When exactly one score is NaN, the non-NaN one sorts first.
  std::sort(order, order + n, [scores](uint32_t a, uint32_t b) {
    bool nanA = std::isnan(scores[a]), nanB = std::isnan(scores[b]);
    if (nanA != nanB) return nanB;
    if (!nanA && scores[a] != scores[b]) return scores[a] > scores[b];
    return a < b;
  });
}

bool allFinite(const double H[9]) {
  for (int i = 0; i < 9; ++i)
    if (!std::isfinite(H[i])) return false;
  return true;
}

}  // namespace

// Example: T2 = 4 and e = 1 give r = 0.75, adding 0.5625 with magsac or 1 without; the negated
// test also skips NaN residuals.
ResidualScore scoreResiduals(const double* residuals, size_t n, double T2, bool magsac) {
  ResidualScore result;
  for (size_t i = 0; i < n; ++i) {
    double e = residuals[i];
    if (!(e < T2)) continue;
    double r = 1 - e / T2;
    result.score += magsac ? r * r : 1.0;
    ++result.count;
  }
  return result;
}

ProsacSampler::ProsacSampler(size_t n, int m, bool scored, uint32_t seed)
    : n_(n), m_(m), scored_(scored), state_(seed ? seed : 1), pool_(scored ? m : n) {}

bool ProsacSampler::draw(int32_t t, uint32_t sample[4]) {
  // At most one pair joins per draw, and the bound grows by pool / (pool - m); with pool 5 and m 4
  // it is multiplied by 5.
  if (scored_ && t > growthBound_ && pool_ < n_) {
    ++pool_;
    growthBound_ = growthBound_ * static_cast<double>(pool_) / static_cast<double>(pool_ - m_);
  }
  // Once the pool exceeds m, the newest pair is always in the sample and the rest come from the
  // older ones; with m = 4 and pool 6, three indices come from 0..4 and the last is 5.
  const bool newestFixed = scored_ && pool_ > static_cast<size_t>(m_);
  const uint32_t range = static_cast<uint32_t>(newestFixed ? pool_ - 1 : pool_);
  int filled = 0;
  // Duplicate draws are retried; after 80 attempts an unfilled sample returns false and the caller
  // skips that iteration.
  for (int attempt = 0; attempt < 80 && filled < m_; ++attempt) {
    if (newestFixed && filled == m_ - 1) {
      sample[filled++] = static_cast<uint32_t>(pool_ - 1);
      continue;
    }
    uint32_t index = drawIndex(state_, range);
    if (std::find(sample, sample + filled, index) == sample + filled) sample[filled++] = index;
  }
  return filled == m_;
}

// Capacity only grows. It is cleared before allocating so that a partial failure leaves a capacity
// of 0 and the next call retries every array; the SIZE_MAX / 2 guard keeps 2 * pairs from
// overflowing.
Error RobustWorkspace::reserve(size_t pairs) {
  if (pairs <= capacity) return Error::Ok;
  capacity = 0;
  if (pairs > SIZE_MAX / 2 || !allocate(indices, pairs) || !allocate(weights, pairs) ||
      !allocate(source, 2 * pairs) || !allocate(target, 2 * pairs))
    return Error::OutOfMemory;
  capacity = pairs;
  return Error::Ok;
}

// Squared forward transfer error per pair; denominators smaller than 1e-12 in magnitude are
// replaced by 1e-12 to avoid dividing by zero.
void transferErrors(const double H[9], const PairSet& p, double* residuals) {
  for (size_t i = 0; i < p.n; ++i) {
    double x = p.sourceX[i], y = p.sourceY[i];
    double w = H[6] * x + H[7] * y + H[8];
    if (std::fabs(w) < 1e-12) w = 1e-12;
    double du = (H[0] * x + H[1] * y + H[2]) / w - p.targetX[i];
    double dv = (H[3] * x + H[4] * y + H[5]) / w - p.targetY[i];
    residuals[i] = du * du + dv * dv;
  }
}

// Rejects a pose that sends any given point to near zero w or splits the points across w's sign,
// flips orientation (a 2 x 2 determinant after scaling by H[8] that is not positive), or scales
// outside [scale_lo, scale_hi]; D = 4 gives scale 2.
bool poseFitsPoints(const double H[9], const double* sourceX, const double* sourceY,
                    const uint32_t* indices, size_t count, const RobustOptions& options) {
  if (!std::isfinite(H[0])) return false;
  if (options.check && checkFit(H, options.limits) != kFitOk) return false;
  int side = 0;
  for (size_t k = 0; k < count; ++k) {
    uint32_t i = indices[k];
    double w = H[6] * sourceX[i] + H[7] * sourceY[i] + H[8];
    if (!(std::fabs(w) >= 1e-10)) return false;
    int s = w > 0 ? 1 : -1;
    if (k == 0) side = s;
    else if (s != side) return false;
  }
  double f = std::fabs(H[8]) > 1e-12 ? H[8] : 1.0;
  double D = (H[0] / f) * (H[4] / f) - (H[1] / f) * (H[3] / f);
  if (!(D > 0)) return false;
  double scale = std::sqrt(D);
  return options.scale_lo <= scale && scale <= options.scale_hi;
}

// Interleaves x, y of the chosen pairs into the workspace; null weights give the unweighted
// minimal fit.
Error fitSubset(const PairSet& p, const uint32_t* indices, size_t count, const double* weights,
                bool homography, RobustWorkspace& workspace, double H[9]) {
  if (Error e = workspace.reserve(count); e != Error::Ok) return e;
  double* source = workspace.source.get();
  double* target = workspace.target.get();
  for (size_t k = 0; k < count; ++k) {
    uint32_t i = indices[k];
    source[2 * k] = p.sourceX[i];
    source[2 * k + 1] = p.sourceY[i];
    target[2 * k] = p.targetX[i];
    target[2 * k + 1] = p.targetY[i];
  }
  if (homography) homographyDlt(source, count, target, weights, H);
  else affineLsq(source, count, target, weights, H);
  return Error::Ok;
}

RefitResult refitScore(const PairSet& p, const double* residuals, double T2, bool homography,
                       bool magsac, const RobustOptions& options, RobustWorkspace& workspace) {
  RefitResult result;
  if (Error e = workspace.reserve(p.n); e != Error::Ok) {
    result.error = e;
    return result;
  }
  uint32_t* list = workspace.indices.get();
  double* weights = workspace.weights.get();
  size_t count = 0;
  for (size_t i = 0; i < p.n; ++i) {
    double e = residuals[i];
    if (!(e < T2)) continue;
    double r = 1 - e / T2;
    double w = magsac ? r * r : 1.0;
    if (!(w > 0)) continue;
    list[count] = static_cast<uint32_t>(i);
    weights[count] = w;
    ++count;
  }
  size_t m = homography ? 4 : 3;
  // Fewer inliers than a minimal sample leave the result invalid with no refit.
  if (count < m) return result;
  result.error = fitSubset(p, list, count, weights, homography, workspace, result.H);
  if (result.error != Error::Ok) return result;
  result.valid = poseFitsPoints(result.H, p.sourceX, p.sourceY, list, count, options);
  // A refit that fails poseFitsPoints comes back zeroed and invalid, and callers keep their own
  // pose.
  if (!result.valid) std::fill(result.H, result.H + 9, 0.0);
  return result;
}

RobustResult robustFit(const PairSet& pairs, const double* scores, size_t scoreCount,
                       const RobustOptions& options) {
  RobustResult result;
  const size_t n = pairs.n;
  const int m = options.homography ? 4 : 3;
  if (n < static_cast<size_t>(m)) return result;
  if (n > UINT32_MAX) {
    result.error = Error::InvalidArgument;
    return result;
  }
  // Scores shorter than the pair count are ignored and sampling is uniform.
  const bool scored = scores != nullptr && scoreCount >= n;

  // Work storage: the pairs in sampling order and their residuals.
  std::unique_ptr<uint32_t[]> order;
  std::unique_ptr<double[]> block;
  RobustWorkspace workspace;
  if (!allocate(order, n) || n > SIZE_MAX / 5 || !allocate(block, 5 * n) ||
      workspace.reserve(n) != Error::Ok) {
    result.error = Error::OutOfMemory;
    return result;
  }
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  if (scored) orderByScore(order.get(), n, scores);
  // Coordinates and residuals sit in sampling order, so sample indices are positions in `order`;
  // the pose itself maps the same coordinates either way.
  PairSet p{block.get(), block.get() + n, block.get() + 2 * n, block.get() + 3 * n, n};
  double* residuals = block.get() + 4 * n;
  for (size_t k = 0; k < n; ++k) {
    uint32_t i = order[k];
    block[k] = pairs.sourceX[i];
    block[n + k] = pairs.sourceY[i];
    block[2 * n + k] = pairs.targetX[i];
    block[3 * n + k] = pairs.targetY[i];
  }

  // No iterations means no fit, with score -1.
  if (options.max_iterations <= 0) {
    result.score = -1;
    return result;
  }

  const double T2 = options.threshold * options.threshold;
  ProsacSampler sampler(n, m, scored, options.seed);
  double best[9];
  copyPose(kIdentity, best);
  // A score of -1 lets the first accepted hypothesis win even with no inliers, but a count of 0
  // keeps the final result unfitted.
  ResidualScore bestScore{-1, 0};

  // Replaces (H, s) with the refit of H's inliers when the refit scores at least
  // as well; `residuals` must hold H's residuals. Returns false only on an
  // allocation failure.
  auto refine = [&](double H[9], ResidualScore& s, bool magsac) {
    RefitResult refit = refitScore(p, residuals, T2, options.homography, magsac, options, workspace);
    if (refit.error != Error::Ok) {
      result.error = refit.error;
      return false;
    }
    if (!refit.valid) return true;
    transferErrors(refit.H, p, residuals);
    ResidualScore refitted = scoreResiduals(residuals, n, T2, magsac);
    if (refitted.score >= s.score) {
      copyPose(refit.H, H);
      s = refitted;
    }
    return true;
  };

  for (int32_t t = 1; t <= options.max_iterations; ++t) {
    uint32_t sample[4];
    if (!sampler.draw(t, sample)) continue;
    if (!orientationHolds(p, sample, m)) continue;
    if (options.homography && !convexHolds(p, sample)) continue;

    double H[9];
    if (Error e = fitSubset(p, sample, m, nullptr, options.homography, workspace, H);
        e != Error::Ok) {
      result.error = e;
      return result;
    }
    if (!poseFitsPoints(H, p.sourceX, p.sourceY, sample, m, options)) continue;
    transferErrors(H, p, residuals);
    ResidualScore s = scoreResiduals(residuals, n, T2, options.magsac);

    if (!refine(H, s, options.magsac)) return result;
    // refine leaves the refit's residuals in `residuals` even when the refit loses, so H's
    // residuals are recomputed before the second refine.
    if (options.magsac) {
      transferErrors(H, p, residuals);
      if (!refine(H, s, true)) return result;
    }

    // Counts only samples that passed every check and were scored.
    ++result.hypotheses;
    if (s.score > bestScore.score) {
      copyPose(H, best);
      bestScore = s;
    }
  }

  // The winner is refit on its own inliers, and the inliers are counted under the pose actually
  // returned.
  if (bestScore.count > 0) {
    transferErrors(best, p, residuals);
    RefitResult refit =
        refitScore(p, residuals, T2, options.homography, options.magsac, options, workspace);
    if (refit.error != Error::Ok) {
      result.error = refit.error;
      return result;
    }
    if (refit.valid) copyPose(refit.H, best);
    transferErrors(best, p, residuals);
    result.inliers = countInliers(residuals, n, T2);
  }
  copyPose(best, result.H);
  result.score = bestScore.score;
  // A fit needs at least a minimal sample's worth of inliers and nine finite entries.
  result.fitted = bestScore.count > 0 && result.inliers >= static_cast<uint32_t>(m) && allFinite(best);
  return result;
}

}  // namespace pm
