/*
 * Checks the point-correspondence solvers against data whose answers are known. Each test maps
 * source points through a fixed 3x3 matrix with mapPoint to get exact targets, and may move those
 * targets or append outliers. It then compares the solver's 3x3 output entry by entry with
 * expectPoseNear. The weight tests compare a weighted fit with an unweighted fit over duplicated
 * points, since weight 4 should act like four copies. The normalization tests pin centroid and
 * scale on small shapes that can be worked by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "features/solvers.h"

namespace pm {
namespace {

// Row-major 3x3 with H[8] = 1; the nonzero bottom row makes the map truly projective, so the
// solver must recover perspective terms.
const double kProjective[9] = {1.1, 0.15, -12, -0.08, 0.95, 7, 4e-4, -3e-4, 1};
// The bottom row is 0, 0, 1, so w is 1 everywhere; (1, 1) maps to (0.9 - 0.2 + 14, 0.25 + 1.05 -
// 6) = (14.7, -4.7).
const double kAffine[9] = {0.9, -0.2, 14, 0.25, 1.05, -6, 0, 0, 1};

// Applies H to (x, y, 1) and divides by the third coordinate; nothing guards w = 0, so chosen
// points must stay off the map's vanishing line.
void mapPoint(const double H[9], double x, double y, double& u, double& v) {
  double w = H[6] * x + H[7] * y + H[8];
  u = (H[0] * x + H[1] * y + H[2]) / w;
  v = (H[3] * x + H[4] * y + H[5]) / w;
}

// Source points as (x, y) pairs and their exact images under H.
struct Correspondences {
  // Interleaved x, y pairs; both vectors grow together, so pair i sits at indices 2i and 2i + 1 in
  // each.
  std::vector<double> source, target;
  // Counts pairs, not doubles; tests that append raw coordinates rely on it rising by one per two
  // values.
  size_t n() const { return source.size() / 2; }
  void add(const double H[9], double x, double y) {
    double u, v;
    mapPoint(H, x, y, u, v);
    source.insert(source.end(), {x, y});
    target.insert(target.end(), {u, v});
  }
};

Correspondences exactPairs(const double H[9], std::initializer_list<std::pair<double, double>> pts) {
  Correspondences c;
  for (auto [x, y] : pts) c.add(H, x, y);
  return c;
}

// The allowance is absolute for entries up to 1 in size and relative above that; want -12 with
// tolerance 1e-9 allows 1.2e-8.
void expectPoseNear(const double* got, const double* want, double tolerance) {
  for (int i = 0; i < 9; ++i)
    EXPECT_NEAR(got[i], want[i], tolerance * std::max(1.0, std::fabs(want[i]))) << "entry " << i;
}

// Four points are the fewest that fix the eight free entries; the affine case checks that the
// projective solver returns a zero bottom row when the data has no perspective.
TEST(HomographyDlt, RecoversExactProjectiveMaps) {
  struct Case {
    const char* name;
    const double* want;
    Correspondences pairs;
  } cases[] = {
      {"four corners", kProjective, exactPairs(kProjective, {{1, 1}, {120, 3}, {115, 90}, {4, 100}})},
      {"nine points", kProjective,
       exactPairs(kProjective, {{1, 1}, {120, 3}, {115, 90}, {4, 100}, {60, 50}, {30, 70},
                                {90, 20}, {10, 40}, {77, 88}})},
      {"an affine map", kAffine, exactPairs(kAffine, {{1, 1}, {60, 2}, {58, 44}, {3, 40}, {30, 30}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double* want = c.want;
    double H[9];
    // Null weights count every point equally; the EXPECT_EQ below requires the result scaled so
    // that H[8] is exactly 1.
    homographyDlt(c.pairs.source.data(), c.pairs.n(), c.pairs.target.data(), nullptr, H);
    expectPoseNear(H, want, 1e-9);
    EXPECT_EQ(H[8], 1.0);

    double Hn[9];
    // The normalized fit must reach the same matrix, and its Error code must be Ok before its
    // output is compared.
    ASSERT_EQ(fitHomographyNormalized(c.pairs.source.data(), c.pairs.n(), c.pairs.target.data(), Hn),
              Error::Ok);
    expectPoseNear(Hn, want, 1e-9);
  }
}

TEST(HomographyDlt, PointsOfZeroWeightHaveNoInfluence) {
  // The two pairs appended below raise n to 7, so the seven weights line up one to one.
  Correspondences c = exactPairs(kProjective, {{1, 1}, {120, 3}, {115, 90}, {4, 100}, {50, 50}});
  // A gross outlier given weight 0 and one given a negative weight.
  c.source.insert(c.source.end(), {60, 60, 70, 20});
  c.target.insert(c.target.end(), {-500, 900, 3, 3});
  // Weights 0 and -2 go to the appended pairs; at tolerance 1e-9 the fit would fail if (60, 60) ->
  // (-500, 900) had any pull.
  std::vector<double> weights = {1, 1, 1, 1, 1, 0, -2};
  double H[9];
  homographyDlt(c.source.data(), c.n(), c.target.data(), weights.data(), H);
  expectPoseNear(H, kProjective, 1e-9);
}

TEST(HomographyDlt, WeightFourCountsLikeFourCopies) {
  // Targets of kProjective moved by up to 2 px, so no pose fits them all and
  // the weights matter; the weighted point is the last one.
  Correspondences noisy = exactPairs(kProjective, {{1, 1}, {120, 3}, {115, 90}, {4, 100}, {60, 50},
                                                   {30, 70}, {90, 20}});
  // Fourteen moves, one for each coordinate of the seven targets.
  const double moves[14] = {1.5, -0.5, -2, 1, 0.5, 1.5, -1, -1.5, 2, 0, -0.5, 2, 1.5, -2};
  for (int k = 0; k < 14; ++k) noisy.target[k] += moves[k];
  std::vector<double> weights(noisy.n(), 1.0);
  weights.back() = 4;
  double weighted[9], unweighted[9];
  homographyDlt(noisy.source.data(), noisy.n(), noisy.target.data(), weights.data(), weighted);
  homographyDlt(noisy.source.data(), noisy.n(), noisy.target.data(), nullptr, unweighted);

  Correspondences copies = noisy;
  // Appends the last pair three more times, giving four occurrences and n = 10.
  for (int copy = 0; copy < 3; ++copy) {
    copies.source.insert(copies.source.end(), noisy.source.end() - 2, noisy.source.end());
    copies.target.insert(copies.target.end(), noisy.target.end() - 2, noisy.target.end());
  }
  double repeated[9];
  homographyDlt(copies.source.data(), copies.n(), copies.target.data(), nullptr, repeated);
  expectPoseNear(weighted, repeated, 1e-12);

  // The weight moved the answer far beyond that tolerance.
  double largest = 0;
  // Largest relative gap between the weighted and unweighted fits; without it, the copies
  // comparison would also pass if weights were ignored everywhere.
  for (int i = 0; i < 9; ++i)
    largest = std::max(largest, std::fabs(weighted[i] - unweighted[i]) / std::max(1.0, std::fabs(unweighted[i])));
  EXPECT_GT(largest, 1e-6);
}

TEST(HomographyDlt, VanishingH22IsLeftUnscaled) {
  // w = 0.01 (x + y): h22 is 0, so the result cannot be scaled to h22 = 1.
  const double H0[9] = {1, 0, 0, 0, 1, 0, 0.01, 0.01, 0};
  Correspondences c = exactPairs(H0, {{10, 20}, {80, 15}, {70, 90}, {15, 75}, {40, 40}});
  double H[9];
  homographyDlt(c.source.data(), c.n(), c.target.data(), nullptr, H);
  // mapPoint divides by w, so the reprojection check below holds at any overall scale of H.
  EXPECT_LE(std::fabs(H[8]), 1e-12);
  for (size_t i = 0; i < c.n(); ++i) {
    double u, v;
    mapPoint(H, c.source[2 * i], c.source[2 * i + 1], u, v);
    EXPECT_NEAR(u, c.target[2 * i], 1e-6);
    EXPECT_NEAR(v, c.target[2 * i + 1], 1e-6);
  }
}

TEST(AffineLsq, ExactFitsAndTooFewPoints) {
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // Three non-collinear exact pairs fix the six affine entries; two cannot, and the solver then
  // returns the identity.
  Correspondences three = exactPairs(kAffine, {{1, 1}, {60, 2}, {20, 44}});
  Correspondences two = exactPairs(kAffine, {{1, 1}, {60, 2}});
  // Each of these rows leaves only two usable pairs of three, so each case expects the identity.
  const double zeroWeight[3] = {1, 0, 1};
  const double negativeWeight[3] = {1, 1, -1};
  const double nanWeight[3] = {NAN, 1, 1};
  struct Case {
    const char* name;
    const Correspondences* pairs;
    const double* weights;
    const double* want;
  } cases[] = {
      {"three exact points", &three, nullptr, kAffine},
      {"two points", &two, nullptr, identity},
      {"three points, one of weight 0", &three, zeroWeight, identity},
      {"three points, one of negative weight", &three, negativeWeight, identity},
      {"three points, one of NaN weight", &three, nanWeight, identity},
  };
  for (const Case& c : cases) {
    double H[9];
    affineLsq(c.pairs->source.data(), c.pairs->n(), c.pairs->target.data(), c.weights, H);
    SCOPED_TRACE(c.name);
    expectPoseNear(H, c.want, 1e-10);
    // The bottom row must be exactly 0, 0, 1 in every case, the fallback included.
    EXPECT_EQ(H[6], 0.0);
    EXPECT_EQ(H[7], 0.0);
    EXPECT_EQ(H[8], 1.0);
  }
}

TEST(AffineLsq, WeightFourCountsLikeFourCopies) {
  // Inconsistent points, so the weights matter.
  std::vector<double> source = {1, 1, 50, 3, 48, 40, 5, 45, 25, 20};
  std::vector<double> target = {3, 2, 55, 1, 50, 47, 2, 44, 30, 18};
  // The fifth pair, (25, 20) -> (30, 18), gets weight 4; the loop below appends it three more
  // times, for 8 unweighted pairs.
  std::vector<double> weights = {1, 1, 1, 1, 4};
  double weighted[9];
  affineLsq(source.data(), 5, target.data(), weights.data(), weighted);

  std::vector<double> s4 = source, t4 = target;
  for (int copy = 0; copy < 3; ++copy) {
    s4.insert(s4.end(), {25, 20});
    t4.insert(t4.end(), {30, 18});
  }
  double copies[9];
  affineLsq(s4.data(), 8, t4.data(), nullptr, copies);
  expectPoseNear(weighted, copies, 1e-12);
}

TEST(Normalization, WeightedAndUnweightedForms) {
  const double points[8] = {0, 0, 4, 0, 4, 4, 0, 4};  // square: mean distance 2*sqrt(2)
  const double zeros[4] = {0, 0, 0, 0};
  // No point counts when every weight is 0, which gives the identity normalization: no shift and
  // scale 1.
  PointNormalization none = normalizePoints(points, 4, zeros);
  EXPECT_EQ(none.cx, 0);
  EXPECT_EQ(none.cy, 0);
  EXPECT_EQ(none.s, 1);

  // The centroid is (2, 2) and each corner lies 2*sqrt(2) away, so s = sqrt(2) / (2*sqrt(2)) =
  // 0.5, which brings the mean distance to sqrt(2).
  PointNormalization all = normalizePoints(points, 4, nullptr);
  EXPECT_DOUBLE_EQ(all.cx, 2);
  EXPECT_DOUBLE_EQ(all.cy, 2);
  EXPECT_DOUBLE_EQ(all.s, 0.5);

  NormalizedPoints dlt = normalizeForDlt(points, 4);
  ASSERT_EQ(dlt.error, Error::Ok);
  // T[0] is s, and T[2] is -s*cx = -0.5 * 2 = -1.
  EXPECT_DOUBLE_EQ(dlt.T[0], 0.5);
  EXPECT_DOUBLE_EQ(dlt.T[2], -1);
  // Index 4 holds the x of the third point: (4 - 2) * 0.5 = 1.
  EXPECT_DOUBLE_EQ(dlt.normalized[4], 1);  // (4, 4) -> (1, 1)

  // Weighted: (0, 0) three times and (4, 0) once put the centroid at (1, 0) and
  // the mean distance at (3*1 + 1*3)/4 = 1.5; points of weight 0, below 0 or
  // NaN do not count.
  const double line[8] = {0, 0, 4, 0, 100, 100, -50, 7};
  // Only weight ratios matter, so 0.75 and 0.25 match 3 and 1; equal weights put the centroid at
  // (2, 0) with both points 2 away, so s = sqrt(2) / 2.
  struct Weighted {
    const char* name;
    double weights[4];
    double cx, cy, s;
  } weighted[] = {
      {"weights 3 and 1", {3, 1, 0, -2}, 1, 0, std::sqrt(2.0) / 1.5},
      {"weights 0.75 and 0.25", {0.75, 0.25, 0, NAN}, 1, 0, std::sqrt(2.0) / 1.5},
      {"equal weights", {2, 2, -1, 0}, 2, 0, std::sqrt(2.0) / 2},
  };
  for (const Weighted& c : weighted) {
    SCOPED_TRACE(c.name);
    PointNormalization got = normalizePoints(line, 4, c.weights);
    EXPECT_DOUBLE_EQ(got.cx, c.cx);
    EXPECT_DOUBLE_EQ(got.cy, c.cy);
    EXPECT_DOUBLE_EQ(got.s, c.s);
  }

  const double xs[5] = {3, 9, -4, 7, 1}, ys[5] = {2, -6, 5, 8, 0};
  // The x mean is (3 + 9 - 4 + 7 + 1) / 5 = 3.2 and the y mean is 9 / 5 = 1.8, the centre used in
  // the distance sum below.
  CentroidSpread spread = centroidSpread(xs, ys, 5);
  ASSERT_EQ(spread.error, Error::Ok);
  double mean = 0, d = 0;
  // The shifted and scaled coordinates must average sqrt(2) from the origin, and s must equal
  // sqrt(2) over the raw mean distance.
  for (int i = 0; i < 5; ++i) mean += std::hypot(spread.x[i], spread.y[i]) / 5;
  for (int i = 0; i < 5; ++i) d += std::hypot(xs[i] - 3.2, ys[i] - 1.8) / 5;
  EXPECT_NEAR(mean, std::sqrt(2.0), 1e-12);
  EXPECT_NEAR(spread.s, std::sqrt(2.0) / d, 1e-12);
}

}  // namespace
}  // namespace pm
