// The feature-detection exports: pm_detect, pm_keypoints and pm_keypoint_frames.
#include <cstring>
#include <vector>

#include "core/exports.h"
#include "features/detect.h"
#include "features/pos/pos_detect.h"
#include "features/pos/pos_rings.h"

namespace {

// The C-side types are copied byte for byte from the internal ones (memcpy in pm_detect, a
// reinterpret_cast in pm_keypoints), so each pair of sizes must match.
static_assert(sizeof(PmDetectResult) == sizeof(pm::DetectResult));
static_assert(sizeof(PmKp) == sizeof(pm::Kp));
static_assert(sizeof(PmKeypointFrame) == 8);

// A GLS-MIFT keypoint's frame: its descriptor's start sector as an angle (2
// n_angle sectors to the turn) and the outer radius of the descriptor disk
// (radius + radius / n_r²) at full resolution.
pm::Error glsFrames(pm::Aligner& aligner, uint32_t side, const std::vector<pm::Kp>& keypoints,
                    std::vector<PmKeypointFrame>& frames) {
  const pm::Engine& engine = aligner.engine;
  std::vector<uint32_t> sectors(keypoints.size());
  const pm::BufferHandle& kdir = side == 0 ? engine.kdir : engine.kdir_b;
  // Reads one 32-bit sector index per keypoint, from the start of the side's `kdir` buffer,
  // matching the keypoints read from its start.
  aligner.gpu.readBack(kdir.slot, 0, sectors.data(), 4 * sectors.size());
  if (pm::Error error = aligner.gpu.sync(); error != pm::Error::Ok) return error;
  // n_angle 4 gives 8 sectors of about 0.785 rad each, so sector 3 is about 2.356 rad.
  const float sectorAngle = 6.2831855f / float(2 * engine.n_angle);
  // The pad is the level's scale: radius 20 with n_r 2 gives 25 at scale 1 and 50 at scale 2.
  const float radius = (1.0f / float(engine.n_r * engine.n_r) + 1.0f) * engine.params.radius;
  frames.resize(keypoints.size());
  for (size_t j = 0; j < keypoints.size(); ++j) {
    frames[j] = PmKeypointFrame{float(sectors[j]) * sectorAngle, keypoints[j].pad * radius};
  }
  return pm::Error::Ok;
}

// A POS-GIFT keypoint's frame: the direction its descriptor was turned by (with
// the match's direction shift, less the matched frame's angle) and the radius of
// the described disk at full resolution.
pm::Error posGiftFrames(pm::Aligner& aligner, uint32_t side, const std::vector<pm::Kp>& keypoints,
                        std::vector<PmKeypointFrame>& frames) {
  const pm::PosGift& pg = *aligner.posGift;
  uint32_t set = side;
  pm::PosFrameGeometry geometry;
  geometry.directions = pg.structure.NDIR;
  geometry.describedRadius = pm::describedRadius(pg.settings.p1, pg.structure.NRING);
  // After a match, side 1 reads the matched frame's set (the low two bits of sideSet) and takes
  // its shift and frame angle. Side 0, and side 1 without a match, read their own set.
  if (side == 1 && aligner.posGiftMatched) {
    set = pg.match.sideSet & 3;
    geometry.shift = pg.match.shift;
    geometry.frameDegrees = pg.match.frameAngle;
  }
  const pm::SideBufferSet& sideSet = pg.sides[set];
  // An unallocated set (slot 0) means there is nothing to read yet.
  if (sideSet.ori.slot == 0) return pm::Error::DetectFirst;
  std::vector<uint32_t> directions(keypoints.size());
  // The direction words start oriDirectionWord(capacity) words into `ori`, which is 4 times that
  // offset in bytes.
  aligner.gpu.readBack(sideSet.ori.slot, 4 * pm::oriDirectionWord(sideSet.capacity), directions.data(),
                       4 * directions.size());
  if (pm::Error error = aligner.gpu.sync(); error != pm::Error::Ok) return error;
  frames.resize(keypoints.size());
  for (size_t j = 0; j < keypoints.size(); ++j) {
    pm::posKeypointFrame(geometry, directions[j], keypoints[j].pad, frames[j].angle,
                         frames[j].radius);
  }
  return pm::Error::Ok;
}

}  // namespace

extern "C" {

PM_API int32_t pm_detect(PmAligner* handle, PmDetectResult* out) {
  return pm::runExport(handle, "detect", [&](pm::Aligner& aligner) {
    if (!out) return pm::Error::InvalidArgument;
    pm::DetectResult result;
    const pm::Error error = pm::detectFeatures(aligner, result);
    // `out` is written only when the detection succeeds.
    if (error == pm::Error::Ok) std::memcpy(out, &result, sizeof result);
    return error;
  });
}

PM_API int32_t pm_keypoints(PmAligner* handle, uint32_t side, PmKp* out, uint64_t capacity) {
  uint32_t count = 0;
  const int32_t status = pm::runExport(handle, "keypoints", [&](pm::Aligner& aligner) {
    return pm::readKeypoints(aligner, side, reinterpret_cast<pm::Kp*>(out), capacity, count);
  });
  // The side's full count on success, not the number copied, and -1 on any failure.
  return status == 0 ? int32_t(count) : -1;
}

PM_API int32_t pm_keypoint_frames(PmAligner* handle, uint32_t side, PmKeypointFrame* out,
                                  uint64_t capacity) {
  uint32_t count = 0;
  const int32_t status = pm::runExport(handle, "keypoint_frames", [&](pm::Aligner& aligner) {
    if (side > 1) return pm::Error::BadSide;
    if (!out && capacity > 0) return pm::Error::InvalidArgument;
    // Room for what is copied, never for the whole capacity.
    pm::Error error = pm::readKeypoints(aligner, side, nullptr, 0, count);
    if (error != pm::Error::Ok) return error;
    const uint64_t copied = std::min<uint64_t>(count, capacity);
    std::vector<pm::Kp> keypoints(copied);
    error = pm::readKeypoints(aligner, side, keypoints.data(), copied, count);
    // When nothing is copied, the count is returned without reading any frames.
    if (error != pm::Error::Ok || copied == 0) return error;
    std::vector<PmKeypointFrame> frames;
    // The frames follow whichever detector left the last detection.
    error = aligner.posGiftDetected && aligner.posGift
                ? posGiftFrames(aligner, side, keypoints, frames)
                : glsFrames(aligner, side, keypoints, frames);
    // Only the copied frames are written, never the whole capacity.
    if (error == pm::Error::Ok) std::memcpy(out, frames.data(), copied * sizeof(PmKeypointFrame));
    return error;
  });
  return status == 0 ? int32_t(count) : -1;
}

}  // extern "C"
