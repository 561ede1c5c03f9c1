// The shim over the WebGPU implementation: every entry point the library needs is
// reachable through it, feature numbers are translated, and a waiting poll returns
// only after submitted work is done and its map callbacks have run.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

#include "core/platform.h"
#include "gpu/device.h"
#include "gpu/webgpu.h"
#include "support/device.h"
#include "support/live_objects.h"

namespace pm {
namespace {

std::string shimPath() { return std::string(test::buildDir()) + "/libwgpu_native.so"; }

TEST(Shim, ResolvesAllEntryPoints) {
  void* library = platform::openLibrary(shimPath().c_str());
  ASSERT_NE(library, nullptr) << dlerror();
  for (const char* name : kWebGpuEntryPointNames) {
    EXPECT_NE(platform::librarySymbol(library, name), nullptr) << name;
  }
  platform::closeLibrary(library);
}

class ShimDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    Error error;
    device = openGpuDevice(test::buildDir(), error);
    ASSERT_NE(device, nullptr) << errorName(error);
  }
  void TearDown() override { destroyGpuDevice(device); }
  GpuDevice* device = nullptr;
};

TEST_F(ShimDevice, TranslatesFeaturesAndTimestampPeriod) {
  WebGpuApi& api = device->api;
  // The machine's device offers both features the library asks for.
  EXPECT_TRUE(api.wgpuAdapterHasFeature(device->adapter, WGPUFeatureName_ShaderF16));
  EXPECT_TRUE(api.wgpuAdapterHasFeature(device->adapter, WGPUFeatureName_TimestampQuery));
  EXPECT_FALSE(api.wgpuAdapterHasFeature(device->adapter, 0));
  EXPECT_FALSE(api.wgpuAdapterHasFeature(device->adapter, 12345));
  EXPECT_TRUE(device->shaderF16);
  EXPECT_TRUE(device->timestampsSupported);
  EXPECT_EQ(api.wgpuQueueGetTimestampPeriod(device->queue), 1.0f);
}

struct MapResult {
  bool called = false;
  WGPUMapAsyncStatus status = 0;
};

void onMapped(WGPUMapAsyncStatus status, WGPUStringView, void* userdata1, void*) {
  auto* result = static_cast<MapResult*>(userdata1);
  result->called = true;
  result->status = status;
}

TEST_F(ShimDevice, WaitingPollReturnsAfterWorkAndMapCallbacks) {
  WebGpuApi& api = device->api;
  // A kernel slow enough that an early return would be seen: every element runs a
  // long loop before writing its result.
  const char* source =
      "@group(0) @binding(0) var<storage, read_write> v: array<u32>;\n"
      "@compute @workgroup_size(64) fn spin(@builtin(global_invocation_id) g: vec3<u32>) {\n"
      "  var x = g.x;\n"
      "  for (var i = 0u; i < 20000u; i++) { x = x * 1664525u + 1013904223u; }\n"
      "  v[g.x] = select(x, g.x + 7u, x != 0xFFFFFFFFu);\n"
      "}\n";
  uint32_t pipelineId;
  ASSERT_EQ(buildPipeline(*device, source, "spin", pipelineId), Error::Ok);
  constexpr uint64_t bytes = 4096 * 4;
  WGPUBufferDescriptor storage{};
  storage.usage = WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc;
  storage.size = bytes;
  WGPUBuffer buffer = api.wgpuDeviceCreateBuffer(device->device, &storage);
  WGPUBufferDescriptor staging{};
  staging.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;
  staging.size = bytes;
  WGPUBuffer readable = api.wgpuDeviceCreateBuffer(device->device, &staging);

  WGPUBindGroupEntry entry{};
  entry.binding = 0;
  entry.buffer = buffer;
  entry.size = bytes;
  WGPUBindGroupDescriptor groupDescriptor{};
  groupDescriptor.layout = device->pipelines[pipelineId].layout;
  groupDescriptor.entryCount = 1;
  groupDescriptor.entries = &entry;
  WGPUBindGroup group = api.wgpuDeviceCreateBindGroup(device->device, &groupDescriptor);
  WGPUCommandEncoder encoder = api.wgpuDeviceCreateCommandEncoder(device->device, nullptr);
  WGPUComputePassEncoder pass = api.wgpuCommandEncoderBeginComputePass(encoder, nullptr);
  api.wgpuComputePassEncoderSetPipeline(pass, device->pipelines[pipelineId].pipeline);
  api.wgpuComputePassEncoderSetBindGroup(pass, 0, group, 0, nullptr);
  api.wgpuComputePassEncoderDispatchWorkgroups(pass, 4096 / 64, 1, 1);
  api.wgpuComputePassEncoderEnd(pass);
  api.wgpuComputePassEncoderRelease(pass);
  api.wgpuCommandEncoderCopyBufferToBuffer(encoder, buffer, 0, readable, 0, bytes);
  WGPUCommandBuffer commands = api.wgpuCommandEncoderFinish(encoder, nullptr);
  api.wgpuQueueSubmit(device->queue, 1, &commands);
  api.wgpuCommandBufferRelease(commands);
  api.wgpuCommandEncoderRelease(encoder);

  MapResult result;
  WGPUBufferMapCallbackInfo callback{};
  callback.mode = WGPUCallbackMode_AllowProcessEvents;
  callback.callback = onMapped;
  callback.userdata1 = &result;
  api.wgpuBufferMapAsync(readable, WGPUMapMode_Read, 0, bytes, callback);
  EXPECT_TRUE(api.wgpuDevicePoll(device->device, 1, nullptr));
  ASSERT_TRUE(result.called);
  EXPECT_EQ(result.status, WGPUMapAsyncStatus_Success);
  const auto* values = static_cast<const uint32_t*>(api.wgpuBufferGetConstMappedRange(readable, 0, bytes));
  ASSERT_NE(values, nullptr);
  for (uint32_t i = 0; i < 4096; ++i) ASSERT_EQ(values[i], i + 7) << i;
  api.wgpuBufferUnmap(readable);
  // Nothing left to do: a non-waiting poll finds the queue idle soon.
  bool idle = false;
  for (int i = 0; i < 1000 && !idle; ++i) idle = api.wgpuDevicePoll(device->device, 0, nullptr);
  EXPECT_TRUE(idle);

  api.wgpuBindGroupRelease(group);
  for (WGPUBuffer b : {buffer, readable}) {
    api.wgpuBufferDestroy(b);
    api.wgpuBufferRelease(b);
  }
}

int64_t liveOf(WebGpuObjectKind kind) { return test::liveObjects()[uint32_t(kind)]; }

// Every object handed out counts until its reference is released, the shim's own
// calls (the poll's queue and instance) never do, and counting does not change
// what the calls do.
TEST_F(ShimDevice, CountsLiveObjectsPerKind) {
  WebGpuApi& api = device->api;
  using Kind = WebGpuObjectKind;
  // This device's own: instance, adapter, device and queue.
  for (Kind kind : {Kind::Instance, Kind::Adapter, Kind::Device, Kind::Queue}) {
    EXPECT_GE(liveOf(kind), 1) << kWebGpuObjectKindNames[uint32_t(kind)];
  }
  const test::LiveCounts before = test::liveObjects();
  auto grownBy = [&](Kind kind) { return liveOf(kind) - before[uint32_t(kind)]; };

  WGPUBufferDescriptor descriptor{};
  descriptor.usage = WGPUBufferUsage_Storage;
  descriptor.size = 256;
  WGPUBuffer buffer = api.wgpuDeviceCreateBuffer(device->device, &descriptor);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(grownBy(Kind::Buffer), 1);
  api.wgpuBufferDestroy(buffer);
  EXPECT_EQ(grownBy(Kind::Buffer), 1);  // destroyed, still referenced
  api.wgpuBufferRelease(buffer);
  EXPECT_EQ(grownBy(Kind::Buffer), 0);

  WGPUCommandEncoder encoder = api.wgpuDeviceCreateCommandEncoder(device->device, nullptr);
  WGPUComputePassEncoder pass = api.wgpuCommandEncoderBeginComputePass(encoder, nullptr);
  EXPECT_EQ(grownBy(Kind::CommandEncoder), 1);
  EXPECT_EQ(grownBy(Kind::ComputePassEncoder), 1);
  api.wgpuComputePassEncoderEnd(pass);
  api.wgpuComputePassEncoderRelease(pass);
  WGPUCommandBuffer commands = api.wgpuCommandEncoderFinish(encoder, nullptr);
  EXPECT_EQ(grownBy(Kind::CommandBuffer), 1);
  api.wgpuQueueSubmit(device->queue, 1, &commands);
  api.wgpuCommandBufferRelease(commands);
  api.wgpuCommandEncoderRelease(encoder);
  EXPECT_TRUE(api.wgpuDevicePoll(device->device, 1, nullptr));
  EXPECT_EQ(test::liveObjects(), before);

  // A pipeline counts with its module and the bind-group layout handed out for it.
  const size_t modules = device->moduleCache.size();
  uint32_t id;
  ASSERT_EQ(buildPipeline(*device, "@compute @workgroup_size(1) fn counted() {}\n", "counted", id),
            Error::Ok);
  EXPECT_EQ(grownBy(Kind::ShaderModule), int64_t(device->moduleCache.size() - modules));
  EXPECT_EQ(grownBy(Kind::ComputePipeline), 1);
  EXPECT_EQ(grownBy(Kind::BindGroupLayout), 1);
}

}  // namespace
}  // namespace pm
