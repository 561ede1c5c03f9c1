// The NCC shift map: both prepared images drawn on the canvas of a pose,
// resampled onto a square cell grid with their means removed, correlated by FFT
// and normalised on the host by the product of the two grids' energies. The value
// of lag t is Σ a(c + t)·b(c) / sqrt(E_A·E_B) over the cells (indices modulo the
// grid): a global normalisation, so values away from full overlap shrink.
#pragma once

#include <cstdint>

#include "core/errors.h"
#include "pelmor.h"

namespace pm {

struct Aligner;

// The NCC map of a pose, read back: the result, and the h x h map into `map` when
// it is not NULL (MapTooSmall below h² floats, before any work). A grid without
// contrast (a flat image) gives a map of zeros.
Error nccShiftMap(Aligner& aligner, const double pose[9], float* map, uint64_t capacity,
                  PmShiftMapResult& result);

// Whether a grid of `cells` cells averaging `mean`, with energy Σ(v − mean)², has
// no contrast: a variance no larger than the f32 rounding of a constant grid can
// leave, some ten units in the last place of the mean squared (near 2e-12 of the
// squared level).
bool withoutContrast(double energy, double cells, double mean);

}  // namespace pm
