// Which cells of a map carry a score: an image without contrast contributes
// nothing (it never outscores a real match), a lag without the overlap a score
// needs reads 0, and a map in which no cell can be scored is an error instead of
// a peak of 0 at lag (0, 0) that would pass for "the pose is right".
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fft/maps_rs.h"
#include "fixture.h"

namespace pm::test {
namespace {

struct MetricCase {
  const char* name;
  const char* settings;
};

const MetricCase kMetrics[] = {
    {"smi", R"({"exact":false,"calibrated":false})"},
    {"smi exact", R"({"exact":true,"calibrated":false})"},
    {"smi calibrated", R"({"exact":true,"calibrated":true})"},
    {"e4", R"({"metric":"e4"})"},
    {"lmax", R"({"metric":"lmax"})"},
};

// The shift map (from the settings) and the symmetric roto-scale map of a pair:
// their largest magnitudes.
struct Peaks {
  double shift = 0, rs = 0;
};

double largestMagnitude(const std::vector<float>& map, uint64_t cells) {
  double largest = 0;
  for (uint64_t i = 0; i < cells; ++i) largest = std::max(largest, std::fabs(double(map[i])));
  return largest;
}

Peaks peaksOf(PmAligner* handle) {
  Peaks p;
  std::vector<float> map(1 << 20, -1.0f);
  PmShiftMapResult s;
  EXPECT_EQ(pm_shift_map_set(handle, kIdentity, &s, map.data(), map.size()), 0)
      << takeError(handle);
  p.shift = largestMagnitude(map, uint64_t(s.map_w) * s.map_h);
  PmRsMapResult r;
  EXPECT_EQ(pm_rs_map(handle, kIdentity, nullptr, 1, &r, map.data(), nullptr, nullptr), 0)
      << takeError(handle);
  p.rs = largestMagnitude(map, uint64_t(r.n) * r.n);
  return p;
}

TEST(ScoredCells, ABlankImageNeverOutscoresARealMatch) {
  PmAligner* handle = sharedHandle();
  const Pattern pattern(43, 48);
  const Image fixed = sampleShifted(pattern, 48, 48, 0, 0);
  const Image moving = sampleShifted(pattern, 48, 48, 3, -2);
  const Image blank{48, 48, std::vector<float>(48 * 48, 0.4f)};
  for (const MetricCase& c : kMetrics) {
    SCOPED_TRACE(c.name);
    useSettings(handle, std::string(R"({"map_res":64,)") + (c.settings + 1));
    loadPair(handle, moving, fixed);
    const Peaks real = peaksOf(handle);
    EXPECT_GT(real.shift, 0.0);
    EXPECT_GT(real.rs, 0.0);
    loadPair(handle, blank, fixed);
    // Nothing but the FFT's rounding: the plain score of noise around 1e-7 in
    // each covariance is some 1e-11.
    const Peaks none = peaksOf(handle);
    EXPECT_LT(none.shift, 1e-6 * real.shift);
    EXPECT_LT(none.rs, 1e-6 * real.rs);
  }
  // Under smi_edge the overlap is counted in edge weight, which a blank image
  // lacks everywhere.
  useSettings(handle, R"({"metric":"smi_edge","map_res":64})");
  PmShiftMapResult s;
  EXPECT_EQ(pm_shift_map_set(handle, kIdentity, &s, nullptr, 0), -1);
  EXPECT_EQ(takeError(handle), "shift_map: NoOverlap");
  useSettings(handle);
}

// Settings that leave no cell to score: an error, the result record and the map
// untouched.
TEST(ScoredCells, NoScoredCellIsAnError) {
  PmAligner* handle = sharedHandle();
  const Pattern pattern(47, 40);
  loadPair(handle, sampleShifted(pattern, 40, 40, 1, 2), sampleShifted(pattern, 40, 40, 0, 0));
  const struct {
    const char* name;
    const char* settings;
    bool rs;
    const char* error;
  } cases[] = {
      {"min_overlap 2", R"({"min_overlap":2})", false, "shift_map: NoOverlap"},
      {"min_overlap 2, exact", R"({"min_overlap":2,"exact":true,"calibrated":false})", false,
       "shift_map: NoOverlap"},
      {"rs_smin above rs_smax", R"({"rs_smin":3,"rs_smax":2})", true, "rs_map: InvalidArgument"},
      {"scales beyond the map", R"({"rs_smin":100,"rs_smax":200})", true,
       "rs_map: InvalidArgument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useSettings(handle, std::string(R"({"map_res":64,)") + (c.settings + 1));
    std::vector<float> map(64 * 64, -5.0f);
    const auto rsMap = [&](PmRsMapResult* out) {
      return pm_rs_map(handle, kIdentity, nullptr, 1, out, map.data(), nullptr, nullptr);
    };
    const auto shiftMap = [&](PmShiftMapResult* out) {
      return pm_shift_map_set(handle, kIdentity, out, map.data(), map.size());
    };
    const int32_t status = c.rs ? keepsResultOnFailure<PmRsMapResult>(true, rsMap)
                                : keepsResultOnFailure<PmShiftMapResult>(true, shiftMap);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(takeError(handle), c.error);
    EXPECT_EQ(std::count(map.begin(), map.end(), -5.0f), ptrdiff_t(map.size()));
  }
  useSettings(handle);
}

// Cells without a score (too little overlap, or a scale outside the range) are
// handed out as 0, and the peak is a scored cell.
TEST(ScoredCells, CellsWithoutAScoreReadAsZero) {
  PmAligner* handle = sharedHandle();
  const Pattern pattern(53, 40);
  loadPair(handle, sampleShifted(pattern, 40, 40, 2, 1), sampleShifted(pattern, 40, 40, 0, 0));
  useSettings(handle, R"({"map_res":64,"min_overlap":0.6,"rs_smin":0.9,"rs_smax":1.1})");
  std::vector<float> map(64 * 64);
  PmShiftMapResult s;
  ASSERT_EQ(pm_shift_map_set(handle, kIdentity, &s, map.data(), map.size()), 0)
      << takeError(handle);
  const auto zeros = std::count(map.begin(), map.end(), 0.0f);
  EXPECT_GT(zeros, 64 * 64 / 4) << "most lags overlap less than 60 %";
  for (float v : map) ASSERT_TRUE(std::isfinite(v) && v >= 0.0f) << v;
  EXPECT_GT(s.peak, 0.0);
  EXPECT_EQ(map[s.peak_index], float(s.peak));
  EXPECT_TRUE(std::isfinite(s.zero_lag));

  PmRsMapResult r;
  ASSERT_EQ(pm_rs_map(handle, kIdentity, nullptr, 1, &r, map.data(), nullptr, nullptr), 0)
      << takeError(handle);
  for (uint32_t y = 0; y < r.n; ++y) {
    const double logScale = -r.dlambda * double(lagOf(y, r.n));
    const bool kept = logScale >= std::log(0.9) - 1e-6 && logScale <= std::log(1.1) + 1e-6;
    for (uint32_t x = 0; x < r.n; ++x) {
      const float v = map[y * r.n + x];
      ASSERT_TRUE(std::isfinite(v)) << v;
      if (!kept) {
        ASSERT_EQ(v, 0.0f) << "row " << y;
      }
    }
  }
  EXPECT_GT(r.peak, 0.0);
  useSettings(handle);
}

TEST(ScoredCells, ScaleRangeMustMeetARow) {
  // Rows of a 64-row map with step 0.05 sit at log-scales −1.55 .. 1.6 in steps
  // of 0.05.
  const struct {
    double smin, smax;
    bool kept;
  } cases[] = {
      {0.2, 5, true},   {0, 0, true},       {1, 1, true},      {3, 2, false},
      {100, 200, false}, {1.11, 1.14, false}, {1.1, 1.16, true},
      {0.001, 0.01, true},  // rs_smax is raised to 1.000001: scale 1 stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(anyScaleRowKept(64, 0.05, c.smin, c.smax), c.kept) << c.smin << " " << c.smax;
  }
}

}  // namespace
}  // namespace pm::test
