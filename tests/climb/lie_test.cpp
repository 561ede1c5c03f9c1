// The pose algebra: its worked facts on the host, and the f32 twins of lie.wgsl
// against the f64 host functions on a table of tangents; the step ladders and
// the improvement rule.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "climb/lie.h"
#include "core/pose.h"
#include "core/shaders.h"
#include "fixture.h"
#include "support/device.h"

namespace pm::test {
namespace {

// Every algebra test runs once per group, homography and affine.
constexpr PoseGroup kGroups[] = {PoseGroup::homography, PoseGroup::affine};

// The largest absolute value among the first n entries; the tolerances below scale with it.
double maxAbs(const double* a, int n) {
  double m = 0;
  for (int k = 0; k < n; ++k) m = std::max(m, std::fabs(a[k]));
  return m;
}

// A tangent shift of one moves the pose by half the fixed image's size: x = 1 at width 100 gives a
// shift of 50, and y = 1 at height 80 gives 40.
TEST(PoseAlgebra, ShiftOfOneMovesHalfTheFixedImage) {
  for (PoseGroup group : kGroups) {
    const double x[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    double h[9];
    composeN(h, kIdentity, x, group, 100, 80);
    const double expected[9] = {1, 0, 50, 0, 1, 0, 0, 0, 1};
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(h[k], expected[k], 1e-12) << k;
    const double y[8] = {0, 1, 0, 0, 0, 0, 0, 0};
    composeN(h, kIdentity, y, group, 100, 80);
    EXPECT_NEAR(h[5], 40, 1e-12);
  }
}

// x[3] = log 2 doubles both scales. The centre of the 1-based pixels, ((100 + 1)/2, (60 + 1)/2) =
// (50.5, 30.5), stays fixed, so h[2] must be 50.5 - 2 * 50.5 = -50.5.
TEST(PoseAlgebra, LogScaleDoublesAboutTheFixedCentre) {
  for (PoseGroup group : kGroups) {
    const double x[8] = {0, 0, 0, std::log(2.0), 0, 0, 0, 0};
    double h[9];
    composeN(h, kIdentity, x, group, 100, 60);
    EXPECT_NEAR(h[0], 2, 1e-12);
    EXPECT_NEAR(h[4], 2, 1e-12);
    // The centre pixel (50.5, 30.5) stays where it is.
    EXPECT_NEAR(h[0] * 50.5 + h[2], 50.5, 1e-10);
    EXPECT_NEAR(h[4] * 30.5 + h[5], 30.5, 1e-10);
    EXPECT_NEAR(h[8], 1, 1e-15);
  }
}

// hat followed by vee returns the tangent; in the affine group only the first parameterCount
// entries come back, and the rest read zero.
TEST(PoseAlgebra, VeeUndoesHat) {
  const double x[8] = {0.3, -0.2, 0.1, 0.05, -0.04, 0.02, 0.001, -0.002};
  for (PoseGroup group : kGroups) {
    double a[9], back[8];
    hat(group, x, a);
    vee(group, a, back);
    const uint32_t used = parameterCount(group);
    for (uint32_t k = 0; k < 8; ++k) EXPECT_NEAR(back[k], k < used ? x[k] : 0.0, 1e-15) << k;
  }
}

// The homography start carries perspective entries and the affine start does not, because the
// affine group drops them. Stepping by x and then by -x returns to the start within 1e-12.
TEST(PoseAlgebra, StepAndItsNegationCancel) {
  const double h0[9] = {1.1, 0.05, 3, -0.04, 0.95, -2, 0, 0, 1};
  const double h0p[9] = {1.1, 0.05, 3, -0.04, 0.95, -2, 1e-4, -2e-4, 1};
  const double x[8] = {0.2, -0.1, 0.3, 0.1, -0.05, 0.07, 0.01, 0.02};
  for (PoseGroup group : kGroups) {
    const double* start = group == PoseGroup::homography ? h0p : h0;
    double there[9], back[9], minus[8];
    for (int k = 0; k < 8; ++k) minus[k] = -x[k];
    composeN(there, start, x, group, 120, 90);
    composeN(back, there, minus, group, 120, 90);
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(back[k], start[k], 1e-12) << k;
  }
}

// Even from a pose with perspective, and with nonzero px and py in the step, the affine result has
// the last row 0 0 1.
TEST(PoseAlgebra, AffineGroupKeepsTheLastRow) {
  const double perspective[9] = {1, 0.1, 2, 0, 1, 3, 0.01, 0.02, 2};
  const double x[8] = {0.1, 0.2, 0.3, 0.1, 0.2, 0.1, 0.5, 0.5};
  double h[9];
  composeN(h, perspective, x, PoseGroup::affine, 64, 64);
  EXPECT_EQ(h[6], 0);
  EXPECT_EQ(h[7], 0);
  EXPECT_EQ(h[8], 1);
  // A zero step only renormalises (homography) or drops the perspective (affine).
  const double zero[8] = {};
  // A zero homography step divides the pose by its last entry, here 2, so every entry is halved.
  composeN(h, perspective, zero, PoseGroup::homography, 64, 64);
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(h[k], perspective[k] / 2, 1e-15) << k;
  // px and py do nothing in the affine group.
  const double onlyPerspective[8] = {0, 0, 0, 0, 0, 0, 0.3, -0.4};
  composeN(h, kIdentity, onlyPerspective, PoseGroup::affine, 64, 64);
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(h[k], kIdentity[k], 1e-15) << k;
}

// A last entry of 1e-13 is left as it is rather than divided by, which would turn h[0] into 1e13;
// the affine group instead sets it to 1.
TEST(PoseAlgebra, NearZeroLastEntryIsNotDividedBy) {
  const double flat[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1e-13};
  double h[9];
  const double zero[8] = {};
  composeN(h, flat, zero, PoseGroup::homography, 64, 64);
  EXPECT_NEAR(h[0], 1, 1e-15);
  EXPECT_NEAR(h[8], 1e-13, 1e-25);
  composeN(h, flat, zero, PoseGroup::affine, 64, 64);
  EXPECT_EQ(h[8], 1);
  EXPECT_NEAR(h[0], 1, 1e-15);
}

// The table fits halving until the value is at most 0.5, capped at ten: 0.6/2 = 0.3 needs 1, 1.0/2
// = 0.5 needs 1, 1.01/2 = 0.505 needs 2, 3/8 = 0.375 needs 3, and 1e6 stops at 10.
TEST(PoseAlgebra, SquaringsFollowTheLargestEntry) {
  const struct {
    double n;
    uint32_t squarings;
  } cases[] = {{0, 0}, {0.5, 0}, {0.6, 1}, {1.0, 1}, {1.01, 2}, {3, 3}, {1e6, 10}};
  for (const auto& c : cases) EXPECT_EQ(expm3Squarings(c.n), c.squarings) << c.n;
}

TEST(PoseAlgebra, ExponentialOfARotationGenerator) {
  // 2.5 needs three squarings, since 2.5/8 = 0.3125; the result must still be the rotation by 2.5
  // radians.
  const double theta = 2.5;  // large enough for squarings
  const double a[9] = {0, -theta, 0, theta, 0, 0, 0, 0, 0};
  double e[9];
  expm3(a, e);
  const double expected[9] = {std::cos(theta), -std::sin(theta), 0, std::sin(theta),
                              std::cos(theta), 0, 0, 0, 1};
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(e[k], expected[k], 1e-12) << k;
}

// Image sizes of 0 give exactly the pose that sizes of 1 give, so half-size scaling never divides
// by zero.
TEST(PoseAlgebra, SizesBelowOneCountAsOne) {
  const double x[8] = {1, 1, 0, 0, 0, 0, 0, 0};
  double zero[9], one[9];
  composeN(zero, kIdentity, x, PoseGroup::homography, 0, 0);
  composeN(one, kIdentity, x, PoseGroup::homography, 1, 1);
  for (int k = 0; k < 9; ++k) EXPECT_EQ(zero[k], one[k]);
}

// ---- the f32 twins ----

// Per case: H0 (9), x (8); written back: composeN (9), expm3(hat(x)) (9),
// vee(hat(x)) (8), invM(H0) (9).
constexpr uint32_t kCaseFloats = 64;
// Prepended to lie.wgsl and run with one thread per case, each case owns 64 floats: h0 at 0..8 and
// x at 9..16 in, then composeN at 17..25, expm3 at 26..34, vee at 35..42 and invM at 43..51 out.
// One 64-wide workgroup serves at most 64 cases.
constexpr const char* kProbe = R"(
struct ProbeUniform { count: u32, homog: u32, w: f32, h: f32 }
@group(0) @binding(0) var<uniform> pu: ProbeUniform;
@group(0) @binding(1) var<storage, read_write> io: array<f32>;

@compute @workgroup_size(64)
fn probe(@builtin(global_invocation_id) g: vec3<u32>) {
  let c = g.x;
  if (c >= pu.count) { return; }
  let o = 64u * c;
  let homog = pu.homog == 1u;
  var h0: array<f32, 9>;
  var x: array<f32, 8>;
  for (var k = 0u; k < 9u; k++) { h0[k] = io[o + k]; }
  for (var k = 0u; k < 8u; k++) { x[k] = io[o + 9u + k]; }
  let composed = composeN(h0, x, homog, pu.w, pu.h);
  let e = expm3(hat(x, homog));
  let back = vee(hat(x, homog), homog);
  let inverse = fromM(invM(toM(h0)));
  for (var k = 0u; k < 9u; k++) {
    io[o + 17u + k] = composed[k];
    io[o + 26u + k] = e[k];
    io[o + 43u + k] = inverse[k];
  }
  for (var k = 0u; k < 8u; k++) { io[o + 35u + k] = back[k]; }
}
)";

// One probe input: a start pose and an eight-entry tangent, both already rounded to f32.
struct TwinCase {
  double h0[9];
  double x[8];
};

// Builds the probe pipeline and writes the cases in the probe's layout. It dispatches one
// workgroup, with the uniform giving the case count, group flag and image size and the buffer at
// binding 1, then queues a read-back, syncs, releases the buffer and returns the raw floats.
std::vector<float> runProbe(const std::vector<TwinCase>& cases, PoseGroup group, float w, float h) {
  Aligner& aligner = sharedAligner();
  Gpu& gpu = aligner.gpu;
  const std::string source = std::string(kProbe) + std::string(embeddedShader("lie.wgsl"));
  uint32_t id = 0;
  EXPECT_EQ(gpu.pipeline("test/lie_probe", source, "probe", id), Error::Ok);
  std::vector<float> io(kCaseFloats * cases.size(), 0.0f);
  for (size_t c = 0; c < cases.size(); ++c) {
    for (int k = 0; k < 9; ++k) io[kCaseFloats * c + k] = float(cases[c].h0[k]);
    for (int k = 0; k < 8; ++k) io[kCaseFloats * c + 9 + k] = float(cases[c].x[k]);
  }
  BufferHandle buffer = gpu.createBuffer(io.size() * sizeof(float));
  gpu.upload(buffer.slot, io.data(), io.size() * sizeof(float));
  const struct {
    uint32_t count, homog;
    float w, h;
  } uniform{uint32_t(cases.size()), group == PoseGroup::homography ? 1u : 0u, w, h};
  dispatchWithUniform(gpu, id, {1, 1, 1}, &uniform, sizeof uniform, {{1, buffer.slot, 0, 0}});
  gpu.readBack(buffer.slot, 0, io.data(), io.size() * sizeof(float));
  EXPECT_EQ(gpu.sync(), Error::Ok);
  gpu.release(buffer);
  return io;
}

// Tangents from tiny to large, on both sides of the squaring threshold (the
// largest entry of hat(x) at 0.49, 0.51 and well beyond).
std::vector<TwinCase> twinCases() {
  // A tilted start pose with small perspective entries exercises composeN and invM away from the
  // identity.
  const double tilted[9] = {1.05, -0.08, 4.5, 0.07, 0.98, -3.25, 2e-4, -1e-4, 1};
  // The largest entry of hat(x) runs from 1e-6 through 0.49 and 0.51, around the 0.5 squaring
  // threshold, up to 3, which needs several squarings.
  const double xs[][8] = {
      {1e-6, -2e-6, 3e-7, 1e-6, -1e-6, 2e-6, 1e-8, -1e-8},
      {0.01, 0.02, -0.03, 0.01, 0.005, -0.004, 0.001, 0.002},
      {0.49, 0, 0, 0, 0, 0, 0, 0},
      {0.51, 0, 0, 0, 0, 0, 0, 0},
      {0.3, -0.4, 0.45, 0.2, 0.1, -0.05, 0.02, -0.03},
      {0, 0, 0.6, 0, 0, 0, 0, 0},
      {0.8, -1.2, 1.5, 0.9, -0.4, 0.3, 0.1, 0.05},
      {2.0, 1.5, -3.0, 1.2, 0.5, -0.7, 0.2, -0.1},
  };
  std::vector<TwinCase> cases;
  for (const double* h0 : {kIdentity, tilted}) {
    for (const auto& x : xs) {
      TwinCase c;
      std::copy(h0, h0 + 9, c.h0);
      std::copy(x, x + 8, c.x);
      // The GPU starts from the f32 values: so does the reference.
      for (double& v : c.h0) v = float(v);
      for (double& v : c.x) v = float(v);
      cases.push_back(c);
    }
  }
  return cases;
}

TEST(PoseAlgebraTwins, GpuAgreesWithHostToF32Rounding) {
  const std::vector<TwinCase> cases = twinCases();
  for (PoseGroup group : kGroups) {
    SCOPED_TRACE(group == PoseGroup::homography ? "homography" : "affine");
    const float w = 96, h = 72;
    const std::vector<float> io = runProbe(cases, group, w, h);
    for (size_t c = 0; c < cases.size(); ++c) {
      SCOPED_TRACE("case " + std::to_string(c));
      const float* out = io.data() + kCaseFloats * c;
      double composed[9], a[9], e[9], back[8], inverse[9];
      composeN(composed, cases[c].h0, cases[c].x, group, w, h);
      hat(group, cases[c].x, a);
      expm3(a, e);
      vee(group, a, back);
      invert3x3(cases[c].h0, inverse);
      // f32 keeps about 7 digits of the largest value met: the pose's entries, or
      // the pixel coordinates (up to (w + 1)/2) that destN's inverse brings in;
      // the squarings lose a few more on the largest steps.
      const double scale = std::max({1.0, maxAbs(composed, 9), 0.5 * (w + 1) * maxAbs(cases[c].h0, 9)});
      // Each squaring widens the composeN and expm3 tolerances by one more multiple of the base.
      const double composedTolerance = 1e-6 * scale * (1 + expm3Squarings(maxAbs(a, 9)));
      const double expTolerance = 3e-6 * std::max(1.0, maxAbs(e, 9)) *
                                  (1 + expm3Squarings(maxAbs(a, 9)));
      for (int k = 0; k < 9; ++k) {
        EXPECT_NEAR(out[17 + k], composed[k], composedTolerance) << "composeN " << k;
        EXPECT_NEAR(out[26 + k], e[k], expTolerance) << "expm3 " << k;
        EXPECT_NEAR(out[43 + k], inverse[k], 2e-6 * std::max(1.0, maxAbs(inverse, 9))) << "invM " << k;
      }
      // vee is checked with a relative tolerance plus 1e-6, so that near-zero entries still have
      // room.
      for (int k = 0; k < 8; ++k) EXPECT_NEAR(out[35 + k], back[k], 1e-6 * (1 + std::fabs(back[k]))) << "vee " << k;
    }
  }
}

// ---- ladders and the improvement rule ----

TEST(StepLadders, LengthsAndCounts) {
  // The table expects a step length of 0 to fall back to 0.08, step counts to be held to 2..12,
  // and ratios outside 0.2..0.95 to be clamped; a decay of 0 gives 0.5. The extra rung of the
  // second ladder uses the decay as given (0.1, 0.99, 2.0), except that 0 again becomes 0.5.
  const struct {
    double a0, decay;
    uint32_t steps;
    uint32_t count;
    double first, ratio, lastRatio;  // lastRatio: the second ladder's extra length
  } cases[] = {
      {0.08, 0.5, 7, 7, 0.08, 0.5, 0.5},  {0, 0.5, 7, 7, 0.08, 0.5, 0.5},
      {0.1, 0.5, 0, 2, 0.1, 0.5, 0.5},    {0.1, 0.5, 1, 2, 0.1, 0.5, 0.5},
      {0.1, 0.5, 2, 2, 0.1, 0.5, 0.5},    {0.1, 0.5, 3, 3, 0.1, 0.5, 0.5},
      {0.1, 0.5, 50, 12, 0.1, 0.5, 0.5},  {0.1, 0.1, 5, 5, 0.1, 0.2, 0.1},
      {0.1, 0.99, 5, 5, 0.1, 0.95, 0.99}, {0.1, 0, 5, 5, 0.1, 0.5, 0.5},
      {0.1, 2.0, 4, 4, 0.1, 0.95, 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a0) + " " + std::to_string(c.decay) + " " + std::to_string(c.steps));
    // The last argument is the fallback first length used when a0 is 0.
    const StepLadder ladder = stepLadder(c.a0, c.decay, c.steps, 0.08);
    ASSERT_EQ(ladder.count, c.count);
    EXPECT_DOUBLE_EQ(ladder.lengths[0], c.first);
    for (uint32_t k = 1; k < ladder.count; ++k) {
      EXPECT_NEAR(ladder.lengths[k], ladder.lengths[k - 1] * c.ratio, 1e-15);
    }
    const StepLadder second = extendedLadder(ladder, c.decay);
    ASSERT_EQ(second.count, c.count + 1);
    for (uint32_t k = 0; k < ladder.count; ++k) EXPECT_EQ(second.lengths[k], ladder.lengths[k]);
    // The extended ladder keeps every rung and appends one more, e.g. for 7 rungs at 0.08 and
    // ratio 0.5 it adds 0.08 * 0.5^6 * 0.5.
    EXPECT_NEAR(second.lengths[c.count], ladder.lengths[c.count - 1] * c.lastRatio, 1e-15);
  }
}

TEST(ImprovementRule, NeedsMoreThanTheMargin) {
  const struct {
    double candidate, current;
    bool improves;
  } cases[] = {
      {1000.002, 1000, true},     {1000.0009, 1000, false},
      {-999.9989, -1000, true},   {-999.9991, -1000, false}, {2e-12, 0, true},
      {1e-12, 0, false},          {-3.0e38, -3.0e38, false}, {1.0, -3.0e38, true},
      {std::nan(""), 0, false},   {1.0, std::nan(""), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(improves(c.candidate, c.current), c.improves) << c.candidate << " vs " << c.current;
  }
}

}  // namespace
}  // namespace pm::test
