// The shift map: the pair of feature stacks on the canvas of a pose scored for
// every translation of the moving stack at once, on a coarse cell grid, with the
// best lag converted to a shift in canvas pixels.
#pragma once

#include <cstdint>

#include "core/errors.h"
#include "fft/maps_correlation.h"
#include "fft/maps_grid.h"
#include "fft/maps_workspace.h"
#include "image/canvas.h"
#include "pelmor.h"

namespace pm {

struct Aligner;
struct Settings;

struct ShiftMapLayout {
  ShiftGrid grid;
  CanvasBounds canvas;
  bool exact = false;
  bool calibrated = false;  // kind SMI, exact and calibrated
};

// The map parameters the settings ask for: kind from `metric` (e4, lmax, else
// SMI), edge weights under smi_edge, exact, calibrated, min_overlap, map_res.
MapParams mapParamsFromSettings(const Settings& settings);

// The grid shiftMapCore uses for a canvas.
ShiftGrid shiftMapGridFor(const SmiContext& smi, const CanvasBounds& canvas,
                          const MapParams& params);

// Records the shift map of the canvas stacks (filled for `canvas`) into the
// workspace's map buffer and its peak into the context's peak buffer; both are
// valid after the next sync and overwritten by the next map. FftTooLong,
// NotFactorizable, DeviceLimit or OutOfMemory when the grid cannot be had.
Error shiftMapCore(SmiContext& smi, MapWorkspace& maps, const CanvasBounds& canvas,
                   const MapParams& params, ShiftMapLayout& layout);

// Checks shared by the map exports: the pose is given and finite.
Error checkPose(const double* pose);

// The whole shift map of a pose, read back: the result, and the map into `map`
// when it is not NULL (MapTooSmall below m·l floats, before any work).
Error shiftMap(Aligner& aligner, const double pose[9], const MapParams& params, float* map,
               uint64_t capacity, PmShiftMapResult& result);

// The signed lag of a map column or row: above half the size it stands for the
// negative one.
inline int64_t signedLag(uint32_t index, uint32_t size) {
  return index > size / 2 ? int64_t(index) - int64_t(size) : int64_t(index);
}

}  // namespace pm
