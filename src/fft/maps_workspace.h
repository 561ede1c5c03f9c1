// The aligner's dense-map workspace: the buffers every map grows and keeps (canvas
// stacks, spectra, products, correlation planes, maps, log-polar stacks, the NCC
// grids), the FFT plans by size and the record a map's peak is read back into.
#pragma once

#include <cstdint>

#include "fft/bfft2.h"
#include "fft/fft2.h"
#include "gpu/gpu.h"

namespace pm {

// The peak buffer's 16 bytes and the correlation-area buffer's first word, as
// one map read them back.
struct MapPeakRecord {
  float peak = 0;
  uint32_t index = 0;  // 0xFFFFFFFF: no peak
  float zeroLag = 0;
  uint32_t unused = 0;
  float area[4] = {};
};

struct MapWorkspace {
  // The moving stack warped by the pose and the fixed stack pasted, five planes
  // of the canvas each.
  BufferHandle movingCanvas;
  BufferHandle fixedCanvas;
  // Plane correlation on an m x l grid.
  BufferHandle resample;           // 5 planes of m·l f32
  BufferHandle movingSpectrum;     // ⌈K/2⌉ complex planes of m·l
  BufferHandle fixedSpectrum;
  BufferHandle product;            // a batch of product planes (complex, m·l)
  BufferHandle correlationPlanes;  // P planes of m·l f32
  BufferHandle map;                // the shift map or the forward roto-scale map
  Bfft2PlanCache plans;
  // Roto-scale maps.
  BufferHandle movingLogPolar;  // 5 planes of n·n_λ f32
  BufferHandle fixedLogPolar;
  BufferHandle inverseMap;
  BufferHandle finalMap;
  // NCC maps: two square complex grids of nccGridSize cells a side.
  BufferHandle nccGrids[2];
  uint32_t nccGridSize = 0;
  FftPlanCache nccPlans;
  // Transforms of host data (pm_fft2).
  FftTransfers transfers;
  // The most pixels a stored canvas stack keeps a side (see canvasStorage);
  // tests lower it to store small canvases coarsely.
  uint32_t storedCanvasSide = 2048;

  MapPeakRecord peakRecord;
};

// The grown buffers (the maps make them again at their next size); the plans stay.
void releaseMapBuffers(Gpu& gpu, MapWorkspace& maps);
// The same, destroyed rather than kept idle for requests of their sizes.
void discardMapBuffers(Gpu& gpu, MapWorkspace& maps);
void releaseMapWorkspace(Gpu& gpu, MapWorkspace& maps);

}  // namespace pm
