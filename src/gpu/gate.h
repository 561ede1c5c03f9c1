// The gate run of gated batches: recomputes the live indirect arguments of all
// gated slots from the gate-flag buffer (see Gpu's gated mode).
#pragma once

#include <cstdint>

#include "core/errors.h"

namespace pm {

struct Gpu;
struct BufferHandle;

inline constexpr const char* kGateLabel = "gpu/gate";

// Makes sure the recorder has its base-slot and live-argument buffers.
Error ensureGateBuffers(Gpu& gpu);

// Records the gate kernel as a direct dispatch. Does nothing unless gated mode is
// on; when the pipeline cannot be built the run is skipped.
void recordGate(Gpu& gpu);

// Starts a gated batch: dispatches from here on append slots that the gate
// switches off once word `doneFlagIndex` of `flags` is set, or their own gate's
// flag is. The slot counts start again from 0.
void enterGatedMode(Gpu& gpu, const BufferHandle& flags, uint32_t doneFlagIndex);
// Ends the batch: dispatches run directly again.
void leaveGatedMode(Gpu& gpu);

}  // namespace pm
