/*
 * Keeps an Aligner's per-side similarity feature sets and detection results in step with its
 * images and settings. Feature sets are built from each side's prepared f32 image. They are
 * rebuilt when the metric family, or under rank features the smi_features value, no longer matches
 * what they were built with, and their autocorrelations feed the pair's correlation area. Changing
 * or swapping images resets keypoint counts, levels and match flags, and a POS-GIFT detection
 * takes both sides' keypoints with it.
 */
#include "image/side_state.h"

#include <utility>

#include "core/aligner.h"

namespace pm {

namespace {

// True picks FeatureMode::normalScores for the build and for the staleness test below; every other
// metric gets rank features.
bool normalScoresFor(const Settings& settings) {
  return settings.metric == Metric::e4 || settings.metric == Metric::lmax;
}

}  // namespace

Error buildFeatureSet(Aligner& aligner, uint32_t side) {
  const ImageRecord& image = aligner.images[side];
  return buildSmiFeatures(aligner.smi, image.preparedF32, image.width, image.height,
                          aligner.featureSets[side], normalScoresFor(aligner.settings));
}

Error rebuildFeatureSets(Aligner& aligner, bool& rebuilt) {
  rebuilt = false;
  const bool normalScores = normalScoresFor(aligner.settings);
  for (uint32_t side = 0; side < 2; ++side) {
    if (!aligner.images[side].present) continue;
    const SmiFeatureSet& set = aligner.featureSets[side];
    // A set is stale when unbuilt or built in the other mode; only rank sets also go stale on a
    // changed smi_features, since the normal-score branch of the build never reads that value.
    const bool stale = !set.built() ||
                       (normalScores ? set.mode != FeatureMode::normalScores
                                     : set.mode != FeatureMode::rank ||
                                           set.smiFeatures != aligner.smi.smiFeatures);
    if (!stale) continue;
    const Error built = buildFeatureSet(aligner, side);
    // Builds are rare (a new image, another metric); their scratch planes would
    // otherwise stay as long as the aligner.
    if (built != Error::Ok) {
      // Build planes are dropped on failure too; the first error is returned and the remaining
      // side is not tried.
      discardBuildPlanes(aligner.smi);
      return built;
    }
    rebuilt = true;
  }
  // Skipped when every set was current, so a gate call that built nothing discards nothing.
  if (rebuilt) discardBuildPlanes(aligner.smi);
  return Error::Ok;
}

Error recomputeCorrelationArea(Aligner& aligner) {
  // corrArea records nothing unless both sets are built, and it reports no error, so this always
  // returns Ok.
  corrArea(aligner.smi, aligner.featureSets[0], aligner.featureSets[1]);
  return Error::Ok;
}

void swapFeatureSets(Aligner& aligner) {
  std::swap(aligner.featureSets[0], aligner.featureSets[1]);
}

void releaseFeatureSet(Aligner& aligner, uint32_t side) {
  releaseFeatureSet(aligner.gpu, aligner.featureSets[side]);
}

void clearDetection(Aligner& aligner, uint32_t side) {
  aligner.keypointCount[side] = 0;
  aligner.levels[side].clear();
  // POS-GIFT keypoints are read through their detection (descriptor sets,
  // directions): the other side's go with it, as after pm_swap.
  if (aligner.posGiftDetected) aligner.keypointCount[1 - side] = 0;
  // Every match involved this side's keypoints, so both match flags are cleared whichever side
  // changed.
  aligner.matched = false;
  aligner.posGiftMatched = false;
  dropPosGiftDetection(aligner);
}

void releaseImageSizedBuffers(Aligner& aligner) {
  Gpu& gpu = aligner.gpu;
  // Only POS-GIFT buffers depend on that subsystem existing; the rest are released
  // unconditionally.
  releaseScratch(aligner.engine);
  if (aligner.posGift) {
    releaseWorkBuffers(*aligner.posGift);
    retireSideBuffers(*aligner.posGift);
  }
  releaseMapBuffers(gpu, aligner.maps);
  discardBuildPlanes(aligner.smi);
  gpu.release(gpu.fftScratch);
}

void swapDetection(Aligner& aligner) {
  std::swap(aligner.keypointCount[0], aligner.keypointCount[1]);
  std::swap(aligner.levels[0], aligner.levels[1]);
  // POS-GIFT descriptors stay in their side sets: its keypoints cannot follow.
  if (aligner.posGiftDetected) {
    aligner.keypointCount[0] = 0;
    aligner.keypointCount[1] = 0;
  }
  // posGiftDetected is tested above before the detection is dropped here, so the counts are zeroed
  // while the flag still holds.
  dropPosGiftDetection(aligner);
  aligner.matched = false;
  aligner.posGiftMatched = false;
}

}  // namespace pm
