// The four-step FFT modules: a length N splits as len0·len1 so that each pass
// keeps only short sub-lines in workgroup memory. Pass 0 runs DFTs of len0 and
// multiplies by N-point twiddles; pass 1 runs DFTs of len1 into natural order.
#pragma once

#include <cstdint>
#include <string>

#include "core/errors.h"
#include "fft/radix.h"

namespace pm {

// Above this product of the split and the length, a larger split no longer pays.
inline constexpr uint64_t kFft4SplitBound = 262144;
// The largest split length while the four-step route is forced.
inline constexpr uint32_t kFft4ForcedMaxLength = 64;

struct Fft4Split {
  uint32_t len0 = 0;  // N / len1, the DFT length of pass 0
  uint32_t len1 = 0;  // the chosen divisor, the DFT length of pass 1 (len1 <= len0)
};

// The largest divisor c (c·c <= N) whose two lengths fit the workgroup storage at
// 16 bytes a point with c·N below the bound, or the smallest fitting one when
// none lies below it. Forced splits keep both lengths within 64. FftTooLong when
// N < 4 or nothing fits.
Error chooseFft4Split(uint32_t n, uint32_t workgroupStorage, bool forced, Fft4Split& split);

struct Fft4PassShape {
  uint32_t length = 0;  // L, len0 or len1
  uint32_t linesPerWorkgroup = 1;
  uint32_t workgroupSize = 32;
  RadixList radices;
  bool registersOnly = false;  // each invocation holds one whole line
};

// Radices, lines per workgroup (the largest power of two up to 64 whose two
// ping-pong arrays fit) and workgroup size of one pass. NotFactorizable.
Error shapeFft4Pass(uint32_t length, uint32_t workgroupStorage, bool mergeRadix,
                    Fft4PassShape& shape);

// "fft4/N/L/LPW/f|i". Neither the workgroup size nor the merge switch changes
// what the module computes, so neither is part of the label.
std::string fft4Label(uint32_t n, const Fft4PassShape& shape, bool inverse);

// The module of one pass of length L within a transform of length N.
std::string emitFft4Module(const Fft4PassShape& shape, bool inverse, uint32_t n);

}  // namespace pm
