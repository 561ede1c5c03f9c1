// The NCC shift map: both prepared images drawn on the canvas of a pose,
// resampled onto a square cell grid with their means removed, correlated by FFT
// and normalised by the product of the two grids' energies, all on the device;
// only the peak and the map come back. The value
// of lag t is Σ a(c + t)·b(c) / sqrt(E_A·E_B) over the cells (indices modulo the
// grid): a global normalisation, so values away from full overlap shrink.
#pragma once

#include <cstdint>

#include "core/errors.h"
#include "pelmor.h"

namespace pm {

struct Aligner;

// The NCC map of a pose, read back: the result, and the h x h map into `map` when
// it is not NULL (MapTooSmall below h² floats, before any work; the map is
// written only by a call that succeeds). A grid without contrast (a flat image),
// one whose deviation from its mean is no more than the f32 rounding of a
// constant grid can leave, gives a map of zeros.
Error nccShiftMap(Aligner& aligner, const double pose[9], float* map, uint64_t capacity,
                  PmShiftMapResult& result);

}  // namespace pm
