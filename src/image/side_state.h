// Per-side state of other subsystems that image loads, preparation, pm_swap and
// teardown touch: the similarity feature sets with the pair's correlation area,
// and the detection and match results.
#pragma once

#include <cstdint>

#include "core/errors.h"

namespace pm {

struct Aligner;

// Builds the side's similarity feature set from its prepared f32 image (mode 1
// under the copula metrics e4 and lmax, else mode 0). Called at the end of every
// preparation.
Error buildFeatureSet(Aligner& aligner, uint32_t side);
// The gate's feature-set step: rebuilds a present side's set that was built for
// the other metric family or, under the SMI metrics, with another smi_features
// value. `rebuilt` tells whether any set was rebuilt.
Error rebuildFeatureSets(Aligner& aligner, bool& rebuilt);
// Recomputes the pair's correlation area; called when both sides are present and
// a side was prepared or swapped, or a feature set rebuilt.
Error recomputeCorrelationArea(Aligner& aligner);
void swapFeatureSets(Aligner& aligner);
void releaseFeatureSet(Aligner& aligner, uint32_t side);

// A side's image changed: its keypoints, every match and any POS-GIFT detection
// are stale; a POS-GIFT detection takes both sides' keypoints with it.
void clearDetection(Aligner& aligner, uint32_t side);
// An image of another size came: the work buffers sized by the old images
// (image scratch and staging, the POS-GIFT work buffers and descriptor sets, the
// dense maps' buffers, the similarity build planes, the FFT scratch) go, so that
// memory follows the images; each is made again at its next use.
void releaseImageSizedBuffers(Aligner& aligner);
// The sides were exchanged: per-side detection state follows its image; POS-GIFT
// detections and matches are dropped.
void swapDetection(Aligner& aligner);

}  // namespace pm
