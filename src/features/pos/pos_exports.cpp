// The POS-GIFT readers: pm_pg_descriptors, pm_pg_maps and pm_pg_info. They run no
// preparation and read what the last POS-GIFT detection left.
#include "core/exports.h"
#include "features/pos/pos_gift.h"

namespace pm {
namespace {

// The side set of a side of the last POS-GIFT detection.
Error detectedSide(Aligner& aligner, uint32_t side, const SideBufferSet*& set) {
  if (side > 1) return Error::BadSide;
  if (!aligner.posGiftDetected || !aligner.posGift) return Error::DetectFirst;
  set = &aligner.posGift->sides[side];
  return Error::Ok;
}

// The descriptors of the keypoints pm_keypoints hands out, and their count.
// After a match side 1's keypoints are the matched frame's, whose descriptors
// side set 1 holds as they were matched (turned by the rotation search). Before
// one, the rotation search may have turned side set 1 already, so the fixed
// image's upright descriptors are read from the copy it keeps (side set 2).
struct SideDescriptors {
  const BufferHandle* buffer = nullptr;
  uint32_t count = 0;
};
SideDescriptors sideDescriptors(const Aligner& aligner, uint32_t side) {
  const PosGift& pg = *aligner.posGift;
  if (side == 1 && aligner.posGiftMatched) return {&pg.sides[1].des, pg.match.countB};
  const bool kept = side == 1 && aligner.posGiftDetection.frameCount > 0;
  return {&pg.sides[kept ? 2 : side].des, aligner.keypointCount[side]};
}

// Reads `floats` values of `buffer` into `out` (capacity in floats).
Error readFloats(Aligner& aligner, const BufferHandle& buffer, uint64_t floats, float* out,
                 uint64_t capacity) {
  if (floats > capacity) return Error::BufferTooSmall;
  if (floats == 0) return Error::Ok;
  if (!out) return Error::InvalidArgument;
  // A buffer that was never made for this count holds nothing to hand out.
  if (buffer.slot == 0 || buffer.size < 4 * floats) return Error::DetectFirst;
  aligner.gpu.readBack(buffer.slot, 0, out, 4 * floats);
  return aligner.gpu.sync();
}

}  // namespace
}  // namespace pm

extern "C" {

PM_API int32_t pm_pg_descriptors(PmAligner* handle, uint32_t side, float* out, uint64_t capacity) {
  uint32_t count = 0;
  const int32_t status = pm::runExport(handle, "pg_descriptors", [&](pm::Aligner& aligner) {
    const pm::SideBufferSet* set = nullptr;
    if (pm::Error error = pm::detectedSide(aligner, side, set); error != pm::Error::Ok) return error;
    const pm::SideDescriptors descriptors = pm::sideDescriptors(aligner, side);
    count = descriptors.count;
    const uint64_t floats = uint64_t(count) * aligner.posGift->structure.DP;
    return pm::readFloats(aligner, *descriptors.buffer, floats, out, capacity);
  });
  return status == 0 ? int32_t(count) : -1;
}

PM_API int32_t pm_pg_maps(PmAligner* handle, uint32_t side, float* out, uint64_t capacity) {
  return pm::runExport(handle, "pg_maps", [&](pm::Aligner& aligner) {
    const pm::SideBufferSet* set = nullptr;
    if (pm::Error error = pm::detectedSide(aligner, side, set); error != pm::Error::Ok) return error;
    const pm::ImageRecord& image = aligner.images[side];
    const uint64_t floats = uint64_t(image.width) * image.height * aligner.posGift->structure.NO;
    return pm::readFloats(aligner, set->maps, floats, out, capacity);
  });
}

PM_API int32_t pm_pg_info(PmAligner* handle, double out[5]) {
  return pm::runExport(handle, "pg_info", [&](pm::Aligner& aligner) {
    if (!aligner.posGift) return pm::Error::DetectFirst;
    if (!out) return pm::Error::InvalidArgument;
    const pm::PosGift& pg = *aligner.posGift;
    const double info[5] = {double(pg.structure.NO), double(pg.structure.NDIR),
                            double(pg.structure.NRING), double(pg.structure.DP), pg.settings.p1};
    std::copy(info, info + 5, out);
    return pm::Error::Ok;
  });
}

}  // extern "C"
