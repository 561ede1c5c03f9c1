// The detect driver through the exports: the pyramid rules, the level records,
// the max_points rules, repeatable keypoints (also under a similarity), the log
// lines, and what a failed or refused detection leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "core/exports.h"
#include "detect/fixture.h"
#include "gpu/gpu.h"

namespace pm {
namespace {

using test::Image;

TEST(Pyramid, LevelsOfTheWorkedExample) {
  const std::vector<PyramidLevel> levels = pyramidLevels(640, 480, 3);
  const struct {
    uint32_t w, h;
    double scale;
  } expected[] = {{640, 480, 1}, {427, 320, 1.5}, {320, 240, 2},
                  {213, 160, 3}, {160, 120, 4},   {106, 80, 6}};
  ASSERT_EQ(levels.size(), 6u);
  for (size_t l = 0; l < 6; ++l) {
    EXPECT_EQ(levels[l].width, expected[l].w) << l;
    EXPECT_EQ(levels[l].height, expected[l].h) << l;
    EXPECT_EQ(levels[l].scale, expected[l].scale) << l;
    EXPECT_EQ(levels[l].intermediate, l % 2 == 1) << l;
    EXPECT_EQ(levels[l].endsOctave, l % 2 == 1) << l;
  }
}

TEST(Pyramid, SmallImagesAndOctaveCounts) {
  struct Case {
    uint32_t w, h, octaves;
    std::vector<double> scales;
  };
  const Case cases[] = {
      {15, 100, 3, {}},                  // a side below 16: no level
      {16, 24, 3, {1}},                  // the intermediate 11 x 16 is too small
      {24, 24, 3, {1, 1.5}},             // the next main image is 12 x 12
      {64, 64, 0, {1, 1.5}},             // 0 octaves count as 1
      {256, 256, 1, {1, 1.5}},
      {100, 40, 5, {1, 1.5, 2}},         // 50 x 20, then 25 x 10 stops; 33 x 13 is too small
      {4000, 4000, 40, {}},              // as many as fit, below 64
  };
  for (const Case& c : cases) {
    const std::vector<PyramidLevel> levels = pyramidLevels(c.w, c.h, c.octaves);
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    if (c.scales.empty() && c.w > 16) {
      EXPECT_LE(levels.size(), 64u);
      EXPECT_GE(std::min(levels.back().width, levels.back().height), 16u);
      continue;
    }
    ASSERT_EQ(levels.size(), c.scales.size());
    for (size_t l = 0; l < levels.size(); ++l) EXPECT_EQ(levels[l].scale, c.scales[l]);
    if (!levels.empty()) {
      EXPECT_TRUE(levels.back().endsOctave);
    }
  }
}

class Detect : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = test::sharedHandle();
    test::configure(handle, R"({"half":true,"detector":"gls_mift","n_octaves":3,)"
                            R"("max_points":400,"second_ori":true,"auto_nt":true,"nt":0,)"
                            R"("n_sigma":4,"n_angle":6,"n_r":3,"radius":36,"tau":0.8})");
    test::drainEvents(handle);
  }

  void loadTexture(uint32_t w, uint32_t h, uint32_t seed) {
    const test::Texture texture(seed, std::max(w, h));
    const Image image = test::sampleTexture(texture, w, h);
    test::loadPair(handle, image, image);
  }

  PmDetectResult detect() { return test::detect(handle); }

  PmAligner* handle = nullptr;
};

TEST_F(Detect, LevelRecordsDescribeTheKeypoints) {
  loadTexture(256, 192, 11);
  const PmDetectResult result = detect();
  const Aligner& aligner = *alignerOf(handle);
  const double scales[] = {1, 1.5, 2, 3, 4, 6};
  const std::vector<PyramidLevel> plan = pyramidLevels(256, 192, 3);
  for (uint32_t side = 0; side < 2; ++side) {
    SCOPED_TRACE(side);
    const std::vector<LevelRecord>& levels = aligner.levels[side];
    ASSERT_EQ(result.levels[side], 6u);
    ASSERT_EQ(levels.size(), 6u);
    const std::vector<PmKp> kps = test::keypointsOf(handle, side);
    ASSERT_EQ(kps.size(), result.keypoints[side]);
    uint32_t first = 0;
    for (size_t l = 0; l < levels.size(); ++l) {
      EXPECT_EQ(levels[l].scale, scales[l]);
      EXPECT_EQ(levels[l].first, first);
      EXPECT_GT(levels[l].count, 0u) << "level " << l;
      for (uint32_t k = levels[l].first; k < levels[l].first + levels[l].count; ++k) {
        const PmKp& kp = kps[k];
        ASSERT_EQ(kp.scale, float(scales[l])) << k;
        EXPECT_GT(kp.score, 0) << k;
        // Level pixels 4 .. size - 3 (1-based), their centres mapped to full
        // resolution by the ratio of the sizes.
        const double x = (kp.x - 0.5) * plan[l].width / 256 + 0.5;
        const double y = (kp.y - 0.5) * plan[l].height / 192 + 0.5;
        EXPECT_NEAR(x, std::round(x), 1e-4) << k;
        EXPECT_NEAR(y, std::round(y), 1e-4) << k;
        const double lx = std::round(x), ly = std::round(y);
        EXPECT_GE(lx, 4) << k;
        EXPECT_GE(ly, 4) << k;
        EXPECT_LE(lx, plan[l].width - 3.0) << k;
        EXPECT_LE(ly, plan[l].height - 3.0) << k;
      }
      first += levels[l].count;
    }
    EXPECT_EQ(first, result.keypoints[side]);
  }
  EXPECT_EQ(result.keypoints[0], result.keypoints[1]) << "the same image on both sides";
}

TEST_F(Detect, MaxPointsRules) {
  loadTexture(128, 128, 13);
  struct Case {
    const char* settings;
    uint32_t perLevel;  // the most base keypoints a level may keep
    bool reached;       // the first level keeps exactly that many
  };
  const Case cases[] = {
      {R"({"max_points":5,"second_ori":false})", 16, true},  // raised to 16
      {R"({"max_points":40,"second_ori":false})", 40, true},
      {R"({"max_points":100000,"second_ori":true})", 8100, false},  // lowered to 8100
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    test::configure(handle, c.settings);
    const PmDetectResult result = detect();
    const Aligner& aligner = *alignerOf(handle);
    EXPECT_EQ(aligner.engine.params.grid, gridSide(c.perLevel));
    EXPECT_LE(result.keypoints[0], 65536u);
    for (const LevelRecord& level : aligner.levels[0]) {
      // With second orientations off a level's count is its base count.
      if (std::strstr(c.settings, "false")) {
        EXPECT_LE(level.count, c.perLevel);
      } else {
        EXPECT_LE(level.count, 2 * c.perLevel);
      }
    }
    if (c.reached) {
      EXPECT_EQ(aligner.levels[0][0].count, c.perLevel);
    }
  }
}

TEST_F(Detect, RepeatsItself) {
  loadTexture(160, 160, 17);
  const PmDetectResult first = detect();
  const std::vector<PmKp> kps = test::keypointsOf(handle, 0);
  Aligner& aligner = *alignerOf(handle);
  const uint64_t words = uint64_t(first.keypoints[0]) * aligner.engine.desDim;
  const std::vector<uint32_t> descriptors = test::readWords(aligner, aligner.engine.des, words);
  const PmDetectResult second = detect();
  ASSERT_EQ(std::memcmp(&first, &second, sizeof first), 0);
  const std::vector<PmKp> again = test::keypointsOf(handle, 0);
  ASSERT_EQ(again.size(), kps.size());
  EXPECT_EQ(std::memcmp(again.data(), kps.data(), kps.size() * sizeof(PmKp)), 0);
  EXPECT_EQ(test::readWords(aligner, aligner.engine.des, words), descriptors);
  // Both sides hold the same image, so the same keypoints.
  const std::vector<PmKp> other = test::keypointsOf(handle, 1);
  ASSERT_EQ(other.size(), kps.size());
  EXPECT_EQ(std::memcmp(other.data(), kps.data(), kps.size() * sizeof(PmKp)), 0);
}

TEST_F(Detect, KeypointsFollowASimilarity) {
  // The fixed image is the moving one turned by 20 degrees about its centre,
  // scaled by 1.2 and shifted: a keypoint mapped by that similarity should meet
  // a keypoint of the fixed image.
  const uint32_t side = 256;
  const test::Texture texture(19, side);
  const double turn = 20 * M_PI / 180, scale = 1.2, c = (side - 1) / 2.0;
  const double a = scale * std::cos(turn), b = scale * std::sin(turn);
  const double map[6] = {a, -b, c - a * c + b * c + 6, b, a, c - b * c - a * c - 4};
  test::loadPair(handle, test::sampleTexture(texture, side, side),
                 test::sampleTexture(texture, side, side, map));
  test::configure(handle, R"({"max_points":2000})");
  detect();
  const std::vector<PmKp> moving = test::keypointsOf(handle, 0);
  const std::vector<PmKp> fixed = test::keypointsOf(handle, 1);
  // Per level scale: keypoints mapped inside the fixed image, and those that met one.
  std::map<float, std::pair<uint32_t, uint32_t>> levels;
  for (const PmKp& kp : moving) {
    // 0-based positions map through the similarity.
    const double x = kp.x - 1, y = kp.y - 1;
    const double fx = map[0] * x + map[1] * y + map[2] + 1;
    const double fy = map[3] * x + map[4] * y + map[5] + 1;
    if (fx < 20 || fy < 20 || fx > side - 20 || fy > side - 20) continue;
    auto& [inside, met] = levels[kp.scale];
    ++inside;
    for (const PmKp& other : fixed) {
      if (std::hypot(other.x - fx, other.y - fy) <= 1.5) {
        ++met;
        break;
      }
    }
  }
  uint32_t inside = 0, met = 0;
  std::string perLevel;
  for (const auto& [scale, counts] : levels) {
    inside += counts.first;
    met += counts.second;
    perLevel += "  scale " + std::to_string(scale).substr(0, 3) + ": " +
                std::to_string(counts.second) + "/" + std::to_string(counts.first);
  }
  ASSERT_GT(inside, 1000u);
  const double fraction = double(met) / inside;
  std::printf("keypoints within 1.5 px after the similarity: %u of %u (%.1f%%);%s\n", met, inside,
              100 * fraction, perLevel.c_str());
  // Coarse levels place keypoints on a lattice of their scale, which a 1.2 scale
  // change does not preserve; the full-resolution level does best.
  EXPECT_GT(fraction, 0.55);
  EXPECT_GT(double(levels[1.0f].second) / levels[1.0f].first, 0.6);
}

TEST_F(Detect, LogLines) {
  loadTexture(64, 64, 23);
  detect();
  std::string events = test::drainEvents(handle);
  EXPECT_EQ(events.find("GLS-MIFT structure"), std::string::npos)
      << "the Engine starts with the default structure";
  const Aligner& aligner = *alignerOf(handle);
  char expected[200];
  std::snprintf(expected, sizeof expected,
                "{\"kind\":\"log\",\"text\":\"kps %u/%u  threshold %.5f / %.5f\"}\n",
                aligner.keypointCount[0], aligner.keypointCount[1],
                aligner.engine.thresholds.at(0), aligner.engine.thresholds.at(1));
  EXPECT_EQ(events, expected);
  EXPECT_GT(aligner.engine.thresholds[0], 0);

  test::configure(handle, R"({"n_angle":8})");
  detect();
  events = test::drainEvents(handle);
  EXPECT_NE(events.find("\"GLS-MIFT structure: 4 scales, 8 orientations (16 sectors), 3 rings "
                        "\xE2\x86\x92 384-float descriptor\"}\n"),
            std::string::npos)
      << events;
  detect();
  EXPECT_EQ(test::drainEvents(handle).find("GLS-MIFT structure"), std::string::npos)
      << "an unchanged structure writes no line";

  test::configure(handle, R"({"n_angle":6,"auto_nt":false,"nt":0})");
  detect();
  events = test::drainEvents(handle);
  EXPECT_NE(events.find("threshold 0.00000 / 0.00000\"}"), std::string::npos) << events;
}

TEST_F(Detect, SmallImagesHaveNoLevels) {
  const test::Texture texture(29, 40);
  test::loadPair(handle, test::sampleTexture(texture, 12, 40), test::sampleTexture(texture, 40, 40));
  const PmDetectResult result = detect();
  EXPECT_EQ(result.keypoints[0], 0u);
  EXPECT_EQ(result.levels[0], 0u);
  EXPECT_GT(result.keypoints[1], 0u);
  EXPECT_EQ(result.levels[1], 3u);  // 40 x 40, 27 x 27, 20 x 20
  // The threshold of the small side is still computed and logged.
  EXPECT_GT(alignerOf(handle)->engine.thresholds.at(0), 0);
  EXPECT_EQ(test::keypointsOf(handle, 0).size(), 0u);
}

TEST_F(Detect, ImagesChangedOrSwappedCarryTheirKeypoints) {
  const test::Texture texture(31, 96);
  const Image small = test::sampleTexture(texture, 64, 64);
  const Image large = test::sampleTexture(texture, 96, 96);
  test::loadPair(handle, small, large);
  const PmDetectResult result = detect();
  const std::vector<PmKp> side0 = test::keypointsOf(handle, 0);
  const std::vector<PmKp> side1 = test::keypointsOf(handle, 1);
  const std::vector<LevelRecord> levels1 = alignerOf(handle)->levels[1];
  pm_swap(handle);
  EXPECT_EQ(test::keypointsOf(handle, 0).size(), result.keypoints[1]);
  const std::vector<PmKp> swapped = test::keypointsOf(handle, 0);
  EXPECT_EQ(std::memcmp(swapped.data(), side1.data(), side1.size() * sizeof(PmKp)), 0);
  EXPECT_EQ(alignerOf(handle)->levels[0].size(), levels1.size());
  EXPECT_EQ(test::keypointsOf(handle, 1).size(), side0.size());
  // A new image on a side empties that side only.
  test::loadImage(handle, 0, small);
  EXPECT_EQ(pm_keypoints(handle, 0, nullptr, 0), 0);
  EXPECT_TRUE(alignerOf(handle)->levels[0].empty());
  EXPECT_EQ(pm_keypoints(handle, 1, nullptr, 0), int32_t(side0.size()));
  // A change of texel precision rebuilds the buffers the keypoints lived in.
  test::configure(handle, R"({"half":false})");
  std::vector<float> work(64 * 64);
  ASSERT_EQ(pm_work_image(handle, 0, work.data(), work.size()), 0) << test::takeError(handle);
  EXPECT_EQ(pm_keypoints(handle, 1, nullptr, 0), 0);
  test::configure(handle, R"({"half":true})");
}

// A detection that fails keeps nothing, also of the side that completed: its new
// keypoints must not be matched against the other side's old ones.
TEST(DetectFailure, KeepsNoKeypointsOnEitherSide) {
  PmAligner* handle = test::createHandle();
  ASSERT_NE(handle, nullptr);
  test::configure(handle, R"({"detector":"gls_mift","max_points":100})");
  const test::Texture texture(37, 64);
  const Image image = test::sampleTexture(texture, 64, 64);
  test::loadPair(handle, image, image);
  PmDetectResult result{};
  ASSERT_EQ(pm_detect(handle, &result), 0) << test::takeError(handle);
  ASSERT_GT(result.keypoints[1], 0u);
  // Break side 1's start-sector buffer: its levels are refused by WebGPU, so the
  // side fails after its keypoint buffer was cleared.
  Aligner& aligner = *alignerOf(handle);
  aligner.gpu.release(aligner.engine.kdir_b);
  EXPECT_EQ(pm_detect(handle, &result), -1);
  EXPECT_EQ(test::takeError(handle), "detect: GpuError");
  for (uint32_t side = 0; side < 2; ++side) {
    EXPECT_EQ(pm_keypoints(handle, side, nullptr, 0), 0) << side;
    EXPECT_TRUE(aligner.levels[side].empty()) << side;
  }
  PmMatchResult match{};
  EXPECT_EQ(pm_match(handle, &match), -1);
  EXPECT_EQ(test::takeError(handle), "match: DetectFirst");
  pm_destroy(handle);
}

}  // namespace
}  // namespace pm
