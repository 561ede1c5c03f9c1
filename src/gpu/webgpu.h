// The part of the WebGPU native C interface this library uses, declared here from
// the interface's published shape (2025 revision with the wgpu-native poll
// extension): handles, the descriptor records we fill, the callback records, and
// the function types of the entry points resolved at run time.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// ---- Handles -----------------------------------------------------------------
#define PM_WGPU_HANDLE(name) typedef struct name##Impl* name
// Each handle points to an incomplete struct, so each kind is its own pointer type and handles of
// different kinds cannot be mixed without a cast.
PM_WGPU_HANDLE(WGPUInstance);
PM_WGPU_HANDLE(WGPUAdapter);
PM_WGPU_HANDLE(WGPUDevice);
PM_WGPU_HANDLE(WGPUQueue);
PM_WGPU_HANDLE(WGPUBuffer);
PM_WGPU_HANDLE(WGPUShaderModule);
PM_WGPU_HANDLE(WGPUComputePipeline);
PM_WGPU_HANDLE(WGPUBindGroupLayout);
PM_WGPU_HANDLE(WGPUBindGroup);
PM_WGPU_HANDLE(WGPUCommandEncoder);
PM_WGPU_HANDLE(WGPUCommandBuffer);
PM_WGPU_HANDLE(WGPUComputePassEncoder);
PM_WGPU_HANDLE(WGPUQuerySet);
// No entry point in the table takes or returns these four handles. They exist only to fill fields:
// the pipeline layout in the compute pipeline descriptor, the surface in the adapter options, and
// the sampler and texture view in bind group entries.
PM_WGPU_HANDLE(WGPUPipelineLayout);
PM_WGPU_HANDLE(WGPUSurface);
PM_WGPU_HANDLE(WGPUSampler);
PM_WGPU_HANDLE(WGPUTextureView);
#undef PM_WGPU_HANDLE

// A 32-bit integer rather than C++ bool, so records that hold it keep the interface's field sizes
// and offsets.
typedef uint32_t WGPUBool;
typedef uint64_t WGPUFlags;
// Passed to wgpuDevicePoll by pointer.
typedef uint64_t WGPUSubmissionIndex;

// ---- Enumerations (values of this interface revision) -----------------------
typedef uint64_t WGPUBufferUsage;
// Usage values are single bits and combine with |. setProfiling's resolve buffer, for example,
// uses QueryResolve | CopySrc, which is 0x204.
constexpr WGPUBufferUsage WGPUBufferUsage_MapRead = 0x1;
constexpr WGPUBufferUsage WGPUBufferUsage_MapWrite = 0x2;
constexpr WGPUBufferUsage WGPUBufferUsage_CopySrc = 0x4;
constexpr WGPUBufferUsage WGPUBufferUsage_CopyDst = 0x8;
constexpr WGPUBufferUsage WGPUBufferUsage_Uniform = 0x40;
constexpr WGPUBufferUsage WGPUBufferUsage_Storage = 0x80;
constexpr WGPUBufferUsage WGPUBufferUsage_Indirect = 0x100;
constexpr WGPUBufferUsage WGPUBufferUsage_QueryResolve = 0x200;

// Only reading is declared. The table's one mapped-range entry point,
// wgpuBufferGetConstMappedRange, returns a const pointer.
typedef uint64_t WGPUMapMode;
constexpr WGPUMapMode WGPUMapMode_Read = 0x1;

typedef uint32_t WGPUSType;
// Tags a chained record with its real type. WGPUShaderSourceWGSL's chain carries this value when
// it hangs under a shader module descriptor.
constexpr WGPUSType WGPUSType_ShaderSourceWGSL = 2;

// The mode sets when a callback may run: WaitAnyOnly only inside a wait, AllowProcessEvents also
// during wgpuInstanceProcessEvents, and AllowSpontaneous at any time and on any thread.
typedef uint32_t WGPUCallbackMode;
constexpr WGPUCallbackMode WGPUCallbackMode_WaitAnyOnly = 1;
constexpr WGPUCallbackMode WGPUCallbackMode_AllowProcessEvents = 2;
constexpr WGPUCallbackMode WGPUCallbackMode_AllowSpontaneous = 3;

// In each of these status types, success is 1. Comparing a zero-filled status with the Success
// value therefore fails.
typedef uint32_t WGPUMapAsyncStatus;
constexpr WGPUMapAsyncStatus WGPUMapAsyncStatus_Success = 1;

typedef uint32_t WGPURequestAdapterStatus;
constexpr WGPURequestAdapterStatus WGPURequestAdapterStatus_Success = 1;

typedef uint32_t WGPURequestDeviceStatus;
constexpr WGPURequestDeviceStatus WGPURequestDeviceStatus_Success = 1;

// Passed to the device-lost callback. Destroyed covers a device that was destroyed on purpose, and
// CallbackCancelled covers a callback that is dropped without the device being lost.
typedef uint32_t WGPUDeviceLostReason;
constexpr WGPUDeviceLostReason WGPUDeviceLostReason_Unknown = 1;
constexpr WGPUDeviceLostReason WGPUDeviceLostReason_Destroyed = 2;
constexpr WGPUDeviceLostReason WGPUDeviceLostReason_CallbackCancelled = 3;
constexpr WGPUDeviceLostReason WGPUDeviceLostReason_FailedCreation = 4;

// No values are named for this type here.
typedef uint32_t WGPUQueueWorkDoneStatus;
typedef uint32_t WGPUWaitStatus;
// Success means every awaited future finished; TimedOut means the timeout ran out first.
constexpr WGPUWaitStatus WGPUWaitStatus_Success = 1;
constexpr WGPUWaitStatus WGPUWaitStatus_TimedOut = 2;

typedef uint32_t WGPUErrorType;
typedef uint32_t WGPUStatus;
// The status returned by wgpuAdapterGetLimits, wgpuAdapterGetInfo and wgpuDeviceGetLimits.
constexpr WGPUStatus WGPUStatus_Success = 1;

// Used in the adapter options, to ask for one backend, and in the adapter info, to report the
// backend found. Null is the backend that has no GPU behind it.
typedef uint32_t WGPUBackendType;
constexpr WGPUBackendType WGPUBackendType_Null = 1;
constexpr WGPUBackendType WGPUBackendType_Vulkan = 6;

typedef uint32_t WGPUAdapterType;
typedef uint32_t WGPUFeatureLevel;

typedef uint32_t WGPUPowerPreference;
// Set in WGPURequestAdapterOptions.powerPreference.
constexpr WGPUPowerPreference WGPUPowerPreference_HighPerformance = 2;

typedef uint32_t WGPUQueryType;
// The only query type declared; setProfiling makes its query set with it.
constexpr WGPUQueryType WGPUQueryType_Timestamp = 2;

// Feature numbers as the library uses them; the shim translates them for an
// implementation built against an earlier numbering.
typedef uint32_t WGPUFeatureName;
// Checked with wgpuAdapterHasFeature, and asked for through the device descriptor's
// requiredFeatures array.
constexpr WGPUFeatureName WGPUFeatureName_TimestampQuery = 9;
constexpr WGPUFeatureName WGPUFeatureName_ShaderF16 = 11;

// ---- Plain records -------------------------------------------------------------
// A byte string with a length; kStrlen as the length means NUL-terminated.
struct WGPUStringView {
  // Not NUL-terminated unless length is WGPU_STRLEN; otherwise exactly length bytes are read.
  const char* data;
  size_t length;
};
// SIZE_MAX can never be the length of real text, which is why it can serve as the NUL-terminated
// marker.
constexpr size_t WGPU_STRLEN = SIZE_MAX;
// Used as a size to mean "to the end of the buffer", as in a bind group entry's size.
constexpr uint64_t WGPU_WHOLE_SIZE = UINT64_MAX;

// An extension record embeds this struct first, as WGPUShaderSourceWGSL does, so that its address
// can go into a descriptor's nextInChain. The next field links further extensions.
struct WGPUChainedStruct {
  WGPUChainedStruct* next;
  WGPUSType sType;
};

// Returned by wgpuInstanceRequestAdapter, wgpuAdapterRequestDevice and wgpuBufferMapAsync to name
// the pending operation.
struct WGPUFuture {
  uint64_t id;
};

struct WGPUFutureWaitInfo {
  // A wait sets completed to nonzero once this future has finished.
  WGPUFuture future;
  WGPUBool completed;
};

// Embedded by value in the instance descriptor. timedWaitAnyEnable asks for waits that take a
// timeout, and timedWaitAnyMaxCount bounds how many futures one such wait may take.
struct WGPUInstanceCapabilities {
  WGPUChainedStruct* nextInChain;
  WGPUBool timedWaitAnyEnable;
  size_t timedWaitAnyMaxCount;
};

struct WGPUInstanceDescriptor {
  WGPUChainedStruct* nextInChain;
  WGPUInstanceCapabilities capabilities;
};

// Passed by pointer to wgpuInstanceRequestAdapter. compatibleSurface is the only handle in this
// record.
struct WGPURequestAdapterOptions {
  WGPUChainedStruct* nextInChain;
  WGPUFeatureLevel featureLevel;
  WGPUPowerPreference powerPreference;
  WGPUBool forceFallbackAdapter;
  WGPUBackendType backendType;
  WGPUSurface compatibleSurface;
};

// Filled by wgpuAdapterGetLimits and wgpuDeviceGetLimits, and given to a device through
// requiredLimits. The order and widths of the fields must follow the interface, because the
// implementation reads the record by offset.
struct WGPULimits {
  WGPUChainedStruct* nextInChain;
  uint32_t maxTextureDimension1D;
  uint32_t maxTextureDimension2D;
  uint32_t maxTextureDimension3D;
  uint32_t maxTextureArrayLayers;
  uint32_t maxBindGroups;
  uint32_t maxBindGroupsPlusVertexBuffers;
  uint32_t maxBindingsPerBindGroup;
  uint32_t maxDynamicUniformBuffersPerPipelineLayout;
  uint32_t maxDynamicStorageBuffersPerPipelineLayout;
  uint32_t maxSampledTexturesPerShaderStage;
  uint32_t maxSamplersPerShaderStage;
  uint32_t maxStorageBuffersPerShaderStage;
  uint32_t maxStorageTexturesPerShaderStage;
  uint32_t maxUniformBuffersPerShaderStage;
  uint64_t maxUniformBufferBindingSize;
  uint64_t maxStorageBufferBindingSize;
  uint32_t minUniformBufferOffsetAlignment;
  uint32_t minStorageBufferOffsetAlignment;
  uint32_t maxVertexBuffers;
  uint64_t maxBufferSize;
  uint32_t maxVertexAttributes;
  uint32_t maxVertexBufferArrayStride;
  uint32_t maxInterStageShaderVariables;
  uint32_t maxColorAttachments;
  uint32_t maxColorAttachmentBytesPerSample;
  uint32_t maxComputeWorkgroupStorageSize;
  uint32_t maxComputeInvocationsPerWorkgroup;
  uint32_t maxComputeWorkgroupSizeX;
  uint32_t maxComputeWorkgroupSizeY;
  uint32_t maxComputeWorkgroupSizeZ;
  uint32_t maxComputeWorkgroupsPerDimension;
  uint32_t maxImmediateSize;
};
// 8 bytes of pointer, 14 four-byte fields (to offset 64), two 8-byte sizes (to 80), three 4-byte
// fields (to 92), 4 bytes of padding so maxBufferSize starts at 96, that field (to 104), and 12
// four-byte fields (to 152). A field moved or retyped changes the total.
static_assert(sizeof(WGPULimits) == 152, "limits record layout");

// The implementation fills the four strings. wgpuAdapterInfoFreeMembers takes the record by value
// to free them, so the views must not be used after that call.
struct WGPUAdapterInfo {
  WGPUChainedStruct* nextInChain;
  WGPUStringView vendor;
  WGPUStringView architecture;
  WGPUStringView device;
  WGPUStringView description;
  WGPUBackendType backendType;
  WGPUAdapterType adapterType;
  uint32_t vendorID;
  uint32_t deviceID;
  uint32_t subgroupMinSize;
  uint32_t subgroupMaxSize;
};
// 8 bytes of pointer, 4 string views of 16 bytes (to 72) and 6 four-byte fields (to 96).
static_assert(sizeof(WGPUAdapterInfo) == 96, "adapter info layout");

// ---- Callbacks -------------------------------------------------------------------
typedef void (*WGPURequestAdapterCallback)(WGPURequestAdapterStatus status, WGPUAdapter adapter,
                                           WGPUStringView message, void* userdata1,
                                           void* userdata2);
// userdata1 and userdata2 come back as they were set in the matching callback info record, which
// lets a callback find the caller's state.
typedef void (*WGPURequestDeviceCallback)(WGPURequestDeviceStatus status, WGPUDevice device,
                                          WGPUStringView message, void* userdata1,
                                          void* userdata2);
// Unlike the request callbacks, this callback gets a pointer to the device handle, not the handle
// itself.
typedef void (*WGPUDeviceLostCallback)(const WGPUDevice* device, WGPUDeviceLostReason reason,
                                       WGPUStringView message, void* userdata1, void* userdata2);
typedef void (*WGPUUncapturedErrorCallback)(const WGPUDevice* device, WGPUErrorType type,
                                            WGPUStringView message, void* userdata1,
                                            void* userdata2);
// Carries only a status and a message. After success the bytes are read through
// wgpuBufferGetConstMappedRange, and the buffer is released with wgpuBufferUnmap.
typedef void (*WGPUBufferMapCallback)(WGPUMapAsyncStatus status, WGPUStringView message,
                                      void* userdata1, void* userdata2);
typedef void (*WGPUQueueWorkDoneCallback)(WGPUQueueWorkDoneStatus status, WGPUStringView message,
                                          void* userdata1, void* userdata2);

// The entry points take these info records by value, as the table shows, so a record may be a
// local of the call that starts the operation. The userdata pointers must still be valid when the
// callback runs.
struct WGPURequestAdapterCallbackInfo {
  WGPUChainedStruct* nextInChain;
  WGPUCallbackMode mode;
  WGPURequestAdapterCallback callback;
  void* userdata1;
  void* userdata2;
};

struct WGPURequestDeviceCallbackInfo {
  WGPUChainedStruct* nextInChain;
  WGPUCallbackMode mode;
  WGPURequestDeviceCallback callback;
  void* userdata1;
  void* userdata2;
};

struct WGPUDeviceLostCallbackInfo {
  WGPUChainedStruct* nextInChain;
  WGPUCallbackMode mode;
  WGPUDeviceLostCallback callback;
  void* userdata1;
  void* userdata2;
};

// Unlike the other callback records, it has no mode field.
struct WGPUUncapturedErrorCallbackInfo {
  WGPUChainedStruct* nextInChain;
  WGPUUncapturedErrorCallback callback;
  void* userdata1;
  void* userdata2;
};

struct WGPUBufferMapCallbackInfo {
  WGPUChainedStruct* nextInChain;
  WGPUCallbackMode mode;
  WGPUBufferMapCallback callback;
  void* userdata1;
  void* userdata2;
};

struct WGPUQueueWorkDoneCallbackInfo {
  WGPUChainedStruct* nextInChain;
  WGPUCallbackMode mode;
  WGPUQueueWorkDoneCallback callback;
  void* userdata1;
  void* userdata2;
};

// ---- Descriptors -------------------------------------------------------------------
struct WGPUQueueDescriptor {
  WGPUChainedStruct* nextInChain;
  WGPUStringView label;
};

// The default queue descriptor and both device callback records are embedded by value, not pointed
// to.
struct WGPUDeviceDescriptor {
  WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  size_t requiredFeatureCount;
  const WGPUFeatureName* requiredFeatures;
  const WGPULimits* requiredLimits;
  WGPUQueueDescriptor defaultQueue;
  WGPUDeviceLostCallbackInfo deviceLostCallbackInfo;
  WGPUUncapturedErrorCallbackInfo uncapturedErrorCallbackInfo;
};
// 8 (chain) + 16 (label) + 8 + 8 + 8 (features and limits) reaches 48. The queue descriptor adds
// 24 to reach 72. The lost-callback record adds 40, including 4 bytes of padding after its mode,
// to reach 112. The error record adds 32 to reach 144.
static_assert(sizeof(WGPUDeviceDescriptor) == 144, "device descriptor layout");

// size is in bytes. A nonzero mappedAtCreation gives a buffer that is already mapped when it is
// made.
struct WGPUBufferDescriptor {
  WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  WGPUBufferUsage usage;
  uint64_t size;
  WGPUBool mappedAtCreation;
};

// Holds the WGSL text. The shader module descriptor has no code field of its own, so the text
// reaches it only by pointing the descriptor's nextInChain at this record's chain member.
struct WGPUShaderSourceWGSL {
  WGPUChainedStruct chain;
  WGPUStringView code;
};

struct WGPUShaderModuleDescriptor {
  WGPUChainedStruct* nextInChain;
  WGPUStringView label;
};

// Declared without a body, so only a pointer to it can be formed.
struct WGPUConstantEntry;

// entryPoint names the shader function that the pipeline runs.
struct WGPUComputeState {
  WGPUChainedStruct* nextInChain;
  WGPUShaderModule module;
  WGPUStringView entryPoint;
  size_t constantCount;
  const WGPUConstantEntry* constants;
};

// A null layout asks for a layout derived from the shader. wgpuComputePipelineGetBindGroupLayout
// then hands out that layout's groups by index.
struct WGPUComputePipelineDescriptor {
  WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  WGPUPipelineLayout layout;
  WGPUComputeState compute;
};

// Each entry binds a buffer range, a sampler or a texture view to binding. For a buffer, offset
// and size are in bytes, and size may be WGPU_WHOLE_SIZE.
struct WGPUBindGroupEntry {
  WGPUChainedStruct* nextInChain;
  uint32_t binding;
  WGPUBuffer buffer;
  uint64_t offset;
  uint64_t size;
  WGPUSampler sampler;
  WGPUTextureView textureView;
};

// entries points to entryCount records, which must fit layout.
struct WGPUBindGroupDescriptor {
  WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  WGPUBindGroupLayout layout;
  size_t entryCount;
  const WGPUBindGroupEntry* entries;
};

// The two indices pick the slots in querySet written at the start and at the end of the pass.
// Resolving the pair gives two 8-byte timestamps.
struct WGPUPassTimestampWrites {
  WGPUChainedStruct* nextInChain;
  WGPUQuerySet querySet;
  uint32_t beginningOfPassWriteIndex;
  uint32_t endOfPassWriteIndex;
};

struct WGPUComputePassDescriptor {
  WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  const WGPUPassTimestampWrites* timestampWrites;
};
// 8 (chain) + 16 (label) + 8 (timestampWrites pointer). A null timestampWrites records no
// timestamps.
static_assert(sizeof(WGPUComputePassDescriptor) == 32, "compute pass descriptor layout");

struct WGPUQuerySetDescriptor {
  // count is the number of query slots in the set.
  WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  WGPUQueryType type;
  uint32_t count;
};

// Both are declared without a body, so the encoder entry points can only be given a pointer, such
// as null.
struct WGPUCommandEncoderDescriptor;
struct WGPUCommandBufferDescriptor;

}  // extern "C"

// ---- The 48 entry points the library resolves, in table order -------------------
// X(name, return type, parameter list)
#define PM_WGPU_ENTRY_POINTS(X)                                                               \
  X(wgpuCreateInstance, WGPUInstance, (const WGPUInstanceDescriptor*))                        \
  X(wgpuInstanceRequestAdapter, WGPUFuture,                                                   \
    (WGPUInstance, const WGPURequestAdapterOptions*, WGPURequestAdapterCallbackInfo))         \
  X(wgpuInstanceProcessEvents, void, (WGPUInstance))                                          \
  X(wgpuInstanceRelease, void, (WGPUInstance))                                                \
  X(wgpuAdapterRequestDevice, WGPUFuture,                                                     \
    (WGPUAdapter, const WGPUDeviceDescriptor*, WGPURequestDeviceCallbackInfo))                \
  X(wgpuAdapterGetLimits, WGPUStatus, (WGPUAdapter, WGPULimits*))                             \
  X(wgpuAdapterGetInfo, WGPUStatus, (WGPUAdapter, WGPUAdapterInfo*))                          \
  X(wgpuAdapterInfoFreeMembers, void, (WGPUAdapterInfo))                                      \
  X(wgpuAdapterRelease, void, (WGPUAdapter))                                                  \
  X(wgpuAdapterHasFeature, WGPUBool, (WGPUAdapter, WGPUFeatureName))                          \
  X(wgpuDeviceGetQueue, WGPUQueue, (WGPUDevice))                                              \
  X(wgpuDeviceGetLimits, WGPUStatus, (WGPUDevice, WGPULimits*))                               \
  X(wgpuDeviceCreateBuffer, WGPUBuffer, (WGPUDevice, const WGPUBufferDescriptor*))            \
  X(wgpuDeviceCreateShaderModule, WGPUShaderModule,                                           \
    (WGPUDevice, const WGPUShaderModuleDescriptor*))                                          \
  X(wgpuDeviceCreateComputePipeline, WGPUComputePipeline,                                     \
    (WGPUDevice, const WGPUComputePipelineDescriptor*))                                       \
  X(wgpuDeviceCreateBindGroup, WGPUBindGroup, (WGPUDevice, const WGPUBindGroupDescriptor*))   \
  X(wgpuDeviceCreateCommandEncoder, WGPUCommandEncoder,                                       \
    (WGPUDevice, const WGPUCommandEncoderDescriptor*))                                        \
  X(wgpuDeviceRelease, void, (WGPUDevice))                                                    \
  X(wgpuComputePipelineGetBindGroupLayout, WGPUBindGroupLayout,                               \
    (WGPUComputePipeline, uint32_t))                                                          \
  X(wgpuComputePipelineRelease, void, (WGPUComputePipeline))                                  \
  X(wgpuBindGroupLayoutRelease, void, (WGPUBindGroupLayout))                                  \
  X(wgpuBindGroupRelease, void, (WGPUBindGroup))                                              \
  X(wgpuShaderModuleRelease, void, (WGPUShaderModule))                                        \
  X(wgpuBufferDestroy, void, (WGPUBuffer))                                                    \
  X(wgpuBufferRelease, void, (WGPUBuffer))                                                    \
  X(wgpuBufferMapAsync, WGPUFuture,                                                           \
    (WGPUBuffer, WGPUMapMode, size_t, size_t, WGPUBufferMapCallbackInfo))                     \
  X(wgpuBufferGetConstMappedRange, const void*, (WGPUBuffer, size_t, size_t))                 \
  X(wgpuBufferUnmap, void, (WGPUBuffer))                                                      \
  X(wgpuQueueWriteBuffer, void, (WGPUQueue, WGPUBuffer, uint64_t, const void*, size_t))       \
  X(wgpuQueueSubmit, void, (WGPUQueue, size_t, const WGPUCommandBuffer*))                     \
  X(wgpuQueueRelease, void, (WGPUQueue))                                                      \
  X(wgpuCommandEncoderBeginComputePass, WGPUComputePassEncoder,                               \
    (WGPUCommandEncoder, const WGPUComputePassDescriptor*))                                   \
  X(wgpuCommandEncoderCopyBufferToBuffer, void,                                               \
    (WGPUCommandEncoder, WGPUBuffer, uint64_t, WGPUBuffer, uint64_t, uint64_t))               \
  X(wgpuCommandEncoderClearBuffer, void, (WGPUCommandEncoder, WGPUBuffer, uint64_t, uint64_t)) \
  X(wgpuCommandEncoderFinish, WGPUCommandBuffer,                                              \
    (WGPUCommandEncoder, const WGPUCommandBufferDescriptor*))                                 \
  X(wgpuCommandEncoderRelease, void, (WGPUCommandEncoder))                                    \
  X(wgpuCommandBufferRelease, void, (WGPUCommandBuffer))                                      \
  X(wgpuComputePassEncoderSetPipeline, void, (WGPUComputePassEncoder, WGPUComputePipeline))   \
  X(wgpuComputePassEncoderSetBindGroup, void,                                                 \
    (WGPUComputePassEncoder, uint32_t, WGPUBindGroup, size_t, const uint32_t*))               \
  X(wgpuComputePassEncoderDispatchWorkgroups, void,                                           \
    (WGPUComputePassEncoder, uint32_t, uint32_t, uint32_t))                                   \
  X(wgpuComputePassEncoderDispatchWorkgroupsIndirect, void,                                   \
    (WGPUComputePassEncoder, WGPUBuffer, uint64_t))                                           \
  X(wgpuComputePassEncoderEnd, void, (WGPUComputePassEncoder))                                \
  X(wgpuComputePassEncoderRelease, void, (WGPUComputePassEncoder))                            \
  X(wgpuDevicePoll, WGPUBool, (WGPUDevice, WGPUBool, const WGPUSubmissionIndex*))             \
  X(wgpuDeviceCreateQuerySet, WGPUQuerySet, (WGPUDevice, const WGPUQuerySetDescriptor*))      \
  X(wgpuCommandEncoderResolveQuerySet, void,                                                  \
    (WGPUCommandEncoder, WGPUQuerySet, uint32_t, uint32_t, WGPUBuffer, uint64_t))             \
  X(wgpuQuerySetRelease, void, (WGPUQuerySet))                                                \
  X(wgpuQueueGetTimestampPeriod, float, (WGPUQueue))

namespace pm {

// The resolved entry points, one member per name above, in the same order.
struct WebGpuApi {
// Each X line becomes a member that defaults to null. X(wgpuQueueRelease, void, (WGPUQueue)), for
// example, becomes void(*wgpuQueueRelease)(WGPUQueue) = nullptr;, so an entry point that was not
// resolved stays null.
#define PM_WGPU_MEMBER(name, ret, params) ret(*name) params = nullptr;
  PM_WGPU_ENTRY_POINTS(PM_WGPU_MEMBER)
#undef PM_WGPU_MEMBER
};

// Built from the same list, so the i-th name is the text of the i-th member's name. That lets a
// loop pair each name with its member.
inline constexpr const char* kWebGpuEntryPointNames[] = {
#define PM_WGPU_NAME(name, ret, params) #name,
    PM_WGPU_ENTRY_POINTS(PM_WGPU_NAME)
#undef PM_WGPU_NAME
};
// Adding or removing an X line breaks this check until the count is changed to match.
static_assert(sizeof(kWebGpuEntryPointNames) / sizeof(kWebGpuEntryPointNames[0]) == 48,
              "the library resolves exactly 48 entry points");

}  // namespace pm
