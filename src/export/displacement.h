// The aligner's whole warp (pose, then the optional cubic B-spline lattice)
// evaluated on the host at every fixed-image pixel, as a dense displacement
// field: for each fixed pixel, the offset to the moving-image position the warp
// pulls it from. f64 arithmetic, f32 output; no GPU and no image pixels.
#pragma once

#include <cstdint>
#include <span>

#include "core/errors.h"

namespace pm {

struct Aligner;

// A read-only picture of the warp taken at the start of an export. The lattice
// view points into the aligner and is valid only for the export's duration.
struct WarpSnapshot {
  double H[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // 1-based moving to 1-based fixed pixels
  // 2*g*g control-point values (x then y per point, row-major) when the spline
  // is on; empty when it is off.
  std::span<const float> lattice;
  uint32_t g = 4;  // lattice side, kept even when the spline is off
  uint32_t movingWidth = 0;
  uint32_t movingHeight = 0;
  uint32_t fixedWidth = 0;
  uint32_t fixedHeight = 0;
  bool onMoving = false;  // the lattice lives on the moving image, else on the fixed one

  bool splineOn() const { return !lattice.empty(); }
};

// The aligner's current pose, lattice and image sizes.
WarpSnapshot snapshotWarp(const Aligner& aligner);

// A pose or active lattice holding NaN or infinity, or a pose whose inverse is
// not finite (a singular pose), is no warp at all: exporting it would hand out
// zeros as if they were answers. InvalidArgument then; both exports check this.
Error checkWarpFinite(const WarpSnapshot& warp);

struct PixelOffset {
  double dx = 0;
  double dy = 0;
};

// Displacement in pixels of the lattice's frame (W x H pixels) at the 0-based
// frame position (x, y): (0, 0) outside [0, W-1] x [0, H-1] or when either count
// is below 2. Nodes sit evenly from pixel 0 to pixel W-1; indices beyond the
// lattice repeat its border. Values are in half-frame units, so they are scaled
// by (W/2, H/2).
PixelOffset evalFfdAt(double x, double y, std::span<const float> lattice, uint32_t gx, uint32_t gy,
                      double W, double H);

// Fills 2*w*h floats for the fixed image: (dx, dy) per pixel, x fastest. A
// pixel whose moving position is not finite (a point the pose sends to
// infinity) gets 0 for that component. Check the warp with checkWarpFinite
// first: a singular pose would give zeros everywhere.
void displacementField(const WarpSnapshot& warp, float* out);

// The same for `rowCount` rows from `firstRow` on, into 2*w*rowCount floats.
void displacementRows(const WarpSnapshot& warp, uint32_t firstRow, uint32_t rowCount, float* out);

// The body of pm_displacement once the images are known present: checks the
// warp and the room (`capacity` floats, at least 2*w*h) and fills `out`. On an
// error nothing is written.
Error writeDisplacement(const WarpSnapshot& warp, float* out, uint64_t capacity);

}  // namespace pm
