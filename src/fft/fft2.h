// Square 2-D FFTs of N x N complex f32 grids, batched in one buffer, in place,
// rows then columns, results in natural order. Forward is unscaled; inverse
// scales by 1/N per axis. A plan holds a one-pass part, a four-step part or both.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "core/errors.h"
#include "fft/bfft2.h"
#include "fft/fft4.h"
#include "fft/tuning.h"
#include "gpu/gpu.h"

namespace pm {

// From this length on, columns take the four-step route even where a one-pass
// line fits: one-pass columns of such lengths run a single line per workgroup.
inline constexpr uint32_t kFourStepFromLength = 2049;

struct FftPlan {
  Bfft2Plan onePass;
  bool hasOnePass = false;
  Fft4Plan fourStep;
  bool hasFourStep = false;
  uint32_t n = 0;
};

// The one-pass part where a line fits the workgroup storage (unless forced onto
// the four-step route), the four-step part where it does not or N >= 2049.
// FftTooLong, NotFactorizable, OutOfMemory or a pipeline error; on failure every
// part made is released. `workgroupStorage` lowers the device's limit (0: keep).
// With `separateInput` the plan can also read its first pass from another buffer.
Error planFft2(Gpu& gpu, uint32_t n, FftPlan& plan, bool forceFourStep = false,
               uint32_t workgroupStorage = 0, bool separateInput = false);

// Records the transform of `batch` grids held in `buffer` (direction kForward or
// kInverse), or of the grids in `input` into `buffer` for a plan made with a
// separate input (`input` is only read); device errors surface at the next sync.
// InvalidArgument for batch 0 or a buffer too small; DeviceLimit for a batch
// beyond u32 indices or the device's binding size; OutOfMemory when the scratch
// buffer cannot grow.
Error runFft2(const FftPlan& plan, Gpu& gpu, const BufferHandle& buffer, uint32_t direction,
              uint32_t batch, const BufferHandle* input = nullptr);

// Releases every buffer of the plan; pipelines stay in the recorder's label map.
// The plan keeps only N.
void releaseFftPlan(FftPlan& plan, Gpu& gpu);

// The bytes of `batch` N x N complex grids, or DeviceLimit when they exceed what
// one buffer binding of the device holds or what u32 indices reach.
Error fftBatchBytes(const Gpu& gpu, uint32_t n, uint32_t batch, uint64_t& bytes);

// Grows the recorder's four-step scratch buffer to hold `bytes`.
Error ensureFftScratch(Gpu& gpu, uint64_t bytes);

// Plans by N, owned by whoever keeps the cache; a failed plan is never kept.
struct FftPlanCache {
  std::unordered_map<uint32_t, FftPlan> plans;
};
Error cachedFftPlan(FftPlanCache& cache, Gpu& gpu, uint32_t n, const FftPlan*& plan);
void releaseFftPlanCache(FftPlanCache& cache, Gpu& gpu);

// What the transforms of host data keep between calls: plans by length and route,
// made with a separate input under the tuning held here (a change of tuning
// replans), and the two buffers of the latest batch size: the host's grids are
// written into `input`, which the first pass only reads, and the result is read
// back from `data`.
struct FftTransfers {
  std::unordered_map<uint64_t, FftPlan> plans;  // by (N << 1) | four-step forced
  FftTuning tuning;
  BufferHandle input;
  BufferHandle data;
};
Error transferPlan(FftTransfers& transfers, Gpu& gpu, uint32_t n, bool forceFourStep,
                   const FftPlan*& plan);
// Makes both buffers hold exactly `bytes` (rounded), replacing buffers of another
// size. DeviceLimit or OutOfMemory; on failure neither buffer is left.
Error transferBuffers(FftTransfers& transfers, Gpu& gpu, uint64_t bytes);
void releaseFftTransfers(FftTransfers& transfers, Gpu& gpu);

}  // namespace pm
