// The rotation search of POS-GIFT matching: its candidate rules on the host, and
// turns of 0, 75 and 180 degrees (with a scale of 1.1) found to within half a
// step and registered, with the matched frame's keypoints read back in the fixed
// image's pixels (inside its pixel area, as every detector's keypoints are) and
// its descriptors as they were matched.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "auto/fixture.h"
#include "features/detect.h"
#include "features/pos/pos_gift.h"
#include "features/pos/pos_rotation.h"

namespace pm {
namespace {

TEST(RotationCandidates, EveryShiftOfEveryFrame) {
  // Twelve directions and the frame turned by half a step: 24 candidates, one
  // for every multiple of 15 degrees.
  const std::vector<double> angles = {0, 15};
  const std::vector<RotationCandidate> ranked = rankCandidates(std::vector<uint32_t>(24, 5), angles, 12);
  ASSERT_EQ(ranked.size(), 24u);
  std::set<double> rotations;
  for (const RotationCandidate& c : ranked) {
    const double steps = c.rotation / 15;
    EXPECT_EQ(steps, std::round(steps)) << c.rotation;
    EXPECT_GE(c.rotation, 0);
    EXPECT_LT(c.rotation, 360);
    rotations.insert(c.rotation);
  }
  EXPECT_EQ(rotations.size(), 24u);
  // Equal counts keep frame-major, shift-ascending order.
  for (uint32_t i = 0; i < 24; ++i) {
    EXPECT_EQ(ranked[i].frame, i / 12);
    EXPECT_EQ(ranked[i].shift, i % 12);
  }
  // Shift 3 of the upright frame is 90 degrees; of the turned frame 75.
  EXPECT_EQ(ranked[3].rotation, 90);
  EXPECT_EQ(ranked[15].rotation, 75);
  // Eight directions: steps of 45 degrees, and 22.5 with a frame of 22.5.
  const std::vector<RotationCandidate> eight = rankCandidates(std::vector<uint32_t>(16, 1), {0, 22.5}, 8);
  ASSERT_EQ(eight.size(), 16u);
  EXPECT_EQ(eight[9].rotation, 22.5);
}

TEST(RotationCandidates, OrderAndExaminedCount) {
  struct Case {
    const char* name;
    std::vector<uint32_t> counts;
    std::vector<uint32_t> firstShifts;  // shifts of the ranked candidates, from the first
    uint32_t examined;
  };
  const Case cases[] = {
      {"a dominant best is examined alone", {3, 40, 20, 1}, {1, 2, 0, 3}, 1},
      {"a second above half the best joins it", {3, 40, 21, 1}, {1, 2, 0, 3}, 2},
      {"so does a third", {21, 40, 22, 1}, {1, 2, 0, 3}, 3},
      {"never more than the most", {39, 40, 38, 37}, {1, 0, 2, 3}, 3},
      {"ties keep their order", {7, 9, 9, 7}, {1, 2, 0, 3}, 3},
      {"all zero", {0, 0, 0, 0}, {0, 1, 2, 3}, 1},
      {"counts near the top of u32", {0xFFFFFFFFu, 0x90000000u, 0, 0}, {0, 1, 2, 3}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<RotationCandidate> ranked = rankCandidates(c.counts, {0}, 4);
    for (size_t i = 0; i < c.firstShifts.size(); ++i) EXPECT_EQ(ranked[i].shift, c.firstShifts[i]);
    EXPECT_EQ(examinedCandidates(ranked, 3), c.examined);
  }
  EXPECT_EQ(examinedCandidates(rankCandidates({4, 1}, {0}, 2), 3), 1u);
  EXPECT_EQ(examinedCandidates(rankCandidates({4, 3}, {0}, 2), 3), 2u);
}

TEST(RotationCandidates, ScreenPicksSpreadTheStrongest) {
  // Keypoints on a 100 x 100 image: x, y, score. Cells of a 2 x 2 grid (four
  // picks) are 50 pixels wide.
  struct Case {
    const char* name;
    std::vector<Kp> keypoints;
    uint32_t most;
    std::vector<uint32_t> picked;
  };
  const Case cases[] = {
      {"a level within the bound keeps every slot, dead ones too",
       {{10, 10, 1, 1}, {20, 20, 0, 1}, {30, 30, 2, 1}}, 4, {0, 1, 2}},
      {"the strongest of each cell before the strongest of the rest",
       {{10, 10, 9, 1}, {12, 12, 8, 1}, {14, 14, 7, 1}, {16, 16, 6, 1},
        {80, 10, 1, 1}, {10, 80, 2, 1}, {80, 80, 3, 1}},
       4, {0, 4, 5, 6}},
      {"empty cells leave room for the strongest of the rest",
       {{10, 10, 9, 1}, {12, 12, 8, 1}, {14, 14, 7, 1}, {16, 16, 6, 1}, {80, 80, 1, 1}},
       4, {0, 1, 2, 4}},
      {"dead keypoints are never picked from a thinned level",
       {{10, 10, 0, 1}, {80, 10, -1, 1}, {10, 80, 5, 1}, {80, 80, 4, 1}, {12, 12, 3, 1},
        {82, 82, 2, 1}},
       2, {2, 3}},
      {"equal scores go to the lower slot",
       {{10, 10, 5, 1}, {11, 11, 5, 1}, {12, 12, 5, 1}}, 1, {0}},
      {"positions beyond the image join the nearest cell",
       {{-40, -40, 5, 1}, {500, 500, 4, 1}, {20, 20, 3, 1}, {90, 90, 2, 1}, {60, 60, 1, 1}},
       4, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(screenPicks(c.keypoints.data(), uint32_t(c.keypoints.size()), 100, 100, c.most),
              c.picked);
  }
}

class RotationSearch : public ::testing::Test {
 protected:
  static constexpr uint32_t kSide = 256;
  static constexpr const char* kSettings =
      R"({"pg_max_points":400,"n_trials":4000,"pg_search":true})";
};

TEST_F(RotationSearch, FindsTheTurnToWithinHalfAStepAndRegisters) {
  PmAligner* handle = test::sharedHandle();
  for (const double degrees : {0.0, 75.0, 180.0}) {
    SCOPED_TRACE(degrees);
    test::configure(handle, std::string("{}"));
    test::configure(handle, kSettings);
    double truth[9];
    test::posedTruth(kSide, kSide, degrees, 1.1, 3, -2, 0, 0, truth);
    test::loadPosedPair(handle, kSide, 41, truth);
    PmDetectResult detected{};
    ASSERT_EQ(pm_detect(handle, &detected), 0) << test::takeError(handle);
    PmMatchResult match{};
    ASSERT_EQ(pm_match(handle, &match), 0) << test::takeError(handle);
    EXPECT_EQ(match.rotation_search, 1u);
    EXPECT_EQ(match.applied, 1u);
    const double off = std::remainder(match.rotation - degrees, 360.0);
    EXPECT_LE(std::fabs(off), 7.5) << match.rotation;
    // The fit (an affine one of the pool, or the re-matching's homography)
    // leaves a few pixels at the corners, which the climb takes away.
    EXPECT_LT(test::meanCornerError(match.H, truth, kSide, kSide), 4.0);
    PmClimbResult climbed{};
    ASSERT_EQ(pm_climb(handle, &climbed), 0) << test::takeError(handle);
    EXPECT_LT(test::meanCornerError(climbed.H, truth, kSide, kSide), 0.5);

    // Side 1's keypoints are the matched frame's, in the fixed image's pixels:
    // every partner lies where the truth sends its moving keypoint.
    std::vector<PmKp> a(pm_keypoints(handle, 0, nullptr, 0));
    std::vector<PmKp> b(pm_keypoints(handle, 1, nullptr, 0));
    ASSERT_EQ(pm_keypoints(handle, 0, a.data(), a.size()), int32_t(a.size()));
    ASSERT_EQ(pm_keypoints(handle, 1, b.data(), b.size()), int32_t(b.size()));
    std::vector<uint32_t> partners(a.size());
    ASSERT_EQ(pm_matches(handle, partners.data(), partners.size()), int32_t(a.size()));
    uint32_t paired = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      if (partners[i] == 0xFFFFFFFFu) continue;
      ASSERT_LT(partners[i], b.size());
      double u, v;
      test::applyPose(truth, a[i].x, a[i].y, u, v);
      EXPECT_LT(std::hypot(u - b[partners[i]].x, v - b[partners[i]].y), 12.0) << i;
      ++paired;
    }
    EXPECT_GE(paired, 20u);

    // Side 1's descriptors are those of the same keypoints, turned as they were
    // matched: each match score is the dot product of the two rows.
    double info[5];
    ASSERT_EQ(pm_pg_info(handle, info), 0);
    const size_t dim = size_t(info[3]);
    std::vector<float> desA(a.size() * dim), desB(b.size() * dim), scores(a.size());
    ASSERT_EQ(pm_pg_descriptors(handle, 0, desA.data(), desA.size()), int32_t(a.size()));
    ASSERT_EQ(pm_pg_descriptors(handle, 1, desB.data(), desB.size()), int32_t(b.size()))
        << test::takeError(handle);
    ASSERT_EQ(pm_match_scores(handle, scores.data(), scores.size()), int32_t(a.size()));
    for (size_t i = 0; i < a.size(); ++i) {
      if (partners[i] == 0xFFFFFFFFu) continue;
      double dot = 0;
      for (size_t k = 0; k < dim; ++k) dot += double(desA[i * dim + k]) * desB[partners[i] * dim + k];
      EXPECT_NEAR(dot, scores[i], 1e-5) << i;
    }
  }
}

TEST_F(RotationSearch, AThinnedScreeningFindsTheTurn) {
  // Screening a tenth of the keypoints ranks the same turn first and the match
  // that follows, with every keypoint, is the one the whole screening gives.
  PmAligner* handle = test::sharedHandle();
  test::configure(handle, std::string("{}"));
  test::configure(handle, kSettings);
  double truth[9];
  test::posedTruth(kSide, kSide, 75, 1.1, 3, -2, 0, 0, truth);
  test::loadPosedPair(handle, kSide, 41, truth);
  PmDetectResult detected{};
  ASSERT_EQ(pm_detect(handle, &detected), 0) << test::takeError(handle);
  PosGift& posGift = *test::sharedAligner().posGift;
  struct Restore {
    PosGift& pg;
    ~Restore() { pg.screenKeypoints = kScreenKeypointsPerLevel; }
  } restore{posGift};
  PmMatchResult whole{}, thinned{};
  ASSERT_EQ(pm_match(handle, &whole), 0) << test::takeError(handle);
  posGift.screenKeypoints = 40;
  ASSERT_LT(posGift.screenKeypoints * 4, detected.keypoints[0]);
  ASSERT_EQ(pm_match(handle, &thinned), 0) << test::takeError(handle);
  EXPECT_EQ(thinned.rotation, whole.rotation);
  EXPECT_EQ(thinned.applied, 1u);
  EXPECT_EQ(thinned.pooled_inliers, whole.pooled_inliers);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(thinned.H[i], whole.H[i]) << i;
  EXPECT_LT(test::meanCornerError(thinned.H, truth, kSide, kSide), 4.0);
}

// Where the matched turned frame found its keypoints, back in the fixed image:
// the positions before the reader keeps them in the image.
std::vector<Kp> turnedFramePositions(Aligner& aligner) {
  const PosMatchRecord& match = aligner.posGift->match;
  std::vector<Kp> keypoints(match.countB);
  aligner.gpu.readBack(match.keypoints.slot, 0, keypoints.data(), keypoints.size() * sizeof(Kp));
  EXPECT_EQ(aligner.gpu.sync(), Error::Ok);
  for (Kp& k : keypoints) {
    double x, y;
    test::applyPose(match.correction.matrix, k.x, k.y, x, y);
    k.x = float(x);
    k.y = float(y);
  }
  return keypoints;
}

bool insideThePixelArea(float x, float y, uint32_t w, uint32_t h) {
  return x >= 0.5f && x <= w + 0.5f && y >= 0.5f && y <= h + 0.5f;
}

TEST_F(RotationSearch, KeypointsReadBackInsideTheImage) {
  // The turned frame sees the fixed image's border against the empty margin the
  // turn leaves and finds corners up to a few pixels beyond it; read back, every
  // keypoint of every detector and frame lies in its image's pixel area. Two
  // rings keep the detection's border narrow enough for the turned frame to
  // reach the image's edge at this size.
  struct Case {
    const char* name;
    const char* settings;
    double degrees;  // the fixed image's turn: 60 matches upright, 75 turned
    bool match;
  };
  const Case cases[] = {
      {"GLS-MIFT detection", R"({"detector":"gls_mift"})", 75, false},
      {"POS-GIFT detection", R"({"detector":"pos_gift","pg_n_rings":2})", 75, false},
      {"a POS-GIFT match in the upright frame", R"({"detector":"pos_gift","pg_n_rings":2})", 60, true},
      {"a POS-GIFT match in the turned frame", R"({"detector":"pos_gift","pg_n_rings":2})", 75, true},
  };
  PmAligner* handle = test::sharedHandle();
  struct Restore {
    PmAligner* handle;
    ~Restore() { test::configure(handle, R"({"detector":"pos_gift","pg_n_rings":3})"); }
  } restore{handle};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::configure(handle, kSettings);
    test::configure(handle, c.settings);
    double truth[9];
    test::posedTruth(kSide, kSide, c.degrees, 1.1, 3, -2, 0, 0, truth);
    test::loadPosedPair(handle, kSide, 41, truth);
    PmDetectResult detected{};
    ASSERT_EQ(pm_detect(handle, &detected), 0) << test::takeError(handle);
    if (c.match) {
      PmMatchResult match{};
      ASSERT_EQ(pm_match(handle, &match), 0) << test::takeError(handle);
      ASSERT_EQ(match.applied, 1u);
      const bool turned = test::sharedAligner().posGift->match.correction.apply;
      EXPECT_EQ(turned, c.degrees == 75) << match.rotation;
      if (turned) {
        uint32_t beyond = 0;
        for (const Kp& k : turnedFramePositions(test::sharedAligner())) {
          beyond += !insideThePixelArea(k.x, k.y, kSide, kSide);
        }
        EXPECT_GT(beyond, 0u) << "the fixture should find keypoints beyond the image's edge";
      }
    }
    for (uint32_t side = 0; side < 2; ++side) {
      std::vector<PmKp> keypoints(pm_keypoints(handle, side, nullptr, 0));
      ASSERT_GT(keypoints.size(), 0u) << side;
      ASSERT_EQ(pm_keypoints(handle, side, keypoints.data(), keypoints.size()), int32_t(keypoints.size()));
      for (const PmKp& k : keypoints) {
        ASSERT_TRUE(insideThePixelArea(k.x, k.y, kSide, kSide)) << side << ": " << k.x << ", " << k.y;
      }
    }
  }
}

}  // namespace
}  // namespace pm
