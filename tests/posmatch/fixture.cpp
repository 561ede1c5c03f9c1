/*
 * Runs a whole detection of a pair on the shared aligner and moves keypoint records and raw bytes
 * between host vectors and device buffers, 16 bytes per keypoint record.
 */
#include "posmatch/fixture.h"

#include "image/engine.h"

namespace pm::test {

PosGift& detectPair(const std::string& json, const Image& moving, const Image& fixed) {
  PmAligner* handle = sharedHandle();
  Aligner& aligner = sharedAligner();
  // Settings go back to their defaults before `json` is applied, so options set by an earlier test
  // do not carry over into this detection.
  aligner.settings = Settings{};
  configure(handle, json);
  loadPair(handle, moving, fixed);
  PmDetectResult result{};
  EXPECT_EQ(pm_detect(handle, &result), 0) << takeError(handle);
  return *aligner.posGift;
}

std::vector<Kp> readKeypoints(const BufferHandle& buffer, uint64_t first, uint64_t count) {
  Aligner& aligner = sharedAligner();
  std::vector<Kp> out(count);
  // A zero count returns the empty vector without touching the device.
  if (count == 0) return out;
  aligner.gpu.readBack(buffer.slot, 16 * first, out.data(), 16 * count);
  EXPECT_EQ(aligner.gpu.sync(), Error::Ok);
  return out;
}

BufferHandle uploaded(const void* data, uint64_t bytes) {
  Aligner& aligner = sharedAligner();
  BufferHandle buffer;
  // Never smaller than 16 bytes, so an empty upload, such as a case with no fixed points, still
  // gets a buffer that can be bound.
  EXPECT_EQ(makeBindableBuffer(aligner.gpu, std::max<uint64_t>(bytes, 16), buffer), Error::Ok);
  if (bytes > 0) aligner.gpu.upload(buffer.slot, data, bytes);
  return buffer;
}

}  // namespace pm::test
