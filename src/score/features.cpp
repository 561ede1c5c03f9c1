/*
 * Records the GPU pipeline that turns a prepared f32 image into a side's similarity feature set,
 * and owns the fixed buffers and shared planes that pipeline uses. createSmiContext must run
 * first: it builds the four plane-pair tables, uploads their pair lists and seeds the statistics
 * buffer. buildSmiFeatures then chains kernels that hand mean, spread and moments to each other
 * through the context's small buffers, ranks clipped z-scores through a 256-bin histogram, makes
 * rank or normal-score planes and their autocorrelation, and interleaves the four planes per
 * pixel. corrArea combines two built sets' autocorrelations into the area buffer.
 */
#include "score/features.h"

#include "score/smi_module.h"

namespace pm {
namespace {

// Byte sizes of the context's fixed buffers, independent of the image size.
constexpr uint64_t kStatisticsBytes = 64;
constexpr uint64_t kAreaBytes = 16;
constexpr uint64_t kPartialsBytes = 24576;
constexpr uint64_t kMomentsBytes = 96;
constexpr uint64_t kWhiteningBytes = 96;
constexpr uint64_t kHistogramBytes = 1040;
constexpr uint64_t kCdfBytes = 1040;
constexpr uint64_t kPeakPartialsBytes = 512;
constexpr uint64_t kPeakBytes = 16;
// 289 lags times four planes of f32: 289 * 4 * 4 = 4624 bytes.
constexpr uint64_t kAcfBytes = uint64_t(kAcfLags) * 4 * sizeof(float);
// Workgroups of every reduction kernel; each writes partial sums into context.partials for a
// one-workgroup finish kernel to combine.
constexpr uint32_t kReduceGroups = 64;
// Each round shrinks an outlier-inflated spread by about sqrt(pixels)/5: eight
// bring a pixel of 10^9 among values of 1 in a 64 x 64 image back to the rest.
constexpr uint32_t kClipRounds = 8;

// Statistics slots.
constexpr uint32_t kMeanSlot = 0;
// Holds the 1.0 uploaded at creation; dividing by it lets zscore_p produce the merely centred
// image.
constexpr uint32_t kUnitSlot = 1;
// Filled by finish_std and then rewritten by each clipping round.
constexpr uint32_t kSigmaSlot = 2;

// A zero slot marks a failed creation, reported as OutOfMemory.
Error makeBuffer(Gpu& gpu, BufferHandle& handle, uint64_t bytes) {
  handle = gpu.createBuffer(bytes);
  return handle.slot != 0 ? Error::Ok : Error::OutOfMemory;
}

// One workgroup per 8x8 tile, rounded up: a 100 x 30 image gives (107/8, 37/8) = 13 x 4 groups.
WorkgroupCounts tiles(uint32_t w, uint32_t h) { return {(w + 7) / 8, (h + 7) / 8, 1}; }

}  // namespace

Error createSmiContext(SmiContext& context, Gpu& gpu) {
  context.gpu = &gpu;
  // The longest usable FFT is bounded by the device's workgroup storage size.
  context.maxFftLength = largestFftLength(gpu.maxComputeWorkgroupStorageSize);
  for (uint32_t t = 0; t < 4; ++t) {
    // Bit 0 and bit 1 of t give the two flags, so the four tables cover every combination of them.
    buildMomentPairTable(context.pairTables[t], (t & 1) != 0, (t & 2) != 0);
  }
  const struct {
    BufferHandle* handle;
    uint64_t bytes;
  } fixed[] = {{&context.statistics, kStatisticsBytes}, {&context.area, kAreaBytes},
               {&context.partials, kPartialsBytes},     {&context.moments, kMomentsBytes},
               {&context.whitening, kWhiteningBytes},   {&context.histogram, kHistogramBytes},
               {&context.cdf, kCdfBytes},               {&context.peakPartials, kPeakPartialsBytes},
               {&context.peak, kPeakBytes}};
  for (const auto& f : fixed) {
    if (Error e = makeBuffer(gpu, *f.handle, f.bytes); e != Error::Ok) return e;
  }
  for (uint32_t t = 0; t < 4; ++t) {
    const PlanePairTable& table = context.pairTables[t];
    // Each table entry takes six u32 on the GPU.
    const uint64_t bytes = uint64_t(table.entries) * 6 * sizeof(uint32_t);
    if (Error e = makeBuffer(gpu, context.pairLists[t], bytes); e != Error::Ok) return e;
    gpu.upload(context.pairLists[t].slot, table.pairs, bytes);
  }
  // Slot 1 stays 1.0: the unit spread of the centring pass.
  const float statistics[4] = {0.0f, 1.0f, 1.0f, 0.0f};
  gpu.upload(context.statistics.slot, statistics, sizeof statistics);
  return Error::Ok;
}

void releaseSmiContext(SmiContext& context) {
  // A context that was never created has no gpu and nothing to release.
  if (!context.gpu) return;
  Gpu& gpu = *context.gpu;
  for (BufferHandle* handle :
       {&context.statistics, &context.area, &context.partials, &context.moments,
        &context.whitening, &context.histogram, &context.cdf, &context.peakPartials,
        &context.peak}) {
    // Releases the handle through the gpu, which is why a context without one returns early.
    gpu.release(*handle);
  }
  for (BufferHandle& list : context.pairLists) gpu.release(list);
  discardBuildPlanes(context);
}

void releaseFeatureSet(Gpu& gpu, SmiFeatureSet& set) {
  for (BufferHandle* handle : {&set.features, &set.edge, &set.autocorrelation, &set.stack,
                               &set.edgeStack}) {
    gpu.release(*handle);
  }
  // The size is reset along with the buffers.
  set.width = set.height = 0;
}

void discardBuildPlanes(SmiContext& context) {
  // Dereferences context.gpu without a check, so it needs a created context.
  for (BufferHandle* plane : {&context.zPlane, &context.rankPlane, &context.planarFeatures}) {
    context.gpu->discard(*plane);
  }
}

Error buildSmiFeatures(SmiContext& context, const BufferHandle& image, uint32_t w, uint32_t h,
                       SmiFeatureSet& set, bool normalScores) {
  Gpu& gpu = *context.gpu;
  const uint64_t pixels = uint64_t(w) * h;
  // Empty images are refused, as are images above 0xFFFFFFFF / 5 = 858993459 pixels, which keeps n
  // within 32 bits.
  if (pixels == 0 || pixels > 0xFFFFFFFFull / 5) return Error::InvalidArgument;
  const uint32_t n = uint32_t(pixels);
  // Bytes of one f32 plane; the feature buffer and the planar copy hold four planes.
  const uint64_t plane = 4 * pixels;

  // 1. Fresh buffers: the old ones are destroyed at the next flush, so the new
  // ones never take their slots while recorded work may still read them.
  releaseFeatureSet(gpu, set);
  set.width = w;
  set.height = h;
  set.mode = normalScores ? FeatureMode::normalScores : FeatureMode::rank;
  set.smiFeatures = context.smiFeatures;
  // Pre-increment makes the first build 1, so 0 never names a build.
  set.build = ++context.builds;
  Error error = Error::Ok;
  for (const auto& [handle, bytes] :
       {std::pair{&set.features, 4 * plane}, std::pair{&set.edge, plane},
        std::pair{&set.autocorrelation, kAcfBytes}}) {
    // Once one buffer fails the later ones are skipped and the first error is kept.
    if (error == Error::Ok) error = gpu.ensureBuffer(*handle, bytes);
  }
  for (const auto& [grown, bytes] : {std::pair{&context.zPlane, plane},
                                     std::pair{&context.rankPlane, plane},
                                     std::pair{&context.planarFeatures, 4 * plane}}) {
    // These planes belong to the context, shared by both sides' builds, and discardBuildPlanes
    // drops them after the gate's builds.
    if (error == Error::Ok) error = gpu.ensureBuffer(*grown, bytes);
  }
  if (error != Error::Ok) {
    // Releasing the set again leaves no partly made set behind the error.
    releaseFeatureSet(gpu, set);
    return error;
  }

  SmiUniform u;
  u.w = w;
  u.h = h;
  const WorkgroupCounts reduceGroups{kReduceGroups, 1, 1};
  const WorkgroupCounts one{1, 1, 1};
  // One invocation per pixel for the per-pixel kernels.
  const WorkgroupCounts flat = Gpu::flat(n);

  // 2. Mean.
  smiDispatch(gpu, "reduce1", reduceGroups, &u, {bind(1, image), bind(4, context.partials)});
  SmiUniform sum = u;
  sum.plane = kMeanSlot;
  // Scale 1/n turns the reduced sum into the mean: for a 64 x 64 image it is 1/4096.
  sum.scale = float(1.0 / double(n));
  // The mean lands in slot 0 of the statistics buffer.
  smiDispatch(gpu, "finish_sum", one, &sum, {bind(1, context.partials), bind(4, context.statistics)});

  // 3. Spread: the centred image (divided by the unit slot) as plane 0 of
  // otherwise zero features, whose moments give the population variance.
  SmiUniform centre = u;
  centre.plane = kMeanSlot;
  // Dividing by the unit slot's 1.0 leaves each pixel minus the mean, unscaled.
  centre.plane_b = kUnitSlot;
  smiDispatch(gpu, "zscore_p", flat, &centre,
              {bind(1, image), bind(2, context.statistics), bind(4, set.edge)});
  // Clearing first keeps planes 1 to 3 at zero, so only plane 0 contributes to the moments.
  gpu.clearBuffer(set.features);
  // The edge buffer serves as scratch here; the later feature kernels bind it as their edge
  // output.
  gpu.copyBuffer(set.edge, set.features, plane);
  smiDispatch(gpu, "feat_moments", reduceGroups, &u,
              {bind(1, set.features), bind(4, context.partials)});
  smiDispatch(gpu, "finish_moments", one, nullptr,
              {bind(1, context.partials), bind(4, context.moments)});
  SmiUniform spread = u;
  spread.plane = kSigmaSlot;
  // finish_std writes σ from the moments into slot 2.
  smiDispatch(gpu, "finish_std", one, &spread, {bind(1, context.moments), bind(4, context.statistics)});

  // Rounds of clipping the spread: each ends where nothing lies beyond 5 σ, so an
  // image without outliers keeps the statistics above.
  SmiUniform clip = u;
  clip.plane = kMeanSlot;
  clip.plane_b = kSigmaSlot;
  // Each round reads mean and σ from the statistics buffer and writes back into it, so every round
  // starts from the previous round's values.
  for (uint32_t round = 0; round < kClipRounds; ++round) {
    smiDispatch(gpu, "clip_moments", reduceGroups, &clip,
                {bind(1, image), bind(2, context.statistics), bind(4, context.partials)});
    smiDispatch(gpu, "clip_finish", one, &clip,
                {bind(1, context.partials), bind(4, context.statistics)});
  }

  // 4. z-score.
  SmiUniform zscore = u;
  zscore.plane = kMeanSlot;
  zscore.plane_b = kSigmaSlot;
  // Uses the mean and σ left by the last clipping round.
  smiDispatch(gpu, "zscore_p", flat, &zscore,
              {bind(1, image), bind(2, context.statistics), bind(4, context.zPlane)});

  // 5. Mid-rank of 256 bins.
  gpu.clearBuffer(context.histogram);
  // The histogram is cleared first because hist_bins accumulates counts into it.
  smiDispatch(gpu, "hist_bins", flat, &u, {bind(1, context.zPlane), bind(6, context.histogram)});
  // One workgroup scans the 256 counts into exclusive cumulative counts and the total.
  smiDispatch(gpu, "cdf_scan", one, &u, {bind(6, context.histogram), bind(7, context.cdf)});
  // Maps each z-score through its bin's count and cumulative count to its mid-rank in rankPlane.
  smiDispatch(gpu, "rank_eq", flat, &u,
              {bind(1, context.zPlane), bind(4, context.rankPlane), bind(6, context.histogram),
               bind(7, context.cdf)});

  // Rank mode whitens its features; normal-score mode leaves them unwhitened.
  if (!normalScores) {
    // 6. Rank features, whitened over the whole image.
    SmiUniform features = u;
    // The smi_features setting reaches the kernel through the theme field.
    features.theme = uint32_t(context.smiFeatures);
    smiDispatch(gpu, "feats", tiles(w, h), &features,
                {bind(1, context.rankPlane), bind(4, set.features), bind(5, set.edge)});
    smiDispatch(gpu, "feat_moments", reduceGroups, &u,
                {bind(1, set.features), bind(4, context.partials)});
    smiDispatch(gpu, "finish_moments", one, nullptr,
                {bind(1, context.partials), bind(4, context.moments)});
    // A one-workgroup Cholesky step turns the feature moments into the whitening matrix X and mean
    // μ.
    smiDispatch(gpu, "chol", one, &u, {bind(1, context.moments), bind(4, context.whitening)});
    // Whitening is applied in place on set.features.
    smiDispatch(gpu, "whiten", flat, &u, {bind(2, context.whitening), bind(4, set.features)});
  } else {
    // 7. Normal scores and their powers, unwhitened.
    smiDispatch(gpu, "feats_normal", tiles(w, h), &u,
                {bind(1, context.rankPlane), bind(4, set.features), bind(5, set.edge)});
  }

  // 8. Autocorrelation of the final planes.
  smiDispatch(gpu, "feat_acf", {kAcfLags, 1, 1}, &u,
              {bind(1, set.features), bind(4, context.partials)});
  // Normalises each plane's lags by its zero lag into the set's autocorrelation buffer.
  smiDispatch(gpu, "acf_norm", {5, 1, 1}, nullptr,
              {bind(1, context.partials), bind(4, set.autocorrelation)});

  // 9. The features pixel by pixel, from a copy of them plane by plane.
  gpu.copyBuffer(set.features, context.planarFeatures, 4 * plane);
  // Reads the planar copy while writing interleaved pixels into set.features; without the copy,
  // pixels not yet read would be overwritten.
  smiDispatch(gpu, "interleave_features", flat, &u,
              {bind(1, context.planarFeatures), bind(4, set.features)});
  return Error::Ok;
}

void corrArea(SmiContext& context, const SmiFeatureSet& moving, const SmiFeatureSet& fixed) {
  // Records nothing until both sides have been built.
  if (!moving.built() || !fixed.built()) return;
  SmiUniform u;
  // A 1 x 1 size, as the kernel combines two 289-lag vectors rather than an image.
  u.w = 1;
  u.h = 1;
  smiDispatch(*context.gpu, "corr_area", {1, 1, 1}, &u,
              {bind(1, moving.autocorrelation), bind(2, fixed.autocorrelation),
               bind(4, context.area)});
}

}  // namespace pm
