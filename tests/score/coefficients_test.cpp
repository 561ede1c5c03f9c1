// The GPU's scores and coefficients of a batch's moment sums (`moments_coefs`,
// which the climb relies on) against the host formulas, for every form, in both
// directions of a pass.
#include <algorithm>
#include <cmath>
#include <string>

#include "fixture.h"
#include "image/prepare.h"
#include "score/moments_pass.h"

namespace pm::test {
namespace {

struct Form {
  const char* name;
  const char* settings;
  int copulaMode;
  bool exact;
};

const Form kForms[] = {
    {"smi global", R"({"metric":"smi","exact":false})", kCopulaNone, false},
    {"smi exact", R"({"metric":"smi","exact":true})", kCopulaNone, true},
    {"e4", R"({"metric":"e4"})", kCopulaE4, false},
    {"lmax", R"({"metric":"lmax"})", kCopulaLmax, false},
};

CoefRecord hostRecord(const Form& form, const MomentSums& sums) {
  return form.copulaMode == kCopulaNone ? scoreFromMoments(sums, form.exact)
                                        : copulaFromMoments(sums, form.copulaMode, false);
}

TEST(GpuCoefficients, AgreeWithTheHostFormulas) {
  PmAligner* handle = sharedHandle();
  Aligner& aligner = *reinterpret_cast<Aligner*>(handle);
  MomentsPass& pass = aligner.moments;
  const Image moving = smoothImage(64, 48, 0, 0.0), fixed = smoothImage(56, 52, 0, 0.5);
  // Three poses per direction; the last leaves no overlap.
  const double poses[27] = {1, 0, 0.4,  0, 1, -0.3, 0, 0, 1,     //
                            0.998, -0.05, 2.0, 0.05, 0.998, -1.0, 0, 0, 1,  //
                            1, 0, 400, 0, 1, 0, 0, 0, 1};
  double inverses[27];
  for (int p = 0; p < 3; ++p) invert3x3(poses + 9 * p, inverses + 9 * p);

  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    useSettings(handle, form.settings);
    loadPair(handle, moving, fixed);
    ASSERT_EQ(ensurePrepared(aligner), Error::Ok);
    const SmiFeatureSet& a = aligner.featureSets[0];
    const SmiFeatureSet& b = aligner.featureSets[1];
    ASSERT_EQ(uploadPoses(pass, 0, a, b, poses, 3, MomentsOptions{}), Error::Ok);
    ASSERT_EQ(uploadPoses(pass, 1, b, a, inverses, 3, MomentsOptions{}), Error::Ok);
    momentsCoefsPass(pass, 0, 2, 3, pass.lanes[0].parts, pass.lanes[1].parts, form.copulaMode,
                     form.exact);
    queueMomentRows(pass, 0, 3);
    queueMomentRows(pass, 1, 3);
    std::vector<float> coefs[2], scores[2];
    for (int lane = 0; lane < 2; ++lane) {
      coefs[lane].resize(3 * kCoefCount);
      scores[lane].resize(3);
      aligner.gpu.readBack(pass.lanes[lane].coefs.slot, 0, coefs[lane].data(), 3 * kCoefCount * 4);
      aligner.gpu.readBack(pass.lanes[lane].scores.slot, 0, scores[lane].data(), 12);
    }
    ASSERT_EQ(aligner.gpu.sync(), Error::Ok);

    for (int lane = 0; lane < 2; ++lane) {
      for (int p = 0; p < 3; ++p) {
        SCOPED_TRACE("direction " + std::to_string(lane) + " pose " + std::to_string(p));
        const CoefRecord host = hostRecord(form, laneSums(pass.lanes[lane], p));
        const float* gpu = coefs[lane].data() + p * kCoefCount;
        if (p == 2) {
          // No overlap: the GPU marks the score undefined, every coefficient 0.
          EXPECT_EQ(scores[lane][p], -3.0e38f);
          for (int k = 0; k < kCoefCount; ++k) EXPECT_EQ(gpu[k], 0.0f);
          continue;
        }
        // The f32 evaluation agrees with f64 to a few 1e-6 of the score (the
        // closed-form eigenvalue of lmax loses most); the copula derivatives are
        // f32 central differences with a 100 times larger step, good to ~3e-4 of
        // the largest coefficient.
        EXPECT_NEAR(scores[lane][p], host.score, 2e-5 * host.score);
        EXPECT_EQ(gpu[kCoefFlag], host.coef[kCoefFlag]);
        float largest = 0;
        for (int k = 0; k < kCoefCount - 1; ++k) largest = std::max(largest, std::fabs(host.coef[k]));
        const double tolerance = (form.copulaMode == kCopulaNone ? 1e-5 : 3e-3) * largest;
        for (int k = 0; k < kCoefCount; ++k) {
          EXPECT_NEAR(gpu[k], host.coef[k], tolerance) << "coefficient " << k;
        }
      }
    }
  }
}

}  // namespace
}  // namespace pm::test
