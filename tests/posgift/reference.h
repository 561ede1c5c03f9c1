// f64 references of POS-GIFT detection, written from the definitions: the padded
// spectrum by a direct DFT, the log-Gabor filters, phase congruency with its noise
// threshold, the ring maps' Gaussian blur and the descriptor of a keypoint.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "features/pos/pos_gift.h"

namespace pm::test {

using Complex = std::complex<double>;

// The 2-D DFT of an n x n grid (row-major), unscaled forward or scaled by 1/n²
// inverse, as two passes of direct 1-D DFTs.
std::vector<Complex> dft2(const std::vector<Complex>& grid, uint32_t n, bool inverse);

// The log-Gabor filter of scale s and orientation o on an n x n frequency grid.
std::vector<double> logGabor(uint32_t n, uint32_t s, uint32_t o, const PosGiftSettings& settings,
                             const PosGiftStructure& structure);

// What phase congruency makes of a w x h image.
struct PhaseCongruency {
  std::vector<double> channels;   // NO planes: amplitude sums over the scales
  std::vector<double> threshold;  // per orientation
  std::vector<double> map;        // the map (its minimum moment with the corner map)
  // responses[o * NS + s]: the complex w x h response of filter (s, o)
  std::vector<std::vector<Complex>> responses;
};
PhaseCongruency phaseCongruency(const std::vector<float>& image, uint32_t w, uint32_t h,
                                const PosGiftSettings& settings, const PosGiftStructure& structure);

// One plane blurred like a ring map: `taps` Gaussian taps of sigma `sigma`
// centred on tap (taps + 1) / 2 - 1, zero outside, over the full weight sum.
std::vector<double> ringBlur(const std::vector<double>& plane, uint32_t w, uint32_t h,
                             uint32_t taps, double sigma);

// The upright descriptor (DLEN values) of 1-based level pixel (x, y) sampled on
// ring maps of `channels` (NO planes w x h).
std::vector<double> uprightDescriptor(const std::vector<double>& channels, uint32_t w, uint32_t h,
                                      int32_t x, int32_t y, const PosGiftSettings& settings,
                                      const PosGiftStructure& structure);

}  // namespace pm::test
