#include "fft/maps_ncc.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/aligner.h"
#include "fft/maps_grid.h"
#include "fft/maps_shift.h"
#include "fft/maps_stacks.h"
#include "image/canvas.h"
#include "image/engine.h"
#include "image/prepare.h"
#include "score/ncc.h"

namespace pm {
namespace {

constexpr uint32_t kReduceGroups = 64;
constexpr uint32_t kReduceLanes = 256;  // per workgroup
constexpr double kReduceTreeLevels = 8;  // the lanes are summed pairwise
constexpr uint64_t kPartialBytes = 4 * kReduceGroups;  // one reduction's 64 partials
// Where each reduction's partials go in the NCC moments buffer (a multiple of
// every device's storage offset alignment, which is at most 256).
constexpr uint64_t kSumSlot[2] = {0, kPartialBytes};
constexpr uint64_t kEnergySlot[2] = {2 * kPartialBytes, 3 * kPartialBytes};
constexpr double kMaxNcc = 1.5;
constexpr double kMinNormaliser = 1e-12;

enum ReduceMode : uint32_t { kCellSum = 0, kGridEnergy = 1 };

double sumPartials(const float* partials) {
  double sum = 0.0;
  for (uint32_t g = 0; g < kReduceGroups; ++g) sum += double(partials[g]);
  return sum;
}

// Both grids grow together to h x h complex cells; a smaller h reuses them.
Error ensureNccGrids(Gpu& gpu, MapWorkspace& maps, uint32_t h) {
  if (maps.nccGrids[0].slot != 0 && maps.nccGrids[1].slot != 0 && h <= maps.nccGridSize) {
    return Error::Ok;
  }
  for (BufferHandle& grid : maps.nccGrids) gpu.release(grid);
  maps.nccGridSize = 0;
  for (BufferHandle& grid : maps.nccGrids) {
    if (Error e = makeBindableBuffer(gpu, 8ull * h * h, grid); e != Error::Ok) return e;
  }
  maps.nccGridSize = h;
  return Error::Ok;
}

}  // namespace

bool withoutContrast(double energy, double cells, double mean) {
  // A constant grid's cells come back off its mean by the rounding of the f32
  // cell sum (a step per value a lane adds, one per tree level), of the mean's
  // f32 copy and of the bilinear blend, each at most a unit in the last place
  // of the mean.
  const double count = std::max(cells, 1.0);
  const double laneSteps = std::ceil(count / (double(kReduceLanes) * kReduceGroups));
  const double steps = laneSteps + kReduceTreeLevels + 2;
  const double level = std::max(std::fabs(mean), double(std::numeric_limits<float>::min()));
  const double unit = 0x1p-23 * level;
  return !(energy / count > (steps * unit) * (steps * unit));
}

Error nccShiftMap(Aligner& aligner, const double pose[9], float* map, uint64_t capacity,
                  PmShiftMapResult& result) {
  if (Error e = checkPose(pose); e != Error::Ok) return e;
  if (Error e = ensurePrepared(aligner); e != Error::Ok) return e;
  const ImageRecord& moving = aligner.images[0];
  const ImageRecord& fixed = aligner.images[1];
  const CanvasBounds bounds =
      canvasBounds(pose, moving.width, moving.height, fixed.width, fixed.height);
  if (!(footprintOnCanvas(pose, moving.width, moving.height, bounds) > 0)) return Error::NoOverlap;
  const NccGrid grid =
      nccMapGrid(bounds.width, bounds.height, mapLimitsOf(aligner.gpu, aligner.smi));
  const uint32_t h = grid.h;
  const uint64_t cells = uint64_t(h) * h;
  if (map && capacity < cells) return Error::MapTooSmall;

  Gpu& gpu = aligner.gpu;
  MapWorkspace& maps = aligner.maps;
  CanvasGeometry geometry;
  if (Error e = renderCanvas(aligner, pose, 0, geometry); e != Error::Ok) return e;
  if (Error e = ensureCanvasBuffers(aligner, geometry.width, geometry.height); e != Error::Ok) {
    return e;
  }
  if (Error e = ensureNccGrids(gpu, maps, h); e != Error::Ok) return e;
  if (Error e = gpu.ensureBuffer(aligner.ncc.moments, kNccMomentsBytes); e != Error::Ok) return e;
  const FftPlan* plan = nullptr;
  if (Error e = cachedFftPlan(maps.nccPlans, gpu, h, plan); e != Error::Ok) return e;

  const BufferHandle& moments = aligner.ncc.moments;
  const auto pack = [&](uint32_t side, double mean) {
    NccUniform u;
    u.src_w = geometry.width;
    u.src_h = geometry.height;
    u.n = h;
    u.cw = grid.cw;
    u.ch = grid.ch;
    u.mean = float(mean);
    dispatchNcc(gpu, "pack", (h + 7) / 8, (h + 7) / 8, u,
                {KernelBinding{1, aligner.ncc.canvasCopies[side].slot, 0, 0},
                 KernelBinding{3, maps.nccGrids[side].slot, 0, 0}});
  };
  const auto reduce = [&](uint32_t side, ReduceMode mode, uint64_t slot) {
    NccUniform u;
    u.src_w = u.src_h = 1;
    u.n = h;
    u.cw = grid.cw;
    u.ch = grid.ch;
    u.mode = mode;
    dispatchNcc(gpu, "reduce_spec", kReduceGroups, 1, u,
                {KernelBinding{1, maps.nccGrids[side].slot, 0, 0},
                 KernelBinding{3, moments.slot, slot, kPartialBytes}});
  };

  // Means of the cells, both grids in one round trip.
  float sums[2][kReduceGroups];
  for (uint32_t side = 0; side < 2; ++side) {
    pack(side, 0.0);
    reduce(side, kCellSum, kSumSlot[side]);
  }
  gpu.readBack(moments.slot, kSumSlot[0], sums, sizeof sums);
  if (Error e = gpu.sync(); e != Error::Ok) return e;
  const double blockCells = double(grid.cw) * grid.ch;
  const double means[2] = {sumPartials(sums[0]) / blockCells, sumPartials(sums[1]) / blockCells};

  // Mean-free grids, their energies and the correlation, read back together.
  float energies[2][kReduceGroups];
  for (uint32_t side = 0; side < 2; ++side) {
    pack(side, means[side]);
    reduce(side, kGridEnergy, kEnergySlot[side]);
  }
  for (uint32_t side = 0; side < 2; ++side) {
    if (Error e = runFft2(*plan, gpu, maps.nccGrids[side], kForward, 1); e != Error::Ok) return e;
  }
  NccUniform product;
  product.n = h;
  const WorkgroupCounts flat = Gpu::flat(uint32_t(cells));
  dispatchNcc(gpu, "cmul", flat.x, flat.y, product,
              {KernelBinding{2, maps.nccGrids[1].slot, 0, 0},
               KernelBinding{3, maps.nccGrids[0].slot, 0, 0}});
  if (Error e = runFft2(*plan, gpu, maps.nccGrids[0], kInverse, 1); e != Error::Ok) return e;
  std::vector<float> correlation(2 * cells);
  gpu.readBack(moments.slot, kEnergySlot[0], energies, sizeof energies);
  gpu.readBack(maps.nccGrids[0].slot, 0, correlation.data(), 8 * cells);
  if (Error e = gpu.sync(); e != Error::Ok) return e;

  const double energyA = std::max(sumPartials(energies[0]), 0.0);
  const double energyB = std::max(sumPartials(energies[1]), 0.0);
  const bool flat0 = withoutContrast(energyA, blockCells, means[0]);
  const bool flat1 = withoutContrast(energyB, blockCells, means[1]);
  const double normaliser = std::max(std::sqrt(energyA) * std::sqrt(energyB), kMinNormaliser);
  std::vector<float> values(cells, 0.0f);
  uint64_t best = cells;  // the first maximum; NaN never wins
  if (!flat0 && !flat1) {
    for (uint64_t i = 0; i < cells; ++i) {
      values[i] = float(std::clamp(double(correlation[2 * i]) / normaliser, -kMaxNcc, kMaxNcc));
      if (!std::isnan(values[i]) && (best == cells || values[i] > values[best])) best = i;
    }
  }
  if (best == cells) best = 0;
  if (map) std::copy(values.begin(), values.end(), map);

  result = PmShiftMapResult{};
  result.map_w = result.map_h = h;
  result.cells_x = grid.cw;
  result.cells_y = grid.ch;
  result.canvas_w = geometry.width;
  result.canvas_h = geometry.height;
  result.origin_x = geometry.origin_x;
  result.origin_y = geometry.origin_y;
  result.peak_index = uint32_t(best);
  result.shift_x = double(geometry.width) / grid.cw * double(signedLag(uint32_t(best % h), h));
  result.shift_y = double(geometry.height) / grid.ch * double(signedLag(uint32_t(best / h), h));
  result.peak = std::isnan(values[best]) ? 0.0 : values[best];
  result.zero_lag = values[0];
  return Error::Ok;
}

}  // namespace pm
