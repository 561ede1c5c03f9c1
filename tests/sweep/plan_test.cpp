// The sweep's plan: settings and their clamps, the value grids, the canvas, the
// candidates' windows and plane sizes, the batch order and the buffer limits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/settings.h"
#include "search/sweep_plan.h"

namespace pm {
namespace {

// A quiet NaN, fed to settings to check that each clamp gives NaN a fixed value instead of passing
// it on.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Radians in one degree; `degrees` divides by it so the grid table below can list rotations in
// degrees.
constexpr double kDeg = M_PI / 180;

// Converts a radian grid to degrees, one value per input value, in the same order.
std::vector<double> degrees(const std::vector<double>& radians) {
  std::vector<double> out;
  for (double r : radians) out.push_back(r / kDeg);
  return out;
}

// Compares a grid with its expected values to 1e-9 absolute; a size mismatch stops only this
// helper, so the rest of the calling test still runs.
void expectValues(const std::vector<double>& got, const std::vector<double>& want,
                  const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << what << " [" << i << "]";
}

// One row of the grid table: an edit applied to default Settings, and the grids and wrap flag
// `sweepGrids` must then give.
struct GridCase {
  std::string name;
  void (*edit)(Settings&);
  std::vector<double> rotations;  // degrees; empty: not checked
  std::vector<double> scales;
  std::vector<double> shears;
  std::vector<double> stretches;
  // Expected `g.wrap`: true in the rows whose rotations span the whole circle, where the last step
  // must not repeat the first.
  bool wrap;
};

TEST(SweepGrid, RulesOnATableOfSettings) {
  // The single scale is the geometric middle of the default range 0.5 .. 2: sqrt(0.5 · 2) = 1.
  const double gm = std::sqrt(0.5 * 2.0);
  // E.g. "-360 to 360" with 4 steps gives 360 / 4 = 90 degree steps from -180, stopping at 90 so
  // 180 is not met twice; "170 to -170" runs forward through 180 to 190 and keeps both ends.
  const std::vector<GridCase> cases = {
      {"one rotation and one scale: the middle of each range",
       [](Settings& s) { s.sw_nth = 0, s.sw_ns = 1, s.sw_rot = 30; }, {0}, {gm}, {0}, {1}, false},
      {"sw_rot 0: a range of width 0",
       [](Settings& s) { s.sw_nth = 4, s.sw_ns = 1, s.sw_rot = 0; }, {0, 0, 0, 0}, {gm}, {0}, {1}, false},
      {"a range across 180 degrees is no circle",
       [](Settings& s) {
         s.sw_rot_range = true, s.sw_rot_lo = 170, s.sw_rot_hi = -170, s.sw_nth = 3, s.sw_ns = 1;
       },
       {170, 180, 190}, {gm}, {0}, {1}, false},
      {"-360 to 360 is one full circle",
       [](Settings& s) {
         s.sw_rot_range = true, s.sw_rot_lo = -360, s.sw_rot_hi = 360, s.sw_nth = 4, s.sw_ns = 1;
       },
       {-180, -90, 0, 90}, {gm}, {0}, {1}, true},
      {"range ends beyond 360 are clamped, and NaN is -360",
       [](Settings& s) {
         s.sw_rot_range = true, s.sw_rot_lo = kNaN, s.sw_rot_hi = 1000, s.sw_nth = 2, s.sw_ns = 1;
       },
       {-180, 0}, {gm}, {0}, {1}, true},
      {"sw_rot beyond 180 is a circle, NaN is 0",
       [](Settings& s) { s.sw_rot = kNaN, s.sw_nth = 3, s.sw_ns = 1; }, {0, 0, 0}, {gm}, {0}, {1}, false},
      {"scales: sw_smin 0.01 acts as 0.05 and sw_smax 50 as 20",
       [](Settings& s) { s.sw_smin = 0.01, s.sw_smax = 50, s.sw_ns = 3, s.sw_nth = 1; },
       {}, {0.05, 1, 20}, {0}, {1}, true},
      {"scales: NaN limits are 0.05 and 1",
       [](Settings& s) { s.sw_smin = kNaN, s.sw_smax = kNaN, s.sw_ns = 2, s.sw_nth = 1; },
       {}, {0.05, 1}, {0}, {1}, true},
      {"shear on with half-width 0: one shear of 0",
       [](Settings& s) { s.sw_shear = true, s.sw_shear_max = 0, s.sw_nshear = 5, s.sw_nth = 1, s.sw_ns = 1; },
       {}, {gm}, {0}, {1}, true},
      {"shear on with one step: 0",
       [](Settings& s) { s.sw_shear = true, s.sw_shear_max = 0.3, s.sw_nshear = 1, s.sw_nth = 1, s.sw_ns = 1; },
       {}, {gm}, {0}, {1}, true},
      {"shears from -a to a, a clamped to 1",
       [](Settings& s) { s.sw_shear = true, s.sw_shear_max = 7, s.sw_nshear = 3, s.sw_nth = 1, s.sw_ns = 1; },
       {}, {gm}, {-1, 0, 1}, {1}, true},
      {"shear off ignores its steps",
       [](Settings& s) { s.sw_shear = false, s.sw_shear_max = 0.5, s.sw_nshear = 9, s.sw_nth = 1, s.sw_ns = 1; },
       {}, {gm}, {0}, {1}, true},
      {"stretch 1 with 3 steps: 0.5, 1, 2",
       [](Settings& s) { s.sw_aniso = true, s.sw_aniso_max = 1, s.sw_naniso = 3, s.sw_nth = 1, s.sw_ns = 1; },
       {}, {gm}, {0}, {0.5, 1, 2}, true},
      {"stretch steps 0 count as 1",
       [](Settings& s) { s.sw_aniso = true, s.sw_aniso_max = 1, s.sw_naniso = 0, s.sw_nth = 1, s.sw_ns = 1; },
       {}, {gm}, {0}, {1}, true},
  };
  // Each row starts from default Settings, so only its edited fields differ; the rotations are
  // skipped for rows that list none.
  for (const GridCase& c : cases) {
    Settings settings;
    c.edit(settings);
    const SweepSettings s = sweepSettingsFrom(settings);
    const SweepGrids g = sweepGrids(s);
    EXPECT_EQ(g.wrap, c.wrap) << c.name;
    if (!c.rotations.empty()) expectValues(degrees(g.rotations), c.rotations, c.name + ": rotations");
    expectValues(g.scales, c.scales, c.name + ": scales");
    expectValues(g.shears, c.shears, c.name + ": shears");
    expectValues(g.stretches, c.stretches, c.name + ": stretches");
  }
}

// Defaults: 90 rotations 4 degrees apart from -180 to 176, 20 scales from 0.5 to 2, and 1800 = 90
// · 20 candidates.
TEST(SweepGrid, DefaultsMakeAFullCircleWithout180Twice) {
  const SweepGrids g = sweepGrids(sweepSettingsFrom(Settings{}));
  ASSERT_EQ(g.rotations.size(), 90u);
  EXPECT_TRUE(g.wrap);
  EXPECT_NEAR(g.rotations.front() / kDeg, -180, 1e-9);
  EXPECT_NEAR(g.rotations[1] / kDeg, -176, 1e-9);
  EXPECT_NEAR(g.rotations.back() / kDeg, 176, 1e-9);
  ASSERT_EQ(g.scales.size(), 20u);
  EXPECT_NEAR(g.scales.front(), 0.5, 1e-12);
  EXPECT_NEAR(g.scales.back(), 2, 1e-12);
  // Geometric steps.
  EXPECT_NEAR(g.scales[1] / g.scales[0], g.scales[19] / g.scales[18], 1e-12);
  EXPECT_EQ(g.candidateCount(), 1800u);
}

// The grid keeps 32, 64, 128 and 256 and turns any other value (0, 100, 512) into 128.
TEST(SweepSettings, ClampsAtAndBeyondTheirLimits) {
  struct Case {
    uint32_t given, grid;
  } grids[] = {{32, 32}, {64, 64}, {128, 128}, {256, 256}, {100, 128}, {0, 128}, {512, 128}};
  for (const Case& c : grids) {
    Settings s;
    s.sw_grid = c.given;
    EXPECT_EQ(sweepSettingsFrom(s).grid, c.grid) << c.given;
  }
  // Counts below 1 become 1; rotations stop at 720, scales at 129, and shear and stretch steps at
  // 15, so 4e9 still gives 720, 129, 15.
  struct Counts {
    uint32_t given, nth, ns, shapes;
  } counts[] = {{0, 1, 1, 1}, {1, 1, 1, 1}, {15, 15, 15, 15}, {16, 16, 16, 15},
                {129, 129, 129, 15}, {130, 130, 129, 15}, {720, 720, 129, 15}, {721, 720, 129, 15},
                {4000000000u, 720, 129, 15}};
  for (const Counts& c : counts) {
    Settings s;
    s.sw_nth = s.sw_ns = s.sw_nshear = s.sw_naniso = c.given;
    s.sw_shear = s.sw_aniso = true;
    const SweepSettings got = sweepSettingsFrom(s);
    EXPECT_EQ(got.nTheta, c.nth) << c.given;
    EXPECT_EQ(got.nSigma, c.ns) << c.given;
    EXPECT_EQ(got.nShear, c.shapes) << c.given;
    EXPECT_EQ(got.nStretch, c.shapes) << c.given;
  }
  // `keep` holds 8, 16 and 32, and gives 32 for 0, 1, 17 and 64; `finalists` is held between 1 and
  // 16.
  struct Picks {
    uint32_t given, keep, finalists;
  } picks[] = {{0, 32, 1}, {1, 32, 1}, {8, 8, 8}, {16, 16, 16}, {17, 32, 16}, {32, 32, 16}, {64, 32, 16}};
  for (const Picks& c : picks) {
    Settings s;
    s.sw_k = s.sw_fin = c.given;
    EXPECT_EQ(sweepSettingsFrom(s).keep, c.keep) << c.given;
    EXPECT_EQ(sweepSettingsFrom(s).finalists, c.finalists) << c.given;
  }
  // The score kind is 0 or 1 for both SMI metrics as `exact` is off or on; e4 gives 2 and lmax
  // gives 3 whatever `exact` is.
  struct Kinds {
    Metric metric;
    bool exact;
    uint32_t kind;
  } kinds[] = {{Metric::smi, false, 0}, {Metric::smi, true, 1}, {Metric::smi_edge, false, 0},
               {Metric::smi_edge, true, 1}, {Metric::e4, true, 2}, {Metric::lmax, false, 3}};
  for (const Kinds& c : kinds) {
    Settings s;
    s.metric = c.metric;
    s.exact = c.exact;
    EXPECT_EQ(sweepSettingsFrom(s).scoreKind, c.kind) << int(c.metric) << " " << c.exact;
  }
  // Only SMI reads the three-feature tables.
  EXPECT_EQ(sweepTableIndex(0, int32_t(SmiFeatures::three)), 2u);
  EXPECT_EQ(sweepTableIndex(1, int32_t(SmiFeatures::three)), 3u);
  EXPECT_EQ(sweepTableIndex(2, int32_t(SmiFeatures::three)), 0u);
  EXPECT_EQ(sweepTableIndex(3, int32_t(SmiFeatures::three)), 1u);
  // With the four-feature set a kind keeps its own table index.
  EXPECT_EQ(sweepTableIndex(1, int32_t(SmiFeatures::laplacian)), 1u);
}

// `planeSize` picks a length at least `need`, from one of two size sequences chosen by the second
// argument; even 0 and 1 get 16 or 32, and e.g. 65 gives 96 or 80.
TEST(SweepPlan, PlaneSizesHoldEveryLagAtFastLengths) {
  struct Case {
    uint32_t need, ladder, compact;
  } cases[] = {{0, 16, 32},    {1, 16, 32},    {16, 16, 32},   {17, 32, 32},   {33, 48, 48},
               {49, 64, 64},   {65, 96, 80},   {100, 128, 128}, {130, 144, 160}, {145, 192, 160},
               {200, 256, 224}, {257, 288, 320}, {500, 512, 512}, {511, 512, 512}, {513, 576, 528},
               {600, 768, 624}};
  for (const Case& c : cases) {
    EXPECT_EQ(planeSize(c.need, false), c.ladder) << c.need;
    EXPECT_EQ(planeSize(c.need, true), c.compact) << c.need;
  }
}

// 0.05 · 1024 = 51.2 gives 51 cells, 0.0122 · 1024 = 12.49 gives 12, and 0.01 · 1024 = 10.24 is
// raised to the floor of 12 cells.
TEST(SweepPlan, OverlapFloorInCells) {
  // 64 x 64 fixed pixels in cells of 2 px: 1024 cells.
  struct Case {
    double minOverlap;
    uint32_t cells;
  } cases[] = {{0, 12}, {0.01, 12}, {0.05, 51}, {0.0117, 12}, {0.0122, 12}, {0.25, 256}, {0.5, 512}};
  for (const Case& c : cases) EXPECT_EQ(sweepMinCells(c.minOverlap, 64, 64, 2), c.cells) << c.minOverlap;
  // Halves round up: 0.05 · 1000 = 50 cells, 0.0505 · 1000 = 50.5 cells.
  EXPECT_EQ(sweepMinCells(0.0505, 100, 10, 1), 51u);
  // The minimum overlap is clamped to 0 .. 0.5, so 0.9 gives 0.5 and -1 gives 0.
  Settings s;
  s.min_overlap = 0.9;
  EXPECT_EQ(sweepSettingsFrom(s).minOverlap, 0.5);
  s.min_overlap = -1;
  EXPECT_EQ(sweepSettingsFrom(s).minOverlap, 0);
}

// Moving 40 x 20 against fixed 60 x 50: with the identity as current pose, the reference shifts by
// half the size difference, (60 − 40) / 2 = 10 and (50 − 20) / 2 = 15.
TEST(SweepPlan, CandidatePoseTurnsAndScalesAboutTheMovingCentre) {
  double reference[9];
  const double current[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  sweepReference(current, false, 40, 20, 60, 50, reference);
  EXPECT_DOUBLE_EQ(reference[2], 10);
  EXPECT_DOUBLE_EQ(reference[5], 15);
  double linear[4], pose[9];
  // A quarter turn at scale 2, with no shear and no stretch.
  candidateLinear(M_PI / 2, 2, 0, 1, linear);
  candidatePose(linear, reference, 40, 20, pose);
  // The moving centre (20.5, 10.5) lands on the fixed centre (30.5, 25.5).
  const double cx = 20.5, cy = 10.5;
  EXPECT_NEAR(pose[0] * cx + pose[1] * cy + pose[2], 30.5, 1e-12);
  EXPECT_NEAR(pose[3] * cx + pose[4] * cy + pose[5], 25.5, 1e-12);
  // And a step along x turns into twice that step along y.
  EXPECT_NEAR(pose[0], 0, 1e-12);
  EXPECT_NEAR(pose[3], 2, 1e-12);
  EXPECT_NEAR(pose[1], -2, 1e-12);
  EXPECT_NEAR(pose[4], 0, 1e-12);
  // Shear and stretch: L = σ·Rot(θ)·diag(α, 1/α)·[[1, h], [0, 1]].
  candidateLinear(0, 1, 0.25, 2, linear);
  EXPECT_DOUBLE_EQ(linear[0], 2);
  EXPECT_DOUBLE_EQ(linear[1], 0.5);
  EXPECT_DOUBLE_EQ(linear[2], 0);
  EXPECT_DOUBLE_EQ(linear[3], 0.5);
}

// The moment pair table turned into the sweep's table for score kind 1 (exact SMI); later tests
// read its plane and output counts.
SweepTable defaultTable() {
  PlanePairTable table;
  buildMomentPairTable(table, true, false);
  return sweepTable(table, 1);
}

// Limits with a 128 MiB binding limit; the tests lower `bindingLimit` to force refusals and
// smaller batches.
SweepLimits deviceLimits() { return SweepLimits{uint64_t(128) << 20, uint64_t(4) << 30, false}; }

// 64 x 64 images on a 32-cell canvas, 8 rotations and 3 scales: 24 candidates.
TEST(SweepPlan, CanvasWindowsAndBatchOrder) {
  Settings settings;
  settings.sw_grid = 32;
  settings.sw_nth = 8;
  settings.sw_ns = 3;
  const SweepSettings s = sweepSettingsFrom(settings);
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  SweepPlan plan;
  ASSERT_EQ(planSweep(s, identity, 64, 64, 64, 64, defaultTable(), deviceLimits(), plan), Error::Ok);
  // The largest scale 2 spans 2·hypot(64, 64) = 181 px, more than twice the
  // fixed image: the canvas is 128 px, 4 px a cell, centred on the fixed image.
  const SweepCanvas& c = plan.canvas;
  EXPECT_DOUBLE_EQ(c.extent, 128);
  EXPECT_DOUBLE_EQ(c.cell, 4);
  // Origin: the fixed centre 32.5 less half the 128 px extent.
  EXPECT_DOUBLE_EQ(c.ox, 32.5 - 64);
  // Fixed pixels 0.5 .. 64.5 are cells 8 .. 23, with a cell of margin each side.
  EXPECT_EQ(c.fx0, 7u);
  EXPECT_EQ(c.fwinX, 18u);
  EXPECT_EQ(c.fy0, 7u);
  ASSERT_EQ(plan.candidates(), 24u);
  // Batch order: ascending plane size, candidate order within one size.
  for (uint32_t b = 1; b < plan.order.size(); ++b) {
    const SweepPlanEntry& p = plan.entries[plan.order[b - 1]];
    const SweepPlanEntry& q = plan.entries[plan.order[b]];
    const uint64_t kp = uint64_t(p.nx) << 32 | p.ny, kq = uint64_t(q.nx) << 32 | q.ny;
    EXPECT_TRUE(kp < kq || (kp == kq && plan.order[b - 1] < plan.order[b])) << b;
  }
  // Groups must tile the batch order with no gap or overlap, each starting where the previous one
  // ended, with a batch of 1 to 64.
  uint32_t covered = 0;
  for (const SweepGroup& g : plan.groups) {
    EXPECT_EQ(g.first, covered);
    covered += g.count;
    EXPECT_GE(g.batch, 1u);
    EXPECT_LE(g.batch, 64u);
  }
  EXPECT_EQ(covered, 24u);
  // Every window holds the candidate's corners on the canvas, and its plane every
  // lag of the window against the fixed window.
  for (const SweepPlanEntry& e : plan.entries) {
    const SweepWindow w = candidateWindow(e.H, c, 64, 64);
    EXPECT_EQ(uint32_t(e.winX0), w.x0);
    const double corners[4][2] = {{0.5, 0.5}, {64.5, 0.5}, {0.5, 64.5}, {64.5, 64.5}};
    // Corners are mapped through the candidate's pose into cell units; only those landing on the
    // 32-cell canvas must fall inside the window.
    for (const auto& [x, y] : corners) {
      const double cx = (e.H[0] * x + e.H[1] * y + e.H[2] - c.ox) / c.cell;
      const double cy = (e.H[3] * x + e.H[4] * y + e.H[5] - c.oy) / c.cell;
      if (cx >= 0 && cx < 32) {
        EXPECT_TRUE(cx >= w.x0 && cx < w.endX) << e.theta << " " << e.sigma;
      }
      if (cy >= 0 && cy < 32) {
        EXPECT_TRUE(cy >= w.y0 && cy < w.endY) << e.theta << " " << e.sigma;
      }
    }
    // The plane must be at least the window plus the fixed window, less one, so that every lag
    // between them fits.
    EXPECT_GE(e.nx, w.endX - w.x0 + c.fwinX - 1);
    EXPECT_GE(e.ny, w.endY - w.y0 + c.fwinY - 1);
  }
  // The fixed image's record: identity, a tap per pixel, the window's start.
  EXPECT_EQ(plan.fixedSampling.taps, 4.0f);
  EXPECT_EQ(plan.fixedSampling.x0, 7.0f);
  EXPECT_EQ(plan.fixedSampling.inverse[0], 1.0f);
}

// A 1e308 x scale makes the mapped corners overflow, so the window falls back to the whole 64-cell
// canvas on both axes.
TEST(SweepPlan, APoseThroughInfinityUsesTheWholeCanvas) {
  SweepCanvas canvas;
  canvas.grid = 64;
  canvas.cell = 2;
  const double overflowing[9] = {1e308, 0, 0, 0, 1, 0, 0, 0, 1};  // x beyond the doubles
  const SweepWindow w = candidateWindow(overflowing, canvas, 20, 20);
  EXPECT_EQ(w.x0, 0u);
  EXPECT_EQ(w.y0, 0u);
  EXPECT_EQ(w.endX, 64u);
  EXPECT_EQ(w.endY, 64u);
  // A 1e12 shift puts x past the right edge and y above the top, giving one-cell windows at 64 and
  // at 0.
  const double far[9] = {1, 0, 1e12, 0, 1, -1e12, 0, 0, 1};
  const SweepWindow beyond = candidateWindow(far, canvas, 20, 20);
  EXPECT_EQ(beyond.x0, 64u);  // starts at the canvas's edge: packs nothing
  EXPECT_EQ(beyond.endX, 65u);
  EXPECT_EQ(beyond.y0, 0u);
  EXPECT_EQ(beyond.endY, 1u);
}

// The tap count grows with the first argument over the second, rounded up with a 0.001 allowance,
// and is held between 1 and 6: 4 / 0.5 = 8 and 4 / 0 both give 6.
TEST(SweepPlan, TapsFollowTheFinestSampling) {
  EXPECT_EQ(sweepTaps(4, 1, 1), 4u);
  EXPECT_EQ(sweepTaps(4, 2, 1), 2u);
  EXPECT_EQ(sweepTaps(4.0005, 1, 1), 4u);  // within the 0.001 allowance
  EXPECT_EQ(sweepTaps(4, 0.5, 1), 6u);    // at most 6
  EXPECT_EQ(sweepTaps(1, 4, 1), 1u);
  EXPECT_EQ(sweepTaps(4, 0, 1), 6u);
}

// 720 · 129 · 15 · 15 = 20,898,000 candidates, with shear and stretch on.
TEST(SweepPlan, BuffersBeyondTheBindingLimitAreRefusedBeforeAnyWork) {
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  Settings settings;
  settings.sw_nth = 720;
  settings.sw_ns = 129;
  settings.sw_shear = settings.sw_aniso = true;
  settings.sw_nshear = settings.sw_naniso = 15;
  SweepPlan plan;
  // 20.9 million candidates: their records alone exceed 128 MiB.
  EXPECT_EQ(planSweep(sweepSettingsFrom(settings), identity, 64, 64, 64, 64, defaultTable(),
                      deviceLimits(), plan),
            Error::DeviceLimit);
  // A refused plan leaves no entries behind, so the refusal comes before any candidate is built.
  EXPECT_TRUE(plan.entries.empty());

  // One candidate's planes beyond the limit.
  Settings small;
  small.sw_grid = 256;
  small.sw_nth = 2;
  small.sw_ns = 1;
  SweepLimits tight = deviceLimits();
  // A 256-cell grid with a 1 MiB binding limit: one candidate's planes cannot fit, so the plan is
  // refused.
  tight.bindingLimit = 1 << 20;
  EXPECT_EQ(planSweep(sweepSettingsFrom(small), identity, 64, 64, 64, 64, defaultTable(), tight, plan),
            Error::DeviceLimit);
  // With room, batches shrink to what the limit holds.
  tight.bindingLimit = 64 << 20;
  ASSERT_EQ(planSweep(sweepSettingsFrom(small), identity, 64, 64, 64, 64, defaultTable(), tight, plan),
            Error::Ok);
  for (uint64_t bytes : plan.workBytes) EXPECT_LE(bytes, tight.bindingLimit);
  // A batch's spectra, correlation planes and score maps fit the limit together.
  const SweepTable& t = plan.table;
  for (const SweepGroup& g : plan.groups) {
    // Per point, 8 bytes for each complex plane and each output, plus 4 for the f32 score.
    EXPECT_LE(g.batch * uint64_t(g.nx) * g.ny * (8 * (t.complexPlanes + t.outputs) + 4),
              tight.bindingLimit);
  }
}

TEST(SweepPlan, BatchHoldsWhatTheLimitAllows) {
  const SweepTable t = defaultTable();  // 8 complex planes, 23 outputs: 252 bytes a point
  // 256² · 252 = 16,515,072 bytes a candidate, so 128 MiB holds 8; 128² gives 32; 32² would hold
  // 520 but stops at 64; and 512² still gets 1 even though it exceeds 1 MiB.
  EXPECT_EQ(sweepBatch(256 * 256, t, uint64_t(128) << 20), 8u);
  EXPECT_EQ(sweepBatch(128 * 128, t, uint64_t(128) << 20), 32u);
  EXPECT_EQ(sweepBatch(32 * 32, t, uint64_t(128) << 20), 64u);
  EXPECT_EQ(sweepBatch(512 * 512, t, 1 << 20), 1u);
}

// A relative sweep must invert the current pose; this one's rows are equal, so its determinant is
// 0.
TEST(SweepPlan, ARelativeSweepNeedsAnInvertiblePose) {
  Settings settings;
  settings.sw_rel = true;
  settings.sw_nth = settings.sw_ns = 1;
  const double singular[9] = {1, 1, 0, 1, 1, 0, 0, 0, 1};
  SweepPlan plan;
  EXPECT_EQ(planSweep(sweepSettingsFrom(settings), singular, 32, 32, 32, 32, defaultTable(),
                      deviceLimits(), plan),
            Error::InvalidArgument);
  // The same singular pose plans without error when the sweep is not relative.
  settings.sw_rel = false;
  EXPECT_EQ(planSweep(sweepSettingsFrom(settings), singular, 32, 32, 32, 32, defaultTable(),
                      deviceLimits(), plan),
            Error::Ok);
}

}  // namespace
}  // namespace pm
