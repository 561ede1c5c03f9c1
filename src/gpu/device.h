// The aligner's one link to the GPU: the loaded WebGPU library, its entry points,
// the instance, adapter, device and queue, and every WebGPU object the aligner
// makes (buffers in a slot table, pipelines in a pipeline table, shader modules in
// a cache), the open encoder and pass, pending read-backs and profiling objects.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error_text.h"
#include "core/errors.h"
#include "gpu/webgpu.h"

namespace pm {

inline constexpr uint32_t kFailedPipeline = 0xFFFFFFFFu;

struct PipelineEntry {
  WGPUComputePipeline pipeline = nullptr;
  WGPUBindGroupLayout layout = nullptr;
};

// A pending read-back. States: queued, map requested, mapped, map failed.
enum class ReadbackState : uint8_t { Queued = 0, MapRequested = 1, Mapped = 2, MapFailed = 3 };

struct ReadbackRecord {
  WGPUBuffer staging = nullptr;
  uint64_t stagingSize = 0;  // the staging buffer's own size, at least alignUp(size, 4)
  uint64_t size = 0;
  void* destination = nullptr;  // null once the destination may no longer be written
  ReadbackState state = ReadbackState::Queued;
  // Profiling timestamps, written into a batch the device owns: they outlive the
  // export that recorded their work.
  bool timestamps = false;
  const void* mapped = nullptr;  // the mapped range once the sync has looked at it
  bool onlyOnSuccess = false;    // delivered only by a sync that reports no problem
};

struct ProfileEntry {
  double totalNanoseconds = 0;
  uint32_t pipelineId = 0;
  uint32_t dispatchCount = 0;
};

// The timestamps of one submission's timed dispatches: 2n ticks for n pipelines.
struct TimestampBatch {
  std::vector<uint64_t> ticks;
  std::vector<uint32_t> pipelineIds;
};

// One entry of the buffer table.
struct DeviceBuffer {
  WGPUBuffer buffer = nullptr;
  uint64_t size = 0;
  bool copyable = false;  // can be copied from (read back)
};

struct CachedModule {
  std::string source;  // compared on a hash hit: a 64-bit hash alone may collide
  WGPUShaderModule module = nullptr;
};

inline constexpr uint32_t kTimestampQueryCount = 4096;
inline constexpr uint32_t kMaxTimedDispatches = kTimestampQueryCount / 2;

struct GpuDevice {
  std::unordered_multimap<uint64_t, CachedModule> moduleCache;
  void* library = nullptr;
  WebGpuApi api;
  WGPUInstance instance = nullptr;
  WGPUAdapter adapter = nullptr;
  WGPUDevice device = nullptr;
  WGPUQueue queue = nullptr;

  uint64_t maxStorageBufferBindingSize = 0;
  uint64_t maxBufferSize = 0;
  uint32_t maxComputeWorkgroupStorageSize = 0;
  uint32_t maxStorageBuffersPerShaderStage = 0;
  uint32_t minUniformBufferOffsetAlignment = 0;
  uint32_t minStorageBufferOffsetAlignment = 0;
  uint32_t maxComputeWorkgroupsPerDimension = 0;
  uint32_t maxComputeInvocationsPerWorkgroup = 0;
  bool shaderF16 = false;
  bool packedDot = true;

  std::vector<std::unique_ptr<ReadbackRecord>> pendingReadbacks;
  ErrorText<256> adapterText;
  std::vector<DeviceBuffer> buffers;  // index = slot; slot 0 stays empty
  std::vector<uint32_t> freeSlots;
  WGPUQuerySet querySet = nullptr;
  std::vector<PipelineEntry> pipelines;  // index = pipeline id; entry 0 reserved
  WGPUCommandEncoder encoder = nullptr;
  WGPUComputePassEncoder pass = nullptr;
  std::vector<ProfileEntry> profile;  // in the order pipelines were first timed
  ErrorText<1024> pendingError;       // first WebGPU error since the host last read it
  uint64_t errorCount = 0;            // uncaptured errors and device losses seen
  uint64_t buildErrorCount = 0;       // of those, the ones raised while building pipelines
  std::vector<std::unique_ptr<TimestampBatch>> timestampBatches;
  std::vector<uint32_t> timedPipelines;  // of the current submission
  ErrorText<2048> buildError;            // first WebGPU error since the last build began
  WGPUBuffer resolveBuffer = nullptr;
  bool profiling = false;
  bool timestampsSupported = false;
  bool deviceLost = false;
};

// Brings up the device from the WebGPU library at `path` (the library file or the
// folder holding it). On failure nothing is kept and `error` names the reason.
GpuDevice* openGpuDevice(const char* path, Error& error);

// Releases every WebGPU object of the device and the record itself. The library
// stays loaded.
void destroyGpuDevice(GpuDevice* device);

// Builds one compute pipeline of `entry` in `source`; its WebGPU label is the entry
// name. The shader module is cached for later entries of the same source when
// `cacheModule`; otherwise (a source built once) it goes with the build, and
// with it the implementation's parsed copy of the source, several MiB for the
// longer modules. PipelineFailed (after writing the diagnostic line) or
// OutOfMemory.
Error buildPipeline(GpuDevice& device, std::string_view source, std::string_view entry,
                    uint32_t& pipelineId, bool cacheModule = true);

// Free heap bytes that a pipeline build or destroyed buffers may leave before they
// go back to the system: each return walks the whole heap (10-30 ms).
inline constexpr size_t kFreedHeapSlack = 32u << 20;

// The implementation frees what a released object held only once work submitted
// after the release has finished: submits an empty command buffer and waits for it.
void settleReleases(GpuDevice& device);

// Builds `entry` of `source` as buildPipeline does and keeps nothing of it: no
// pipeline, and no shader module that was not cached before.
Error checkPipeline(GpuDevice& device, std::string_view source, std::string_view entry);

// The library path the bring-up loads for a path argument.
std::string webGpuLibraryPath(std::string_view argument);

// 64-bit Wyhash (final version 4, default secret) of the bytes.
uint64_t wyhash(const void* data, size_t length, uint64_t seed);

// Buffer-table operations shared by the recorder.
// Enters a new buffer into the table; 0 (and the buffer destroyed) when it cannot.
uint32_t enterBuffer(GpuDevice& device, const DeviceBuffer& buffer);
void freeBufferSlot(GpuDevice& device, uint32_t slot);
// Empties a slot without destroying its buffer, which the caller then owns.
DeviceBuffer takeBufferSlot(GpuDevice& device, uint32_t slot);
WGPUBuffer bufferOf(const GpuDevice& device, uint32_t slot);
// The table entry of a slot; an empty entry for slot 0 and unknown slots.
DeviceBuffer bufferEntry(const GpuDevice& device, uint32_t slot);

// Ends and releases the open compute pass, if any.
void endPass(GpuDevice& device);
// The open command encoder, made on demand.
WGPUCommandEncoder openEncoder(GpuDevice& device);

// Whether WebGPU reported errors outside pipeline builds since `mark` was taken.
inline uint64_t workErrorMark(const GpuDevice& device) {
  return device.errorCount - device.buildErrorCount;
}

}  // namespace pm
