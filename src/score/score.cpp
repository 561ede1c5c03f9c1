/*
 * Scores poses from the GPU moments. scorePoses uploads each direction's poses into its own lane,
 * queues the read-backs, syncs once, and turns each pose's summed moments into a record using
 * either the plain score or the copula score chosen in the options. scoreCached serves single
 * poses: it keys results by a hash of the options, both feature sets and the live lattice, and
 * reuses an entry for a bit-equal pose. Otherwise it scores the forward pose and, when symmetric,
 * the inverse pose with the sets swapped and the lattice negated. The context owns the lattice
 * buffers, which releaseScoreContext frees.
 */
#include "score/score.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "core/settings.h"
#include "gpu/device.h"

namespace pm {
namespace {

constexpr uint64_t kCacheKeySeed = 0x33a0b09ce3b796acull;

// Appends the bytes of plain values to a key buffer.
struct KeyBytes {
  std::vector<uint8_t> bytes;
  template <class T>
  void add(const T& value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    bytes.insert(bytes.end(), p, p + sizeof value);
  }
};

void addSet(KeyBytes& key, const SmiFeatureSet* set) {
  if (!set) {
    key.add(uint64_t(0));
    return;
  }
  // A set enters the key by its buffer slot, size and build, not by its pixel contents, so a
  // change to any of these changes the key.
  key.add(set->features.slot);
  key.add(set->width);
  key.add(set->height);
  key.add(set->build);
}

bool samePose(const double a[9], const double b[9]) {
  for (int k = 0; k < 9; ++k) {
    // Written as !(==) so a NaN entry never matches, not even itself, while -0 and +0 do match.
    if (!(a[k] == b[k])) return false;
  }
  return true;
}

// Uploads the live lattice's values (negated for the inverse direction) into
// `buffer` and binds it; unless `evenIfZero`, only a lattice in use.
Error bindLattice(ScoreContext& context, BufferHandle& buffer, bool negate, bool evenIfZero,
                  MomentsOptions& out) {
  out = MomentsOptions{};
  out.options = context.options;
  const FfdLattice& lattice = *context.lattice;
  // When no lattice is in use, the options keep an empty lattice handle, which means no spline.
  // With evenIfZero, an active lattice whose values are all zero is still bound.
  if (!latticeInUse(lattice) && !(evenIfZero && lattice.active)) return Error::Ok;
  Gpu& gpu = *context.pass->gpu;
  if (Error e = gpu.ensureBuffer(buffer, kLatticeBufferBytes); e != Error::Ok) return e;
  const uint32_t count = lattice.valueCount();
  float values[FfdLattice::kCapacity];
  for (uint32_t k = 0; k < count; ++k) {
    values[k] = negate ? -lattice.coefficients[k] : lattice.coefficients[k];
  }
  gpu.upload(buffer.slot, values, count * sizeof(float));
  out.lattice = buffer;
  out.gx = out.gy = lattice.side;
  // The inverse direction flips the frame as well as the sign. For example, onMoving true with
  // negate true gives 0, because the images are swapped in that direction.
  out.onMoving = (lattice.onMoving != negate) ? 1 : 0;
  return Error::Ok;
}

}  // namespace

double finiteOrZero(double score) { return std::isfinite(score) ? score : 0.0; }

// After 32 stores, next is back at 0 and the oldest slot is overwritten, while count stays at 32.
void ScoreCache::store(const ScoreCacheEntry& entry) {
  slots[next] = entry;
  next = (next + 1) % kScoreCacheSlots;
  if (count < kScoreCacheSlots) ++count;
}

void initScoreContext(ScoreContext& context, MomentsPass& pass, SmiFeatureSet sets[2],
                      FfdLattice& lattice) {
  context.pass = &pass;
  context.sets[0] = &sets[0];
  context.sets[1] = &sets[1];
  context.lattice = &lattice;
  // Resets the cache so that entries from an earlier use of this context are never read.
  context.cache = ScoreCache{};
}

void releaseScoreContext(ScoreContext& context) {
  // A context whose pass or GPU was never set returns without releasing anything.
  if (!context.pass || !context.pass->gpu) return;
  Gpu& gpu = *context.pass->gpu;
  for (BufferHandle* handle : {&context.forwardLattice, &context.inverseLattice,
                               &context.searchLattices, &context.searchLatticesNegated}) {
    gpu.release(*handle);
  }
}

ScoreOptions scoreOptionsFor(const Settings& settings) {
  ScoreOptions options;
  options.copulaMode = settings.metric == Metric::e4     ? kCopulaE4
                       : settings.metric == Metric::lmax ? kCopulaLmax
                                                         : kCopulaNone;
  options.exact = settings.exact ? 1 : 0;
  options.edgeWeights = settings.metric == Metric::smi_edge ? 1 : 0;
  options.symmetric = settings.symmetric ? 1 : 0;
  return options;
}

Error scorePoses(MomentsPass& pass, const PoseBatch* batches, uint32_t batchCount,
                 bool scoresOnly, CoefRecord* const* records) {
  bool any = false;
  // There are at most two batches, one per lane; any batches past the second are ignored.
  for (uint32_t b = 0; b < batchCount && b < 2; ++b) {
    const PoseBatch& batch = batches[b];
    if (batch.count == 0) continue;
    Error e = uploadPoses(pass, b, *batch.moving, *batch.fixed, batch.poses, batch.count,
                          batch.options);
    if (e != Error::Ok) return e;
    // Each lane's read-back is queued right after its pass, so the single sync below completes
    // both directions.
    queueMomentRows(pass, b, batch.count);
    any = true;
  }
  // When every batch is empty, no sync is made and no record is written.
  if (!any) return Error::Ok;
  if (Error e = pass.gpu->sync(); e != Error::Ok) return e;
  for (uint32_t b = 0; b < batchCount && b < 2; ++b) {
    const PoseBatch& batch = batches[b];
    const int mode = batch.options.options.copulaMode;
    for (uint64_t k = 0; k < batch.count; ++k) {
      const MomentSums sums = laneSums(pass.lanes[b], k);
      // The copula path receives scoresOnly, so it can leave the coefficients at 0 when only
      // scores are wanted.
      records[b][k] = mode == kCopulaNone ? scoreFromMoments(sums, batch.options.options.exact != 0)
                                          : copulaFromMoments(sums, mode, scoresOnly);
    }
  }
  return Error::Ok;
}

Error coefRecords(MomentsPass& pass, const PoseBatch* batches, uint32_t batchCount,
                  double* const* scores) {
  // The temporary records are sized per batch. A lane without a batch keeps a null array, which
  // scorePoses never indexes.
  std::vector<CoefRecord> records[2];
  CoefRecord* arrays[2] = {nullptr, nullptr};
  for (uint32_t b = 0; b < batchCount && b < 2; ++b) {
    records[b].resize(batches[b].count);
    arrays[b] = records[b].data();
  }
  if (Error e = scorePoses(pass, batches, batchCount, true, arrays); e != Error::Ok) return e;
  for (uint32_t b = 0; b < batchCount && b < 2; ++b) {
    for (uint64_t k = 0; k < batches[b].count; ++k) scores[b][k] = records[b][k].score;
  }
  return Error::Ok;
}

bool latticeInUse(const FfdLattice& lattice) {
  if (!lattice.active) return false;
  // Any value above 1e-12 in magnitude puts the lattice in use. A lattice of smaller noise scores,
  // and is keyed, as having no spline.
  for (uint32_t k = 0; k < lattice.valueCount(); ++k) {
    if (std::fabs(lattice.coefficients[k]) > 1e-12f) return true;
  }
  return false;
}

uint64_t scoreCacheKey(const ScoreContext& context) {
  KeyBytes key;
  key.bytes.reserve(64 + sizeof(float) * FfdLattice::kCapacity);
  key.add(context.options);
  addSet(key, context.sets[0]);
  addSet(key, context.sets[1]);
  const FfdLattice& lattice = *context.lattice;
  const bool inUse = latticeInUse(lattice);
  // The in-use flag is always keyed, but the values only while in use, so an unused lattice's
  // stored coefficients never change the key.
  key.add(uint32_t(inUse ? 1 : 0));
  key.add(lattice.side);
  key.add(uint32_t(lattice.onMoving ? 1 : 0));
  if (inUse) {
    const auto* p = reinterpret_cast<const uint8_t*>(lattice.coefficients);
    key.bytes.insert(key.bytes.end(), p, p + lattice.valueCount() * sizeof(float));
  }
  // The key bytes are hashed to 64 bits with wyhash under a fixed seed. Only this hash, not the
  // bytes, is stored in the cache.
  return wyhash(key.bytes.data(), key.bytes.size(), kCacheKeySeed);
}

MomentsOptions bindFfdForward(ScoreContext& context) {
  MomentsOptions out;
  if (bindLattice(context, context.forwardLattice, false, false, out) != Error::Ok) {
    // A failed upload cannot be returned from here, so the failure is carried by the GPU's
    // invalidCommand flag instead.
    context.pass->gpu->invalidCommand = true;
  }
  return out;
}

MomentsOptions bindFfdInverse(ScoreContext& context) {
  MomentsOptions out;
  if (bindLattice(context, context.inverseLattice, true, false, out) != Error::Ok) {
    context.pass->gpu->invalidCommand = true;
  }
  return out;
}

Error bindLiveLattice(ScoreContext& context, bool inverse, MomentsOptions& out) {
  return inverse ? bindLattice(context, context.inverseLattice, true, true, out)
                 : bindLattice(context, context.forwardLattice, false, true, out);
}

Error scoreCached(ScoreContext& context, const double pose[9], PoseScore& out) {
  const uint64_t key = scoreCacheKey(context);
  const bool symmetric = context.options.symmetric != 0;
  ScoreCache& cache = context.cache;
  // Linear search over the filled slots; a hit needs both the same key and a bit-equal pose.
  for (uint64_t s = 0; s < cache.count; ++s) {
    const ScoreCacheEntry& entry = cache.slots[s];
    if (entry.key != key || !samePose(entry.pose, pose)) continue;
    // A forward-only entry can serve a request that is not symmetric, but a symmetric request also
    // needs the inverse score.
    if (entry.hasInverse || !symmetric) {
      out.forward = entry.forward;
      out.inverse = entry.inverse;
      out.hasInverse = entry.hasInverse;
      // The mean of both directions; for example, forward 0.4 and inverse 0.6 give 0.5.
      out.score = entry.hasInverse ? (entry.forward + entry.inverse) / 2 : entry.forward;
      return Error::Ok;
    }
    break;  // forward only while symmetric: compute both, into a new slot
  }

  PoseBatch batches[2];
  batches[0] = PoseBatch{context.sets[0], context.sets[1], pose, 1, bindFfdForward(context)};
  double inverse[9];
  uint32_t batchCount = 1;
  if (symmetric) {
    // The inverse direction scores H⁻¹ with the sets swapped and the negated lattice bound by
    // bindFfdInverse.
    invert3x3(pose, inverse);
    batches[1] = PoseBatch{context.sets[1], context.sets[0], inverse, 1, bindFfdInverse(context)};
    batchCount = 2;
  }
  double forwardScore = 0, inverseScore = 0;
  double* scores[2] = {&forwardScore, &inverseScore};
  if (Error e = coefRecords(*context.pass, batches, batchCount, scores); e != Error::Ok) return e;

  ScoreCacheEntry entry;
  std::memcpy(entry.pose, pose, sizeof entry.pose);
  entry.key = key;
  // Non-finite scores are stored as 0, so neither the cache nor the caller sees NaN or infinity.
  entry.forward = finiteOrZero(forwardScore);
  entry.inverse = symmetric ? finiteOrZero(inverseScore) : 0.0;
  entry.hasInverse = symmetric;
  cache.store(entry);

  out.forward = entry.forward;
  out.inverse = entry.inverse;
  out.hasInverse = symmetric;
  out.score = symmetric ? (entry.forward + entry.inverse) / 2 : entry.forward;
  return Error::Ok;
}

}  // namespace pm
