/*
 * Tests checkFit, which sorts a row-major 3 x 3 pose into one result code under FitLimits, and
 * fitCheckReason, which turns a code into its text. The limits come from makeFitLimits or
 * fitLimitsFromSettings, and other tests pin how these raise or default out-of-range limits. A
 * table of poses is checked both as given and negated, because a projective map does not change
 * when its overall sign does.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/settings.h"
#include "features/fit_check.h"

namespace pm {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One row of the pose table: a label for failure messages, the nine row-major pose entries
// (translation at 2 and 5, perspective at 6 and 7), and the code checkFit must return.
struct PoseCase {
  const char* name;
  double H[9];
  uint32_t code;
};

// A 100 x 100 moving image under the default limits.
const PoseCase kPoseCases[] = {
    {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, kFitOk},
    {"similarity", {1.2, -0.3, 7, 0.3, 1.2, -4, 0, 0, 1}, kFitOk},
    {"mild perspective", {1, 0, 0, 0, 1, 0, 0.004, 0.004, 1}, kFitOk},
    {"NaN entry", {1, 0, 0, 0, 1, 0, 0, 0, kNaN}, kFitNotFinite},
    {"infinite entry", {1, kInf, 0, 0, 1, 0, 0, 0, 1}, kFitNotFinite},
    {"horizon through the image", {1, 0, 0, 0, 1, 0, -0.02, 0, 1}, kFitFolds},
    {"zero denominator at a corner", {1, 0, 0, 0, 1, 0, 1, 0, -1}, kFitFolds},
    {"vanishing denominator at a corner", {1, 0, 0, 0, 1, 0, 1, 0, -1 + 1e-12}, kFitFolds},
    {"mirror", {-1, 0, 0, 0, 1, 0, 0, 0, 1}, kFitMirrors},
    {"shrink by 10", {0.1, 0, 0, 0, 0.1, 0, 0, 0, 1}, kFitScale},
    {"grow by 10", {10, 0, 0, 0, 10, 0, 0, 0, 1}, kFitScale},
    {"scale exactly at the lower limit", {0.2, 0, 0, 0, 0.2, 0, 0, 0, 1}, kFitOk},
    {"scale exactly at the upper limit", {5, 0, 0, 0, 5, 0, 0, 0, 1}, kFitOk},
    {"singular values 6 and 1", {6, 0, 0, 0, 1, 0, 0, 0, 1}, kFitStretch},
    {"strong perspective", {1, 0, 0, 0, 1, 0, 0.008, 0.008, 1}, kFitPerspective},
};

TEST(FitCheck, GivesEachCodeForATableOfPoses) {
  // The limits are for a 100 x 100 image, with scale 0.2 to 5, anisotropy 5 and perspective 3. The
  // rows at exactly 0.2 and 5 pass, so both scale ends are inclusive. In "horizon through the
  // image" the denominator 1 - 0.02x vanishes at x = 50, inside the width.
  FitLimits limits = makeFitLimits(100, 100, 0.2, 5.0, 5.0, 3.0);
  for (const PoseCase& c : kPoseCases) {
    EXPECT_EQ(checkFit(c.H, limits), c.code) << c.name;
    // Multiplying the pose by -1 is the same projective map.
    double negated[9];
    // The negated pose must give the same code, so no check may depend on the sign of one entry
    // such as h22.
    for (int i = 0; i < 9; ++i) negated[i] = -c.H[i];
    EXPECT_EQ(checkFit(negated, limits), c.code) << c.name << ", negated";
  }
}

TEST(FitCheck, NonFiniteEntriesFailWhateverTheLimits) {
  // Even with the upper limits infinite, each of the 27 combinations of entry and bad value must
  // still give kFitNotFinite.
  FitLimits wide = makeFitLimits(100, 100, 0, kInf, kInf, kInf);
  for (int i = 0; i < 9; ++i)
    for (double bad : {kNaN, kInf, -kInf}) {
      double H[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
      H[i] = bad;
      EXPECT_EQ(checkFit(H, wide), kFitNotFinite) << "entry " << i;
    }
}

TEST(FitCheck, LimitsAreRaisedAsDocumented) {
  // Each row holds the size and the anisotropy and perspective limits passed in, then the W, H and
  // limits expected back. Sizes below 2 become 2, and limits below 1 or NaN become 1.
  struct Case {
    uint32_t w, h;
    double aniso, persp;
    double W, H, wantAniso, wantPersp;
  } cases[] = {
      {0, 1, 5, 3, 2, 2, 5, 3},
      {640, 480, 0.5, 0.25, 640, 480, 1, 1},
      {7, 9, kNaN, kNaN, 7, 9, 1, 1},
  };
  for (const Case& c : cases) {
    FitLimits limits = makeFitLimits(c.w, c.h, 0.2, 5, c.aniso, c.persp);
    EXPECT_EQ(limits.W, c.W);
    EXPECT_EQ(limits.H, c.H);
    EXPECT_EQ(limits.max_aniso, c.wantAniso);
    EXPECT_EQ(limits.max_persp, c.wantPersp);
  }
  // A scale limit that is not positive (or NaN) stands for its default (0.2 or
  // 5): a 0 or NaN upper limit would otherwise fail every pose. The lower limit
  // is at least 1e-4, the upper at least the lower.
  struct ScaleCase {
    double lo, hi, scale;
    uint32_t code;
    double wantLo, wantHi;
  } scaleCases[] = {
      {kNaN, 5, 1, kFitOk, 0.2, 5},      {kNaN, 5, 0.1, kFitScale, 0.2, 5},
      {kNaN, 5, 0.25, kFitOk, 0.2, 5},   {0.2, kNaN, 1, kFitOk, 0.2, 5},
      {0.2, kNaN, 10, kFitScale, 0.2, 5}, {kNaN, kNaN, 4, kFitOk, 0.2, 5},
      {0.2, 0, 1, kFitOk, 0.2, 5},       {0, 5, 0.1, kFitScale, 0.2, 5},
      {-1, -1, 1, kFitOk, 0.2, 5},       {1e-9, 5, 1e-3, kFitOk, 1e-4, 5},
      {2, 1, 2, kFitOk, 2, 2},           {2, 1, 1.5, kFitScale, 2, 2},
  };
  // In the 1e-9 row the lower limit is raised to 1e-4, so a scale of 1e-3 passes. In the {2, 1}
  // row the upper limit is raised to 2, so 2 passes and 1.5 fails.
  for (const ScaleCase& c : scaleCases) {
    const FitLimits limits = makeFitLimits(10, 10, c.lo, c.hi, 5, 3);
    EXPECT_EQ(limits.scale_lo, c.wantLo) << c.lo;
    EXPECT_EQ(limits.scale_hi, c.wantHi) << c.hi;
    // A uniform scaling, so the scale range is the only check it can trip.
    const double scaling[9] = {c.scale, 0, 0, 0, c.scale, 0, 0, 0, 1};
    EXPECT_EQ(checkFit(scaling, limits), c.code) << c.lo << " " << c.hi << " " << c.scale;
  }
}

TEST(FitCheck, LimitsFromSettingsFollowTheLiveValues) {
  Settings settings;
  settings.scale_lo = 0.5;
  settings.scale_hi = 2;
  settings.max_aniso = 0;
  // A width of 0 becomes 2 and max_aniso 0 becomes 1, the same rules as makeFitLimits; max_persp
  // keeps the Settings default.
  FitLimits limits = fitLimitsFromSettings(settings, 0, 50);
  EXPECT_EQ(limits.W, 2);
  EXPECT_EQ(limits.H, 50);
  EXPECT_EQ(limits.scale_lo, 0.5);
  EXPECT_EQ(limits.scale_hi, 2);
  EXPECT_EQ(limits.max_aniso, 1);
  EXPECT_EQ(limits.max_persp, settings.max_persp);
}

TEST(FitCheck, ReasonTexts) {
  EXPECT_EQ(fitCheckReason(kFitOk), "");
  EXPECT_EQ(fitCheckReason(kFitMirrors), "it mirrors the image");
  EXPECT_EQ(fitCheckReason(kFitFolds), "its horizon crosses the moving image (the image folds)");
  // Codes 1 to 6 each have non-empty text, and 7 gives the same empty text as kFitOk.
  for (uint32_t code = 1; code <= 6; ++code) EXPECT_FALSE(fitCheckReason(code).empty()) << code;
  EXPECT_EQ(fitCheckReason(7), "");
}

}  // namespace
}  // namespace pm
