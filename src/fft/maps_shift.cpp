/*
 * Builds the translation map of a pose and reads it back. mapParamsFromSettings turns the
 * aligner's settings into map parameters. shiftMap checks the pose, the overlap and the caller's
 * capacity, using the same grid that shiftMapGridFor gives shiftMapCore, before any GPU work. It
 * then puts both stacks on the canvas and has shiftMapCore pack them into m x l spectra over cw x
 * ch cells, correlate them and record the peak. Finally it reads the peak and area blocks, then
 * the map only when a lag was scored, and converts the peak's column and row into a shift in
 * canvas pixels.
 */
#include "fft/maps_shift.h"

#include <cmath>

#include "core/aligner.h"
#include "core/pose.h"
#include "fft/maps_stacks.h"
#include "image/prepare.h"

namespace pm {
namespace {

constexpr uint32_t kMinOverlapCells = 12;

// The least overlap weight a lag needs: 12 cells, or the fraction min_overlap of
// the block when that is more.
uint32_t minOverlapCells(double fraction, uint32_t cw, uint32_t ch) {
  // A fraction that is zero, negative or NaN falls back to 12 cells.
  if (!(fraction > 0)) return kMinOverlapCells;
  // The cap keeps the uint32_t conversion in range. For example, fraction 0.25 on a 64 x 48 cell
  // block gives 768 cells.
  const double cells = std::floor(std::min(fraction * cw * ch, 4.0e9));
  return cells > kMinOverlapCells ? uint32_t(cells) : kMinOverlapCells;
}

}  // namespace

MapParams mapParamsFromSettings(const Settings& settings) {
  MapParams params;
  params.min_overlap = settings.min_overlap;
  // Every other metric, smi_edge included, scores as SMI.
  params.kind = settings.metric == Metric::e4     ? MapScore::e4
                : settings.metric == Metric::lmax ? MapScore::lmax
                                                  : MapScore::smi;
  params.map_res = settings.map_res;
  params.exact = settings.exact;
  params.calibrated = settings.calibrated;
  // smi_edge differs from SMI only by weighting the stacks with the edge plane.
  params.edge = settings.metric == Metric::smi_edge;
  return params;
}

ShiftGrid shiftMapGridFor(const SmiContext& smi, const CanvasBounds& canvas,
                          const MapParams& params) {
  const PlanePairTable& table = smi.pairTables[mapTableIndex(params, smi.smiFeatures)];
  return shiftMapGrid(canvas.width, canvas.height, params.map_res, table.correlationPlanes,
                      mapLimitsOf(*smi.gpu, smi));
}

Error shiftMapCore(SmiContext& smi, MapWorkspace& maps, const CanvasBounds& canvas,
                   const MapParams& params, ShiftMapLayout& layout) {
  Gpu& gpu = *smi.gpu;
  const uint32_t tableIndex = mapTableIndex(params, smi.smiFeatures);
  const PlanePairTable& table = smi.pairTables[tableIndex];
  const ShiftGrid grid = shiftMapGridFor(smi, canvas, params);
  // Filled in before any step that can fail.
  layout = ShiftMapLayout{grid, canvas, params.exact, params.usesCalibrated()};

  const Bfft2Plan* plan = nullptr;
  if (Error e = getFftPlan(maps.plans, gpu, grid.m, grid.l, plan, true); e != Error::Ok) return e;
  if (Error e = ensureMapBuffers(gpu, maps, grid.m, grid.l, table); e != Error::Ok) return e;
  const uint64_t cells = uint64_t(grid.m) * grid.l;
  if (Error e = growBindableBuffer(gpu, 4 * cells, maps.map); e != Error::Ok) return e;

  // Default parameters: a plain grid, with no log-polar resampling.
  const LogPolarParams plain;
  const CanvasStorage storage = canvasStorage(maps, canvas);
  const struct {
    const BufferHandle& stack;
    const BufferHandle& spectra;
  } sides[] = {{maps.fixedCanvas, maps.fixedSpectrum}, {maps.movingCanvas, maps.movingSpectrum}};
  for (const auto& side : sides) {
    // The source is the canvas as stored, sampled into grid.cw x grid.ch cells within an m x l
    // transform.
    if (Error e = packStacks(gpu, maps, side.stack, storage.width, storage.height, grid.m, grid.l,
                             grid.cw, grid.ch, side.spectra, table, *plan, plain);
        e != Error::Ok) {
      return e;
    }
  }
  // Only the width is used. With a canvas 1024 wide over 128 cells, pitch = 8, so the weight
  // passed is 1/64.
  const double pitch = double(canvas.width) / grid.cw;  // canvas pixels per cell
  if (Error e = correlatePlanes(smi, maps, grid.m, grid.l, tableIndex, params,
                                minOverlapCells(params.min_overlap, grid.cw, grid.ch), plain,
                                1.0 / (pitch * pitch), maps.map, *plan);
      e != Error::Ok) {
    return e;
  }
  findMapPeak(smi, maps.map, grid.m, grid.l);
  return Error::Ok;
}

Error checkPose(const double* pose) {
  // A missing or non-finite pose is InvalidArgument.
  return pose && poseFinite(pose) ? Error::Ok : Error::InvalidArgument;
}

Error shiftMap(Aligner& aligner, const double pose[9], const MapParams& params, float* map,
               uint64_t capacity, PmShiftMapResult& result) {
  if (Error e = checkPose(pose); e != Error::Ok) return e;
  if (Error e = ensurePrepared(aligner); e != Error::Ok) return e;
  SmiFeatureSet& moving = aligner.featureSets[0];
  SmiFeatureSet& fixed = aligner.featureSets[1];
  const CanvasBounds bounds =
      canvasBounds(pose, moving.width, moving.height, fixed.width, fixed.height);
  // A NaN footprint fails this test too.
  if (!(footprintOnCanvas(pose, moving.width, moving.height, bounds) > 0)) return Error::NoOverlap;
  // The grid comes from the same canvas that stackOnCanvas will compute, so this size check
  // matches the map shiftMapCore makes.
  const ShiftGrid grid = shiftMapGridFor(aligner.smi, bounds, params);
  const uint64_t cells = uint64_t(grid.m) * grid.l;
  if (map && capacity < cells) return Error::MapTooSmall;

  MapWorkspace& maps = aligner.maps;
  CanvasBounds canvas;
  if (Error e = stackOnCanvas(aligner.smi, maps, moving, fixed, pose, params.edge, canvas);
      e != Error::Ok) {
    return e;
  }
  ShiftMapLayout layout;
  if (Error e = shiftMapCore(aligner.smi, maps, canvas, params, layout); e != Error::Ok) return e;
  Gpu& gpu = aligner.gpu;
  MapPeakRecord& record = maps.peakRecord;
  gpu.readBack(aligner.smi.peak.slot, 0, &record.peak, 16);
  // The overlap area is a separate 16-byte block.
  gpu.readBack(aligner.smi.area.slot, 0, record.area, 16);
  if (Error e = gpu.sync(); e != Error::Ok) return e;
  // No lag with the overlap a score needs: a map of zeros would pass for "the
  // pose is right". The caller's map is read only once the call has an answer.
  if (record.index >= cells) return Error::NoOverlap;
  if (map) {
    gpu.readBack(maps.map.slot, 0, map, 4 * cells);
    if (Error e = gpu.sync(); e != Error::Ok) return e;
    zeroUnscoredCells(map, cells);
  }

  result = PmShiftMapResult{};
  result.map_w = grid.m;
  result.map_h = grid.l;
  result.cells_x = grid.cw;
  result.cells_y = grid.ch;
  result.canvas_w = canvas.width;
  result.canvas_h = canvas.height;
  result.origin_x = canvas.origin_x;
  result.origin_y = canvas.origin_y;
  result.peak_index = record.index;
  const double pitchX = double(canvas.width) / grid.cw, pitchY = double(canvas.height) / grid.ch;
  // Column index % m, row index / m. With pitchX = 8 and m = 128, column 126 is lag -2, a shift of
  // -16 canvas pixels.
  result.shift_x = pitchX * double(signedLag(record.index % grid.m, grid.m));
  result.shift_y = pitchY * double(signedLag(record.index / grid.m, grid.l));
  result.peak = record.peak;
  result.zero_lag = scoredCell(record.zeroLag);
  // Only the first area value is reported.
  result.corr_area = record.area[0];
  result.exact = layout.exact ? 1 : 0;
  result.calibrated = layout.calibrated ? 1 : 0;
  return Error::Ok;
}

}  // namespace pm
