// The canvas of a pose: its bounds, clamping and origin, the geometry pm_canvas
// reports, and the two images pm_overlay renders onto it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "core/exports.h"
#include "image/canvas.h"
#include "image_fixtures.h"

namespace pm {
namespace {

TEST(CanvasBounds, FollowsCornersOriginAndClamp) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double H[9];
    uint32_t w, h, W, Hf;
    CanvasBounds expected;
  };
  const Case cases[] = {
      {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, 100, 80, 120, 90, {0, 0, 120, 90}},
      {"left by 20", {1, 0, -20, 0, 1, 0, 0, 0, 1}, 100, 80, 120, 90, {-20, 0, 140, 90}},
      {"up and right", {1, 0, 40.5, 0, 1, -7.25, 0, 0, 1}, 100, 80, 120, 90, {0, -8, 140, 98}},
      {"warped larger than the other", {1, 0, 0, 0, 1, 0, 0, 0, 1}, 120, 90, 100, 80, {0, 0, 119, 89}},
      {"scale 1000 clamps to 2L", {1000, 0, 0, 0, 1000, 0, 0, 0, 1}, 100, 80, 120, 90, {0, 0, 240, 240}},
      {"last row zero", {1, 0, 0, 0, 1, 0, 0, 0, 0}, 100, 80, 120, 90, {0, 0, 240, 240}},
      {"flipped", {-1, 0, 0, 0, -1, 0, 0, 0, 1}, 100, 80, 120, 90, {-101, -81, 221, 171}},
      {"small images", {0.1, 0, 0, 0, 0.1, 0, 0, 0, 1}, 8, 8, 8, 8, {-1, -1, 9, 9}},
      {"NaN pose", {nan, 0, 0, 0, nan, 0, 0, 0, 1}, 30, 20, 25, 15, {0, 0, 25, 15}},
  };
  for (const Case& c : cases) {
    const CanvasBounds b = canvasBounds(c.H, c.w, c.h, c.W, c.Hf);
    EXPECT_EQ(b.origin_x, c.expected.origin_x) << c.name;
    EXPECT_EQ(b.origin_y, c.expected.origin_y) << c.name;
    EXPECT_EQ(b.width, c.expected.width) << c.name;
    EXPECT_EQ(b.height, c.expected.height) << c.name;
    EXPECT_GE(b.width, 8u) << c.name;
    EXPECT_LE(b.width, 4 * std::max({c.w, c.h, c.W, c.Hf, 8u})) << c.name;
  }
}

// One aligner with a 100 x 80 moving image and a 120 x 90 fixed image, both
// loaded without preparation so that canvases can be checked pixel by pixel.
class Canvas : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    handle = test::createHandle();
    ASSERT_NE(handle, nullptr);
    moving = test::syntheticImage(100, 80, 1);
    fixed = test::syntheticImage(120, 90, 2);
    ASSERT_EQ(pm_set_image(handle, 0, moving.data(), 100, 80), 0);
    ASSERT_EQ(pm_set_image(handle, 1, fixed.data(), 120, 90), 0);
  }
  static void TearDownTestSuite() {
    pm_destroy(handle);
    handle = nullptr;
  }
  struct Overlay {
    PmCanvasGeometry g;
    std::vector<float> warped, pasted;
  };
  static Overlay overlay(const double pose[9], int32_t side) {
    PmCanvasGeometry g{};
    EXPECT_EQ(pm_canvas(handle, pose, side, &g), 0);
    const size_t n = size_t(g.width) * g.height;
    Overlay o{{}, std::vector<float>(n), std::vector<float>(n)};
    EXPECT_EQ(pm_overlay(handle, pose, side, &o.g, o.warped.data(), o.pasted.data(), n), 0)
        << test::takeError(handle);
    return o;
  }
  static PmAligner* handle;
  static std::vector<float> moving, fixed;
};
PmAligner* Canvas::handle = nullptr;
std::vector<float> Canvas::moving, Canvas::fixed;

// Each case pins the origin and size that pm_canvas reports for one pose and side. The shared 100
// x 80 and 120 x 90 images make side 0 and side 1 give different frames.
TEST_F(Canvas, GeometryOfPosesAndSides) {
  struct Case {
    const char* name;
    double pose[9];
    int32_t side;
    int32_t ox, oy;
    uint32_t width, height;
  };
  const Case cases[] = {
      {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0, 0, 0, 120, 90},
      {"left by 20", {1, 0, -20, 0, 1, 0, 0, 0, 1}, 0, -20, 0, 140, 90},
      // Side 1 warps the 120 x 90 image into the 100 x 80 frame; its last column
      // and row fall outside, as the bounds take the corners' 0-based positions.
      {"identity, side 1", {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1, 0, 0, 119, 89},
      {"left by 20, side 1", {1, 0, -20, 0, 1, 0, 0, 0, 1}, 7, 0, 0, 139, 89},
      {"scale 1000", {1000, 0, 0, 0, 1000, 0, 0, 0, 1}, 0, 0, 0, 240, 240},
  };
  for (const Case& c : cases) {
    PmCanvasGeometry g{};
    ASSERT_EQ(pm_canvas(handle, c.pose, c.side, &g), 0) << c.name;
    EXPECT_EQ(g.origin_x, c.ox) << c.name;
    EXPECT_EQ(g.origin_y, c.oy) << c.name;
    EXPECT_EQ(g.width, c.width) << c.name;
    EXPECT_EQ(g.height, c.height) << c.name;
    // H = T * P: the pose (or its inverse) followed by the shift of the origin.
    double P[9];
    if (c.side == 0) {
      std::copy(c.pose, c.pose + 9, P);
    } else {
      invert3x3(c.pose, P);
    }
    // Row by row, T subtracts origin times the bottom row of P, so the bottom row of H equals P's
    // bottom row unchanged.
    for (int col = 0; col < 3; ++col) {
      EXPECT_NEAR(g.H[col], P[col] - g.origin_x * P[6 + col], 1e-9) << c.name;
      EXPECT_NEAR(g.H[3 + col], P[3 + col] - g.origin_y * P[6 + col], 1e-9) << c.name;
      EXPECT_NEAR(g.H[6 + col], P[6 + col], 1e-12) << c.name;
    }
  }
  const double left[9] = {1, 0, -20, 0, 1, 0, 0, 0, 1};
  PmCanvasGeometry g{};
  ASSERT_EQ(pm_canvas(handle, left, 0, &g), 0);
  // With origin_x = -20, H[2] = -20 - (-20) * 1, which is exactly zero.
  EXPECT_EQ(g.H[2], 0.0) << "the shift of the origin cancels the translation";
}

// A separate handle with no images, so the shared suite handle keeps its images. Both calls fail
// with an error prefixed by the operation's name.
TEST_F(Canvas, CanvasNeedsBothImages) {
  PmAligner* fresh = test::createHandle();
  ASSERT_NE(fresh, nullptr);
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  PmCanvasGeometry g{};
  EXPECT_EQ(pm_canvas(fresh, identity, 0, &g), -1);
  EXPECT_EQ(test::takeError(fresh), "canvas: NoImages");
  float a[64], b[64];
  EXPECT_EQ(pm_overlay(fresh, identity, 0, &g, a, b, 64), -1);
  EXPECT_EQ(test::takeError(fresh), "overlay: NoImages");
  pm_destroy(fresh);
}

// Integer shifts need no interpolation, so every canvas pixel is compared with ASSERT_EQ rather
// than a tolerance. Pixels outside either image must be exactly 0.
TEST_F(Canvas, IntegerTranslationOverlaysExactly) {
  const std::vector<float> a = test::workImage(handle, 0), b = test::workImage(handle, 1);
  struct Shift {
    int dx, dy;
  };
  // The three shifts cover no shift, and shifts that move the origin negative in x and in y.
  for (const Shift s : {Shift{0, 0}, Shift{-20, 5}, Shift{17, -11}}) {
    const double pose[9] = {1, 0, double(s.dx), 0, 1, double(s.dy), 0, 0, 1};
    const Overlay o = overlay(pose, 0);
    const PmCanvasGeometry& g = o.g;
    for (int64_t cy = 0; cy < g.height; ++cy) {
      for (int64_t cx = 0; cx < g.width; ++cx) {
        // Canvas pixel (cx, cy) is fixed-image pixel (cx + ox, cy + oy) ...
        const int64_t fx = cx + g.origin_x, fy = cy + g.origin_y;
        const bool inFixed = fx >= 0 && fy >= 0 && fx < 120 && fy < 90;
        // The fixed image is pasted unwarped, so it is indexed with its own row stride of 120.
        ASSERT_EQ(o.pasted[cy * g.width + cx], inFixed ? b[fy * 120 + fx] : 0.0f)
            << s.dx << "," << s.dy << " pasted at " << cx << "," << cy;
        // ... and shows moving-image pixel (fx - dx, fy - dy).
        const int64_t mx = fx - s.dx, my = fy - s.dy;
        const bool inMoving = mx >= 0 && my >= 0 && mx < 100 && my < 80;
        ASSERT_EQ(o.warped[cy * g.width + cx], inMoving ? a[my * 100 + mx] : 0.0f)
            << s.dx << "," << s.dy << " warped at " << cx << "," << cy;
      }
    }
  }
}

// Side 1 swaps the roles: the moving image is pasted and the fixed image is warped by the inverse
// pose. The inverse of (6, -4) puts the fixed image's x range at -6 to 113, hence origin_x -6. Its
// y range starts at 4, so origin_y stays 0.
TEST_F(Canvas, SideOneWarpsTheFixedImageByTheInversePose) {
  const std::vector<float> a = test::workImage(handle, 0), b = test::workImage(handle, 1);
  const double pose[9] = {1, 0, 6, 0, 1, -4, 0, 0, 1};
  const Overlay o = overlay(pose, 1);
  const PmCanvasGeometry& g = o.g;
  EXPECT_EQ(g.origin_x, -6);
  EXPECT_EQ(g.origin_y, 0);
  for (int64_t cy = 0; cy < g.height; ++cy) {
    for (int64_t cx = 0; cx < g.width; ++cx) {
      const int64_t mx = cx + g.origin_x, my = cy + g.origin_y;
      const bool inMoving = mx >= 0 && my >= 0 && mx < 100 && my < 80;
      ASSERT_EQ(o.pasted[cy * g.width + cx], inMoving ? a[my * 100 + mx] : 0.0f);
      // The canvas pixel is in moving coordinates, so the forward pose (+6, -4) gives the fixed
      // pixel it shows.
      const int64_t fx = mx + 6, fy = my - 4;
      const bool inFixed = fx >= 0 && fy >= 0 && fx < 120 && fy < 90;
      ASSERT_EQ(o.warped[cy * g.width + cx], inFixed ? b[fy * 120 + fx] : 0.0f);
    }
  }
}

// Asks for one float fewer than the 120 x 90 canvas needs. The output record and arrays must stay
// as they were.
TEST_F(Canvas, OverlayRefusesShortArraysAndLeavesTheRecord) {
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const size_t n = 120 * 90;
  std::vector<float> warped(n, -1.0f), pasted(n, -1.0f);
  PmCanvasGeometry g{};
  // A sentinel width that shows whether the failed call wrote the geometry.
  g.width = 12345;
  EXPECT_EQ(pm_overlay(handle, identity, 0, &g, warped.data(), pasted.data(), n - 1), -1);
  EXPECT_EQ(test::takeError(handle), "overlay: BufferTooSmall");
  EXPECT_EQ(g.width, 12345u);
  EXPECT_EQ(warped[0], -1.0f);
  // A null output array fails with InvalidArgument even when the count is large enough.
  EXPECT_EQ(pm_overlay(handle, identity, 0, &g, nullptr, pasted.data(), n), -1);
  EXPECT_EQ(test::takeError(handle), "overlay: InvalidArgument");
  EXPECT_EQ(pm_canvas(handle, nullptr, 0, &g), -1);
  EXPECT_EQ(test::takeError(handle), "canvas: InvalidArgument");
}

// Poses with a zero bottom row, a NaN, or no inverse must still yield a finite canvas and finite
// output values.
TEST_F(Canvas, DegeneratePosesGiveBoundedCanvasesOfZeros) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double poses[][9] = {
      {1, 0, 0, 0, 1, 0, 0, 0, 0},      // every corner on the horizon
      {nan, 0, 0, 0, 1, 0, 0, 0, 1},    // not a number
      {1, 2, 0, 2, 4, 0, 0, 0, 1},      // singular
  };
  for (const auto& pose : poses) {
    const Overlay o = overlay(pose, 0);
    // 480 is four times the longest side of 120, the same bound CanvasBounds checks.
    EXPECT_LE(o.g.width, 480u);
    EXPECT_LE(o.g.height, 480u);
    for (float v : o.warped) ASSERT_TRUE(v >= 0.0f && v <= 1.0f);
  }
  // The singular pose maps nothing onto the canvas, so every warped value must be 0.
  const Overlay singular = overlay(poses[2], 0);
  for (float v : singular.warped) ASSERT_EQ(v, 0.0f);
}

// The spline warp's pipeline label appears in gpu.labels once it has run. The test uses that label
// to tell whether the overlay ran the spline.
TEST_F(Canvas, SplineRunsOnlyForNonNegligibleControlPoints) {
  Aligner& a = *alignerOf(handle);
  // A 4 x 4 grid has 16 control points, each an (x, y) pair, hence the 32 floats below.
  test::configure(handle, R"({"ffd":true,"ffd_grid":4})");
  const double pose[9] = {1, 0, 3, 0, 1, 2, 0, 0, 1};
  const Overlay plain = overlay(pose, 0);
  const std::string label(warpFfdLabel(a.engine.half));
  std::vector<float> points(32, 0.0f);
  struct Case {
    float value;
    bool spline;
  };
  // 1e-13 must count as negligible and 1e-11 must not; zero must not run the spline either.
  for (const Case c : {Case{0.0f, false}, Case{1e-13f, false}, Case{1e-11f, true}}) {
    points[7] = c.value;
    ASSERT_EQ(pm_set_ffd(handle, points.data(), points.size()), 0);
    // Labels persist once created, so a label left by an earlier case still counts as present.
    const bool before = a.gpu.labels.count(label) != 0;
    const Overlay o = overlay(pose, 0);
    EXPECT_EQ(a.gpu.labels.count(label) != 0, c.spline || before) << c.value;
    if (!c.spline) {
      EXPECT_EQ(o.warped, plain.warped) << c.value;
    }
  }
  // A uniform displacement of (0.1, -0.05) half-image units moves the moving
  // image's content: with the lattice on the fixed image (the default), canvas
  // pixel p reads the moving image at H^-1(p + d).
  const double dx = 0.1 * 120 / 2, dy = -0.05 * 90 / 2;
  const double shifted[9] = {1, 0, 3 - dx, 0, 1, 2 - dy, 0, 0, 1};
  points[7] = 0.0f;
  ASSERT_EQ(pm_set_ffd(handle, points.data(), points.size()), 0);
  const Overlay expected = overlay(shifted, 0);
  for (uint32_t i = 0; i < 16; ++i) {
    points[2 * i] = 0.1f;
    points[2 * i + 1] = -0.05f;
  }
  ASSERT_EQ(pm_set_ffd(handle, points.data(), points.size()), 0);
  const Overlay moved = overlay(pose, 0);
  double worst = 0;
  for (int64_t fy = 0; fy < 90; ++fy) {
    for (int64_t fx = 0; fx < 120; ++fx) {
      // Fixed-frame pixels away from the moving image's border.
      const double mx = fx - (3 - dx), my = fy - (2 - dy);
      // Pixels within one pixel of the moving image's edge are skipped, where the spline and plain
      // paths may sample the border differently.
      if (mx < 1 || my < 1 || mx > 98 || my > 78) continue;
      // The fixed pixel is turned into a canvas index by subtracting each overlay's own origin,
      // because the two canvases may differ.
      const float got = moved.warped[(fy - moved.g.origin_y) * moved.g.width + fx - moved.g.origin_x];
      const float want =
          expected.warped[(fy - expected.g.origin_y) * expected.g.width + fx - expected.g.origin_x];
      worst = std::max(worst, double(std::fabs(got - want)));
    }
  }
  EXPECT_LT(worst, 2e-3);
  // Zeroing the points and turning the spline off restores the shared handle for the other tests
  // in this suite.
  std::fill(points.begin(), points.end(), 0.0f);
  ASSERT_EQ(pm_set_ffd(handle, points.data(), points.size()), 0);
  test::configure(handle, R"({"ffd":false})");
}

// Uses its own handle so that giant images never reach the shared suite handle.
TEST(CanvasLimits, CanvasBeyondTheDeviceIsRefusedCleanly) {
  PmAligner* handle = test::createHandle();
  ASSERT_NE(handle, nullptr);
  // Long thin images: a pose scaling by 1000 about the middle asks for a
  // 12000 x 7000 canvas (clamped to twice the longest side each way), more
  // texels than one binding of this device holds.
  const std::vector<float> strip = test::syntheticImage(3000, 8);
  ASSERT_EQ(pm_set_image(handle, 0, strip.data(), 3000, 8), 0);
  ASSERT_EQ(pm_set_image(handle, 1, strip.data(), 3000, 8), 0);
  const double huge[9] = {1000, 0, -1500000, 0, 1000, -4000, 0, 0, 1};
  PmCanvasGeometry g{};
  ASSERT_EQ(pm_canvas(handle, huge, 0, &g), 0);
  // The corners' y run from -4000 to 3000, inside the clamp, which gives 7000. The x range of
  // about three million is clamped to 12000.
  EXPECT_EQ(g.width, 12000u);
  EXPECT_EQ(g.height, 7000u);
  const uint64_t n = uint64_t(g.width) * g.height;
  // This is the test's precondition. Without a canvas beyond the binding limit, the refusal below
  // would not be exercised.
  ASSERT_GT(2 * n, alignerOf(handle)->gpu.maxStorageBufferBindingSize);
  // Left untouched (and so never paged in) unless something writes them.
  std::unique_ptr<float[]> warped(new float[n]), pasted(new float[n]);
  // The arrays are large enough, so the refusal comes from the device limit, not from
  // BufferTooSmall.
  EXPECT_EQ(pm_overlay(handle, huge, 0, &g, warped.get(), pasted.get(), n), -1);
  EXPECT_EQ(test::takeError(handle), "overlay: DeviceLimit");
  // Nothing reached WebGPU: the next overlay works and no error text is pending.
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // The identity canvas of this handle is far smaller than n, so the same arrays suffice.
  EXPECT_EQ(pm_overlay(handle, identity, 0, &g, warped.get(), pasted.get(), n), 0);
  EXPECT_EQ(test::takeError(handle), "");
  pm_destroy(handle);
}

}  // namespace
}  // namespace pm
