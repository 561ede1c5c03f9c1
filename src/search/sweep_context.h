// The sweep's workspace inside the aligner: made on the first sweep and kept
// until the aligner goes. Its work buffers are grown per sweep; the interleaved
// feature stacks and the FFT plans (by plane size) stay between sweeps.
#pragma once

#include <cstdint>

#include "fft/bfft2.h"
#include "gpu/gpu.h"

namespace pm {

struct SmiContext;

inline constexpr uint32_t kSweepWorkBuffers = 7;

struct SweepContext {
  Gpu* gpu = nullptr;
  SmiContext* smi = nullptr;
  BufferHandle stacks[2];  // interleaved feature stacks: 0 moving, 1 fixed
  BufferHandle work[kSweepWorkBuffers];
  Bfft2PlanCache plans;  // keyed by width << 32 | height
  uint32_t stackSize[2][2] = {};  // width and height last interleaved per side
  bool ready = false;
};

// Makes the context usable (nothing is allocated until a sweep needs it).
void initSweepContext(SweepContext& sweep, Gpu& gpu, SmiContext& smi);
// Releases the work buffers (after a sweep, or when it fails); the stacks and
// plans stay.
void releaseSweepWork(SweepContext& sweep);
// Releases every buffer and plan and forgets the context.
void releaseSweepContext(SweepContext& sweep);

}  // namespace pm
