/*
 * Turns the sweep settings into a plan of candidate poses and the sizes of the GPU work.
 * sweepSettingsFrom clamps the raw settings, sweepGrids spreads them into rotation, scale, shear
 * and stretch values, and planSweep walks every combination. For each one it builds a pose about
 * the moving image's centre under the reference, the window that pose covers on a canvas centred
 * on the fixed image, the correlation plane size, the taps and the packed span. Candidates are
 * then stably sorted by plane size into groups, and batch sizes and work buffer bytes are checked
 * against the device limits.
 */
#include "search/sweep_plan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <new>
#include <numbers>

#include "core/pose.h"

namespace pm {
namespace {

constexpr double kDegree = std::numbers::pi / 180;
// A rotation span at least this wide counts as the full circle, and sweepSettingsFrom sets wrap
// from it.
constexpr double kFullCircle = 359.999999999;
constexpr double kTinyDenominator = 1e-8;
constexpr uint32_t kMaxRotations = 720;
constexpr uint32_t kMaxScales = 129;
constexpr uint32_t kMaxShapeSteps = 15;
constexpr uint32_t kMaxFinalists = 16;
constexpr uint32_t kMaxBatch = 64;
constexpr uint32_t kMaxTaps = 6;
constexpr uint32_t kMinCells = 12;
// The 256 MiB cap on one batch's work, taken together with the device limits in planSweep.
constexpr uint64_t kMaxBatchBytes = uint64_t(256) << 20;
// Tried in order by planeSize with `compact`; the first size not below the need is used.
constexpr uint32_t kCompactSizes[] = {32, 48, 64, 80, 96, 128, 160, 192, 224, 256, 320, 384, 448, 512};

// `value` clamped to [lo, hi]; a value that is not a number gives `otherwise`.
double clampOr(double value, double lo, double hi, double otherwise) {
  // The NaN test is needed: std::clamp returns a NaN unchanged, because every comparison with it
  // is false.
  return std::isnan(value) ? otherwise : std::clamp(value, lo, hi);
}

// A count setting: at most `most`, 0 counting as 1.
uint32_t countSetting(uint32_t value, uint32_t most) { return std::clamp(value, 1u, most); }

// Evenly spaced values from lo to hi, or their midpoint when there is one.
std::vector<double> evenly(double lo, double hi, uint32_t n) {
  std::vector<double> values(n);
  // n == 1 avoids dividing by n − 1 = 0. Example: evenly(0, 1, 3) gives 0, 0.5, 1, and n = 0 gives
  // an empty vector.
  for (uint32_t i = 0; i < n; ++i) values[i] = n == 1 ? (lo + hi) / 2 : lo + (hi - lo) * i / (n - 1);
  return values;
}

// Divides out every listed prime; what remains is 1 only for a product of them. Example: 96 = 2⁵·3
// passes {2, 3}, but 112 = 2⁴·7 does not.
bool hasOnlyFactors(uint32_t n, std::initializer_list<uint32_t> primes) {
  for (uint32_t p : primes) {
    while (n % p == 0) n /= p;
  }
  return n == 1;
}

// A pose applied to (x, y) with projective division; a denominator of magnitude
// below 1e-8 counts as 1e-8.
void mapPoint(const double h[9], double x, double y, double& u, double& v) {
  double d = h[6] * x + h[7] * y + h[8];
  if (std::fabs(d) < kTinyDenominator) d = kTinyDenominator;
  u = (h[0] * x + h[1] * y + h[2]) / d;
  v = (h[3] * x + h[4] * y + h[5]) / d;
}

// First cell of a span starting at `from` fixed pixels, one cell of margin, in
// [0, grid]; and its end, at most grid and past the first cell.
uint32_t firstCell(double from, double origin, double cell, uint32_t grid) {
  // Example: from 0.5, origin −63.5, cell 2 gives floor(64 / 2) − 1 = 31.
  const double c = std::floor((from - origin) / cell) - 1;
  return uint32_t(std::clamp(c, 0.0, double(grid)));
}
uint32_t endCell(double to, double origin, double cell, uint32_t grid, uint32_t first) {
  // Forcing at least first + 1 means a span never ends up with zero cells, even when it lies
  // wholly past the grid.
  const double c = std::ceil((to - origin) / cell) + 1;
  return std::max(uint32_t(std::clamp(c, 0.0, double(grid))), first + 1);
}

SweepSampling samplingOf(const double pose[9], uint32_t taps, uint32_t x0, uint32_t y0) {
  double inverse[9];
  invert3x3(pose, inverse);
  SweepSampling s;
  // The inverse pose is narrowed to float per element, with the tap count and window start beside
  // it.
  for (int i = 0; i < 9; ++i) s.inverse[i] = float(inverse[i]);
  s.taps = float(taps);
  s.x0 = float(x0);
  s.y0 = float(y0);
  return s;
}

}  // namespace

SweepSettings sweepSettingsFrom(const Settings& settings) {
  SweepSettings s;
  const uint32_t g = settings.sw_grid;
  // Only these four grid sizes are accepted; any other value falls back to 128.
  s.grid = (g == 32 || g == 64 || g == 128 || g == 256) ? g : 128;

  double lo, hi;
  if (settings.sw_rot_range) {
    lo = clampOr(settings.sw_rot_lo, -360, 360, -360);
    // A NaN bound becomes −360 here.
    hi = clampOr(settings.sw_rot_hi, -360, 360, -360);
  } else {
    const double r = clampOr(settings.sw_rot, 0, 180, 0);
    lo = -r;
    hi = r;
  }
  // Example: lo = 170 and hi = −170 become 170 .. 190, a 20° span across ±180. The next line caps
  // any span at 360°.
  if (lo > hi) hi += 360;
  hi = std::min(hi, lo + 360);
  s.rotLo = lo;
  s.rotHi = hi;
  s.rotSpan = std::fabs(hi - lo);
  s.wrap = s.rotSpan >= kFullCircle;
  s.nTheta = countSetting(settings.sw_nth, kMaxRotations);
  s.nSigma = countSetting(settings.sw_ns, kMaxScales);
  s.smin = clampOr(settings.sw_smin, 0.05, 1, 0.05);
  s.smax = clampOr(settings.sw_smax, 1, 20, 1);
  s.shearHalf = settings.sw_shear ? clampOr(settings.sw_shear_max, 0, 1, 0) : 0;
  // With no shear there is one shear step at 0. Likewise, a stretch of 0 makes log1p zero and
  // leaves one stretch step.
  s.nShear = s.shearHalf != 0 ? countSetting(settings.sw_nshear, kMaxShapeSteps) : 1;
  s.stretch = settings.sw_aniso ? clampOr(settings.sw_aniso_max, 0, 1, 0) : 0;
  s.nStretch = std::log1p(s.stretch) > 0 ? countSetting(settings.sw_naniso, kMaxShapeSteps) : 1;
  s.relative = settings.sw_rel;
  const uint32_t k = settings.sw_k;
  // Candidates kept per map: 8, 16 or 32; any other value gives 32.
  s.keep = (k == 8 || k == 16 || k == 32) ? k : 32;
  s.finalists = countSetting(settings.sw_fin, kMaxFinalists);
  // Score kind 2 for E4 and 3 for λmax; any other metric gives 1 with exact set and 0 without.
  switch (settings.metric) {
    case Metric::e4:
      s.scoreKind = 2;
      break;
    case Metric::lmax:
      s.scoreKind = 3;
      break;
    default:
      s.scoreKind = settings.exact ? 1 : 0;
  }
  s.minOverlap = clampOr(settings.min_overlap, 0, 0.5, 0);
  return s;
}

SweepGrids sweepGrids(const SweepSettings& s) {
  SweepGrids grids;
  grids.wrap = s.wrap;
  if (s.wrap) {
    grids.rotations.resize(s.nTheta);
    // On a full circle the end point is left out, since +180 repeats −180. Example: nTheta = 4
    // gives −180, −90, 0 and 90 before conversion to radians.
    for (uint32_t i = 0; i < s.nTheta; ++i) grids.rotations[i] = -180.0 + 360.0 * i / s.nTheta;
  } else {
    grids.rotations = evenly(s.rotLo, s.rotLo + s.rotSpan, s.nTheta);
  }
  for (double& r : grids.rotations) r *= kDegree;

  // Scales are spaced evenly in log, with both bounds floored at 0.001. Example: 0.5 .. 2 with
  // three steps gives 0.5, 1 and 2.
  const double la = std::log(std::max(std::min(s.smin, s.smax), 0.001));
  const double lb = std::log(std::max(std::max(s.smin, s.smax), 0.001));
  grids.scales = evenly(la, lb, s.nSigma);
  for (double& v : grids.scales) v = std::exp(v);

  grids.shears = s.nShear == 1 ? std::vector<double>{0.0} : evenly(-s.shearHalf, s.shearHalf, s.nShear);
  const double c = std::log1p(s.stretch);
  // Stretches are symmetric in log about 1. Example: stretch 1 gives c = ln 2, so three steps are
  // 0.5, 1 and 2.
  grids.stretches = s.nStretch == 1 ? std::vector<double>{1.0} : evenly(-c, c, s.nStretch);
  if (s.nStretch > 1) {
    for (double& v : grids.stretches) v = std::exp(v);
  }
  return grids;
}

// Row-major σ·R(θ)·[[a, a·shear], [0, 1/a]], where a is the stretch; its determinant is σ²
// whatever the shear and stretch.
void candidateLinear(double theta, double sigma, double shear, double stretch, double out[4]) {
  const double c = std::cos(theta), s = std::sin(theta);
  out[0] = sigma * stretch * c;
  out[1] = sigma * (stretch * shear * c - s / stretch);
  out[2] = sigma * stretch * s;
  out[3] = sigma * (stretch * shear * s + c / stretch);
}

// t is the sum of the squared singular values and d is their product. Example: a rotation scaled
// by 2 gives t = 8, d = 4 and root 0, so both values are 2.
void singularValues(const double m[4], double& larger, double& smaller) {
  const double t = m[0] * m[0] + m[1] * m[1] + m[2] * m[2] + m[3] * m[3];
  const double d = std::fabs(m[0] * m[3] - m[1] * m[2]);
  const double root = std::sqrt(std::max(t * t - 4 * d * d, 0.0));
  larger = std::sqrt((t + root) / 2);
  // d = larger·smaller; the difference form loses everything for thin maps.
  smaller = larger > 0 ? d / larger : 0.0;
}

void sweepReference(const double current[9], bool relative, uint32_t w0, uint32_t h0, uint32_t w1,
                    uint32_t h1, double out[9]) {
  if (relative) {
    std::copy(current, current + 9, out);
    return;
  }
  // A pure translation that puts the moving image's centre on the fixed one's. Example: w0 = 100
  // and w1 = 200 shift by 50, moving 50.5 onto 100.5, both 1-based centres.
  const double shift[9] = {1, 0, (double(w1) - w0) / 2, 0, 1, (double(h1) - h0) / 2, 0, 0, 1};
  std::copy(shift, shift + 9, out);
}

void candidatePose(const double linear[4], const double reference[9], uint32_t w0, uint32_t h0,
                   double out[9]) {
  double cx, cy;
  mapPoint(reference, (w0 + 1.0) / 2, (h0 + 1.0) / 2, cx, cy);
  // About c': x ↦ L·(x − c') + c'.
  const double about[9] = {linear[0], linear[1], cx - linear[0] * cx - linear[1] * cy,
                           linear[2], linear[3], cy - linear[2] * cx - linear[3] * cy,
                           0,         0,         1};
  double product[9];
  // The product is about · reference, so the reference applies first and L turns and scales about
  // the centre it mapped, which stays put.
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      product[3 * r + c] = about[3 * r] * reference[c] + about[3 * r + 1] * reference[3 + c] +
                           about[3 * r + 2] * reference[6 + c];
    }
  }
  std::copy(product, product + 9, out);
}

SweepCanvas sweepCanvas(const SweepGrids& grids, const double reference[9], uint32_t grid,
                        uint32_t w0, uint32_t h0, uint32_t w1, uint32_t h1) {
  SweepCanvas canvas;
  canvas.grid = grid;
  double kappa = 0;
  // Only θ = 0 is tried, because a rotation leaves the singular values unchanged; kappa is the
  // largest stretch factor over every scale and shape.
  for (double sigma : grids.scales) {
    for (double shear : grids.shears) {
      for (double stretch : grids.stretches) {
        double linear[4], larger, smaller;
        candidateLinear(0, sigma, shear, stretch, linear);
        singularValues(linear, larger, smaller);
        kappa = std::max(kappa, larger);
      }
    }
  }
  const double fixedSide = std::max(w1, h1);
  // The canvas covers the stretched moving diagonal, but never less than the fixed image's longer
  // side nor more than twice it. Example: a 100×100 moving image with kappa 2 against 200×150
  // gives 282.8, a cell of about 2.21 at grid 128.
  canvas.extent = std::min(std::max(kappa * std::hypot(double(w0), double(h0)), fixedSide), 2 * fixedSide);
  canvas.cell = canvas.extent / grid;
  canvas.ox = (w1 + 1.0) / 2 - canvas.extent / 2;
  canvas.oy = (h1 + 1.0) / 2 - canvas.extent / 2;
  // The fixed window runs from the cell before the pixel edge 0.5 to the cell after w1 + 0.5,
  // clamped to the grid.
  canvas.fx0 = firstCell(0.5, canvas.ox, canvas.cell, grid);
  canvas.fy0 = firstCell(0.5, canvas.oy, canvas.cell, grid);
  canvas.fwinX = endCell(w1 + 0.5, canvas.ox, canvas.cell, grid, canvas.fx0) - canvas.fx0;
  canvas.fwinY = endCell(h1 + 0.5, canvas.oy, canvas.cell, grid, canvas.fy0) - canvas.fy0;
  const double det = reference[0] * reference[4] - reference[1] * reference[3];
  // rho is the square root of the reference's linear area factor; a zero or NaN determinant gives
  // 1.
  canvas.rho = (det == 0 || std::isnan(det)) ? 1.0 : std::sqrt(std::fabs(det));
  return canvas;
}

SweepWindow candidateWindow(const double pose[9], const SweepCanvas& canvas, uint32_t w0,
                            uint32_t h0) {
  const double xs[2] = {0.5, w0 + 0.5}, ys[2] = {0.5, h0 + 0.5};
  double minX = INFINITY, maxX = -INFINITY, minY = INFINITY, maxY = -INFINITY;
  for (double x : xs) {
    for (double y : ys) {
      double u, v;
      mapPoint(pose, x, y, u, v);
      minX = std::min(minX, u);
      maxX = std::max(maxX, u);
      minY = std::min(minY, v);
      maxY = std::max(maxY, v);
    }
  }
  SweepWindow w;
  // A corner that maps to infinity or NaN leaves the window's end at the grid's edge in both
  // directions.
  if (!std::isfinite(minX + maxX + minY + maxY)) {
    w.endX = w.endY = canvas.grid;
    return w;
  }
  // A window may start beyond the canvas (its cells pack as zeros); it starts
  // at the canvas's edge at the latest.
  w.x0 = firstCell(minX, canvas.ox, canvas.cell, canvas.grid);
  w.y0 = firstCell(minY, canvas.oy, canvas.cell, canvas.grid);
  w.endX = endCell(maxX, canvas.ox, canvas.cell, canvas.grid, w.x0);
  w.endY = endCell(maxY, canvas.oy, canvas.cell, canvas.grid, w.y0);
  return w;
}

bool windowHoldsImage(const double pose[9], uint32_t w0, uint32_t h0) {
  // The denominator is linear, so one strict sign at the corners holds over the
  // image, which then maps onto the convex hull of its corners.
  uint32_t positive = 0, negative = 0;
  for (double x : {0.5, w0 + 0.5}) {
    for (double y : {0.5, h0 + 0.5}) {
      const double w = pose[6] * x + pose[7] * y + pose[8];
      positive += w > 0;
      negative += w < 0;
    }
  }
  return positive == 4 || negative == 4;
}

uint32_t planeSize(uint32_t need, bool compact) {
  // Example: need 100 is rounded to 112, which has the factor 7, so the result is 128. With
  // compact, need 600 steps from 608 (2⁵·19) to 624 (2⁴·3·13).
  need = std::max(need, 1u);
  if (compact) {
    for (uint32_t size : kCompactSizes) {
      if (size >= need) return size;
    }
    uint32_t n = (need + 15) / 16 * 16;
    while (!hasOnlyFactors(n, {2, 3, 5, 7, 11, 13})) n += 16;
    return n;
  }
  uint32_t n = (need + 15) / 16 * 16;
  while (!hasOnlyFactors(n, {2, 3})) n += 16;
  return n;
}

uint32_t sweepTaps(double cell, double smallerSingular, double rho) {
  // The −0.001 keeps a ratio just past a whole number from rounding up: 2.0005 gives 2. Example:
  // cell 2.2, smaller singular value 0.5 and rho 1 give 4.4, so 5 taps; a zero singular value
  // gives infinity, clamped to 6.
  const double k = std::ceil(cell / (smallerSingular * rho) - 0.001);
  return std::isnan(k) ? kMaxTaps : uint32_t(std::clamp(k, 1.0, double(kMaxTaps)));
}

uint32_t sweepMinCells(double minOverlap, uint32_t w1, uint32_t h1, double cell) {
  // The minimum overlap as a share of the fixed image in cells, rounded half up, at least 12.
  // Example: 0.25 · 200 · 150 / 2.21² ≈ 1535.6, so 1536.
  const double x = minOverlap * w1 * h1 / (cell * cell);
  const double whole = std::floor(x);
  const double rounded = whole + (x - whole >= 0.5 ? 1 : 0);
  return uint32_t(std::clamp(rounded, double(kMinCells), 4294967295.0));
}

SweepTable sweepTable(const PlanePairTable& table, uint32_t index) {
  SweepTable t;
  t.index = index;
  t.realPlanes = table.realPlanes;
  // Two real planes share one complex plane, so 5 real planes need 3 complex ones.
  t.complexPlanes = (table.realPlanes + 1) / 2;
  t.outputs = table.entries;
  t.correlations = table.correlationPlanes;
  t.realMask = table.realPlaneMask;
  t.corrMaskLow = uint32_t(table.correlationPlaneMask);
  t.corrMaskHigh = uint32_t(table.correlationPlaneMask >> 32);
  return t;
}

uint32_t sweepTableIndex(uint32_t scoreKind, int32_t smiFeatures) {
  // The three-feature table applies only to score kinds 0 and 1.
  const bool three = scoreKind <= 1 && smiFeatures == int32_t(SmiFeatures::three);
  return pairTableIndex((scoreKind & 1) != 0, three);
}

uint32_t sweepBatch(uint64_t area, const SweepTable& table, uint64_t batchLimit) {
  // Per candidate: 8 bytes per complex value of the packed and output planes, plus a 4-byte score.
  // Example: area 16384 with 3 complex planes and 10 outputs is 1,769,472 bytes, so 256 MiB fits
  // 151, clamped to 64.
  const uint64_t perCandidate = area * (8 * uint64_t(table.complexPlanes + table.outputs) + 4);
  const uint64_t fits = perCandidate > 0 ? batchLimit / perCandidate : kMaxBatch;
  return uint32_t(std::clamp<uint64_t>(fits, 1, kMaxBatch));
}

Error planSweep(const SweepSettings& settings, const double current[9], uint32_t w0, uint32_t h0,
                uint32_t w1, uint32_t h1, const SweepTable& table, const SweepLimits& limits,
                SweepPlan& plan) {
  plan = SweepPlan{};
  // plan is reset first; a relative sweep needs an invertible current pose.
  if (settings.relative && !poseInvertible(current)) return Error::InvalidArgument;
  try {
    plan.settings = settings;
    plan.grids = sweepGrids(settings);
    std::copy(current, current + 9, plan.current);
    plan.w0 = w0, plan.h0 = h0, plan.w1 = w1, plan.h1 = h1;
    sweepReference(current, settings.relative, w0, h0, w1, h1, plan.reference);
    plan.table = table;
    const SweepGrids& g = plan.grids;
    const uint64_t n = g.candidateCount();
    // The records and peaks of every candidate are bound whole: refuse before
    // allocating anything for a grid they cannot hold.
    const uint64_t limit = limits.bindingLimit;
    if (n * sizeof(SweepSampling) > limit || n * kSweepPeaks * 8 > limit) return Error::DeviceLimit;

    SweepCanvas& canvas = plan.canvas;
    canvas = sweepCanvas(g, plan.reference, settings.grid, w0, h0, w1, h1);

    // Entries run with rotation outermost and stretch innermost.
    plan.entries.resize(n);
    uint64_t c = 0;
    for (uint32_t it = 0; it < g.rotations.size(); ++it) {
      for (uint32_t is = 0; is < g.scales.size(); ++is) {
        for (uint32_t ih = 0; ih < g.shears.size(); ++ih) {
          for (uint32_t ia = 0; ia < g.stretches.size(); ++ia) {
            SweepPlanEntry& e = plan.entries[c++];
            e.theta = g.rotations[it];
            e.sigma = g.scales[is];
            e.iTheta = it, e.iSigma = is, e.iShear = ih, e.iStretch = ia;
            double linear[4], larger, smaller;
            candidateLinear(e.theta, e.sigma, g.shears[ih], g.stretches[ia], linear);
            candidatePose(linear, plan.reference, w0, h0, e.H);
            const SweepWindow w = candidateWindow(e.H, canvas, w0, h0);
            e.winX0 = int32_t(w.x0);
            e.winY0 = int32_t(w.y0);
            // The window and the fixed window minus one: a plane this wide holds every lag of
            // their linear correlation before planeSize rounds it up.
            e.nx = planeSize(w.endX - w.x0 + canvas.fwinX - 1, limits.compact);
            e.ny = planeSize(w.endY - w.y0 + canvas.fwinY - 1, limits.compact);
            singularValues(linear, larger, smaller);
            e.taps = sweepTaps(canvas.cell, smaller, canvas.rho);
            // The packed window: as wide as the plane allows without a lag wrapping.
            e.spanX = e.nx - canvas.fwinX + 1;
            e.spanY = e.ny - canvas.fwinY + 1;
            if (windowHoldsImage(e.H, w0, h0)) {
              // When every corner's denominator has one sign, the image lies within its window, so
              // the span shrinks to the window itself.
              e.spanX = std::min(e.spanX, w.endX - w.x0);
              e.spanY = std::min(e.spanY, w.endY - w.y0);
            }
          }
        }
      }
    }

    plan.order.resize(n);
    for (uint32_t i = 0; i < n; ++i) plan.order[i] = i;
    const auto key = [&](uint32_t i) {
      return uint64_t(plan.entries[i].nx) << 32 | plan.entries[i].ny;
    };
    // The stable sort keeps grid order among equal sizes, and each (nx, ny) then forms one
    // contiguous run. The samplings below are stored in this sorted order, which is the batch
    // position.
    std::stable_sort(plan.order.begin(), plan.order.end(),
                     [&](uint32_t a, uint32_t b) { return key(a) < key(b); });

    plan.samplings.resize(n);
    for (uint32_t b = 0; b < n; ++b) {
      const SweepPlanEntry& e = plan.entries[plan.order[b]];
      plan.samplings[b] = samplingOf(e.H, e.taps, uint32_t(e.winX0), uint32_t(e.winY0));
    }
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // The fixed image is sampled unwarped from its own window, with taps for a unit singular value
    // and rho.
    plan.fixedSampling = samplingOf(identity, sweepTaps(canvas.cell, 1, 1), canvas.fx0, canvas.fy0);

    // The batch budget is the least of the binding limit, half the largest buffer and 256 MiB.
    plan.batchLimit = std::min({limit, limits.maxBufferSize / 2, kMaxBatchBytes});
    uint64_t spectra = 0, correlation = 0, scores = 0;
    for (uint32_t b = 0; b < n;) {
      const SweepPlanEntry& e = plan.entries[plan.order[b]];
      SweepGroup group{e.nx, e.ny, b, 0, 1};
      // Counts the run of sorted entries sharing this plane size.
      while (b < n && plan.entries[plan.order[b]].nx == e.nx && plan.entries[plan.order[b]].ny == e.ny) {
        ++group.count;
        ++b;
      }
      const uint64_t area = uint64_t(e.nx) * e.ny;
      group.batch = std::min(sweepBatch(area, table, plan.batchLimit), group.count);
      plan.maxArea = std::max(plan.maxArea, area);
      // Each work buffer is sized for the largest batch of any group, since every group reuses it.
      spectra = std::max(spectra, group.batch * 8 * table.complexPlanes * area);
      correlation = std::max(correlation, group.batch * 8 * table.outputs * area);
      scores = std::max(scores, group.batch * 4 * area);
      plan.groups.push_back(group);
    }
    plan.minCells = sweepMinCells(settings.minOverlap, w1, h1, canvas.cell);

    uint64_t* bytes = plan.workBytes;
    bytes[kWorkSampling] = n * sizeof(SweepSampling);
    bytes[kWorkFixedSampling] = sizeof(SweepSampling);
    // Packed, then one plane per real slot.
    bytes[kWorkFixedSpectra] = 8 * (table.complexPlanes + table.realPlanes) * plan.maxArea;
    bytes[kWorkMovingSpectra] = spectra;
    bytes[kWorkCorrelation] = correlation;
    bytes[kWorkScores] = scores;
    bytes[kWorkPeaks] = n * kSweepPeaks * 8;
    // Each buffer must fit one binding; the same bound is applied to every entry of workBytes.
    for (uint64_t b : plan.workBytes) {
      if (b > limit) return Error::DeviceLimit;
    }
  } catch (const std::bad_alloc&) {
    // Running out of memory leaves the plan empty.
    plan = SweepPlan{};
    return Error::OutOfMemory;
  }
  return Error::Ok;
}

}  // namespace pm
