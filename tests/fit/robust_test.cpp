/*
 * Tests the robust pose fit on synthetic pairs: robustFit from end to end, with count or MAGSAC
 * scoring, and its parts scoreResiduals, refitScore, ProsacSampler and poseFitsPoints. Pairs come
 * from mapping random points through a planted affine map or homography. Inliers get bounded noise
 * and outliers get a 15 to 60 px displacement, so the true inlier set is known. Results are judged
 * by inlier counts and by worstCornerError, and every run is seeded, so each expectation is
 * deterministic.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "features/robust.h"
#include "features/solvers.h"

namespace pm {
namespace {

// Points are drawn in 1..kMovingW by 1..kMovingH, and corner errors are measured at those same
// extremes.
constexpr double kMovingW = 200, kMovingH = 160;
const double kPlantedAffine[9] = {0.92, -0.21, 17.5, 0.19, 1.04, -8.25, 0, 0, 1};
const double kPlantedHomography[9] = {1.05, 0.12, -9, -0.07, 0.97, 12, 6e-4, -4e-4, 1};

// Divides by the third row without checking w. For the planted homography w stays positive over
// the image, e.g. 1.12 at (200, 1) and 0.936 at (1, 160).
void mapPoint(const double H[9], double x, double y, double& u, double& v) {
  double w = H[6] * x + H[7] * y + H[8];
  u = (H[0] * x + H[1] * y + H[2]) / w;
  v = (H[3] * x + H[4] * y + H[5]) / w;
}

// Columns are kept in parallel vectors so that set() can hand out raw pointers. Those pointers go
// stale once add() grows a vector, so set() is only called after building.
struct Pairs {
  std::vector<double> sx, sy, tx, ty, scores;
  PairSet set() const { return {sx.data(), sy.data(), tx.data(), ty.data(), sx.size()}; }
  void add(double x, double y, double u, double v, double score = 0) {
    sx.push_back(x);
    sy.push_back(y);
    tx.push_back(u);
    ty.push_back(v);
    scores.push_back(score);
  }
};

// `inliers` pairs of H with noise of at most 0.5 px per coordinate, and
// `outliers` pairs whose targets lie 15 to 60 px from where H sends them.
// Inliers get higher scores on average, as real matches do, but the two
// score ranges overlap.
Pairs plantedPairs(const double H[9], int inliers, int outliers, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> x(1, kMovingW), y(1, kMovingH), unit(0, 1);
  // Noise with sd 0.2, clamped to ±0.5 per coordinate, keeps every inlier within about 0.71 px,
  // well under the threshold of 2.
  std::normal_distribution<double> noise(0, 0.2);
  std::vector<bool> isInlier(inliers + outliers, false);
  std::fill(isInlier.begin(), isInlier.begin() + inliers, true);
  // Shuffling a vector with exactly `inliers` true entries fixes the count but spreads the inliers
  // over the indices, so index order gives the fit no hint.
  std::shuffle(isInlier.begin(), isInlier.end(), random);
  Pairs pairs;
  for (bool inlier : isInlier) {
    double px = x(random), py = y(random), u, v;
    mapPoint(H, px, py, u, v);
    if (inlier) {
      u += std::clamp(noise(random), -0.5, 0.5);
      v += std::clamp(noise(random), -0.5, 0.5);
    } else {
      // The direction is uniform, and the distance of at least 15 px keeps every outlier far
      // outside a 2 px threshold.
      double angle = 2 * M_PI * unit(random), distance = 15 + 45 * unit(random);
      u += distance * std::cos(angle);
      v += distance * std::sin(angle);
    }
    // Inlier scores span 0.4 to 1 and outlier scores 0 to 0.7, so scores favour inliers without
    // separating them.
    pairs.add(px, py, u, v, inlier ? 0.4 + 0.6 * unit(random) : 0.7 * unit(random));
  }
  return pairs;
}

// Counts the pairs whose target lies strictly closer than threshold to the mapped source; each
// bool adds 0 or 1.
int countTrueInliers(const Pairs& pairs, const double H[9], double threshold) {
  int count = 0;
  for (size_t i = 0; i < pairs.sx.size(); ++i) {
    double u, v;
    mapPoint(H, pairs.sx[i], pairs.sy[i], u, v);
    count += std::hypot(u - pairs.tx[i], v - pairs.ty[i]) < threshold;
  }
  return count;
}

// Compares poses by where they send the four corners. This ignores the overall scale of H and
// measures error in pixels rather than in raw entries.
double worstCornerError(const double got[9], const double want[9]) {
  double worst = 0;
  for (auto [x, y] : {std::pair{1.0, 1.0}, {kMovingW, 1.0}, {kMovingW, kMovingH}, {1.0, kMovingH}}) {
    double u0, v0, u1, v1;
    mapPoint(got, x, y, u0, v0);
    mapPoint(want, x, y, u1, v1);
    worst = std::max(worst, std::hypot(u0 - u1, v0 - v1));
  }
  return worst;
}

// Shared settings are a threshold of 2 px, scale 0.2 to 5, checkFit limits for 200 x 160 with
// anisotropy 5 and perspective 3, 400 iterations and a fixed seed. Tests override single fields.
RobustOptions defaultOptions(bool homography, bool magsac) {
  RobustOptions options;
  options.threshold = 2;
  options.scale_lo = 0.2;
  options.scale_hi = 5;
  options.limits = makeFitLimits(kMovingW, kMovingH, 0.2, 5, 5, 3);
  options.check = true;
  options.max_iterations = 400;
  options.seed = 12345;
  options.magsac = magsac;
  options.homography = homography;
  return options;
}

bool allFinite(const double H[9]) {
  for (int i = 0; i < 9; ++i)
    if (!std::isfinite(H[i])) return false;
  return true;
}

TEST(RobustFit, RecoversPlantedModelsAmongFortyPercentOutliers) {
  struct Case {
    const char* name;
    const double* planted;
    bool homography, magsac, scored;
  } cases[] = {
      {"affine, prosac", kPlantedAffine, false, false, false},
      {"affine, prosac with scores", kPlantedAffine, false, false, true},
      {"affine, magsac", kPlantedAffine, false, true, false},
      {"homography, prosac", kPlantedHomography, true, false, false},
      {"homography, prosac with scores", kPlantedHomography, true, false, true},
      {"homography, magsac", kPlantedHomography, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pairs pairs = plantedPairs(c.planted, 60, 40, 7);
    // Checking the generated data first means a later failure points at the fit, not the data.
    ASSERT_EQ(countTrueInliers(pairs, c.planted, 2), 60);
    RobustOptions options = defaultOptions(c.homography, c.magsac);
    RobustResult result = robustFit(pairs.set(), c.scored ? pairs.scores.data() : nullptr,
                                    c.scored ? pairs.scores.size() : 0, options);
    ASSERT_EQ(result.error, Error::Ok);
    EXPECT_TRUE(result.fitted);
    // Exactly 60 means no outlier fell within the threshold of the fitted pose and no inlier was
    // lost.
    EXPECT_EQ(result.inliers, 60u);
    EXPECT_GT(result.hypotheses, 0u);
    // 60 inliers with 0.2 px noise pin the corners far better than this.
    EXPECT_LT(worstCornerError(result.H, c.planted), 0.25);
    // An affine result must keep the bottom row exactly 0 0 1, not merely close to it.
    if (!c.homography) {
      EXPECT_EQ(result.H[6], 0.0);
      EXPECT_EQ(result.H[7], 0.0);
      EXPECT_EQ(result.H[8], 1.0);
    }
  }
}

TEST(RobustFit, ExactInliersGiveThePoseAndFullScores) {
  Pairs pairs;
  for (int k = 0; k < 20; ++k) {
    // The x values are distinct because 37 and 190 share no factor, which spreads the twenty
    // points over the image.
    double x = 1 + (k * 37) % 190, y = 1 + (k * 53) % 150, u, v;
    mapPoint(kPlantedHomography, x, y, u, v);
    pairs.add(x, y, u, v);
  }
  for (bool magsac : {false, true}) {
    SCOPED_TRACE(magsac ? "magsac" : "count");
    RobustResult result = robustFit(pairs.set(), nullptr, 0, defaultOptions(true, magsac));
    EXPECT_TRUE(result.fitted);
    EXPECT_EQ(result.inliers, 20u);
    // With zero residuals each pair scores 1 under both schemes, so the score equals the pair
    // count of 20.
    EXPECT_NEAR(result.score, 20, 1e-9);
    EXPECT_LT(worstCornerError(result.H, kPlantedHomography), 1e-6);
  }
}

TEST(RobustFit, TheSameSeedGivesTheSameAnswer) {
  Pairs pairs = plantedPairs(kPlantedHomography, 60, 40, 11);
  for (bool magsac : {false, true}) {
    RobustOptions options = defaultOptions(true, magsac);
    options.max_iterations = 60;  // few enough that the draws decide the answer
    auto run = [&](uint32_t seed) {
      options.seed = seed;
      return robustFit(pairs.set(), pairs.scores.data(), pairs.scores.size(), options);
    };
    // H is compared bitwise, because the same seed must repeat the same arithmetic, not just land
    // near the same pose.
    auto same = [](const RobustResult& a, const RobustResult& b) {
      return std::memcmp(a.H, b.H, sizeof a.H) == 0 && a.score == b.score &&
             a.inliers == b.inliers && a.hypotheses == b.hypotheses;
    };
    EXPECT_TRUE(same(run(99), run(99)));
    EXPECT_TRUE(same(run(0), run(1))) << "seed 0 acts as 1";
    // Another seed draws other samples: the loop sees other hypotheses.
    RobustResult a = run(1), b = run(2);
    EXPECT_FALSE(std::memcmp(a.H, b.H, sizeof a.H) == 0 && a.hypotheses == b.hypotheses &&
                 a.score == b.score);
  }
}

TEST(RobustFit, DegenerateInputIsAFailedFitNeverANaNPose) {
  Pairs collinear, fewHomography, fewAffine, oneTarget;
  for (int k = 0; k < 30; ++k) {
    double x = 3 + 5 * k, u, v;
    // The sources lie on y = 2x + 1, so every sample is collinear.
    mapPoint(kPlantedAffine, x, 2 * x + 1, u, v);
    collinear.add(x, 2 * x + 1, u, v);
    // Every target is (50, 50), so any fitted map would collapse the image to one point.
    oneTarget.add(x, 1 + (k * 7) % 100, 50, 50);
  }
  for (auto [x, y] : {std::pair{1.0, 1.0}, {100.0, 2.0}, {50.0, 90.0}}) {
    double u, v;
    mapPoint(kPlantedHomography, x, y, u, v);
    fewHomography.add(x, y, u, v);
    // Dropping (50, 90) leaves two pairs, one short of an affine sample; the three pairs are one
    // short of a homography sample.
    if (x != 50.0) fewAffine.add(x, y, u, v);
  }
  struct Case {
    const char* name;
    const Pairs* pairs;
    bool homography;
    int iterations;
    double threshold;
    double wantScore;
  } cases[] = {
      {"collinear points, affine", &collinear, false, 200, 2, -1},
      {"collinear points, homography", &collinear, true, 200, 2, -1},
      {"every target the same point", &oneTarget, false, 200, 2, -1},
      {"three pairs for a homography", &fewHomography, true, 200, 2, 0},
      {"two pairs for an affine map", &fewAffine, false, 200, 2, 0},
      {"no iterations", &collinear, false, 0, 2, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RobustOptions options = defaultOptions(c.homography, false);
    options.max_iterations = c.iterations;
    options.threshold = c.threshold;
    RobustResult result = robustFit(c.pairs->set(), nullptr, 0, options);
    EXPECT_EQ(result.error, Error::Ok);
    EXPECT_FALSE(result.fitted);
    EXPECT_EQ(result.inliers, 0u);
    EXPECT_EQ(result.hypotheses, 0u);
    EXPECT_EQ(result.score, c.wantScore);
    // Even without a fit, the result must still carry a finite H.
    EXPECT_TRUE(allFinite(result.H));
  }
}

TEST(RobustFit, ZeroThresholdFindsNoInliers) {
  Pairs pairs = plantedPairs(kPlantedAffine, 30, 10, 3);
  RobustOptions options = defaultOptions(false, false);
  // A zero threshold admits nothing, since a residual on the limit does not count (see "on the
  // limit" below).
  options.threshold = 0;
  RobustResult result = robustFit(pairs.set(), nullptr, 0, options);
  EXPECT_FALSE(result.fitted);
  EXPECT_EQ(result.inliers, 0u);
}

TEST(RobustFit, NaNCoordinatesAndScoresAreContained) {
  Pairs pairs = plantedPairs(kPlantedHomography, 60, 30, 5);
  for (int k = 0; k < 10; ++k) {
    // Appends ten junk pairs, NaN in the source x for odd k and in the target x for k divisible by
    // 3, each with a NaN score. It also sets every third of the first thirty scores to NaN. The
    // fit must still find exactly the 60 planted inliers.
    pairs.add(k % 2 ? NAN : 10.0 * k, 20, k % 3 ? 30 : NAN, 40, NAN);
    pairs.scores[3 * k] = NAN;
  }
  for (bool scored : {false, true}) {
    SCOPED_TRACE(scored ? "with scores" : "without scores");
    RobustResult result = robustFit(pairs.set(), scored ? pairs.scores.data() : nullptr,
                                    pairs.scores.size(), defaultOptions(true, true));
    EXPECT_TRUE(result.fitted);
    EXPECT_EQ(result.inliers, 60u);
    EXPECT_TRUE(allFinite(result.H));
    EXPECT_LT(worstCornerError(result.H, kPlantedHomography), 0.25);
  }
}

TEST(RobustFit, SamplesAreScreenedForOrientationAndConvexity) {
  Pairs mirrored, inside, collinearThree;
  // A convex quadrilateral whose target is mirrored.
  for (auto [x, y] : {std::pair{10.0, 10.0}, {90.0, 15.0}, {85.0, 80.0}, {12.0, 70.0}})
    mirrored.add(x, y, 200 - x, y);
  // Exact under the identity, but (40, 35) lies inside the triangle of the others.
  for (auto [x, y] : {std::pair{10.0, 10.0}, {90.0, 15.0}, {40.0, 35.0}, {30.0, 80.0}})
    inside.add(x, y, x, y);
  // Three sources on a line (the cross product is far below 2).
  for (auto [x, y] : {std::pair{10.0, 10.0}, {20.0, 20.0}, {30.0, 30.0}})
    collinearThree.add(x, y, x + 1, y + 50 * (x == 20.0));
  struct Case {
    const char* name;
    const Pairs* pairs;
    bool homography;
  } cases[] = {
      {"mirrored quadrilateral", &mirrored, true},
      {"point inside the triangle of the others", &inside, true},
      {"three collinear sources", &collinearThree, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RobustOptions options = defaultOptions(c.homography, false);
    // With the fit check off and the scale range wide open, only sample screening can reject these
    // samples, so no hypothesis may appear.
    options.check = false;
    options.scale_lo = 0;
    options.scale_hi = 1e9;
    RobustResult result = robustFit(c.pairs->set(), nullptr, 0, options);
    EXPECT_EQ(result.hypotheses, 0u);
    EXPECT_FALSE(result.fitted);
  }
}

TEST(RobustFit, ScoresDecideTheFirstSamples) {
  // Group A: 4 exact pairs of one pose; group B: 12 exact pairs of another.
  // One iteration samples only the 4 best-scored pairs.
  const double poseA[9] = {1, 0, 5, 0, 1, -5, 0, 0, 1};
  const double poseB[9] = {1, 0, -20, 0, 1, 30, 0, 0, 1};
  Pairs pairs;
  const std::pair<double, double> quad[4] = {{10, 10}, {150, 20}, {140, 130}, {20, 120}};
  for (auto [x, y] : quad) {
    double u, v;
    mapPoint(poseA, x, y, u, v);
    pairs.add(x, y, u, v);
  }
  for (int k = 0; k < 12; ++k) {
    double x = 15 + 12 * k, y = 20 + (k * 47) % 120, u, v;
    mapPoint(poseB, x, y, u, v);
    pairs.add(x, y, u, v);
  }
  // favourB lifts four pairs of group B (indices 5, 8, 10 and 14) above the rest. With ties, the
  // first four indices, group A, win.
  std::vector<double> favourA(16, 0.1), favourB(16, 0.1), ties(16, 0.5);
  for (int k = 0; k < 4; ++k) favourA[k] = 0.9;
  for (int k : {5, 8, 10, 14}) favourB[k] = 0.9;
  struct Case {
    const char* name;
    const std::vector<double>* scores;
    const double* want;
    uint32_t inliers;
  } cases[] = {
      {"group A scored highest", &favourA, poseA, 4},
      {"four of group B scored highest", &favourB, poseB, 12},
      {"equal scores keep the index order", &ties, poseA, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RobustOptions options = defaultOptions(false, false);
    options.max_iterations = 1;
    RobustResult result = robustFit(pairs.set(), c.scores->data(), c.scores->size(), options);
    EXPECT_EQ(result.hypotheses, 1u);
    // Each group is exact under its own pose and about 43 px off under the other, since the
    // translations differ by (25, -35). The single hypothesis therefore counts only its own group:
    // 4 or 12.
    EXPECT_EQ(result.inliers, c.inliers);
    EXPECT_LT(worstCornerError(result.H, c.want), 1e-6);
  }
}

TEST(RobustFit, MagsacRefinesEachHypothesisTwice) {
  // Four groups of three pairs on one triangle of source points, shifted in x
  // by 0, 1.5, 2.1 and 2.6 px (threshold 2, so T2 = 4). The sample is group A
  // (scored highest), which reaches B only; each weighted refit moves the shift
  // far enough to reach one more group. Two refits per hypothesis and the final
  // one reach all four groups; one refit per hypothesis would stop at three.
  Pairs pairs;
  const std::pair<double, double> triangle[3] = {{20, 20}, {150, 30}, {70, 130}};
  for (double shift : {0.0, 1.5, 2.1, 2.6})
    for (auto [x, y] : triangle) pairs.add(x, y, x + shift, y, shift == 0 ? 0.9 : 0.1);
  RobustOptions options = defaultOptions(false, true);
  options.max_iterations = 1;
  RobustResult result = robustFit(pairs.set(), pairs.scores.data(), pairs.scores.size(), options);
  ASSERT_EQ(result.error, Error::Ok);
  EXPECT_EQ(result.hypotheses, 1u);
  EXPECT_TRUE(result.fitted);
  // All twelve pairs, including the group shifted by 2.6 px.
  EXPECT_EQ(result.inliers, 12u);
}

TEST(ScoreResiduals, CountsOrWeighsEachResidual) {
  const double T2 = 4;
  struct Case {
    const char* name;
    std::vector<double> residuals;
    double count, magsac;  // the two scores
    uint32_t inliers;
  } cases[] = {
      {"exact pair", {0}, 1, 1, 1},
      {"a quarter of the limit", {T2 / 4}, 1, 0.5625, 1},
      {"three quarters of the limit", {0.75 * T2}, 1, 0.0625, 1},
      {"on the limit", {T2}, 0, 0, 0},
      {"beyond the limit", {2.5 * T2}, 0, 0, 0},
      {"NaN", {NAN}, 0, 0, 0},
      {"a mixed vector", {0, T2 / 4, T2, 0.75 * T2, 100}, 3, 1.625, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResidualScore count = scoreResiduals(c.residuals.data(), c.residuals.size(), T2, false);
    ResidualScore magsac = scoreResiduals(c.residuals.data(), c.residuals.size(), T2, true);
    EXPECT_EQ(count.score, c.count);
    EXPECT_EQ(count.count, c.inliers);
    // Count scores are compared exactly; the weighted sum is compared to within a few ulps.
    EXPECT_DOUBLE_EQ(magsac.score, c.magsac);
    EXPECT_EQ(magsac.count, c.inliers);
  }
}

TEST(RefitScore, WeighsTheInliersOfTheResiduals) {
  // Seven pairs that no single pose fits, so the weights decide the answer. The
  // residuals are given, not computed: pairs 0 to 4 lie within T2 = 4, pair 5
  // on the limit and pair 6 beyond it.
  const double sx[7] = {10, 150, 140, 20, 80, 80, 60}, sy[7] = {10, 20, 130, 120, 70, 60, 40};
  const double tx[7] = {13, 155, 141, 22, 90, 80, -40}, ty[7] = {8, 26, 133, 119, 60, 60, 300};
  const double residuals[7] = {0, 1, 2, 3, 0.5, 4, 9};
  // For residuals 0, 1, 2, 3 and 0.5 with T2 = 4, the weight 0.765625 is (1 - 0.125)^2.
  const double magsacWeights[5] = {1, 0.5625, 0.25, 0.0625, 0.765625};  // (1 - e/4)^2
  const double ones[5] = {1, 1, 1, 1, 1};
  PairSet set{sx, sy, tx, ty, 7};
  std::vector<double> source, target;  // the five inliers
  for (int i = 0; i < 5; ++i) {
    source.insert(source.end(), {sx[i], sy[i]});
    target.insert(target.end(), {tx[i], ty[i]});
  }
  struct Case {
    const char* name;
    bool homography, magsac;
    const double* weights;
  } cases[] = {
      {"affine, count", false, false, ones},
      {"affine, magsac", false, true, magsacWeights},
      {"homography, count", true, false, ones},
      {"homography, magsac", true, true, magsacWeights},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected pose comes from the same solver run directly on the five inliers with the
    // expected weights. refitScore must match it to 1e-12 relative, so it must pick residuals
    // below 4 and weigh them as shown.
    auto solve = c.homography ? homographyDlt : affineLsq;
    double want[9], unweighted[9];
    solve(source.data(), 5, target.data(), c.weights, want);
    solve(source.data(), 5, target.data(), nullptr, unweighted);
    if (c.magsac) {
      // This confirms the data can tell a weighted refit from an unweighted one.
      EXPECT_GT(worstCornerError(want, unweighted), 0.1) << "the weights matter";
    }

    RobustOptions options = defaultOptions(c.homography, c.magsac);
    RobustWorkspace workspace;
    RefitResult refit = refitScore(set, residuals, 4, c.homography, c.magsac, options, workspace);
    ASSERT_EQ(refit.error, Error::Ok);
    ASSERT_TRUE(refit.valid);
    for (int i = 0; i < 9; ++i)
      EXPECT_NEAR(refit.H[i], want[i], 1e-12 * std::max(1.0, std::fabs(want[i]))) << "entry " << i;
  }
}

TEST(ProsacSampler, GrowsThePoolAndFixesItsNewestPair) {
  struct Case {
    const char* name;
    size_t n;
    int m;
    std::vector<int32_t> growsAt;  // iterations at which the pool grows by one
  } cases[] = {
      {"homography samples", 40, 4, {2, 6, 16, 36, 71, 127}},
      {"affine samples", 40, 3, {2, 5, 11, 21, 36, 57, 85, 121}},
      {"the pool stops at n", 6, 4, {2, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sampler takes n pairs, samples of m, scores on and seed 77. The pool starts with m
    // pairs, and the loop records the iterations at which it grows.
    ProsacSampler sampler(c.n, c.m, true, 77);
    EXPECT_EQ(sampler.poolSize(), static_cast<size_t>(c.m));
    std::vector<int32_t> grewAt;
    std::vector<bool> drawn(c.n, false);
    for (int32_t t = 1; t <= 150; ++t) {
      size_t before = sampler.poolSize();
      uint32_t sample[4];
      bool full = sampler.draw(t, sample);
      size_t pool = sampler.poolSize();
      if (pool != before) grewAt.push_back(t);
      // A draw that returns false gives no full sample, so its slots go unchecked.
      if (!full) continue;
      for (int a = 0; a < c.m; ++a) {
        ASSERT_LT(sample[a], pool) << "t = " << t;
        for (int b = a + 1; b < c.m; ++b) ASSERT_NE(sample[a], sample[b]) << "t = " << t;
        // Only once the pool has grown past m does the newest pair have to take the last slot.
        if (pool > static_cast<size_t>(c.m)) {
          // The newest pair sits in the last slot and nowhere else.
          ASSERT_EQ(sample[a] == pool - 1, a == c.m - 1) << "t = " << t << ", slot " << a;
        }
        drawn[sample[a]] = true;
      }
    }
    // In the third case growth stops at 6 = n after iteration 6, though the loop runs to 150.
    EXPECT_EQ(grewAt, c.growsAt);
    // Every pair of the final pool was drawn at some point.
    for (size_t k = 0; k < sampler.poolSize(); ++k) EXPECT_TRUE(drawn[k]) << "pair " << k;
  }
  // Without scores every slot draws from all pairs and nothing is fixed.
  ProsacSampler unscored(9, 4, false, 77);
  std::vector<int> lastSlot(9, 0);
  for (int32_t t = 1; t <= 200; ++t) {
    uint32_t sample[4];
    // Without scores the pool holds all 9 pairs from the first draw, and every pair shows up in
    // the last slot within 200 draws.
    ASSERT_TRUE(unscored.draw(t, sample));
    EXPECT_EQ(unscored.poolSize(), 9u);
    ++lastSlot[sample[3]];
  }
  for (int k = 0; k < 9; ++k) EXPECT_GT(lastSlot[k], 0) << "pair " << k;
}

TEST(PoseFitsPoints, JudgesPlausibility) {
  // Three non-collinear points: the horizon 1 - 0.02x runs through x = 50, between x = 1 and x =
  // 100, and x - 1 vanishes at the point (1, 1).
  const double xs[3] = {1, 100, 50}, ys[3] = {1, 10, 90};
  const uint32_t all[3] = {0, 1, 2};
  struct Case {
    const char* name;
    double H[9];
    bool check;
    bool want;
  } cases[] = {
      {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, true, true},
      {"NaN h00", {NAN, 0, 0, 0, 1, 0, 0, 0, 1}, false, false},
      {"horizon between the points", {1, 0, 0, 0, 1, 0, -0.02, 0, 1}, false, false},
      {"denominator near zero at a point", {1, 0, 0, 0, 1, 0, 1, 0, -1}, false, false},
      {"mirror", {-1, 0, 0, 0, 1, 0, 0, 0, 1}, false, false},
      {"scale below the range", {0.1, 0, 0, 0, 0.1, 0, 0, 0, 1}, false, false},
      {"scale above the range", {6, 0, 0, 0, 6, 0, 0, 0, 1}, false, false},
      {"stretch passes without the check", {4, 0, 0, 0, 0.3, 0, 0, 0, 1}, false, true},
      {"stretch fails with the check", {4, 0, 0, 0, 0.3, 0, 0, 0, 1}, true, false},
      {"negated pose: scale from h/h22", {-2, 0, 0, 0, -2, 0, 0, 0, -1}, false, true},
  };
  for (const Case& c : cases) {
    RobustOptions options = defaultOptions(false, false);
    options.check = c.check;
    // Only the "stretch" pair of cases (singular values 4 and 0.3) depends on check. The scale and
    // mirror cases fail either way, and the negated pose passes with scale 2 taken relative to
    // h22.
    EXPECT_EQ(poseFitsPoints(c.H, xs, ys, all, 3, options), c.want) << c.name;
  }
}

}  // namespace
}  // namespace pm
