// Preparation of the loaded images (CLAHE, band-pass, inversion) against an f64
// reference of the whole chain, and the gate that prepares a side again only
// when the settings that shape it changed.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/exports.h"
#include "image/images.h"
#include "image/prepare.h"
#include "image_fixtures.h"

namespace pm {
namespace {

// Each case expects the padded size to split evenly into the tiles: for 10×13 with 4 tiles, padX 2
// and padY 3 give 12 = 4·3 and 16 = 4·4, which are the tile sizes 3 and 4.
TEST(PreparationValues, ClaheLayoutFollowsTheImage) {
  struct Case {
    uint32_t grid, bins, w, h;
    ClaheLayout expected;  // tiles, padX, padY, tileWidth, tileHeight, bins
  };
  // The last three cases expect the inputs to be clamped first. Grid 0 and 1 become 2, and grid
  // 100 becomes 8. Bins 0 become 8, and bins 1000 become 256. For 30×17 with 8 tiles, pads of 2
  // and 7 give 32 = 8·4 and 24 = 8·3.
  const Case cases[] = {
      {4, 64, 256, 256, {4, 0, 0, 64, 64, 64}},
      {4, 64, 10, 13, {4, 2, 3, 3, 4, 64}},
      {0, 0, 9, 8, {2, 1, 0, 5, 4, 8}},  // grid below 2, bins below 8
      {1, 1000, 9, 8, {2, 1, 0, 5, 4, 256}},
      {100, 64, 30, 17, {8, 2, 7, 4, 3, 64}},
  };
  for (const Case& c : cases) {
    const ClaheLayout got = claheLayout(c.grid, c.bins, c.w, c.h);
    EXPECT_EQ(got.tiles, c.expected.tiles) << c.w << "x" << c.h;
    EXPECT_EQ(got.padX, c.expected.padX) << c.w << "x" << c.h;
    EXPECT_EQ(got.padY, c.expected.padY) << c.w << "x" << c.h;
    EXPECT_EQ(got.tileWidth, c.expected.tileWidth) << c.w << "x" << c.h;
    EXPECT_EQ(got.tileHeight, c.expected.tileHeight) << c.w << "x" << c.h;
    EXPECT_EQ(got.bins, c.expected.bins) << c.w << "x" << c.h;
  }
}

// The counts expected here are the rounded square of each sigma, clamped to [1, 16] for fine and
// to at most 64 for coarse, with coarse always above fine.
TEST(PreparationValues, BandPassCountsActAsSigma) {
  struct Case {
    double fine, coarse;
    uint32_t nFine, nCoarse;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Traced cases: fine 5 gives 25, clamped to 16. Coarse 3 gives 9, which is raised to 16 + 1 =
  // 17. Fine 1.5 gives round(2.25) = 2, and coarse 0.1 rounds to 0, which is raised to 3. NaN and
  // negative sigmas are expected to give the same 1 and 36 as sigmas of 1 and 6.
  const Case cases[] = {
      {1.0, 6.0, 1, 36}, {0.0, 6.0, 1, 36},  {5.0, 3.0, 16, 17}, {1.0, 10.0, 1, 64},
      {1.5, 0.1, 2, 3},  {nan, nan, 1, 36},  {-2, -1, 1, 36},    {1e300, 1e300, 16, 64},
  };
  for (const Case& c : cases) {
    const BandPassCounts got = bandPassCounts(c.fine, c.coarse);
    EXPECT_EQ(got.fine, c.nFine) << c.fine << " " << c.coarse;
    EXPECT_EQ(got.coarse, c.nCoarse) << c.fine << " " << c.coarse;
  }
}

// The preparation settings of one case.
struct Shape {
  // The name only labels failure messages.
  const char* name;
  bool clahe;
  uint32_t grid, bins;
  bool band;
  double fine, coarse;
  bool invert;

  // std::to_string writes doubles with six decimals, so 1.5 becomes 1.500000, which is still a
  // valid JSON number. The text carries no "half", so the precision is set separately.
  std::string json() const {
    return std::string("{\"clahe\":") + (clahe ? "true" : "false") +
           ",\"clahe_grid\":" + std::to_string(grid) + ",\"clahe_bins\":" + std::to_string(bins) +
           ",\"band\":" + (band ? "true" : "false") + ",\"bp_fine\":" + std::to_string(fine) +
           ",\"bp_coarse\":" + std::to_string(coarse) + ",\"invert\":" + (invert ? "true" : "false") +
           "}";
  }
};

// NaN maps to 1 and everything else is clamped to [0, 1]. The band difference and the inversion
// therefore always work on unit values.
float unit(float v) { return std::isnan(v) ? 1.0f : std::clamp(v, 0.0f, 1.0f); }

// The whole chain in f64, rounding to the texel type where the device stores.
std::vector<float> prepareReference(const std::vector<float>& image, uint32_t w, uint32_t h,
                                    const Shape& s, bool half) {
  // In f16 every stored intermediate is rounded to binary16, so the reference rounds at the same
  // steps at which the device writes a texel. In f32 it passes values through unchanged.
  auto store = [half](std::vector<float> v) {
    if (half) {
      for (float& x : v) x = test::roundToHalf(x);
    }
    return v;
  };
  // The input itself is stored first, so an f16 chain starts from the rounded pixels.
  std::vector<float> v = store(image);
  if (s.clahe) {
    // Grid and bins are clamped to [2, 8] and [8, 256], the same clamps that claheLayout is
    // expected to apply.
    v = store(test::claheReference(image, w, h, std::clamp<uint32_t>(s.grid, 2, 8),
                                   std::clamp<uint32_t>(s.bins, 8, 256)));
  }
  if (s.band) {
    // These are the counts of bandPassCounts for positive sigmas. For the whole-chain shape, fine
    // 1 gives 1 and coarse 2.5 gives round(6.25) = 6.
    const uint32_t nf = uint32_t(std::clamp(std::round(s.fine * s.fine), 1.0, 16.0));
    const uint32_t nc = std::max(uint32_t(std::min(std::round(s.coarse * s.coarse), 64.0)), nf + 1);
    std::vector<float> fine = v;
    // The coarse image continues from the fine one, so it gets nc blurs in total rather than nf +
    // nc. With nf 2 and nc 9, seven more passes follow the first two.
    for (uint32_t i = 0; i < nf; ++i) fine = store(test::gaussReference(fine, w, h));
    std::vector<float> coarse = fine;
    for (uint32_t i = nf; i < nc; ++i) coarse = store(test::gaussReference(coarse, w, h));
    // The difference of the two blurs is stretched so that its minimum maps to 0 and its maximum
    // maps to 1.
    double lo = INFINITY, hi = -INFINITY;
    std::vector<double> d(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      d[i] = double(unit(fine[i])) - unit(coarse[i]);
      lo = std::min(lo, d[i]);
      hi = std::max(hi, d[i]);
    }
    // A flat difference (hi equal to lo) would divide by zero, so it becomes all zeros instead. A
    // flat input image checks this below.
    for (size_t i = 0; i < v.size(); ++i) v[i] = hi > lo ? float((d[i] - lo) / (hi - lo)) : 0.0f;
    v = store(v);
  }
  if (s.invert) {
    for (float& x : v) x = 1.0f - unit(x);
    v = store(v);
  }
  return v;
}

// One aligner for the preparation tests, so that settings changes stay here.
class Preparation : public ::testing::Test {
 protected:
  // One handle serves the whole suite. Each test therefore puts back any setting it changed, or
  // the next test starts from that setting.
  static void SetUpTestSuite() { handle = test::createHandle(); }
  static void TearDownTestSuite() {
    pm_destroy(handle);
    handle = nullptr;
  }
  void SetUp() override {
    // If the handle could not be created, every test stops here instead of dereferencing a null
    // aligner.
    ASSERT_NE(handle, nullptr);
    aligner = alignerOf(handle);
  }
  void load(uint32_t side, bool preprocess) {
    ASSERT_EQ(pm_set_image_gray(handle, side, image.data(), w, h, preprocess ? 1 : 0), 0)
        << test::takeError(handle);
  }
  // Marks both sides' detection state so that a preparation shows.
  void markDetection() {
    aligner->keypointCount[0] = 11;
    aligner->keypointCount[1] = 12;
    aligner->matched = aligner->posGiftMatched = true;
  }
  // This is only meaningful right after markDetection, because otherwise a count of 0 may just
  // mean nothing was detected.
  bool prepared(uint32_t side) const { return aligner->keypointCount[side] == 0; }

  static PmAligner* handle;
  Aligner* aligner = nullptr;
  const uint32_t w = 45, h = 31;  // neither a multiple of 8 nor of the tiles
  const std::vector<float> image = test::syntheticImage(45, 31, 7);
};
PmAligner* Preparation::handle = nullptr;

TEST_F(Preparation, WorkImageMatchesTheReferenceChain) {
  const Shape shapes[] = {
      {"as loaded", false, 4, 64, false, 1, 6, false},
      {"clahe defaults", true, 4, 64, false, 1, 6, false},
      {"clahe 8 tiles 256 bins", true, 8, 256, false, 1, 6, false},
      {"clahe 2 tiles 8 bins", true, 0, 3, false, 1, 6, false},
      {"band-pass", false, 4, 64, true, 1, 2, false},
      {"band-pass wide", false, 4, 64, true, 1.5, 3, false},
      {"inverted", false, 4, 64, false, 1, 6, true},
      {"whole chain", true, 3, 32, true, 1, 2.5, true},
  };
  for (bool half : {false, true}) {
    // The precision is set before the shapes because Shape::json carries no half setting.
    test::configure(handle, half ? R"({"half":true})" : R"({"half":false})");
    for (const Shape& s : shapes) {
      test::configure(handle, s.json());
      load(0, true);
      // This confirms that the load applied the precision before the texels are compared against
      // the reference.
      ASSERT_EQ(aligner->engine.half, half);
      const std::vector<float> expected = prepareReference(image, w, h, s, half);
      // f32: CLAHE mappings summed in f32, blurs within a few ulps, stretched by
      // the band's range. f16: every stored step rounds to 11 bits.
      const double tolerance = half ? (s.band ? 2e-2 : 1e-3) : (s.band ? 2e-5 : 5e-6);
      // The shape "clahe 2 tiles 8 bins" passes grid 0 and bins 3, which the reference clamps to 2
      // and 8.
      EXPECT_LE(test::maxAbsDifference(test::workImage(handle, 0), expected), tolerance)
          << s.name << (half ? " (f16)" : " (f32)");
    }
  }
  // This restores the default preparation for the tests that share the handle.
  test::configure(handle, Shape{"defaults", true, 4, 64, false, 1, 6, false}.json());
}

TEST_F(Preparation, GateRepreparesOnlyWhatTheSettingsChanged) {
  // Side 1 is loaded without preprocessing, so the gate must never prepare it, whatever changes.
  test::configure(handle, Shape{"defaults", true, 4, 64, false, 1, 6, false}.json());
  load(0, true);
  load(1, false);
  struct Case {
    const char* json;
    bool prepares;  // side 0; side 1 never, it was loaded without preprocessing
  };
  // The cases run in order, and each one is compared with the settings left by the case before it.
  // Reordering them changes which expectations hold. Metric, features, seed, iterations and FFD do
  // not shape the work image.
  const Case cases[] = {
      {R"({"clahe":false})", true},
      {R"({"clahe_grid":8})", true},  // counts even while CLAHE is off
      {R"({"clahe":true})", true},
      {R"({"clahe_grid":8})", false},  // the same value again
      {R"({"clahe_bins":32})", true},
      {R"({"band":true})", true},
      {R"({"bp_fine":1.5})", true},
      {R"({"bp_coarse":4})", true},
      {R"({"invert":true})", true},
      {R"({"metric":"e4"})", false},
      {R"({"smi_features":"three","metric":"smi"})", false},
      {R"({"seed":7,"g_iters":5,"ffd":true})", false},
      {R"({"invert":false,"band":false,"clahe_grid":4,"clahe_bins":64})", true},
      {R"({})", false},
  };
  for (const Case& c : cases) {
    test::configure(handle, c.json);
    markDetection();
    // Detection is marked after configure and before the gate, so only a preparation done by
    // ensurePrepared can clear side 0's count.
    ASSERT_EQ(ensurePrepared(*aligner), Error::Ok) << c.json;
    EXPECT_EQ(prepared(0), c.prepares) << c.json;
    EXPECT_FALSE(prepared(1)) << c.json;
  }
  // This turns FFD back off after a case turned it on. The other settings already match what later
  // tests set for themselves.
  test::configure(handle, R"({"ffd":false})");
}

// Reloading side 1 clears only side 1's count, leaving side 0 at 11. Both match flags drop because
// a match involves both sides.
TEST_F(Preparation, EveryPreparationClearsThatSidesDetection) {
  load(0, true);
  load(1, true);
  markDetection();
  load(1, true);
  EXPECT_EQ(aligner->keypointCount[0], 11u);
  EXPECT_EQ(aligner->keypointCount[1], 0u);
  EXPECT_FALSE(aligner->matched);
  EXPECT_FALSE(aligner->posGiftMatched);
}

// NaN never compares equal to itself, so a gate comparing with == would prepare again on every
// call. The first call prepares because 6 became NaN, and the second call must not.
TEST_F(Preparation, NanSettingsCountAsEqual) {
  load(0, true);
  load(1, true);
  // The setting is written directly because configure would go through the JSON path. It is set
  // back to 6 at the end.
  aligner->settings.bp_coarse = std::numeric_limits<double>::quiet_NaN();
  markDetection();
  ASSERT_EQ(ensurePrepared(*aligner), Error::Ok);
  EXPECT_TRUE(prepared(0));
  EXPECT_TRUE(prepared(1));
  markDetection();
  ASSERT_EQ(ensurePrepared(*aligner), Error::Ok);
  EXPECT_FALSE(prepared(0)) << "the same NaN is the same setting";
  EXPECT_FALSE(prepared(1));
  aligner->settings.bp_coarse = 6;
}

// Side 1 is prepared before the failure is injected, so only side 0 is left unprepared afterwards.
TEST_F(Preparation, FailedPreparationIsRetriedByTheGate) {
  test::configure(handle, R"({"band":true})");
  load(1, true);
  // The band-pass waits for the device mid-way; a failure reported there stops
  // the preparation of a freshly loaded side.
  aligner->gpu.pipelineFailed = true;
  // The failed load still keeps the image (present) but records that it is not prepared, and the
  // gate picks it up on the next call.
  EXPECT_EQ(pm_set_image_gray(handle, 0, image.data(), w, h, 1), -1);
  EXPECT_EQ(test::takeError(handle), "set_image_gray: PipelineFailed");
  EXPECT_TRUE(aligner->images[0].present);
  EXPECT_FALSE(aligner->images[0].prepared);
  markDetection();
  ASSERT_EQ(ensurePrepared(*aligner), Error::Ok);
  EXPECT_TRUE(prepared(0)) << "the unprepared side is prepared";
  EXPECT_FALSE(prepared(1));
  EXPECT_TRUE(aligner->images[0].prepared);
  test::configure(handle, R"({"band":false})");
}

TEST_F(Preparation, FailedPrecisionRebuildKeepsTheOldStateAndIsRetried) {
  // Side 0 is loaded without preprocessing, so after the rebuild its work image must equal the
  // input exactly.
  test::configure(handle, R"({"half":true,"clahe":false})");
  load(0, false);
  load(1, true);
  ASSERT_TRUE(aligner->engine.half);
  test::configure(handle, R"({"half":false})");
  // The rebuild reads both images back first; a failure reported by that wait
  // must leave the aligner as it was.
  aligner->gpu.pipelineFailed = true;
  // The failed rebuild keeps halfChanged set so that the next call tries again. Half, the keypoint
  // buffer and the images stay as they were.
  EXPECT_EQ(ensurePrepared(*aligner), Error::PipelineFailed);
  EXPECT_TRUE(aligner->halfChanged);
  EXPECT_TRUE(aligner->engine.half);
  EXPECT_NE(aligner->engine.kps.slot, 0u);
  EXPECT_TRUE(aligner->images[0].present);
  ASSERT_EQ(ensurePrepared(*aligner), Error::Ok);
  EXPECT_FALSE(aligner->halfChanged);
  EXPECT_FALSE(aligner->engine.half);
  EXPECT_EQ(test::workImage(handle, 0), image) << "rebuilt from the exact input";
  // This turns CLAHE back on. Half stays off for the rest of the suite.
  test::configure(handle, R"({"clahe":true})");
}

TEST_F(Preparation, BandPassAndInversionEdgeValues) {
  test::configure(handle, R"({"clahe":false,"band":true,"invert":false})");
  const std::vector<float> flat(64, 0.3f);
  ASSERT_EQ(pm_set_image_gray(handle, 0, flat.data(), 8, 8, 1), 0);
  // A flat image blurs to itself, so hi equals lo and the band-pass writes zeros.
  for (float v : test::workImage(handle, 0)) ASSERT_EQ(v, 0.0f) << "a flat band is all zero";

  test::configure(handle, R"({"band":false,"invert":true})");
  std::vector<float> values(64, 0.5f);
  values[0] = 1.3f;
  values[1] = -0.2f;
  values[2] = 0.25f;
  ASSERT_EQ(pm_set_image_gray(handle, 0, values.data(), 8, 8, 1), 0);
  // The load maps [-0.2, 1.3] onto [0, 1] first: 0.25 becomes 0.3.
  const std::vector<float> work = test::workImage(handle, 0);
  // 1.3 maps to 1 and inverts to 0, and -0.2 maps to 0 and inverts to 1. The 0.25 pixel becomes
  // (0.25 + 0.2) / 1.5 = 0.3 and inverts to 0.7.
  EXPECT_EQ(work[0], 0.0f);
  EXPECT_EQ(work[1], 1.0f);
  EXPECT_FLOAT_EQ(work[2], 0.7f);
  test::configure(handle, R"({"clahe":true,"invert":false})");
}

TEST_F(Preparation, WorkImageErrors) {
  load(0, true);
  std::vector<float> out(w * h, -5.0f);
  // A buffer one element short is refused before anything is written, as the untouched -5 shows.
  EXPECT_EQ(pm_work_image(handle, 0, out.data(), w * h - 1), -1);
  EXPECT_EQ(test::takeError(handle), "work_image: BufferTooSmall");
  EXPECT_EQ(out[0], -5.0f);
  // Slot 2 is out of range, which reports NoImage rather than InvalidArgument.
  EXPECT_EQ(pm_work_image(handle, 2, out.data(), out.size()), -1);
  EXPECT_EQ(test::takeError(handle), "work_image: NoImage");
  EXPECT_EQ(pm_work_image(handle, 0, nullptr, out.size()), -1);
  EXPECT_EQ(test::takeError(handle), "work_image: InvalidArgument");

  // A fresh handle has no images, so reading slot 1 fails and the gate reports NoImages instead of
  // preparing.
  PmAligner* fresh = test::createHandle();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(pm_work_image(fresh, 1, out.data(), out.size()), -1);
  EXPECT_EQ(test::takeError(fresh), "work_image: NoImage");
  EXPECT_EQ(ensurePrepared(*alignerOf(fresh)), Error::NoImages);
  pm_destroy(fresh);
}

}  // namespace
}  // namespace pm
