// The sanity check on a real aligner: the limits it takes from the settings and
// the moving image, pm_fit_check and the warning event after a fit.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "features/fit_check.h"
#include "support/aligner_io.h"
#include "support/device.h"

namespace pm {
namespace {

constexpr uint32_t kMovingW = 40, kMovingH = 32;

bool configure(PmAligner* handle, const std::string& json) {
  return pm_configure(handle, json.data(), json.size()) == 0;
}

TEST(FitCheckExport, UsesTheMovingImageSizeAndLiveSettings) {
  PmAligner* handle = test::createHandle();
  ASSERT_NE(handle, nullptr);
  // Denominator 1 - x/20: its horizon x = 20 lies inside a 40-pixel-wide image
  // but outside the 2 x 2 stand-in used while no image is loaded.
  const double folding[9] = {1, 0, 0, 0, 1, 0, -0.05, 0, 1};
  const double mirror[9] = {-1, 0, 0, 0, 1, 0, 0, 0, 1};
  const double nan[9] = {1, 0, 0, 0, NAN, 0, 0, 0, 1};
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(pm_fit_check(handle, folding), 0);
  EXPECT_EQ(pm_fit_check(handle, mirror), 3);
  EXPECT_EQ(pm_fit_check(handle, nan), 1);

  std::vector<float> pixels(kMovingW * kMovingH, 0.5f);
  ASSERT_EQ(pm_set_image(handle, 0, pixels.data(), kMovingW, kMovingH), 0);
  EXPECT_EQ(pm_fit_check(handle, folding), 2);
  ASSERT_TRUE(configure(handle, R"({"scale_lo":2})"));
  EXPECT_EQ(pm_fit_check(handle, identity), 4);
  // A NaN scale limit stands for its default instead of failing every pose.
  const double shrink[9] = {0.1, 0, 0, 0, 0.1, 0, 0, 0, 1};
  ASSERT_TRUE(configure(handle, R"({"scale_lo":"nan","scale_hi":"nan"})"));
  EXPECT_EQ(pm_fit_check(handle, identity), 0);
  EXPECT_EQ(pm_fit_check(handle, shrink), 4);
  EXPECT_EQ(test::takeError(handle), "") << "the check never sets the error text";

  EXPECT_EQ(pm_fit_check(handle, nullptr), -1);
  EXPECT_EQ(test::takeError(handle), "fit_check: InvalidArgument");
  pm_destroy(handle);
}

TEST(FitCheckExport, WarningEventOnlyForAFailingPose) {
  PmAligner* handle = test::sharedHandle();
  Aligner& aligner = test::sharedAligner();
  test::drainEvents(handle);
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const double mirror[9] = {-1, 0, 0, 0, 1, 0, 0, 0, 1};
  pm_set_pose(handle, identity);
  warnFitSanity(aligner);
  EXPECT_EQ(test::drainEvents(handle), "");

  pm_set_pose(handle, mirror);
  warnFitSanity(aligner);
  EXPECT_EQ(test::drainEvents(handle),
            R"({"kind":"log","text":"warning: the matching fit fails the sanity check: it mirrors the image"})"
            "\n");
  double pose[9];
  pm_get_pose(handle, pose);
  EXPECT_EQ(pose[0], -1) << "the warning leaves the pose alone";
  pm_set_pose(handle, identity);
}

}  // namespace
}  // namespace pm
