// pm_match after a POS-GIFT detection whose settings changed since: a change of
// the rotation handling or of the descriptor structure is refused before any
// rebuild, so the detection and the last match stay readable and matching
// works again once the settings are put back, while a change of the
// re-matching's neighbour count is matched; a change of the images' preparation
// is refused with its reason; and no inlier distance makes a minimal sample the
// pose.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "auto/fixture.h"

namespace pm {
namespace {

TEST(PosGiftMatch, ASettingChangedSinceDetectionIsRefused) {
  PmAligner* handle = test::sharedHandle();
  constexpr uint32_t kSide = 128;
  test::sharedAligner().settings = Settings{};
  test::configure(handle, R"({"pg_max_points":150,"n_trials":500})");
  const char* kRestore = R"({"pg_search":false,"pg_released":false,"pg_n_orient":6,"pg_n_rings":3})";
  test::configure(handle, kRestore);
  double truth[9];
  test::posedTruth(kSide, kSide, 10, 1.05, 2, -1, 0, 0, truth);
  test::loadPosedPair(handle, kSide, 43, truth);
  PmDetectResult detected{};
  ASSERT_EQ(pm_detect(handle, &detected), 0) << test::takeError(handle);
  PmMatchResult first{};
  ASSERT_EQ(pm_match(handle, &first), 0) << test::takeError(handle);
  EXPECT_EQ(first.rotation_search, 0u);
  const uint32_t count = uint32_t(pm_keypoints(handle, 0, nullptr, 0));
  std::vector<uint32_t> partners(count);
  ASSERT_EQ(pm_matches(handle, partners.data(), count), int32_t(count));

  const struct {
    const char* change;
    const char* error;
  } cases[] = {
      {R"({"pg_search":true})", "match: PosGiftRotationChangedSinceDetect"},
      {R"({"pg_released":true})", "match: PosGiftRotationChangedSinceDetect"},
      {R"({"pg_n_orient":8})", "match: PosGiftStructureChangedSinceDetect"},
      {R"({"pg_n_rings":2})", "match: PosGiftStructureChangedSinceDetect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    test::configure(handle, c.change);
    PmMatchResult result{};
    result.inliers = 77;
    EXPECT_EQ(pm_match(handle, &result), -1);
    EXPECT_EQ(test::takeError(handle), c.error);
    EXPECT_EQ(result.inliers, 77u);
    // The refused call touched nothing: the last match is still there.
    std::vector<uint32_t> again(count);
    EXPECT_EQ(pm_matches(handle, again.data(), count), int32_t(count));
    EXPECT_EQ(again, partners);
    test::configure(handle, kRestore);
  }
  // Settings put back, the detection matches as before.
  PmMatchResult last{};
  ASSERT_EQ(pm_match(handle, &last), 0) << test::takeError(handle);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(last.H[i], first.H[i]);
  EXPECT_EQ(last.inliers, first.inliers);

  // The re-matching's neighbour count shapes no descriptor: a match with another
  // one runs on the same detection.
  test::configure(handle, R"({"pg_pos_k":30})");
  PmMatchResult rematched{};
  ASSERT_EQ(pm_match(handle, &rematched), 0) << test::takeError(handle);
  EXPECT_EQ(test::sharedAligner().posGift->structure.KNN, 30u);
  // The pooled fit, made from the detection's descriptors, is the one before.
  EXPECT_EQ(rematched.correspondences, first.correspondences);
  EXPECT_EQ(rematched.pooled_inliers, first.pooled_inliers);
  std::vector<float> descriptors(size_t(count) * 224);
  EXPECT_EQ(pm_pg_descriptors(handle, 0, descriptors.data(), descriptors.size()), int32_t(count));
  test::configure(handle, R"({"pg_pos_k":20})");
}

// A setting that shapes the images' preparation changed since the detection: the
// images are prepared again, the keypoints go with the old preparation, and the
// refusal says why.
TEST(PosGiftMatch, APreparationChangedSinceDetectionIsExplained) {
  PmAligner* handle = test::sharedHandle();
  constexpr uint32_t kSide = 128;
  test::sharedAligner().settings = Settings{};
  test::configure(handle, R"({"pg_max_points":150,"n_trials":500,"pg_search":false})");
  const test::Image scene = test::blobScene(kSide, kSide, 0, 1, 43);
  const test::Image turned = test::blobScene(kSide, kSide, 10, 1.05, 43);
  for (const char* change : {R"({"clahe":false})", R"({"invert":true})", R"({"half":false})"}) {
    SCOPED_TRACE(change);
    for (uint32_t side = 0; side < 2; ++side) {
      const test::Image& image = side == 0 ? scene : turned;
      ASSERT_EQ(pm_set_image_gray(handle, side, image.px.data(), image.w, image.h, 1), 0)
          << test::takeError(handle);
    }
    PmDetectResult detected{};
    ASSERT_EQ(pm_detect(handle, &detected), 0) << test::takeError(handle);
    test::configure(handle, change);
    PmMatchResult result{};
    EXPECT_EQ(pm_match(handle, &result), -1);
    EXPECT_EQ(test::takeError(handle),
              "match: DetectFirst (a setting that shapes the images (clahe, clahe_grid, "
              "clahe_bins, band, bp_fine, bp_coarse, invert, half) changed since the detection, "
              "which went with the old preparation: detect again)");
    EXPECT_EQ(pm_keypoints(handle, 0, nullptr, 0), 0);
    // Without a detection since, the refusal is the plain one.
    EXPECT_EQ(pm_match(handle, &result), -1);
    EXPECT_EQ(test::takeError(handle), "match: DetectFirst");
    test::configure(handle, R"({"clahe":true,"invert":false,"half":true})");
  }
}

// Whatever the inlier distance (clamped to [0.5, 100]: inf and 1e30 become 100),
// a fit with no more inliers than a minimal sample never becomes the pose: not
// the pooled one, not the re-matched one, not in the rotation search.
TEST(PosGiftMatch, AMinimalSampleIsNoPose) {
  PmAligner* handle = test::sharedHandle();
  constexpr uint32_t kSide = 256;
  test::sharedAligner().settings = Settings{};
  double truth[9];
  test::posedTruth(kSide, kSide, 25, 1.0, 4, -3, 1.5e-4, -1e-4, truth);
  test::loadPosedPair(handle, kSide, 47, truth);
  for (const char* distance : {"10", "100", "1e30", "\"inf\""}) {
    SCOPED_TRACE(distance);
    test::configure(handle, std::string(R"({"pg_max_points":400,"n_trials":4000,"inlier_px":)") +
                                distance + "}");
    const double start[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    pm_set_pose(handle, start);
    PmDetectResult detected{};
    ASSERT_EQ(pm_detect(handle, &detected), 0) << test::takeError(handle);
    PmMatchResult r{};
    ASSERT_EQ(pm_match(handle, &r), 0) << test::takeError(handle);
    EXPECT_EQ(r.rotation_search, 1u);
    // The re-matched fit refits a homography: four pairs are its sample.
    if (r.pos_chosen) {
      EXPECT_GT(r.pos_inliers, 4u);
    }
    if (r.applied) {
      EXPECT_GT(r.inliers, 3u);
    } else {
      EXPECT_TRUE(std::equal(start, start + 9, r.H));
    }
    if (std::string(distance) == "10") {
      EXPECT_EQ(r.applied, 1u);
      EXPECT_LT(test::meanCornerError(r.H, truth, kSide, kSide), 4.0);
    }
  }
  test::sharedAligner().settings = Settings{};
}

}  // namespace
}  // namespace pm
