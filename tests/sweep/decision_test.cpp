// The sweep's host rules on planted peaks: the peaks that pass and the poses
// their shifts give, the distinct-peak rule with its cap, the finalists, and the
// rotation and scale of one pose relative to another.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "search/sweep.h"

namespace pm {
namespace {

// Sets only the score, grid indices and shift; every other field keeps SweepPeak's defaults.
SweepPeak peak(double score, uint32_t iTheta, uint32_t iSigma, int32_t sx, int32_t sy,
               uint32_t iShear = 0, uint32_t iStretch = 0) {
  SweepPeak p;
  p.score = score;
  p.iTheta = iTheta;
  p.iSigma = iSigma;
  p.iShear = iShear;
  p.iStretch = iStretch;
  p.shiftX = sx;
  p.shiftY = sy;
  return p;
}

// Scores in output order, so each case checks both which peaks stay and how they are sorted.
std::vector<double> scoresOf(const std::vector<SweepPeak>& peaks) {
  std::vector<double> out;
  for (const SweepPeak& p : peaks) out.push_back(p.score);
  return out;
}

// Per the cases, a peak is suppressed by a higher one when it lies within 2 rotation steps and a
// shift distance of 4 cells, and within 1 step of shear and stretch. Shifts (3, 4) are 5 apart and
// survive, while (0, 4) does not. Peaks 3 scale steps apart or 2 shear steps apart survive. The
// first and last rotations are neighbours only when wrap is set. Output is in descending score
// order.
TEST(SweepDistinctPeaks, NearPeaksGiveWayToTheHigherOne) {
  struct Case {
    const char* name;
    std::vector<SweepPeak> peaks;
    uint32_t rotations;
    bool wrap;
    std::vector<double> kept;
  };
  const std::vector<Case> cases = {
      {"two rotation steps apart, 3 cells", {peak(5, 10, 4, 0, 0), peak(9, 12, 4, 3, 0)}, 90, true, {9}},
      {"three rotation steps apart", {peak(5, 10, 4, 0, 0), peak(9, 13, 4, 3, 0)}, 90, true, {9, 5}},
      {"shifts 5 cells apart", {peak(5, 10, 4, 0, 0), peak(9, 10, 4, 3, 4)}, 90, true, {9, 5}},
      {"shifts exactly 4 cells apart", {peak(5, 10, 4, 0, 0), peak(9, 10, 4, 0, 4)}, 90, true, {9}},
      {"three scale steps apart", {peak(5, 10, 1, 0, 0), peak(9, 10, 4, 0, 0)}, 90, true, {9, 5}},
      {"two shear steps apart", {peak(5, 10, 4, 0, 0, 0), peak(9, 10, 4, 0, 0, 2)}, 90, true, {9, 5}},
      {"one stretch step apart", {peak(5, 10, 4, 0, 0, 0, 1), peak(9, 10, 4, 0, 0, 0, 2)}, 90, true, {9}},
      {"first and last rotation of a circle are neighbours",
       {peak(5, 0, 4, 0, 0), peak(9, 89, 4, 0, 0)}, 90, true, {9}},
      {"first and last rotation of a range are not",
       {peak(5, 0, 4, 0, 0), peak(9, 89, 4, 0, 0)}, 90, false, {9, 5}},
      {"equal scores keep their order", {peak(7, 0, 0, 0, 0), peak(7, 50, 0, 0, 0)}, 90, true, {7, 7}},
  };
  for (const Case& c : cases) {
    // The last argument caps how many peaks are kept.
    const std::vector<SweepPeak> kept = distinctPeaks(c.peaks, c.rotations, c.wrap, 32);
    EXPECT_EQ(scoresOf(kept), c.kept) << c.name;
  }
  // Stable: the first of two equal peaks stays first.
  const std::vector<SweepPeak> kept =
      distinctPeaks({peak(7, 0, 0, 0, 0), peak(7, 50, 0, 0, 0)}, 90, true, 32);
  EXPECT_EQ(kept[0].iTheta, 0u);
}

TEST(SweepDistinctPeaks, TheCapStopsAtSwK) {
  std::vector<SweepPeak> many;
  // Twenty peaks 5 rotation steps apart at one shift: none is near another, so only the cap limits
  // them.
  for (uint32_t i = 0; i < 20; ++i) many.push_back(peak(100 - i, 5 * i, 0, 0, 0));
  EXPECT_EQ(distinctPeaks(many, 100, true, 8).size(), 8u);
  EXPECT_EQ(distinctPeaks(many, 100, true, 16).size(), 16u);
  EXPECT_EQ(distinctPeaks(many, 100, true, 32).size(), 20u);
  // A dropped peak does not count against the cap.
  many.insert(many.begin(), peak(150, 0, 0, 1, 1));
  const std::vector<SweepPeak> kept = distinctPeaks(many, 100, true, 8);
  ASSERT_EQ(kept.size(), 8u);
  EXPECT_EQ(kept[0].score, 150);
  EXPECT_EQ(kept[1].score, 99);  // 100 at the same place gave way
}

// Per the cases, the result is the `finalists` best screened indices in descending score (ties in
// index order), followed by the first `finalists` indices in sweep order that were not already
// taken. In the mixed case, 2, 4, 9 and 0 come first, then 1 and 3.
TEST(SweepFinalists, BestScreenedThenBestSwept) {
  struct Case {
    const char* name;
    std::vector<double> screened;
    uint32_t finalists;
    std::vector<uint32_t> want;
  };
  const std::vector<Case> cases = {
      {"the best screened are the first sweep peaks", {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, 4, {0, 1, 2, 3}},
      {"ten peaks, the best screened elsewhere",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 4, {9, 8, 7, 6, 0, 1, 2, 3}},
      {"mixed", {5, 1, 9, 2, 8, 0, 0, 0, 0, 7}, 4, {2, 4, 9, 0, 1, 3}},
      {"fewer peaks than finalists", {1, 3}, 4, {1, 0}},
      {"one finalist", {1, 3, 2}, 1, {1, 0}},
      {"unscored peaks (a cancel) keep their order", {-INFINITY, -INFINITY, -INFINITY}, 2, {0, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(sweepFinalists(c.screened, c.finalists), c.want) << c.name;
}

TEST(SweepPeaks, OnlyScoredPointsOfThePlanePassAndShiftThePose) {
  SweepPlan plan;
  plan.canvas.cell = 2;
  plan.canvas.fx0 = 3;
  plan.canvas.fy0 = 4;
  plan.canvas.fwinX = 10;
  plan.canvas.fwinY = 10;
  plan.entries.resize(2);
  for (uint32_t c = 0; c < 2; ++c) {
    SweepPlanEntry& e = plan.entries[c];
    const double pose[9] = {1, 0, 5, 0, 1, 7, 0, 0, 1};
    std::copy(pose, pose + 9, e.H);
    e.nx = 32;
    e.ny = 16;
    e.winX0 = 2;
    e.winY0 = 1;
    e.iTheta = c;
  }
  // Pairs are read by batch position, and order maps each position to its plan entry.
  plan.order = {1, 0};  // batch position 0 holds candidate 1
  std::vector<SweepPeakPair> pairs(2 * kSweepPeaks);
  // Index = row · nx + column with nx = 32, so 3 · 32 + 5 is lag (5, 3).
  pairs[0] = {2.0f, 3 * 32 + 5};     // lag (5, 3)
  pairs[1] = {1.5f, 15 * 32 + 30};   // lag (30, 15): (−2, −1) after unwrapping
  // 32 · 16 = 512 is the first index past the 32 × 16 plane.
  pairs[2] = {1.0f, 32 * 16};        // outside the plane
  pairs[3] = {0.0f, 7};              // no score
  pairs[4] = {-1.0f, 7};             // candidate 0: nothing above 0
  std::vector<float> best;
  uint32_t largest = 0;
  const std::vector<SweepPeak> peaks = sweepPeaks(plan, pairs, best, largest);
  ASSERT_EQ(peaks.size(), 2u);
  // The pair score 2 is multiplied by cell² = 4.
  EXPECT_EQ(best[1], 8.0f);  // 2 · cell²
  EXPECT_EQ(best[0], 0.0f);
  EXPECT_EQ(largest, 32u);
  // Shift = window start + lag − fixed window start, in cells.
  EXPECT_EQ(peaks[0].shiftX, 2 + 5 - 3);
  EXPECT_EQ(peaks[0].shiftY, 1 + 3 - 4);
  EXPECT_EQ(peaks[1].shiftX, 2 - 2 - 3);
  EXPECT_EQ(peaks[1].shiftY, 1 - 1 - 4);
  EXPECT_EQ(peaks[0].planIndex, 1u);
  EXPECT_EQ(peaks[0].iTheta, 1u);
  EXPECT_DOUBLE_EQ(peaks[0].score, 8);
  // The pose moves by minus the shift in fixed pixels.
  EXPECT_DOUBLE_EQ(peaks[0].H[2], 5 - 4 * 2);
  EXPECT_DOUBLE_EQ(peaks[0].H[5], 7 - 0 * 2);
  EXPECT_DOUBLE_EQ(peaks[1].H[2], 5 + 3 * 2);
  EXPECT_DOUBLE_EQ(peaks[1].H[5], 7 + 4 * 2);
}

TEST(SweepAngleScale, RelativeRotationAndScaleAtAPoint) {
  const double reference[9] = {1, 0, 10, 0, 1, -4, 0, 0, 1};
  const double t = 0.7, k = 1.3;
  // k·R(t) about (20, 30) after the reference.
  const double c = k * std::cos(t), s = k * std::sin(t);
  // The translation sends (20, 30) to (30, 26), where the reference also sends it, so the two
  // poses differ only by k·R(t) about that point.
  const double turned[9] = {c, -s, 20 - c * 20 + s * 30 + 10, s, c, 30 - s * 20 - c * 30 - 4, 0, 0, 1};
  double out[2];
  poseAngleScale(out, turned, reference, 20, 30);
  EXPECT_NEAR(out[0], t, 1e-12);
  EXPECT_NEAR(out[1], k, 1e-12);
  // A pose measured against itself gives angle 0 and scale 1.
  poseAngleScale(out, reference, reference, 5, 5);
  EXPECT_NEAR(out[0], 0, 1e-15);
  EXPECT_NEAR(out[1], 1, 1e-15);
  // A singular reference counts as a determinant of 1e-12: finite answers.
  const double flat[9] = {1, 1, 0, 1, 1, 0, 0, 0, 1};
  poseAngleScale(out, reference, flat, 5, 5);
  EXPECT_TRUE(std::isfinite(out[0]));
  EXPECT_TRUE(std::isfinite(out[1]));
}

}  // namespace
}  // namespace pm
