// One-pass batched FFT plans: the four pipelines (rows and columns, forward and
// inverse) and twiddle tables of a W x H grid, the pass that transforms every
// line of one axis of a batch of grids in place, and a cache of plans by size.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "core/errors.h"
#include "fft/bfft2_gen.h"
#include "gpu/gpu.h"

namespace pm {

inline constexpr uint32_t kForward = 0;
inline constexpr uint32_t kInverse = 1;

// Immutable once planned. Pipelines stay in the recorder's label map beyond the
// plan, so a later plan of the same shape finds them.
struct Bfft2Plan {
  BufferHandle twiddles[2][2];  // [axis][direction]
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t linesPerWorkgroup[2] = {0, 0};  // [axis]
  uint32_t pipelines[2][2] = {};           // [axis][direction]
  // Rows reading a separate input buffer, [direction]; 0 unless planned for.
  uint32_t rowsFromInput[2] = {};
  // Inverse columns that extract correlation planes; 0 unless planned for, and
  // then they take the place of the in-place inverse columns (pipelines[1][1]
  // stays 0): a plan serves either transforms or correlations.
  uint32_t inverseColumnsExtracting = 0;
};

// The workgroup storage a plan may use: the device's, or a smaller requested
// amount (0: the device's). A request above the device's is cut to it.
uint32_t fftWorkgroupStorage(const Gpu& gpu, uint32_t requested);

// Builds the plan of a W x H grid with the tuning of this moment, with the rows
// modules that read a separate input when asked, and with extracting inverse
// columns instead of the in-place ones when asked. FftTooLong (a line does not
// fit), NotFactorizable, OutOfMemory or a pipeline error; on failure nothing
// stays allocated.
Error planBfft2(Gpu& gpu, uint32_t width, uint32_t height, Bfft2Plan& plan,
                uint32_t workgroupStorage = 0, bool separateInputRows = false,
                bool extractingColumns = false);
// Releases the twiddle tables and clears the plan.
void releaseBfft2Plan(Bfft2Plan& plan, Gpu& gpu);

// A buffer holding the twiddle table of `length` (see twiddleTable).
Error makeTwiddles(Gpu& gpu, uint32_t length, bool inverse, BufferHandle& table);

// Records one axis in one direction over `batch` grids held in `data`, in place,
// or, for rows of a plan made with them, read from `input` (same layout, not
// `data`) into `data`. InvalidArgument for batch 0, a buffer smaller than the
// batch, an input the plan cannot read or a pass the plan does not have, DeviceLimit when the line count or the
// grid of workgroups exceeds what a dispatch can hold.
Error dispatchBfft2Pass(const Bfft2Plan& plan, Gpu& gpu, const BufferHandle& data,
                        uint32_t direction, uint32_t batch, uint32_t axis,
                        const BufferHandle* input = nullptr);

// Where the inverse columns of a batch of product planes put their results:
// grid z holds pair-list entry first + z, whose real part becomes correlation
// plane pairs[6e + 2] and imaginary part plane pairs[6e + 5] (none when that is
// 0xFFFFFFFF), scaled by e^{kΔλ}·Δλ·Δθ at row lag k on a log-polar grid.
struct PairExtraction {
  const BufferHandle& planes;
  const BufferHandle& pairs;
  uint32_t first = 0;
  bool logPolar = false;
  float dLambda = 0;
  float dTheta = 0;
};

// Records the inverse columns of `batch` grids in `data` with the extraction
// folded in (`data` is only read). InvalidArgument when the plan has no such
// module or `data` is too small; DeviceLimit as dispatchBfft2Pass.
Error dispatchBfft2ExtractingColumns(const Bfft2Plan& plan, Gpu& gpu, const BufferHandle& data,
                                     uint32_t batch, const PairExtraction& extraction);

// Plans by size (W << 32 | H), owned by whoever keeps the cache; a failed plan is
// never kept. Plans stay in place as others are added, so the pointer is valid
// until the cache is released.
struct Bfft2PlanCache {
  std::unordered_map<uint64_t, Bfft2Plan> plans;
};
// `extractingColumns`: the cache's plans have extracting inverse columns (a
// cache is always asked the same way).
Error getFftPlan(Bfft2PlanCache& cache, Gpu& gpu, uint32_t width, uint32_t height,
                 const Bfft2Plan*& plan, bool extractingColumns = false);
void releaseBfft2PlanCache(Bfft2PlanCache& cache, Gpu& gpu);

}  // namespace pm
