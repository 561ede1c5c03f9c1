/*
 * Test helpers for reading results back through an aligner. Buffer reads queue a readBack from
 * offset 0 and then check the GPU sync, so a failed device wait fails the test instead of passing
 * unnoticed. posGiftWith works on the shared aligner and resets its settings before applying new
 * ones. readEdgePlane runs the feature export first so that the edge buffer it then reads is
 * current. Handle-level calls add pm_error's text to the failure message.
 */
#include "support/aligner_io.h"

#include <cmath>

#include "core/exports.h"
#include "gpu/device.h"

namespace pm::test {

std::vector<float> readBuffer(Aligner& aligner, const BufferHandle& buffer, uint64_t floats) {
  std::vector<float> out(floats);
  // The byte count is floats·4, so `floats` must not exceed the buffer's f32 length.
  aligner.gpu.readBack(buffer.slot, 0, out.data(), floats * sizeof(float));
  EXPECT_EQ(aligner.gpu.sync(), Error::Ok);
  return out;
}

PosGift& posGiftWith(const std::string& json) {
  PmAligner* handle = sharedHandle();
  Aligner& aligner = sharedAligner();
  // Resets to default settings first, so settings left on the shared aligner by an earlier test
  // cannot leak into this PosGift.
  aligner.settings = Settings{};
  configure(handle, json);
  PosGift* pg = nullptr;
  EXPECT_EQ(getPosGift(aligner, pg), Error::Ok);
  EXPECT_EQ(buildPosGift(*pg), Error::Ok);
  return *pg;
}

std::string drainEvents(PmAligner* handle) {
  std::string all;
  // The log is read in 64 KiB pieces until pm_events returns 0, so a log of any length is taken
  // whole.
  std::vector<char> chunk(1 << 16);
  while (uint64_t n = pm_events(handle, chunk.data(), chunk.size())) all.append(chunk.data(), n);
  return all;
}

std::vector<uint32_t> readWords(Aligner& aligner, const BufferHandle& buffer, uint64_t n) {
  std::vector<uint32_t> out(n);
  aligner.gpu.readBack(buffer.slot, 0, out.data(), 4 * n);
  EXPECT_EQ(aligner.gpu.sync(), Error::Ok);
  return out;
}

std::vector<float> readFeatures(PmAligner* handle, uint32_t side) {
  uint32_t size[2] = {0, 0};
  pm_image_size(handle, side, size);
  // Four planes of w·h floats each; the 4ull keeps the product 64-bit for large images.
  std::vector<float> out(4ull * size[0] * size[1]);
  EXPECT_EQ(pm_features(handle, side, out.data(), out.size()), 0) << takeError(handle);
  return out;
}

std::vector<float> readEdgePlane(PmAligner* handle, uint32_t side) {
  (void)readFeatures(handle, side);
  Aligner& aligner = *alignerOf(handle);
  const SmiFeatureSet& set = aligner.featureSets[side];
  return readBuffer(aligner, set.edge, uint64_t(set.width) * set.height);
}

void expectPose(PmAligner* handle, const double expected[9]) {
  double pose[9];
  pm_get_pose(handle, pose);
  for (int k = 0; k < 9; ++k) {
    if (std::isnan(expected[k])) {
      EXPECT_TRUE(std::isnan(pose[k])) << k;
    } else {
      // An exact comparison with no tolerance; the streamed k names the pose entry that differs.
      EXPECT_EQ(pose[k], expected[k]) << k;
    }
  }
}

size_t liveBuffers(Aligner& aligner) {
  // Flushes first so deferred releases are done before the free slots are counted.
  aligner.gpu.flush();
  const GpuDevice& device = *aligner.gpu.device;
  return device.buffers.size() - 1 - device.freeSlots.size();
}

}  // namespace pm::test
