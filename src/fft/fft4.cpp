/*
 * Plans and records the two compute passes of a four-step FFT. planFft4 picks a split of N, shapes
 * and compiles one module per pass and direction, and uploads the twiddle tables, which
 * releaseFft4Plan frees. dispatchFft4Pass checks two strided layouts against their buffers,
 * spreads workgroups over a 2-D grid and packs the layouts into a uniform block. recordFft4Rows
 * and recordFft4Columns chain two such passes through a scratch buffer: pass 0 writes twiddled
 * sub-line DFTs to scratch, and pass 1 writes them back reordered into natural order.
 */
#include "fft/fft4.h"

#include <algorithm>
#include <limits>

#include "fft/fft_limits.h"

namespace pm {
namespace {

// The uniform block of every four-step module, in the order the module declares.
struct Fft4Uniform {
  // Sixteen u32 fields in the order of struct U in the emitted modules; pad brings the block to
  // the 64 bytes the static assert checks.
  uint32_t nLines, gridX, l1, twOn;
  uint32_t iBase, iSl, iSi, iSp;
  uint32_t oBase, oSl, oSi, oSp;
  uint32_t twHi, iFast, oFast, pad;
};
static_assert(sizeof(Fft4Uniform) == 64);

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// The largest element index a pass touches through `layout`, or an error when the
// layout leaves the buffer or a value leaves a u32.
Error checkLayout(const BufferHandle& buffer, const Fft4Layout& layout, uint64_t lines,
                  uint64_t l1, uint64_t length) {
  for (uint64_t value : {layout.base, layout.sl, layout.si, layout.sp}) {
    if (value > kU32Max) return Error::DeviceLimit;
  }
  const uint64_t hiMax = (lines - 1) / l1;
  const uint64_t loMax = std::min(l1, lines) - 1;
  // Each product is below 2^64 since every factor is below 2^32.
  const unsigned __int128 last = static_cast<unsigned __int128>(layout.base) +
                                 static_cast<unsigned __int128>(hiMax) * layout.sl +
                                 static_cast<unsigned __int128>(loMax) * layout.si +
                                 static_cast<unsigned __int128>(length - 1) * layout.sp;
  // Indices past a u32 cannot be reached by the module's u32 arithmetic; an index within u32 but
  // past the buffer's element count is a caller error instead.
  if (last > kU32Max) return Error::DeviceLimit;
  if (last >= buffer.size / kComplexBytes) return Error::InvalidArgument;
  return Error::Ok;
}

}  // namespace

Error planFft4(Gpu& gpu, uint32_t n, bool forced, Fft4Plan& plan, uint32_t workgroupStorage) {
  // Cleared first, so any failure leaves an empty plan with n = 0, which dispatchFft4Pass rejects.
  plan = {};
  const uint32_t storage = fftWorkgroupStorage(gpu, workgroupStorage);
  Fft4Split split;
  Error error = chooseFft4Split(n, storage, forced, split);
  if (error != Error::Ok) return error;
  const bool merge = currentFftTuning().mergeRadix;
  Fft4PassShape shapes[2];
  for (uint32_t pass : {0u, 1u}) {
    error = shapeFft4Pass(pass == 0 ? split.len0 : split.len1, storage, merge, shapes[pass]);
    if (error != Error::Ok) return error;
  }

  Fft4Plan built;
  built.n = n;
  built.len0 = split.len0;
  built.len1 = split.len1;
  // Each pass gets a forward and an inverse module, each with its own stage twiddle table of the
  // pass length. After a failure the inner break empties every later iteration, so nothing more is
  // created.
  for (uint32_t pass : {0u, 1u}) {
    built.linesPerWorkgroup[pass] = shapes[pass].linesPerWorkgroup;
    for (uint32_t direction : {kForward, kInverse}) {
      if (error != Error::Ok) break;
      const bool inverse = direction == kInverse;
      const std::string text = emitFft4Module(shapes[pass], inverse, n);
      error = gpu.pipeline(fft4Label(n, shapes[pass], inverse), text, "main",
                           built.pipelines[pass][direction], kOwnModule);
      if (error == Error::Ok) {
        error = makeTwiddles(gpu, shapes[pass].length, inverse,
                             built.stageTwiddles[pass][direction]);
      }
    }
  }
  for (uint32_t direction : {kForward, kInverse}) {
    if (error != Error::Ok) break;
    error = makeTwiddles(gpu, n, direction == kInverse, built.pointTwiddles[direction]);
  }
  // Releasing `built` frees whichever tables were made; `plan` still holds the empty value set at
  // the top.
  if (error != Error::Ok) {
    releaseFft4Plan(built, gpu);
    return error;
  }
  plan = built;
  return Error::Ok;
}

void releaseFft4Plan(Fft4Plan& plan, Gpu& gpu) {
  for (auto& pass : plan.stageTwiddles) {
    for (BufferHandle& table : pass) gpu.release(table);
  }
  for (BufferHandle& table : plan.pointTwiddles) gpu.release(table);
  // Resetting also clears n, so a dispatch with a released plan fails with InvalidArgument rather
  // than binding freed slots.
  plan = {};
}

Error dispatchFft4Pass(const Fft4Plan& plan, Gpu& gpu, uint32_t pass, uint32_t direction,
                       const BufferHandle& source, const BufferHandle& destination,
                       uint64_t lines, uint64_t l1, Fft4Twiddle twiddle, Fft4Layout input,
                       Fft4Layout output) {
  // Slot 0 marks a missing buffer. The module binds source read-only and destination read_write in
  // one dispatch, so one buffer cannot serve as both.
  if (plan.n == 0 || lines == 0 || l1 == 0 || source.slot == 0 || destination.slot == 0 ||
      source.slot == destination.slot) {
    return Error::InvalidArgument;
  }
  // Checked before checkLayout, whose 128-bit sum relies on every factor being below 2^32.
  if (lines > kU32Max || l1 > kU32Max) return Error::DeviceLimit;
  for (const BufferHandle* buffer : {&source, &destination}) {
    if (buffer->size > gpu.maxStorageBufferBindingSize) return Error::DeviceLimit;
  }
  const uint64_t length = pass == 0 ? plan.len0 : plan.len1;
  if (Error error = checkLayout(source, input, lines, l1, length); error != Error::Ok) {
    return error;
  }
  if (Error error = checkLayout(destination, output, lines, l1, length); error != Error::Ok) {
    return error;
  }

  const uint64_t lpw = plan.linesPerWorkgroup[pass];
  // Rounded up: 262144 lines at 8 lines per workgroup give 32768 groups. In the last group, lines
  // past n_lines are masked by the module.
  const uint64_t groups = (lines + lpw - 1) / lpw;
  WorkgroupCounts grid;
  if (groups <= kMaxWorkgroupsPerDimension) {
    grid.x = static_cast<uint32_t>(groups);
  } else {
    // Too many groups for one dimension fold into rows of the maximum width. The module rebuilds
    // the group index as wid.y·grid_x + wid.x and returns for groups past the last line.
    const uint64_t rows = (groups + kMaxWorkgroupsPerDimension - 1) / kMaxWorkgroupsPerDimension;
    if (rows > kMaxWorkgroupsPerDimension) return Error::DeviceLimit;
    grid.x = kMaxWorkgroupsPerDimension;
    grid.y = static_cast<uint32_t>(rows);
  }

  const auto u32 = [](uint64_t value) { return static_cast<uint32_t>(value); };
  // iFast and oFast pick the module's element order: where adjacent lines are adjacent elements
  // (si = 1), consecutive invocations take consecutive lines at one point; otherwise they take
  // consecutive points of one line.
  const Fft4Uniform uniform{u32(lines),       grid.x,
                            u32(l1),          twiddle != Fft4Twiddle::None,
                            u32(input.base),  u32(input.sl),
                            u32(input.si),    u32(input.sp),
                            u32(output.base), u32(output.sl),
                            u32(output.si),   u32(output.sp),
                            twiddle == Fft4Twiddle::ByHi, input.si == 1,
                            output.si == 1,   0};
  const uint64_t offset = gpu.pushUniform(&uniform, sizeof uniform);
  gpu.dispatch(plan.pipelines[pass][direction], grid,
               {KernelBinding{0, source.slot, 0, 0},
                KernelBinding{1, plan.stageTwiddles[pass][direction].slot, 0, 0},
                KernelBinding{2, gpu.uniforms.slot, offset, sizeof uniform},
                KernelBinding{3, destination.slot, 0, 0},
                KernelBinding{4, plan.pointTwiddles[direction].slot, 0, 0}});
  return Error::Ok;
}

// With N = 4096 split as len1 = 32 and len0 = 128, pass-0 line l has row hi = l / 32 and lo = l %
// 32. It reads hi·4096 + lo + p·32 for p < 128 and is twiddled by lo. Pass 1 reads the 32
// contiguous scratch elements at hi·4096 + lo·32 and writes point p to hi·4096 + lo + p·128.
Error recordFft4Rows(const Fft4Plan& plan, Gpu& gpu, const BufferHandle& source,
                     const BufferHandle& data, const BufferHandle& scratch, uint32_t direction,
                     uint32_t batch) {
  const uint64_t n = plan.n, len0 = plan.len0, len1 = plan.len1;
  const uint64_t rows = uint64_t{batch} * n;
  Error error = dispatchFft4Pass(plan, gpu, 0, direction, source, scratch, rows * len1, len1,
                                 Fft4Twiddle::ByLo, {0, n, 1, len1}, {0, n, 1, len1});
  if (error != Error::Ok) return error;
  return dispatchFft4Pass(plan, gpu, 1, direction, scratch, data, rows * len0, len0,
                          Fft4Twiddle::None, {0, n, len1, 1}, {0, n, 1, len0});
}

// Here l1 = N, so lo is the column and hi the sub-line. Pass 0 reads rows hi + p·len1 of column lo
// and twiddles by hi; pass 1 reads rows hi·len1 + p and writes rows hi + p·len0. Scratch is offset
// by the same base, so it must span the whole batch; checkLayout rejects a smaller one.
Error recordFft4Columns(const Fft4Plan& plan, Gpu& gpu, const BufferHandle& data,
                        const BufferHandle& scratch, uint32_t direction, uint32_t grid) {
  const uint64_t n = plan.n, len0 = plan.len0, len1 = plan.len1;
  const uint64_t base = uint64_t{grid} * n * n;
  Error error = dispatchFft4Pass(plan, gpu, 0, direction, data, scratch, len1 * n, n,
                                 Fft4Twiddle::ByHi, {base, n, 1, len1 * n},
                                 {base, n, 1, len1 * n});
  if (error != Error::Ok) return error;
  return dispatchFft4Pass(plan, gpu, 1, direction, scratch, data, len0 * n, n, Fft4Twiddle::None,
                          {base, len1 * n, 1, n}, {base, n, 1, len0 * n});
}

}  // namespace pm
