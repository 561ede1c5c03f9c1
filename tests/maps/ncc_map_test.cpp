// The NCC map of pm_shift_map_set: against an f64 correlation of the canvas
// images, its peak for identical images, flat images, faint contrast on a large
// offset, and its grids.
#include <cmath>

#include "fixture.h"

namespace pm::test {
namespace {

TEST(NccMap, EqualsTheNormalisedCorrelationOfTheCanvasImages) {
  PmAligner* handle = sharedHandle();
  useSettings(handle, R"({"metric":"ncc"})");
  const Pattern pattern(43, 32, 120, 0.03, 0.08);
  loadPair(handle, sampleShifted(pattern, 28, 24, 2, -1), sampleShifted(pattern, 32, 32, 0, 0));
  const double pose[9] = {1, 0, 6, 0, 1, -3, 0, 0, 1};
  PmShiftMapResult r;
  std::vector<float> map(128 * 128);
  ASSERT_EQ(pm_shift_map_set(handle, pose, &r, map.data(), map.size()), 0) << takeError(handle);
  const uint32_t W = r.canvas_w, H = r.canvas_h, h = r.map_w;
  ASSERT_EQ(r.cells_x, W);  // cells of one pixel: the grid samples pixel centres
  ASSERT_EQ(r.cells_y, H);
  EXPECT_EQ(r.origin_y, -3);

  // The canvas images as the map saw them; means and energies over the canvas.
  Aligner& aligner = sharedAligner();
  const auto a = readBuffer(aligner, aligner.ncc.canvasCopies[0], uint64_t(W) * H);
  const auto b = readBuffer(aligner, aligner.ncc.canvasCopies[1], uint64_t(W) * H);
  double meanA = 0, meanB = 0;
  for (size_t i = 0; i < a.size(); ++i) meanA += a[i], meanB += b[i];
  meanA /= a.size(), meanB /= b.size();
  double energyA = 0, energyB = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    energyA += (a[i] - meanA) * (a[i] - meanA);
    energyB += (b[i] - meanB) * (b[i] - meanB);
  }
  double worst = 0;
  for (uint32_t cy = 0; cy < h; ++cy) {
    for (uint32_t cx = 0; cx < h; ++cx) {
      const int64_t tx = lagOf(cx, h), ty = lagOf(cy, h);
      double sum = 0;
      for (int64_t y = 0; y < H; ++y) {
        for (int64_t x = 0; x < W; ++x) {
          const int64_t xa = x + tx, ya = y + ty;
          if (xa < 0 || ya < 0 || xa >= W || ya >= H) continue;
          sum += (a[ya * W + xa] - meanA) * (b[y * W + x] - meanB);
        }
      }
      const double expected = sum / std::sqrt(energyA * energyB);
      worst = std::max(worst, std::fabs(map[size_t(cy) * h + cx] - expected));
    }
  }
  // f32 FFT of 2·10³ cells of unit-order values, normalised: some 1e-7.
  EXPECT_LT(worst, 1e-5);
  const auto best = std::max_element(map.begin(), map.begin() + h * h);
  EXPECT_EQ(r.peak_index, uint32_t(best - map.begin()));
  EXPECT_EQ(r.peak, double(*best));
  EXPECT_EQ(r.zero_lag, double(map[0]));
  EXPECT_EQ(r.calibrated, 0u);
  EXPECT_EQ(r.reserved, 0u);
}

TEST(NccMap, IdenticalImagesPeakAtZeroNearOne) {
  PmAligner* handle = sharedHandle();
  useSettings(handle, R"({"metric":"ncc"})");
  const Pattern pattern(47, 40);
  const Image image = sampleShifted(pattern, 40, 36, 0, 0);
  loadPair(handle, image, image);
  PmShiftMapResult r;
  ASSERT_EQ(pm_shift_map_set(handle, kIdentity, &r, nullptr, 0), 0) << takeError(handle);
  EXPECT_EQ(r.peak_index, 0u);
  EXPECT_EQ(r.shift_x, 0.0);
  EXPECT_EQ(r.shift_y, 0.0);
  EXPECT_NEAR(r.peak, 1.0, 1e-5);
  EXPECT_EQ(r.zero_lag, r.peak);
}

TEST(NccMap, FlatImageGivesZeros) {
  PmAligner* handle = sharedHandle();
  useSettings(handle, R"({"metric":"ncc"})");
  const Pattern pattern(53, 32);
  // Constant levels, and one whose pixels alternate by one f32 step: a contrast
  // below what the f32 pipeline resolves, which would otherwise be normalised up
  // to full-size correlations of rounding noise.
  for (int variant = 0; variant < 4; ++variant) {
    const float level = variant == 0 ? 0.0f : variant == 1 ? 0.1f : 0.37f;
    SCOPED_TRACE(variant);
    Image flat{30, 21, std::vector<float>(30 * 21, level)};
    if (variant == 3) {
      for (size_t i = 0; i < flat.px.size(); i += 2) flat.px[i] = std::nextafter(level, 1.0f);
    }
    loadPair(handle, flat, sampleShifted(pattern, 30, 21, 0, 0));
    PmShiftMapResult r;
    std::vector<float> map(64 * 64, -7.0f);
    ASSERT_EQ(pm_shift_map_set(handle, kIdentity, &r, map.data(), map.size()), 0)
        << takeError(handle);
    ASSERT_EQ(r.map_w, 64u);
    EXPECT_EQ(std::count(map.begin(), map.end(), 0.0f), ptrdiff_t(map.size()));
    EXPECT_EQ(r.peak_index, 0u);
    EXPECT_EQ(r.peak, 0.0);
  }
}

// w x h pixels of the pattern moved by (−dx, −dy), rescaled to the given mean
// and standard deviation (0: the constant mean).
Image withContrast(const Pattern& pattern, uint32_t w, uint32_t h, double dx, double dy,
                   double mean, double deviation) {
  Image image = sampleShifted(pattern, w, h, dx, dy);
  double m = 0, m2 = 0;
  for (float v : image.px) m += v, m2 += double(v) * v;
  m /= image.px.size();
  const double scale = deviation / std::sqrt(m2 / image.px.size() - m * m);
  for (float& v : image.px) v = float(mean + scale * (v - m));
  return image;
}

// Raw sensor data: a contrast of a fraction of a grey level on an offset of tens
// of thousands still gives a map (equalisation off, so that the images reach
// the canvas as loaded); a constant image, at any level, gives zeros.
TEST(NccMap, LowContrastFarFromZero) {
  PmAligner* handle = sharedHandle();
  useSettings(handle, R"({"metric":"ncc","clahe":false})");
  const Pattern pattern(61, 40, 120, 0.03, 0.08);
  struct Case {
    double mean, deviation;  // of the moving image; 0: constant
    uint32_t w = 40, h = 36;
  };
  // The larger constant grids are as large as the grid of the test below allows
  // (it expects to be the first to grow the grids to its size).
  const Case cases[] = {{0, 0.5},   {30000, 0.5},   {30000, 0.1},        {1000, 0.01},
                        {30000, 0}, {30000.3, 0},   {1000.7, 0},         {0.37, 0},
                        {30000.3, 0, 64, 64},       {1000.7, 0, 64, 60}, {7.77, 0, 64, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mean " << c.mean << ", deviation " << c.deviation
                                      << ", " << c.w << " x " << c.h);
    loadPair(handle, withContrast(pattern, c.w, c.h, 3, -2, c.mean, c.deviation),
             withContrast(pattern, c.w, c.h, 0, 0, c.mean, std::max(c.deviation, 0.5)));
    PmShiftMapResult r;
    std::vector<float> map(128 * 128, -7.0f);
    ASSERT_EQ(pm_shift_map_set(handle, kIdentity, &r, map.data(), map.size()), 0)
        << takeError(handle);
    const ptrdiff_t zeros = std::count(map.begin(), map.begin() + r.map_w * r.map_h, 0.0f);
    if (c.deviation == 0) {
      EXPECT_EQ(zeros, ptrdiff_t(r.map_w * r.map_h));
      EXPECT_EQ(r.peak_index, 0u);
      EXPECT_EQ(r.peak, 0.0);
    } else {
      ASSERT_EQ(r.cells_x, r.canvas_w);  // cells of one pixel: lags are pixels
      ASSERT_EQ(r.cells_y, r.canvas_h);
      EXPECT_EQ(r.shift_x, -3.0);
      EXPECT_EQ(r.shift_y, 2.0);
      EXPECT_GT(r.peak, 0.8);
    }
  }
}

// The peak comes from the device whether or not the map is read back, and a
// grid left larger by an earlier call changes nothing.
TEST(NccMap, SameResultWithAndWithoutTheMapAfterALargerGrid) {
  PmAligner* handle = sharedHandle();
  useSettings(handle, R"({"metric":"ncc"})");
  const Pattern pattern(67, 48, 120, 0.03, 0.08);
  const auto run = [&](const Image& moving, const Image& fixed, bool withMap) {
    loadPair(handle, moving, fixed);
    PmShiftMapResult r{};
    std::vector<float> map(128 * 128, -7.0f);
    EXPECT_EQ(pm_shift_map_set(handle, kIdentity, &r, withMap ? map.data() : nullptr,
                               withMap ? map.size() : 0),
              0)
        << takeError(handle);
    return std::make_pair(r, map);
  };
  const Image moving = sampleShifted(pattern, 30, 26, 2, 1);
  const Image fixed = sampleShifted(pattern, 30, 26, 0, 0);
  const auto [first, firstMap] = run(moving, fixed, true);
  run(sampleShifted(pattern, 60, 60, 1, 0), sampleShifted(pattern, 60, 60, 0, 0), true);
  const auto [withMap, map] = run(moving, fixed, true);
  const auto [without, untouched] = run(moving, fixed, false);
  EXPECT_EQ(map, firstMap);
  EXPECT_EQ(std::count(untouched.begin(), untouched.end(), -7.0f), ptrdiff_t(untouched.size()));
  for (const PmShiftMapResult* r : {&withMap, &without}) {
    EXPECT_EQ(r->peak_index, first.peak_index);
    EXPECT_EQ(r->peak, first.peak);
    EXPECT_EQ(r->zero_lag, first.zero_lag);
  }
  const uint32_t cells = first.map_w * first.map_h;
  EXPECT_EQ(double(map[first.peak_index]), first.peak);
  EXPECT_EQ(double(*std::max_element(map.begin(), map.begin() + cells)), first.peak);
}

TEST(NccMap, GridsFollowTheImagesAndTheSmiMapStaysWithPmShiftMap) {
  PmAligner* handle = sharedHandle();
  Aligner& aligner = sharedAligner();
  useSettings(handle, R"({"metric":"ncc"})");
  const Pattern pattern(59, 64);
  loadPair(handle, sampleShifted(pattern, 60, 60, 1, 0), sampleShifted(pattern, 60, 60, 0, 0));
  PmShiftMapResult large, again, small;
  ASSERT_EQ(pm_shift_map_set(handle, kIdentity, &large, nullptr, 0), 0) << takeError(handle);
  const BufferHandle grid = aligner.maps.nccGrids[0];
  // Maps of the same images keep their grids; smaller images get smaller ones.
  ASSERT_EQ(pm_shift_map_set(handle, kIdentity, &again, nullptr, 0), 0) << takeError(handle);
  EXPECT_EQ(aligner.maps.nccGrids[0].slot, grid.slot);
  loadPair(handle, sampleShifted(pattern, 24, 24, 1, 0), sampleShifted(pattern, 24, 24, 0, 0));
  ASSERT_EQ(pm_shift_map_set(handle, kIdentity, &small, nullptr, 0), 0) << takeError(handle);
  EXPECT_LT(small.map_w, large.map_w);
  EXPECT_EQ(aligner.maps.nccGridSize, small.map_w);
  EXPECT_LT(aligner.maps.nccGrids[0].size, grid.size);

  // Under the metric ncc, pm_shift_map is the SMI map.
  PmShiftMapResult ncc, smi;
  std::vector<float> nccMap(48 * 48), smiMap(48 * 48);
  ASSERT_EQ(pm_shift_map(handle, kIdentity, 1, 48, &ncc, nccMap.data(), nccMap.size()), 0);
  useSettings(handle, R"({"metric":"smi"})");
  ASSERT_EQ(pm_shift_map(handle, kIdentity, 1, 48, &smi, smiMap.data(), smiMap.size()), 0);
  EXPECT_GT(ncc.corr_area, 0.0);
  EXPECT_EQ(ncc.exact, 1u);
  EXPECT_EQ(nccMap, smiMap);
}

}  // namespace
}  // namespace pm::test
