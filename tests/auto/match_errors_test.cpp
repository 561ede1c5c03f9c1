// pm_match after a POS-GIFT detection whose settings changed since: a change of
// the rotation handling or of the descriptor structure is refused before any
// rebuild, so the detection and the last match stay readable and matching
// works again once the settings are put back.
#include <gtest/gtest.h>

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
}

}  // namespace
}  // namespace pm
