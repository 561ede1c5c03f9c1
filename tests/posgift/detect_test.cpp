// POS-GIFT detection through the exports as a host calls them: levels, frames and
// log lines, keypoints that follow the scene under a turn and a scale and that
// survive inverted intensities, descriptors, the released mode, and descriptor
// sets that follow the images' sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "posgift/fixture.h"

namespace pm {
namespace {

std::vector<PmKp> keypointsOf(PmAligner* handle, uint32_t side) {
  const int32_t n = pm_keypoints(handle, side, nullptr, 0);
  EXPECT_GE(n, 0) << test::takeError(handle);
  std::vector<PmKp> out(std::max(n, 0));
  EXPECT_EQ(pm_keypoints(handle, side, out.data(), out.size()), n);
  return out;
}

std::vector<float> descriptorsOf(PmAligner* handle, uint32_t side, uint32_t length) {
  const int32_t n = pm_keypoints(handle, side, nullptr, 0);
  std::vector<float> out(size_t(std::max(n, 0)) * length);
  EXPECT_EQ(pm_pg_descriptors(handle, side, out.data(), out.size()), n) << test::takeError(handle);
  return out;
}

std::string takeEvents(PmAligner* handle) {
  std::string text(1 << 16, '\0');
  text.resize(pm_events(handle, text.data(), text.size()));
  return text;
}

// The share of `from`'s keypoints (mapped by `pose`, landing at least `margin`
// inside a w x h image) with a keypoint of `to` within `distance` pixels.
double repeatability(const std::vector<PmKp>& from, const std::vector<PmKp>& to, const double pose[9],
                     uint32_t w, uint32_t h, double margin, double distance, uint32_t& counted) {
  counted = 0;
  uint32_t close = 0;
  for (const PmKp& k : from) {
    const double x = pose[0] * k.x + pose[1] * k.y + pose[2];
    const double y = pose[3] * k.x + pose[4] * k.y + pose[5];
    if (x < margin || y < margin || x > w + 1 - margin || y > h + 1 - margin) continue;
    ++counted;
    for (const PmKp& q : to) {
      if (std::hypot(q.x - x, q.y - y) <= distance) {
        ++close;
        break;
      }
    }
  }
  return counted ? double(close) / counted : 0;
}

class PosGiftDetect : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = test::sharedHandle();
    aligner = &test::sharedAligner();
    aligner->settings = Settings{};
    test::configure(handle, settings());
    (void)takeEvents(handle);
  }
  virtual std::string settings() const { return R"({"pg_max_points":500})"; }

  PmAligner* handle = nullptr;
  Aligner* aligner = nullptr;
};

TEST_F(PosGiftDetect, KeypointsFollowATurnOf75DegreesAndAScaleOf1_1) {
  const test::Image moving = test::blobScene(256, 256, 0, 1, 5);
  const test::Image fixed = test::blobScene(256, 256, 75, 1.1, 5);
  test::loadPair(handle, moving, fixed);
  PmDetectResult result{};
  ASSERT_EQ(pm_detect(handle, &result), 0) << test::takeError(handle);
  // Levels 256, 171, 128 and 86 wide are described; 64 and 43 are too small for
  // the outer ring (40 px).
  EXPECT_EQ(result.levels[0], 4u);
  EXPECT_EQ(result.levels[1], 4u);
  const std::vector<PmKp> a = keypointsOf(handle, 0), b = keypointsOf(handle, 1);
  ASSERT_EQ(a.size(), result.keypoints[0]);
  ASSERT_EQ(b.size(), result.keypoints[1]);
  ASSERT_GT(a.size(), 100u);
  ASSERT_GT(b.size(), 100u);
  const std::set<float> scales = {1, 1.5, 2, 3};
  for (const std::vector<PmKp>* side : {&a, &b}) {
    for (const PmKp& k : *side) {
      EXPECT_TRUE(scales.count(k.scale)) << k.scale;
      EXPECT_GT(k.score, 0) << "inside the border every keypoint is described";
      EXPECT_GE(k.x, 40) << "no keypoint within the outer ring of the border";
      EXPECT_LE(k.x, 217);
    }
  }

  double pose[9];
  test::scenePose(256, 256, 75, 1.1, pose);
  uint32_t counted = 0;
  const double share = repeatability(a, b, pose, 256, 256, 45, 2, counted);
  std::printf("%.1f%% of %u moving keypoints lie within 2 px of a fixed one\n", 100 * share, counted);
  RecordProperty("repeatability", std::to_string(share));
  EXPECT_GT(counted, 100u);
  EXPECT_GT(share, 0.6);

  // The log, the turned frame of the rotation search and the structure.
  const std::string events = takeEvents(handle);
  EXPECT_NE(events.find("\"detect POS-GIFT with rotation search\""), std::string::npos) << events;
  const std::string counts = "\"kps " + std::to_string(a.size()) + "/" + std::to_string(b.size()) +
                             "  levels 4/4  + 15\xC2\xB0 frame\"";
  EXPECT_NE(events.find(counts), std::string::npos) << events;
  const PosGiftDetection& detection = aligner->posGiftDetection;
  EXPECT_TRUE(aligner->posGiftDetected);
  EXPECT_EQ(detection.frameCount, 2u);
  EXPECT_EQ(detection.frames[1].angle, 15);
  EXPECT_GT(detection.results[2].total, 100u);
  double info[5];
  ASSERT_EQ(pm_pg_info(handle, info), 0);
  EXPECT_EQ(std::vector<double>(info, info + 5), (std::vector<double>{6, 12, 3, 224, 10}));

  // Upright descriptors: unit length; their frames point at pi, as wide as the
  // outer ring and half its window (40 + 10) at the keypoint's scale.
  const std::vector<float> des = descriptorsOf(handle, 0, 224);
  for (size_t i = 0; i < a.size(); ++i) {
    double norm = 0;
    for (uint32_t k = 0; k < 224; ++k) norm += double(des[i * 224 + k]) * des[i * 224 + k];
    EXPECT_NEAR(norm, 1, 1e-5) << "keypoint " << i;
  }
  std::vector<PmKeypointFrame> frames(a.size());
  ASSERT_EQ(pm_keypoint_frames(handle, 0, frames.data(), frames.size()), int32_t(a.size()));
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_FLOAT_EQ(frames[i].angle, float(M_PI));
    EXPECT_FLOAT_EQ(frames[i].radius, 50 * a[i].scale);
  }

  // The same images and settings give the same keypoints and descriptors.
  ASSERT_EQ(pm_detect(handle, &result), 0) << test::takeError(handle);
  const std::vector<PmKp> again = keypointsOf(handle, 0);
  ASSERT_EQ(again.size(), a.size());
  EXPECT_EQ(std::memcmp(again.data(), a.data(), a.size() * sizeof(PmKp)), 0);
  const std::vector<float> desAgain = descriptorsOf(handle, 0, 224);
  EXPECT_EQ(std::memcmp(desAgain.data(), des.data(), des.size() * 4), 0);
}

TEST_F(PosGiftDetect, InvertedIntensitiesKeepTheKeypoints) {
  // A second modality: the fixed image is the moving one with its intensities
  // inverted. Phase congruency ignores the sign of contrast.
  const test::Image moving = test::blobScene(192, 192, 20, 1, 9);
  test::Image fixed = moving;
  for (float& v : fixed.px) v = 1 - v;
  test::loadPair(handle, moving, fixed);
  PmDetectResult result{};
  ASSERT_EQ(pm_detect(handle, &result), 0) << test::takeError(handle);
  const std::vector<PmKp> a = keypointsOf(handle, 0), b = keypointsOf(handle, 1);
  ASSERT_GT(a.size(), 50u);
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  uint32_t counted = 0;
  const double share = repeatability(a, b, identity, 192, 192, 0, 1, counted);
  std::printf("%.1f%% of %u keypoints stay within 1 px under inversion (%zu and %zu found)\n",
              100 * share, counted, a.size(), b.size());
  EXPECT_GT(share, 0.9);
  EXPECT_NEAR(double(b.size()), double(a.size()), 0.1 * a.size());
}

TEST_F(PosGiftDetect, TheTurnedFrameComesOnlyWithTheRotationSearch) {
  const test::Image moving = test::blobScene(128, 128, 0, 1, 3);
  const test::Image fixed = test::blobScene(128, 128, 10, 1, 3);
  test::loadPair(handle, moving, fixed);
  struct Case {
    const char* settings;
    PosRotationMode mode;
    uint32_t frames;
    const char* log;
  };
  const Case cases[] = {
      {R"({"pg_search":true})", PosRotationMode::search, 2, "detect POS-GIFT with rotation search"},
      {R"({"pg_search":false})", PosRotationMode::upright, 0, "detect POS-GIFT upright"},
      {R"({"pg_search":true,"pg_released":true})", PosRotationMode::released, 0,
       "detect POS-GIFT upright"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    test::configure(handle, c.settings);
    PmDetectResult result{};
    ASSERT_EQ(pm_detect(handle, &result), 0) << test::takeError(handle);
    const PosGiftDetection& detection = aligner->posGiftDetection;
    EXPECT_EQ(detection.rotationMode, c.mode);
    EXPECT_EQ(detection.frameCount, c.frames);
    if (c.frames) {
      EXPECT_GT(detection.results[2].total, 0u);
    } else {
      EXPECT_EQ(detection.results[2].total, 0u);
      EXPECT_TRUE(detection.results[2].levels.empty());
    }
    const std::string events = takeEvents(handle);
    EXPECT_NE(events.find(std::string("\"") + c.log + "\""), std::string::npos) << events;
    EXPECT_EQ(events.find("\xC2\xB0 frame\"") != std::string::npos, c.frames > 0) << events;
  }
}

// Released: every keypoint is described once per dominant orientation, up to
// seven with eight orientations, and the side set holds every description.
TEST_F(PosGiftDetect, ReleasedModeDescribesEveryDominantOrientation) {
  const test::Image moving = test::blobScene(160, 160, 0, 1, 13);
  test::loadPair(handle, moving, moving);
  for (const uint32_t orientations : {6u, 8u}) {
    SCOPED_TRACE(orientations);
    test::configure(handle, R"({"pg_released":true,"pg_n_orient":)" + std::to_string(orientations) +
                                "}");
    PmDetectResult result{};
    ASSERT_EQ(pm_detect(handle, &result), 0) << test::takeError(handle);
    const PosGiftImageResult& image = aligner->posGiftDetection.results[0];
    ASSERT_FALSE(image.levels.empty());
    uint32_t total = 0, extras = 0;
    for (const PosGiftLevel& level : image.levels) {
      EXPECT_EQ(level.first, total);
      EXPECT_GE(level.count, level.base);
      extras += level.count - level.base;
      total += level.count;
    }
    EXPECT_EQ(total, result.keypoints[0]);
    EXPECT_GT(extras, 0u) << "some keypoints have a second dominant orientation";
    EXPECT_GE(aligner->posGift->sides[0].capacity, total);
    // Released: p1 16 and three rings, so the described disk reaches 64 + 16 px.
    const uint32_t dp = aligner->posGift->structure.DP;
    const std::vector<PmKp> a = keypointsOf(handle, 0);
    const std::vector<float> des = descriptorsOf(handle, 0, dp);
    std::vector<PmKeypointFrame> frames(a.size());
    ASSERT_EQ(pm_keypoint_frames(handle, 0, frames.data(), frames.size()), int32_t(a.size()));
    const double step = M_PI / orientations;
    for (size_t i = 0; i < a.size(); ++i) {
      double norm = 0;
      for (uint32_t k = 0; k < dp; ++k) norm += double(des[i * dp + k]) * des[i * dp + k];
      if (a[i].score > 0) {
        EXPECT_NEAR(norm, 1, 1e-5) << "keypoint " << i;
        // Directions are whole steps of a half turn over the orientations, plus pi.
        const double steps = (frames[i].angle - M_PI) / step;
        EXPECT_NEAR(steps, std::round(steps), 1e-4);
        EXPECT_GE(std::round(steps), 0);
        EXPECT_LT(std::round(steps), orientations);
      } else {
        EXPECT_EQ(norm, 0) << "keypoint " << i;
      }
      EXPECT_FLOAT_EQ(frames[i].radius, 80 * a[i].scale);
    }
  }
}

// The descriptor sets hold what the detection of their images found (side 1's
// also the turned frame's, which the rotation search shifts into it), and the
// set the detection described into is gone when it ends: smaller images get
// smaller sets, and a size that comes back gets the keypoints and descriptors
// it had before, whatever came in between. The GLS-MIFT descriptor buffers are
// not made for POS-GIFT.
TEST_F(PosGiftDetect, SetsFollowTheImagesAndASizeThatComesBackDetectsAsBefore) {
  struct Detected {
    std::vector<PmKp> keypoints[2];
    std::vector<float> descriptors[2];
    uint32_t capacity = 0;
    uint64_t liveBytes = 0;
  };
  const uint32_t dp = 224;
  auto detect = [&](uint32_t side) {
    const test::Image image = test::blobScene(side, side, 0, 1, 21);
    test::loadPair(handle, image, test::blobScene(side, side, 3, 1, 21));
    PmDetectResult result{};
    EXPECT_EQ(pm_detect(handle, &result), 0) << test::takeError(handle);
    Detected out;
    for (uint32_t s = 0; s < 2; ++s) {
      out.keypoints[s] = keypointsOf(handle, s);
      out.descriptors[s] = descriptorsOf(handle, s, dp);
    }
    const PosGift& pg = *aligner->posGift;
    const PosGiftImageResult* found = aligner->posGiftDetection.results;
    EXPECT_EQ(pg.described.des.slot, 0u);
    const uint32_t held[] = {found[0].total, std::max(found[1].total, found[2].total),
                             found[1].total, found[2].total};
    for (uint32_t s = 0; s < 4; ++s) {
      EXPECT_GE(pg.sides[s].capacity, held[s]) << "set " << s;
      EXPECT_LE(pg.sides[s].capacity, 2 * (held[s] + 64)) << "set " << s;
    }
    out.capacity = pg.sides[0].capacity;
    out.liveBytes = aligner->gpu.liveBytes;
    return out;
  };
  auto same = [](const Detected& a, const Detected& b) {
    for (uint32_t s = 0; s < 2; ++s) {
      ASSERT_EQ(a.keypoints[s].size(), b.keypoints[s].size()) << "side " << s;
      EXPECT_EQ(std::memcmp(a.keypoints[s].data(), b.keypoints[s].data(),
                            a.keypoints[s].size() * sizeof(PmKp)),
                0)
          << "side " << s;
      EXPECT_EQ(a.descriptors[s], b.descriptors[s]) << "side " << s;
    }
  };
  const Detected large = detect(256);
  const Detected small = detect(128);
  EXPECT_LT(small.capacity, large.capacity);
  EXPECT_LT(small.liveBytes, large.liveBytes);
  const Detected largeAgain = detect(256);
  same(large, largeAgain);
  EXPECT_EQ(largeAgain.capacity, large.capacity);
  const Detected smallAgain = detect(128);
  same(small, smallAgain);
  EXPECT_EQ(aligner->engine.des.slot, 0u);
  // Small work planes stay between calls. Large ones do not: a finished
  // detection keeps none, nor does a match keep the two it describes with; the
  // same size, detected again, and a match after it give what they gave.
  PosGift& pg = *aligner->posGift;
  EXPECT_NE(pg.spec.slot, 0u);
  EXPECT_NE(pg.wt.slot, 0u);
  // Staged ring maps live in the spent channel planes: no buffer of their own.
  EXPECT_EQ(pg.gm.slot, 0u);
  PmMatchResult kept{};
  EXPECT_EQ(pm_match(handle, &kept), 0) << test::takeError(handle);
  pg.largeWorkBytes = 0;
  const Detected sameSize = detect(128);
  same(small, sameSize);
  auto expectNoWorkPlanes = [&pg] {
    for (const BufferHandle* plane : {&pg.spec, &pg.planes, &pg.cs, &pg.en, &pg.wt, &pg.level0,
                                      &pg.gm}) {
      EXPECT_EQ(plane->slot, 0u);
    }
  };
  expectNoWorkPlanes();
  PmMatchResult matched{};
  EXPECT_EQ(pm_match(handle, &matched), 0) << test::takeError(handle);
  expectNoWorkPlanes();
  EXPECT_EQ(matched.correspondences, kept.correspondences);
  EXPECT_EQ(matched.pos_inliers, kept.pos_inliers);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(matched.H[i], kept.H[i]) << i;
  same(small, detect(128));
  pg.largeWorkBytes = kLargeWorkBytes;
}

// The rotation search shifts each frame's descriptors into side 1's set in
// turn, so that set must hold the turned frame's too when it found more: this
// pair's turned frame finds 71 keypoints, its upright one 60.
TEST_F(PosGiftDetect, SideOnesSetHoldsTheTurnedFrame) {
  test::loadPair(handle, test::blobScene(160, 160, 0, 1, 11), test::blobScene(160, 160, 3, 1, 11));
  PmDetectResult result{};
  ASSERT_EQ(pm_detect(handle, &result), 0) << test::takeError(handle);
  const PosGiftImageResult* found = aligner->posGiftDetection.results;
  ASSERT_GT(found[2].total, (found[1].total + 63) / 64 * 64) << "the fixture's point";
  EXPECT_GE(aligner->posGift->sides[1].capacity, found[2].total);
}

}  // namespace
}  // namespace pm
