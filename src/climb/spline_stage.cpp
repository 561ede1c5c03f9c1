/*
 * Sets up and records the climb's spline step. beginSpline runs once per climb. It resets the
 * SplineClimb, fills its uniform, binds both live lattices and sizes the per-direction cell, chunk
 * and pack buffers. It also sizes the assembled, work and bending buffers and uploads R, which is
 * built on the CPU. On each iteration, recordSplineStage records cell sums for each active
 * direction, then assembly, the solve and the candidates. It then scores the candidates through
 * climbStage, runs ffd_apply and records a gated rescoring of the pose. endSpline releases only
 * the three shared buffers.
 */
#include "climb/spline_stage.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "climb/climb_module.h"
#include "climb/gclimb.h"
#include "core/aligner.h"
#include "gpu/gate.h"
#include "score/smi_module.h"

namespace pm {

using namespace climb;

namespace {

// b must be nonzero; ceilDiv(5000, 2048) = 3.
uint64_t ceilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// The image the lattice lies on: the moving one with `ffd_source`, else the fixed.
const SmiFeatureSet& latticeImage(const Aligner& a) {
  return a.featureSets[a.lattice.onMoving ? 0 : 1];
}

}  // namespace

// Side 4 gives 2·15 + 1 = 31: a point 3 rows and 3 columns away is 3·side + 3 points on, two
// parameters each, plus one for the component.
uint32_t splineBand(uint32_t side) { return 2 * (3 * side + 3) + 1; }

// Side 5 has a spacing of 0.5 half-image units, so the cap is 0.4/4 = 0.1. Sides 1 and 2 divide by
// 1.
double splineStepCap(uint32_t side) { return 0.4 / std::max<double>(double(side) - 1, 1); }

// Grows with the fourth power of stiffness, so doubling stiffness multiplies p1 by 16. Lattice
// sizes below 1 count as 1.
double splineBendingFactor(uint32_t latticeWidth, uint32_t latticeHeight, double stiffness) {
  const double w = latticeWidth, h = latticeHeight;
  const double s2 = stiffness * stiffness;
  const double twoPi2 = (2 * M_PI) * (2 * M_PI);
  return std::max(1.0, w - 1) * std::max(1.0, h - 1) * s2 * s2 /
         (std::max(1.0, w) * 0.22979087931468883 * 0.5 * std::max(1.0, h) * 0.5 * twoPi2 * twoPi2);
}

uint32_t splineChunks(uint64_t pixels, uint32_t side) {
  // A side of 0 counts as 1, so the division never divides by zero.
  const uint64_t cells = uint64_t(std::max(side, 1u)) * std::max(side, 1u);
  const uint64_t perCell = pixels / cells;
  // A 1024x1024 scanned image on a side-8 lattice has 16,384 pixels per cell, giving 8 chunks.
  return uint32_t(std::clamp<uint64_t>(ceilDiv(perCell, kSplineChunkPixels), 1, kMaxSplineChunks));
}

void bendingEnergy(uint32_t side, uint32_t width, uint32_t height, double* out) {
  const uint32_t k = side;
  // out must hold np² doubles, with np = 2·K².
  const uint64_t np = 2ull * k * k;
  // Pixel spacing of control points: K points span K − 1 intervals over width − 1 pixels; fewer
  // than 2 points count as one span.
  const double spans = double(std::max(k, 2u) - 1);
  const double hx = std::max(double(width) - 1, 1.0) / spans;
  const double hy = std::max(double(height) - 1, 1.0) / spans;
  const double area = hx * hy;
  for (uint32_t component = 0; component < 2; ++component) {
    // Pixels per half-image unit of this component.
    const double s = std::max(double(component == 0 ? width : height), 1.0) / 2;
    // Scaling by s turns half-image coefficients into pixels, which gives squared differences a
    // factor of s². Dividing by h⁴ (or hx²·hy²) turns differences into derivatives, and the area
    // integrates over the cell.
    const double along = s * s * area / (hx * hx * hx * hx);
    const double down = s * s * area / (hy * hy * hy * hy);
    // The cross derivative carries the thin-plate energy's factor 2.
    const double cross = 2 * s * s * area / (hx * hx * hy * hy);
    // x and y interleave, so point (i, j) owns parameters 2(jK+i) and 2(jK+i)+1, and the two
    // components never couple.
    auto parameter = [&](uint32_t i, uint32_t j) { return 2ull * (j * k + i) + component; };
    // weight·DᵀD for the difference D = Σ coefficient·c[index].
    auto add = [&](double weight, std::initializer_list<uint64_t> indices,
                   std::initializer_list<double> coefficients) {
      auto ci = coefficients.begin();
      for (uint64_t p : indices) {
        auto cj = coefficients.begin();
        // Adds the coefficients' outer product into R with +=, so terms sharing entries
        // accumulate.
        for (uint64_t q : indices) out[p * np + q] += weight * *ci * *cj++;
        ++ci;
      }
    };
    for (uint32_t j = 0; j < k; ++j) {
      for (uint32_t i = 0; i < k; ++i) {
        // A second difference needs both neighbours along its axis, so border points get one only
        // along the other axis.
        if (i > 0 && i + 1 < k) {
          add(along, {parameter(i - 1, j), parameter(i, j), parameter(i + 1, j)}, {1, -2, 1});
        }
        if (j > 0 && j + 1 < k) {
          add(down, {parameter(i, j - 1), parameter(i, j), parameter(i, j + 1)}, {1, -2, 1});
        }
        // One cross difference per cell, anchored at its top-left point.
        if (i + 1 < k && j + 1 < k) {
          add(cross, {parameter(i, j), parameter(i + 1, j), parameter(i, j + 1), parameter(i + 1, j + 1)},
              {1, -1, -1, 1});
        }
      }
    }
  }
}

Error beginSpline(GpuClimb& c) {
  Aligner& a = *c.aligner;
  Gpu& gpu = a.gpu;
  SplineClimb& s = c.spline;
  // The reset comes before the early return, so a climb without the spline sees on = false and
  // single chunks.
  s = SplineClimb{};
  if (!c.plan.spline) return Error::Ok;
  s.on = true;
  s.side = a.lattice.side;
  s.parameters = a.lattice.valueCount();
  const uint32_t np = s.parameters;
  const SmiFeatureSet& image = latticeImage(a);

  ClimbUniform& u = s.uniform;
  // Starts from the climb's base uniform and overrides the count, lattice size and p0/p1.
  u = c.base;
  u.n = kSplineLengths;
  u.np = np;
  u.mx = u.my = s.side;
  u.p0 = float(splineStepCap(s.side));
  u.p1 = float(splineBendingFactor(image.width, image.height, a.settings.ffd_stiffness));

  // Both live lattices are made and filled even for one direction: ffd_apply
  // writes both.
  MomentsOptions inverse;
  // Direction 0's options take the forward lattice. The inverse one lands in a local that becomes
  // direction 1's only for symmetric plans.
  if (Error e = bindLiveLattice(a.score, false, c.directions[0]); e != Error::Ok) return e;
  if (Error e = bindLiveLattice(a.score, true, inverse); e != Error::Ok) return e;
  if (c.plan.symmetric) c.directions[1] = inverse;

  // Side 8 gives 64 cells of 332 floats, 84,992 bytes.
  const uint64_t cellBytes = uint64_t(s.side) * s.side * kSplineCellFloats * sizeof(float);
  for (uint32_t d = 0; d < 2; ++d) {
    MomentsLane& l = climbLane(c, d);
    const SmiFeatureSet& scanned = climbFixed(c, d);
    // Chunks follow each direction's scanned image, so the two directions may differ.
    s.chunks[d] = splineChunks(uint64_t(scanned.width) * scanned.height, s.side);
    Error e = gpu.ensureBuffer(l.cellSums, cellBytes);
    // The chunk buffer is needed only when ffd_cells writes several partial sums per cell.
    if (e == Error::Ok && s.chunks[d] > 1) e = gpu.ensureBuffer(l.chunkSums, cellBytes * s.chunks[d]);
    if (e == Error::Ok) {
      // One pack per step length plus the live spline, np floats each, with at least 4 floats.
      e = gpu.ensureBuffer(l.latticePacks, std::max<uint64_t>(kSplinePacks * np, 4) * sizeof(float));
    }
    if (e != Error::Ok) return e;
  }
  const uint64_t square = uint64_t(np) * np;
  // Side 4 gives np = 32 and 1,024 + 32 = 1,056 floats.
  Error e = gpu.ensureBuffer(s.assembled, (square + np) * sizeof(float));
  if (e == Error::Ok) e = gpu.ensureBuffer(s.work, square * sizeof(float));
  if (e == Error::Ok) e = gpu.ensureBuffer(s.bending, square * sizeof(float));
  if (e != Error::Ok) return e;

  // R is built in double and zeroed as bendingEnergy needs, then narrowed to float. The nothrow
  // allocation turns a failed allocation into OutOfMemory instead of an exception.
  std::unique_ptr<double[]> energy(new (std::nothrow) double[square]());
  std::unique_ptr<float[]> values(new (std::nothrow) float[square]);
  if (!energy || !values) return Error::OutOfMemory;
  bendingEnergy(s.side, image.width, image.height, energy.get());
  for (uint64_t k = 0; k < square; ++k) values[k] = float(energy[k]);
  gpu.upload(s.bending.slot, values.get(), square * sizeof(float));
  return Error::Ok;
}

void recordSplineCells(GpuClimb& c, uint32_t direction) {
  Gpu& gpu = c.aligner->gpu;
  const SplineClimb& s = c.spline;
  const SmiFeatureSet& warped = climbMoving(c, direction);
  const SmiFeatureSet& scanned = climbFixed(c, direction);
  const MomentsOptions& options = c.directions[direction];
  MomentsLane& l = climbLane(c, direction);
  const uint32_t chunks = s.chunks[direction];
  // Edge weights switch bindings 12 and 13 from the feature planes to the edge planes and set
  // plane_b.
  const bool edges = options.options.edgeWeights != 0;
  SmiUniform u;
  u.w = scanned.width;
  u.h = scanned.height;
  u.n = 1;
  u.cw = warped.width;
  u.ch = warped.height;
  u.plane_b = edges ? 1 : 0;
  u.gx = u.gy = s.side;
  u.theme = options.onMoving;
  u.n_keys = chunks;
  const uint32_t cells = s.side * s.side;
  // With several chunks, partial sums go to chunkSums and ffd_cells_sum adds them into cellSums;
  // with one chunk, ffd_cells writes cellSums directly.
  smiDispatch(gpu, "ffd_cells", {chunks * cells, 1, 1}, &u,
              {bind(16, warped.features), bind(17, scanned.features),
               KernelBinding{3, l.selection.slot, 0, kSelectionPoseBytes},
               KernelBinding{10, l.selection.slot, kSelectionCoefOffset, kSelectionCoefBytes},
               bind(11, options.lattice), bind(12, edges ? warped.edge : warped.features),
               bind(13, edges ? scanned.edge : scanned.features),
               bind(4, chunks > 1 ? l.chunkSums : l.cellSums)});
  if (chunks > 1) {
    smiDispatch(gpu, "ffd_cells_sum", {uint32_t(ceilDiv(uint64_t(cells) * kSplineCellFloats, 64)), 1, 1},
                &u, {bind(1, l.chunkSums), bind(4, l.cellSums)});
  }
}

void recordSplineAssemble(GpuClimb& c) {
  const SplineClimb& s = c.spline;
  // One entry per pair of control points: side⁴ pairs, dispatched as pairs/64 rounded up.
  const uint64_t pairs = uint64_t(s.side) * s.side * s.side * s.side;
  // With a single direction, the forward cell sums stand in for the inverse ones.
  const BufferHandle& inverseSums =
      c.directionCount == 2 ? climbLane(c, 1).cellSums : climbLane(c, 0).cellSums;
  dispatchClimbGated(c.aligner->gpu, "ffd_assemble", s.uniform, {uint32_t(ceilDiv(pairs, 64)), 1, 1},
                     {bind(1, c.state), bind(6, climbLane(c, 0).cellSums), bind(7, inverseSums),
                      bind(10, s.assembled)});
}

void recordSplineSolve(GpuClimb& c) {
  const SplineClimb& s = c.spline;
  dispatchClimb(c.aligner->gpu, "ffd_solve", &s.uniform,
                {bind(1, c.state), bind(6, c.directions[0].lattice), bind(9, s.assembled),
                 bind(10, s.work), bind(12, s.bending)});
}

void recordSplineCandidates(GpuClimb& c) {
  const SplineClimb& s = c.spline;
  dispatchClimb(c.aligner->gpu, "ffd_gn_cands", &s.uniform,
                {bind(1, c.state), bind(2, climbLane(c, 0).poses), bind(3, climbLane(c, 1).poses),
                 bind(9, c.directions[0].lattice), bind(10, climbLane(c, 0).latticePacks),
                 bind(11, climbLane(c, 1).latticePacks), bind(12, s.bending),
                 bind(13, c.penalties)});
}

void recordSplineStage(GpuClimb& c) {
  Aligner& a = *c.aligner;
  Gpu& gpu = a.gpu;
  const SplineClimb& s = c.spline;
  // Cell sums for every active direction come before assembly, and each later kernel reads the
  // buffer the one before it filled.
  for (uint32_t d = 0; d < c.directionCount; ++d) recordSplineCells(c, d);
  recordSplineAssemble(c);
  recordSplineSolve(c);
  recordSplineCandidates(c);
  // Candidate t is the pose with pack t, scored less its bending penalty.
  MomentsOptions packs[2];
  for (uint32_t d = 0; d < 2; ++d) {
    // These copies point the lattice binding at the pack buffers, one pack per pose, while the
    // climb's own options stay on the live lattices.
    packs[d] = c.directions[d];
    packs[d].lattice = climbLane(c, d).latticePacks;
    packs[d].perPose = 1;
  }
  climbStage(c, kSplineLengths, KIND_SPLINE, false, false, packs);
  // Reads the picked candidate from the forward packs and binds both live lattices.
  dispatchClimbGated(gpu, "ffd_apply", s.uniform, {1, 1, 1},
                     {bind(1, c.state), bind(8, c.pick), bind(9, climbLane(c, 0).latticePacks),
                      bind(10, a.score.forwardLattice), bind(11, a.score.inverseLattice)});
  // The pose rescored with the new spline, its gradient for the next stages;
  // nothing to do when the live spline was kept.
  recordGate(gpu);
  gpu.gateIndex = S_KEPT;
  dispatchClimb(gpu, "cands_current", nullptr,
                {bind(1, c.state), bind(2, climbLane(c, 0).poses), bind(3, climbLane(c, 1).poses)});
  climbStage(c, 0, KIND_PLAIN, true);
  // Later recordings run ungated again.
  gpu.gateIndex = kNoGate;
}

void endSpline(GpuClimb& c) {
  // A climb without an aligner has nothing to release.
  if (!c.aligner) return;
  Gpu& gpu = c.aligner->gpu;
  // The lanes' buffers are not released here.
  for (BufferHandle* buffer : {&c.spline.assembled, &c.spline.work, &c.spline.bending}) {
    gpu.release(*buffer);
  }
}

}  // namespace pm
