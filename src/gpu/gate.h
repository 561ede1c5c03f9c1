// The gate run of gated batches: recomputes the live indirect arguments of all
// gated slots from the gate-flag buffer (see Gpu's gated mode).
#pragma once

#include "core/errors.h"

namespace pm {

struct Gpu;

inline constexpr const char* kGateLabel = "gpu/gate";

// Makes sure the recorder has its base-slot and live-argument buffers.
Error ensureGateBuffers(Gpu& gpu);

// Records the gate kernel as a direct dispatch. Does nothing unless gated mode is
// on; when the pipeline cannot be built the run is skipped.
void recordGate(Gpu& gpu);

}  // namespace pm
