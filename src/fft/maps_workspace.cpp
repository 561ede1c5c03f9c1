#include "fft/maps_workspace.h"

namespace pm {

void releaseMapBuffers(Gpu& gpu, MapWorkspace& maps) {
  for (BufferHandle* buffer :
       {&maps.movingCanvas, &maps.fixedCanvas, &maps.resample, &maps.movingSpectrum,
        &maps.fixedSpectrum, &maps.product, &maps.correlationPlanes, &maps.map,
        &maps.movingLogPolar, &maps.fixedLogPolar, &maps.inverseMap, &maps.finalMap,
        &maps.nccGrids[0], &maps.nccGrids[1]}) {
    gpu.release(*buffer);
  }
  maps.nccGridSize = 0;
}

void releaseMapWorkspace(Gpu& gpu, MapWorkspace& maps) {
  releaseMapBuffers(gpu, maps);
  releaseBfft2PlanCache(maps.plans, gpu);
  releaseFftPlanCache(maps.nccPlans, gpu);
  releaseFftTransfers(maps.transfers, gpu);
}

}  // namespace pm
