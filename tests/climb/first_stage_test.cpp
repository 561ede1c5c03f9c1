// The climb's first stage scores the start pose and takes its gradient on the GPU
// alone (generator, score passes, pick, gather, tangent passes, combination);
// what it leaves in the state must be what pm_score and pm_gradient report.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "climb/gclimb.h"
#include "core/exports.h"
#include "fixture.h"

namespace pm::test {
namespace {

using namespace climb;

// The state after beginClimb, read back.
std::vector<float> firstStageState(PmAligner* handle) {
  Aligner& aligner = *alignerOf(handle);
  GpuClimb c;
  std::vector<float> state(kStateFloats, 0.0f);
  EXPECT_EQ(beginClimb(aligner, c), Error::Ok);
  aligner.gpu.readBack(c.state.slot, 0, state.data(), kStateBytes);
  EXPECT_EQ(aligner.gpu.sync(), Error::Ok);
  endClimb(c);
  return state;
}

TEST(FirstStage, MatchesScoreAndGradientExports) {
  PmAligner* handle = sharedHandle();
  double truth[9];
  similarity(3, 1.02, 2, -1.5, 40, 36, truth);
  loadPair(handle, fieldImage(80, 72, truth), fieldImage(76, 80, kIdentity));
  // A start away from the truth, in f32 values so that both sides see one pose.
  double start[9];
  similarity(1, 1.0, 0.5, 0.25, 38, 40, start);
  for (double& v : start) v = float(v);

  const struct {
    const char* name;
    const char* settings;
  } cases[] = {
      {"symmetric homography", R"({"symmetric":true,"group":"homography"})"},
      {"one-way homography", R"({"symmetric":false,"group":"homography"})"},
      {"symmetric affine", R"({"symmetric":true,"group":"affine"})"},
      {"one-way smi_edge", R"({"symmetric":false,"metric":"smi_edge"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useClimbSettings(handle, c.settings);
    pm_set_pose(handle, start);
    PmScoreResult score;
    ASSERT_EQ(pm_score(handle, start, &score), 0) << takeError(handle);
    PmGradientResult gradient;
    ASSERT_EQ(pm_gradient(handle, start, 1, &gradient), 0) << takeError(handle);
    const std::vector<float> s = firstStageState(handle);

    // Both run the same score and gradient kernels; the exports add their partial
    // rows and combine the directions in f64, the climb in f32.
    EXPECT_NEAR(s[S_START], score.score, 2e-5 * std::fabs(score.score));
    EXPECT_EQ(s[S_CUR], s[S_START]);
    EXPECT_NEAR(s[S_FWD], score.forward, 2e-5 * std::fabs(score.forward));
    if (std::isnan(score.inverse)) {
      EXPECT_EQ(s[S_INV], 0.0f);
    } else {
      EXPECT_NEAR(s[S_INV], score.inverse, 2e-5 * std::fabs(score.inverse));
    }
    EXPECT_EQ(s[S_NREC], 0.0f);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(s[S_H + k], float(start[k])) << "the pose stays";

    const uint32_t nk = gradient.parameter_count;
    double gradientNorm = 0, matrixMax = 0;
    for (uint32_t k = 0; k < nk; ++k) gradientNorm = std::hypot(gradientNorm, gradient.gradient[k]);
    for (uint32_t k = 0; k < nk * nk; ++k) matrixMax = std::max(matrixMax, std::fabs(gradient.matrix[k]));
    ASSERT_GT(gradientNorm, 0);
    ASSERT_GT(matrixMax, 0);
    for (uint32_t k = 0; k < 8; ++k) {
      EXPECT_NEAR(s[S_G + k], k < nk ? gradient.gradient[k] : 0.0, 2e-5 * gradientNorm) << "g " << k;
    }
    for (uint32_t k = 0; k < 64; ++k) {
      EXPECT_NEAR(s[S_A + k], k < nk * nk ? gradient.matrix[k] : 0.0, 2e-5 * matrixMax) << "A " << k;
    }
  }
  useClimbSettings(handle);
}

}  // namespace
}  // namespace pm::test
