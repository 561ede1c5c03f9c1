/*
 * Chooses FFT lengths whose prime factors suit the device and caps sides so the largest buffers
 * fit one binding. It then fits cell counts to the canvas so each map side is at least twice its
 * cells minus one. The shift and NCC grids try up to 16 cell densities, each 0.85 of the last,
 * before falling back to cells derived from the side. The roto-scale grid takes its angle count
 * from the outer ring's circumference and its log-polar steps from the radii. mapLimitsOf gathers
 * the device values these rules read.
 */
#include "fft/maps_grid.h"

#include <algorithm>
#include <cmath>

#include "gpu/gpu.h"
#include "score/features.h"

namespace pm {
namespace {

constexpr uint32_t kSmallestSide = 32;
constexpr uint32_t kMinCells = 8;
constexpr uint32_t kCellTries = 16;
constexpr double kCellShrink = 0.85;
constexpr uint32_t kAutoCellsAcross = 256;
constexpr uint32_t kAutoSideMin = 128;
constexpr uint32_t kAutoSideMax = 512;
constexpr uint32_t kNccSideMax = 1024;
constexpr uint32_t kRsSideMin = 64;
constexpr uint32_t kRsLambdaMin = 16;
constexpr double kTwoPi = 6.283185307179586;

// Cells across the longer canvas side for a grid of side n: half of it, at least
// 8, never finer than a pixel.
double cellsPerPixel(uint32_t n, uint32_t canvasW, uint32_t canvasH) {
  // Example: n 512 on a 2000 x 1000 canvas gives 256 / 2000 = 0.128 cells per pixel; on a
  // 100-pixel canvas 256 / 100 is capped at 1.
  const double across = std::max(n / 2, kMinCells);
  return std::min(across / double(std::max({canvasW, canvasH, 1u})), 1.0);
}

uint32_t cellsFor(double perPixel, uint32_t pixels) {
  // Rounds to the nearest cell count, never fewer than 8.
  return std::max(uint32_t(std::floor(perPixel * pixels + 0.5)), kMinCells);
}

}  // namespace

MapLimits mapLimitsOf(const Gpu& gpu, const SmiContext& smi) {
  return MapLimits{smi.maxFftLength, gpu.maxStorageBufferBindingSize, gpu.compactFft};
}

bool isSmoothLength(uint32_t n, bool compact) {
  if (n == 0) return false;
  // Without compact the loop breaks at 5, so only 2 and 3 are divided out: 384 = 2^7 · 3 is smooth
  // either way, 1000 = 2^3 · 5^3 only when compact.
  for (uint32_t p : {2u, 3u, 5u, 7u, 11u, 13u}) {
    if (!compact && p > 3) break;
    while (n % p == 0) n /= p;
  }
  return n == 1;
}

uint32_t smoothAtLeast(uint32_t n, bool compact) {
  n = std::max(n, 1u);
  while (!isSmoothLength(n, compact)) ++n;
  return n;
}

uint32_t smoothAtMost(uint32_t n, bool compact) {
  n = std::max(n, kSmallestSide);
  while (!isSmoothLength(n, compact)) --n;  // stops at 32 at the latest
  return n;
}

uint32_t powerOfTwoAtLeast(uint32_t n) {
  uint32_t p = 1;
  while (p < n && p < (1u << 31)) p <<= 1;
  return p;
}

uint32_t storageCappedLength(uint32_t t, uint32_t correlationPlanes, uint64_t maxBinding) {
  if (t <= 64) return t;
  const auto needs = [&](uint64_t side) {
    // Per cell, the product needs 64 bytes (8 planes of 8 bytes) and the correlation planes 4·P
    // bytes, so the larger of the two decides. Example: P = 20 gives 80 bytes, so with a 2^30-byte
    // binding 4096 (1342177280 bytes) halves to 2048 (335544320).
    return std::max<uint64_t>(64, 4ull * correlationPlanes) * side * side;
  };
  while (needs(t) > maxBinding) {
    // A halving from 129 or less is the last one, even if the result still does not fit.
    const bool last = t <= 129;
    t /= 2;
    if (last) break;
  }
  return t;
}

ShiftGrid shiftMapGrid(uint32_t canvasW, uint32_t canvasH, uint32_t mapRes,
                       uint32_t correlationPlanes, const MapLimits& limits) {
  ShiftGrid grid;
  // Example: a 3000-pixel longer side doubles the pitch to 16 (188 cells). 2 · 188 − 1 = 375
  // rounds up to 512, and a 500-pixel side gets 32 cells, 63 → 64, clamped up to 128.
  if (mapRes == 0) {
    const uint32_t longer = std::max(canvasW, canvasH);
    uint32_t pitch = 1;
    while ((longer + pitch - 1) / pitch > kAutoCellsAcross) pitch <<= 1;
    grid.cw = std::max((canvasW + pitch - 1) / pitch, 1u);
    grid.ch = std::max((canvasH + pitch - 1) / pitch, 1u);
    grid.m = std::clamp(powerOfTwoAtLeast(2 * grid.cw - 1), kAutoSideMin, kAutoSideMax);
    grid.l = std::clamp(powerOfTwoAtLeast(2 * grid.ch - 1), kAutoSideMin, kAutoSideMax);
    return grid;
  }
  // Device line length first, then the binding cap, then the largest smooth side not above it.
  uint32_t t = std::min(mapRes, limits.maxFftLength);
  t = storageCappedLength(t, correlationPlanes, limits.maxStorageBufferBindingSize);
  const uint32_t n = smoothAtMost(t, limits.compact);
  double perPixel = cellsPerPixel(n, canvasW, canvasH);
  for (uint32_t attempt = 0; attempt < kCellTries; ++attempt) {
    grid.cw = cellsFor(perPixel, canvasW);
    grid.ch = cellsFor(perPixel, canvasH);
    grid.m = std::min(smoothAtLeast(std::max(2 * grid.cw - 1, kSmallestSide), limits.compact), n);
    grid.l = std::min(smoothAtLeast(std::max(2 * grid.ch - 1, kSmallestSide), limits.compact), n);
    // A side cut down to n can fall short of 2·cells − 1; only a grid meeting both bounds is
    // returned, else the density shrinks.
    if (grid.m >= 2 * grid.cw - 1 && grid.l >= 2 * grid.ch - 1) return grid;
    perPixel *= kCellShrink;
  }
  // With n ≥ 32, (n + 1) / 2 cells keep 2·cells − 1 ≤ n, e.g. 32 gives 16 cells and 31 lags.
  grid.cw = grid.ch = std::max((n + 1) / 2, kMinCells);
  grid.m = grid.l = n;
  return grid;
}

NccGrid nccMapGrid(uint32_t canvasW, uint32_t canvasH, const MapLimits& limits) {
  const uint32_t n = smoothAtMost(std::min(limits.maxFftLength, kNccSideMax), limits.compact);
  double perPixel = cellsPerPixel(n, canvasW, canvasH);
  NccGrid grid;
  for (uint32_t attempt = 0; attempt < kCellTries; ++attempt) {
    grid.cw = cellsFor(perPixel, canvasW);
    grid.ch = cellsFor(perPixel, canvasH);
    // One square side must hold the lags of both axes, so the larger requirement sets it.
    const uint32_t span = std::max({2 * grid.cw - 1, 2 * grid.ch - 1, kSmallestSide});
    grid.h = std::min(smoothAtLeast(span, limits.compact), n);
    if (grid.h >= 2 * grid.cw - 1 && grid.h >= 2 * grid.ch - 1) return grid;
    perPixel *= kCellShrink;
  }
  // The fallback keeps the last h and limits each axis to half of it, but never fewer than 8
  // cells.
  const uint32_t half = (grid.h + 1) / 2;
  grid.cw = std::max(std::min(grid.cw, half), kMinCells);
  grid.ch = std::max(std::min(grid.ch, half), kMinCells);
  return grid;
}

RsGrid rsMapGrid(uint32_t canvasW, uint32_t canvasH, double centreX, double centreY,
                 OptionalRadius r0, OptionalRadius r1, uint32_t mapRes, uint32_t correlationPlanes,
                 const MapLimits& limits) {
  RsGrid grid;
  double outer = r1.value;
  if (!r1.set || r1.value == 0) {
    outer = 0;
    const double xs[2] = {0, double(canvasW) - 1};
    const double ys[2] = {0, double(canvasH) - 1};
    for (double x : xs) {
      for (double y : ys) outer = std::max(outer, std::hypot(x - centreX, y - centreY));
    }
  }
  // An explicit r0 is kept as given here and bounded below.
  const double inner = r0.set ? r0.value : std::clamp(outer / 16, 2.0, 8.0);
  // A radius that is not a number reaches no farther than the smallest one.
  grid.r1 = outer >= 2 ? outer : 2;
  // Angle samples the outer ring needs; huge rings saturate every cap below.
  const double ring = std::ceil(kTwoPi * grid.r1);
  // Example: r1 100 needs ceil(628.3) = 629 angles; r1 2 needs 13, raised to 64.
  const uint32_t samples = ring < 65536 ? std::max(uint32_t(ring), kRsSideMin) : 65536;
  if (mapRes > 0) {
    uint32_t t = std::min(mapRes, limits.maxFftLength);
    t = storageCappedLength(t, correlationPlanes, limits.maxStorageBufferBindingSize);
    const uint32_t most = smoothAtMost(t, limits.compact);
    grid.n = samples >= most ? most : std::min(smoothAtLeast(samples, limits.compact), most);
  } else {
    // Automatic side: 629 angles round up to 1024, clamped to 512.
    grid.n = std::clamp(powerOfTwoAtLeast(samples), kAutoSideMin, kAutoSideMax);
  }
  grid.nLambda = std::max(grid.n / 2, kRsLambdaMin);
  // Bounding r0 by r1/8 keeps spread at least ln 8.
  grid.r0 = std::min(inner >= 0.001 ? inner : 0.001, grid.r1 / 8);
  LogPolarParams& polar = grid.polar;
  polar.mean = std::log(grid.r0);
  polar.spread = std::log(grid.r1) - polar.mean;
  polar.dLambda = polar.spread / grid.nLambda;
  polar.dTheta = kTwoPi / grid.n;
  polar.on = true;
  return grid;
}

}  // namespace pm
