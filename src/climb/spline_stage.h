// The climb's spline step. With the setting `ffd` on, every iteration ends with
// a Gauss-Newton step on the cubic B-spline lattice, the pose held fixed: the
// score's Gauss-Newton terms are summed per lattice cell on the GPU (ffd_cells,
// with ffd_cells_sum adding the chunks of large images), assembled per pair of
// control points into a banded system (ffd_assemble), regularised by the
// thin-plate bending energy R built here once per climb, solved by a banded
// Cholesky factorisation (ffd_solve) and tried at six lengths (ffd_gn_cands);
// the candidate pick takes the best score less its bending penalty, ffd_apply
// makes it the live spline and the pose is rescored with it.
//
// The live spline c (2·K² values, point j·K + i, x then y, in half-image units of
// the lattice's image) lives in the score context's forward live-lattice buffer,
// its negation (the inverse direction's) in the inverse one; the climb reads the
// forward one back after every batch.
#pragma once

#include <cstdint>
#include <vector>

#include "climb/climb_state.h"
#include "core/errors.h"
#include "gpu/gpu.h"

namespace pm {

struct GpuClimb;

inline constexpr uint32_t kSplineCellFloats = 332;  // FFD_CELL of spline_cells.wgsl
inline constexpr uint32_t kSplineLengths = 6;       // FFD_MUS: step lengths tried
inline constexpr uint32_t kSplinePacks = kSplineLengths + 1;  // and the live spline
inline constexpr uint32_t kSplineChunkPixels = 2048;
inline constexpr uint32_t kMaxSplineChunks = 64;

// Half-bandwidth, in parameters, of the spline's systems: control points more
// than 3 lattice steps apart share no pixel.
uint32_t splineBand(uint32_t side);
// p0: the largest change the longest step may give a control point, 0.2 lattice
// spacings in half-image units.
double splineStepCap(uint32_t side);
// p1: the bending weight λ is p1 times the trace of the first assembled matrix.
double splineBendingFactor(uint32_t latticeWidth, uint32_t latticeHeight, double stiffness);
// Chunks per cell of ffd_cells for a direction whose scanned image has `pixels`
// pixels: about 2,048 pixels each, 1 to 64.
uint32_t splineChunks(uint64_t pixels, uint32_t side);

// The thin-plate bending energy of a side x side lattice on a width x height
// image as a (2·side²)² row-major matrix R (`out`, zeroed by the caller): cᵀRc
// is the energy of the displacement in pixels, second differences at interior
// points and cross differences per cell, each times the cell's area.
void bendingEnergy(uint32_t side, uint32_t width, uint32_t height, double* out);

// The spline step's part of a climb; `on` false with the spline off.
struct SplineClimb {
  bool on = false;
  uint32_t side = 0;
  uint32_t parameters = 0;        // np = 2·K²
  uint32_t chunks[2] = {1, 1};    // ffd_cells chunks per cell, per direction
  climb::ClimbUniform uniform;    // the spline kernels' uniform
  BufferHandle assembled;         // np gradient values, then the np x np matrix
  BufferHandle work;              // the factorisation's matrix
  BufferHandle bending;           // R
  std::vector<float> lattice;     // the live spline as last read back
};

// With the spline on: the live lattices bound for both directions, the buffers
// of the step, R built and uploaded. OutOfMemory when R cannot be held.
Error beginSpline(GpuClimb& climb);
// The step's kernels one by one (recordSplineStage records them all, with the
// scoring of the candidates and the rescoring of the pose).
void recordSplineCells(GpuClimb& climb, uint32_t direction);
void recordSplineAssemble(GpuClimb& climb);
void recordSplineSolve(GpuClimb& climb);
void recordSplineCandidates(GpuClimb& climb);
void recordSplineStage(GpuClimb& climb);
// Releases the step's own buffers (deferred).
void endSpline(GpuClimb& climb);

}  // namespace pm
