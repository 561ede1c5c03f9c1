// The shim's counts of live WebGPU objects, as tests read them.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "gpu/live_objects.h"

namespace pm::test {

using LiveCounts = std::array<int64_t, kWebGpuObjectKinds>;

// The counts now, process-wide; all zero (and a test failure) before the shim is
// loaded by a first pm_create.
LiveCounts liveObjects();

// "2 buffer, 1 bind group": the kinds whose counts differ, by how much.
std::string leftOver(const LiveCounts& before, const LiveCounts& after);

}  // namespace pm::test
