// The keypoint readers as a host calls them (copy at most the capacity, return
// the full count, capacity 0 asks for the count; frames consistent with the
// level), and the inputs pm_detect and the readers refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/exports.h"
#include "detect/fixture.h"

namespace pm {
namespace {

using test::Image;

// Each test starts from the settings and image pair loaded in SetUp; tests that change detector
// settings set them back before returning.
class Readers : public ::testing::Test {
 protected:
  // The same sampled texture is loaded as both images, so both sides yield keypoints, but nothing
  // is detected until a test calls detect().
  void SetUp() override {
    handle = test::sharedHandle();
    test::configure(handle, R"({"detector":"gls_mift","max_points":300,"n_sigma":4,"n_angle":6,)"
                            R"("n_r":3,"radius":36,"tau":0.8,"second_ori":true,"auto_nt":true})");
    const test::Texture texture(41, 128);
    // The sampled image is 128 x 96 pixels.
    image = test::sampleTexture(texture, 128, 96);
    test::loadPair(handle, image, image);
  }

  // The result's keypoints array holds one count per side, indexed 0 and 1.
  PmDetectResult detect() { return test::detect(handle); }

  PmAligner* handle = nullptr;
  Image image;
};

// Before any detection both readers return 0 and write nothing, which the -7 sentinels show.
TEST_F(Readers, CopyAtMostTheCapacityAndReturnTheCount) {
  // Freshly loaded images have no keypoints.
  PmKp untouched{-7, -7, -7, -7};
  PmKp one = untouched;
  PmKeypointFrame frame{-7, -7};
  for (uint32_t side = 0; side < 2; ++side) {
    // A non-null buffer with capacity 1 still gets 0 back, because there is nothing to copy.
    EXPECT_EQ(pm_keypoints(handle, side, &one, 1), 0);
    EXPECT_EQ(pm_keypoint_frames(handle, side, &frame, 1), 0);
  }
  EXPECT_EQ(std::memcmp(&one, &untouched, sizeof one), 0);
  EXPECT_EQ(frame.angle, -7);

  const PmDetectResult result = detect();
  const int32_t n = int32_t(result.keypoints[1]);
  // Requiring more than 10 keypoints makes the capacities 1 and 5 below true truncations.
  ASSERT_GT(n, 10);
  std::vector<PmKp> all(n);
  // These full reads are the reference for every truncated copy below.
  ASSERT_EQ(pm_keypoints(handle, 1, all.data(), all.size()), n);
  std::vector<PmKeypointFrame> frames(n);
  ASSERT_EQ(pm_keypoint_frames(handle, 1, frames.data(), frames.size()), n);
  // A capacity far beyond the count still copies only the count (and allocates
  // no more than that).
  for (const uint64_t capacity :
       {uint64_t(0), uint64_t(1), uint64_t(5), uint64_t(n) + 3, uint64_t(1) << 62}) {
    SCOPED_TRACE(capacity);
    // Three extra sentinel slots past n expose any write beyond min(capacity, n), including the
    // capacity n + 3 case.
    std::vector<PmKp> kps(n + 3, untouched);
    std::vector<PmKeypointFrame> someFrames(n + 3, frame);
    // Capacity 0 goes with nullptr, the count query. Every capacity returns n, never the number of
    // entries copied.
    EXPECT_EQ(pm_keypoints(handle, 1, capacity ? kps.data() : nullptr, capacity), n);
    EXPECT_EQ(pm_keypoint_frames(handle, 1, capacity ? someFrames.data() : nullptr, capacity), n);
    // Capacity 5 copies 5 and capacity n + 3 or 2^62 copies n. Capacity 0 copies nothing, and a
    // zero-byte memcmp always matches.
    const uint64_t copied = std::min<uint64_t>(capacity, n);
    EXPECT_EQ(std::memcmp(kps.data(), all.data(), copied * sizeof(PmKp)), 0);
    EXPECT_EQ(std::memcmp(someFrames.data(), frames.data(), copied * sizeof(PmKeypointFrame)), 0);
    for (uint64_t k = copied; k < kps.size(); ++k) {
      ASSERT_EQ(std::memcmp(&kps[k], &untouched, sizeof(PmKp)), 0) << k;
      ASSERT_EQ(someFrames[k].angle, -7) << k;
    }
  }
}

// Each frame's angle is its start sector times the sector angle, and its radius is the keypoint's
// scale times the descriptor radius.
TEST_F(Readers, FramesFollowTheLevelAndTheStartSector) {
  struct Case {
    const char* settings;
    double sectorAngle;  // 2 pi / (2 n_angle)
    double radius;       // radius + radius / n_r², at scale 1
  };
  // Worked values: 2 pi / 12 = pi / 6 and 36 + 36 / 9 = 40; 2 pi / 16 = pi / 8 and 20 + 20 / 4 =
  // 25.
  const Case cases[] = {
      {R"({"n_angle":6,"n_r":3,"radius":36})", M_PI / 6, 40},
      {R"({"n_angle":8,"n_r":2,"radius":20})", M_PI / 8, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    test::configure(handle, c.settings);
    const PmDetectResult result = detect();
    for (uint32_t side = 0; side < 2; ++side) {
      const uint32_t n = result.keypoints[side];
      std::vector<PmKp> kps(n);
      std::vector<PmKeypointFrame> frames(n);
      ASSERT_EQ(pm_keypoints(handle, side, kps.data(), n), int32_t(n));
      ASSERT_EQ(pm_keypoint_frames(handle, side, frames.data(), n), int32_t(n));
      // The sector indices are read straight from the engine's per-keypoint words, kdir for side 0
      // and kdir_b for side 1, n words each.
      Aligner& aligner = *alignerOf(handle);
      const std::vector<uint32_t> sectors = test::readWords(
          aligner, side == 0 ? aligner.engine.kdir : aligner.engine.kdir_b, n);
      for (uint32_t k = 0; k < n; ++k) {
        // Angles must match within 1e-5 and lie in [0, 2 pi), so a sector index never reaches 2
        // n_angle.
        ASSERT_NEAR(frames[k].angle, sectors[k] * c.sectorAngle, 1e-5) << k;
        ASSERT_GE(frames[k].angle, 0) << k;
        ASSERT_LT(frames[k].angle, 2 * M_PI) << k;
        // The tolerance scales with the radius: 1e-4 * 40 = 4e-3 in the first case.
        ASSERT_NEAR(frames[k].radius, kps[k].scale * c.radius, 1e-4 * c.radius) << k;
      }
    }
  }
  // Sets back the three keys changed above, to their SetUp values.
  test::configure(handle, R"({"n_angle":6,"n_r":3,"radius":36})");
}

// Each refused call returns -1 and leaves a "function: reason" message that takeError reads.
TEST_F(Readers, RefusedInput) {
  // The counts from this successful run are compared later, to show that failed detections keep
  // the last keypoints.
  const PmDetectResult before = detect();
  PmKp kp;
  PmKeypointFrame frame;
  // Side 2 is refused because only sides 0 and 1 exist.
  EXPECT_EQ(pm_keypoints(handle, 2, &kp, 1), -1);
  EXPECT_EQ(test::takeError(handle), "keypoints: BadSide");
  EXPECT_EQ(pm_keypoint_frames(handle, 2, &frame, 1), -1);
  EXPECT_EQ(test::takeError(handle), "keypoint_frames: BadSide");
  // A null buffer with nonzero capacity is refused; only capacity 0 makes null a count query.
  EXPECT_EQ(pm_keypoints(handle, 0, nullptr, 3), -1);
  EXPECT_EQ(test::takeError(handle), "keypoints: InvalidArgument");
  EXPECT_EQ(pm_detect(handle, nullptr), -1);
  EXPECT_EQ(test::takeError(handle), "detect: InvalidArgument");

  // Settings the module cannot run with fail before any GPU work, and the last
  // detection stays.
  struct Case {
    const char* settings;
    const char* error;
  };
  const Case cases[] = {
      {R"({"n_sigma":0})", "detect: BadStructure"},
      {R"({"n_sigma":1})", "detect: BadStructure"},
      {R"({"n_sigma":9})", "detect: BadStructure"},
      {R"({"n_angle":0})", "detect: BadStructure"},
      {R"({"n_angle":17})", "detect: BadStructure"},
      {R"({"n_r":0})", "detect: BadStructure"},
      // 2 * 5 * 5 * 3 = 150 values do not pack into 4-byte words.
      {R"({"n_angle":5,"n_r":3})", "detect: BadStructure"},
      // 2 * 16 * 16 * 4 = 2048 values: the descriptor buffers exceed the device.
      {R"({"n_angle":16,"n_r":4})", "detect: DeviceLimit"},
      {R"({"radius":0})", "detect: InvalidArgument"},
      {R"({"radius":-3})", "detect: InvalidArgument"},
      {R"({"radius":1000})", "detect: InvalidArgument"},
      {R"({"tau":0})", "detect: InvalidArgument"},
  };
  uint32_t counts[4];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    test::configure(handle, c.settings);
    // The counters are read before and after the failing detect, and only the later read is
    // checked: its first entry, dispatches, must stay 0.
    pm_gpu_counts(handle, counts);
    PmDetectResult result{};
    EXPECT_EQ(pm_detect(handle, &result), -1);
    EXPECT_EQ(test::takeError(handle), c.error);
    pm_gpu_counts(handle, counts);
    EXPECT_EQ(counts[0], 0u) << "dispatches";
    // The count query on side 0 must still report the count from the earlier detection.
    EXPECT_EQ(pm_keypoints(handle, 0, nullptr, 0), int32_t(before.keypoints[0]));
    // Restores runnable settings after each case, so the next case fails only on its own key.
    test::configure(handle, R"({"detector":"gls_mift","n_sigma":4,"n_angle":6,"n_r":3,)"
                            R"("radius":36,"tau":0.8})");
  }
}

// Uses its own handle, created here and destroyed at the end.
TEST(DetectInput, NeedsBothImages) {
  PmAligner* handle = test::createHandle();
  ASSERT_NE(handle, nullptr);
  test::configure(handle, R"({"detector":"gls_mift"})");
  PmDetectResult result{};
  EXPECT_EQ(pm_detect(handle, &result), -1);
  // With no image loaded, and at 167 with only side 1 loaded, detection is refused.
  EXPECT_EQ(test::takeError(handle), "detect: NoImages");
  const Image image{32, 32, std::vector<float>(32 * 32, 0.5f)};
  test::loadImage(handle, 1, image);
  EXPECT_EQ(pm_detect(handle, &result), -1);
  EXPECT_EQ(test::takeError(handle), "detect: NoImages");
  // A flat image has no keypoints, but its detection succeeds.
  test::loadImage(handle, 0, image);
  // On failure, the handle's error text is printed with the assertion.
  ASSERT_EQ(pm_detect(handle, &result), 0) << test::takeError(handle);
  EXPECT_EQ(result.keypoints[0], 0u);
  EXPECT_EQ(result.keypoints[1], 0u);
  EXPECT_EQ(result.levels[0], 3u);  // 32 x 32, 21 x 21, 16 x 16
  pm_destroy(handle);
}

}  // namespace
}  // namespace pm
