/*
 * Computes score gradients of pose batches on the GPU, with optional second-order matrices, plus
 * their inverse-direction combination and the lattice gradient. gradientPass runs up to two
 * batches in lanes: with no copula metric the moment coefficients are made on the GPU, else the
 * poses are scored first and host coefficient records are uploaded. Either way tangent_grad writes
 * per-part rows that are read back after one sync and summed on the host into a gradient and a
 * symmetric matrix. poseGradient can pair each pose with its inverse, pull the inverse results
 * back through adjointGrad and average them; ffdGradPass uses the same row scheme for lattice
 * points in chunks.
 */
#include "score/gradient.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "score/smi_module.h"

namespace pm {
namespace {

// The first 8 floats hold the gradient, followed by the 36 entries of an 8x8 upper triangle: 8 +
// 36 = 44.
constexpr uint32_t kTangentRowFloats = 44;
// Two values for each of the 16 control points of a chunk: 2 * 16 = 32.
constexpr uint32_t kSplineRowFloats = 32;
constexpr uint32_t kSplineChunkPoints = 16;

// Rounded-up division; b must not be zero.
uint64_t ceilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Parts per pose: about sizes.p4 parts spread across all poses, no more than one per sizes.p3 *
// 256 pixels, capped at 1024 and at least 1; zero poses count as one.
uint32_t tangentParts(uint64_t pixels, uint64_t poses) {
  const PartSizes& sizes = partSizes();
  uint64_t k = std::max<uint64_t>(sizes.p4 / std::max<uint64_t>(poses, 1), 1);
  k = std::min(k, ceilDiv(pixels, uint64_t(sizes.p3) * 256));
  k = std::min<uint64_t>(k, 1024);
  return uint32_t(std::max<uint64_t>(k, 1));
}

// Index of (q, m), q <= m, in a tangent row's upper triangle.
uint32_t matrixIndex(uint32_t q, uint32_t m) { return 8 + 8 * q - q * (q - 1) / 2 + (m - q); }

// Adds the rows of one pose into a record: the gradient and, with a matrix, both
// triangles of the D x D matrix.
void gradFrom(const float* rows, uint32_t rowCount, uint32_t d, bool withMatrix,
              GradientRecord& record) {
  // Summed in double across the parts to limit rounding of the f32 partials.
  double sums[kTangentRowFloats] = {};
  for (uint32_t r = 0; r < rowCount; ++r) {
    for (uint32_t k = 0; k < kTangentRowFloats; ++k) sums[k] += double(rows[r * kTangentRowFloats + k]);
  }
  // Only the group's d parameters are copied; entries past d stay as the caller left them.
  for (uint32_t k = 0; k < d; ++k) record.gradient[k] = sums[k];
  if (!withMatrix) return;
  for (uint32_t q = 0; q < d; ++q) {
    for (uint32_t m = q; m < d; ++m) {
      // Row q of the triangle starts at 8 + 8q - q(q-1)/2: for (1, 2) the index is 8 + 8 - 0 + 1 =
      // 17, just after row 0's eight entries 8 to 15.
      const double v = sums[matrixIndex(q, m)];
      record.matrix[q * d + m] = v;
      record.matrix[m * d + q] = v;
    }
  }
}

// The uniform block both gradient kernels share: the two images, the pose count,
// the edge weights and the lattice of the batch.
SmiUniform gradientUniform(const PoseBatch& batch, uint64_t count) {
  const MomentsOptions& options = batch.options;
  SmiUniform u;
  u.w = batch.fixed->width;
  u.h = batch.fixed->height;
  // Pose count narrowed to 32 bits for the kernel.
  u.n = uint32_t(count);
  u.cw = batch.moving->width;
  u.ch = batch.moving->height;
  // plane carries the per-pose option and plane_b the edge-weight flag, reusing the SMI uniform's
  // fields.
  u.plane = options.perPose;
  u.plane_b = options.options.edgeWeights ? 1 : 0;
  u.gx = options.gx;
  u.gy = options.gy;
  // theme is 1 only when gx is at least 2 and the lattice is applied on the moving image.
  u.theme = options.gx >= 2 && options.onMoving ? 1 : 0;
  return u;
}

void bindEdges(const PoseBatch& batch, KernelBinding& moving, KernelBinding& fixed) {
  const bool edges = batch.options.options.edgeWeights != 0;
  // With edge weights on, bindings 12 and 13 carry the edge planes; otherwise the feature buffers
  // fill those bindings.
  moving = bind(12, edges ? batch.moving->edge : batch.moving->features);
  fixed = bind(13, edges ? batch.fixed->edge : batch.fixed->features);
}

}  // namespace

void generators(PoseGroup group, uint32_t w, uint32_t h, double out[8][9]) {
  // Zeroing all eight generators leaves those past the group's parameter count empty.
  std::memset(out, 0, sizeof(double) * 8 * 9);
  const uint32_t count = parameterCount(group);
  double n[9], nInverse[9];
  destN(w, h, n);
  destNInv(w, h, nInverse);
  for (uint32_t k = 0; k < count; ++k) {
    double unit[8] = {};
    unit[k] = 1;
    hat(group, unit, out[k]);
    // A zero size returns the plain hat matrices unscaled; adjointGrad relies on this by passing
    // 0, 0.
    if (w == 0 || h == 0) continue;
    // Conjugates each generator as N^-1 G N by the image's destination normalisation.
    mul3(nInverse, out[k], out[k]);
    mul3(out[k], n, out[k]);
  }
}

void uploadGenerators(MomentsPass& pass, uint32_t lane, PoseGroup group, uint32_t w, uint32_t h) {
  double g[8][9];
  generators(group, w, h, g);
  float values[8 * 9];
  for (int k = 0; k < 8; ++k) {
    // 72 f32 values: eight 3x3 generators stored one after another.
    for (int e = 0; e < 9; ++e) values[9 * k + e] = float(g[k][e]);
  }
  pass.gpu->upload(pass.lanes[lane].generators.slot, values, sizeof values);
}

Error uploadCoefs(MomentsPass& pass, uint32_t lane, const CoefRecord* records, uint64_t count) {
  Gpu& gpu = *pass.gpu;
  MomentsLane& l = pass.lanes[lane];
  // At least one record's worth, so the buffer is never requested at zero size.
  const uint64_t bytes = std::max<uint64_t>(count, 1) * kCoefCount * sizeof(float);
  if (Error e = gpu.ensureBuffer(l.coefs, bytes); e != Error::Ok) return e;
  std::vector<float> values(kCoefCount * count);
  for (uint64_t k = 0; k < count; ++k) {
    std::memcpy(values.data() + k * kCoefCount, records[k].coef, kCoefCount * sizeof(float));
  }
  // An empty batch uploads nothing.
  if (count) gpu.upload(l.coefs.slot, values.data(), values.size() * sizeof(float));
  return Error::Ok;
}

uint32_t tangentGradPass(MomentsPass& pass, uint32_t lane, const PoseBatch& batch,
                         KernelBinding poses, KernelBinding coefs, uint64_t count,
                         PoseGroup group, bool wantMatrix, BufferHandle& rows) {
  // Forces the binding numbers tangent_grad expects, whatever the caller passed.
  poses.binding = 3;
  coefs.binding = 10;
  Gpu& gpu = *pass.gpu;
  const SmiFeatureSet& moving = *batch.moving;
  const SmiFeatureSet& fixed = *batch.fixed;
  const uint32_t parts = tangentParts(uint64_t(fixed.width) * fixed.height, count);
  // On allocation failure the gpu's invalidCommand flag is set and parts still returned, so the
  // caller's row arithmetic stays consistent.
  if (gpu.ensureBuffer(rows, count * parts * kTangentRowFloats * sizeof(float)) != Error::Ok) {
    gpu.invalidCommand = true;
    return parts;
  }
  const MomentsOptions& options = batch.options;
  SmiUniform u = gradientUniform(batch, count);
  // min_n carries wantMatrix to the kernel.
  u.min_n = wantMatrix ? 1 : 0;
  u.n_keys = parameterCount(group);
  KernelBinding edgeMoving, edgeFixed;
  bindEdges(batch, edgeMoving, edgeFixed);
  // parts workgroups along x, one z layer per pose.
  smiDispatch(gpu, "tangent_grad", {parts, 1, uint32_t(count)}, &u,
              {bind(16, moving.features), bind(17, fixed.features), poses, bind(4, rows),
               bind(9, pass.lanes[lane].generators), coefs,
               bind(11, options.lattice.slot ? options.lattice : pass.zero), edgeMoving,
               edgeFixed});
  return parts;
}

Error gradientPass(MomentsPass& pass, const PoseBatch* batches, uint32_t batchCount,
                   PoseGroup group, bool wantMatrix, GradientRecord* const* records) {
  Gpu& gpu = *pass.gpu;
  const uint32_t d = parameterCount(group);
  // At most two batches are run, one per lane.
  batchCount = std::min(batchCount, 2u);
  bool gpuCoefficients = true;
  for (uint32_t b = 0; b < batchCount; ++b) {
    // A single copula batch sends both batches down the host-coefficient path.
    if (batches[b].options.options.copulaMode != kCopulaNone) gpuCoefficients = false;
  }

  std::vector<CoefRecord> hostRecords[2];
  uint32_t tangentRows[2] = {0, 0};
  bool withMatrix[2] = {wantMatrix, wantMatrix};
  if (gpuCoefficients) {
    for (uint32_t b = 0; b < batchCount; ++b) {
      const PoseBatch& batch = batches[b];
      // Empty batches record no work and leave their tangent row count at 0.
      if (batch.count == 0) continue;
      MomentsLane& lane = pass.lanes[b];
      uploadGenerators(pass, b, group, batch.fixed->width, batch.fixed->height);
      Error e = uploadPoses(pass, b, *batch.moving, *batch.fixed, batch.poses, batch.count,
                            batch.options);
      if (e != Error::Ok) return e;
      // Computes the moment coefficients into the lane on the GPU, so no read-back is needed
      // before tangent_grad uses them.
      momentsCoefsPass(pass, b, 1, batch.count, lane.parts, 0, kCopulaNone,
                       batch.options.options.exact != 0);
      tangentRows[b] = tangentGradPass(pass, b, batch, bind(3, lane.poses), bind(10, lane.coefs),
                                       batch.count, group, wantMatrix, lane.tangentRows);
      queueMomentRows(pass, b, batch.count);
      // Sized parts * poses * 44 floats: 4 parts and 3 poses give 528.
      lane.tangent.assign(uint64_t(tangentRows[b]) * batch.count * kTangentRowFloats, 0.0f);
      // Only recorded here; the data is valid after the sync below.
      gpu.readBack(lane.tangentRows.slot, 0, lane.tangent.data(),
                   lane.tangent.size() * sizeof(float));
    }
  } else {
    CoefRecord* arrays[2] = {nullptr, nullptr};
    for (uint32_t b = 0; b < batchCount; ++b) {
      hostRecords[b].resize(batches[b].count);
      arrays[b] = hostRecords[b].data();
    }
    // Scores every batch first; their coefficient records are then uploaded for tangent_grad.
    if (Error e = scorePoses(pass, batches, batchCount, false, arrays); e != Error::Ok) return e;
    for (uint32_t b = 0; b < batchCount; ++b) {
      const PoseBatch& batch = batches[b];
      if (batch.count == 0) continue;
      MomentsLane& lane = pass.lanes[b];
      // e4 has no Gauss-Newton weight.
      withMatrix[b] = wantMatrix && batch.options.options.copulaMode != kCopulaE4;
      if (Error e = uploadCoefs(pass, b, arrays[b], batch.count); e != Error::Ok) return e;
      uploadGenerators(pass, b, group, batch.fixed->width, batch.fixed->height);
      // Here the rows go to lane.partials rather than lane.tangentRows.
      tangentRows[b] = tangentGradPass(pass, b, batch, bind(3, lane.poses), bind(10, lane.coefs),
                                       batch.count, group, withMatrix[b], lane.partials);
      lane.tangent.assign(uint64_t(tangentRows[b]) * batch.count * kTangentRowFloats, 0.0f);
      gpu.readBack(lane.partials.slot, 0, lane.tangent.data(), lane.tangent.size() * sizeof(float));
    }
  }
  // One sync completes both lanes' work and read-backs before any result is read.
  if (Error e = gpu.sync(); e != Error::Ok) return e;

  for (uint32_t b = 0; b < batchCount; ++b) {
    const PoseBatch& batch = batches[b];
    const MomentsLane& lane = pass.lanes[b];
    for (uint64_t k = 0; k < batch.count; ++k) {
      GradientRecord& record = records[b][k];
      // Resets the record so skipped poses leave a zero gradient and matrix.
      record = GradientRecord{};
      if (gpuCoefficients) {
        // Rebuilds the score and overlap weight from the lane's summed moments for pose k.
        const CoefRecord c = scoreFromMoments(laneSums(lane, k), batch.options.options.exact != 0);
        record.score = c.score;
        record.n = c.n;
      } else {
        record.score = hostRecords[b][k].score;
        record.n = hostRecords[b][k].n;
      }
      record.hasMatrix = withMatrix[b] ? 1 : 0;
      // Poses with overlap weight below kMinOverlapWeight, or NaN, keep their score but no
      // gradient.
      if (!(record.n >= kMinOverlapWeight)) continue;
      // Pose k's rows start at k * rows * 44 floats.
      gradFrom(lane.tangent.data() + k * tangentRows[b] * kTangentRowFloats, tangentRows[b], d,
               withMatrix[b], record);
    }
  }
  return Error::Ok;
}

// Pulls a gradient taken in the inverse direction back to forward parameters. m maps through the
// moving normalisation, the inverse pose and the inverse fixed normalisation; each plain generator
// conjugated by m is turned into a vector by vee, dotted with gInverse and negated.
uint32_t adjointGrad(double out[8], const double gInverse[8], const double pose[9],
                     PoseGroup group, uint32_t movingWidth, uint32_t movingHeight,
                     uint32_t fixedWidth, uint32_t fixedHeight) {
  const uint32_t d = parameterCount(group);
  double nMoving[9], nFixedInverse[9], poseInverse[9], m[9], mInverse[9];
  destN(movingWidth, movingHeight, nMoving);
  destNInv(fixedWidth, fixedHeight, nFixedInverse);
  invert3x3(pose, poseInverse);
  mul3(nMoving, poseInverse, m);
  mul3(m, nFixedInverse, m);
  invert3x3(m, mInverse);
  double plain[8][9];
  // Zero size gives the unscaled generators, since m already holds both normalisations.
  generators(group, 0, 0, plain);
  std::fill(out, out + 8, 0.0);
  for (uint32_t i = 0; i < d; ++i) {
    double a[9], v[8];
    mul3(m, plain[i], a);
    mul3(a, mInverse, a);
    vee(group, a, v);
    double s = 0;
    for (uint32_t j = 0; j < d; ++j) s += gInverse[j] * v[j];
    out[i] = -s;
  }
  // Returns the parameter count d; entries from d to 7 stay zero.
  return d;
}

Error poseGradient(ScoreContext& context, const double* poses, uint64_t count, PoseGroup group,
                   bool wantMatrix, const MomentsOptions& forward, const MomentsOptions* inverse,
                   GradientRecord* records, bool store) {
  const uint64_t key = scoreCacheKey(context);
  const SmiFeatureSet& moving = *context.sets[0];
  const SmiFeatureSet& fixed = *context.sets[1];
  // Non-finite scores are cached as 0.
  auto finite = [](double v) { return std::isfinite(v) ? v : 0.0; };

  // Without inverse options only the forward batch runs and its records are returned unchanged.
  if (!inverse) {
    PoseBatch batch{&moving, &fixed, poses, count, forward};
    GradientRecord* arrays[1] = {records};
    if (Error e = gradientPass(*context.pass, &batch, 1, group, wantMatrix, arrays); e != Error::Ok) {
      return e;
    }
    if (store) {
      for (uint64_t k = 0; k < count; ++k) {
        ScoreCacheEntry entry;
        std::memcpy(entry.pose, poses + 9 * k, sizeof entry.pose);
        entry.key = key;
        entry.forward = finite(records[k].score);
        context.cache.store(entry);
      }
    }
    return Error::Ok;
  }

  std::vector<double> inversePoses(9 * count);
  // Each pose is inverted for the second batch.
  for (uint64_t k = 0; k < count; ++k) invert3x3(poses + 9 * k, inversePoses.data() + 9 * k);
  std::vector<GradientRecord> inverseRecords(count);
  // The inverse batch swaps moving and fixed and uses the inverse options.
  PoseBatch batches[2] = {{&moving, &fixed, poses, count, forward},
                          {&fixed, &moving, inversePoses.data(), count, *inverse}};
  GradientRecord* arrays[2] = {records, inverseRecords.data()};
  if (Error e = gradientPass(*context.pass, batches, 2, group, wantMatrix, arrays); e != Error::Ok) {
    return e;
  }
  const uint32_t d = parameterCount(group);
  for (uint64_t k = 0; k < count; ++k) {
    const double* pose = poses + 9 * k;
    GradientRecord& f = records[k];
    const GradientRecord& v = inverseRecords[k];
    // Both directions' scores are cached under the forward pose.
    if (store) {
      ScoreCacheEntry entry;
      std::memcpy(entry.pose, pose, sizeof entry.pose);
      entry.key = key;
      entry.forward = finite(f.score);
      entry.inverse = finite(v.score);
      entry.hasInverse = true;
      context.cache.store(entry);
    }
    GradientRecord combined = f;
    // The combined score is the mean of both directions.
    combined.score = (f.score + v.score) / 2;
    double pulled[8];
    adjointGrad(pulled, v.gradient, pose, group, moving.width, moving.height, fixed.width,
                fixed.height);
    // The forward gradient is averaged with the inverse one pulled back to forward parameters.
    for (uint32_t i = 0; i < d; ++i) combined.gradient[i] = 0.5 * (f.gradient[i] + pulled[i]);
    // Cleared so that a combination without matrices leaves none behind.
    std::fill(combined.matrix, combined.matrix + 64, 0.0);
    combined.hasMatrix = 0;
    // A matrix is combined only when both directions produced one.
    if (f.hasMatrix && v.hasMatrix) {
      // Column c of P is the pullback of the unit vector e_c.
      double p[8][8] = {};
      for (uint32_t c = 0; c < d; ++c) {
        double unit[8] = {}, column[8];
        unit[c] = 1;
        adjointGrad(column, unit, pose, group, moving.width, moving.height, fixed.width,
                    fixed.height);
        for (uint32_t r = 0; r < d; ++r) p[r][c] = column[r];
      }
      // One triangle, mirrored, so that the matrix is exactly symmetric.
      for (uint32_t i = 0; i < d; ++i) {
        for (uint32_t j = i; j < d; ++j) {
          double s = 0;
          for (uint32_t a = 0; a < d; ++a) {
            // s is entry (i, j) of P V Pᵀ, the inverse matrix carried to forward parameters.
            for (uint32_t b = 0; b < d; ++b) s += p[i][a] * v.matrix[a * d + b] * p[j][b];
          }
          combined.matrix[i * d + j] = combined.matrix[j * d + i] = 0.5 * (f.matrix[i * d + j] + s);
        }
      }
      combined.hasMatrix = 1;
    }
    // The combined result replaces the forward record in the caller's array.
    f = combined;
  }
  return Error::Ok;
}

Error ffdGradPass(MomentsPass& pass, const SmiFeatureSet& moving, const SmiFeatureSet& fixed,
                  const double* poses, uint64_t count, const MomentsOptions& options,
                  double* scores, double* values) {
  Gpu& gpu = *pass.gpu;
  const uint32_t gx = options.gx, gy = options.gy;
  const uint64_t valueCount = 2ull * gx * gy;
  // Zeroed first, so early returns and skipped poses leave zero values.
  std::fill(values, values + valueCount * count, 0.0);
  // Nothing to do with no poses or gx below 2.
  if (count == 0 || gx < 2) return Error::Ok;

  std::vector<CoefRecord> records(count);
  PoseBatch batch{&moving, &fixed, poses, count, options};
  CoefRecord* arrays[1] = {records.data()};
  // Scores come first; their coefficients are then uploaded for ffd_grad.
  if (Error e = scorePoses(pass, &batch, 1, false, arrays); e != Error::Ok) return e;
  if (Error e = uploadCoefs(pass, 0, records.data(), count); e != Error::Ok) return e;

  MomentsLane& lane = pass.lanes[0];
  // Chunks of 16 points: a 4 x 5 lattice has 20 points, giving 2 chunks.
  const uint32_t chunks = uint32_t(ceilDiv(uint64_t(gx) * gy, kSplineChunkPoints));
  const uint64_t pixels = uint64_t(fixed.width) * fixed.height;
  const PartSizes& sizes = partSizes();
  // At most one part per 16384 pixels, capped at 1024: a 512 x 512 image allows 16.
  const uint64_t cap = std::max<uint64_t>(1, std::min<uint64_t>(ceilDiv(pixels, 16384), 1024));
  // Wanted parts: enough to keep each below sizes.p1 * 256 pixels, or to reach sizes.p2 parts
  // across all poses and chunks, whichever is more.
  const uint64_t wanted = std::max(ceilDiv(pixels, uint64_t(sizes.p1) * 256),
                                   ceilDiv(sizes.p2, count * chunks));
  const uint32_t parts = uint32_t(std::max<uint64_t>(1, std::min(wanted, cap)));

  // Each chunk writes its rows into its own aligned stretch of the partials, so
  // one read-back after all chunks collects them.
  const uint64_t chunkBytes = count * parts * kSplineRowFloats * sizeof(float);
  // Rounded up to the device's storage offset alignment so each chunk can be bound at its offset:
  // 2 poses and 16 parts give 4096 bytes per chunk.
  const uint64_t stride = alignUp(chunkBytes, std::max<uint64_t>(gpu.minStorageBufferOffsetAlignment, 4));
  if (Error e = gpu.ensureBuffer(lane.partials, stride * chunks); e != Error::Ok) return e;

  KernelBinding edgeMoving, edgeFixed;
  bindEdges(batch, edgeMoving, edgeFixed);
  for (uint32_t c = 0; c < chunks; ++c) {
    SmiUniform u = gradientUniform(batch, count);
    // n_keys is the chunk's first control point: 16 for chunk 1.
    u.n_keys = kSplineChunkPoints * c;
    // Each chunk binds only its own stretch of the partials at binding 4.
    smiDispatch(gpu, "ffd_grad", {parts, 1, uint32_t(count)}, &u,
                {bind(16, moving.features), bind(17, fixed.features), bind(3, lane.poses),
                 KernelBinding{4, lane.partials.slot, c * stride, chunkBytes}, bind(10, lane.coefs),
                 bind(11, options.lattice.slot ? options.lattice : pass.zero), edgeMoving,
                 edgeFixed});
  }
  std::vector<float> rows(stride / sizeof(float) * chunks);
  gpu.readBack(lane.partials.slot, 0, rows.data(), stride * chunks);
  if (Error e = gpu.sync(); e != Error::Ok) return e;

  for (uint32_t c = 0; c < chunks; ++c) {
    const float* chunk = rows.data() + c * stride / sizeof(float);
    // The last chunk holds fewer values: a 4 x 5 lattice has 40, so chunk 0 takes 32 and chunk 1
    // takes 8.
    const uint64_t places = std::min<uint64_t>(valueCount - 32ull * c, kSplineRowFloats);
    for (uint64_t k = 0; k < count; ++k) {
      if (!(records[k].n >= kMinOverlapWeight)) continue;
      for (uint64_t i = 0; i < places; ++i) {
        double s = 0;
        for (uint32_t p = 0; p < parts; ++p) s += double(chunk[(k * parts + p) * kSplineRowFloats + i]);
        // Non-finite sums are stored as 0.
        values[k * valueCount + 32ull * c + i] = std::isfinite(s) ? s : 0.0;
      }
    }
  }
  // Scores are returned for every pose, including those skipped for low overlap.
  for (uint64_t k = 0; k < count; ++k) scores[k] = records[k].score;
  return Error::Ok;
}

}  // namespace pm
