// The similarity score's exports, and the score of one pose as every export and
// later subsystem asks for it (scorePose).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/exports.h"
#include "core/pose.h"
#include "image/prepare.h"
#include "score/gradient.h"
#include "score/ncc.h"
#include "score/score.h"
#include "score/tile_heat.h"

namespace pm {

// Preparation runs first. For the ncc metric the score is neither cached nor computed in the
// inverse direction, so forward and score hold the same value and hasInverse is false.
Error scorePose(Aligner& aligner, const double pose[9], PoseScore& out) {
  if (Error e = ensurePrepared(aligner); e != Error::Ok) return e;
  if (aligner.settings.metric != Metric::ncc) return scoreCached(aligner.score, pose, out);
  double ncc = 0;
  if (Error e = nccScore(aligner, pose, ncc); e != Error::Ok) return e;
  out = PoseScore{ncc, 0.0, false, ncc};
  return Error::Ok;
}

namespace {

// Pose i of the moments benchmark: a small rotation and a shift of at most 3
// pixels in the fixed frame, applied after the current pose.
void benchPose(const double current[9], uint32_t i, double out[9]) {
  // θ stays within ±0.01 rad, and the shift (3cos, 3sin) always has length 3. For example, i = 0
  // gives θ = 0 and a shift of (3, 0).
  const double theta = 0.01 * std::sin(0.37 * i);
  const double c = std::cos(theta), s = std::sin(theta);
  const double t[9] = {c, -s, 3 * std::cos(0.37 * i), s, c, 3 * std::sin(0.37 * i), 0, 0, 1};
  // out = T·current with both matrices row-major, so T acts in the fixed frame after the current
  // pose.
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) {
      out[3 * r + k] = t[3 * r] * current[k] + t[3 * r + 1] * current[3 + k] +
                       t[3 * r + 2] * current[6 + k];
    }
  }
}

Error readFeatures(Aligner& aligner, uint32_t side, float* out, uint64_t capacity) {
  // Only sides 0 and 1 are accepted; an absent image gives NoImage before any preparation runs.
  if (side > 1 || !aligner.images[side].present) return Error::NoImage;
  if (Error e = ensurePrepared(aligner); e != Error::Ok) return e;
  const SmiFeatureSet& set = aligner.featureSets[side];
  const uint64_t floats = 4ull * set.width * set.height;
  // Capacity is checked before the null pointer, so a null out with too small a capacity reports
  // BufferTooSmall.
  if (capacity < floats) return Error::BufferTooSmall;
  if (!out) return Error::InvalidArgument;
  // The device keeps them pixel by pixel; the caller gets them plane by plane.
  std::vector<float> pixels(floats);
  aligner.gpu.readBack(set.features.slot, 0, pixels.data(), floats * sizeof(float));
  if (Error e = aligner.gpu.sync(); e != Error::Ok) return e;
  const uint64_t plane = uint64_t(set.width) * set.height;
  for (uint64_t i = 0; i < plane; ++i) {
    // Interleaved to planar: feature k of pixel i moves from 4i+k to k·plane+i. For a 2x2 image,
    // feature 1 of pixel 3 moves from index 13 to index 7.
    for (uint64_t k = 0; k < 4; ++k) out[k * plane + i] = pixels[4 * i + k];
  }
  return Error::Ok;
}

Error momentsOfPose(Aligner& aligner, const double pose[9], double out[kMomentCount]) {
  double h[9];
  std::copy(pose, pose + 9, h);
  if (Error e = ensurePrepared(aligner); e != Error::Ok) return e;
  MomentsPass& pass = aligner.moments;
  // Only the forward direction is used, in lane 0, with no symmetric inverse, so these are the raw
  // sums of one direction.
  const MomentsOptions options = bindFfdForward(aligner.score);
  Error e = uploadPoses(pass, 0, aligner.featureSets[0], aligner.featureSets[1], h, 1, options);
  if (e != Error::Ok) return e;
  queueMomentRows(pass, 0, 1);
  if (Error e = aligner.gpu.sync(); e != Error::Ok) return e;
  const MomentSums sums = laneSums(pass.lanes[0], 0);
  std::copy(sums.v, sums.v + kMomentCount, out);
  return Error::Ok;
}

Error benchMoments(Aligner& aligner, uint32_t poses, uint32_t reps) {
  // poses = 0 counts as one pose. The batch limit is checked before preparation or any allocation.
  const uint32_t count = std::max(poses, 1u);
  if (Error e = checkMomentsBatch(count); e != Error::Ok) return e;
  if (Error e = ensurePrepared(aligner); e != Error::Ok) return e;
  std::vector<double> batch(9ull * count);
  for (uint32_t i = 0; i < count; ++i) benchPose(aligner.pose, i, batch.data() + 9ull * i);
  const MomentsOptions options = bindFfdForward(aligner.score);
  // Each rep uploads the poses again and records another pass into the same lane. With reps = 0
  // nothing is recorded and the sync has no read-back to wait for.
  for (uint32_t r = 0; r < reps; ++r) {
    Error e = uploadPoses(aligner.moments, 0, aligner.featureSets[0], aligner.featureSets[1],
                          batch.data(), count, options);
    if (e != Error::Ok) return e;
  }
  // A sync waits only for read-backs: one small read behind the last pass makes
  // the call return when the GPU has finished every round.
  float last = 0;
  if (reps > 0) aligner.gpu.readBack(aligner.moments.lanes[0].partials.slot, 0, &last, sizeof last);
  return aligner.gpu.sync();
}

Error gradientOfPose(Aligner& aligner, const double pose[9], bool wantMatrix,
                     PmGradientResult& out) {
  double h[9];
  std::copy(pose, pose + 9, h);
  if (Error e = ensurePrepared(aligner); e != Error::Ok) return e;
  const PoseGroup group = aligner.settings.group;
  const MomentsOptions forward = bindFfdForward(aligner.score);
  MomentsOptions inverse;
  const bool symmetric = aligner.settings.symmetric;
  // When not symmetric, inverse keeps its default options and a null pointer is passed in its
  // place.
  if (symmetric) inverse = bindFfdInverse(aligner.score);
  GradientRecord record;
  Error e = poseGradient(aligner.score, h, 1, group, wantMatrix, forward,
                         symmetric ? &inverse : nullptr, &record, true);
  if (e != Error::Ok) return e;
  // A pose far from any usable one (entries beyond f32, a near-singular inverse)
  // can still overflow on the GPU: such a gradient is no answer.
  bool finite = std::isfinite(record.score) && std::isfinite(record.n);
  for (double v : record.gradient) finite = finite && std::isfinite(v);
  for (double v : record.matrix) finite = finite && std::isfinite(v);
  if (!finite) {
    aligner.errorDetail.appendAll({"the gradient at this pose is not finite"});
    return Error::InvalidArgument;
  }
  PmGradientResult result{};
  result.score = record.score;
  result.n = record.n;
  std::copy(record.gradient, record.gradient + 8, result.gradient);
  // The matrix is copied only when it was produced; otherwise it keeps the zeros from the
  // value-initialised result.
  if (record.hasMatrix) std::copy(record.matrix, record.matrix + 64, result.matrix);
  result.has_matrix = record.hasMatrix;
  result.parameter_count = parameterCount(group);
  out = result;
  return Error::Ok;
}

Error splineGradient(Aligner& aligner, const double pose[9], double& score, double* values,
                     uint64_t count) {
  double h[9];
  std::copy(pose, pose + 9, h);
  if (Error e = ensurePrepared(aligner); e != Error::Ok) return e;
  const FfdLattice& lattice = aligner.lattice;
  const uint32_t k = lattice.side;
  const uint64_t valueCount = lattice.valueCount();
  // As in readFeatures, the size is checked before the null test. A count larger than needed is
  // accepted.
  if (count < valueCount) return Error::BufferTooSmall;
  if (!values) return Error::InvalidArgument;
  // An inactive lattice has a zero gradient and reports score 0 without any GPU work.
  if (!lattice.active) {
    std::fill(values, values + valueCount, 0.0);
    score = 0;
    return Error::Ok;
  }
  Gpu& gpu = aligner.gpu;
  ScoreContext& context = aligner.score;
  // Unlike bindFfdForward, this uploads the lattice unconditionally, so an active lattice whose
  // values are all zero still gets a gradient.
  if (Error e = gpu.ensureBuffer(context.forwardLattice, kLatticeBufferBytes); e != Error::Ok) {
    return e;
  }
  gpu.upload(context.forwardLattice.slot, lattice.coefficients, valueCount * sizeof(float));
  MomentsOptions forward;
  forward.lattice = context.forwardLattice;
  forward.gx = forward.gy = k;
  forward.onMoving = lattice.onMoving ? 1 : 0;
  forward.options = context.options;
  double forwardScore = 0;
  const SmiFeatureSet& moving = aligner.featureSets[0];
  const SmiFeatureSet& fixed = aligner.featureSets[1];
  if (Error e = ffdGradPass(aligner.moments, moving, fixed, h, 1, forward, &forwardScore, values);
      e != Error::Ok) {
    return e;
  }
  // When not symmetric, or when every value is near zero, the forward result is returned alone.
  if (!aligner.settings.symmetric || !latticeInUse(lattice)) {
    score = forwardScore;
    return Error::Ok;
  }
  // The inverse direction scores H⁻¹ with the images swapped and the lattice
  // negated, so its derivative in the stored values changes sign.
  const MomentsOptions inverse = bindFfdInverse(context);
  double inversePose[9];
  invert3x3(h, inversePose);
  std::vector<double> inverseValues(valueCount);
  double inverseScore = 0;
  if (Error e = ffdGradPass(aligner.moments, fixed, moving, inversePose, 1, inverse, &inverseScore,
                            inverseValues.data());
      e != Error::Ok) {
    return e;
  }
  // For example, a forward derivative of 0.2 and an inverse one of 0.1 give (0.2 − 0.1)/2 = 0.05.
  for (uint64_t i = 0; i < valueCount; ++i) values[i] = (values[i] - inverseValues[i]) / 2;
  score = (forwardScore + inverseScore) / 2;
  return Error::Ok;
}

}  // namespace
}  // namespace pm

using namespace pm;

extern "C" {

PM_API int32_t pm_features(PmAligner* handle, uint32_t side, float* out, uint64_t capacity) {
  return runExport(handle, "features",
                   [&](Aligner& a) { return readFeatures(a, side, out, capacity); });
}

PM_API int32_t pm_moments(PmAligner* handle, const double pose[9], double out[45]) {
  return runExport(handle, "moments", [&](Aligner& a) {
    // Null pointers and non-finite pose entries are refused before the aligner does any work.
    if (!pose || !out || !poseFinite(pose)) return Error::InvalidArgument;
    double sums[kMomentCount];
    Error e = momentsOfPose(a, pose, sums);
    // out is written only on success.
    if (e == Error::Ok) std::copy(sums, sums + kMomentCount, out);
    return e;
  });
}

PM_API int32_t pm_bench_moments(PmAligner* handle, uint32_t poses, uint32_t reps) {
  return runExport(handle, "bench_moments", [&](Aligner& a) { return benchMoments(a, poses, reps); });
}

PM_API void pm_tune_parts(uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4) {
  PartSizes& sizes = partSizes();
  // A zero leaves that size unchanged. The sizes are process-wide, so every aligner's later passes
  // use them.
  if (p1) sizes.p1 = p1;
  if (p2) sizes.p2 = p2;
  if (p3) sizes.p3 = p3;
  if (p4) sizes.p4 = p4;
}

PM_API int32_t pm_tile_heat(PmAligner* handle, const double pose[9], uint32_t tiles,
                            uint32_t min_n, double* mean, float* a, float* b, uint64_t count) {
  return runExport(handle, "tile_heat", [&](Aligner& al) {
    if (!pose || !mean || !a || !b || !poseFinite(pose)) return Error::InvalidArgument;
    return tileHeat(al, pose, tiles, min_n, *mean, a, b, count);
  });
}

PM_API int32_t pm_score(PmAligner* handle, const double pose[9], PmScoreResult* out) {
  return runExport(handle, "score", [&](Aligner& a) {
    if (!pose || !out || !poseFinite(pose)) return Error::InvalidArgument;
    double h[9];
    std::copy(pose, pose + 9, h);
    PoseScore score;
    if (Error e = scorePose(a, h, score); e != Error::Ok) return e;
    out->score = score.score;
    out->forward = score.forward;
    // An absent inverse is reported as NaN rather than 0.
    out->inverse = score.hasInverse ? score.inverse : std::numeric_limits<double>::quiet_NaN();
    return Error::Ok;
  });
}

PM_API int32_t pm_gradient(PmAligner* handle, const double pose[9], int32_t want_matrix,
                           PmGradientResult* out) {
  return runExport(handle, "gradient", [&](Aligner& a) {
    // Both directions and the tangent coordinates need the pose's inverse.
    if (!pose || !out || !poseInvertible(pose)) return Error::InvalidArgument;
    return gradientOfPose(a, pose, want_matrix != 0, *out);
  });
}

PM_API int32_t pm_ffd_gradient(PmAligner* handle, const double pose[9], double* score,
                               double* values, uint64_t count) {
  return runExport(handle, "ffd_gradient", [&](Aligner& a) {
    // values is not checked here; splineGradient refuses a null one after its size check.
    if (!pose || !score || !poseInvertible(pose)) return Error::InvalidArgument;
    double result = 0;
    Error e = splineGradient(a, pose, result, values, count);
    // score is written only on success.
    if (e == Error::Ok) *score = result;
    return e;
  });
}

}  // extern "C"
