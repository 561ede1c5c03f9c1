// pm_gradient and pm_ffd_gradient against central differences of pm_score on
// smooth images, the shape of the Gauss-Newton matrix, and the edge cases of
// both exports.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "fixture.h"

namespace pm::test {
namespace {

struct MetricCase {
  const char* name;
  const char* settings;
};

const MetricCase kMetrics[] = {
    {"smi global", R"({"metric":"smi","exact":false})"},
    {"smi exact", R"({"metric":"smi","exact":true})"},
    {"smi exact, one direction", R"({"metric":"smi","exact":true,"symmetric":false})"},
    {"smi_edge", R"({"metric":"smi_edge"})"},
    {"e4", R"({"metric":"e4"})"},
    {"lmax", R"({"metric":"lmax"})"},
};

// A pose with some rotation, scale, shear and perspective.
const double kPose[9] = {1.01 * 0.99875, -0.04998, 1.3, 0.04998, 0.99 * 0.99875, -0.8,
                         1e-4,           -5e-5,    1};

double score(PmAligner* handle, const double pose[9]) {
  PmScoreResult r;
  EXPECT_EQ(pm_score(handle, pose, &r), 0) << takeError(handle);
  return r.score;
}

// Central differences along each tangent coordinate. The steps move the image
// by about 0.013 px at its border: few samples cross a bilinear cell boundary,
// where the analytic slope changes, while the f32 sums' rounding (~4e-6 of the
// score) stays small against the differences.
void centralDifferences(PmAligner* handle, const double pose[9], bool homography, uint32_t d,
                        double out[8]) {
  const double steps[8] = {5e-4, 5e-4, 5e-5, 5e-5, 5e-5, 5e-5, 1.25e-5, 1.25e-5};
  const Image& fixed = smoothFixed();
  for (uint32_t k = 0; k < d; ++k) {
    double x[8] = {}, up[9], down[9];
    x[k] = steps[k];
    stepPose(pose, x, homography, fixed.w, fixed.h, up);
    x[k] = -steps[k];
    stepPose(pose, x, homography, fixed.w, fixed.h, down);
    out[k] = (score(handle, up) - score(handle, down)) / (2 * steps[k]);
  }
}

// Smallest eigenvalue of a symmetric matrix by Jacobi rotations.
double smallestEigenvalue(std::vector<double> a, uint32_t d) {
  for (int sweep = 0; sweep < 60; ++sweep) {
    for (uint32_t p = 0; p < d; ++p) {
      for (uint32_t q = p + 1; q < d; ++q) {
        const double apq = a[p * d + q];
        if (std::fabs(apq) < 1e-300) continue;
        const double theta = (a[q * d + q] - a[p * d + p]) / (2 * apq);
        const double t = (theta >= 0 ? 1 : -1) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1), s = t * c;
        for (uint32_t k = 0; k < d; ++k) {
          const double akp = a[k * d + p], akq = a[k * d + q];
          a[k * d + p] = c * akp - s * akq;
          a[k * d + q] = s * akp + c * akq;
        }
        for (uint32_t k = 0; k < d; ++k) {
          const double apk = a[p * d + k], aqk = a[q * d + k];
          a[p * d + k] = c * apk - s * aqk;
          a[q * d + k] = s * apk + c * aqk;
        }
      }
    }
  }
  double smallest = a[0];
  for (uint32_t k = 1; k < d; ++k) smallest = std::min(smallest, a[k * d + k]);
  return smallest;
}

TEST(PoseGradient, MatchesCentralDifferencesOfTheScore) {
  PmAligner* handle = sharedHandle();
  for (const MetricCase& m : kMetrics) {
    for (bool homography : {true, false}) {
      SCOPED_TRACE(std::string(m.name) + (homography ? ", homography" : ", affine"));
      useSettings(handle, m.settings);
      configure(handle, homography ? R"({"group":"homography"})" : R"({"group":"affine"})");
      loadPair(handle, smoothMoving(), smoothFixed());
      PmGradientResult g;
      ASSERT_EQ(pm_gradient(handle, kPose, 1, &g), 0) << takeError(handle);
      const uint32_t d = homography ? 8 : 6;
      ASSERT_EQ(g.parameter_count, d);
      EXPECT_EQ(g.reserved0, 0.0);
      EXPECT_EQ(g.reserved1, 0.0);
      EXPECT_GT(g.n, 1000.0);
      EXPECT_NEAR(g.score, score(handle, kPose), 1e-9 * g.score);

      double numeric[8];
      centralDifferences(handle, kPose, homography, d, numeric);
      double largest = 0;
      for (uint32_t k = 0; k < d; ++k) largest = std::max(largest, std::fabs(g.gradient[k]));
      ASSERT_GT(largest, 100.0);
      for (uint32_t k = 0; k < d; ++k) {
        // The feature planes are sampled bilinearly, and the Sobel and Laplacian
        // planes of a 256-bin rank change slope at almost every pixel, so a
        // central difference over ±0.013 px misses the slope by up to ~1% of the
        // gradient (an f64 reference shows the same); f32 noise adds ~0.3% on the
        // perspective coordinates. Hence 2% of the largest entry.
        EXPECT_NEAR(g.gradient[k], numeric[k], 0.02 * largest) << "coordinate " << k;
      }
      for (uint32_t k = d; k < 8; ++k) EXPECT_EQ(g.gradient[k], 0.0);

      // e4 has no Gauss-Newton weight; the others give a symmetric positive
      // semidefinite matrix packed D x D.
      const bool e4 = std::string(m.name) == "e4";
      EXPECT_EQ(g.has_matrix, e4 ? 0u : 1u);
      if (e4) continue;
      std::vector<double> matrix(g.matrix, g.matrix + d * d);
      double diagonal = 0;
      for (uint32_t i = 0; i < d; ++i) {
        diagonal = std::max(diagonal, matrix[i * d + i]);
        for (uint32_t j = 0; j < d; ++j) EXPECT_EQ(matrix[i * d + j], matrix[j * d + i]);
      }
      EXPECT_GT(diagonal, 0.0);
      EXPECT_GE(smallestEigenvalue(matrix, d), -1e-6 * diagonal);
      for (uint32_t k = d * d; k < 64; ++k) EXPECT_EQ(g.matrix[k], 0.0);
    }
  }
}

TEST(PoseGradient, EdgeCases) {
  PmAligner* handle = sharedHandle();
  useSettings(handle);
  loadPair(handle, smoothMoving(), smoothFixed());
  PmGradientResult g;
  ASSERT_EQ(pm_gradient(handle, kPose, 0, &g), 0);
  EXPECT_EQ(g.has_matrix, 0u);
  for (double v : g.matrix) EXPECT_EQ(v, 0.0);

  // Too little overlap: score, gradient and (requested) matrix all zero.
  const double apart[9] = {1, 0, 300, 0, 1, 0, 0, 0, 1};
  ASSERT_EQ(pm_gradient(handle, apart, 1, &g), 0);
  EXPECT_EQ(g.score, 0.0);
  EXPECT_EQ(g.has_matrix, 1u);
  for (double v : g.gradient) EXPECT_EQ(v, 0.0);
  for (double v : g.matrix) EXPECT_EQ(v, 0.0);

  // Under ncc the gradient is smi's (ncc has none of its own).
  PmGradientResult smi, ncc;
  ASSERT_EQ(pm_gradient(handle, kPose, 1, &smi), 0);
  configure(handle, R"({"metric":"ncc"})");
  ASSERT_EQ(pm_gradient(handle, kPose, 1, &ncc), 0);
  EXPECT_EQ(std::memcmp(&smi, &ncc, sizeof smi), 0);

  PmAligner* fresh = createHandle();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(pm_gradient(fresh, kPose, 1, &g), -1);
  EXPECT_EQ(takeError(fresh), "gradient: NoImages");
  pm_destroy(fresh);
}

std::vector<float> latticeValues(uint32_t side) {
  std::vector<float> values(2 * side * side);
  for (size_t k = 0; k < values.size(); ++k) values[k] = float(0.01 * std::sin(1.3 * k));
  return values;
}

TEST(SplineGradient, MatchesCentralDifferencesOfTheScore) {
  PmAligner* handle = sharedHandle();
  const double pose[9] = {1, 0, 0.9, 0, 1, -0.6, 0, 0, 1};
  for (const MetricCase& m : kMetrics) {
    for (bool onMoving : {false, true}) {
      SCOPED_TRACE(std::string(m.name) + (onMoving ? ", on the moving image" : ", on the fixed image"));
      useSettings(handle, m.settings);
      configure(handle, onMoving ? R"({"ffd":true,"ffd_source":true})" : R"({"ffd":true})");
      loadPair(handle, smoothMoving(), smoothFixed());
      std::vector<float> values = latticeValues(4);
      setLattice(handle, values);
      double splineScore = 0;
      std::vector<double> gradient(32);
      ASSERT_EQ(pm_ffd_gradient(handle, pose, &splineScore, gradient.data(), gradient.size()), 0)
          << takeError(handle);
      EXPECT_NEAR(splineScore, score(handle, pose), 1e-9 * splineScore);
      double largest = 0;
      for (double v : gradient) largest = std::max(largest, std::fabs(v));
      ASSERT_GT(largest, 10.0);
      // A step of 1e-3 half-image units moves a point by ~0.03 px.
      const float h = 1e-3f;
      for (size_t k = 0; k < values.size(); k += 3) {
        std::vector<float> up = values, down = values;
        up[k] += h;
        down[k] -= h;
        setLattice(handle, up);
        const double su = score(handle, pose);
        setLattice(handle, down);
        const double sd = score(handle, pose);
        const double numeric = (su - sd) / (double(up[k]) - double(down[k]));
        EXPECT_NEAR(gradient[k], numeric, 0.01 * largest) << "value " << k;
      }
    }
  }
}

TEST(SplineGradient, EdgeCases) {
  PmAligner* handle = sharedHandle();
  useSettings(handle, R"({"ffd_grid":2})");
  loadPair(handle, smoothMoving(), smoothFixed());
  const double pose[9] = {1, 0, 0.5, 0, 1, 0.5, 0, 0, 1};
  double score = -1;
  std::vector<double> values(8, -1.0);
  // Spline off: zeros and a score of 0, without a pass.
  ASSERT_EQ(pm_ffd_gradient(handle, pose, &score, values.data(), values.size()), 0);
  EXPECT_EQ(score, 0.0);
  for (double v : values) EXPECT_EQ(v, 0.0);

  configure(handle, R"({"ffd":true})");
  EXPECT_EQ(pm_ffd_gradient(handle, pose, &score, values.data(), 7), -1);
  EXPECT_EQ(takeError(handle), "ffd_gradient: BufferTooSmall");

  // An all-zero lattice with symmetric on: the forward direction alone.
  setLattice(handle, std::vector<float>(8, 0.0f));
  ASSERT_EQ(pm_ffd_gradient(handle, pose, &score, values.data(), values.size()), 0);
  PmScoreResult r;
  ASSERT_EQ(pm_score(handle, pose, &r), 0);
  EXPECT_NEAR(score, r.forward, 1e-9 * r.forward);
  double largest = 0;
  for (double v : values) largest = std::max(largest, std::fabs(v));
  EXPECT_GT(largest, 0.0);

  // The largest lattice: 512 values in 32 chunks of the pass.
  configure(handle, R"({"ffd_grid":16})");
  setLattice(handle, latticeValues(16));
  values.assign(512, 0.0);
  ASSERT_EQ(pm_ffd_gradient(handle, pose, &score, values.data(), values.size()), 0);
  uint32_t nonzero = 0;
  for (double v : values) nonzero += v != 0.0;
  EXPECT_GT(nonzero, 256u);
}

}  // namespace
}  // namespace pm::test
