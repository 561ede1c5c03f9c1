// The POS-GIFT readers and the inputs detection refuses or survives: the maps
// through pm_pg_maps against the direct DFT reference, the list-reader
// convention, what image loads, pm_swap and a GLS-MIFT detection leave, images
// too small to describe, clamped settings, and limits refused before GPU work.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/exports.h"
#include "posgift/fixture.h"
#include "posgift/reference.h"

namespace pm {
namespace {

// A small structure whose outer ring (radius 8) lets 64 px images be described.
constexpr const char* kSmallRings =
    R"({"pg_p1":4,"pg_n_rings":2,"pg_n_scales":2,"pg_n_orient":4,"pg_max_points":64})";

// On the shared aligner, from the default settings.
class PosGiftReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = test::sharedHandle();
    aligner = &test::sharedAligner();
    aligner->settings = Settings{};
    test::configure(handle, "{}");
  }

  void detect() {
    PmDetectResult result{};
    ASSERT_EQ(pm_detect(handle, &result), 0) << test::takeError(handle);
  }

  PmAligner* handle = nullptr;
  Aligner* aligner = nullptr;
};

TEST_F(PosGiftReaders, MapsMatchTheDirectDftReference) {
  test::configure(handle, std::string(kSmallRings));
  const test::Image image = test::texturedImage(64, 64, 21);
  test::loadPair(handle, image, test::blobScene(64, 64, 0, 1, 2));
  detect();
  // The maps are the channels of the prepared image.
  std::vector<float> prepared(64 * 64);
  ASSERT_EQ(pm_work_image(handle, 0, prepared.data(), prepared.size()), 0);
  std::vector<float> maps(64 * 64 * 4, -1);
  ASSERT_EQ(pm_pg_maps(handle, 0, maps.data(), maps.size()), 0) << test::takeError(handle);
  const test::PhaseCongruency want =
      test::phaseCongruency(prepared, 64, 64, aligner->posGift->settings, aligner->posGift->structure);
  double largest = 0, worst = 0;
  for (size_t i = 0; i < maps.size(); ++i) {
    largest = std::max(largest, want.channels[i]);
    worst = std::max(worst, std::fabs(maps[i] - want.channels[i]));
  }
  EXPECT_LT(worst, 2e-5 * largest) << "largest amplitude " << largest;
  EXPECT_GT(largest, 10);
}

TEST(PosGiftReadersFirst, HaveNothingToReadBeforePosGiftWasUsed) {
  PmAligner* fresh = test::createHandle();
  ASSERT_NE(fresh, nullptr);
  double info[5];
  float room[16];
  EXPECT_EQ(pm_pg_info(fresh, info), -1);
  EXPECT_EQ(test::takeError(fresh), "pg_info: DetectFirst");
  EXPECT_EQ(pm_pg_descriptors(fresh, 0, room, 16), -1);
  EXPECT_EQ(test::takeError(fresh), "pg_descriptors: DetectFirst");
  EXPECT_EQ(pm_pg_maps(fresh, 1, room, 16), -1);
  EXPECT_EQ(test::takeError(fresh), "pg_maps: DetectFirst");
  pm_destroy(fresh);
}

TEST_F(PosGiftReaders, FollowTheReaderConventions) {
  double info[5];

  test::configure(handle, std::string(kSmallRings));
  test::loadPair(handle, test::blobScene(96, 80, 0, 1, 4), test::blobScene(96, 80, 30, 1, 4));
  detect();
  ASSERT_EQ(pm_pg_info(handle, info), 0);
  EXPECT_EQ(std::vector<double>(info, info + 5), (std::vector<double>{4, 8, 2, 68, 4}));
  const int32_t n = pm_keypoints(handle, 0, nullptr, 0);
  ASSERT_GT(n, 4);

  // Keypoints: a short capacity copies that many and still returns the count.
  std::vector<PmKp> few(n, PmKp{-1, -1, -1, -1});
  EXPECT_EQ(pm_keypoints(handle, 0, few.data(), 3), n);
  EXPECT_NE(few[2].score, -1);
  EXPECT_EQ(few[3].score, -1) << "nothing beyond the capacity";
  std::vector<PmKeypointFrame> frames(n, PmKeypointFrame{-1, -1});
  EXPECT_EQ(pm_keypoint_frames(handle, 0, frames.data(), 2), n);
  EXPECT_EQ(frames[2].radius, -1);

  // Descriptors need room for all of them; a short buffer is left alone.
  std::vector<float> des(size_t(n) * 68, -1);
  EXPECT_EQ(pm_pg_descriptors(handle, 0, des.data(), des.size() - 1), -1);
  EXPECT_EQ(test::takeError(handle), "pg_descriptors: BufferTooSmall");
  EXPECT_EQ(des[0], -1);
  EXPECT_EQ(pm_pg_descriptors(handle, 0, nullptr, des.size()), -1);
  EXPECT_EQ(test::takeError(handle), "pg_descriptors: InvalidArgument");
  EXPECT_EQ(pm_pg_descriptors(handle, 2, des.data(), des.size()), -1);
  EXPECT_EQ(test::takeError(handle), "pg_descriptors: BadSide");
  EXPECT_EQ(pm_pg_descriptors(handle, 0, des.data(), des.size()), n);

  std::vector<float> maps(96 * 80 * 4);
  EXPECT_EQ(pm_pg_maps(handle, 1, maps.data(), maps.size() - 1), -1);
  EXPECT_EQ(test::takeError(handle), "pg_maps: BufferTooSmall");
  EXPECT_EQ(pm_pg_maps(handle, 1, maps.data(), maps.size()), 0);
  EXPECT_EQ(pm_pg_info(handle, nullptr), -1);
  EXPECT_EQ(test::takeError(handle), "pg_info: InvalidArgument");
}

TEST_F(PosGiftReaders, LoadsSwapsAndGlsMiftDetectionsEndTheDetection) {
  test::configure(handle, std::string(kSmallRings));
  const test::Image moving = test::blobScene(96, 96, 0, 1, 6);
  const test::Image fixed = test::blobScene(96, 96, 20, 1, 6);
  test::loadPair(handle, moving, fixed);
  float room[4];
  struct Case {
    const char* name;
    void (*undo)(PmAligner*, const test::Image& moving, const test::Image& fixed);
  };
  const Case cases[] = {
      {"a new moving image",
       [](PmAligner* h, const test::Image& image, const test::Image&) { test::loadImage(h, 0, image); }},
      {"a new fixed image",
       [](PmAligner* h, const test::Image&, const test::Image& image) { test::loadImage(h, 1, image); }},
      {"pm_swap", [](PmAligner* h, const test::Image&, const test::Image&) { pm_swap(h); }},
      {"a GLS-MIFT detection",
       [](PmAligner* h, const test::Image&, const test::Image&) {
         test::configure(h, R"({"detector":"gls_mift"})");
         PmDetectResult r;
         ASSERT_EQ(pm_detect(h, &r), 0) << test::takeError(h);
         test::configure(h, R"({"detector":"pos_gift"})");
       }},
      {"a change of texel precision",
       [](PmAligner* h, const test::Image&, const test::Image&) {
         const bool half = alignerOf(h)->engine.half;
         test::configure(h, half ? R"({"half":false})" : R"({"half":true})");
         std::vector<float> work(96 * 96);
         ASSERT_EQ(pm_work_image(h, 0, work.data(), work.size()), 0) << test::takeError(h);
         test::configure(h, half ? R"({"half":true})" : R"({"half":false})");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detect();
    ASSERT_GT(pm_keypoints(handle, 0, nullptr, 0), 0);
    ASSERT_GT(pm_keypoints(handle, 1, nullptr, 0), 0);
    c.undo(handle, moving, fixed);
    EXPECT_FALSE(aligner->posGiftDetected);
    const bool glsMift = std::string(c.name) == "a GLS-MIFT detection";
    for (uint32_t side = 0; side < 2; ++side) {
      SCOPED_TRACE(side);
      // The three readers agree: POS-GIFT keypoints end with their detection, on
      // both sides; after a GLS-MIFT detection the keypoints and frames are its.
      const int32_t n = pm_keypoints(handle, side, nullptr, 0);
      if (!glsMift) {
        EXPECT_EQ(n, 0);
      }
      std::vector<PmKeypointFrame> frames(std::max(n, 1));
      EXPECT_EQ(pm_keypoint_frames(handle, side, frames.data(), frames.size()), n)
          << test::takeError(handle);
      EXPECT_EQ(pm_pg_descriptors(handle, side, room, 4), -1);
      EXPECT_EQ(test::takeError(handle), "pg_descriptors: DetectFirst");
    }
    double info[5];
    EXPECT_EQ(pm_pg_info(handle, info), 0) << "the structure stays known";
  }
}

TEST_F(PosGiftReaders, ImagesTooSmallToDescribeGetMapsButNoKeypoints) {
  // Default rings reach 40 px: an 80 x 64 image has no level to describe.
  const test::Image tiny = test::texturedImage(8, 8, 3);
  const test::Image small = test::texturedImage(80, 64, 4);
  test::loadPair(handle, tiny, small);
  PmDetectResult result{1, 1, 1, 1};
  ASSERT_EQ(pm_detect(handle, &result), 0) << test::takeError(handle);
  EXPECT_EQ(result.keypoints[0], 0u);
  EXPECT_EQ(result.keypoints[1], 0u);
  EXPECT_EQ(result.levels[0], 0u);
  EXPECT_EQ(result.levels[1], 0u);
  float des[4];
  EXPECT_EQ(pm_pg_descriptors(handle, 1, des, 0), 0);
  std::vector<float> maps(8 * 8 * 6, -1);
  ASSERT_EQ(pm_pg_maps(handle, 0, maps.data(), maps.size()), 0) << test::takeError(handle);
  double sum = 0;
  for (float v : maps) sum += v;
  EXPECT_GT(sum, 0) << "the full-resolution channels exist for any size";
}

TEST_F(PosGiftReaders, SettingsBeyondTheirRangesAreClamped) {
  test::configure(handle, R"({"pg_n_orient":99,"pg_n_rings":1,"pg_p1":1000,"pg_n_scales":0,)"
                          R"("pg_max_points":1,"pg_gsig":0,"pg_min_wl":100,"pg_desc_pow":-1})");
  const test::Image image = test::blobScene(192, 192, 0, 1, 8);
  test::loadPair(handle, image, image);
  detect();
  double info[5];
  ASSERT_EQ(pm_pg_info(handle, info), 0);
  // Eight orientations, two rings at 32 and 64 px: 2 * (64 + 1) + 2 = 132 < 192.
  EXPECT_EQ(std::vector<double>(info, info + 5), (std::vector<double>{8, 16, 2, 264, 32}));
  const int32_t n = pm_keypoints(handle, 0, nullptr, 0);
  EXPECT_GT(n, 0);
  EXPECT_LE(n, 64 * 2) << "64 keypoints a level at most";
}

TEST_F(PosGiftReaders, LimitsAreRefusedBeforeAnyWorkAndLeaveNoKeypoints) {
  test::configure(handle, std::string(kSmallRings));
  test::loadPair(handle, test::blobScene(128, 128, 0, 1, 6), test::blobScene(128, 128, 5, 1, 6));
  detect();
  ASSERT_GT(pm_keypoints(handle, 0, nullptr, 0), 0);

  // A binding limit below the filtered planes (8 * 128² * 2 bytes).
  Gpu& gpu = aligner->gpu;
  const uint64_t limit = gpu.maxStorageBufferBindingSize;
  gpu.maxStorageBufferBindingSize = 200000;
  uint32_t counts[4];
  pm_gpu_counts(handle, counts);
  PmDetectResult result{7, 7, 7, 7};
  EXPECT_EQ(pm_detect(handle, &result), -1);
  // What does not fit, and what would: 108 = 2^2 3^3 is the largest FFT side
  // whose planes (8 * 108² * 2 bytes) fit.
  EXPECT_EQ(test::takeError(handle),
            "detect: DeviceLimit (POS-GIFT's work buffers for a 128 x 128 image (FFT side 128) "
            "take 262144 bytes in one buffer binding; this device binds 200000: images up to "
            "108 x 108 pixels fit)");
  pm_gpu_counts(handle, counts);
  EXPECT_EQ(counts[0], 0u) << "no dispatch was recorded";
  gpu.maxStorageBufferBindingSize = limit;
  EXPECT_EQ(result.keypoints[0], 7u) << "the result is written on success only";
  // The failed detection leaves no keypoints that name overwritten buffers.
  EXPECT_EQ(pm_keypoints(handle, 0, nullptr, 0), 0);
  EXPECT_EQ(pm_keypoints(handle, 1, nullptr, 0), 0);
  float room[4];
  EXPECT_EQ(pm_pg_descriptors(handle, 0, room, 4), -1);
  EXPECT_EQ(test::takeError(handle), "pg_descriptors: DetectFirst");

  // A device error half way (a work plane gone) fails the detection at its
  // sync, and again no keypoints remain.
  detect();
  ASSERT_GT(pm_keypoints(handle, 1, nullptr, 0), 0);
  gpu.release(aligner->posGift->pc);
  EXPECT_EQ(pm_detect(handle, &result), -1);
  EXPECT_EQ(test::takeError(handle), "detect: GpuError");
  EXPECT_EQ(pm_keypoints(handle, 0, nullptr, 0), 0);
  EXPECT_EQ(pm_keypoints(handle, 1, nullptr, 0), 0);
  EXPECT_FALSE(aligner->posGiftDetected);
  retireSideBuffers(*aligner->posGift);
  releaseWorkBuffers(*aligner->posGift);

  // Eight orientations on four rings: 520 values for each of 65,536 keypoints
  // exceed one 128 MiB binding.
  test::configure(handle, R"({"pg_n_orient":8,"pg_n_rings":4})");
  if (uint64_t(65536) * 520 * 4 > gpu.maxStorageBufferBindingSize) {
    EXPECT_EQ(pm_detect(handle, &result), -1);
    EXPECT_EQ(test::takeError(handle), "detect: DeviceLimit");
  }
  // And everything works again within the limits.
  test::configure(handle, std::string(kSmallRings));
  detect();
  EXPECT_GT(pm_keypoints(handle, 0, nullptr, 0), 0);
}

}  // namespace
}  // namespace pm
