// Raw intensities as scientific and medical images carry them (16-bit counts,
// large offsets, a few saturated pixels) against the same images in [0, 1], in
// both texel precisions: the load maps data outside [0, 1] onto it, and the
// feature planes take their spread with extreme pixels clamped.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fixture.h"
#include "image/images.h"

namespace pm::test {
namespace {

// The image stretched to span [0, 1] exactly, so that a gain maps back to it.
Image unitSpan(const Image& image) {
  Image out = image;
  const auto [lo, hi] = std::minmax_element(out.px.begin(), out.px.end());
  const float min = *lo, range = *hi - *lo;
  for (float& v : out.px) v = (v - min) / range;
  return out;
}

struct RawCase {
  const char* name;
  float gain, offset;
  uint32_t hotPixels;
  float hotValue;
  // Relative score difference allowed against the image in [0, 1], and why.
  double tolerance;
};

// A gain maps back exactly up to f32 rounding: the same texels. An offset of
// 50,000 leaves f32 values 2^-8 apart, so the image is quantised to 256 levels
// before it is mapped back: a fraction of a percent of the score. Hot pixels are
// compared with the same pixels at 1, the top of the unit range: either way they
// hold the top rank, but the raw ones squeeze the rest into [0, 1/1000] or less,
// where f16 texels keep about three digits.
const RawCase kRawCases[] = {
    {"16-bit counts", 65535, 0, 0, 0, 1e-4},
    {"beyond the f16 range", 1e6f, 0, 0, 0, 1e-4},
    {"offset 50000", 1, 50000, 0, 0, 1e-2},
    {"negative values", 2, -1, 0, 0, 1e-4},
    {"one pixel of 1000", 1, 0, 1, 1000, 1e-2},
    {"one pixel of 65504", 1, 0, 1, 65504, 1e-2},
    {"12-bit counts, three saturated", 4095, 0, 3, 65535, 1e-2},
};

// The case's raw image, and the same image in [0, 1] (hot pixels at 1).
Image raw(const Image& unit, const RawCase& c) {
  Image out = affineOf(unit, c.gain, c.offset);
  return c.hotPixels ? withHotPixels(out, c.hotPixels, c.hotValue) : out;
}
Image inUnitRange(const Image& unit, const RawCase& c) {
  return c.hotPixels ? withHotPixels(unit, c.hotPixels, 1.0f) : unit;
}

struct PairScores {
  PmScoreResult score;
  PmShiftMapResult map;
};

PairScores scoresOf(PmAligner* handle, const Image& moving, const Image& fixed,
                    const double pose[9]) {
  PairScores out{};
  loadPair(handle, moving, fixed);
  EXPECT_EQ(pm_score(handle, pose, &out.score), 0) << takeError(handle);
  EXPECT_EQ(pm_shift_map(handle, pose, 0, 128, &out.map, nullptr, 0), 0) << takeError(handle);
  std::vector<float> work(moving.px.size());
  for (uint32_t side : {0u, 1u}) {
    EXPECT_EQ(pm_work_image(handle, side, work.data(), work.size()), 0) << takeError(handle);
    for (float v : work) {
      if (!(v >= 0.0f && v <= 1.0f)) {
        ADD_FAILURE() << "stored outside [0, 1]: " << v;
        break;
      }
    }
  }
  return out;
}

TEST(RawIntensities, ScoreLikeTheImageInTheUnitRange) {
  PmAligner* handle = sharedHandle();
  const Image moving = unitSpan(smoothImage(64, 72, 0, 0.0));
  const Image fixed = unitSpan(smoothImage(64, 72, 0, 0.5));
  // A pose with a real but partial match, so that the score has room both ways.
  const double pose[9] = {1, 0.02, 1.5, -0.01, 1, -2, 0, 0, 1};
  for (const char* half : {"true", "false"}) {
    useSettings(handle, std::string(R"({"half":)") + half + "}");
    for (const RawCase& c : kRawCases) {
      SCOPED_TRACE(std::string(c.name) + ", half " + half);
      const PairScores unit =
          scoresOf(handle, inUnitRange(moving, c), inUnitRange(fixed, c), pose);
      ASSERT_GT(unit.score.score, 100.0);
      const PairScores rawScores = scoresOf(handle, raw(moving, c), raw(fixed, c), pose);
      EXPECT_NEAR(rawScores.score.score, unit.score.score, c.tolerance * unit.score.score);
      EXPECT_EQ(rawScores.map.peak_index, unit.map.peak_index);
      EXPECT_NEAR(rawScores.map.peak, unit.map.peak, c.tolerance * unit.map.peak);
    }
  }
  useSettings(handle);
}

// What the load stores: values in [0, 1] as given, anything else mapped linearly
// by the image's smallest and largest value.
TEST(RawIntensities, LoadMapsOnlyImagesOutsideTheUnitRange) {
  struct Case {
    std::vector<float> in, stored;
  } cases[] = {
      {{0, 0.25f, 1}, {}},
      {{0.2f, 0.3f, 0.4f}, {}},
      {{0, 32768, 65536}, {0, 0.5f, 1}},
      {{-1, 0, 1}, {0, 0.5f, 1}},
      {{50000, 50000, 50000}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<float> stored;
    ASSERT_EQ(unitRangePixels(c.in.data(), c.in.size(), stored), Error::Ok);
    EXPECT_EQ(stored, c.stored);
  }
}

}  // namespace
}  // namespace pm::test
