/*
 * Checks displacementField, writeDisplacement, evalFfdAt and checkWarpFinite against a separate
 * double-precision model of the warp. Reference inverts the 3x3 pose through its adjugate and
 * evaluates a cubic B-spline over a g x g lattice of offsets given as fractions of the half frame.
 * referenceField combines the two per fixed pixel in the three modes a snapshot selects: pose
 * only, spline on the fixed frame before the inverse pose, or spline on the moving frame after it.
 * The tests compare exported fields with this model and cover exact whole-pixel shifts, pixels the
 * inverse pose sends to infinity, the spline's border behaviour, the refusal of non-finite or
 * singular poses, and undersized buffers.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "export/displacement.h"

namespace pm {
namespace {

// An independent f64 evaluation of the warp: the inverse by the adjugate, the
// spline through the cubic B-spline kernel with the lattice's border repeated.
struct Reference {
  // The pose inverse, row-major, divided by the determinant.
  double Hinv[9];
  std::vector<float> lattice;
  uint32_t g;

  explicit Reference(const WarpSnapshot& warp)
      : lattice(warp.lattice.begin(), warp.lattice.end()), g(warp.g) {
    const double* a = warp.H;
    // C holds the cofactors; transposing it at 311 gives the adjugate, and det is the expansion
    // along the first row.
    double C[9] = {a[4] * a[8] - a[5] * a[7], a[5] * a[6] - a[3] * a[8], a[3] * a[7] - a[4] * a[6],
                   a[2] * a[7] - a[1] * a[8], a[0] * a[8] - a[2] * a[6], a[1] * a[6] - a[0] * a[7],
                   a[1] * a[5] - a[2] * a[4], a[2] * a[3] - a[0] * a[5], a[0] * a[4] - a[1] * a[3]};
    double det = a[0] * C[0] + a[1] * C[1] + a[2] * C[2];
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) Hinv[3 * r + c] = C[3 * c + r] / det;
  }

  // Cubic B-spline basis: 2/3 at 0, 1/6 at 1 and 0 from 2 on. Any four consecutive nodes get
  // weights that sum to 1.
  static double kernel(double t) {
    t = std::fabs(t);
    if (t < 1) return 2.0 / 3.0 - t * t + t * t * t / 2;
    if (t < 2) return (2 - t) * (2 - t) * (2 - t) / 6;
    return 0;
  }

  // Spline displacement in pixels at 0-based (x, y) of a W x H frame.
  void spline(double x, double y, double W, double H, double& dx, double& dy) const {
    dx = dy = 0;
    // Points outside [0, W-1] x [0, H-1] get no displacement.
    if (x < 0 || y < 0 || x > W - 1 || y > H - 1) return;
    // Maps pixels onto lattice coordinates so that 0 is node 0 and W-1 is node g-1; W = 56, g = 5,
    // x = 55 gives u = 4.
    double u = x * (g - 1) / (W - 1), v = y * (g - 1) / (H - 1);
    // Only the four nodes from floor - 1 to floor + 2 carry weight. Indices outside the lattice
    // are clamped, which repeats the border nodes.
    for (int row = static_cast<int>(std::floor(v)) - 1; row <= std::floor(v) + 2; ++row)
      for (int col = static_cast<int>(std::floor(u)) - 1; col <= std::floor(u) + 2; ++col) {
        int r = std::clamp(row, 0, static_cast<int>(g) - 1), c = std::clamp(col, 0, static_cast<int>(g) - 1);
        double weight = kernel(u - col) * kernel(v - row);
        // Lattice values are fractions of the half frame: 0.06 at W = 56 moves 1.68 pixels.
        dx += weight * lattice[2 * (r * g + c)] * W / 2;
        dy += weight * lattice[2 * (r * g + c) + 1] * H / 2;
      }
  }

  // 0-based moving position of 1-based fixed point (x, y) under the inverse pose.
  bool pull(double x, double y, double& mx, double& my) const {
    // The pose works on 1-based coordinates; subtracting 1 gives 0-based moving positions.
    double z = Hinv[6] * x + Hinv[7] * y + Hinv[8];
    // A near-zero denominator returns false and leaves mx and my unchanged, still NaN in
    // referenceField.
    if (std::fabs(z) < 1e-12) return false;
    mx = (Hinv[0] * x + Hinv[1] * y + Hinv[2]) / z - 1;
    my = (Hinv[3] * x + Hinv[4] * y + Hinv[5]) / z - 1;
    return true;
  }
};

// Yields one (dx, dy) pair per fixed pixel in row-major order: moving position minus fixed
// position, or 0 where the position is not finite.
std::vector<double> referenceField(const WarpSnapshot& warp) {
  Reference ref(warp);
  std::vector<double> field;
  for (uint32_t i = 0; i < warp.fixedHeight; ++i)
    for (uint32_t j = 0; j < warp.fixedWidth; ++j) {
      double mx = NAN, my = NAN, dx, dy;
      if (!warp.splineOn()) {
        ref.pull(j + 1.0, i + 1.0, mx, my);
      } else if (warp.onMoving) {
        if (ref.pull(j + 1.0, i + 1.0, mx, my)) {
          ref.spline(mx, my, warp.movingWidth, warp.movingHeight, dx, dy);
          mx += dx;
          my += dy;
        }
      } else {
        // The spline displaces the fixed pixel first and the inverse pose is applied after; pull's
        // result is ignored because a failure leaves NaN, which becomes 0.
        ref.spline(j, i, warp.fixedWidth, warp.fixedHeight, dx, dy);
        ref.pull(j + 1 + dx, i + 1 + dy, mx, my);
      }
      field.push_back(std::isfinite(mx) ? mx - j : 0);
      field.push_back(std::isfinite(my) ? my - i : 0);
    }
  return field;
}

std::vector<float> field(const WarpSnapshot& warp) {
  // The -12345 fill makes any entry that displacementField leaves unwritten fail the comparison.
  std::vector<float> out(2 * warp.fixedWidth * warp.fixedHeight, -12345.0f);
  displacementField(warp, out.data());
  return out;
}

// The moving frame (56 x 44) and fixed frame (48 x 40) differ, so a mix-up of the two frames shows
// in the results.
WarpSnapshot smallWarp(const double H[9]) {
  WarpSnapshot warp;
  std::copy(H, H + 9, warp.H);
  warp.movingWidth = 56;
  warp.movingHeight = 44;
  warp.fixedWidth = 48;
  warp.fixedHeight = 40;
  return warp;
}

std::vector<float> randomLattice(uint32_t g, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-0.06f, 0.06f);
  std::vector<float> lattice(2 * g * g);
  for (float& v : lattice) v = value(random);
  return lattice;
}

// A mild projective pose whose nonzero bottom row makes the denominator vary per pixel.
const double kProjective[9] = {1.04, 0.07, -3.5, -0.05, 0.97, 2.25, 1.5e-3, -1.2e-3, 1};

TEST(DisplacementField, MatchesAnF64EvaluationOfPoseAndSpline) {
  std::vector<float> lattice = randomLattice(5, 17);
  struct Case {
    const char* name;
    bool spline, onMoving;
  } cases[] = {
      {"pose only", false, false},
      {"spline on the fixed image", true, false},
      {"spline on the moving image", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WarpSnapshot warp = smallWarp(kProjective);
    warp.g = 5;
    if (c.spline) warp.lattice = lattice;
    warp.onMoving = c.onMoving;
    std::vector<float> got = field(warp);
    std::vector<double> want = referenceField(warp);
    ASSERT_EQ(got.size(), want.size());
    double largestSplineEffect = 0;
    // The pose-only field, used to measure how much the spline adds.
    std::vector<double> poseOnly = referenceField(smallWarp(kProjective));
    for (size_t k = 0; k < got.size(); ++k) {
      // Both sides are f64 up to the final rounding to f32.
      ASSERT_NEAR(got[k], want[k], 4e-7 * std::max(1.0, std::fabs(want[k]))) << "value " << k;
      largestSplineEffect = std::max(largestSplineEffect, std::fabs(want[k] - poseOnly[k]));
    }
    if (c.spline) {
      // Proves that the comparison is sensitive to the spline at all.
      EXPECT_GT(largestSplineEffect, 0.5);  // the lattice really moves pixels
    }
  }
}

TEST(DisplacementField, ExactCases) {
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // The shift maps moving to fixed by (+3, -2), so each fixed pixel pulls from (x - 3, y + 2), a
  // displacement of (-3, 2).
  const double shift[9] = {1, 0, 3, 0, 1, -2, 0, 0, 1};
  std::vector<float> zeros(2 * 4 * 4, 0.0f);
  struct Case {
    const char* name;
    const double* H;
    bool zeroSpline, onMoving;
    float dx, dy;
  } cases[] = {
      {"identity", identity, false, false, 0, 0},
      {"whole-pixel shift", shift, false, false, -3, 2},
      {"whole-pixel shift, zero spline on the fixed image", shift, true, false, -3, 2},
      {"whole-pixel shift, zero spline on the moving image", shift, true, true, -3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WarpSnapshot warp = smallWarp(c.H);
    if (c.zeroSpline) warp.lattice = zeros;
    warp.onMoving = c.onMoving;
    std::vector<float> out = field(warp);
    for (size_t k = 0; k < out.size(); k += 2) {
      // Exact equality holds because an integer shift with a zero spline involves no rounding.
      ASSERT_EQ(out[k], c.dx) << "pixel " << k / 2;
      ASSERT_EQ(out[k + 1], c.dy) << "pixel " << k / 2;
    }
  }
}

TEST(DisplacementField, PixelsSentToInfinityGetZero) {
  // The inverse pose's denominator 0.05 x - 1 vanishes on fixed column x = 20
  // (1-based), so that column has no moving position.
  const double Hinv[9] = {1, 0, 0, 0, 1, 0, 0.05, 0, -1};
  WarpSnapshot warp = smallWarp(Hinv);
  // Hinv is its own inverse up to scale (a projective involution).
  for (double& h : warp.H) h = -h;
  // The pose is invertible, so the export takes it: only that column is 0.
  std::vector<float> out(2 * warp.fixedWidth * warp.fixedHeight, 7.0f);
  ASSERT_EQ(writeDisplacement(warp, out.data(), out.size()), Error::Ok);
  std::vector<double> want = referenceField(warp);
  for (uint32_t i = 0; i < warp.fixedHeight; ++i)
    for (uint32_t j = 0; j < warp.fixedWidth; ++j) {
      size_t at = 2 * (i * warp.fixedWidth + j);
      // Index j = 19 is 0-based for the 1-based column 20, where 0.05 * 20 - 1 = 0.
      if (j == 19) {
        EXPECT_EQ(out[at], 0.0f);
        EXPECT_EQ(out[at + 1], 0.0f);
      } else {
        EXPECT_TRUE(std::isfinite(out[at]) && std::isfinite(out[at + 1]));
        // Only dx is compared with the model here; for dy the test only requires a finite value.
        EXPECT_NEAR(out[at], want[at], 1e-6 * std::max(1.0, std::fabs(want[at])));
      }
    }
}

TEST(EvalFfdAt, BorderRepeatsAndFrameLimits) {
  const uint32_t g = 4;
  std::vector<float> lattice = randomLattice(g, 5);
  const double W = 31, H = 21;
  auto P = [&](int row, int col, int axis) { return static_cast<double>(lattice[2 * (row * g + col) + axis]); };
  // At a corner pixel the weights along each axis are 5/6 on the corner node and
  // 1/6 on its neighbour: the spline approximates, it does not interpolate.
  for (int axis = 0; axis < 2; ++axis) {
    double half = axis == 0 ? W / 2 : H / 2;
    // At u = 0 the nodes -1, 0, 1 get 1/6, 2/3 and 1/6, and node -1 is clamped onto 0. That gives
    // 5/6 and 1/6 per axis, and 25, 5, 5 and 1 over 36 in two dimensions.
    double origin = (25 * P(0, 0, axis) + 5 * P(0, 1, axis) + 5 * P(1, 0, axis) + P(1, 1, axis)) / 36 * half;
    double last = (P(2, 2, axis) + 5 * P(2, 3, axis) + 5 * P(3, 2, axis) + 25 * P(3, 3, axis)) / 36 * half;
    PixelOffset atOrigin = evalFfdAt(0, 0, lattice, g, g, W, H);
    PixelOffset atLast = evalFfdAt(W - 1, H - 1, lattice, g, g, W, H);
    EXPECT_NEAR(axis == 0 ? atOrigin.dx : atOrigin.dy, origin, 1e-12);
    EXPECT_NEAR(axis == 0 ? atLast.dx : atLast.dy, last, 1e-12);
  }
  struct Outside {
    double x, y;
    uint32_t gx;
  } outside[] = {{-0.001, 5, g}, {5, -0.5, g}, {W - 1 + 1e-9, 5, g}, {5, H, g}, {NAN, 5, g}, {5, 5, 1}};
  for (const Outside& o : outside) {
    PixelOffset d = evalFfdAt(o.x, o.y, lattice, o.gx, g, W, H);
    EXPECT_EQ(d.dx, 0);
    EXPECT_EQ(d.dy, 0);
  }
}

// checkWarpFinite and writeDisplacement must give the same verdict, and a refused warp writes
// nothing.
TEST(DisplacementField, NonFiniteWarpsAreRefused) {
  std::vector<float> lattice(2 * 4 * 4, 0.0f);
  using Pose = std::array<double, 9>;
  const Pose projective = {kProjective[0], kProjective[1], kProjective[2], kProjective[3], kProjective[4],
                           kProjective[5], kProjective[6], kProjective[7], kProjective[8]};
  Pose nanPose = projective, infinitePose = projective;
  nanPose[4] = NAN;
  infinitePose[6] = INFINITY;
  // Both singular poses have determinant 0 because rows (1, 2) and (2, 4) are proportional. The
  // nearly singular one has determinant 1e-9, which is still accepted.
  struct Case {
    const char* name;
    Pose H;
    int latticeEntry;  // set to NaN; -1: none
    bool spline;
    Error want;
  } cases[] = {
      {"finite", projective, -1, true, Error::Ok},
      {"NaN in the pose", nanPose, -1, false, Error::InvalidArgument},
      {"infinity in the pose", infinitePose, -1, true, Error::InvalidArgument},
      // A singular pose has no inverse: refused rather than a field of zeros.
      {"singular affine pose", {1, 2, 0, 2, 4, 0, 0, 0, 1}, -1, false, Error::InvalidArgument},
      {"singular projective pose", {1, 2, 0, 2, 4, 0, 1e-3, 0, 1}, -1, false, Error::InvalidArgument},
      {"singular pose, spline on", {1, 2, 0, 2, 4, 0, 0, 0, 1}, -1, true, Error::InvalidArgument},
      {"nearly singular but invertible", {1, 2, 0, 2, 4 + 1e-9, 0, 0, 0, 1}, -1, false, Error::Ok},
      {"NaN in the active lattice", projective, 31, true, Error::InvalidArgument},
      {"NaN in the lattice with the spline off", projective, 0, false, Error::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WarpSnapshot warp = smallWarp(c.H.data());
    std::vector<float> values = lattice;
    if (c.latticeEntry >= 0) values[c.latticeEntry] = NAN;
    // With the spline off no lattice is attached, so the NaN at entry 0 never reaches the warp.
    if (c.spline) warp.lattice = values;
    EXPECT_EQ(checkWarpFinite(warp), c.want);
    std::vector<float> out(2 * 48 * 40, 7.0f);
    EXPECT_EQ(writeDisplacement(warp, out.data(), out.size()), c.want);
    if (c.want != Error::Ok) {
      EXPECT_EQ(out[0], 7.0f) << "nothing written on failure";
    }
  }
}

// The field needs 2 * 48 * 40 = 3840 floats. One short gives BufferTooSmall with nothing written,
// and null gives InvalidArgument even with enough capacity.
TEST(DisplacementField, CapacityMustHoldTheWholeField) {
  WarpSnapshot warp = smallWarp(kProjective);
  const uint64_t needed = 2 * 48 * 40;
  std::vector<float> out(needed, 7.0f);
  EXPECT_EQ(writeDisplacement(warp, out.data(), needed - 1), Error::BufferTooSmall);
  for (float v : out) ASSERT_EQ(v, 7.0f);
  EXPECT_EQ(writeDisplacement(warp, nullptr, needed), Error::InvalidArgument);
  EXPECT_EQ(writeDisplacement(warp, out.data(), needed), Error::Ok);
  EXPECT_EQ(out, field(warp));
}

}  // namespace
}  // namespace pm
