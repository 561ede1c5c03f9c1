// pm_match, pm_matches and pm_match_scores as a host calls them: a similarity
// registered by every method, per level pair and globally; the default
// detection's pose kept to its repeated keypoints; the swapped pair;
// the readers' rules; a fit that is no pose; the warning and the log line; the
// refused calls and what they leave behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "core/exports.h"
#include "core/pose.h"
#include "match/fixture.h"

namespace pm {
namespace {

using test::kNone;

constexpr uint32_t kSide = 256;

class MatchDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = test::sharedHandle();
    test::configure(handle, kSettings);
    if (!pairDetected) {
      test::loadSimilarPair(handle, kSide, 23, 20, 1.2, 6, -4, truth);
      detect(handle);
      pairDetected = true;
    }
    test::drainEvents(handle);
  }

  static void detect(PmAligner* handle) {
    PmDetectResult result{};
    ASSERT_EQ(pm_detect(handle, &result), 0) << test::takeError(handle);
  }

  PmMatchResult match() {
    PmMatchResult result{};
    EXPECT_EQ(pm_match(handle, &result), 0) << test::takeError(handle);
    return result;
  }

  std::vector<PmKp> keypoints(uint32_t side) {
    std::vector<PmKp> out(std::max(pm_keypoints(handle, side, nullptr, 0), 0));
    EXPECT_EQ(pm_keypoints(handle, side, out.data(), out.size()), int32_t(out.size()));
    return out;
  }

  // Two octaves and a descriptor disk of 24 px keep the levels' descriptors off
  // the borders of a 256 px image; an inlier distance of 4 px keeps the pooled
  // pairs to real repeats. Few trials keep the tests quick.
  static constexpr const char* kSettings =
      R"({"detector":"gls_mift","n_octaves":2,"radius":24,"max_points":500,"n_trials":2000,)"
      R"("seed":12345,"match_method":"lofsc","per_octave":true,"mutual":false,)"
      R"("group":"homography","inlier_px":4,"scale_lo":0.2,"scale_hi":5,"max_aniso":5,)"
      R"("max_persp":3})";
  // The pair as moving and fixed image, detected, with the pose between them.
  static inline bool pairDetected = false;
  static inline double truth[9];
  PmAligner* handle = nullptr;
};

TEST_F(MatchDriver, EveryMethodRegistersASimilarity) {
  // Global nearest neighbours hold few true matches among many; the mutual check
  // thins them out, which the homographies of prosac and magsac need to stay
  // within 2 px. The last two cases cover the other combinations.
  const struct {
    const char* method;
    bool perOctave, mutual;
  } cases[] = {{"lofsc", true, false}, {"prosac", true, false}, {"magsac", true, false},
               {"lofsc", false, true}, {"prosac", false, true}, {"magsac", false, true},
               {"lofsc", false, false}, {"lofsc", true, true}};
  for (const auto& c : cases) {
    const std::string label = std::string(c.method) + (c.perOctave ? " per-octave" : " global");
    SCOPED_TRACE(label + (c.mutual ? " mutual" : ""));
    test::configure(handle, std::string(R"({"match_method":")") + c.method +
                                R"(","per_octave":)" + (c.perOctave ? "true" : "false") +
                                R"(,"mutual":)" + (c.mutual ? "true" : "false") + "}");
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    pm_set_pose(handle, identity);
    const PmMatchResult r = match();
    const double error = test::meanCornerError(r.H, truth, kSide, kSide);
    std::printf("%-18s%s corner error %.3f px  correspondences %u  inliers %u\n", label.c_str(),
                c.mutual ? " mutual" : "       ", error, r.correspondences, r.inliers);
    EXPECT_EQ(r.applied, 1u);
    EXPECT_LT(error, 2.0);
    EXPECT_GE(r.correspondences, r.inliers);
    EXPECT_GT(r.inliers, 100u);
    double pose[9];
    pm_get_pose(handle, pose);
    EXPECT_EQ(std::memcmp(pose, r.H, sizeof pose), 0) << "the result holds the new pose";
    // The pose went through f32.
    for (double v : pose) EXPECT_EQ(v, double(float(v)));
    if (std::string(c.method) == "lofsc") {
      EXPECT_EQ(pose[6], 0);
      EXPECT_EQ(pose[7], 0);
    }
    EXPECT_EQ(r.pooled_inliers + r.pos_matches + r.pos_inliers + r.rotation_search + r.pos_chosen,
              0u);
    EXPECT_EQ(r.rotation, 0);
    EXPECT_EQ(test::drainEvents(handle),
              R"({"kind":"log","text":"match )" + label + "  corr " +
                  std::to_string(r.correspondences) + "  inliers " + std::to_string(r.inliers) +
                  "\"}\n");
  }
}

TEST_F(MatchDriver, TheDefaultDetectionIsFittedToItsRepeatedKeypoints) {
  // The default descriptor disk and inlier distance on a 256 px pair: keypoints
  // matched to a neighbour of their true partner fill the whole inlier distance,
  // and near the borders they all lie inward, so a pose fitted to every pair
  // within it is shrunk by 1-2 % (corner errors of 1-5 px). The written pose
  // keeps to the repeated keypoints: here within 0.25 px of a shift and 0.8 px
  // of a similarity; the bounds leave room for other seeds and textures.
  pairDetected = false;
  test::configure(handle, R"({"n_octaves":3,"radius":36,"max_points":2000,"n_trials":5000,)"
                          R"("inlier_px":10,"mutual":false})");
  const struct {
    double degrees, scale, dx, dy;
    std::vector<std::pair<const char*, bool>> fits;  // method, per level pair
    double bound;
  } cases[] = {
      {0, 1, 7.3, -4.6, {{"lofsc", true}, {"prosac", true}}, 0.5},
      {10, 1.1, 3, 5, {{"lofsc", true}, {"lofsc", false}}, 1.5},
  };
  for (const auto& c : cases) {
    double shifted[9];
    test::loadSimilarPair(handle, kSide, 31, c.degrees, c.scale, c.dx, c.dy, shifted);
    detect(handle);
    for (const auto& [method, perOctave] : c.fits) {
      SCOPED_TRACE(std::string(method) + (perOctave ? " per-octave " : " global ") +
                   std::to_string(c.degrees) + " degrees");
      test::configure(handle, std::string(R"({"match_method":")") + method +
                                  R"(","per_octave":)" + (perOctave ? "true" : "false") + "}");
      const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
      pm_set_pose(handle, identity);
      const PmMatchResult r = match();
      const double error = test::meanCornerError(r.H, shifted, kSide, kSide);
      std::printf("default detection %4.1f degrees %-7s%s corner error %.3f px\n", c.degrees,
                  method, perOctave ? "per-octave" : "global    ", error);
      EXPECT_EQ(r.applied, 1u);
      EXPECT_LT(error, c.bound);
    }
  }
}

TEST_F(MatchDriver, TrialCountsAboveTheBuffersAreCapped) {
  test::configure(handle, R"({"per_octave":false,"n_trials":100000})");
  const PmMatchResult full = match();
  test::configure(handle, R"({"n_trials":500000})");
  const PmMatchResult capped = match();
  EXPECT_EQ(std::memcmp(&full, &capped, sizeof full), 0);
  EXPECT_EQ(capped.applied, 1u);
}

TEST_F(MatchDriver, PartnersLieWithinTheInlierDistanceOfThePose) {
  const PmMatchResult r = match();
  const std::vector<PmKp> a = keypoints(0), b = keypoints(1);
  std::vector<uint32_t> partners(a.size() + 8, 0x5A5A5A5Au);
  ASSERT_EQ(pm_matches(handle, partners.data(), partners.size()), int32_t(a.size()));
  EXPECT_EQ(partners[a.size()], 0x5A5A5A5Au) << "nothing is written past the keypoints";
  std::vector<float> scores(a.size());
  ASSERT_EQ(pm_match_scores(handle, scores.data(), scores.size()), int32_t(a.size()));
  uint32_t matched = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (partners[i] == kNone) {
      EXPECT_EQ(scores[i], -1e9f);
      continue;
    }
    ASSERT_LT(partners[i], b.size());
    const double w = r.H[6] * a[i].x + r.H[7] * a[i].y + r.H[8];
    const double u = (r.H[0] * a[i].x + r.H[1] * a[i].y + r.H[2]) / w;
    const double v = (r.H[3] * a[i].x + r.H[4] * a[i].y + r.H[5]) / w;
    EXPECT_LT(std::hypot(u - b[partners[i]].x, v - b[partners[i]].y), 4.0) << i;
    EXPECT_GE(scores[i], 0.0f);
    EXPECT_LE(scores[i], 1.0f + 1e-5f);
    ++matched;
  }
  EXPECT_EQ(matched, r.inliers);
  // A smaller capacity copies and counts only that much.
  std::vector<uint32_t> few(5, 0x5A5A5A5Au);
  EXPECT_EQ(pm_matches(handle, few.data(), 3), 3);
  EXPECT_EQ(std::vector<uint32_t>(few.begin(), few.begin() + 3),
            std::vector<uint32_t>(partners.begin(), partners.begin() + 3));
  EXPECT_EQ(few[3], 0x5A5A5A5Au);
  std::vector<float> fewScores(5, 7.0f);
  EXPECT_EQ(pm_match_scores(handle, fewScores.data(), 3), 3);
  EXPECT_EQ(fewScores[3], 7.0f);
  EXPECT_EQ(pm_matches(handle, nullptr, 0), 0);
  EXPECT_EQ(pm_match_scores(handle, nullptr, 0), 0);
  EXPECT_EQ(pm_matches(handle, nullptr, 4), -1);
  EXPECT_EQ(test::takeError(handle), "matches: InvalidArgument");
  EXPECT_EQ(pm_match_scores(handle, nullptr, 4), -1);
  EXPECT_EQ(test::takeError(handle), "match_scores: InvalidArgument");
}

TEST_F(MatchDriver, GlobalMatchesAreTheNearestNeighbours) {
  test::configure(handle, R"({"per_octave":false})");
  match();
  const std::vector<PmKp> a = keypoints(0);
  std::vector<uint32_t> partners(a.size());
  std::vector<float> scores(a.size());
  ASSERT_EQ(pm_matches(handle, partners.data(), partners.size()), int32_t(a.size()));
  ASSERT_EQ(pm_match_scores(handle, scores.data(), scores.size()), int32_t(a.size()));
  // Every live keypoint has its nearest neighbour, near or not.
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_NE(partners[i], kNone) << i;
    EXPECT_GT(scores[i], 0.0f) << i;
    EXPECT_LE(scores[i], 1.0f + 1e-5f) << i;
  }
}

TEST_F(MatchDriver, AFitThatIsNoPoseLeavesThePose) {
  // Within 0.001 px no keypoint pair repeats but the very pairs a hypothesis was
  // drawn through: no fit has more inliers than its sample. (Second orientations
  // would add exact copies of the sample's points.)
  test::configure(handle, R"({"second_ori":false})");
  detect(handle);
  pairDetected = false;
  test::configure(handle, R"({"inlier_px":0.001})");
  const double before[9] = {1.1, 0.01, 2, 0, 0.9, 3, 0, 0, 1};
  for (const char* method : {"lofsc", "prosac", "magsac"}) {
    for (bool perOctave : {true, false}) {
      SCOPED_TRACE(std::string(method) + (perOctave ? " per-octave" : " global"));
      test::configure(handle, std::string(R"({"match_method":")") + method +
                                  R"(","per_octave":)" + (perOctave ? "true" : "false") + "}");
      pm_set_pose(handle, before);
      test::drainEvents(handle);
      const PmMatchResult r = match();
      EXPECT_EQ(r.applied, 0u);
      EXPECT_EQ(r.inliers, 0u);
      EXPECT_EQ(std::memcmp(r.H, before, sizeof before), 0);
      double pose[9];
      pm_get_pose(handle, pose);
      EXPECT_EQ(std::memcmp(pose, before, sizeof before), 0);
      const std::string events = test::drainEvents(handle);
      EXPECT_NE(events.find("inliers 0  no fit: the pose stays\"}"), std::string::npos) << events;
      EXPECT_EQ(events.find("warning"), std::string::npos) << events;
      if (perOctave) {
        std::vector<uint32_t> partners(65536);
        const int32_t n = pm_matches(handle, partners.data(), partners.size());
        ASSERT_GT(n, 0);
        EXPECT_TRUE(std::all_of(partners.begin(), partners.begin() + n,
                                [](uint32_t p) { return p == kNone; }));
      }
    }
  }
}

TEST_F(MatchDriver, APoseThatFailsTheSanityCheckIsWrittenWithAWarning) {
  // No fitted pose is exactly conformal, so a stretch limit of 1 fails it.
  test::configure(handle, R"({"max_aniso":1})");
  const PmMatchResult r = match();
  EXPECT_EQ(r.applied, 1u);
  EXPECT_EQ(pm_fit_check(handle, r.H), 5);
  const std::string events = test::drainEvents(handle);
  const size_t log = events.find("\"match lofsc per-octave");
  const size_t warning = events.find(
      "warning: the matching fit fails the sanity check: it stretches the image beyond the "
      "stretch limit");
  EXPECT_NE(log, std::string::npos) << events;
  EXPECT_NE(warning, std::string::npos) << events;
  EXPECT_LT(log, warning);
}

TEST_F(MatchDriver, RefusedCallsLeaveThePoseAndTheLastMatch) {
  match();
  const int32_t count = pm_keypoints(handle, 0, nullptr, 0);
  std::vector<uint32_t> partners(65536);
  ASSERT_EQ(pm_matches(handle, partners.data(), partners.size()), count);
  const double pose[9] = {1, 0, 1, 0, 1, 2, 0, 0, 1};
  pm_set_pose(handle, pose);

  struct Case {
    const char* settings;
    bool nullResult;
    const char* error;
  } cases[] = {
      {R"({"detector":"pos_gift"})", false, "match: DetectFirst"},
      {R"({"inlier_px":0})", false, "match: InvalidArgument"},
      {R"({"inlier_px":"nan"})", false, "match: InvalidArgument"},
      // Squares beyond f32: no distance loop could end on them.
      {R"({"inlier_px":2e19})", false, "match: InvalidArgument"},
      {R"({"inlier_px":1e300})", false, "match: InvalidArgument"},
      {"{}", true, "match: InvalidArgument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    test::configure(handle, kSettings);
    test::configure(handle, c.settings);
    PmMatchResult result;
    std::memset(&result, 0x5A, sizeof result);
    EXPECT_EQ(pm_match(handle, c.nullResult ? nullptr : &result), -1);
    EXPECT_EQ(test::takeError(handle), c.error);
    if (!c.nullResult) {
      EXPECT_EQ(reinterpret_cast<uint8_t*>(&result)[0], 0x5A);
    }
    double now[9];
    pm_get_pose(handle, now);
    EXPECT_EQ(std::memcmp(now, pose, sizeof pose), 0);
    std::vector<uint32_t> again(65536);
    EXPECT_EQ(pm_matches(handle, again.data(), again.size()), count);
    EXPECT_EQ(again, partners);
  }
}

TEST_F(MatchDriver, WithoutADetectionThereIsNothingToMatch) {
  PmAligner* own = test::createHandle();
  ASSERT_NE(own, nullptr);
  PmMatchResult result{};
  EXPECT_EQ(pm_match(own, &result), -1);
  EXPECT_EQ(test::takeError(own), "match: NoImages");
  uint32_t partners[4];
  float scores[4];
  EXPECT_EQ(pm_matches(own, partners, 4), 0);
  EXPECT_EQ(pm_match_scores(own, scores, 4), 0);
  pm_destroy(own);

  // New images drop the detection; a new detection drops the match.
  pairDetected = false;
  test::loadSimilarPair(handle, kSide, 23, 20, 1.2, 6, -4, truth);
  EXPECT_EQ(pm_match(handle, &result), -1);
  EXPECT_EQ(test::takeError(handle), "match: DetectFirst");
  detect(handle);
  ASSERT_EQ(pm_match(handle, &result), 0) << test::takeError(handle);
  EXPECT_EQ(pm_matches(handle, partners, 4), 4);
  EXPECT_EQ(pm_match_scores(handle, scores, 4), 4);
  detect(handle);
  EXPECT_EQ(pm_matches(handle, partners, 4), 0);
  EXPECT_EQ(pm_match_scores(handle, scores, 4), 0);
  ASSERT_EQ(pm_match(handle, &result), 0);
  test::loadImage(handle, 1, test::sampleTexture(test::Texture(3, 64), 64, 64));
  EXPECT_EQ(pm_matches(handle, partners, 4), 0);
  EXPECT_EQ(pm_match(handle, &result), -1);
  EXPECT_EQ(test::takeError(handle), "match: DetectFirst");
}

TEST_F(MatchDriver, AnotherDetectorsDetectionIsNotMatched) {
  pairDetected = false;
  test::configure(handle, R"({"detector":"pos_gift"})");
  const test::Image image = test::sampleTexture(test::Texture(5, 128), 128, 128);
  test::loadPair(handle, image, image);
  detect(handle);
  PmMatchResult result{};
  test::configure(handle, R"({"detector":"gls_mift"})");
  EXPECT_EQ(pm_match(handle, &result), -1);
  EXPECT_EQ(test::takeError(handle), "match: DetectFirst");
}

TEST_F(MatchDriver, SwappedImagesGiveTheInversePose) {
  double inverse[9];
  invert3x3(truth, inverse);
  // The swap carries the detection along; a new detection agrees.
  pm_swap(handle);
  for (bool detectAgain : {false, true}) {
    SCOPED_TRACE(detectAgain ? "detected again" : "swapped detection");
    if (detectAgain) detect(handle);
    const PmMatchResult r = match();
    EXPECT_EQ(r.applied, 1u);
    EXPECT_LT(test::meanCornerError(r.H, inverse, kSide, kSide), 2.0);
  }
  pm_swap(handle);
}

}  // namespace
}  // namespace pm
