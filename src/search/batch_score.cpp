/*
 * Scores batches of poses on the GPU. scoreBatch splits the poses into passes small enough for one
 * dispatch and one buffer binding. It binds either per-pose lattice lists or the aligner's live
 * lattice, then runs coefRecords on the forward poses and, under symmetric options, on the
 * inverted poses with the image roles swapped. Finally it folds the two directions into one score
 * and fills the score cache. uploadLatticePair prepares the same list bindings for gradient
 * passes; both paths rewrite the same two list buffers held in the score context.
 */
#include "search/batch_score.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/pose.h"
#include "gpu/gpu.h"

namespace pm {
namespace {

constexpr uint64_t kMomentRowBytes = kMomentRowFloats * sizeof(float);
constexpr uint64_t kCoefBytes = kCoefCount * sizeof(float);

// Makes sure a list buffer holds `count` f32 values (at least 4) and uploads them.
Error uploadList(Gpu& gpu, BufferHandle& buffer, const float* values, uint64_t count) {
  // The buffer holds at least four floats, rounded up to 16 bytes, so an empty list still gets a
  // 16-byte buffer; only `count` floats are uploaded.
  const uint64_t bytes = alignUp(std::max<uint64_t>(count, 4) * sizeof(float), 16);
  if (Error e = gpu.ensureBuffer(buffer, bytes); e != Error::Ok) return e;
  gpu.upload(buffer.slot, values, count * sizeof(float));
  return Error::Ok;
}

// A binding of one lattice per pose from a list buffer.
MomentsOptions listBinding(const ScoreContext& context, const BufferHandle& buffer, bool inverse) {
  const FfdLattice& lattice = *context.lattice;
  MomentsOptions binding;
  binding.options = context.options;
  binding.lattice = buffer;
  // An inactive lattice binds with side 0.
  binding.gx = binding.gy = lattice.active ? lattice.side : 0;
  // The inverse direction turns the lattice's on-moving flag over, which is an exclusive-or of
  // that flag with `inverse`.
  binding.onMoving = (lattice.onMoving != inverse) ? 1 : 0;
  binding.perPose = 1;
  return binding;
}

std::vector<float> negated(const float* values, uint64_t count) {
  std::vector<float> out(values, values + count);
  for (float& v : out) v = -v;
  return out;
}

// The most poses of one pass: a dispatch holds at most 65,535 poses, and the
// lane's partial rows, coefficients and lattices must each fit one binding.
uint64_t posesPerPass(const ScoreContext& context, uint64_t n, uint64_t valuesPerPose) {
  const Gpu& gpu = *context.pass->gpu;
  const uint64_t limit = gpu.bindingLimit();
  const uint64_t pixels[2] = {uint64_t(context.sets[1]->width) * context.sets[1]->height,
                              uint64_t(context.sets[0]->width) * context.sets[0]->height};
  auto fits = [&](uint64_t poses) {
    for (uint64_t p : pixels) {
      // The partial rows of each image's pixel count must fit one binding at this pose count.
      if (kMomentRowBytes * momentsParts(p, poses) * poses > limit) return false;
    }
    return kCoefBytes * poses <= limit && valuesPerPose * sizeof(float) * poses <= limit;
  };
  // Starts at the per-dispatch limit and halves, rounding up, until every buffer fits. For
  // example, 65,535 becomes 32,768, then 16,384. The result is never below 1.
  uint64_t poses = std::min<uint64_t>(n, kMaxWorkgroupsPerDimension);
  while (poses > 1 && !fits(poses)) poses = (poses + 1) / 2;
  return std::max<uint64_t>(poses, 1);
}

}  // namespace

Error uploadLatticePair(ScoreContext& context, const float* values, uint64_t count,
                        MomentsOptions& forward, MomentsOptions& inverse) {
  Gpu& gpu = *context.pass->gpu;
  if (Error e = uploadList(gpu, context.searchLattices, values, count); e != Error::Ok) return e;
  // The inverse binding reads the negated lattice values from the second list buffer.
  const std::vector<float> flipped = negated(values, count);
  if (Error e = uploadList(gpu, context.searchLatticesNegated, flipped.data(), count);
      e != Error::Ok) {
    return e;
  }
  forward = listBinding(context, context.searchLattices, false);
  inverse = listBinding(context, context.searchLatticesNegated, true);
  return Error::Ok;
}

Error scoreBatch(ScoreContext& context, const double* poses, uint64_t n, const float* lattices,
                 uint64_t latticeValues, double* scores) {
  if (n == 0) return Error::Ok;
  Gpu& gpu = *context.pass->gpu;
  const bool symmetric = context.options.symmetric != 0;
  // This uses integer division, so any remainder of latticeValues beyond a multiple of n is
  // ignored.
  const uint64_t valuesPerPose = lattices ? latticeValues / n : 0;
  // The key is taken once, before any pass, and stored with every cache entry.
  const uint64_t key = scoreCacheKey(context);

  std::vector<double> inversePoses;
  std::vector<double> inverseScores;
  if (symmetric) {
    inversePoses.resize(9 * n);
    inverseScores.resize(n);
    // Each inverse pose is the matrix inverse of its forward pose and is scored with the moving
    // and fixed sets swapped.
    for (uint64_t k = 0; k < n; ++k) invert3x3(poses + 9 * k, inversePoses.data() + 9 * k);
  }

  const uint64_t chunk = posesPerPass(context, n, valuesPerPose);
  // Each chunk re-uploads its slice into the same list buffers, overwriting the previous chunk's
  // values.
  for (uint64_t first = 0; first < n; first += chunk) {
    const uint64_t count = std::min(chunk, n - first);
    MomentsOptions forward, inverse;
    if (lattices) {
      const float* slice = lattices + first * valuesPerPose;
      const uint64_t values = count * valuesPerPose;
      if (Error e = uploadList(gpu, context.searchLattices, slice, values); e != Error::Ok) {
        return e;
      }
      forward = listBinding(context, context.searchLattices, false);
      // The inverse keeps the forward binding, on-moving flag included, unless the options are
      // symmetric and some value in the slice exceeds 1e-12 in magnitude.
      inverse = forward;
      const bool anyValue = std::any_of(slice, slice + values,
                                        [](float v) { return std::fabs(v) > 1e-12f; });
      if (symmetric && anyValue) {
        const std::vector<float> flipped = negated(slice, values);
        Error e = uploadList(gpu, context.searchLatticesNegated, flipped.data(), values);
        if (e != Error::Ok) return e;
        inverse = listBinding(context, context.searchLatticesNegated, true);
      }
    } else {
      forward = bindFfdForward(context);
      if (symmetric) inverse = bindFfdInverse(context);
    }
    // The second batch swaps the moving and fixed sets, scores the inverse poses, and is
    // dispatched only when options are symmetric.
    PoseBatch batches[2] = {
        {context.sets[0], context.sets[1], poses + 9 * first, count, forward},
        {context.sets[1], context.sets[0], symmetric ? inversePoses.data() + 9 * first : nullptr,
         count, inverse}};
    double* out[2] = {scores + first, symmetric ? inverseScores.data() + first : nullptr};
    // Runs one or two batches; each writes its `count` scores starting at offset `first`.
    if (Error e = coefRecords(*context.pass, batches, symmetric ? 2 : 1, out); e != Error::Ok) {
      return e;
    }
  }

  for (uint64_t k = 0; k < n; ++k) {
    const double forward = scores[k];
    const double inverse = symmetric ? inverseScores[k] : 0.0;
    // Only scores taken with the live lattice go into the cache; an entry holds just the pose, the
    // key and the two scores.
    if (!lattices) {
      ScoreCacheEntry entry;
      std::memcpy(entry.pose, poses + 9 * k, sizeof entry.pose);
      entry.key = key;
      entry.forward = finiteOrZero(forward);
      entry.inverse = finiteOrZero(inverse);
      entry.hasInverse = symmetric;
      context.cache.store(entry);
    }
    // Under symmetric options the score is the mean of both directions, with non-finite values
    // counted as 0. For example, forward 0.8 and inverse NaN give 0.4. One-directional scores stay
    // exactly as the pass wrote them, non-finite values included.
    if (symmetric) scores[k] = 0.5 * (finiteOrZero(forward) + finiteOrZero(inverse));
  }
  return Error::Ok;
}

}  // namespace pm
