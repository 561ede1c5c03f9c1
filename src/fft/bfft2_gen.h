// The one-pass batched FFT modules ("bfft2"): the shape of each axis of a W x H
// grid, the pipeline label and the generated WGSL. Each workgroup holds LPW whole
// lines in workgroup memory and runs every radix stage there.
#pragma once

#include <cstdint>
#include <string>

#include "core/errors.h"
#include "fft/radix.h"
#include "fft/tuning.h"

namespace pm {

inline constexpr uint32_t kRows = 0;
inline constexpr uint32_t kColumns = 1;

// One axis of a grid: rows are lines of length W (H lines per grid), columns are
// lines of length H (W lines per grid).
struct Bfft2AxisShape {
  uint32_t length = 0;  // L
  uint32_t lines = 0;   // M, lines per grid
  uint32_t linesPerWorkgroup = 1;
  uint32_t workgroupSize = 32;
  RadixList radices;
};

// Both axes of a W x H grid under a workgroup storage limit in bytes. FftTooLong
// when a line of either axis does not fit (checked before anything else),
// DeviceLimit for a grid beyond u32 indices, then NotFactorizable for a length with
// a prime factor above 13.
Error shapeBfft2(uint32_t width, uint32_t height, uint32_t workgroupStorage,
                 const FftTuning& tuning, Bfft2AxisShape shapes[2]);

// A power of two below the limit (0: 1 for rows, 4 for columns) that divides the
// line count, doubled only while the doubled lines still fit the storage.
uint32_t bfft2LinesPerWorkgroup(uint32_t axis, uint32_t length, uint32_t lines,
                                uint32_t workgroupStorage, uint32_t limit);
// The tuned size when nonzero, else a size that grows with the line length.
uint32_t bfft2WorkgroupSize(uint32_t axis, uint32_t length, uint32_t tuned);

// "bfft2/L/M/axis/LPW/wg/f|i/b|g": every value that changes the module text.
std::string bfft2Label(const Bfft2AxisShape& shape, uint32_t axis, bool inverse,
                       bool mergeRadix);

// The radix stages, in place in the workgroup array `sa` (Stockham order).
void emitBfft2Stages(std::string& text, uint32_t length, const RadixList& radices,
                     uint32_t workgroupSize, double sign, uint32_t linesPerWorkgroup,
                     uint32_t lineStride);

// The whole module of one axis and direction of a W x H grid.
std::string emitBfft2Module(uint32_t width, uint32_t height, uint32_t axis,
                            const Bfft2AxisShape& shape, bool inverse);

}  // namespace pm
