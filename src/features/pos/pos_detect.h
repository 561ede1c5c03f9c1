// POS-GIFT detection: the pyramid of one image, phase congruency per level, the
// keypoints the GLS-MIFT selection kernels pick on its normalised map, and their
// descriptors on ring maps of the amplitude channels; and the detect driver's
// POS-GIFT branch over both images and, for the rotation search, the fixed image
// turned by half a direction step.
#pragma once

#include <cstdint>

#include "core/errors.h"
#include "features/pos/pos_gift.h"

namespace pm {

struct Aligner;
struct DetectResult;
struct ImageRecord;

// Detects and describes a prepared image into `keypoints` and the side set
// `side` (0-3), turned by `turnDegrees` about its centre first. The set is made
// for the keypoints found, or `room` when more. The Engine's Params must be
// saved by the caller: the selection writes them. Records everything and waits
// once, for the level counts.
Error detectPosGift(PosGift& posGift, const ImageRecord& image, const BufferHandle& keypoints,
                    uint32_t side, double turnDegrees, PosGiftImageResult& result,
                    uint32_t room = 0);

// The most keypoints the detection of a w x h image describes with the
// settings and structure in force (each level's largest count, or its pixels
// clear of the outer ring, whichever is smaller, times the robust orientations
// of the released mode), at most kPosKeypoints: its side set holds that many.
uint32_t posKeypointCapacity(const PosGift& posGift, uint32_t w, uint32_t h);

// The driver's POS-GIFT branch: both images (and the turned frame with the
// rotation search), the detection record, the keypoint counts and the log lines.
// The preparation gate has run. On failure no detection and no keypoints remain.
Error detectPosGiftImages(Aligner& aligner, DetectResult& result);

// The keypoint frame of a POS-GIFT keypoint in radians and pixels: its direction
// plus the direction shift of a match, less the frame's angle, and the radius of
// its described disk at the keypoint's scale.
struct PosFrameGeometry {
  uint32_t directions = 12;    // NDIR
  uint32_t shift = 0;          // added to every direction
  double frameDegrees = 0;     // subtracted
  double describedRadius = 0;  // at scale 1
};
void posKeypointFrame(const PosFrameGeometry& geometry, uint32_t direction, float scale,
                      float& angle, float& radius);

}  // namespace pm
