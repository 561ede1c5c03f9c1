// The roto-scale map: both canvas stacks resampled on a log-polar grid about a
// centre (angle along x, log-radius along y), so that a rotation becomes a
// circular shift along x and a scaling a shift along y, scored for every such
// shift by plane correlation weighted with the polar area element; optionally
// averaged with the map of the inverse pose, and masked to a range of scales.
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

struct RsMapLayout {
  RsGrid grid;
  double centreX = 0;  // 0-based canvas pixels
  double centreY = 0;
  CanvasBounds canvas;
  bool calibrated = false;  // kind SMI, exact and calibrated
};

// Records the roto-scale map of the canvas stacks (filled for `canvas`) about
// (centreX, centreY), 1-based pixels of the canvas's reference image, into `map`
// (grown to n² f32). No peak. FftTooLong, NotFactorizable, DeviceLimit or
// OutOfMemory when the grid cannot be had.
Error rsMapCore(SmiContext& smi, MapWorkspace& maps, const CanvasBounds& canvas, double centreX,
                double centreY, OptionalRadius r0, OptionalRadius r1, const MapParams& params,
                BufferHandle& map, RsMapLayout& layout);

// Whether a row of an n-row map with log-scale step dLambda lies within
// [ln rsSmin, ln rsSmax] (ln 0.2 and ln 5 for bounds that are not positive).
bool anyScaleRowKept(uint32_t n, double dLambda, double rsSmin, double rsSmax);

// Records the final map (the workspace's final map buffer) and its peak into the
// context's peak buffer: the forward map, averaged with `inverse` at the opposite
// lag when it is given (only the scale lag is mirrored for a pose that does not
// keep orientation; a lag without a score in one direction counts as 0 there),
// rows whose log-scale lies outside [ln rsSmin, ln rsSmax] set to kNoCell.
// InvalidArgument, before anything is recorded, when no row lies inside.
Error finishRsMap(SmiContext& smi, MapWorkspace& maps, const BufferHandle& forward,
                  const BufferHandle* inverse, bool keepsOrientation, double dLambda, uint32_t n,
                  double rsSmin, double rsSmax);

// The whole roto-scale map of a pose, read back into the result and into each
// array that is not NULL (n² floats each).
Error rsMap(Aligner& aligner, const double pose[9], const double* centre, bool symmetric,
            PmRsMapResult& result, float* finalMap, float* forward, float* inverse);

}  // namespace pm
