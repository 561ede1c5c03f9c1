// The exports on a real aligner: what they read from it, their errors and the
// copy rules. The numerical work itself is tested on snapshots made in the tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "export/warp_archive.h"
#include "support/device.h"

namespace pm {
namespace {

constexpr uint32_t kMovingW = 40, kMovingH = 32, kFixedW = 48, kFixedH = 36;

std::vector<float> ramp(uint32_t w, uint32_t h) {
  std::vector<float> pixels(w * h);
  for (uint32_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<float>((i * 37) % 101) / 100;
  return pixels;
}

bool configure(PmAligner* handle, const std::string& json) {
  return pm_configure(handle, json.data(), json.size()) == 0;
}

TEST(WarpExports, NeedBothImages) {
  PmAligner* handle = test::createHandle();
  ASSERT_NE(handle, nullptr);
  std::vector<float> out(2 * kFixedW * kFixedH, 7.0f);
  for (int loaded = 0; loaded < 2; ++loaded) {
    SCOPED_TRACE(loaded ? "moving image only" : "no image");
    EXPECT_EQ(pm_displacement(handle, out.data(), out.size()), -1);
    EXPECT_EQ(test::takeError(handle), "displacement: NoImages");
    EXPECT_EQ(pm_export_warp(handle, "w", 1, nullptr, 0), -1);
    EXPECT_EQ(test::takeError(handle), "export_warp: NoImages");
    std::vector<float> pixels = ramp(kMovingW, kMovingH);
    ASSERT_EQ(pm_set_image(handle, 0, pixels.data(), kMovingW, kMovingH), 0);
  }
  EXPECT_EQ(out[0], 7.0f);
  pm_destroy(handle);
}

TEST(WarpExports, FollowTheAlignersPoseLatticeAndSizes) {
  PmAligner* handle = test::sharedHandle();
  std::vector<float> moving = ramp(kMovingW, kMovingH), fixed = ramp(kFixedW, kFixedH);
  ASSERT_EQ(pm_set_image(handle, 0, moving.data(), kMovingW, kMovingH), 0);
  ASSERT_EQ(pm_set_image(handle, 1, fixed.data(), kFixedW, kFixedH), 0);
  const double pose[9] = {1.03, 0.04, -2, -0.02, 0.98, 1.5, 4e-4, -2e-4, 1};
  pm_set_pose(handle, pose);
  ASSERT_TRUE(configure(handle, R"({"ffd":true,"ffd_grid":3,"ffd_source":true})"));
  std::vector<float> lattice(18);
  for (size_t k = 0; k < lattice.size(); ++k) lattice[k] = 0.02f * static_cast<float>(k % 5) - 0.04f;
  ASSERT_EQ(pm_set_ffd(handle, lattice.data(), lattice.size()), 0);

  // The same warp, described independently of the aligner.
  WarpSnapshot warp;
  std::copy(pose, pose + 9, warp.H);
  warp.lattice = lattice;
  warp.g = 3;
  warp.onMoving = true;
  warp.movingWidth = kMovingW;
  warp.movingHeight = kMovingH;
  warp.fixedWidth = kFixedW;
  warp.fixedHeight = kFixedH;

  const size_t values = 2 * kFixedW * kFixedH;
  std::vector<float> want(values), out(values, 7.0f);
  displacementField(warp, want.data());
  EXPECT_EQ(pm_displacement(handle, out.data(), values - 1), -1);
  EXPECT_EQ(test::takeError(handle), "displacement: BufferTooSmall");
  EXPECT_EQ(out[0], 7.0f);
  ASSERT_EQ(pm_displacement(handle, out.data(), values), 0);
  EXPECT_EQ(out, want);

  ByteSink archive;
  ASSERT_EQ(composeWarpExport(warp, "case", archive), Error::Ok);
  const int64_t size = static_cast<int64_t>(archive.size());
  EXPECT_EQ(pm_export_warp(handle, "case", 4, nullptr, 0), size);
  std::vector<uint8_t> bytes(archive.size(), 0xAB);
  EXPECT_EQ(pm_export_warp(handle, "case", 4, bytes.data(), bytes.size() - 1), size);
  EXPECT_EQ(bytes[0], 0xAB) << "nothing copied when it does not fit";
  EXPECT_EQ(pm_export_warp(handle, "case", 4, bytes.data(), bytes.size()), size);
  EXPECT_EQ(std::memcmp(bytes.data(), archive.data(), archive.size()), 0);

  // With the spline off the lattice is ignored, whatever it holds.
  ASSERT_TRUE(configure(handle, R"({"ffd":false})"));
  warp.lattice = {};
  displacementField(warp, want.data());
  ASSERT_EQ(pm_displacement(handle, out.data(), values), 0);
  EXPECT_EQ(out, want);

  // A pose holding NaN, or one without an inverse, is refused by both exports.
  struct Broken {
    const char* name;
    double H[9];
  } broken[] = {
      {"NaN", {1, 0, 0, 0, 1, 0, 0, 0, NAN}},
      {"singular affine", {1, 2, 0, 2, 4, 0, 0, 0, 1}},
      {"singular projective", {1, 2, 0, 2, 4, 0, 1e-3, 0, 1}},
  };
  for (const Broken& b : broken) {
    SCOPED_TRACE(b.name);
    pm_set_pose(handle, b.H);
    std::fill(out.begin(), out.end(), 7.0f);
    EXPECT_EQ(pm_displacement(handle, out.data(), values), -1);
    EXPECT_EQ(test::takeError(handle), "displacement: InvalidArgument");
    EXPECT_EQ(out[0], 7.0f);
    EXPECT_EQ(pm_export_warp(handle, "case", 4, bytes.data(), bytes.size()), -1);
    EXPECT_EQ(test::takeError(handle), "export_warp: InvalidArgument");
  }

  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  pm_set_pose(handle, identity);
  ASSERT_TRUE(configure(handle, R"({"ffd_grid":4,"ffd_source":false})"));
}

}  // namespace
}  // namespace pm
