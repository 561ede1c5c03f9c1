// POS-GIFT descriptors made after detection: the fixed side's descriptors turned
// by whole sampling directions (for the rotation search), and descriptors of any
// list of points at a chosen ring radius and direction (for the position-guided
// re-matching). Both only record GPU work.
#pragma once

#include <cstdint>

#include "core/errors.h"
#include "features/pos/pos_gift.h"

namespace pm {

// Records the first n descriptors of `source` turned by `shift` directions into
// `target` (its f32 values, 8-bit copies and scales): the descriptors describing
// the same keypoints with their direction increased by `shift` would give.
void recordShift(PosGift& posGift, const SideBufferSet& source, uint32_t n, uint32_t shift,
                 const SideBufferSet& target);

// Records copies of the keypoints `picks` names (n slots of `keypoints` and of
// the f32 descriptors `descriptors`) into slots 0 .. n - 1 of `targetKeypoints`
// and of `target` (f32 values, 8-bit copies and scales), so that the picked
// keypoints can be matched as a set of their own.
void recordGather(PosGift& posGift, const BufferHandle& keypoints, const BufferHandle& descriptors,
                  const BufferHandle& picks, uint32_t n, const BufferHandle& targetKeypoints,
                  const SideBufferSet& target);

// Where describeAt writes: DP floats, DQ words and one scale per point, and an
// orientation buffer the kernel binds without writing.
struct DescriptorTarget {
  BufferHandle des;
  BufferHandle desq;
  BufferHandle dsc;
  BufferHandle ori;
};

// Records the descriptors of n points (Kp records in `points`, 1-based full-
// resolution pixels of a w x h image, positions rounded half away from zero) on
// the ring maps of the NO channel planes `channels`, with ring base radius
// `radius` and turned by direction `ma`; with `unitPoints` every sampled point's
// channels are scaled to unit length first, as detection does. A point whose
// outer ring leaves the image gets score 0 and a zero descriptor. The ring maps'
// two work planes are made when a detection or a match discarded them.
// OutOfMemory when they or the offset table cannot be made.
Error describeAt(PosGift& posGift, const BufferHandle& channels, uint32_t w, uint32_t h,
                 double radius, uint32_t ma, const BufferHandle& points, uint32_t n,
                 const DescriptorTarget& target, bool unitPoints);

}  // namespace pm
