// The SMI shift map against direct f64 summation, integer shifts recovered as the
// peak, and the export's handling of bad input.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "fixture.h"
#include "support/map_reference.h"

namespace pm::test {
namespace {

constexpr uint32_t kExact = 1;
constexpr uint32_t kCalibrated = 2;

struct ReferenceCase {
  const char* name;
  const char* settings;
  uint32_t flags;
  CellParams cell;
  bool edgeWeights;
  // Relative to the map's largest value. The f32 FFT sums carry ~1e-6 of the
  // overlap's energy (global SMI stays near 2e-7); whitening amplifies it
  // (exact: 6e-5 seen); the copula scores work in f32 on moments up to the eighth
  // power of z, and e4's Edgeworth terms cancel to a few 1e-3 of the score.
  double tolerance;
};

class ShiftMapReference : public testing::TestWithParam<ReferenceCase> {};

TEST_P(ShiftMapReference, EqualsDirectSummationAboveTheFloor) {
  const ReferenceCase& c = GetParam();
  PmAligner* handle = sharedHandle();
  useSettings(handle, c.settings);
  const uint32_t side = 24;
  const Pattern pattern(7, side);
  loadPair(handle, sampleShifted(pattern, side, side, -3, 2), sampleShifted(pattern, side, side, 0, 0));

  const uint32_t m = 48;  // cells of one pixel: lags are whole pixels
  PmShiftMapResult result;
  std::vector<float> map(m * m);
  ASSERT_EQ(pm_shift_map(handle, kIdentity, c.flags, m, &result, map.data(), map.size()), 0)
      << takeError(handle);
  ASSERT_EQ(result.map_w, m);
  ASSERT_EQ(result.map_h, m);
  ASSERT_EQ(result.cells_x, side);

  std::vector<float> noWeight;
  const std::vector<float> weights[2] = {c.edgeWeights ? readEdgePlane(handle, 0) : noWeight,
                                         c.edgeWeights ? readEdgePlane(handle, 1) : noWeight};
  const Stack moving = weightedStack(readFeatures(handle, 0), weights[0], side, side);
  const Stack fixed = weightedStack(readFeatures(handle, 1), weights[1], side, side);
  const std::vector<MomentSums> sums = lagSums(moving, fixed, m, m);
  CellParams cell = c.cell;
  cell.area = result.corr_area;
  const double zeroLagN = sums[0][0];
  const double floor = overlapFloor(cell, zeroLagN);

  double largest = 0;
  std::vector<double> expected(sums.size());
  for (size_t t = 0; t < sums.size(); ++t) {
    expected[t] = cellScore(sums[t], zeroLagN, cell);
    largest = std::max(largest, std::fabs(expected[t]));
  }
  ASSERT_GT(largest, 0);
  uint32_t compared = 0;
  for (size_t t = 0; t < sums.size(); ++t) {
    const double n = sums[t][0];
    if (std::fabs(n - floor) <= 1e-3 * (floor + 1)) continue;  // either side of the floor
    if (n < floor) {
      EXPECT_EQ(map[t], 0.0f) << "lag cell " << t;
      continue;
    }
    ++compared;
    EXPECT_NEAR(map[t], expected[t], c.tolerance * largest) << "lag cell " << t << " n " << n;
  }
  EXPECT_GT(compared, m * m / 4);

  // The peak record describes the map read back.
  const auto best = std::max_element(map.begin(), map.end());
  EXPECT_EQ(result.peak_index, uint32_t(best - map.begin()));
  EXPECT_EQ(result.peak, double(*best));
  EXPECT_EQ(result.zero_lag, double(map[0]));
  EXPECT_EQ(result.shift_x, double(lagOf(result.peak_index % m, m)));
  EXPECT_EQ(result.shift_y, double(lagOf(result.peak_index / m, m)));
  EXPECT_EQ(result.exact, c.flags & kExact);
  EXPECT_EQ(result.calibrated, c.cell.rule == CellRule::exact && c.cell.calibrated ? 1u : 0u);
}

const ReferenceCase kReferenceCases[] = {
    {"global", "{}", 0, {CellRule::global}, false, 1e-5},
    {"exact", "{}", kExact, {CellRule::exact}, false, 5e-4},
    {"calibrated", "{}", kExact | kCalibrated, {CellRule::exact, true}, false, 1e-4},
    {"global_three", R"({"smi_features":"three"})", 0, {CellRule::global, false, 3}, false, 1e-5},
    {"exact_three", R"({"smi_features":"three"})", kExact, {CellRule::exact, false, 3}, false, 5e-4},
    {"calibrated_three", R"({"smi_features":"three"})", kExact | kCalibrated,
     {CellRule::exact, true, 3}, false, 1e-4},
    {"edge_exact", R"({"metric":"smi_edge"})", kExact, {CellRule::exact}, true, 5e-4},
    {"e4", R"({"metric":"e4"})", 0, {CellRule::e4}, false, 2e-2},
    {"lmax", R"({"metric":"lmax"})", 0, {CellRule::lmax}, false, 1e-3},
};

INSTANTIATE_TEST_SUITE_P(EveryTableAndKind, ShiftMapReference, testing::ValuesIn(kReferenceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Integer shifts of the moving image: its content displaced by d, and the pose's
// translation t placing it on the canvas (beside the fixed image when t exceeds
// the image: no overlap at lag 0). The moving image displaced by the lag t + d
// matches, so the pose translated by minus the lag aligns the pair.
// The NCC map normalises globally and centres the whole canvas, zeros outside the
// images included: it favours large overlaps and aligned image outlines, so it
// is held to the cases where those agree with the content.
struct ShiftCase {
  const char* name;
  int64_t tx, ty;
  int64_t dx, dy;
  bool ncc;
};

const ShiftCase kShiftCases[] = {
    {"none", 0, 0, 0, 0, true},
    {"right_up", 0, 0, 3, -2, true},
    {"left_down", 0, 0, -5, 4, true},
    {"far_corner", 0, 0, -13, 11, false},
    {"pose_and_content", 7, -4, -3, 6, false},
    {"beside_right", 40, 0, 0, 0, true},
    {"beside_above", 0, -36, 0, 0, true},
    {"beside_diagonal", -33, 35, 0, 0, true},
};

class IntegerShift : public testing::TestWithParam<ShiftCase> {};

TEST_P(IntegerShift, IsThePeakOfTheSmiAndTheNccMap) {
  const ShiftCase& c = GetParam();
  PmAligner* handle = sharedHandle();
  const uint32_t side = 32;
  // Fine texture: lags next to the right one correlate little, even for NCC,
  // whose global normalisation favours the larger overlaps.
  const Pattern pattern(11, side, 200, 0.03, 0.06);
  // moving(x) = fixed(x − d).
  loadPair(handle, sampleShifted(pattern, side, side, -double(c.dx), -double(c.dy)),
           sampleShifted(pattern, side, side, 0, 0));
  const double pose[9] = {1, 0, double(c.tx), 0, 1, double(c.ty), 0, 0, 1};
  const int64_t lagX = c.tx + c.dx, lagY = c.ty + c.dy;

  for (const char* metric : {"smi", "ncc"}) {
    SCOPED_TRACE(metric);
    if (!c.ncc && std::string(metric) == "ncc") continue;
    useSettings(handle, std::string(R"({"metric":")") + metric + R"("})");
    PmShiftMapResult r;
    if (std::string(metric) == "smi") {
      // A requested side of 256 keeps cells of one pixel on these canvases.
      ASSERT_EQ(pm_shift_map(handle, pose, kExact, 256, &r, nullptr, 0), 0) << takeError(handle);
    } else {
      ASSERT_EQ(pm_shift_map_set(handle, pose, &r, nullptr, 0), 0) << takeError(handle);
      EXPECT_EQ(r.map_w, r.map_h);  // square
      EXPECT_EQ(r.corr_area, 0.0);
      EXPECT_EQ(r.exact, 0u);
    }
    ASSERT_EQ(r.cells_x, r.canvas_w);
    ASSERT_EQ(r.cells_y, r.canvas_h);
    EXPECT_EQ(r.shift_x, double(lagX));
    EXPECT_EQ(r.shift_y, double(lagY));
    EXPECT_EQ(lagOf(r.peak_index % r.map_w, r.map_w), lagX);
    EXPECT_EQ(lagOf(r.peak_index / r.map_w, r.map_h), lagY);
    if (lagX == 0 && lagY == 0) {
      EXPECT_EQ(r.peak, r.zero_lag);
    } else {
      EXPECT_GT(r.peak, r.zero_lag);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, IntegerShift, testing::ValuesIn(kShiftCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pm::test
