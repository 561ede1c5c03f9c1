// The position-guided re-matching: the pick kernel on planted points and
// descriptors, the host rules (radii and direction from the fit, the RANSAC and
// its cap, the one-to-one assignment, the refit) on planted correspondences, and
// the whole re-matching on a detected pair with a known pose.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "features/pos/pos_rematch.h"
#include "climb/lie.h"
#include "features/solvers.h"
#include "image/engine.h"
#include "posmatch/fixture.h"

namespace pm {
namespace {

void apply(const double H[9], double x, double y, double& u, double& v) {
  const double d = H[6] * x + H[7] * y + H[8];
  u = (H[0] * x + H[1] * y + H[2]) / d;
  v = (H[3] * x + H[4] * y + H[5]) / d;
}

// Largest distance between the images of the corners of a w x h image under two poses.
double cornerError(const double A[9], const double B[9], double w, double h) {
  double worst = 0;
  for (const auto& [x, y] : {std::pair{1.0, 1.0}, {w, 1.0}, {1.0, h}, {w, h}}) {
    double ua, va, ub, vb;
    apply(A, x, y, ua, va);
    apply(B, x, y, ub, vb);
    worst = std::max(worst, std::hypot(ua - ub, va - vb));
  }
  return worst;
}

// ---- pg_pos_pick on planted points -------------------------------------------------

// A descriptor of DP values: 1 at `at`, `slope` at at + 1 (then scaled to unit length).
std::vector<float> planted(uint32_t dp, uint32_t at, float slope = 0) {
  std::vector<float> d(dp, 0.0f);
  d[at] = 1;
  d[at + 1] = slope;
  const float norm = std::sqrt(1 + slope * slope);
  for (float& v : d) v /= norm;
  return d;
}

struct FixedPoint {
  float x, y, score;
  uint32_t at;   // its descriptor: planted(at, slope)
  float slope;
};

struct PickCase {
  const char* name;
  float movingScore;
  Kp predicted;
  float predictedSlope;  // the predicted point's descriptor: planted(0, slope)
  std::vector<FixedPoint> fixed;
  float expected[4];
};

TEST(PosPick, PicksTheClosestDescriptorAmongTheNearestFixedPoints) {
  PosGift& pg = test::posGiftWith(R"({"pg_pos_k":4})");
  ASSERT_EQ(pg.structure.KNN, 4u);
  const uint32_t dp = pg.structure.DP;
  const float gate = 20;
  // The moving descriptor is planted(0); a fixed point planted(0, s) is at SSD ~ s^2.
  const PickCase cases[] = {
      {"the second nearest has the closest descriptor", 1, {50, 50, 1, 1}, 2.0f,
       {{51, 50, 1, 0, 1.0f}, {52, 50, 1, 0, 0.1f}, {53, 50, 1, 0, 0.5f}},
       {52, 50, 1, 1}},
      {"the prediction is strictly closer", 1, {50, 50, 1, 1}, 0.05f,
       {{51, 50, 1, 0, 1.0f}, {52, 50, 1, 0, 0.1f}}, {50, 50, 1, 4}},
      {"a tie with the prediction keeps the neighbour", 1, {50, 50, 1, 1}, 0.1f,
       {{52, 50, 1, 0, 0.1f}, {51, 50, 1, 0, 1.0f}}, {52, 50, 1, 1}},
      {"the nearest lies beyond the gate", 1, {50, 50, 1, 1}, 2.0f,
       {{50, 71, 1, 0, 0.0f}}, {0, 0, 0, 0}},
      {"only the nearest is gated", 1, {50, 50, 1, 1}, 2.0f,
       {{50, 55, 1, 0, 1.0f}, {50, 90, 1, 0, 0.0f}}, {50, 90, 1, 1}},
      {"a dead moving point", 0, {50, 50, 1, 1}, 0.0f, {{51, 50, 1, 0, 0.0f}}, {0, 0, 0, 0}},
      {"a dead prediction", 1, {50, 50, 0, 1}, 0.0f, {{51, 50, 1, 0, 0.0f}}, {0, 0, 0, 0}},
      {"a dead fixed point is skipped", 1, {50, 50, 1, 1}, 2.0f,
       {{50, 51, 0, 0, 0.0f}, {50, 53, 1, 0, 0.5f}}, {50, 53, 1, 0}},
      {"only the KNN nearest are compared", 1, {50, 50, 1, 1}, 2.0f,
       {{51, 50, 1, 0, 0.9f}, {52, 50, 1, 0, 0.8f}, {53, 50, 1, 0, 0.7f}, {54, 50, 1, 0, 0.6f},
        {55, 50, 1, 0, 0.0f}},
       {54, 50, 1, 3}},
      {"equal distances keep their order, equal descriptors the first", 1, {50, 50, 1, 1}, 2.0f,
       {{50, 52, 1, 0, 0.3f}, {52, 50, 1, 0, 0.3f}, {48, 50, 1, 0, 0.3f}}, {50, 52, 1, 0}},
      {"no fixed point", 1, {50, 50, 1, 1}, 0.0f, {}, {0, 0, 0, 0}},
  };
  Aligner& aligner = test::sharedAligner();
  for (const PickCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Kp moving{40, 40, c.movingScore, 1};
    const std::vector<float> movingDes = planted(dp, 0);
    const std::vector<float> predictedDes = planted(dp, 0, c.predictedSlope);
    std::vector<Kp> fixedPoints;
    std::vector<float> fixedDes;
    for (const FixedPoint& f : c.fixed) {
      fixedPoints.push_back(Kp{f.x, f.y, f.score, 1});
      const std::vector<float> d = planted(dp, f.at, f.slope);
      fixedDes.insert(fixedDes.end(), d.begin(), d.end());
    }
    BufferHandle buffers[7] = {
        test::uploaded(&moving, 16),
        test::uploaded(movingDes.data(), 4ull * dp),
        test::uploaded(fixedPoints.data(), 16 * fixedPoints.size()),
        test::uploaded(fixedDes.data(), 4 * fixedDes.size()),
        test::uploaded(&c.predicted, 16),
        test::uploaded(predictedDes.data(), 4ull * dp),
        test::uploaded(nullptr, 16),
    };
    PgUniform words;
    words.n_kp = 1;
    words.n_b = uint32_t(fixedPoints.size());
    words.thr2 = gate * gate;
    dispatchPg(pg, "pg_pos_pick", WorkgroupCounts{1, 1, 1}, words,
               {bindBuffer(kPgKps, buffers[0]), bindBuffer(kPgDes, buffers[1]),
                bindBuffer(kPgKpb, buffers[2]), bindBuffer(kPgDesb, buffers[3]),
                bindBuffer(kPgKpp, buffers[4]), bindBuffer(kPgDesp, buffers[5]),
                bindBuffer(kPgRes, buffers[6])});
    const std::vector<float> result = test::readBuffer(aligner, buffers[6], 4);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(result[k], c.expected[k]) << "component " << k;
    for (BufferHandle& b : buffers) aligner.gpu.release(b);
  }
}

// ---- Host rules ---------------------------------------------------------------------

TEST(PosRematchRules, RadiiAndDirectionFollowTheFit) {
  struct Case {
    const char* name;
    double degrees, sx, sy;
    uint32_t ma;
    double meanScale;
  };
  const Case cases[] = {
      {"identity", 0, 1, 1, 0, 1},
      {"scale 2", 0, 2, 2, 0, 2},
      {"31 degrees is one step of 30", 31, 1, 1, 1, 1},
      {"-31 degrees", -31, 1, 1, 11, 1},
      {"half a turn", 180, 1, 1, 6, 1},
      {"15 degrees rounds away from zero", 15, 1, 1, 1, 1},
      {"axis scales summing to 2.7", 0, 1.5, 1.2, 0, 1.5},
      {"axis scales summing to 2.4", 0, 1.3, 1.1, 0, 1},
      {"a vanishing scale counts as 1", 0, 0.1, 0.1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double t = c.degrees * M_PI / 180;
    const double H[9] = {c.sx * std::cos(t), -c.sy * std::sin(t), 7, c.sx * std::sin(t),
                         c.sy * std::cos(t), -3, 0, 0, 1};
    const RematchGeometry g = rematchGeometry(H, 12, 20);
    EXPECT_EQ(g.ma, c.ma);
    EXPECT_DOUBLE_EQ(g.meanScale, c.meanScale);
    EXPECT_DOUBLE_EQ(g.radiusMoving, 20);
    EXPECT_DOUBLE_EQ(g.radiusFixed, 20 * c.meanScale);
  }
  const double broken[9] = {std::nan(""), 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(rematchGeometry(broken, 12, 20).meanScale, 1);
  EXPECT_DOUBLE_EQ(rematchGateRadius(1000, 600), 30);
  EXPECT_DOUBLE_EQ(rematchGateRadius(256, 256), 20);
}

// Pairs of a grid of moving points sent through H, the first `outliers` of them
// moved far away.
PointPairs plantedPairs(const double H[9], uint32_t n, uint32_t outliers) {
  PointPairs pairs;
  for (uint32_t i = 0; i < n; ++i) {
    const double x = 10 + 21 * (i % 5) + 0.3 * i, y = 12 + 17 * (i / 5) + 0.7 * (i % 3);
    double u, v;
    apply(H, x, y, u, v);
    if (i < outliers) {
      u += 40 + 3 * i;
      v -= 25 + 5 * (i % 4);
    }
    pairs.add(x, y, u, v);
  }
  return pairs;
}

constexpr double kPlantedPose[9] = {1.05, -0.2, 12, 0.18, 0.98, -7, 1e-4, -2e-4, 1};

TEST(PosRematchRules, RansacStopsAtItsAdaptiveCap) {
  // Every pair fits one homography: the first sample finds all of them, the cap
  // becomes 2 and the loop ends after the second iteration.
  const PointPairs pairs = plantedPairs(kPlantedPose, 20, 0);
  const PosRansacResult all = posRansac(pairs.x.data(), pairs.y.data(), pairs.u.data(),
                                        pairs.v.data(), pairs.size(), 0.5, 1000);
  EXPECT_EQ(all.count, 20);
  EXPECT_EQ(all.iterations, 2u);

  // Collinear points: every sample is singular and discarded, yet counts; a
  // trial count beyond what any fit runs is capped at 100,000.
  PointPairs line;
  for (int i = 0; i < 6; ++i) line.add(i, 2 * i, 3 * i, i);
  const PosRansacResult none = posRansac(line.x.data(), line.y.data(), line.u.data(), line.v.data(),
                                         line.size(), 1, 500000);
  EXPECT_EQ(none.count, -1);
  EXPECT_EQ(none.iterations, 100000u);

  // Non-finite pairs never make a hypothesis nor count as inliers.
  PointPairs broken = plantedPairs(kPlantedPose, 12, 0);
  broken.u[3] = std::numeric_limits<double>::quiet_NaN();
  broken.x[5] = std::numeric_limits<double>::infinity();
  const PosRansacResult some = posRansac(broken.x.data(), broken.y.data(), broken.u.data(),
                                         broken.v.data(), broken.size(), 0.5, 1000);
  EXPECT_EQ(some.count, 10);
  EXPECT_FALSE(some.inlier[3]);
  EXPECT_FALSE(some.inlier[5]);
}

TEST(PosRematchRules, TheAssignmentKeepsTheFirstOfTwoPickers) {
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  PointPairs pairs;
  pairs.add(10, 10, 10.5, 10);  // first to pick (10.5, 10)
  pairs.add(11, 10, 10.5, 10);  // picks the same fixed point: dropped
  pairs.add(10, 10, 9.5, 10);   // the same moving point again: dropped
  pairs.add(20, 20, 0.0, 20);   // too far
  pairs.add(0.0, 5, 0.5, 5);
  pairs.add(-0.0, 7, 0.5, 7);   // -0 and +0 are one moving point... at another y: kept
  pairs.add(-0.0, 5, 0.0, 5.5); // ...and at the same y: dropped
  std::vector<uint8_t> kept;
  EXPECT_EQ(assignOneToOne(identity, pairs, 1.0, kept), 3u);
  EXPECT_EQ(kept, (std::vector<uint8_t>{1, 0, 0, 0, 1, 1, 0}));
}

TEST(PosRematchRules, FitOfThePicks) {
  PickFitOptions options;
  options.searchPx = 2;
  options.assignPx = 1;
  options.trials = 2000;
  {
    SCOPED_TRACE("three pairs give no fit");
    PickFit fit;
    EXPECT_EQ(fitPicks(plantedPairs(kPlantedPose, 3, 0), options, fit), Error::Ok);
    EXPECT_FALSE(fit.fitted);
  }
  {
    SCOPED_TRACE("a homography through a third of outliers");
    PickFit fit;
    EXPECT_EQ(fitPicks(plantedPairs(kPlantedPose, 30, 10), options, fit), Error::Ok);
    ASSERT_TRUE(fit.fitted);
    EXPECT_EQ(fit.assigned, 20u);
    EXPECT_LT(cornerError(fit.H, kPlantedPose, 200, 200), 1e-6);
  }
  {
    SCOPED_TRACE("the affine refit of an affine flag");
    const double affine[9] = {0.9, 0.3, 5, -0.25, 1.1, 8, 0, 0, 1};
    PickFitOptions affineOptions = options;
    affineOptions.affine = true;
    PickFit fit;
    EXPECT_EQ(fitPicks(plantedPairs(affine, 25, 5), affineOptions, fit), Error::Ok);
    ASSERT_TRUE(fit.fitted);
    EXPECT_EQ(fit.H[6], 0);
    EXPECT_EQ(fit.H[7], 0);
    EXPECT_EQ(fit.H[8], 1);
    EXPECT_LT(cornerError(fit.H, affine, 200, 200), 1e-6);
  }
  // Four pairs on the pose, each picked three times: the RANSAC takes all
  // twelve, the one-to-one assignment the four. Four pairs are a
  // minimal sample of a homography, not evidence: no fit; the affine refit
  // needs three, so four fit it.
  const double affine[9] = {0.9, 0.3, 5, -0.25, 1.1, 8, 0, 0, 1};
  const struct {
    const char* name;
    const double* pose;
    bool affine;
    bool fitted;
  } minimal[] = {
      {"four pairs fit no homography", kPlantedPose, false, false},
      {"four pairs fit an affine map", affine, true, true},
  };
  for (const auto& c : minimal) {
    SCOPED_TRACE(c.name);
    const PointPairs grid = plantedPairs(c.pose, 12, 0);
    PointPairs pairs;
    for (int copy = 0; copy < 3; ++copy) {
      for (size_t i : {0, 4, 9, 10}) pairs.add(grid.x[i], grid.y[i], grid.u[i], grid.v[i]);
    }
    PickFitOptions four = options;
    four.affine = c.affine;
    PickFit fit;
    EXPECT_EQ(fitPicks(pairs, four, fit), Error::Ok);
    EXPECT_EQ(fit.assigned, 4u);
    EXPECT_EQ(fit.fitted, c.fitted);
    if (c.fitted) {
      EXPECT_LT(cornerError(fit.H, c.pose, 200, 200), 1e-6);
    } else {
      EXPECT_EQ(fit.H[0], 1) << "untouched";
    }
  }
}

// ---- The whole re-matching on a detected pair ---------------------------------

TEST(PosRematch, FindsThePoseNearAPooledFit) {
  const uint32_t side = 192;
  double truth[9];
  test::scenePose(side, side, 20, 1.1, truth);
  const test::Image moving = test::blobScene(side, side, 0, 1, 7);
  const test::Image fixed = test::blobScene(side, side, 20, 1.1, 7);
  // Rings of 8, 16 and 32 px leave room for most keypoints of a small image.
  PosGift& pg = test::detectPair(R"({"pg_max_points":400,"pg_search":false,"pg_pos_p1":8})", moving,
                                 fixed);
  Aligner& aligner = test::sharedAligner();
  ASSERT_TRUE(aligner.posGiftDetected);
  const PosGiftDetection& detection = aligner.posGiftDetection;
  // A pooled fit a pixel and a fifth of a degree off.
  double start[9];
  test::scenePose(side, side, 20.2, 1.1, start);
  start[2] += 1;

  FitChoice choice;
  std::copy(start, start + 9, choice.posPose);
  const RematchFrame frame{&detection.results[1], aligner.engine.kps_b, 1};
  ASSERT_EQ(posRematch(pg, detection.results[0], frame, start, side, side, FrameCorrection{}, choice),
            Error::Ok);
  EXPECT_TRUE(choice.posRan);
  ASSERT_TRUE(choice.posFit);
  EXPECT_GE(choice.posMatches, 20u);
  EXPECT_GE(choice.posInliers, 12u);
  // Keypoints lie 33 px or more inside the image, where rings of 32 px fit: the
  // fit holds there (a homography fitted on the middle tilts towards the corners),
  // within the pixel grid the keypoints are found on.
  double shifted[9], shiftedTruth[9];
  const double toMiddle[9] = {1, 0, 48, 0, 1, 48, 0, 0, 1};
  mul3(choice.posPose, toMiddle, shifted);
  mul3(truth, toMiddle, shiftedTruth);
  EXPECT_LT(cornerError(shifted, shiftedTruth, 96, 96), 1.5);
}

}  // namespace
}  // namespace pm
