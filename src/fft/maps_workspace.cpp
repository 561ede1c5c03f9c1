/*
 * Frees a map workspace's GPU state: one walk over its fourteen buffer handles either releases or
 * discards each buffer, and releaseMapWorkspace also frees the plan caches and host-transform
 * state.
 */
#include "fft/maps_workspace.h"

namespace pm {

namespace {

template <class Drop>
void dropMapBuffers(MapWorkspace& maps, Drop drop) {
  for (BufferHandle* buffer :
       {&maps.movingCanvas, &maps.fixedCanvas, &maps.resample, &maps.movingSpectrum,
        &maps.fixedSpectrum, &maps.product, &maps.correlationPlanes, &maps.map,
        &maps.movingLogPolar, &maps.fixedLogPolar, &maps.inverseMap, &maps.finalMap,
        &maps.nccGrids[0], &maps.nccGrids[1]}) {
    drop(*buffer);
  }
  // The grid size goes back to 0 together with the grids, so it never describes grids that were
  // freed.
  maps.nccGridSize = 0;
}

}  // namespace

void releaseMapBuffers(Gpu& gpu, MapWorkspace& maps) {
  dropMapBuffers(maps, [&gpu](BufferHandle& buffer) { gpu.release(buffer); });
}

void discardMapBuffers(Gpu& gpu, MapWorkspace& maps) {
  dropMapBuffers(maps, [&gpu](BufferHandle& buffer) { gpu.discard(buffer); });
}

void releaseMapWorkspace(Gpu& gpu, MapWorkspace& maps) {
  releaseMapBuffers(gpu, maps);
  releaseBfft2PlanCache(maps.plans, gpu);
  releaseFftPlanCache(maps.nccPlans, gpu);
  releaseFftTransfers(maps.transfers, gpu);
}

}  // namespace pm
