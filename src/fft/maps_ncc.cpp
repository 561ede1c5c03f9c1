#include "fft/maps_ncc.h"

#include "core/aligner.h"
#include "fft/maps_correlation.h"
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
constexpr uint64_t kPartialBytes = 4 * kReduceGroups;  // one reduction's 64 partials
// Where each reduction's partials go in the NCC moments buffer (a multiple of
// every device's storage offset alignment, which is at most 256); the kernels
// that read them know the same places.
constexpr uint64_t kSumSlot[2] = {0, kPartialBytes};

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
  const KernelBinding momentsBinding{4, moments.slot, 0, 0};
  NccUniform u;
  u.src_w = geometry.width;
  u.src_h = geometry.height;
  u.n = h;
  u.cw = grid.cw;
  u.ch = grid.ch;

  // Both grids, their means, the mean-free grids and their energies, all on the
  // device: the means never come back to the host.
  for (uint32_t side = 0; side < 2; ++side) {
    dispatchNcc(gpu, "pack", (h + 7) / 8, (h + 7) / 8, u,
                {KernelBinding{1, aligner.ncc.canvasCopies[side].slot, 0, 0},
                 KernelBinding{3, maps.nccGrids[side].slot, 0, 0}});
    dispatchNcc(gpu, "cell_sum", kReduceGroups, 1, u,
                {KernelBinding{1, maps.nccGrids[side].slot, 0, 0},
                 KernelBinding{3, moments.slot, kSumSlot[side], kPartialBytes}});
  }
  for (uint32_t side = 0; side < 2; ++side) {
    NccUniform center = u;
    center.mode = side;
    dispatchNcc(gpu, "center_energy", kReduceGroups, 1, center,
                {KernelBinding{3, maps.nccGrids[side].slot, 0, 0}, momentsBinding});
  }
  dispatchNcc(gpu, "map_normaliser", 1, 1, u, {momentsBinding});

  // The correlation, normalised into grid 1 (free once the product is formed),
  // and its peak: only the peak record and, when asked for, the map come back.
  for (uint32_t side = 0; side < 2; ++side) {
    if (Error e = runFft2(*plan, gpu, maps.nccGrids[side], kForward, 1); e != Error::Ok) return e;
  }
  const WorkgroupCounts flat = Gpu::flat(uint32_t(cells));
  dispatchNcc(gpu, "cmul", flat.x, flat.y, u,
              {KernelBinding{2, maps.nccGrids[1].slot, 0, 0},
               KernelBinding{3, maps.nccGrids[0].slot, 0, 0}});
  if (Error e = runFft2(*plan, gpu, maps.nccGrids[0], kInverse, 1); e != Error::Ok) return e;
  dispatchNcc(gpu, "normalise", flat.x, flat.y, u,
              {KernelBinding{1, maps.nccGrids[0].slot, 0, 0},
               KernelBinding{2, moments.slot, 0, 0},
               KernelBinding{3, maps.nccGrids[1].slot, 0, 0}});
  findMapPeak(aligner.smi, maps.nccGrids[1], h, h);
  MapPeakRecord& record = maps.peakRecord;
  gpu.readBack(aligner.smi.peak.slot, 0, &record.peak, 16);
  if (map) gpu.readBack(maps.nccGrids[1].slot, 0, map, 4 * cells, Delivery::OnSuccess);
  if (Error e = gpu.sync(); e != Error::Ok) return e;
  // No lag wins only when every value is NaN: the first lag, valued 0.
  const bool found = record.index < cells;
  const uint64_t best = found ? record.index : 0;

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
  result.peak = found ? record.peak : 0.0;
  result.zero_lag = record.zeroLag;
  return Error::Ok;
}

}  // namespace pm
