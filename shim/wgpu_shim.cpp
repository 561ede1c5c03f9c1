// libwgpu_native.so: a thin layer over the WebGPU implementation in
// libwebgpu_wrapper.so (a link dependency, found next to this file). Every entry
// point the implementation has is found through this library's dependency, so
// dlsym on this library reaches it without forwarding code. This file adds what
// the implementation lacks and adapts what differs:
// - wgpuDevicePoll: deliver finished callbacks, optionally wait for submitted work;
// - wgpuQueueGetTimestampPeriod: the implementation's timestamps are nanoseconds;
// - feature numbers: the implementation uses an earlier numbering of the features;
// - wgpuCreateInstance without a descriptor enables timed waits, which the blocking
//   poll needs;
// - live-object counts: every entry point that makes an object (or hands one out
//   with a new reference) and every release is counted per kind, so tests can see
//   an object the library forgot to release (pelmorShimLiveObjects).
#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "gpu/live_objects.h"
#include "gpu/webgpu.h"

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

// Entry points of the implementation, reached through the link dependency.
extern "C" {
WGPUInstance wgpuCreateInstance(const WGPUInstanceDescriptor*);
WGPUBool wgpuAdapterHasFeature(WGPUAdapter, WGPUFeatureName);
WGPUFuture wgpuAdapterRequestDevice(WGPUAdapter, const WGPUDeviceDescriptor*,
                                    WGPURequestDeviceCallbackInfo);
WGPUAdapter wgpuDeviceGetAdapter(WGPUDevice);
WGPUInstance wgpuAdapterGetInstance(WGPUAdapter);
void wgpuAdapterRelease(WGPUAdapter);
void wgpuInstanceRelease(WGPUInstance);
void wgpuInstanceProcessEvents(WGPUInstance);
WGPUWaitStatus wgpuInstanceWaitAny(WGPUInstance, size_t, WGPUFutureWaitInfo*, uint64_t);
WGPUQueue wgpuDeviceGetQueue(WGPUDevice);
void wgpuQueueRelease(WGPUQueue);
WGPUFuture wgpuQueueOnSubmittedWorkDone(WGPUQueue, WGPUQueueWorkDoneCallbackInfo);
}

namespace {

// The implementation's own entry point of a name this library also defines.
template <class Fn>
Fn next(const char* name) {
  static_assert(sizeof(Fn) == sizeof(void*));
  void* symbol = dlsym(RTLD_NEXT, name);
  Fn fn;
  std::memcpy(&fn, &symbol, sizeof fn);
  return fn;
}

// The implementation's entry point of `name`, whether or not this library defines
// the name too: the shim's own calls are never counted.
#define IMPL(name)                                                  \
  ([] {                                                             \
    static const auto implementation = next<decltype(&::name)>(#name); \
    return implementation;                                          \
  }())

using pm::WebGpuObjectKind;

std::atomic<int64_t> liveObjects[pm::kWebGpuObjectKinds];

template <class Handle>
Handle counted(WebGpuObjectKind kind, Handle made) {
  if (made) liveObjects[uint32_t(kind)].fetch_add(1, std::memory_order_relaxed);
  return made;
}

void countRelease(WebGpuObjectKind kind, const void* object) {
  if (object) liveObjects[uint32_t(kind)].fetch_sub(1, std::memory_order_relaxed);
}

// Adapters and devices are handed out through request callbacks: the request
// keeps the caller's callback and counts what it delivers.
template <class Callback>
struct PendingRequest {
  Callback callback;
  void* userdata1;
  void* userdata2;
};

void onAdapterDelivered(WGPURequestAdapterStatus status, WGPUAdapter adapter,
                        WGPUStringView message, void* userdata1, void*) {
  auto* request = static_cast<PendingRequest<WGPURequestAdapterCallback>*>(userdata1);
  if (status == WGPURequestAdapterStatus_Success) counted(WebGpuObjectKind::Adapter, adapter);
  if (request->callback) {
    request->callback(status, adapter, message, request->userdata1, request->userdata2);
  }
  delete request;
}

void onDeviceDelivered(WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView message,
                       void* userdata1, void*) {
  auto* request = static_cast<PendingRequest<WGPURequestDeviceCallback>*>(userdata1);
  if (status == WGPURequestDeviceStatus_Success) counted(WebGpuObjectKind::Device, device);
  if (request->callback) {
    request->callback(status, device, message, request->userdata1, request->userdata2);
  }
  delete request;
}

// Routes a request's callback through `trampoline`, which counts and forwards.
template <class Info, class Trampoline>
Info countingCallback(Info info, Trampoline trampoline) {
  using Callback = decltype(info.callback);
  auto* request = new PendingRequest<Callback>{info.callback, info.userdata1, info.userdata2};
  info.callback = trampoline;
  info.userdata1 = request;
  info.userdata2 = nullptr;
  return info;
}


// Feature numbers: ours (index) to the implementation's. 0 means the implementation
// has no such feature.
constexpr WGPUFeatureName kFeatureToImplementation[] = {
    0,   // 0 undefined
    18,  // 1 CoreFeaturesAndLimits
    1,   // 2 DepthClipControl
    2,   // 3 Depth32FloatStencil8
    4,   // 4 TextureCompressionBC
    5,   // 5 TextureCompressionBCSliced3D
    6,   // 6 TextureCompressionETC2
    7,   // 7 TextureCompressionASTC
    8,   // 8 TextureCompressionASTCSliced3D
    3,   // 9 TimestampQuery
    9,   // 10 IndirectFirstInstance
    10,  // 11 ShaderF16
    11,  // 12 RG11B10UfloatRenderable
    12,  // 13 BGRA8UnormStorage
    13,  // 14 Float32Filterable
    14,  // 15 Float32Blendable
    15,  // 16 ClipDistances
    16,  // 17 DualSourceBlending
    17,  // 18 Subgroups
};

WGPUFeatureName toImplementationFeature(WGPUFeatureName feature) {
  constexpr size_t count = sizeof kFeatureToImplementation / sizeof kFeatureToImplementation[0];
  return feature < count ? kFeatureToImplementation[feature] : 0;
}

// The instance a device was made from. Both getters add a reference; the caller
// releases the returned instance.
WGPUInstance instanceOf(WGPUDevice device) {
  WGPUAdapter adapter = IMPL(wgpuDeviceGetAdapter)(device);
  if (!adapter) return nullptr;
  WGPUInstance instance = IMPL(wgpuAdapterGetInstance)(adapter);
  IMPL(wgpuAdapterRelease)(adapter);
  return instance;
}

// Non-waiting polls keep at most one work-done notification outstanding per queue:
// registering one per poll would pile up events that every later poll walks. The
// records live for the whole process because a pending notification fires (as
// cancelled) when its instance is released, possibly long after the poll.
struct QueueWatch {
  WGPUQueue queue = nullptr;
  bool outstanding = false;
  bool idle = false;
};
std::mutex watchLock;
std::vector<QueueWatch*>& watches() {
  static auto* list = new std::vector<QueueWatch*>();
  return *list;
}

void onWatchedWorkDone(WGPUQueueWorkDoneStatus, WGPUStringView, void* userdata1, void*) {
  auto* watch = static_cast<QueueWatch*>(userdata1);
  std::lock_guard<std::mutex> lock(watchLock);
  watch->outstanding = false;
  watch->idle = true;
}

void onWaitedWorkDone(WGPUQueueWorkDoneStatus, WGPUStringView, void*, void*) {}

QueueWatch* watchFor(WGPUQueue queue) {
  std::lock_guard<std::mutex> lock(watchLock);
  for (QueueWatch* watch : watches()) {
    if (watch->queue == queue) return watch;
  }
  auto* watch = new QueueWatch{queue, false, false};
  watches().push_back(watch);
  return watch;
}

// Blocks until all work submitted to the queue so far has finished.
void waitForQueue(WGPUInstance instance, WGPUQueue queue) {
  WGPUQueueWorkDoneCallbackInfo info{};
  info.mode = WGPUCallbackMode_WaitAnyOnly;
  info.callback = onWaitedWorkDone;
  WGPUFutureWaitInfo wait{};
  wait.future = IMPL(wgpuQueueOnSubmittedWorkDone)(queue, info);
  // Bounded single waits in a loop: the work itself may take long on a CPU device.
  constexpr uint64_t kSliceNanoseconds = 100'000'000;
  while (!wait.completed) {
    WGPUWaitStatus status = IMPL(wgpuInstanceWaitAny)(instance, 1, &wait, kSliceNanoseconds);
    if (status != WGPUWaitStatus_Success && status != WGPUWaitStatus_TimedOut) break;
  }
}

}  // namespace

SHIM_EXPORT WGPUInstance wgpuCreateInstance(const WGPUInstanceDescriptor* descriptor) {
  static auto create = next<WGPUInstance (*)(const WGPUInstanceDescriptor*)>("wgpuCreateInstance");
  if (!create) return nullptr;
  if (descriptor) return counted(WebGpuObjectKind::Instance, create(descriptor));
  WGPUInstanceDescriptor timed{};
  timed.capabilities.timedWaitAnyEnable = 1;
  timed.capabilities.timedWaitAnyMaxCount = 1;
  return counted(WebGpuObjectKind::Instance, create(&timed));
}

SHIM_EXPORT WGPUFuture wgpuInstanceRequestAdapter(WGPUInstance instance,
                                                  const WGPURequestAdapterOptions* options,
                                                  WGPURequestAdapterCallbackInfo callbackInfo) {
  return IMPL(wgpuInstanceRequestAdapter)(instance, options,
                                          countingCallback(callbackInfo, onAdapterDelivered));
}

SHIM_EXPORT WGPUBool wgpuAdapterHasFeature(WGPUAdapter adapter, WGPUFeatureName feature) {
  static auto has = next<WGPUBool (*)(WGPUAdapter, WGPUFeatureName)>("wgpuAdapterHasFeature");
  WGPUFeatureName translated = toImplementationFeature(feature);
  if (!has || translated == 0) return 0;
  return has(adapter, translated);
}

SHIM_EXPORT WGPUFuture wgpuAdapterRequestDevice(WGPUAdapter adapter,
                                                const WGPUDeviceDescriptor* descriptor,
                                                WGPURequestDeviceCallbackInfo callbackInfo) {
  static auto request =
      next<WGPUFuture (*)(WGPUAdapter, const WGPUDeviceDescriptor*, WGPURequestDeviceCallbackInfo)>(
          "wgpuAdapterRequestDevice");
  callbackInfo = countingCallback(callbackInfo, onDeviceDelivered);
  if (!descriptor || descriptor->requiredFeatureCount == 0) {
    return request(adapter, descriptor, callbackInfo);
  }
  std::vector<WGPUFeatureName> features;
  for (size_t i = 0; i < descriptor->requiredFeatureCount; ++i) {
    features.push_back(toImplementationFeature(descriptor->requiredFeatures[i]));
  }
  WGPUDeviceDescriptor translated = *descriptor;
  translated.requiredFeatures = features.data();
  return request(adapter, &translated, callbackInfo);
}

SHIM_EXPORT WGPUBool wgpuDevicePoll(WGPUDevice device, WGPUBool wait,
                                    const WGPUSubmissionIndex* /*submissionIndex*/) {
  if (!device) return 1;
  WGPUInstance instance = instanceOf(device);
  if (!instance) return 1;
  WGPUQueue queue = IMPL(wgpuDeviceGetQueue)(device);
  bool idle = true;
  if (wait) {
    waitForQueue(instance, queue);
    IMPL(wgpuInstanceProcessEvents)(instance);
  } else {
    QueueWatch* watch = watchFor(queue);
    bool needsWatch;
    {
      std::lock_guard<std::mutex> lock(watchLock);
      needsWatch = !watch->outstanding;
      if (needsWatch) {
        watch->outstanding = true;
        watch->idle = false;
      }
    }
    if (needsWatch) {
      WGPUQueueWorkDoneCallbackInfo info{};
      info.mode = WGPUCallbackMode_AllowProcessEvents;
      info.callback = onWatchedWorkDone;
      info.userdata1 = watch;
      IMPL(wgpuQueueOnSubmittedWorkDone)(queue, info);
    }
    IMPL(wgpuInstanceProcessEvents)(instance);
    std::lock_guard<std::mutex> lock(watchLock);
    idle = watch->idle;
  }
  IMPL(wgpuQueueRelease)(queue);
  IMPL(wgpuInstanceRelease)(instance);
  return idle ? 1 : 0;
}

SHIM_EXPORT float wgpuQueueGetTimestampPeriod(WGPUQueue /*queue*/) { return 1.0f; }

// ---- Counted makers and releases ------------------------------------------------

#define COUNTED_MAKER(name, kind, Result, params, arguments)                          \
  SHIM_EXPORT Result name params {                                                     \
    return counted(WebGpuObjectKind::kind, IMPL(name) arguments);                      \
  }

COUNTED_MAKER(wgpuDeviceGetQueue, Queue, WGPUQueue, (WGPUDevice device), (device))
COUNTED_MAKER(wgpuDeviceCreateBuffer, Buffer, WGPUBuffer,
              (WGPUDevice device, const WGPUBufferDescriptor* descriptor), (device, descriptor))
COUNTED_MAKER(wgpuDeviceCreateShaderModule, ShaderModule, WGPUShaderModule,
              (WGPUDevice device, const WGPUShaderModuleDescriptor* descriptor),
              (device, descriptor))
COUNTED_MAKER(wgpuDeviceCreateComputePipeline, ComputePipeline, WGPUComputePipeline,
              (WGPUDevice device, const WGPUComputePipelineDescriptor* descriptor),
              (device, descriptor))
COUNTED_MAKER(wgpuComputePipelineGetBindGroupLayout, BindGroupLayout, WGPUBindGroupLayout,
              (WGPUComputePipeline pipeline, uint32_t group), (pipeline, group))
COUNTED_MAKER(wgpuDeviceCreateBindGroup, BindGroup, WGPUBindGroup,
              (WGPUDevice device, const WGPUBindGroupDescriptor* descriptor), (device, descriptor))
COUNTED_MAKER(wgpuDeviceCreateCommandEncoder, CommandEncoder, WGPUCommandEncoder,
              (WGPUDevice device, const WGPUCommandEncoderDescriptor* descriptor),
              (device, descriptor))
COUNTED_MAKER(wgpuCommandEncoderBeginComputePass, ComputePassEncoder, WGPUComputePassEncoder,
              (WGPUCommandEncoder encoder, const WGPUComputePassDescriptor* descriptor),
              (encoder, descriptor))
COUNTED_MAKER(wgpuCommandEncoderFinish, CommandBuffer, WGPUCommandBuffer,
              (WGPUCommandEncoder encoder, const WGPUCommandBufferDescriptor* descriptor),
              (encoder, descriptor))
COUNTED_MAKER(wgpuDeviceCreateQuerySet, QuerySet, WGPUQuerySet,
              (WGPUDevice device, const WGPUQuerySetDescriptor* descriptor), (device, descriptor))

#define COUNTED_RELEASE(name, kind, Handle)          \
  SHIM_EXPORT void name(Handle object) {             \
    countRelease(WebGpuObjectKind::kind, object);    \
    IMPL(name)(object);                              \
  }

COUNTED_RELEASE(wgpuInstanceRelease, Instance, WGPUInstance)
COUNTED_RELEASE(wgpuAdapterRelease, Adapter, WGPUAdapter)
COUNTED_RELEASE(wgpuDeviceRelease, Device, WGPUDevice)
COUNTED_RELEASE(wgpuQueueRelease, Queue, WGPUQueue)
COUNTED_RELEASE(wgpuBufferRelease, Buffer, WGPUBuffer)
COUNTED_RELEASE(wgpuShaderModuleRelease, ShaderModule, WGPUShaderModule)
COUNTED_RELEASE(wgpuComputePipelineRelease, ComputePipeline, WGPUComputePipeline)
COUNTED_RELEASE(wgpuBindGroupLayoutRelease, BindGroupLayout, WGPUBindGroupLayout)
COUNTED_RELEASE(wgpuBindGroupRelease, BindGroup, WGPUBindGroup)
COUNTED_RELEASE(wgpuCommandEncoderRelease, CommandEncoder, WGPUCommandEncoder)
COUNTED_RELEASE(wgpuComputePassEncoderRelease, ComputePassEncoder, WGPUComputePassEncoder)
COUNTED_RELEASE(wgpuCommandBufferRelease, CommandBuffer, WGPUCommandBuffer)
COUNTED_RELEASE(wgpuQuerySetRelease, QuerySet, WGPUQuerySet)

SHIM_EXPORT void pelmorShimLiveObjects(int64_t* counts, uint32_t kinds) {
  if (!counts) return;
  for (uint32_t k = 0; k < kinds && k < pm::kWebGpuObjectKinds; ++k) {
    counts[k] = liveObjects[k].load(std::memory_order_relaxed);
  }
}
