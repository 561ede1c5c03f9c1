// Images against the device's binding limit, lowered so that small images reach
// it: a load whose buffers cannot be bound whole is refused with the size that
// fits, a binding beyond the limit is refused before it reaches WebGPU, the
// aligner keeps working afterwards, and a success leaves no WebGPU text behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/exports.h"
#include "gpu/device.h"
#include "image/images.h"
#include "image_fixtures.h"

namespace pm {
namespace {

// The shared aligner with its binding limit lowered, raised again on the way out.
class LoweredLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = test::sharedHandle();
    aligner = alignerOf(handle);
    kept = aligner->gpu.maxStorageBufferBindingSize;
  }
  void TearDown() override { aligner->gpu.maxStorageBufferBindingSize = kept; }
  void lower(uint64_t bytes) { aligner->gpu.lowerBindingLimit(bytes); }

  PmAligner* handle = nullptr;
  Aligner* aligner = nullptr;
  uint64_t kept = 0;
};

constexpr double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

TEST_F(LoweredLimit, LoadsBeyondItAreRefusedWithTheSizeThatFits) {
  const std::vector<float> moving = test::syntheticImage(64, 64, 1);
  const std::vector<float> fixed = test::syntheticImage(64, 64, 2);
  ASSERT_EQ(pm_set_image(handle, 0, moving.data(), 64, 64), 0) << test::takeError(handle);
  ASSERT_EQ(pm_set_image(handle, 1, fixed.data(), 64, 64), 0) << test::takeError(handle);
  PmScoreResult before;
  ASSERT_EQ(pm_score(handle, kIdentity, &before), 0) << test::takeError(handle);

  // Every image's largest buffer bound whole is its five-plane feature stack.
  lower(kStackBytesPerPixel * 64 * 64);
  const std::vector<float> big = test::syntheticImage(80, 64, 3);
  const std::vector<uint8_t> rgba(4 * 80 * 64, 200);
  const std::string fits = "at most 4096 pixels fit, e.g. 64 x 64";
  enum Export { Plain, Gray, Rgba };
  struct Case {
    Export how;
    uint32_t w, h;
    const char* op;
  } cases[] = {
      {Plain, 65, 64, "set_image"}, {Gray, 64, 65, "set_image_gray"},
      {Rgba, 80, 64, "set_image_rgba"}, {Plain, 4096, 8, "set_image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.w) + " x " + std::to_string(c.h));
    const int32_t result =
        c.how == Plain ? pm_set_image(handle, 1, big.data(), c.w, c.h)
        : c.how == Gray ? pm_set_image_gray(handle, 1, big.data(), c.w, c.h, 1)
                        : pm_set_image_rgba(handle, 1, rgba.data(), c.w, c.h);
    EXPECT_EQ(result, -1);
    const std::string text = test::takeError(handle);
    EXPECT_EQ(text.rfind(std::string(c.op) + ": DeviceLimit (", 0), 0u) << text;
    EXPECT_NE(text.find(fits), std::string::npos) << text;
    uint32_t size[2];
    pm_image_size(handle, 1, size);
    EXPECT_EQ(size[0], 64u);
    EXPECT_EQ(size[1], 64u);
  }
  // The images of exactly the limit still load, and the aligner scores as before.
  ASSERT_EQ(pm_set_image(handle, 1, fixed.data(), 64, 64), 0) << test::takeError(handle);
  PmScoreResult after;
  ASSERT_EQ(pm_score(handle, kIdentity, &after), 0) << test::takeError(handle);
  EXPECT_EQ(after.score, before.score);
  EXPECT_EQ(test::takeError(handle), "");
}

TEST_F(LoweredLimit, BindingsBeyondItAreRefusedBeforeTheGpuSeesThem) {
  const std::vector<float> moving = test::syntheticImage(64, 64, 4);
  const std::vector<float> fixed = test::syntheticImage(64, 64, 5);
  ASSERT_EQ(pm_set_image(handle, 0, moving.data(), 64, 64), 0) << test::takeError(handle);
  ASSERT_EQ(pm_set_image(handle, 1, fixed.data(), 64, 64), 0) << test::takeError(handle);
  const double pose[9] = {1, 0, 0.5, 0, 1, -0.25, 0, 0, 1};
  // The score binds the 16-byte-a-pixel feature planes whole.
  lower(16 * 64 * 64 - 16);
  PmScoreResult r{};
  EXPECT_EQ(pm_score(handle, pose, &r), -1);
  EXPECT_EQ(test::takeError(handle), "score: DeviceLimit");
  EXPECT_EQ(test::takeError(handle), "") << "no WebGPU text: WebGPU never saw the binding";

  aligner->gpu.maxStorageBufferBindingSize = kept;
  ASSERT_EQ(pm_score(handle, pose, &r), 0) << test::takeError(handle);
  EXPECT_GT(r.score, 0.0);
}

// The device's uncaptured-error text is the fallback of pm_error after the
// failure it explains; a later success must not leave it there.
TEST_F(LoweredLimit, SuccessLeavesNoWebGpuTextBehind) {
  const std::vector<float> image = test::syntheticImage(32, 32, 6);
  ASSERT_EQ(pm_set_image(handle, 0, image.data(), 32, 32), 0) << test::takeError(handle);
  ASSERT_EQ(pm_set_image(handle, 1, image.data(), 32, 32), 0) << test::takeError(handle);
  GpuDevice& device = *aligner->device;
  // A storage buffer that can be mapped for reading is invalid in WebGPU.
  WGPUBufferDescriptor invalid{};
  invalid.usage = WGPUBufferUsage_Storage | WGPUBufferUsage_MapRead;
  invalid.size = 16;
  WGPUBuffer buffer = device.api.wgpuDeviceCreateBuffer(device.device, &invalid);
  if (buffer) device.api.wgpuBufferRelease(buffer);

  const double first[9] = {1, 0, 0.75, 0, 1, 0, 0, 0, 1};
  const double second[9] = {1, 0, -0.75, 0, 1, 0, 0, 0, 1};
  PmScoreResult r;
  EXPECT_EQ(pm_score(handle, first, &r), -1);
  EXPECT_EQ(test::takeError(handle), "score: GpuError");
  ASSERT_EQ(pm_score(handle, second, &r), 0) << test::takeError(handle);
  EXPECT_EQ(test::takeError(handle), "");
}

}  // namespace
}  // namespace pm
