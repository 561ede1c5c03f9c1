// Loading images into the two slots: refused input, sizes, RGBA conversion, the
// exchange of the sides and the precision rebuild after a change of `half`.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/exports.h"
#include "image_fixtures.h"

namespace pm {
namespace {

// All tests share one handle, so a test that changes preparation settings restores them before it
// ends.
class Slots : public ::testing::Test {
 protected:
  void SetUp() override { handle = test::sharedHandle(); }
  PmAligner* handle = nullptr;
};

TEST_F(Slots, BadInputIsRefusedAndLeavesTheSlotAsItWas) {
  // The 16×12 image in slot 0 is the state that every refused call below must leave unchanged.
  const std::vector<float> kept = test::syntheticImage(16, 12);
  ASSERT_EQ(pm_set_image_gray(handle, 0, kept.data(), 16, 12, 1), 0) << test::takeError(handle);
  std::vector<float> pixels(64, 0.5f);
  std::vector<float> withNan = pixels, withInf = pixels;
  withNan[17] = std::numeric_limits<float>::quiet_NaN();
  withInf[63] = -std::numeric_limits<float>::infinity();
  const std::vector<uint8_t> rgba(4 * 64, 128);
  enum Export { Plain, Gray, Rgba };
  struct Case {
    const char* name;
    Export how;
    uint32_t slot, w, h;
    const float* pixels;
    const char* error;
  };
  // A side of 7 or 0 is refused, while sizes of 8 and above load elsewhere in these tests.
  // 65536·65536 is 2^32, which wraps a 32-bit product to 0. 8·5000000 and 600000·8 exceed the
  // device limits even though each fits in 32 bits.
  const Case cases[] = {
      {"slot 2", Plain, 2, 8, 8, pixels.data(), "set_image: BadImage"},
      {"rgba slot 2", Rgba, 2, 8, 8, nullptr, "set_image_rgba: BadImage"},
      {"width 7", Plain, 0, 7, 8, pixels.data(), "set_image: BadImage"},
      {"height 7", Gray, 0, 8, 7, pixels.data(), "set_image_gray: BadImage"},
      {"rgba width 0", Rgba, 0, 0, 8, nullptr, "set_image_rgba: BadImage"},
      {"NULL pixels", Gray, 0, 8, 8, nullptr, "set_image_gray: InvalidArgument"},
      {"NULL rgba", Rgba, 1, 8, 8, reinterpret_cast<const float*>(1), "set_image_rgba: InvalidArgument"},
      {"NaN pixel", Plain, 0, 8, 8, withNan.data(), "set_image: InvalidArgument"},
      {"infinite pixel", Gray, 0, 8, 8, withInf.data(), "set_image_gray: InvalidArgument"},
      // Sizes are refused before a pixel is read.
      {"w*h overflows 32 bits", Plain, 0, 65536, 65536, pixels.data(), "set_image: DeviceLimit"},
      {"beyond the binding limit", Gray, 0, 8, 5000000, pixels.data(), "set_image_gray: DeviceLimit"},
      {"too many workgroups", Plain, 0, 600000, 8, pixels.data(), "set_image: DeviceLimit"},
      {"rgba too large", Rgba, 0, 65536, 65536, nullptr, "set_image_rgba: DeviceLimit"},
  };
  for (const Case& c : cases) {
    // Each case targets one of the three exports, picked by how.
    int32_t result;
    switch (c.how) {
      case Plain:
        result = pm_set_image(handle, c.slot, c.pixels, c.w, c.h);
        break;
      case Gray:
        result = pm_set_image_gray(handle, c.slot, c.pixels, c.w, c.h, 1);
        break;
      default:
        // The NULL-rgba case passes a non-null marker to mean "NULL".
        result = pm_set_image_rgba(handle, c.slot, c.pixels ? nullptr : rgba.data(), c.w, c.h);
    }
    EXPECT_EQ(result, -1) << c.name;
    // A size beyond the device adds what fits in brackets.
    const std::string text = test::takeError(handle);
    // The text is cut at " (" so that limit details do not affect the comparison.
    EXPECT_EQ(text.substr(0, text.find(" (")), c.error) << c.name;
    uint32_t size[2];
    // Slot 0 is checked even when a case targets slot 1 or 2, so a refused call must not disturb
    // the other slots either.
    pm_image_size(handle, 0, size);
    EXPECT_EQ(size[0], 16u) << c.name;
    EXPECT_EQ(size[1], 12u) << c.name;
  }
  EXPECT_EQ(test::workImage(handle, 0).size(), kept.size());
  // A null handle has nowhere to store an error, so only the return value is checked.
  EXPECT_EQ(pm_set_image(nullptr, 0, pixels.data(), 8, 8), -1);
}

TEST_F(Slots, SizesOfPresentAndEmptySlots) {
  PmAligner* fresh = test::createHandle();
  ASSERT_NE(fresh, nullptr);
  // The 9s show that an empty slot writes 0×0 rather than leaving the array untouched.
  uint32_t size[2] = {9, 9};
  pm_image_size(fresh, 1, size);
  EXPECT_EQ(size[0], 0u);
  EXPECT_EQ(size[1], 0u);
  const std::vector<float> pixels(64, 0.25f);
  ASSERT_EQ(pm_set_image(fresh, 1, pixels.data(), 8, 8), 0) << test::takeError(fresh);
  pm_image_size(fresh, 1, size);
  EXPECT_EQ(size[0], 8u);
  EXPECT_EQ(size[1], 8u);
  size[0] = size[1] = 9;
  // Slot 5 is out of range and is expected to report 0×0 in the same way as an empty slot.
  pm_image_size(fresh, 5, size);
  EXPECT_EQ(size[0], 0u);
  EXPECT_EQ(size[1], 0u);
  pm_image_size(fresh, 0, size);
  EXPECT_EQ(size[0], 0u);
  pm_destroy(fresh);
}

// Each pixel is expected to load as 0.299 R + 0.587 G + 0.114 B over channels scaled to [0, 1].
// The uint8 casts wrap, so for pixel 40 red is 280 − 256 = 24.
TEST_F(Slots, RgbaLoadsAsLuma) {
  // With all three steps off, the work image is the luma itself.
  test::configure(handle, R"({"clahe":false,"band":false,"invert":false})");
  const uint32_t w = 13, h = 9;
  std::vector<uint8_t> rgba(4 * w * h);
  for (uint32_t i = 0; i < w * h; ++i) {
    rgba[4 * i] = uint8_t(i * 7);
    rgba[4 * i + 1] = uint8_t(255 - i * 3);
    rgba[4 * i + 2] = uint8_t(i * 11 + 40);
    rgba[4 * i + 3] = uint8_t(i);  // alpha is ignored
  }
  ASSERT_EQ(pm_set_image_rgba(handle, 1, rgba.data(), w, h), 0) << test::takeError(handle);
  const std::vector<float> work = test::workImage(handle, 1);
  const bool half = test::sharedAligner().engine.half;
  for (uint32_t i = 0; i < w * h; ++i) {
    const float luma = 0.299f * float(rgba[4 * i] / 255.0) + 0.587f * float(rgba[4 * i + 1] / 255.0) +
                       0.114f * float(rgba[4 * i + 2] / 255.0);
    // In f16 the expected luma is rounded the same way the stored texel is.
    ASSERT_NEAR(work[i], half ? test::roundToHalf(luma) : luma, half ? 5e-4 : 1e-7) << i;
  }
  EXPECT_TRUE(test::sharedAligner().images[1].preprocess) << "RGBA images are always prepared";
  test::configure(handle, R"({"clahe":true})");
}

// A swap exchanges sizes, preprocess flags, source buffers, keypoint counts and keypoint buffers,
// and clears both match flags. A second swap must bring every side back.
TEST_F(Slots, SwapTwiceRestoresEverySide) {
  Aligner& a = test::sharedAligner();
  const std::vector<float> moving = test::syntheticImage(24, 16, 1);
  const std::vector<float> fixed = test::syntheticImage(20, 28, 2);
  ASSERT_EQ(pm_set_image_gray(handle, 0, moving.data(), 24, 16, 1), 0);
  ASSERT_EQ(pm_set_image(handle, 1, fixed.data(), 20, 28), 0);
  const std::vector<float> work0 = test::workImage(handle, 0), work1 = test::workImage(handle, 1);
  a.keypointCount[0] = 5;
  a.keypointCount[1] = 7;
  a.matched = a.posGiftMatched = true;
  // The buffer slots are recorded so the test can show that buffers change sides rather than being
  // copied.
  const uint32_t kps = a.engine.kps.slot, kpsB = a.engine.kps_b.slot;
  const uint32_t source0 = a.images[0].source.slot;

  pm_swap(handle);
  uint32_t size[2];
  pm_image_size(handle, 0, size);
  EXPECT_EQ(size[0], 20u);
  EXPECT_EQ(size[1], 28u);
  EXPECT_FALSE(a.images[0].preprocess);
  EXPECT_EQ(a.images[1].source.slot, source0);
  EXPECT_EQ(a.keypointCount[0], 7u);
  EXPECT_EQ(a.engine.kps.slot, kpsB) << "keypoints follow their image";
  EXPECT_FALSE(a.matched);
  EXPECT_FALSE(a.posGiftMatched);
  EXPECT_EQ(test::workImage(handle, 0), work1);
  EXPECT_EQ(test::workImage(handle, 1), work0);

  pm_swap(handle);
  pm_image_size(handle, 0, size);
  EXPECT_EQ(size[0], 24u);
  EXPECT_TRUE(a.images[0].preprocess);
  EXPECT_FALSE(a.images[1].preprocess);
  EXPECT_EQ(a.images[0].source.slot, source0);
  EXPECT_EQ(a.keypointCount[0], 5u);
  EXPECT_EQ(a.keypointCount[1], 7u);
  EXPECT_EQ(a.engine.kps.slot, kps);
  EXPECT_EQ(test::workImage(handle, 0), work0);
  EXPECT_EQ(test::workImage(handle, 1), work1);
}

// With only side 0 loaded, a swap leaves side 0 empty and moves the image to side 1.
TEST_F(Slots, SwapWithOneSideMovesIt) {
  PmAligner* fresh = test::createHandle();
  ASSERT_NE(fresh, nullptr);
  const std::vector<float> pixels = test::syntheticImage(10, 12);
  ASSERT_EQ(pm_set_image(fresh, 0, pixels.data(), 10, 12), 0);
  pm_swap(fresh);
  uint32_t size[2];
  pm_image_size(fresh, 0, size);
  EXPECT_EQ(size[0], 0u);
  pm_image_size(fresh, 1, size);
  EXPECT_EQ(size[0], 10u);
  EXPECT_EQ(test::workImage(fresh, 1).size(), pixels.size());
  pm_destroy(fresh);
}

TEST_F(Slots, HalfOnAndOffReturnsTheOriginalPixels) {
  PmAligner* fresh = test::createHandle();
  ASSERT_NE(fresh, nullptr);
  Aligner& a = *alignerOf(fresh);
  ASSERT_TRUE(a.engine.half) << "half is on by default on a device with shader-f16";
  // Values that binary16 cannot hold.
  std::vector<float> pixels = test::syntheticImage(17, 11, 4);
  // Scaling by 0.999 and adding 1e-5 produces values that binary16 rounds. The assert below
  // ensures that the comparison is not vacuous.
  for (float& v : pixels) v = v * 0.999f + 1e-5f;
  ASSERT_EQ(pm_set_image(fresh, 0, pixels.data(), 17, 11), 0);
  ASSERT_EQ(pm_set_image(fresh, 1, pixels.data(), 17, 11), 0);
  std::vector<float> rounded(pixels.size());
  for (size_t i = 0; i < pixels.size(); ++i) rounded[i] = test::roundToHalf(pixels[i]);
  ASSERT_NE(rounded, pixels);
  // Two rounds show that repeated toggling still rebuilds from the exact input rather than from
  // earlier rounded texels.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(test::workImage(fresh, 0), rounded);
    test::configure(fresh, R"({"half":false})");
    // configure only records the change, and the rebuild happens on the next read.
    EXPECT_TRUE(a.halfChanged);
    // pm_work_image rebuilds from the exact input kept beside the f16 texels.
    EXPECT_EQ(test::workImage(fresh, 0), pixels);
    EXPECT_EQ(test::workImage(fresh, 1), pixels);
    EXPECT_FALSE(a.engine.half);
    EXPECT_FALSE(a.halfChanged);
    test::configure(fresh, R"({"half":true})");
    // Switching back to half rounds the exact input again and gives the same texels as the first
    // load.
    EXPECT_EQ(test::workImage(fresh, 1), rounded);
    EXPECT_TRUE(a.engine.half);
  }
  pm_destroy(fresh);
}

}  // namespace
}  // namespace pm
