// The GLS-MIFT level kernels against f64 host references on small images, in f32
// texels: the orientation-filter feature map and its direction words, the
// segment test and cell selection on planted corners (ties, the max_points
// strongest, the room left below 65,536 keypoints), descriptors with their 8-bit
// copies and second orientations, and the magnitude histogram with the automatic
// threshold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/exports.h"
#include "detect/fixture.h"
#include "image/engine.h"

namespace pm {
namespace {

using test::Image;

class LevelKernels : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = test::sharedHandle();
    test::useF32Texels(handle);
    aligner = alignerOf(handle);
    engine = &aligner->engine;
    // These tests write the side buffers directly: no detection stays readable.
    aligner->keypointCount[0] = aligner->keypointCount[1] = 0;
    if (engine->n_sigma != 4 || engine->n_angle != 6 || engine->n_r != 3) {
      engine->n_sigma = 4;
      engine->n_angle = 6;
      engine->n_r = 3;
      ASSERT_EQ(engine->setStructure(), Error::Ok);
    }
    ASSERT_EQ(allocDescriptorBuffers(*engine), Error::Ok);
    Params& p = engine->params;
    p.tau = 0.8f;
    p.radius = 36;
    p.min_contrast = 0.01f;
    p.nt = 0;
    p.border = 0;
    engine->secondOri = true;
  }

  // Sets the running keypoint offset (counters word 6).
  void setRunningOffset(uint32_t offset) {
    const uint32_t words[8] = {0, 0, 0, 0, 0, 0, offset, 0};
    aligner->gpu.upload(engine->counters.slot, words, sizeof words);
  }

  PmAligner* handle = nullptr;
  Aligner* aligner = nullptr;
  Engine* engine = nullptr;
};

TEST_F(LevelKernels, FeatureMapAndDirectionsMatchTheReference) {
  const test::Texture texture(3, 64);
  const Image image = test::sampleTexture(texture, 64, 48);
  const test::FogReference fog = test::fogReference(image, 0.8, 4);
  for (const float nt : {0.0f, 0.02f}) {
    SCOPED_TRACE(nt);
    engine->params.nt = nt;
    engine->params.max_points = 16;
    BufferHandle level = test::uploadImage(*engine, image);
    setRunningOffset(0);
    ASSERT_EQ(detectLevel(*engine, level, image.w, image.h, image.w, image.h, 1.0, 0,
                          sideKeypointBuffers(*engine, 0)),
              Error::Ok);
    ScratchSet* set = nullptr;
    ASSERT_EQ(scratchSet(*engine, image.w, image.h, set), Error::Ok);
    const uint64_t n = image.px.size();
    const std::vector<float> map = test::readTexelValues(*engine, set->buffers[3], n);
    const std::vector<uint32_t> sr = test::readWords(*aligner, set->buffers[4], n);
    aligner->gpu.release(level);

    const test::FeatureMapReference reference = test::featureMapReference(fog, 6, nt);
    const auto [lo, hi] = std::minmax_element(reference.value.begin(), reference.value.end());
    ASSERT_GT(*hi, *lo) << "the texture must give a feature map with contrast";
    double worst = 0, sum = 0;
    size_t directions = 0, checked = 0;
    for (size_t p = 0; p < n; ++p) {
      const double expected = (reference.value[p] - *lo) / (*hi - *lo);
      worst = std::max(worst, std::abs(map[p] - expected));
      sum += std::abs(map[p] - expected);
      for (uint32_t i = 0; i < 4; ++i) {
        // Near-equal directions may go either way in f32.
        if (reference.gap[p * 4 + i] < 1e-6) continue;
        ++checked;
        directions += ((sr[p] >> (4 * i)) & 15) == ((reference.sr[p] >> (4 * i)) & 15);
      }
    }
    // f32 sums of 27 x 27 taps against f64: relative errors near 1e-6. Where the
    // image is nearly flat the map divides such errors by sums near zero, so
    // single pixels may move by some 1e-4.
    EXPECT_LT(worst, 1e-3);
    EXPECT_LT(sum / n, 1e-5);

    EXPECT_EQ(directions, checked);
    EXPECT_GT(checked, n * 4 * 7 / 10) << "most pixels have a clear direction";
  }
}

// A map of flat squares of chosen brightness on a dark ground: their corners pass
// the segment test. `squares` holds x, y, side and brightness.
struct Square {
  uint32_t x, y, side;
  float value;
};
Image squareMap(uint32_t w, uint32_t h, std::initializer_list<Square> squares) {
  Image map{w, h, std::vector<float>(size_t(w) * h, 0.0f)};
  for (const Square& s : squares) {
    for (uint32_t y = s.y; y < s.y + s.side; ++y) {
      for (uint32_t x = s.x; x < s.x + s.side; ++x) map.px[size_t(y) * w + x] = s.value;
    }
  }
  return map;
}

TEST_F(LevelKernels, SegmentTestAndCellSelectionOnPlantedCorners) {
  struct Case {
    const char* name;
    Image map;
    uint32_t grid;
    uint32_t maxPoints;
    uint32_t offset;  // the running offset before the level
    uint32_t kept;    // keypoints the level keeps
  };
  const Image spread = squareMap(64, 64, {{8, 8, 9, 0.9f},
                                          {40, 10, 9, 0.5f},
                                          {12, 42, 9, 0.7f},
                                          {42, 44, 9, 0.3f}});
  // Two equal squares in one cell of a 2 x 2 grid: their corners tie, the one
  // with the lower pixel index wins.
  const Image twins = squareMap(64, 64, {{6, 8, 6, 0.8f}, {18, 8, 6, 0.8f}});
  // Four equal squares in four cells: at the threshold, earlier cells win.
  const Image equals = squareMap(64, 64, {{8, 8, 8, 0.6f},
                                          {40, 8, 8, 0.6f},
                                          {8, 40, 8, 0.6f},
                                          {40, 40, 8, 0.6f}});
  const Case cases[] = {
      {"every live cell", spread, 8, 64, 0, 0},
      {"ties to the lower index", twins, 2, 16, 0, 0},
      {"the strongest max_points", spread, 8, 3, 0, 3},
      {"equal scores in cell order", equals, 16, 6, 0, 6},
      {"the room left", spread, 8, 64, kMaxKeypoints - 2, 2},
      {"no room left", spread, 8, 64, kMaxKeypoints, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t w = c.map.w, h = c.map.h;
    BufferHandle map = test::uploadImage(*engine, c.map);
    ScratchSet* set = nullptr;
    ASSERT_EQ(scratchSet(*engine, w, h, set), Error::Ok);
    const BufferHandle& scores = set->buffers[5];
    Params& p = engine->params;
    p.max_points = c.maxPoints;
    p.grid = c.grid;
    p.scale = 2;
    p.kp_offset = kRunningOffset;
    setRunningOffset(c.offset);
    beginLevel(*engine, scores);
    recordSelection(*engine, map, scores, w, h, engine->kps, 0);
    dispatchLevelDone(*engine, 3, false);
    const std::vector<float> gpuScores = test::readTexelValues(*engine, scores, size_t(w) * h);
    const std::vector<uint32_t> counters = test::readWords(*aligner, engine->counters, 24);
    aligner->gpu.release(map);

    const std::vector<float> expectedScores = test::segmentScoresReference(c.map.px, w, h, 0.01f, 0);
    for (size_t i = 0; i < gpuScores.size(); ++i) {
      ASSERT_NEAR(gpuScores[i], expectedScores[i], 1e-6) << "pixel " << i;
    }
    const uint32_t room = c.offset < kMaxKeypoints ? kMaxKeypoints - c.offset : 0;
    const std::vector<Kp> expected = test::selectionReference(
        gpuScores, w, h, c.grid, std::min(c.maxPoints, room), 2.0f);
    if (c.kept) {
      EXPECT_EQ(expected.size(), c.kept);
    }
    ASSERT_GT(std::count_if(gpuScores.begin(), gpuScores.end(), [](float s) { return s > 0; }), 0);
    EXPECT_EQ(counters[kCounterLevelKeypoints], expected.size());
    // Level record 3: first slot, keypoints, base keypoints; the offset advances.
    EXPECT_EQ(counters[kLevelRecordWord + 12], c.offset);
    EXPECT_EQ(counters[kLevelRecordWord + 13], expected.size());
    EXPECT_EQ(counters[kLevelRecordWord + 14], expected.size());
    EXPECT_EQ(counters[kCounterRunningOffset], c.offset + expected.size());
    if (expected.empty()) continue;
    std::vector<Kp> kps(expected.size());
    aligner->gpu.readBack(engine->kps.slot, sizeof(Kp) * c.offset, kps.data(),
                          sizeof(Kp) * kps.size());
    ASSERT_EQ(aligner->gpu.sync(), Error::Ok);
    for (size_t k = 0; k < expected.size(); ++k) {
      EXPECT_EQ(kps[k].x, expected[k].x) << k;
      EXPECT_EQ(kps[k].y, expected[k].y) << k;
      EXPECT_EQ(kps[k].score, expected[k].score) << k;
      EXPECT_EQ(kps[k].pad, 2.0f) << k;
    }
    if (std::string(c.name) == "ties to the lower index") {
      ASSERT_EQ(kps.size(), 1u);
      EXPECT_LT(kps[0].x, 18) << "the left square's corner wins the tie";
    }
  }
}

TEST_F(LevelKernels, DescriptorsMatchTheReference) {
  const test::Texture texture(5, 96);
  const Image image = test::sampleTexture(texture, 96, 96);
  engine->params.max_points = 36;
  BufferHandle level = test::uploadImage(*engine, image);
  setRunningOffset(0);
  const SideKeypointBuffers side = sideKeypointBuffers(*engine, 1);
  // As if the 96 x 96 level came from a 192 x 192 image.
  ASSERT_EQ(detectLevel(*engine, level, 96, 96, 192, 192, 2.0, 0, side), Error::Ok);
  ScratchSet* set = nullptr;
  ASSERT_EQ(scratchSet(*engine, 96, 96, set), Error::Ok);
  const std::vector<uint32_t> sr = test::readWords(*aligner, set->buffers[4], 96 * 96);
  const std::vector<uint32_t> counters = test::readWords(*aligner, engine->counters, 12);
  aligner->gpu.release(level);
  const uint32_t total = counters[kLevelRecordWord + 1];
  const uint32_t base = counters[kLevelRecordWord + 2];
  ASSERT_GT(base, 10u);
  ASSERT_LE(base, 36u);
  const uint32_t dim = engine->desDim;
  const std::vector<Kp> kps = test::readKps(*aligner, side.kps, total);
  const std::vector<uint32_t> desBits = test::readWords(*aligner, side.des, uint64_t(total) * dim);
  const std::vector<uint32_t> desq = test::readWords(*aligner, side.desq, uint64_t(total) * dim / 4);
  const std::vector<uint32_t> dscBits = test::readWords(*aligner, side.dsc, total);
  const std::vector<uint32_t> kdir = test::readWords(*aligner, side.kdir, total);

  auto expectDescriptor = [&](uint32_t slot, const test::DescriptorReference::Turned& t) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(kdir[slot], t.start);
    double norm = 0;
    for (uint32_t k = 0; k < dim; ++k) {
      float value;
      std::memcpy(&value, &desBits[size_t(slot) * dim + k], 4);
      ASSERT_NEAR(value, t.values[k], 1e-6) << "element " << k;
      norm += double(value) * value;
      const uint32_t byte = (desq[(size_t(slot) * dim + k) / 4] >> (8 * (k % 4))) & 0xFF;
      ASSERT_EQ(byte, t.bytes[k]) << "element " << k;
    }
    EXPECT_NEAR(norm, 1.0, 1e-5) << "unit norm";
    float scale;
    std::memcpy(&scale, &dscBits[slot], 4);
    EXPECT_NEAR(scale, t.scale, 1e-6 * t.scale + 1e-12);
  };

  uint32_t extra = base;
  for (uint32_t i = 0; i < base; ++i) {
    // Full resolution: level pixel centres twice as far apart, inside the border
    // of 3 level pixels.
    const double x = (kps[i].x - 0.5) / 2 + 0.5, y = (kps[i].y - 0.5) / 2 + 0.5;
    ASSERT_EQ(x, std::round(x));
    for (double v : {x, y}) {
      EXPECT_GE(v, 4);
      EXPECT_LE(v, 93);
    }
    EXPECT_EQ(kps[i].pad, 2.0f);
    const test::DescriptorReference reference =
        test::descriptorReference(sr, 96, 96, x, y, 4, 6, 3, 36.0);
    expectDescriptor(i, reference.turned(reference.primary));
    if (!reference.strongRunnerUp) continue;
    // Its second orientation: the next extra slot, same place and score.
    ASSERT_LT(extra, total);
    EXPECT_EQ(kps[extra].x, kps[i].x);
    EXPECT_EQ(kps[extra].y, kps[i].y);
    EXPECT_EQ(kps[extra].score, kps[i].score);
    expectDescriptor(extra, reference.turned(reference.runnerUp));
    ++extra;
  }
  EXPECT_EQ(extra, total) << "every extra slot belongs to a strong runner-up";
  EXPECT_GT(total, base) << "the texture should give some second orientations";
}

TEST_F(LevelKernels, MagnitudeHistogramAndThreshold) {
  const test::Texture texture(7, 64);
  const Image image = test::sampleTexture(texture, 64, 64);
  BufferHandle buffer = test::uploadImage(*engine, image);
  aligner->gpu.clearBuffer(engine->magb);
  recordMagnitudeHistogram(*engine, buffer, 64, 64);
  const std::vector<uint32_t> gpu = test::readWords(*aligner, engine->magb, kMagnitudeBins);
  aligner->gpu.release(buffer);
  const std::vector<uint64_t> reference =
      test::magnitudeHistogramReference(test::fogReference(image, 0.8, 4), 6);
  uint64_t total = 0, moved = 0;
  for (uint32_t b = 0; b < kMagnitudeBins; ++b) {
    total += gpu[b];
    moved += uint64_t(std::llabs(int64_t(gpu[b]) - int64_t(reference[b])));
  }
  EXPECT_EQ(total, 64u * 64 * 6 * 4) << "every pixel, direction and scale once";
  // Samples on a bin boundary may land in the neighbouring bin in f32.
  EXPECT_LE(moved, total / 500);
  uint32_t referenceCounts[kMagnitudeBins];
  for (uint32_t b = 0; b < kMagnitudeBins; ++b) referenceCounts[b] = uint32_t(reference[b]);
  const double threshold = thresholdFromHistogram(gpu.data());
  EXPECT_NEAR(threshold, thresholdFromHistogram(referenceCounts), 0.005 * threshold);
  EXPECT_GT(threshold, 0);

  // The median of the binned log2 magnitudes, interpolated inside its bin.
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> bins;  // bin, count
    double expected;
  };
  const Case cases[] = {
      {"empty", {}, 0.0},
      {"one bin", {{160, 10}}, std::exp2(160 * 0.125 - 20 + 0.125 * 0.5)},
      {"median inside the second bin", {{80, 100}, {200, 300}},
       std::exp2(200 * 0.125 - 20 + 0.125 * 100.0 / 300)},
      {"median at a bin's end", {{10, 2}, {11, 2}}, std::exp2(10 * 0.125 - 20 + 0.125)},
  };
  for (const Case& c : cases) {
    uint32_t counts[kMagnitudeBins] = {};
    for (auto [bin, count] : c.bins) counts[bin] = count;
    EXPECT_DOUBLE_EQ(thresholdFromHistogram(counts), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace pm
