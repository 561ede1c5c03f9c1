// The roto-scale map: a turn and a scale about the centre recovered as its peak,
// the scale mask, the symmetric average and the read-back of its arrays.
#include <cmath>
#include <functional>
#include <limits>

#include "fixture.h"

namespace pm::test {
namespace {

constexpr double kPi = 3.141592653589793;

// The similarity s·R(turn) about (cx, cy), 1-based pixels both sides.
void similarityAbout(double turn, double scale, double cx, double cy, double H[9]) {
  const double c = scale * std::cos(turn), s = scale * std::sin(turn);
  const double out[9] = {c, -s, cx - c * cx + s * cy, s, c, cy - s * cx - c * cy, 0, 0, 1};
  std::copy(out, out + 9, H);
}

// The moving image of a pair whose true pose (moving to fixed pixels) is H,
// 1-based: moving pixel p shows the fixed image's content at H·p.
Image movingFor(const Pattern& pattern, uint32_t w, uint32_t h, const double H[9]) {
  // 0-based pixels: x0 = x1 − 1 on both sides.
  const double T[9] = {1, 0, 1, 0, 1, 1, 0, 0, 1}, Ti[9] = {1, 0, -1, 0, 1, -1, 0, 0, 1};
  double a[9], zeroBased[9];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) a[3 * r + c] = H[3 * r] * T[c] + H[3 * r + 1] * T[3 + c] + H[3 * r + 2] * T[6 + c];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      zeroBased[3 * r + c] = Ti[3 * r] * a[c] + Ti[3 * r + 1] * a[3 + c] + Ti[3 * r + 2] * a[6 + c];
  return sampleWarped(pattern, w, h, zeroBased);
}

struct TurnCase {
  const char* name;
  double turn;   // radians
  double scale;
  uint32_t symmetric;
};

const TurnCase kTurnCases[] = {
    {"turn_left", 0.3, 1.0, 0},
    {"turn_right_grow", -0.5, 1.15, 0},
    {"shrink", 0.0, 0.85, 0},
    {"big_turn", 1.2, 1.1, 0},
    {"symmetric", -0.4, 0.9, 1},
};

class TurnAndScale : public testing::TestWithParam<TurnCase> {};

TEST_P(TurnAndScale, IsRecoveredWithinOneCell) {
  const TurnCase& c = GetParam();
  PmAligner* handle = sharedHandle();
  useSettings(handle, R"({"map_res":128})");
  const uint32_t side = 64;
  const double centre = (1.0 + side) / 2;  // the default centre of the identity pose
  double truth[9];
  similarityAbout(c.turn, c.scale, centre, centre, truth);
  const Pattern pattern(5, side, 60, 0.04, 0.1);
  loadPair(handle, movingFor(pattern, side, side, truth), sampleShifted(pattern, side, side, 0, 0));

  PmRsMapResult r;
  ASSERT_EQ(pm_rs_map(handle, kIdentity, nullptr, c.symmetric, &r, nullptr, nullptr, nullptr), 0)
      << takeError(handle);
  EXPECT_EQ(r.n, 128u);
  EXPECT_EQ(r.n_theta, r.n);
  EXPECT_EQ(r.n_lambda, 64u);
  EXPECT_EQ(r.centre_x, centre);
  EXPECT_EQ(r.centre_y, centre);
  EXPECT_EQ(r.symmetric, c.symmetric);
  // One cell: 2π/n of turn, Δλ of log-scale (a little more for the sampling).
  EXPECT_NEAR(r.rotation, c.turn, 1.1 * 2 * kPi / r.n);
  EXPECT_NEAR(r.log_scale, std::log(c.scale), 1.1 * r.dlambda);
  EXPECT_GT(r.peak, r.zero_lag);
}

INSTANTIATE_TEST_SUITE_P(Table, TurnAndScale, testing::ValuesIn(kTurnCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A canvas beyond the stored side is stored every second or fourth pixel: the
// shift map of a shifted pair and the roto-scale map of a turned and scaled one
// keep their peaks within a cell of the full canvas's, and within a tenth of its
// height.
TEST(StoredCanvas, ShiftAndRotoScaleMapsKeepTheirPeaks) {
  PmAligner* handle = sharedHandle();
  MapWorkspace& workspace = sharedAligner().maps;
  const uint32_t fullSide = workspace.storedCanvasSide;
  struct Peak {
    double a, b;  // shift x and y in pixels, or turn and log-scale
    double height;
    double cellA, cellB;  // a map cell along a and b
  };
  const struct {
    const char* name;
    uint32_t side;  // both images, and the canvas under the identity
    std::function<void(uint32_t side)> load;
    std::function<Peak()> measure;
    double a, b;  // the truth
    // The coarsest storage tried: the log-polar grid samples the 64-pixel canvas
    // far more finely than every fourth pixel could serve.
    uint32_t coarsestStep;
  } cases[] = {
      {"shift", 128,
       [&](uint32_t side) {
         const Pattern pattern(11, side, 200, 0.03, 0.06);
         loadPair(handle, sampleShifted(pattern, side, side, -16, 8),
                  sampleShifted(pattern, side, side, 0, 0));
         useSettings(handle);
       },
       [&] {
         PmShiftMapResult r;
         EXPECT_EQ(pm_shift_map(handle, kIdentity, 1, 16, &r, nullptr, 0), 0) << takeError(handle);
         return Peak{r.shift_x, r.shift_y, r.peak, double(r.canvas_w) / r.cells_x,
                     double(r.canvas_h) / r.cells_y};
       },
       16, -8, 4},
      {"roto_scale", 64,
       [&](uint32_t side) {
         const double centre = (1.0 + side) / 2;
         double truth[9];
         similarityAbout(-0.5, 1.15, centre, centre, truth);
         const Pattern pattern(5, side, 60, 0.04, 0.1);
         loadPair(handle, movingFor(pattern, side, side, truth),
                  sampleShifted(pattern, side, side, 0, 0));
         useSettings(handle, R"({"map_res":128})");
       },
       [&] {
         PmRsMapResult r;
         EXPECT_EQ(pm_rs_map(handle, kIdentity, nullptr, 0, &r, nullptr, nullptr, nullptr), 0)
             << takeError(handle);
         return Peak{r.rotation, r.log_scale, r.peak, 2 * kPi / r.n, r.dlambda};
       },
       -0.5, std::log(1.15), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.load(c.side);
    const Peak full = c.measure();
    EXPECT_NEAR(full.a, c.a, 1.1 * full.cellA);
    EXPECT_NEAR(full.b, c.b, 1.1 * full.cellB);
    for (uint32_t step = 2; step <= c.coarsestStep; step *= 2) {
      SCOPED_TRACE(step);
      workspace.storedCanvasSide = c.side / step;
      const Peak stored = c.measure();
      workspace.storedCanvasSide = fullSide;
      EXPECT_NEAR(stored.a, full.a, 1.1 * full.cellA);
      EXPECT_NEAR(stored.b, full.b, 1.1 * full.cellB);
      EXPECT_NEAR(stored.height, full.height, 0.1 * std::fabs(full.height));
    }
  }
}

// The three maps of one call, each n x n.
struct RsMaps {
  PmRsMapResult result;
  std::vector<float> finalMap, forward, inverse;
};

RsMaps readMaps(PmAligner* handle, const double pose[9], uint32_t symmetric) {
  RsMaps maps;
  // n first, from the result alone.
  EXPECT_EQ(pm_rs_map(handle, pose, nullptr, symmetric, &maps.result, nullptr, nullptr, nullptr), 0)
      << takeError(handle);
  const size_t cells = size_t(maps.result.n) * maps.result.n;
  const float sentinel = std::numeric_limits<float>::quiet_NaN();
  maps.finalMap.assign(cells, sentinel);
  maps.forward.assign(cells, sentinel);
  maps.inverse.assign(cells, sentinel);
  PmRsMapResult again;
  EXPECT_EQ(pm_rs_map(handle, pose, nullptr, symmetric, &again, maps.finalMap.data(),
                      maps.forward.data(), maps.inverse.data()),
            0)
      << takeError(handle);
  EXPECT_EQ(again.n, maps.result.n);
  EXPECT_EQ(again.peak_index, maps.result.peak_index);
  return maps;
}

// Whether row y's applied log-scale lies in [lo, hi], as the GPU decides it in f32.
bool rowKept(uint32_t y, uint32_t n, double dLambda, double lo, double hi) {
  const int64_t k = y > n / 2 ? int64_t(y) - n : int64_t(y);
  const float s = -float(k) * float(dLambda);
  return !(s < float(lo) || s > float(hi));
}

struct MaskCase {
  const char* name;
  double smin, smax;
  double lo, hi;  // the log-scale range kept
};

const MaskCase kMaskCases[] = {
    {"defaults", 0.2, 5, std::log(0.2), std::log(5.0)},
    {"unset_means_defaults", 0, 0, -std::log(5.0), std::log(5.0)},
    {"narrow", 0.9, 1.1, std::log(0.9), std::log(1.1)},
    // A largest scale of 1 still keeps the unscaled row.
    {"shrink_only", 0.5, 1, std::log(0.5), std::log(1.000001)},
};

TEST(RsMap, RowsOutsideTheScaleRangeAreEmpty) {
  PmAligner* handle = sharedHandle();
  const uint32_t side = 48;
  const Pattern pattern(9, side);
  loadPair(handle, sampleShifted(pattern, side, side, 1, 2), sampleShifted(pattern, side, side, 0, 0));
  for (const MaskCase& c : kMaskCases) {
    SCOPED_TRACE(c.name);
    useSettings(handle, R"({"map_res":96,"rs_smin":)" + std::to_string(c.smin) +
                            R"(,"rs_smax":)" + std::to_string(c.smax) + "}");
    const RsMaps maps = readMaps(handle, kIdentity, 0);
    const uint32_t n = maps.result.n;
    uint32_t keptRows = 0;
    for (uint32_t y = 0; y < n; ++y) {
      const bool kept = rowKept(y, n, maps.result.dlambda, c.lo, c.hi);
      keptRows += kept;
      for (uint32_t x = 0; x < n; ++x) {
        const size_t t = size_t(y) * n + x;
        // Without symmetric the final map is the forward map where it is kept.
        ASSERT_EQ(maps.finalMap[t], kept ? maps.forward[t] : 0.0f) << "row " << y << " col " << x;
      }
    }
    EXPECT_GT(keptRows, 0u);
    EXPECT_LT(keptRows, n);
    EXPECT_TRUE(rowKept(0, n, maps.result.dlambda, c.lo, c.hi));
    // Without symmetric no inverse map is read back.
    EXPECT_TRUE(std::isnan(maps.inverse[0]));
    EXPECT_EQ(maps.result.symmetric, 0u);
  }
}

TEST(RsMap, SymmetricFormAveragesTheInverseFrameAtTheOppositeLag) {
  PmAligner* handle = sharedHandle();
  useSettings(handle, R"({"map_res":96})");
  const uint32_t side = 48;
  const Pattern pattern(13, side);
  loadPair(handle, sampleShifted(pattern, side, side, -2, 1), sampleShifted(pattern, side, side, 0, 0));
  const struct {
    const char* name;
    double pose[9];
    bool keepsOrientation;
  } poses[] = {{"turned", {0.995, -0.0998, 3.0, 0.0998, 0.995, -2.0, 0, 0, 1}, true},
               // A mirror: only the scale lag is mirrored in the inverse frame.
               {"mirrored", {-1, 0, side + 1.0, 0, 1, 0, 0, 0, 1}, false}};
  for (const auto& p : poses) {
    SCOPED_TRACE(p.name);
    const RsMaps maps = readMaps(handle, p.pose, 1);
    const uint32_t n = maps.result.n;
    EXPECT_EQ(maps.result.symmetric, 1u);
    uint32_t averaged = 0;
    for (uint32_t y = 0; y < n; ++y) {
      const bool kept = rowKept(y, n, maps.result.dlambda, std::log(0.2), std::log(5.0));
      for (uint32_t x = 0; x < n; ++x) {
        const uint32_t xm = p.keepsOrientation ? (n - x) % n : x;
        const float mirrored = maps.inverse[size_t((n - y) % n) * n + xm];
        const size_t t = size_t(y) * n + x;
        const float expected = kept ? 0.5f * (maps.forward[t] + mirrored) : 0.0f;
        ASSERT_NEAR(maps.finalMap[t], expected, 1e-6f * (1 + std::fabs(expected)))
            << "row " << y << " col " << x;
        averaged += kept && mirrored != 0.0f;
      }
    }
    EXPECT_GT(averaged, n);
    // The peak and zero lag describe the final map.
    const auto best = std::max_element(maps.finalMap.begin(), maps.finalMap.end());
    EXPECT_EQ(maps.result.peak_index, uint32_t(best - maps.finalMap.begin()));
    EXPECT_EQ(maps.result.peak, double(*best));
    EXPECT_EQ(maps.result.zero_lag, double(maps.finalMap[0]));
  }
}

TEST(RsMap, GivenCentreAndRadii) {
  PmAligner* handle = sharedHandle();
  useSettings(handle, R"({"map_res":96})");
  const uint32_t side = 48;
  const Pattern pattern(17, side);
  loadPair(handle, sampleShifted(pattern, side, side, 0, 0), sampleShifted(pattern, side, side, 0, 0));
  const double centre[2] = {20.0, 30.0};
  PmRsMapResult r;
  ASSERT_EQ(pm_rs_map(handle, kIdentity, centre, 0, &r, nullptr, nullptr, nullptr), 0)
      << takeError(handle);
  EXPECT_EQ(r.centre_x, 20.0);
  EXPECT_EQ(r.centre_y, 30.0);
  // The farthest canvas corner from the 0-based centre (19, 29) is (47, 0).
  EXPECT_DOUBLE_EQ(r.r1, std::hypot(47 - 19.0, 0 - 29.0));
  EXPECT_DOUBLE_EQ(r.r0, std::clamp(r.r1 / 16, 2.0, 8.0));
  EXPECT_DOUBLE_EQ(r.dlambda, std::log(r.r1 / r.r0) / r.n_lambda);
  // Identical images: no turn, no scale.
  EXPECT_EQ(r.peak_index, 0u);
  EXPECT_EQ(r.rotation, 0.0);
  EXPECT_EQ(r.log_scale, 0.0);
  EXPECT_EQ(r.peak, r.zero_lag);
}

}  // namespace
}  // namespace pm::test
