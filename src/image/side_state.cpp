#include "image/side_state.h"

#include <utility>

#include "core/aligner.h"

namespace pm {

Error buildFeatureSet(Aligner& aligner, uint32_t side) {
  // The similarity score builds the side's feature set here.
  return Error::Ok;
}

Error rebuildFeatureSets(Aligner& aligner, bool& rebuilt) {
  // The similarity score rebuilds feature sets of the wrong mode here.
  rebuilt = false;
  return Error::Ok;
}

Error recomputeCorrelationArea(Aligner& aligner) {
  // The similarity score recomputes the pair's correlation area here.
  return Error::Ok;
}

void swapFeatureSets(Aligner& aligner) {
  // The similarity score exchanges the two feature sets here.
}

void releaseFeatureSet(Aligner& aligner, uint32_t side) {
  // The similarity score releases the side's feature set here.
}

void clearDetection(Aligner& aligner, uint32_t side) {
  aligner.keypointCount[side] = 0;
  aligner.matched = false;
  aligner.posGiftMatched = false;
  // Feature detection frees and clears its POS-GIFT detection record here.
}

void swapDetection(Aligner& aligner) {
  std::swap(aligner.keypointCount[0], aligner.keypointCount[1]);
  // Feature detection exchanges the sides' level lists here, and when a POS-GIFT
  // detection exists zeroes both keypoint counts and frees it.
  aligner.matched = false;
  aligner.posGiftMatched = false;
}

}  // namespace pm
