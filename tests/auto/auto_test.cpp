// pm_auto as a host calls it, with the default settings (but fewer keypoints
// and trials): a homography of a
// textured scene (turn, scale, a little perspective) registered to a fraction of
// a pixel, also with the moving image's intensities inverted or remapped; the
// swapped pair gives the inverse pose; a rerun gives the same pose, also one
// whose detection destroyed the dense maps first; a fitted pose
// that fails the sanity check is still climbed from, after a warning; a cancel
// stops it at its next step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "auto/fixture.h"
#include "climb/gclimb.h"
#include "core/exports.h"
#include "features/match.h"
#include "features/pos/pos_gift.h"

namespace pm {
namespace {

constexpr uint32_t kSide = 192;

class Auto : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = test::sharedHandle();
    test::sharedAligner().settings = Settings{};
    test::configure(handle, kQuick);
    test::posedTruth(kSide, kSide, 30, 1.15, 5, -3, 2e-4, -1e-4, truth);
    test::drainEvents(handle);
  }

  PmClimbResult registered() {
    PmClimbResult result{};
    EXPECT_EQ(pm_auto(handle, &result), 0) << test::takeError(handle);
    return result;
  }

  // The default settings but fewer keypoints and trials, for speed.
  static constexpr const char* kQuick = R"({"pg_max_points":500,"n_trials":3000})";
  PmAligner* handle = nullptr;
  double truth[9];
};

TEST_F(Auto, RegistersAHomographyWhateverTheIntensities) {
  const struct {
    const char* name;
    std::function<float(float)> remap;
  } cases[] = {
      {"as it is", {}},
      {"inverted", [](float v) { return 1 - v; }},
      // Dark values spread, bright ones squeezed, and the middle turned back.
      {"remapped", [](float v) { return float(0.5 + 0.45 * std::sin(5.0 * v - 1.0)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::loadPosedPair(handle, kSide, 31, truth, c.remap);
    const PmClimbResult result = registered();
    EXPECT_LT(test::meanCornerError(result.H, truth, kSide, kSide), 0.5);
    EXPECT_EQ(result.improved, 1u);
    double pose[9];
    pm_get_pose(handle, pose);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(pose[i], result.H[i]);
  }
}

TEST_F(Auto, SwappedImagesGiveTheInversePoseAndARerunTheSamePose) {
  test::loadPosedPair(handle, kSide, 31, truth);
  const PmClimbResult first = registered();
  const PmClimbResult again = registered();
  for (int i = 0; i < 9; ++i) EXPECT_EQ(again.H[i], first.H[i]) << i;
  EXPECT_EQ(again.score, first.score);

  // A detection with large work planes destroys the dense maps of the climb
  // before; the next climb makes them again and ends where the others did.
  Aligner& aligner = test::sharedAligner();
  EXPECT_NE(aligner.maps.product.slot, 0u);
  aligner.posGift->largeWorkBytes = 0;
  PmDetectResult detected{};
  EXPECT_EQ(pm_detect(handle, &detected), 0) << test::takeError(handle);
  EXPECT_EQ(aligner.maps.product.slot, 0u);
  EXPECT_EQ(aligner.maps.movingCanvas.slot, 0u);
  const PmClimbResult remade = registered();
  aligner.posGift->largeWorkBytes = kLargeWorkBytes;
  for (int i = 0; i < 9; ++i) EXPECT_EQ(remade.H[i], first.H[i]) << i;
  EXPECT_EQ(remade.score, first.score);

  pm_swap(handle);
  const PmClimbResult swapped = registered();
  double inverse[9];
  test::inversePose(truth, inverse);
  EXPECT_LT(test::meanCornerError(swapped.H, inverse, kSide, kSide), 0.5);
}

TEST_F(Auto, APoseThatFailsTheSanityCheckIsStillClimbedFrom) {
  // The pair scales by 1.15: with scale_hi 1.1 the fit fails the check.
  test::configure(handle, R"({"scale_hi":1.1})");
  test::loadPosedPair(handle, kSide, 31, truth);
  const PmClimbResult result = registered();
  EXPECT_LT(test::meanCornerError(result.H, truth, kSide, kSide), 0.5);
  const std::string events = test::drainEvents(handle);
  const size_t warning = events.find("warning: the matching fit fails the sanity check: its scale is "
                                     "outside the scale limits");
  const size_t climb = events.find("\"kind\":\"trail\"");
  ASSERT_NE(warning, std::string::npos) << events;
  ASSERT_NE(climb, std::string::npos);
  EXPECT_LT(warning, climb);
}

// A cancel issued while pm_auto detects or matches stops it before its next
// step with a normal result; one issued before the call belongs to an earlier
// run and is cleared.
TEST_F(Auto, ACancelStopsItAtTheNextStep) {
  test::loadPosedPair(handle, kSide, 31, truth);
  const double start[9] = {1, 0, 2, 0, 1, -1, 0, 0, 1};
  const auto cancel = [this](Aligner&) { pm_cancel(handle); };
  const struct {
    const char* name;
    AutoHooks hooks;
    const char* line;  // the event that says where it stopped
  } cases[] = {
      {"before the call", {}, nullptr},
      {"while it detects", {cancel, nullptr}, "auto stopped after detection"},
      {"while it matches", {nullptr, cancel}, "auto stopped after matching"},
  };
  // A stopped registration keeps no more GPU memory than the whole one did.
  const Gpu& gpu = test::sharedAligner().gpu;
  uint64_t afterWhole = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pm_set_pose(handle, start);
    if (!c.line) pm_cancel(handle);
    test::drainEvents(handle);
    ClimbResult result{};
    ASSERT_EQ(runExport(handle, "auto",
                        [&](Aligner& aligner) { return registerAuto(aligner, result, &c.hooks); }),
              0)
        << test::takeError(handle);
    const std::string events = test::drainEvents(handle);
    double pose[9];
    pm_get_pose(handle, pose);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(pose[i], result.H[i]) << i;
    if (!c.line) {
      EXPECT_GT(result.iterations, 0u);
      EXPECT_EQ(events.find("auto stopped"), std::string::npos) << events;
      EXPECT_LT(test::meanCornerError(result.H, truth, kSide, kSide), 0.5);
      afterWhole = gpu.liveBytes;
      continue;
    }
    EXPECT_NE(events.find(c.line), std::string::npos) << events;
    EXPECT_LE(gpu.liveBytes, afterWhole);
    EXPECT_LE(gpu.idleBytes, gpu.idleBudget());
    EXPECT_EQ(events.find("ascent"), std::string::npos) << "no climb";
    EXPECT_EQ(result.iterations, 0u);
    EXPECT_EQ(result.improved, 0u);
    PmScoreResult scored{};
    ASSERT_EQ(pm_score(handle, result.H, &scored), 0) << test::takeError(handle);
    EXPECT_EQ(result.score, scored.score);
    // Stopped after detection the pose is the start pose; after matching, the
    // fitted one.
    const bool matched = std::string(c.line).find("matching") != std::string::npos;
    EXPECT_EQ(std::equal(start, start + 9, result.H), !matched);
    if (matched) {
      EXPECT_LT(test::meanCornerError(result.H, truth, kSide, kSide), 4.0);
    }
  }
}

// A registration that fails half-way (here the climb, refused a canvas beyond
// a binding lowered after the matching) leaves the pose as it was before the
// call and holds no more GPU memory than a registration that succeeded; failing
// again holds no more either.
TEST_F(Auto, AStepThatFailsLeavesThePoseAndNoExtraMemory) {
  test::loadPosedPair(handle, kSide, 31, truth);
  Aligner& aligner = test::sharedAligner();
  Gpu& gpu = aligner.gpu;
  registered();
  const uint64_t afterSuccess = gpu.liveBytes;
  const double start[9] = {1, 0, 2, 0, 1, -1, 0, 0, 1};
  // Every canvas of this pair is at least the fixed image: five planes of it
  // exceed this limit.
  AutoHooks hooks;
  hooks.afterMatch = [](Aligner& a) { a.gpu.lowerBindingLimit(4ull * 5 * kSide * kSide - 4); };
  uint64_t afterFailure = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    pm_set_pose(handle, start);
    ClimbResult result{};
    EXPECT_EQ(runExport(handle, "auto",
                        [&](Aligner& a) { return registerAuto(a, result, &hooks); }),
              -1);
    gpu.lowerBindingLimit(UINT64_MAX);
    const std::string error = test::takeError(handle);
    EXPECT_EQ(error.rfind("auto: DeviceLimit (the feature stacks on the pose's canvas of ", 0), 0u)
        << error;
    test::expectPose(handle, start);
    EXPECT_LE(gpu.liveBytes, afterSuccess);
    EXPECT_LE(gpu.idleBytes, gpu.idleBudget());
    if (attempt == 1) {
      EXPECT_EQ(gpu.liveBytes, afterFailure);
    }
    afterFailure = gpu.liveBytes;
  }
}

TEST_F(Auto, AFailingStepEndsTheCall) {
  enum Images { none, pair, smallMoving, blankFixed };
  const struct {
    const char* name;
    std::string settings;
    Images images;
    const char* error;
  } cases[] = {
      {"no images", "{}", none, "auto: NoImages"},
      {"a structure the device cannot bind", R"({"pg_n_orient":8,"pg_n_rings":4})", pair,
       "auto: DeviceLimit"},
      // The side without keypoints is named, with the reason when it is its size.
      {"a moving image too small to describe", "{}", smallMoving,
       "auto: DetectFirst (no keypoints on side 0, the moving image (80 x 80 pixels): POS-GIFT "
       "describes images whose shorter side exceeds 84 pixels)"},
      {"a GLS-MIFT image below a level", R"({"detector":"gls_mift"})", smallMoving,
       "auto: DetectFirst (no keypoints on side 0, the moving image (12 x 80 pixels): GLS-MIFT "
       "detects images whose shorter side is at least 16 pixels)"},
      {"a blank fixed image", "{}", blankFixed,
       "auto: DetectFirst (no keypoints on side 1, the fixed image (128 x 128 pixels): nothing "
       "in it passed the detector's thresholds)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PmAligner* fresh = test::createHandle();
    ASSERT_NE(fresh, nullptr);
    test::configure(fresh, c.settings);
    if (c.images != none) test::loadPosedPair(fresh, 128, 31, truth);
    if (c.images == smallMoving) {
      const bool gls = c.settings.find("gls_mift") != std::string::npos;
      const test::Image small = test::blobScene(gls ? 12 : 80, 80, 0, 1, 31);
      test::loadImage(fresh, 0, small);
    }
    if (c.images == blankFixed) {
      test::loadImage(fresh, 1, test::Image{128, 128, std::vector<float>(128 * 128, 0.5f)});
    }
    PmClimbResult result{};
    result.score = 7;
    EXPECT_EQ(pm_auto(fresh, &result), -1);
    EXPECT_EQ(test::takeError(fresh), c.error);
    EXPECT_EQ(result.score, 7);
    pm_destroy(fresh);
  }
  EXPECT_EQ(pm_auto(handle, nullptr), -1);
  EXPECT_EQ(test::takeError(handle), "auto: InvalidArgument");
}

}  // namespace
}  // namespace pm
