// The WebGPU objects the library holds, as the shim (libwgpu_native.so) counts
// them: per kind, the objects made or handed out with a new reference, minus the
// references released. Tests read the counts to find an object the library forgot
// to release; what the implementation keeps for itself is not counted.
#pragma once

#include <cstdint>

namespace pm {

enum class WebGpuObjectKind : uint32_t {
  Instance,
  Adapter,
  Device,
  Queue,
  Buffer,
  ShaderModule,
  ComputePipeline,
  BindGroupLayout,
  BindGroup,
  CommandEncoder,
  ComputePassEncoder,
  CommandBuffer,
  QuerySet,
  Count
};

inline constexpr uint32_t kWebGpuObjectKinds = uint32_t(WebGpuObjectKind::Count);

inline constexpr const char* kWebGpuObjectKindNames[kWebGpuObjectKinds] = {
    "instance",   "adapter",      "device",         "queue",           "buffer",
    "shader module", "compute pipeline", "bind group layout", "bind group",
    "command encoder", "compute pass", "command buffer", "query set"};

// The shim's export that writes the live count of the first `kinds` kinds.
inline constexpr const char* kLiveObjectsEntryPoint = "pelmorShimLiveObjects";
using LiveObjectsFunction = void (*)(int64_t* counts, uint32_t kinds);

}  // namespace pm
