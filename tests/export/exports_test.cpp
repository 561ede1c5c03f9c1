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

// The two frames differ in size; both exports are sized by the fixed frame, 2 * 48 * 36 floats.
constexpr uint32_t kMovingW = 40, kMovingH = 32, kFixedW = 48, kFixedH = 36;

std::vector<float> ramp(uint32_t w, uint32_t h) {
  std::vector<float> pixels(w * h);
  // A fixed pattern in [0, 1]: (i * 37) % 101 runs from 0 to 100.
  for (uint32_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<float>((i * 37) % 101) / 100;
  return pixels;
}

bool configure(PmAligner* handle, const std::string& json) {
  return pm_configure(handle, json.data(), json.size()) == 0;
}

// The first pass runs with no image and the second with only side 0 loaded; both exports must
// refuse with NoImages and leave out untouched.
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
  // The test pairs ffd_source true with onMoving in the snapshot below.
  ASSERT_TRUE(configure(handle, R"({"ffd":true,"ffd_grid":3,"ffd_source":true})"));
  // 18 values = 2 * 3 * 3 for ffd_grid 3, cycling from -0.04 to 0.04.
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
  // Unlike export_warp below, pm_displacement fails outright when the buffer is one float short.
  EXPECT_EQ(pm_displacement(handle, out.data(), values - 1), -1);
  EXPECT_EQ(test::takeError(handle), "displacement: BufferTooSmall");
  EXPECT_EQ(out[0], 7.0f);
  ASSERT_EQ(pm_displacement(handle, out.data(), values), 0);
  EXPECT_EQ(out, want);

  ByteSink archive;
  ASSERT_EQ(composeWarpExport(warp, "case", archive), Error::Ok);
  const int64_t size = static_cast<int64_t>(archive.size());
  // export_warp always returns the full archive size. It copies only when the capacity holds the
  // whole archive: null with 0 and a buffer one byte short copy nothing.
  EXPECT_EQ(pm_export_warp(handle, "case", 4, nullptr, 0), size);
  std::vector<uint8_t> bytes(archive.size(), 0xAB);
  EXPECT_EQ(pm_export_warp(handle, "case", 4, bytes.data(), bytes.size() - 1), size);
  EXPECT_EQ(bytes[0], 0xAB) << "nothing copied when it does not fit";
  EXPECT_EQ(pm_export_warp(handle, "case", 4, bytes.data(), bytes.size()), size);
  EXPECT_EQ(std::memcmp(bytes.data(), archive.data(), archive.size()), 0);

  // With the spline off the lattice is ignored, whatever it holds.
  ASSERT_TRUE(configure(handle, R"({"ffd":false})"));
  // With the spline off, the expected field comes from the pose alone.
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
  // Each broken pose must make both exports fail with InvalidArgument and leave out untouched.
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

  // Resets the pose and the spline settings changed here, since later tests use the same handle.
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  pm_set_pose(handle, identity);
  ASSERT_TRUE(configure(handle, R"({"ffd_grid":4,"ffd_source":false})"));
}

// Accepted names must appear as base + "_Warp.nrrd" at byte 30 of the archive. Rejected ones
// return -1 and copy nothing.
TEST(WarpExports, BaseNameMustBeAPlainFileName) {
  PmAligner* handle = test::sharedHandle();
  std::vector<float> moving = ramp(kMovingW, kMovingH), fixed = ramp(kFixedW, kFixedH);
  ASSERT_EQ(pm_set_image(handle, 0, moving.data(), kMovingW, kMovingH), 0);
  ASSERT_EQ(pm_set_image(handle, 1, fixed.data(), kFixedW, kFixedH), 0);
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string base;
    bool accepted;
  } cases[] = {
      {"empty", "", true},
      {"plain", "warp", true},
      {"blank and dots", "run 7.v2", true},
      {"leading dot", ".hidden", true},
      {"two-byte UTF-8", "\xC3\x9C" "berlagerung", true},
      {"three-byte UTF-8", "\xE6\x97\xA5\xE6\x9C\xAC", true},
      {"four-byte UTF-8", "\xF0\x9F\x98\x80", true},
      {"no-break space, just past the C1 controls", "a\xC2\xA0" "b", true},
      {"climbs out of the folder", "../../etc/evil", false},
      {"slash", "a/b", false},
      {"absolute", "/tmp/evil", false},
      {"backslash", "a\\b", false},
      {"drive", "C:evil", false},
      {"dot dot", "..", false},
      {"dot dot inside", "a..b", false},
      {"NUL", "a\0b"s, false},
      {"tab", "a\tb", false},
      {"newline", "a\nb", false},
      {"escape", "a\x1b[31m", false},
      {"DEL", "a\x7f", false},
      {"C1 control U+0085", "a\xC2\x85", false},
      {"byte 0xFF", "a\xFF", false},
      {"lone continuation byte", "a\x80", false},
      {"truncated sequence", "a\xC3", false},
      {"overlong slash", "a\xC0\xAF", false},
      {"overlong three-byte slash", "a\xE0\x80\xAF", false},
      {"surrogate", "a\xED\xA0\x80", false},
      {"past U+10FFFF", "a\xF4\x90\x80\x80", false},
      {"five-byte form", "a\xF8\x88\x80\x80\x80", false},
  };
  // 64 KiB is enough for each accepted archive to be copied in full.
  std::vector<uint8_t> out(1 << 16, 0xAB);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The explicit length keeps the embedded zero byte of the NUL case.
    int64_t size = pm_export_warp(handle, c.base.data(), c.base.size(), out.data(), out.size());
    if (c.accepted) {
      EXPECT_GT(size, 0) << test::takeError(handle);
      std::string entry = c.base + "_Warp.nrrd";
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()) + 30, entry.size()), entry);
      // Refilled so that a following rejected case can check that nothing was copied.
      std::fill(out.begin(), out.end(), 0xAB);
    } else {
      EXPECT_EQ(size, -1);
      EXPECT_EQ(test::takeError(handle), "export_warp: InvalidArgument");
      EXPECT_EQ(out[0], 0xAB) << "nothing copied";
    }
  }
}

}  // namespace
}  // namespace pm
