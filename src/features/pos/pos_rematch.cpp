/*
 * Re-matches the moving image's full-resolution keypoints against a fixed frame under a first fit,
 * and turns the picks into a second pose. posRematch reads both levels' keypoints back from the
 * GPU, predicts each moving point through H0, and describes the moving points, the fixed points
 * and the predictions again with the radii and direction shift of rematchGeometry. A GPU kernel
 * then picks one fixed position per moving point. fitPicks passes those pairs through posRansac on
 * centred, scaled copies, a homography of the inliers, assignOneToOne and a refit. Results go into
 * the FitChoice, and the call's GPU buffers live in RematchBuffers.
 */
#include "features/pos/pos_rematch.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <set>
#include <utility>

#include "climb/lie.h"
#include "features/detect.h"
#include "features/pos/pos_describe.h"
#include "features/pos/pos_rings.h"
#include "features/solvers.h"
#include "image/engine.h"

namespace pm {
namespace {

// The re-matching's trial count never exceeds what any fit of the library runs.
constexpr uint32_t kMaxPickTrials = 100000;
// Probability that some sample is free of outliers once the cap is reached.
constexpr double kRansacConfidence = 0.999;
// Pivots smaller than this make solveFourPoints give up on the sample.
constexpr double kSingularPivot = 1e-10;

// Used to refuse any fit that holds a NaN or an infinity.
bool finite9(const double H[9]) {
  return std::all_of(H, H + 9, [](double v) { return std::isfinite(v); });
}

// The xorshift of the re-matching's samples, on a signed 32-bit state.
class PickSampler {
 public:
  // Shifts of 13, 17 and 5. The left shifts run on the unsigned bits so that they stay defined on
  // the signed state.
  uint32_t draw(size_t n) {
    state_ = int32_t(uint32_t(state_) ^ (uint32_t(state_) << 13));
    state_ ^= state_ >> 17;  // arithmetic: the sign spreads
    state_ = int32_t(uint32_t(state_) ^ (uint32_t(state_) << 5));
    // The unsigned state times 2^-32 lies in [0, 1), so the result lies in [0, n). For example, a
    // state of 2^31 with n = 10 gives 5.
    return uint32_t(double(uint32_t(state_)) * 0x1p-32 * double(n));
  }

 private:
  // A fixed start, so each new sampler repeats the same sequence. Every posRansac call with the
  // same n therefore draws the same samples.
  int32_t state_ = 1;
};

// The homography through four pairs: the 8 x 8 system of its first eight
// entries (h8 = 1) by Gaussian elimination with partial pivoting. False when a
// pivot is below 1e-10 or the solution is not finite.
bool solveFourPoints(const double* x, const double* y, const double* u, const double* v,
                     const uint32_t sample[4], double H[9]) {
  // From u(h6 x + h7 y + 1) = h0 x + h1 y + h2, each pair gives two rows in eight unknowns, and
  // likewise for v. Column 8 holds the right-hand side.
  double a[8][9];
  for (int k = 0; k < 4; ++k) {
    const uint32_t i = sample[k];
    const double row0[9] = {x[i], y[i], 1, 0, 0, 0, -u[i] * x[i], -u[i] * y[i], u[i]};
    const double row1[9] = {0, 0, 0, x[i], y[i], 1, -v[i] * x[i], -v[i] * y[i], v[i]};
    std::copy(row0, row0 + 9, a[2 * k]);
    std::copy(row1, row1 + 9, a[2 * k + 1]);
  }
  for (int c = 0; c < 8; ++c) {
    int pivot = c;
    for (int r = c + 1; r < 8; ++r) {
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
    }
    // The negated >= also fails a NaN pivot.
    if (!(std::fabs(a[pivot][c]) >= kSingularPivot)) return false;
    if (pivot != c) std::swap(a[pivot], a[c]);
    for (int r = c + 1; r < 8; ++r) {
      const double f = a[r][c] / a[c][c];
      for (int k = c; k < 9; ++k) a[r][k] -= f * a[c][k];
    }
  }
  double h[8];
  // Back substitution from the last row; the matrix is upper triangular after the elimination.
  for (int c = 7; c >= 0; --c) {
    double s = a[c][8];
    for (int k = c + 1; k < 8; ++k) s -= a[c][k] * h[k];
    h[c] = s / a[c][c];
  }
  std::copy(h, h + 8, H);
  H[8] = 1;
  return finite9(H);
}

// Squared distance between H(x, y), divided plainly, and (u, v).
double transferError2(const double H[9], double x, double y, double u, double v) {
  // When d is zero, the error becomes infinite or NaN. Callers compare with <, which counts a NaN
  // as outside.
  const double d = H[6] * x + H[7] * y + H[8];
  const double ex = (H[0] * x + H[1] * y + H[2]) / d - u;
  const double ey = (H[3] * x + H[4] * y + H[5]) / d - v;
  return ex * ex + ey * ey;
}

// Iterations that find an outlier-free sample of four with the confidence at an
// inlier ratio w, capped at `trials`.
uint32_t ransacCap(double w, uint32_t trials) {
  // Example: w = 0.5 gives w^4 = 0.0625, and ln(0.001) / ln(0.9375) ≈ 107.03, which becomes ceil
  // 108, plus 1, so 109. Clamping 1 - w^4 at 1e-12 keeps w = 1 finite (2 iterations).
  const double w4 = w * w * w * w;
  const double n = std::ceil(std::log(1 - kRansacConfidence) / std::log(std::max(1 - w4, 1e-12))) + 1;
  // At w = 0, log(1) is 0 and n is not finite, so the cap stays at `trials`.
  return std::isfinite(n) && n < double(trials) ? uint32_t(n) : trials;
}

}  // namespace

// Example with 8 directions: theta = pi/2 gives k = 2, and theta = -pi/4 gives -1, which fmod and
// the wrap turn into 7. A non-finite theta leaves ma at 0.
RematchGeometry rematchGeometry(const double H0[9], uint32_t directions, double baseRadius) {
  RematchGeometry g;
  const double theta = std::atan2(H0[3], H0[0]);
  double k = roundAway(theta * directions / (2 * M_PI));
  if (std::isfinite(k) && directions > 0) {
    k = std::fmod(k, double(directions));
    if (k < 0) k += directions;
    g.ma = uint32_t(k);
  }
  const double sx = std::hypot(H0[0], H0[3]);
  // sx is the length of the first column, and |det| / sx is the other axis's scale. S is their
  // sum, twice the mean scale.
  const double S = std::fabs((H0[0] * H0[4] - H0[1] * H0[3]) / sx) + std::fabs(sx);
  const double whole = std::floor(S);
  // S is rounded half up to a whole number, and half of that is the mean. S = 2.6 gives 3, so 1.5;
  // S = 0.4 gives 0, so the mean falls back to 1.
  const double halves = S - whole >= 0.5 ? whole + 1 : whole;
  g.meanScale = std::isfinite(halves) && halves > 0 ? halves / 2 : 1;
  g.radiusMoving = baseRadius;
  g.radiusFixed = baseRadius * g.meanScale;
  return g;
}

double rematchGateRadius(uint32_t fixedWidth, uint32_t fixedHeight) {
  // Example: 640 x 480 gives 480 / 20 = 24 pixels, and 300 x 200 gives 10, raised to 20.
  return std::max(double(std::min(fixedWidth, fixedHeight)) / 20, 20.0);
}

void PointPairs::add(double px, double py, double pu, double pv) {
  x.push_back(px);
  y.push_back(py);
  u.push_back(pu);
  v.push_back(pv);
}

PosRansacResult posRansac(const double* x, const double* y, const double* u, const double* v,
                          size_t n, double threshold, uint32_t trials) {
  PosRansacResult result;
  result.inlier.assign(n, 0);
  // With fewer than four pairs, the result is count -1, zero iterations and no inliers.
  if (n < 4) return result;
  trials = std::min(trials, kMaxPickTrials);
  const double t2 = threshold * threshold;
  PickSampler sampler;
  std::vector<uint8_t> current(n);
  uint32_t cap = trials;
  // The cap only falls, and only when a better sample appears. Discarded samples still use up an
  // iteration.
  while (result.iterations < cap) {
    ++result.iterations;
    uint32_t sample[4];
    for (int k = 0; k < 4; ++k) {
      bool repeated;
      do {
        sample[k] = sampler.draw(n);
        // Redraws an index already in the sample, so the four pairs are distinct.
        repeated = std::find(sample, sample + k, sample[k]) != sample + k;
      } while (repeated);
    }
    double H[9];
    if (!solveFourPoints(x, y, u, v, sample, H)) continue;
    int32_t count = 0;
    for (size_t i = 0; i < n; ++i) {
      current[i] = transferError2(H, x[i], y[i], u[i], v[i]) < t2;
      count += current[i];
    }
    // Strictly greater, so on a tie the earlier sample stays.
    if (count > result.count) {
      result.count = count;
      result.inlier = current;
      // Example: 50 inliers of 100 pairs drop the cap to 109 (or to `trials` if that is smaller).
      cap = std::min(trials, ransacCap(double(count) / double(n), trials));
    }
  }
  return result;
}

// Greedy in pair order: when two close pairs share a fixed point, only the earlier one is kept.
uint32_t assignOneToOne(const double H[9], const PointPairs& pairs, double limit2,
                        std::vector<uint8_t>& kept) {
  // +0.0 makes -0 and +0 one key.
  std::set<std::pair<double, double>> moving, fixed;
  kept.assign(pairs.size(), 0);
  uint32_t count = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    // A NaN error fails the negated < test, and the pair is skipped.
    if (!(transferError2(H, pairs.x[i], pairs.y[i], pairs.u[i], pairs.v[i]) < limit2)) continue;
    const std::pair<double, double> a{pairs.x[i] + 0.0, pairs.y[i] + 0.0};
    const std::pair<double, double> b{pairs.u[i] + 0.0, pairs.v[i] + 0.0};
    if (moving.count(a) || fixed.count(b)) continue;
    moving.insert(a);
    fixed.insert(b);
    kept[i] = 1;
    ++count;
  }
  return count;
}

Error fitPicks(const PointPairs& pairs, const PickFitOptions& options, PickFit& fit) {
  const size_t n = pairs.size();
  // With fewer than four pairs, `fit` is left as it was.
  if (n < 4) return Error::Ok;
  try {
    const CentroidSpread a = centroidSpread(pairs.x.data(), pairs.y.data(), n);
    if (a.error != Error::Ok) return a.error;
    const CentroidSpread b = centroidSpread(pairs.u.data(), pairs.v.data(), n);
    if (b.error != Error::Ok) return b.error;
    // searchPx times b.s expresses the pixel distance in the normalised units of the fixed points,
    // which is the unit posRansac compares in.
    const PosRansacResult ransac = posRansac(a.x.get(), a.y.get(), b.x.get(), b.y.get(), n,
                                             options.searchPx * b.s, options.trials);
    // Four pairs always fit a homography: only a fifth is evidence.
    if (ransac.count < 5) return Error::Ok;
    // Interleaved point lists of the selected pairs.
    auto gather = [&](const std::vector<uint8_t>& selected, std::vector<double>& source,
                      std::vector<double>& target) {
      source.clear();
      target.clear();
      for (size_t i = 0; i < n; ++i) {
        if (!selected[i]) continue;
        source.insert(source.end(), {pairs.x[i], pairs.y[i]});
        target.insert(target.end(), {pairs.u[i], pairs.v[i]});
      }
    };
    std::vector<double> source, target;
    // The gathered points are the pixel coordinates rather than the normalised copies. H1 is
    // therefore in pixels, as assignOneToOne measures.
    gather(ransac.inlier, source, target);
    double H1[9];
    if (Error error = fitHomographyNormalized(source.data(), source.size() / 2, target.data(), H1);
        error != Error::Ok) {
      return error;
    }
    std::vector<uint8_t> kept;
    // assignPx is squared because assignOneToOne compares squared errors.
    const uint32_t m = assignOneToOne(H1, pairs, options.assignPx * options.assignPx, kept);
    fit.assigned = m;
    // As every fit: a pose only with more pairs than a minimal sample of the
    // refit, since a sample always fits itself.
    const uint32_t minimal = options.affine ? 3 : 4;
    // Example: an affine refit with m = 3 gives no pose, while m = 4 does.
    if (m <= minimal) return Error::Ok;
    gather(kept, source, target);
    double H[9];
    if (options.affine) {
      affineLsq(source.data(), m, target.data(), nullptr, H);
    } else if (Error error = fitHomographyNormalized(source.data(), m, target.data(), H);
               error != Error::Ok) {
      return error;
    }
    // A non-finite refit leaves fitted false and fit.H unchanged.
    if (!finite9(H)) return Error::Ok;
    std::copy(H, H + 9, fit.H);
    fit.fitted = true;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return Error::Ok;
}

namespace {

// The first level of scale 1 of an image, if any.
const PosGiftLevel* fullResolutionLevel(const PosGiftImageResult& result) {
  for (const PosGiftLevel& level : result.levels) {
    // An exact comparison: only a level whose scale is exactly 1.0 counts.
    if (level.scale == 1.0) return &level;
  }
  return nullptr;
}

// The call's GPU buffers, released together.
struct RematchBuffers {
  // Must be set before the destructor runs, since every handle is released through it.
  Gpu* gpu = nullptr;
  BufferHandle movingPoints, fixedPoints, predictedPoints;
  BufferHandle movingDes, fixedDes, predictedDes;
  BufferHandle copies, scales, directions, picks;

  ~RematchBuffers() {
    for (BufferHandle* b : {&movingPoints, &fixedPoints, &predictedPoints, &movingDes, &fixedDes,
                            &predictedDes, &copies, &scales, &directions, &picks}) {
      // All ten handles are released whenever the struct goes out of scope, including after a
      // failed make.
      gpu->release(*b);
    }
  }

  Error make(const PosGiftStructure& s, uint32_t nA, uint32_t nB) {
    // Zero counts are raised to 1, so every buffer has a non-zero size. Point records take 16
    // bytes, and descriptors take 4 bytes per float of DP floats. The shared scratch buffers are
    // sized for the larger side.
    const uint64_t a = std::max(nA, 1u), b = std::max(nB, 1u), most = std::max(a, b);
    const std::pair<BufferHandle*, uint64_t> sizes[] = {
        {&movingPoints, 16 * a},        {&fixedPoints, 16 * b},         {&predictedPoints, 16 * a},
        {&movingDes, 4 * a * s.DP},     {&fixedDes, 4 * b * s.DP},      {&predictedDes, 4 * a * s.DP},
        {&copies, 4 * most * s.DQ},     {&scales, 4 * most},            {&directions, 4 * most},
        {&picks, 16 * a},
    };
    for (const auto& [buffer, bytes] : sizes) {
      // Stops at the first failure; the buffers made so far are released by the destructor.
      if (Error error = makeBindableBuffer(*gpu, bytes, *buffer); error != Error::Ok) return error;
    }
    return Error::Ok;
  }
};

// The (x, y, 1, 1) records of a level's base keypoints; points not scored keep
// score 0 so that they take no part.
std::vector<Kp> pointRecords(const std::vector<Kp>& keypoints) {
  std::vector<Kp> points(keypoints.size());
  for (size_t i = 0; i < keypoints.size(); ++i) {
    const Kp& k = keypoints[i];
    // The third float is 1 for a scored point and 0 otherwise; the fourth is always 1.
    points[i] = Kp{k.x, k.y, k.score > 0 ? 1.0f : 0.0f, 1.0f};
  }
  return points;
}

}  // namespace

Error posRematch(PosGift& pg, const PosGiftImageResult& moving, const RematchFrame& frame,
                 const double H0[9], uint32_t fixedWidth, uint32_t fixedHeight,
                 const FrameCorrection& correction, FitChoice& choice) {
  // Set first, so posRan is true even after an early return.
  choice.posRan = true;
  const PosGiftStructure& s = pg.structure;
  const PosGiftSettings& settings = pg.settings;
  const RematchGeometry geometry = rematchGeometry(H0, s.NDIR, settings.posP1);
  const PosGiftLevel* levelA = fullResolutionLevel(moving);
  const PosGiftLevel* levelB = frame.result ? fullResolutionLevel(*frame.result) : nullptr;
  // Without a scale-1 level on either side, there is nothing to re-match, and the call is not an
  // error.
  if (!levelA || !levelB) return Error::Ok;
  const uint32_t nA = levelA->base, nB = levelB->base;
  Gpu& gpu = *pg.gpu;
  Engine& engine = *pg.engine;

  std::vector<Kp> keypointsA(nA), keypointsB(nB);
  try {
    // Each level's base keypoints are read as 16-byte records starting at its slot `first`.
    if (nA > 0) gpu.readBack(engine.kps.slot, 16ull * levelA->first, keypointsA.data(), 16ull * nA);
    if (nB > 0) gpu.readBack(frame.keypoints.slot, 16ull * levelB->first, keypointsB.data(), 16ull * nB);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  // The vectors are only valid after this sync.
  if (Error error = gpu.sync(); error != Error::Ok) return error;

  std::vector<Kp> pointsA, pointsB, predicted(nA);
  std::vector<float> picks(4ull * nA);
  try {
    pointsA = pointRecords(keypointsA);
    pointsB = pointRecords(keypointsB);
    for (uint32_t i = 0; i < nA; ++i) {
      const double x = pointsA[i].x, y = pointsA[i].y;
      const double d = H0[6] * x + H0[7] * y + H0[8];
      // Predictions are rounded to whole pixels, away from zero.
      const double u = roundAway((H0[0] * x + H0[1] * y + H0[2]) / d);
      const double v = roundAway((H0[3] * x + H0[4] * y + H0[5]) / d);
      // A prediction off every image (or not finite) takes no part.
      const bool usable = std::fabs(u) < 1e7 && std::fabs(v) < 1e7 && pointsA[i].score > 0;
      // An unusable prediction keeps score 0 and so takes no part.
      predicted[i] = usable ? Kp{float(u), float(v), 1, 1} : Kp{0, 0, 0, 1};
    }
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }

  RematchBuffers buffers;
  buffers.gpu = &gpu;
  if (Error error = buffers.make(s, nA, nB); error != Error::Ok) return error;
  if (nA > 0) {
    gpu.upload(buffers.movingPoints.slot, pointsA.data(), 16ull * nA);
    gpu.upload(buffers.predictedPoints.slot, predicted.data(), 16ull * nA);
  }
  if (nB > 0) gpu.upload(buffers.fixedPoints.slot, pointsB.data(), 16ull * nB);

  SideBufferSet* movingSet = nullptr;
  SideBufferSet* frameSet = nullptr;
  if (Error error = sideBuffers(pg, 0, movingSet); error != Error::Ok) return error;
  // Side set 3 is the turned frame; any other value, including 2, reads side set 1.
  if (Error error = sideBuffers(pg, frame.sideSet == 3 ? 3 : 1, frameSet); error != Error::Ok) {
    return error;
  }
  // frame.result is non-null here, since levelB was found through it.
  const uint32_t fw = frame.result->width, fh = frame.result->height;
  // The re-description samples the amplitude channels as the side sets keep them,
  // without scaling each point to unit length.
  constexpr bool kUnitPoints = false;
  auto target = [&](const BufferHandle& des) {
    return DescriptorTarget{des, buffers.copies, buffers.scales, buffers.directions};
  };
  // The moving points are described at the base radius with no direction shift. The fixed points
  // and the predictions are both described on the frame's maps with the scaled radius and shift
  // ma, so their descriptors are comparable. Each step runs only if the previous one succeeded.
  Error error = describeAt(pg, movingSet->maps, moving.width, moving.height, geometry.radiusMoving, 0,
                           buffers.movingPoints, nA, target(buffers.movingDes), kUnitPoints);
  if (error == Error::Ok) {
    error = describeAt(pg, frameSet->maps, fw, fh, geometry.radiusFixed, geometry.ma,
                       buffers.fixedPoints, nB, target(buffers.fixedDes), kUnitPoints);
  }
  if (error == Error::Ok) {
    error = describeAt(pg, frameSet->maps, fw, fh, geometry.radiusFixed, geometry.ma,
                       buffers.predictedPoints, nA, target(buffers.predictedDes), kUnitPoints);
  }
  if (error != Error::Ok) return error;
  if (nA > 0) {
    const double gate = rematchGateRadius(fixedWidth, fixedHeight);
    PgUniform words;
    words.n_kp = nA;
    words.n_b = nB;
    // The gate goes to the kernel squared, as a float.
    words.thr2 = float(gate * gate);
    // 64 points per workgroup; for example, nA = 100 gives 2 groups.
    dispatchPg(pg, "pg_pos_pick", WorkgroupCounts{(nA + 63) / 64, 1, 1}, words,
               {bindBuffer(kPgKps, buffers.movingPoints), bindBuffer(kPgDes, buffers.movingDes),
                bindBuffer(kPgKpb, buffers.fixedPoints), bindBuffer(kPgDesb, buffers.fixedDes),
                bindBuffer(kPgKpp, buffers.predictedPoints), bindBuffer(kPgDesp, buffers.predictedDes),
                bindBuffer(kPgRes, buffers.picks)});
    gpu.readBack(buffers.picks.slot, 0, picks.data(), 16ull * nA);
  }
  // picks holds the kernel's output only after this sync; with nA = 0 it stays empty.
  if (Error synced = gpu.sync(); synced != Error::Ok) return synced;

  PointPairs pairs;
  try {
    for (uint32_t i = 0; i < nA; ++i) {
      // A positive third float marks a pick. Its first two floats are the picked fixed position.
      if (picks[4 * i + 2] > 0) pairs.add(pointsA[i].x, pointsA[i].y, picks[4 * i], picks[4 * i + 1]);
    }
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  // Counts the picks before any fit, so it is set even when fitPicks finds nothing.
  choice.posMatches = uint32_t(pairs.size());
  PickFitOptions options;
  options.searchPx = settings.posSearchPx;
  options.assignPx = settings.posInlierPx;
  options.trials = settings.trials;
  options.affine = settings.affine;
  PickFit fit;
  if (Error fitted = fitPicks(pairs, options, fit); fitted != Error::Ok) return fitted;
  choice.posInliers = fit.assigned;
  // Without a fit, posPose and posFit keep their earlier values.
  if (!fit.fitted) return Error::Ok;
  choice.posFit = true;
  if (correction.apply) {
    double corrected[9];
    mul3(correction.matrix, fit.H, corrected);
    // corrected[8] is the last entry, so every other entry is divided by its original value before
    // it becomes 1.
    for (double& v : corrected) v /= corrected[8];
    std::copy(corrected, corrected + 9, choice.posPose);
  } else {
    std::copy(fit.H, fit.H + 9, choice.posPose);
  }
  return Error::Ok;
}

}  // namespace pm
