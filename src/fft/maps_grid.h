// Grid sizes of the dense maps: smooth FFT lengths, the shift map's grid and
// cells, the NCC map's square grid and the roto-scale map's side and radii. Pure
// host arithmetic over the limits it is given, so that every rule can be checked
// against devices other than the one at hand.
#pragma once

#include <cstdint>

namespace pm {

struct Gpu;
struct SmiContext;

struct MapLimits {
  uint32_t maxFftLength = 32;               // longest one-pass line of the device
  uint64_t maxStorageBufferBindingSize = 0;  // bytes one binding may hold
  bool compact = false;                      // `fft_sizes` compact: factors 2..13, else 2 and 3
};
MapLimits mapLimitsOf(const Gpu& gpu, const SmiContext& smi);

// Whether n's prime factors are all among 2 and 3 (compact: 2, 3, 5, 7, 11, 13).
bool isSmoothLength(uint32_t n, bool compact);
// The least smooth number >= n (n of 0 counts as 1).
uint32_t smoothAtLeast(uint32_t n, bool compact);
// The largest smooth number <= max(n, 32).
uint32_t smoothAtMost(uint32_t n, bool compact);
// The least power of two >= n.
uint32_t powerOfTwoAtLeast(uint32_t n);

// A requested map side t halved while the product (64·t² bytes) or correlation
// buffers (4·P·t² bytes) would exceed one binding; the last halving is the one
// made from t <= 129, and sides of 64 or less are kept.
uint32_t storageCappedLength(uint32_t t, uint32_t correlationPlanes, uint64_t maxBinding);

// An m-wide, l-high map of cw x ch cells covering a W x H canvas; m >= 2·cw − 1
// and l >= 2·ch − 1 so that no lag wraps onto itself.
struct ShiftGrid {
  uint32_t m = 0;
  uint32_t l = 0;
  uint32_t cw = 0;
  uint32_t ch = 0;
};
// `mapRes` 0: power-of-two grids of at most 256 cells across the longer side,
// 128 to 512 wide; otherwise the requested side, capped by the device.
ShiftGrid shiftMapGrid(uint32_t canvasW, uint32_t canvasH, uint32_t mapRes,
                       uint32_t correlationPlanes, const MapLimits& limits);

// The NCC map's square h x h grid of cw x ch cells, at most 1024 across.
struct NccGrid {
  uint32_t h = 0;
  uint32_t cw = 0;
  uint32_t ch = 0;
};
NccGrid nccMapGrid(uint32_t canvasW, uint32_t canvasH, const MapLimits& limits);

// A log-polar grid's radii (rows weighted by their radius, lags by the area they
// cover); `on` false for a plain shift map.
struct LogPolarParams {
  double mean = 0;    // ln r0
  double spread = 0;  // ln(r1/r0)
  double dLambda = 0;
  double dTheta = 0;
  bool on = false;
};

// A radius the caller may leave to the map.
struct OptionalRadius {
  double value = 0;
  bool set = false;
};

// The log-polar grid of a roto-scale map: n angles by n_λ log-radii from r0 to
// r1 about a centre, on an n x n FFT grid.
struct RsGrid {
  uint32_t n = 0;
  uint32_t nLambda = 0;
  double r0 = 0;  // inner radius, in [0.001, r1/8]
  double r1 = 0;  // outer radius, at least 2
  LogPolarParams polar;
};
// centreX, centreY: 0-based canvas pixels. r1 unset (or 0) reaches the farthest
// canvas corner; r0 unset is r1/16 clamped to [2, 8].
RsGrid rsMapGrid(uint32_t canvasW, uint32_t canvasH, double centreX, double centreY,
                 OptionalRadius r0, OptionalRadius r1, uint32_t mapRes, uint32_t correlationPlanes,
                 const MapLimits& limits);

}  // namespace pm
