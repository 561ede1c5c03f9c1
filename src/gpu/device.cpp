/*
 * Opens a WebGPU implementation from a shared library and manages the device made from it.
 * openGpuDevice loads the library and fills the api table with its entry points by name. bringUp
 * then creates the instance, adapter, device and queue, waits on each asynchronous request for at
 * most five seconds and copies the device limits; any failure unwinds through abandonBringUp. The
 * device keeps a buffer slot table and a pipeline table, each with an empty placeholder at entry
 * 0, a shader module cache keyed by a hash of the WGSL text, and error counters fed by the WebGPU
 * callbacks, which attemptPipeline compares before and after each build. destroyGpuDevice releases
 * all of it in reverse order.
 */
#include "gpu/device.h"

#include <cstring>
#include <new>

#include "core/diagnostics.h"
#include "core/platform.h"
#include "core/utf8.h"

namespace pm {
namespace {

// Adapter and device requests normally complete within the first few event
// rounds; a broken driver must not hang the caller.
constexpr double kRequestTimeoutSeconds = 5.0;

// A null pointer gives an empty view, and the WGPU_STRLEN length marks NUL-terminated text, which
// is measured with strlen.
std::string_view viewOf(WGPUStringView text) {
  if (!text.data) return {};
  if (text.length == WGPU_STRLEN) return {text.data, std::strlen(text.data)};
  return {text.data, text.length};
}

// The view is not owned: the text must outlive the call that reads it.
WGPUStringView wgpuText(std::string_view text) { return {text.data(), text.size()}; }

// Filled by the request callback. `done` is set whatever the status, so the wait also ends on
// failure, with adapter left null.
struct AdapterRequest {
  WGPUAdapter adapter = nullptr;
  bool done = false;
};

struct DeviceRequest {
  WGPUDevice device = nullptr;
  bool done = false;
};

void onAdapterRequested(WGPURequestAdapterStatus status, WGPUAdapter adapter, WGPUStringView,
                        void* userdata1, void*) {
  auto* request = static_cast<AdapterRequest*>(userdata1);
  if (status == WGPURequestAdapterStatus_Success) request->adapter = adapter;
  request->done = true;
}

void onDeviceRequested(WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView,
                       void* userdata1, void*) {
  auto* request = static_cast<DeviceRequest*>(userdata1);
  if (status == WGPURequestDeviceStatus_Success) request->device = device;
  request->done = true;
}

// Every error raises errorCount. buildError is cleared before each pipeline attempt, so it
// reflects that attempt; pendingError is not cleared here.
void recordWebGpuError(GpuDevice& device, std::string_view message) {
  device.errorCount += 1;
  device.buildError.keepFirst(message);
  device.pendingError.keepFirst(message);
}

void onUncapturedError(const WGPUDevice*, WGPUErrorType, WGPUStringView message, void* userdata1,
                       void*) {
  recordWebGpuError(*static_cast<GpuDevice*>(userdata1), viewOf(message));
}

void onDeviceLost(const WGPUDevice*, WGPUDeviceLostReason reason, WGPUStringView message,
                  void* userdata1, void*) {
  // Destroyed and CallbackCancelled come from this code's own teardown (device destruction or
  // instance release), so they are not counted as losses or errors.
  if (reason == WGPUDeviceLostReason_Destroyed || reason == WGPUDeviceLostReason_CallbackCancelled) {
    return;
  }
  auto* device = static_cast<GpuDevice*>(userdata1);
  device->deviceLost = true;
  recordWebGpuError(*device, viewOf(message));
}

// Runs the instance's events until `done` or the time limit.
template <class Request>
void waitForRequest(GpuDevice& device, const Request& request) {
  const uint64_t start = platform::counterTicks();
  // The limit in counter ticks: with a 10 MHz counter, 5 s is 50,000,000 ticks. The loop spins on
  // event processing with no sleep.
  const uint64_t limit = uint64_t(kRequestTimeoutSeconds * double(platform::counterFrequency()));
  while (!request.done && platform::counterTicks() - start < limit) {
    device.api.wgpuInstanceProcessEvents(device.instance);
  }
}

// Returns false when the info cannot be read or the backend is the null one. The backend number
// and the text are taken before the members are freed, and the text is cleared again if appendAll
// fails, so no partial text stays.
bool fillAdapterText(GpuDevice& device) {
  WGPUAdapterInfo info{};
  if (device.api.wgpuAdapterGetInfo(device.adapter, &info) != WGPUStatus_Success) return false;
  std::string backend = std::to_string(info.backendType);
  device.adapterText.clear();
  if (!device.adapterText.appendAll({viewOf(info.device), " (", viewOf(info.description),
                                     ", backend ", backend, ")"})) {
    device.adapterText.clear();
  }
  bool isGpu = info.backendType != WGPUBackendType_Null;
  device.api.wgpuAdapterInfoFreeMembers(info);
  return isGpu;
}

// Releases what the bring-up made so far, then unloads the library.
void abandonBringUp(GpuDevice* device) {
  // Release runs in the reverse of creation order. The library closes last, since every api
  // pointer lives in it.
  WebGpuApi& api = device->api;
  if (device->queue) api.wgpuQueueRelease(device->queue);
  if (device->device) api.wgpuDeviceRelease(device->device);
  if (device->adapter) api.wgpuAdapterRelease(device->adapter);
  if (device->instance) {
    // Pending callbacks fire, as cancelled, while the instance goes.
    api.wgpuInstanceRelease(device->instance);
  }
  platform::closeLibrary(device->library);
  delete device;
}

Error bringUp(GpuDevice& device) {
  WebGpuApi& api = device.api;
  device.instance = api.wgpuCreateInstance(nullptr);
  if (!device.instance) return Error::NoInstance;

  AdapterRequest adapterRequest;
  WGPURequestAdapterOptions options{};
  options.powerPreference = WGPUPowerPreference_HighPerformance;
  WGPURequestAdapterCallbackInfo adapterCallback{};
  adapterCallback.mode = WGPUCallbackMode_AllowProcessEvents;
  adapterCallback.callback = onAdapterRequested;
  adapterCallback.userdata1 = &adapterRequest;
  api.wgpuInstanceRequestAdapter(device.instance, &options, adapterCallback);
  waitForRequest(device, adapterRequest);
  if (!adapterRequest.done) {
    // The callback still holds a pointer to the request: it must not fire later.
    api.wgpuInstanceRelease(device.instance);
    device.instance = nullptr;
    return Error::NoAdapter;
  }
  device.adapter = adapterRequest.adapter;
  // A failed request leaves the adapter null. Handles made so far are released by the caller
  // through abandonBringUp.
  if (!device.adapter) return Error::NoAdapter;
  // An adapter on the implementation's null backend computes nothing: not a GPU.
  if (!fillAdapterText(device)) return Error::NoAdapter;

  WGPULimits limits{};
  if (api.wgpuAdapterGetLimits(device.adapter, &limits) != WGPUStatus_Success) {
    return Error::NoAdapter;
  }
  // Features are requested only when the adapter offers them, so the two-entry array always
  // suffices.
  bool hasF16 = api.wgpuAdapterHasFeature(device.adapter, WGPUFeatureName_ShaderF16) != 0;
  device.timestampsSupported =
      api.wgpuAdapterHasFeature(device.adapter, WGPUFeatureName_TimestampQuery) != 0;

  WGPUFeatureName features[2];
  size_t featureCount = 0;
  if (hasF16) features[featureCount++] = WGPUFeatureName_ShaderF16;
  if (device.timestampsSupported) features[featureCount++] = WGPUFeatureName_TimestampQuery;

  DeviceRequest deviceRequest;
  WGPUDeviceDescriptor descriptor{};
  descriptor.requiredFeatureCount = featureCount;
  descriptor.requiredFeatures = features;
  // The device asks for the adapter's own limits rather than the defaults.
  descriptor.requiredLimits = &limits;
  descriptor.deviceLostCallbackInfo.mode = WGPUCallbackMode_AllowProcessEvents;
  descriptor.deviceLostCallbackInfo.callback = onDeviceLost;
  // The callbacks keep this address, so the GpuDevice must not move for the device's lifetime;
  // openGpuDevice allocates it on the heap.
  descriptor.deviceLostCallbackInfo.userdata1 = &device;
  descriptor.uncapturedErrorCallbackInfo.callback = onUncapturedError;
  descriptor.uncapturedErrorCallbackInfo.userdata1 = &device;
  WGPURequestDeviceCallbackInfo deviceCallback{};
  deviceCallback.mode = WGPUCallbackMode_AllowProcessEvents;
  deviceCallback.callback = onDeviceRequested;
  deviceCallback.userdata1 = &deviceRequest;
  api.wgpuAdapterRequestDevice(device.adapter, &descriptor, deviceCallback);
  waitForRequest(device, deviceRequest);
  // As with the adapter: the request record lives in this frame, so the instance is released
  // before returning to cancel the pending callback.
  if (!deviceRequest.done) {
    api.wgpuAdapterRelease(device.adapter);
    device.adapter = nullptr;
    api.wgpuInstanceRelease(device.instance);
    device.instance = nullptr;
    return Error::NoDevice;
  }
  device.device = deviceRequest.device;
  if (!device.device) return Error::NoDevice;

  device.queue = api.wgpuDeviceGetQueue(device.device);
  if (!device.queue) return Error::NoDevice;
  WGPULimits deviceLimits{};
  if (api.wgpuDeviceGetLimits(device.device, &deviceLimits) != WGPUStatus_Success) {
    return Error::NoDevice;
  }
  // The limits are read back from the device, not taken from the adapter values that were
  // requested.
  device.maxStorageBufferBindingSize = deviceLimits.maxStorageBufferBindingSize;
  device.maxBufferSize = deviceLimits.maxBufferSize;
  device.maxComputeWorkgroupStorageSize = deviceLimits.maxComputeWorkgroupStorageSize;
  device.maxStorageBuffersPerShaderStage = deviceLimits.maxStorageBuffersPerShaderStage;
  device.minUniformBufferOffsetAlignment = deviceLimits.minUniformBufferOffsetAlignment;
  device.minStorageBufferOffsetAlignment = deviceLimits.minStorageBufferOffsetAlignment;
  device.maxComputeWorkgroupsPerDimension = deviceLimits.maxComputeWorkgroupsPerDimension;
  device.maxComputeInvocationsPerWorkgroup = deviceLimits.maxComputeInvocationsPerWorkgroup;
  device.shaderF16 = hasF16;
  device.packedDot = true;

  // The placeholder entries make id 0 mean "none": bufferEntry and takeBufferSlot reject slot 0,
  // and enterBuffer returns 0 on failure.
  device.buffers.push_back(DeviceBuffer{});
  device.pipelines.push_back(PipelineEntry{});
  return Error::Ok;
}

// Full 64×64-bit product through the __uint128_t compiler extension, returned as the low half plus
// the high half.
inline uint64_t wyMultiply(uint64_t a, uint64_t b, uint64_t* high) {
  __uint128_t product = __uint128_t(a) * b;
  *high = uint64_t(product >> 64);
  return uint64_t(product);
}

// Folds the 128-bit product into 64 bits by xor of its halves.
inline uint64_t wyMix(uint64_t a, uint64_t b) {
  uint64_t high;
  uint64_t low = wyMultiply(a, b, &high);
  return low ^ high;
}

inline uint64_t read64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Widened to 64 bits so callers can shift the word left by 32. memcpy avoids unaligned access, and
// the word is read in native byte order.
inline uint64_t read32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline uint64_t read3(const uint8_t* p, size_t k) {
  // For k in 1..3 this reads the first, middle and last bytes, so length 1 reads p[0] three times
  // and length 3 reads p[0], p[1], p[2].
  return (uint64_t(p[0]) << 16) | (uint64_t(p[k >> 1]) << 8) | p[k - 1];
}

}  // namespace

// 64-bit hash of a byte range. Inputs of 4 to 16 bytes are read as four possibly overlapping
// 32-bit words: length 12 gives an offset of (12>>3)<<2 = 4, so a = w0:w4 and b = w8:w4. Longer
// inputs are consumed 48 bytes at a time in three lanes, then 16 at a time. The last 16 bytes are
// always read, possibly overlapping bytes already consumed, and that read never reaches before the
// data, since p has moved at least 16 bytes whenever i ≤ 16. The result depends on seed and
// length.
uint64_t wyhash(const void* data, size_t length, uint64_t seed) {
  static constexpr uint64_t secret[4] = {0x2d358dccaa6c78a5ull, 0x8bb84b93962eacc9ull,
                                         0x4b33a62ed433d4a3ull, 0x4d5a2da51de1aa47ull};
  const auto* p = static_cast<const uint8_t*>(data);
  seed ^= wyMix(seed ^ secret[0], secret[1]);
  uint64_t a, b;
  if (length <= 16) {
    if (length >= 4) {
      a = (read32(p) << 32) | read32(p + ((length >> 3) << 2));
      b = (read32(p + length - 4) << 32) | read32(p + length - 4 - ((length >> 3) << 2));
    } else if (length > 0) {
      a = read3(p, length);
      b = 0;
    } else {
      a = b = 0;
    }
  } else {
    size_t i = length;
    if (i > 48) {
      uint64_t see1 = seed, see2 = seed;
      do {
        seed = wyMix(read64(p) ^ secret[1], read64(p + 8) ^ seed);
        see1 = wyMix(read64(p + 16) ^ secret[2], read64(p + 24) ^ see1);
        see2 = wyMix(read64(p + 32) ^ secret[3], read64(p + 40) ^ see2);
        p += 48;
        i -= 48;
      } while (i > 48);
      seed ^= see1 ^ see2;
    }
    while (i > 16) {
      seed = wyMix(read64(p) ^ secret[1], read64(p + 8) ^ seed);
      i -= 16;
      p += 16;
    }
    a = read64(p + i - 16);
    b = read64(p + i - 8);
  }
  a ^= secret[1];
  b ^= seed;
  uint64_t high;
  a = wyMultiply(a, b, &high);
  b = high;
  return wyMix(a ^ secret[0] ^ length, b ^ secret[1]);
}

// An argument that already ends with the library name is taken as a full path. Otherwise it is
// treated as a directory and gets a separator unless it is empty or already ends with / or \. So
// "" gives the bare name, and "lib" gives "lib", the separator, then the name.
std::string webGpuLibraryPath(std::string_view argument) {
  const std::string_view name = platform::kWebGpuLibraryName;
  if (argument.size() >= name.size() && argument.substr(argument.size() - name.size()) == name) {
    return std::string(argument);
  }
  std::string path(argument);
  if (!path.empty() && path.back() != '/' && path.back() != '\\') {
    path.push_back(platform::kPathSeparator);
  }
  path.append(name);
  return path;
}

// Every failure path frees what exists so far and sets `error`; on success the caller owns the
// device and frees it with destroyGpuDevice.
GpuDevice* openGpuDevice(const char* path, Error& error) {
  error = Error::Ok;
  if (!path) {
    error = Error::FileNotFound;
    return nullptr;
  }
  GpuDevice* device = new (std::nothrow) GpuDevice();
  if (!device) {
    error = Error::OutOfMemory;
    return nullptr;
  }
  std::string libraryPath;
  try {
    libraryPath = webGpuLibraryPath(path);
  } catch (const std::bad_alloc&) {
    delete device;
    error = Error::OutOfMemory;
    return nullptr;
  }
  if (!isValidUtf8(libraryPath)) {
    delete device;
    error = Error::InvalidUtf8;
    return nullptr;
  }
  device->library = platform::openLibrary(libraryPath.c_str());
  if (!device->library) {
    delete device;
    error = Error::FileNotFound;
    return nullptr;
  }

  // The api struct is filled as an array of pointers in the order of kWebGpuEntryPointNames, so
  // its members must be function pointers in exactly that order, and one missing symbol fails the
  // whole open.
  void** entries = reinterpret_cast<void**>(&device->api);
  for (size_t i = 0; i < std::size(kWebGpuEntryPointNames); ++i) {
    entries[i] = platform::librarySymbol(device->library, kWebGpuEntryPointNames[i]);
    if (!entries[i]) {
      platform::closeLibrary(device->library);
      delete device;
      error = Error::MissingSymbol;
      return nullptr;
    }
  }

  // An allocation failure during bring-up becomes OutOfMemory, and the partial bring-up is then
  // released like any other failure.
  try {
    error = bringUp(*device);
  } catch (const std::bad_alloc&) {
    error = Error::OutOfMemory;
  }
  if (error != Error::Ok) {
    abandonBringUp(device);
    return nullptr;
  }
  return device;
}

// Ownership of the buffer always passes here: when the slot cannot be recorded, the buffer is
// destroyed and 0 returned, so callers must not release it afterwards. A null buffer also gives 0.
// Freed slots are reused last-freed first.
uint32_t enterBuffer(GpuDevice& device, const DeviceBuffer& buffer) {
  if (!buffer.buffer) return 0;
  try {
    if (!device.freeSlots.empty()) {
      uint32_t slot = device.freeSlots.back();
      device.freeSlots.pop_back();
      device.buffers[slot] = buffer;
      return slot;
    }
    device.buffers.push_back(buffer);
    return uint32_t(device.buffers.size() - 1);
  } catch (const std::bad_alloc&) {
    device.api.wgpuBufferDestroy(buffer.buffer);
    device.api.wgpuBufferRelease(buffer.buffer);
    return 0;
  }
}

void freeBufferSlot(GpuDevice& device, uint32_t slot) {
  // The slot is emptied and queued for reuse before the buffer is destroyed and released.
  const DeviceBuffer taken = takeBufferSlot(device, slot);
  if (!taken.buffer) return;
  device.api.wgpuBufferDestroy(taken.buffer);
  device.api.wgpuBufferRelease(taken.buffer);
}

// Hands the buffer to the caller and empties its slot. Slot 0, an out-of-range slot or an empty
// slot gives an empty DeviceBuffer. The table never shrinks; a slot whose reuse entry cannot be
// recorded stays empty for good.
DeviceBuffer takeBufferSlot(GpuDevice& device, uint32_t slot) {
  if (slot == 0 || slot >= device.buffers.size() || !device.buffers[slot].buffer) return {};
  const DeviceBuffer taken = device.buffers[slot];
  device.buffers[slot] = DeviceBuffer{};
  try {
    device.freeSlots.push_back(slot);
  } catch (const std::bad_alloc&) {
    // The slot is simply not reused.
  }
  return taken;
}

WGPUBuffer bufferOf(const GpuDevice& device, uint32_t slot) {
  return bufferEntry(device, slot).buffer;
}

// Slot 0 and out-of-range slots give an empty entry, so bufferOf returns null for them.
DeviceBuffer bufferEntry(const GpuDevice& device, uint32_t slot) {
  return slot != 0 && slot < device.buffers.size() ? device.buffers[slot] : DeviceBuffer{};
}

void endPass(GpuDevice& device) {
  // Calling it with no open pass does nothing.
  if (!device.pass) return;
  device.api.wgpuComputePassEncoderEnd(device.pass);
  device.api.wgpuComputePassEncoderRelease(device.pass);
  device.pass = nullptr;
}

WGPUCommandEncoder openEncoder(GpuDevice& device) {
  // Made lazily on first use; later calls return the same encoder until device.encoder is reset.
  if (!device.encoder) device.encoder = device.api.wgpuDeviceCreateCommandEncoder(device.device, nullptr);
  return device.encoder;
}

namespace {

// One attempt at a compute pipeline of `entry`: the shader module of `source` (the
// cached one, else a new one, entered into the cache when `cacheModule`), then the
// pipeline. The attempt failed when WebGPU reported any error meanwhile; then the
// pipeline is released and the diagnostic line written. A new module left out of
// the cache is handed back in `uncachedModule` for the caller to release.
Error attemptPipeline(GpuDevice& device, std::string_view source, std::string_view entry,
                      bool cacheModule, WGPUComputePipeline& pipeline,
                      WGPUShaderModule& uncachedModule) {
  WebGpuApi& api = device.api;
  pipeline = nullptr;
  uncachedModule = nullptr;
  // Modules are cached under a hash of the exact WGSL text; the cache holds several modules per
  // hash, so the loop below compares the full source.
  const uint64_t hash = wyhash(source.data(), source.size(), 0);
  // The error callback counts every error, so an attempt fails when errorCount has grown by the
  // end, even when a pipeline handle came back.
  const uint64_t errorsBefore = device.errorCount;
  device.buildError.clear();

  WGPUShaderModule module = nullptr;
  auto range = device.moduleCache.equal_range(hash);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.source == source) {
      module = it->second.module;
      break;
    }
  }
  if (!module) {
    WGPUShaderSourceWGSL wgsl{};
    wgsl.chain.sType = WGPUSType_ShaderSourceWGSL;
    wgsl.code = wgpuText(source);
    WGPUShaderModuleDescriptor descriptor{};
    descriptor.nextInChain = &wgsl.chain;
    descriptor.label = wgpuText("");
    module = api.wgpuDeviceCreateShaderModule(device.device, &descriptor);
    // A module that could not be made is not kept: a retry makes it afresh.
    if (module && cacheModule) {
      try {
        device.moduleCache.emplace(hash, CachedModule{std::string(source), module});
      } catch (const std::bad_alloc&) {
        api.wgpuShaderModuleRelease(module);
        return Error::OutOfMemory;
      }
    } else {
      // With cacheModule false, or when no module was made, the module (possibly null) goes back
      // to the caller to release.
      uncachedModule = module;
    }
  }

  if (module) {
    WGPUComputePipelineDescriptor descriptor{};
    descriptor.label = wgpuText(entry);
    descriptor.compute.module = module;
    descriptor.compute.entryPoint = wgpuText(entry);
    pipeline = api.wgpuDeviceCreateComputePipeline(device.device, &descriptor);
  }
  const uint64_t buildErrors = device.errorCount - errorsBefore;
  // buildErrorCount accumulates the errors of every attempt, kept apart from errorCount's other
  // uses.
  device.buildErrorCount += buildErrors;
  if (pipeline && buildErrors == 0) return Error::Ok;
  if (pipeline) api.wgpuComputePipelineRelease(pipeline);
  pipeline = nullptr;
  logPipelineError(entry, device.buildError.view());
  return Error::PipelineFailed;
}

}  // namespace

// pipelineId stays kFailedPipeline on any failure. An uncached module is released right after the
// attempt, and only the pipeline and its group-0 layout are kept. Ids index the pipeline table and
// are never reused.
Error buildPipeline(GpuDevice& device, std::string_view source, std::string_view entry,
                    uint32_t& pipelineId, bool cacheModule) {
  pipelineId = kFailedPipeline;
  WebGpuApi& api = device.api;
  WGPUComputePipeline pipeline;
  WGPUShaderModule uncached;
  const Error error = attemptPipeline(device, source, entry, cacheModule, pipeline, uncached);
  if (uncached) api.wgpuShaderModuleRelease(uncached);
  platform::returnFreedHeap(kFreedHeapSlack);
  if (error != Error::Ok) return error;
  PipelineEntry created{pipeline, api.wgpuComputePipelineGetBindGroupLayout(pipeline, 0)};
  try {
    device.pipelines.push_back(created);
  } catch (const std::bad_alloc&) {
    if (created.layout) api.wgpuBindGroupLayoutRelease(created.layout);
    api.wgpuComputePipelineRelease(pipeline);
    return Error::OutOfMemory;
  }
  pipelineId = uint32_t(device.pipelines.size() - 1);
  return Error::Ok;
}

// Submits an empty command buffer, then polls the device with waiting enabled, giving the
// implementation a point to handle the releases just made; a failed encoder skips all of it.
void settleReleases(GpuDevice& device) {
  WebGpuApi& api = device.api;
  WGPUCommandEncoder encoder = api.wgpuDeviceCreateCommandEncoder(device.device, nullptr);
  if (!encoder) return;
  WGPUCommandBuffer commands = api.wgpuCommandEncoderFinish(encoder, nullptr);
  if (commands) {
    api.wgpuQueueSubmit(device.queue, 1, &commands);
    api.wgpuCommandBufferRelease(commands);
  }
  api.wgpuCommandEncoderRelease(encoder);
  api.wgpuDevicePoll(device.device, 1, nullptr);
}

// Builds the source as a test and keeps nothing: the module is never cached, and the pipeline and
// module are released before returning only the outcome.
Error checkPipeline(GpuDevice& device, std::string_view source, std::string_view entry) {
  WGPUComputePipeline pipeline;
  WGPUShaderModule uncached;
  const Error error = attemptPipeline(device, source, entry, false, pipeline, uncached);
  if (pipeline) device.api.wgpuComputePipelineRelease(pipeline);
  if (uncached) device.api.wgpuShaderModuleRelease(uncached);
  settleReleases(device);
  return error;
}

void destroyGpuDevice(GpuDevice* device) {
  if (!device) return;
  WebGpuApi& api = device->api;
  if (device->querySet) api.wgpuQuerySetRelease(device->querySet);
  if (device->resolveBuffer) {
    api.wgpuBufferDestroy(device->resolveBuffer);
    api.wgpuBufferRelease(device->resolveBuffer);
  }
  device->timedPipelines.clear();
  device->timestampBatches.clear();
  device->profile.clear();
  // The open pass and encoder are released without being ended or finished.
  if (device->pass) api.wgpuComputePassEncoderRelease(device->pass);
  if (device->encoder) api.wgpuCommandEncoderRelease(device->encoder);
  device->pass = nullptr;
  device->encoder = nullptr;

  // A mapping still in flight calls back into its record: let it finish (destroying
  // the staging buffer aborts it) before the record goes.
  bool inFlight = false;
  for (auto& record : device->pendingReadbacks) {
    // Clearing the destination means a callback that still fires writes nothing into caller
    // memory.
    record->destination = nullptr;
    if (record->state == ReadbackState::MapRequested) inFlight = true;
    api.wgpuBufferDestroy(record->staging);
  }
  if (inFlight) {
    api.wgpuDevicePoll(device->device, 1, nullptr);
    api.wgpuInstanceProcessEvents(device->instance);
  }
  for (auto& record : device->pendingReadbacks) api.wgpuBufferRelease(record->staging);
  device->pendingReadbacks.clear();

  // Entry 0 is the empty placeholder, and the null checks skip it.
  for (PipelineEntry& entry : device->pipelines) {
    if (entry.layout) api.wgpuBindGroupLayoutRelease(entry.layout);
    if (entry.pipeline) api.wgpuComputePipelineRelease(entry.pipeline);
  }
  device->pipelines.clear();
  for (auto& [hash, cached] : device->moduleCache) {
    if (cached.module) api.wgpuShaderModuleRelease(cached.module);
  }
  device->moduleCache.clear();
  for (const DeviceBuffer& entry : device->buffers) {
    if (!entry.buffer) continue;
    api.wgpuBufferDestroy(entry.buffer);
    api.wgpuBufferRelease(entry.buffer);
  }
  device->buffers.clear();
  device->freeSlots.clear();
  // Queue, device, adapter and instance go last, in the reverse of their creation order.
  if (device->queue) api.wgpuQueueRelease(device->queue);
  if (device->device) api.wgpuDeviceRelease(device->device);
  if (device->adapter) api.wgpuAdapterRelease(device->adapter);
  if (device->instance) api.wgpuInstanceRelease(device->instance);
  delete device;
}

}  // namespace pm
