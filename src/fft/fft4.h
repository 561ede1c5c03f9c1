// Four-step FFT plans for lines too long for one workgroup: two passes per line
// (DFTs of len0 with N-point twiddles, then DFTs of len1), each recorded over any
// line layout, so one plan serves the rows of a whole batch and the columns of
// one grid.
#pragma once

#include <cstdint>

#include "core/errors.h"
#include "fft/bfft2.h"
#include "fft/fft4_gen.h"
#include "gpu/gpu.h"

namespace pm {

// Point p of line l (hi = l / l1, lo = l % l1) is element base + hi·sl + lo·si + p·sp.
struct Fft4Layout {
  uint64_t base = 0, sl = 0, si = 0, sp = 0;
};

enum class Fft4Twiddle : uint32_t { None = 0, ByLo = 1, ByHi = 2 };

struct Fft4Plan {
  BufferHandle stageTwiddles[2][2];  // [pass][direction]
  BufferHandle pointTwiddles[2];     // [direction], N entries each
  uint32_t n = 0;
  uint32_t len0 = 0;
  uint32_t len1 = 0;
  uint32_t pipelines[2][2] = {};            // [pass][direction]
  uint32_t linesPerWorkgroup[2] = {0, 0};  // [pass]
};

// FftTooLong when no split fits (or, forced, none with both lengths within 64),
// NotFactorizable, OutOfMemory or a pipeline error; nothing stays allocated then.
Error planFft4(Gpu& gpu, uint32_t n, bool forced, Fft4Plan& plan, uint32_t workgroupStorage = 0);
void releaseFft4Plan(Fft4Plan& plan, Gpu& gpu);

// Records one pass from `source` into `destination` (different buffers).
// InvalidArgument when a layout reaches past its buffer or the buffers coincide,
// DeviceLimit when a count or index exceeds a u32 or the grid a dispatch.
Error dispatchFft4Pass(const Fft4Plan& plan, Gpu& gpu, uint32_t pass, uint32_t direction,
                       const BufferHandle& source, const BufferHandle& destination,
                       uint64_t lines, uint64_t l1, Fft4Twiddle twiddle, Fft4Layout input,
                       Fft4Layout output);

// Both passes over the rows of `batch` N x N grids: source -> scratch -> data
// (source may be data itself).
Error recordFft4Rows(const Fft4Plan& plan, Gpu& gpu, const BufferHandle& source,
                     const BufferHandle& data, const BufferHandle& scratch, uint32_t direction,
                     uint32_t batch);
// Both passes over the columns of grid `grid`: data -> scratch -> data.
Error recordFft4Columns(const Fft4Plan& plan, Gpu& gpu, const BufferHandle& data,
                        const BufferHandle& scratch, uint32_t direction, uint32_t grid);

}  // namespace pm
