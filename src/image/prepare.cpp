/*
 * Turns each loaded image into its prepared working buffer and an f32 copy of it, and supplies the
 * gates that bring images up to date before other work. A side is prepared either by CLAHE from
 * its exact input or by a plain copy of the loaded texels; optional band-pass and inversion then
 * act on the working buffer, in that order. The result is converted into preparedF32, and the
 * settings used are recorded. needsPreparation compares those recorded values with the current
 * settings, so refreshImages re-prepares only the sides that are stale or unfinished. Each
 * preparation also drops the side's feature set and detection, which ensurePrepared then rebuilds
 * along with the correlation area.
 */
#include "image/prepare.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "core/aligner.h"
#include "image/engine.h"
#include "image/images.h"
#include "image/side_state.h"

namespace pm {
namespace {

// Equal settings count as equal, NaN included: otherwise a NaN setting would
// make every gate prepare both images again.
bool sameValue(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// c(v) of the band-pass and the inversion: v clamped to [0, 1], NaN as 1.
float unitClamp(float v) { return std::isnan(v) ? 1.0f : std::min(std::max(v, 0.0f), 1.0f); }

// Records CLAHE of the side's loaded image into its working image.
Error equalise(Aligner& aligner, ImageRecord& record) {
  Engine& engine = aligner.engine;
  Gpu& gpu = aligner.gpu;
  const Settings& settings = aligner.settings;
  const uint32_t w = record.width;
  const uint32_t h = record.height;
  const uint64_t n = uint64_t(w) * h;
  const ClaheLayout layout = claheLayout(settings.clahe_grid, settings.clahe_bins, w, h);
  // The kernels read and write f32: with f16 texels they read the exact input
  // and write a staging buffer that is converted afterwards.
  const BufferHandle& input = record.f32Copy.slot != 0 ? record.f32Copy : record.source;
  BufferHandle output = record.working;
  if (engine.half) {
    Error error = growBindableBuffer(gpu, 4 * n, engine.claheStaging);
    if (error != Error::Ok) return error;
    output = engine.claheStaging;
  }
  // The CLAHE kernels take their layout through fields of the shared Params, so the caller's
  // values are saved here and restored at the end.
  const Params saved = engine.params;
  Params& p = engine.params;
  p.w = w;
  p.h = h;
  p.src_w = layout.tileHeight;
  p.src_h = layout.tileWidth;
  p.n_query = layout.tiles;
  p.n_db = layout.tiles;
  p.seed = layout.bins;
  p.n_trials = layout.padY;
  p.grid = layout.padX;
  p.tau = kClaheClipFactor;
  // The histogram is cleared first so that counts from an earlier image do not add into this one.
  gpu.clearBuffer(engine.clahe_h);
  // The histogram covers the image plus its padding. For example, w = 100 with K = 8 gives padX =
  // 4, so 104 columns make 13 workgroups across.
  dispatchGls(engine, "clahe_hist", true, p, tiles8(uint64_t(w) + layout.padX, uint64_t(h) + layout.padY),
              {bindBuffer(1, input), bindBuffer(24, engine.clahe_h)});
  const uint32_t tileCount = layout.tiles * layout.tiles;
  // One invocation per tile, in groups of 16. For example, K = 8 gives 64 tiles and 4 workgroups.
  dispatchGls(engine, "clahe_cdf", true, p, WorkgroupCounts{(tileCount + 15) / 16, 1, 1},
              {bindBuffer(24, engine.clahe_h), bindBuffer(25, engine.clahe_c)});
  dispatchGls(engine, "clahe_apply", true, p, tiles8(w, h),
              {bindBuffer(1, input), bindBuffer(2, output), bindBuffer(25, engine.clahe_c)});
  if (engine.half) f32ToTexel(engine, engine.claheStaging, record.working, n);
  engine.params = saved;
  return Error::Ok;
}

// The difference of a fine and a coarse blur of the working image, stretched to
// [0, 1] (all 0 when flat).
Error bandPass(Aligner& aligner, ImageRecord& record) {
  Engine& engine = aligner.engine;
  const Settings& settings = aligner.settings;
  const uint32_t w = record.width;
  const uint32_t h = record.height;
  const uint64_t n = uint64_t(w) * h;
  const BandPassCounts counts = bandPassCounts(settings.bp_fine, settings.bp_coarse);
  Error error = ensureScratch(engine, w, h);
  if (error != Error::Ok) return error;
  const BufferHandle fineBlur = engine.scratch[2];
  const BufferHandle coarseBlur = engine.scratch[3];
  // The coarse blur starts from the fine blur, so only the extra passes run. With the defaults (1
  // and 36 passes), the second call runs 35.
  error = blurPasses(engine, record.working, fineBlur, w, h, counts.fine);
  if (error == Error::Ok) {
    error = blurPasses(engine, fineBlur, coarseBlur, w, h, counts.coarse - counts.fine);
  }
  if (error != Error::Ok) return error;
  std::vector<float> fine, coarse;
  try {
    fine.resize(n);
    coarse.resize(n);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  error = readTexels(engine, fineBlur, n, fine.data());
  if (error == Error::Ok) error = readTexels(engine, coarseBlur, n, coarse.data());
  if (error != Error::Ok) return error;
  float lo = INFINITY;
  float hi = -INFINITY;
  for (uint64_t i = 0; i < n; ++i) {
    // Each blur is clamped to [0, 1] before the subtraction, so the difference d lies in [-1, 1].
    const float d = unitClamp(fine[i]) - unitClamp(coarse[i]);
    fine[i] = d;
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  // A flat result gives scale 0, and so every pixel becomes 0. For example, d between -0.2 and 0.3
  // gives scale 2, and d = 0.05 maps to 0.5.
  const float scale = hi > lo ? 1.0f / (hi - lo) : 0.0f;
  for (uint64_t i = 0; i < n; ++i) fine[i] = (fine[i] - lo) * scale;
  return uploadTexels(engine, record.working, fine.data(), n);
}

Error invert(Aligner& aligner, ImageRecord& record) {
  Engine& engine = aligner.engine;
  const uint64_t n = uint64_t(record.width) * record.height;
  std::vector<float> values;
  try {
    values.resize(n);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  Error error = readTexels(engine, record.working, n, values.data());
  if (error != Error::Ok) return error;
  // For example, 0.25 becomes 0.75, 1.4 clamps to 1 and becomes 0, and NaN becomes 0.
  for (float& v : values) v = 1.0f - unitClamp(v);
  return uploadTexels(engine, record.working, values.data(), n);
}

PreparationValues valuesOf(const Settings& settings) {
  PreparationValues values;
  values.bp_fine = settings.bp_fine;
  values.bp_coarse = settings.bp_coarse;
  values.clahe_grid = settings.clahe_grid;
  values.clahe_bins = settings.clahe_bins;
  values.clahe = settings.clahe;
  values.band = settings.band;
  values.invert = settings.invert;
  // `recorded` marks values taken from the settings, as opposed to the all-default record a slot
  // gets without preprocessing.
  values.recorded = true;
  return values;
}

}  // namespace

// The grid is clamped to 2..8 tiles and the bins to 8..256. Padding rounds each side up to a
// multiple of K: h = 100 with K = 8 gives padY = 4 and tileHeight = 13, while h = 96 gives no
// padding.
ClaheLayout claheLayout(uint32_t clahe_grid, uint32_t clahe_bins, uint32_t w, uint32_t h) {
  ClaheLayout layout{};
  const uint32_t k = std::clamp<uint32_t>(clahe_grid, 2, 8);
  layout.tiles = k;
  layout.padY = (k - h % k) % k;
  layout.padX = (k - w % k) % k;
  layout.tileHeight = std::max<uint32_t>((h + layout.padY) / k, 1);
  layout.tileWidth = std::max<uint32_t>((w + layout.padX) / k, 1);
  layout.bins = std::clamp<uint32_t>(clahe_bins, 8, 256);
  return layout;
}

// Non-positive or NaN settings fall back to 1 and 6. Pass counts are the rounded squares of these
// values: fine is held to 1..16 and coarse to at most 64, then raised to at least fine + 1. For
// example, 3 and 2 give 9 and 10.
BandPassCounts bandPassCounts(double bp_fine, double bp_coarse) {
  const double bf = bp_fine > 0 ? bp_fine : 1.0;
  const double bc = bp_coarse > 0 ? bp_coarse : 6.0;
  const uint32_t fine = uint32_t(std::clamp(std::round(bf * bf), 1.0, 16.0));
  const uint32_t coarse = uint32_t(std::min(std::round(bc * bc), 64.0));
  return BandPassCounts{fine, std::max(coarse, fine + 1)};
}

bool needsPreparation(const ImageRecord& record, const Settings& s) {
  if (!record.present) return false;
  // An unfinished preparation is always redone. A finished one without preprocessing is never
  // redone, since a plain copy does not depend on the settings.
  if (!record.prepared) return true;
  if (!record.preprocess) return false;
  const PreparationValues& v = record.preparation;
  return !v.recorded || v.clahe != s.clahe || v.band != s.band || v.invert != s.invert ||
         v.clahe_grid != s.clahe_grid || v.clahe_bins != s.clahe_bins ||
         !sameValue(v.bp_fine, s.bp_fine) || !sameValue(v.bp_coarse, s.bp_coarse);
}

Error preprocessImage(Aligner& aligner, uint32_t side) {
  Engine& engine = aligner.engine;
  Gpu& gpu = aligner.gpu;
  const Settings& settings = aligner.settings;
  ImageRecord& record = aligner.images[side];
  // This is cleared first, so a failure at any later step leaves the side marked for the next
  // gate.
  record.prepared = false;
  const uint64_t n = uint64_t(record.width) * record.height;
  Error error = Error::Ok;
  // The working buffer is made only when absent, and is reused otherwise.
  if (record.working.slot == 0) {
    error = makeTexelBuffer(engine, n, record.working);
    if (error != Error::Ok) return error;
  }
  const bool shaping = record.preprocess;
  if (shaping && settings.clahe) {
    error = equalise(aligner, record);
  } else {
    // The copy length is rounded up to 4 bytes. For example, 81 two-byte texels make 162 bytes,
    // copied as 164.
    gpu.copyBuffer(record.source, record.working, alignUp(n * engine.texelBytes(), 4));
  }
  if (error == Error::Ok && shaping && settings.band) error = bandPass(aligner, record);
  if (error == Error::Ok && shaping && settings.invert) error = invert(aligner, record);
  if (error == Error::Ok) error = growBindableBuffer(gpu, 4 * n, record.preparedF32);
  if (error != Error::Ok) return error;
  texelToF32(engine, record.working, record.preparedF32, n, 0);
  record.preparation = shaping ? valuesOf(settings) : PreparationValues{};

  // The similarity features are built when a score first needs them
  // (ensurePrepared): detection and matching never read them, and at large sizes
  // they would otherwise sit beside the detectors' work planes.
  releaseFeatureSet(aligner, side);
  clearDetection(aligner, side);
  gpu.flush();
  // The side is marked prepared only after its work has been submitted.
  record.prepared = true;
  return Error::Ok;
}

Error refreshImages(Aligner& aligner) {
  // The precision rebuild runs first because it replaces the engine and itself re-prepares every
  // present side.
  if (Error error = applyPendingPrecision(aligner); error != Error::Ok) return error;
  for (uint32_t side = 0; side < 2; ++side) {
    if (!needsPreparation(aligner.images[side], aligner.settings)) continue;
    Error error = preprocessImage(aligner, side);
    if (error != Error::Ok) return error;
  }
  return Error::Ok;
}

Error ensureImagesPrepared(Aligner& aligner) {
  if (!aligner.images[0].present || !aligner.images[1].present) return Error::NoImages;
  return refreshImages(aligner);
}

Error ensurePrepared(Aligner& aligner) {
  Error error = ensureImagesPrepared(aligner);
  if (error != Error::Ok) return error;
  bool rebuilt = false;
  error = rebuildFeatureSets(aligner, rebuilt);
  if (error != Error::Ok) return error;
  // The correlation area is recomputed only when the feature sets were rebuilt.
  if (rebuilt) return recomputeCorrelationArea(aligner);
  return Error::Ok;
}

Error readWorkImage(Aligner& aligner, uint32_t side, float* out, uint64_t capacity) {
  if (side > 1 || !aligner.images[side].present) return Error::NoImage;
  if (!out) return Error::InvalidArgument;
  const uint64_t n = uint64_t(aligner.images[side].width) * aligner.images[side].height;
  // Checked first: the answer does not depend on the work below.
  if (capacity < n) return Error::BufferTooSmall;
  // The side is refreshed first so the copy reflects the current settings. The read-back lands in
  // `out` only after sync returns.
  Error error = refreshImages(aligner);
  if (error != Error::Ok) return error;
  aligner.gpu.readBack(aligner.images[side].preparedF32.slot, 0, out, 4 * n);
  return aligner.gpu.sync();
}

}  // namespace pm
