/*
 * Records compute work for the device into one open command encoder, with its own buffer pool,
 * read-back queue and per-pipeline profiling. Dispatches, copies, clears and uploads are recorded
 * as they come. Uniform blocks and small uploads are packed into two host arenas, which are
 * written to their device buffers just before each submit. submitRecorded uploads gated slots and
 * arenas, submits, requests a mapping for each queued read-back, then moves released buffers into
 * an idle pool or destroys them. sync waits for every mapping, picks one error by precedence, and
 * finishReadBacks copies data out, recycles staging buffers and folds timestamps into the profile.
 */
#include "gpu/gpu.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <exception>
#include <thread>
#include <vector>

#include "core/diagnostics.h"
#include "core/platform.h"
#include "gpu/device.h"

namespace pm {
namespace {

// One thread's memcpy moves a fraction of what the machine can: a large
// read-back is split across a few threads, each with at least this much.
constexpr uint64_t kCopyBytesPerThread = 4ull << 20;
constexpr uint32_t kMaxCopyThreads = 4;

// Splits the copy into min(4, hardware threads, size / 4 MiB) parts. For example, 20 MiB on 8
// cores gives min(4, 8, 5) = 4 parts of 5 MiB each. Anything under 8 MiB gives fewer than 2 parts
// and is done with one memcpy.
void copyOut(void* destination, const void* source, uint64_t size) {
  const uint64_t hardware = std::max(1u, std::thread::hardware_concurrency());
  const uint64_t parts =
      std::min<uint64_t>({kMaxCopyThreads, hardware, size / kCopyBytesPerThread});
  auto* to = static_cast<uint8_t*>(destination);
  const auto* from = static_cast<const uint8_t*>(source);
  if (parts < 2) {
    std::memcpy(to, from, size);
    return;
  }
  // Rounding the part up to 64 bytes starts each piece on a 64-byte step from the start, so the
  // last piece may be shorter.
  const uint64_t part = (size / parts + 63) / 64 * 64;
  std::vector<std::thread> helpers;
  // The calling thread copies [0, part) itself after starting the helpers, so helper pieces begin
  // one part in.
  uint64_t begin = part;  // this thread copies the first part
  try {
    for (; begin < size; begin += part) {
      const uint64_t length = std::min(part, size - begin);
      // The lambda captures begin and length by value because begin moves on with each iteration.
      helpers.emplace_back([=] { std::memcpy(to + begin, from + begin, length); });
    }
  } catch (const std::exception&) {
    // No thread to spare: the rest is copied here.
    std::memcpy(to + begin, from + begin, size - begin);
  }
  // The first part is copied while the helpers run, and every helper is joined before return, so
  // the destination is complete once copyOut returns.
  std::memcpy(to, from, std::min(part, size));
  for (std::thread& helper : helpers) helper.join();
}

// Every storage buffer can also serve as an indirect argument, a copy source and a copy or clear
// target, so any pooled storage buffer can take any of these roles.
constexpr WGPUBufferUsage kStorageUsage = WGPUBufferUsage_Storage | WGPUBufferUsage_Indirect |
                                          WGPUBufferUsage_CopySrc | WGPUBufferUsage_CopyDst;
// Staging buffers are only map-read targets of a copy, which is why the pool never hands them out
// as storage.
constexpr WGPUBufferUsage kStagingUsage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;

WGPUBuffer makeBuffer(GpuDevice& device, uint64_t size, WGPUBufferUsage usage) {
  WGPUBufferDescriptor descriptor{};
  descriptor.usage = usage;
  descriptor.size = size;
  return device.api.wgpuDeviceCreateBuffer(device.device, &descriptor);
}

// Destroy frees the GPU memory at once, and release drops this reference to the handle.
void destroyBuffer(GpuDevice& device, WGPUBuffer buffer) {
  if (!buffer) return;
  device.api.wgpuBufferDestroy(buffer);
  device.api.wgpuBufferRelease(buffer);
}

// The size of the staging buffer made for a read of `padded` bytes: powers of two
// up to 1 MiB, whole MiB above, so that reads of similar sizes share buffers.
uint64_t stagingSizeFor(uint64_t padded) {
  constexpr uint64_t kMiB = 1ull << 20;
  // For example, a padded size of 1 MiB + 4 becomes 2 MiB, and 3000 becomes 4096; small reads
  // never go below 256 bytes.
  if (padded >= kMiB) return alignUp(padded, kMiB);
  uint64_t size = 256;
  while (size < padded) size *= 2;
  return size;
}

// An idle buffer of exactly `size` bytes and the kind asked for, or null.
WGPUBuffer takeIdleBuffer(Gpu& gpu, uint64_t size, bool staging) {
  // Takes the first entry that matches exactly in both size and kind, and takes its bytes off
  // idleBytes.
  for (auto it = gpu.idleBuffers.begin(); it != gpu.idleBuffers.end(); ++it) {
    if (it->staging != staging || it->size != size) continue;
    WGPUBuffer buffer = it->buffer;
    gpu.idleBytes -= it->size;
    gpu.idleBuffers.erase(it);
    return buffer;
  }
  return nullptr;
}

// The least recently kept idle buffers go while the pool exceeds its budget.
void trimIdleBuffers(Gpu& gpu) {
  // The budget is half the live bytes, with a floor, and the count is capped too. Each pass evicts
  // the entry with the smallest lastUse, found by a linear search.
  while (gpu.idleBytes > gpu.idleBudget() || gpu.idleBuffers.size() > kMaxIdleBuffers) {
    auto oldest = std::min_element(
        gpu.idleBuffers.begin(), gpu.idleBuffers.end(),
        [](const IdleBuffer& a, const IdleBuffer& b) { return a.lastUse < b.lastUse; });
    destroyBuffer(*gpu.device, oldest->buffer);
    gpu.idleBytes -= oldest->size;
    gpu.idleBuffers.erase(oldest);
  }
}

// Keeps a buffer no recorded command will use again for a later request.
void keepIdleBuffer(Gpu& gpu, WGPUBuffer buffer, uint64_t size, bool staging) {
  if (!buffer) return;
  // One buffer beyond the whole budget would only push the others out.
  if (size > gpu.idleBudget()) {
    destroyBuffer(*gpu.device, buffer);
    return;
  }
  try {
    // lastUse comes from a counter that only grows, so a larger value means the buffer was kept
    // more recently.
    gpu.idleBuffers.push_back(IdleBuffer{buffer, size, ++gpu.bufferClock, staging});
  } catch (const std::bad_alloc&) {
    destroyBuffer(*gpu.device, buffer);
    return;
  }
  gpu.idleBytes += size;
  trimIdleBuffers(gpu);
}

// The record's address stays fixed while the mapping is in flight because pendingReadbacks holds
// it through a unique_ptr, even if the vector reallocates.
void onMapped(WGPUMapAsyncStatus status, WGPUStringView, void* userdata1, void*) {
  auto* record = static_cast<ReadbackRecord*>(userdata1);
  record->state =
      status == WGPUMapAsyncStatus_Success ? ReadbackState::Mapped : ReadbackState::MapFailed;
}

// Queues a read of `size` bytes of `source` at `offset` into `destination`. A read
// the device cannot take (bad slot, range or alignment) is queued as failed.
void queueReadback(Gpu& gpu, WGPUBuffer source, uint64_t sourceSize, uint64_t offset,
                   void* destination, uint64_t size, Delivery delivery, bool timestamps = false) {
  GpuDevice& device = *gpu.device;
  // If the record cannot be allocated, the read is dropped and the destination is never written.
  auto record = std::unique_ptr<ReadbackRecord>(new (std::nothrow) ReadbackRecord());
  if (!record) return;
  record->size = size;
  record->destination = destination;
  record->timestamps = timestamps;
  record->onlyOnSuccess = delivery == Delivery::OnSuccess;
  if (size == 0) return;  // nothing to copy: delivered at once
  const uint64_t padded = alignUp(size, 4);
  // The offset is checked against sourceSize before the subtraction, so the unsigned difference
  // cannot wrap. For example, sourceSize 100, offset 96 and size 5 pad to 8, which is more than
  // the 4 bytes left, so the read is refused.
  const bool readable = source && offset % 4 == 0 && offset <= sourceSize &&
                        padded <= sourceSize - offset;
  if (readable) {
    record->stagingSize = stagingSizeFor(padded);
    record->staging = takeIdleBuffer(gpu, record->stagingSize, true);
    if (!record->staging) record->staging = makeBuffer(device, record->stagingSize, kStagingUsage);
  }
  // The copy needs the compute pass closed first. A record without staging skips the copy, and its
  // MapFailed state later makes awaitReadBacks report ReadFailed.
  if (record->staging) {
    endPass(device);
    device.api.wgpuCommandEncoderCopyBufferToBuffer(openEncoder(device), source, offset,
                                                    record->staging, 0, padded);
  } else {
    record->state = ReadbackState::MapFailed;
  }
  // A push_back that throws leaves the unique_ptr unchanged, so its staging buffer is still here
  // to destroy.
  try {
    device.pendingReadbacks.push_back(std::move(record));
  } catch (const std::bad_alloc&) {
    // Not queued: the destination is simply not written.
    if (record) destroyBuffer(device, record->staging);
  }
}

// Timestamps of this submission's timed dispatches go into a batch read back with
// the submission's other read-backs.
void resolveTimestamps(Gpu& gpu) {
  GpuDevice& device = *gpu.device;
  // Each timed dispatch owns query pair 2n and 2n+1. For example, 3 timed dispatches resolve 6
  // queries and read back 48 bytes.
  const uint32_t timed = uint32_t(device.timedPipelines.size());
  if (timed == 0) return;
  auto batch = std::unique_ptr<TimestampBatch>(new (std::nothrow) TimestampBatch());
  bool queued = false;
  if (batch) {
    try {
      batch->ticks.assign(2 * size_t(timed), 0);
      batch->pipelineIds = device.timedPipelines;
      device.api.wgpuCommandEncoderResolveQuerySet(openEncoder(device), device.querySet, 0,
                                                   2 * timed, device.resolveBuffer, 0);
      device.timestampBatches.push_back(std::move(batch));
      queued = true;
    } catch (const std::bad_alloc&) {
    }
  }
  // The read-back copy is recorded after the resolve in the same encoder, so it sees the resolved
  // ticks. The batch lives on the heap and its ticks are never resized, so ticks.data() stays
  // valid until delivery.
  if (queued) {
    TimestampBatch& last = *device.timestampBatches.back();
    queueReadback(gpu, device.resolveBuffer, uint64_t(kTimestampQueryCount) * 8, 0,
                  last.ticks.data(), 16 * uint64_t(timed), Delivery::Always, true);
  }
  // The list is cleared even when no batch could be queued, so the next submission's query indices
  // start again from 0.
  device.timedPipelines.clear();
}

// Any pass is closed and timestamps are resolved before the encoder is finished, so both land in
// this submission. Mappings are requested only after the queue submit that holds their copies.
void submit(Gpu& gpu) {
  GpuDevice& device = *gpu.device;
  WebGpuApi& api = device.api;
  endPass(device);
  resolveTimestamps(gpu);
  if (device.encoder) {
    WGPUCommandBuffer commands = api.wgpuCommandEncoderFinish(device.encoder, nullptr);
    if (commands) {
      api.wgpuQueueSubmit(device.queue, 1, &commands);
      api.wgpuCommandBufferRelease(commands);
    }
    api.wgpuCommandEncoderRelease(device.encoder);
    device.encoder = nullptr;
  }
  for (auto& record : device.pendingReadbacks) {
    // Records already marked MapFailed get no map request and are settled by awaitReadBacks
    // without waiting.
    if (record->state != ReadbackState::Queued) continue;
    record->state = ReadbackState::MapRequested;
    WGPUBufferMapCallbackInfo callback{};
    callback.mode = WGPUCallbackMode_AllowProcessEvents;
    callback.callback = onMapped;
    callback.userdata1 = record.get();
    api.wgpuBufferMapAsync(record->staging, WGPUMapMode_Read, 0, alignUp(record->size, 4),
                           callback);
  }
}

// A timed dispatch gets a pass of its own with begin and end timestamp writes, and that pass is
// closed right after. Untimed dispatches share whatever pass is open.
void encode(GpuDevice& device, uint32_t pipelineId, bool indirect, WGPUBuffer indirectBuffer,
            uint64_t indirectOffset, uint32_t x, uint32_t y, uint32_t z,
            const KernelBinding* bindings, uint32_t count) {
  WebGpuApi& api = device.api;
  const PipelineEntry& entry = device.pipelines[pipelineId];
  const bool timed = device.profiling && device.querySet && device.resolveBuffer &&
                     device.timedPipelines.size() < kMaxTimedDispatches;
  if (timed) {
    endPass(device);
    const uint32_t n = uint32_t(device.timedPipelines.size());
    WGPUPassTimestampWrites writes{};
    writes.querySet = device.querySet;
    writes.beginningOfPassWriteIndex = 2 * n;
    writes.endOfPassWriteIndex = 2 * n + 1;
    WGPUComputePassDescriptor descriptor{};
    descriptor.timestampWrites = &writes;
    device.pass = api.wgpuCommandEncoderBeginComputePass(openEncoder(device), &descriptor);
    try {
      device.timedPipelines.push_back(pipelineId);
    } catch (const std::bad_alloc&) {
    }
  } else if (!device.pass) {
    device.pass = api.wgpuCommandEncoderBeginComputePass(openEncoder(device), nullptr);
  }

  WGPUBindGroupEntry entries[kMaxBindings]{};
  // Bindings past kMaxBindings are dropped, and a size of 0 binds the rest of the buffer from its
  // offset.
  const uint32_t used = std::min(count, kMaxBindings);
  for (uint32_t i = 0; i < used; ++i) {
    entries[i].binding = bindings[i].binding;
    entries[i].buffer = bufferOf(device, bindings[i].slot);
    entries[i].offset = bindings[i].offset;
    entries[i].size = bindings[i].size == 0 ? WGPU_WHOLE_SIZE : bindings[i].size;
  }
  WGPUBindGroupDescriptor descriptor{};
  descriptor.layout = entry.layout;
  descriptor.entryCount = used;
  descriptor.entries = entries;
  // A bind group is made for each dispatch and released once it is recorded.
  WGPUBindGroup group = api.wgpuDeviceCreateBindGroup(device.device, &descriptor);

  api.wgpuComputePassEncoderSetPipeline(device.pass, entry.pipeline);
  api.wgpuComputePassEncoderSetBindGroup(device.pass, 0, group, 0, nullptr);
  if (indirect) {
    api.wgpuComputePassEncoderDispatchWorkgroupsIndirect(device.pass, indirectBuffer,
                                                         indirectOffset);
  } else {
    // A count of 0 is raised to 1, so a direct dispatch always runs at least one workgroup.
    api.wgpuComputePassEncoderDispatchWorkgroups(device.pass, std::max(x, 1u), std::max(y, 1u),
                                                 std::max(z, 1u));
  }
  if (group) api.wgpuBindGroupRelease(group);
  if (timed) endPass(device);
}

// Fold the timestamp batches into the per-pipeline profile.
void foldTimestamps(GpuDevice& device) {
  if (device.timestampBatches.empty()) return;
  const double period = double(device.api.wgpuQueueGetTimestampPeriod(device.queue));
  for (auto& batch : device.timestampBatches) {
    for (size_t k = 0; k < batch->pipelineIds.size(); ++k) {
      const uint32_t id = batch->pipelineIds[k];
      auto found = std::find_if(device.profile.begin(), device.profile.end(),
                                [id](const ProfileEntry& e) { return e.pipelineId == id; });
      if (found == device.profile.end()) {
        try {
          device.profile.push_back(ProfileEntry{0.0, id, 0});
        } catch (const std::bad_alloc&) {
          continue;
        }
        found = device.profile.end() - 1;
      }
      found->dispatchCount += 1;
      const uint64_t begin = batch->ticks[2 * k];
      const uint64_t end = batch->ticks[2 * k + 1];
      if (end > begin) found->totalNanoseconds += double(end - begin) * period;
    }
  }
  device.timestampBatches.clear();
}

}  // namespace

// Copies the device limits, takes the current error mark as the baseline for the first sync, and
// makes the two arenas. Both the host pages and the device buffers must exist, or deinit undoes
// whatever was made and OutOfMemory is returned.
Error Gpu::init(GpuDevice& gpuDevice) {
  device = &gpuDevice;
  maxStorageBufferBindingSize = gpuDevice.maxStorageBufferBindingSize;
  maxBufferSize = gpuDevice.maxBufferSize;
  maxComputeWorkgroupStorageSize = gpuDevice.maxComputeWorkgroupStorageSize;
  maxStorageBuffersPerShaderStage = gpuDevice.maxStorageBuffersPerShaderStage;
  minUniformBufferOffsetAlignment = gpuDevice.minUniformBufferOffsetAlignment;
  minStorageBufferOffsetAlignment = gpuDevice.minStorageBufferOffsetAlignment;
  shaderF16 = gpuDevice.shaderF16;
  packedDot = gpuDevice.packedDot;
  errorMarkAtSync = workErrorMark(gpuDevice);

  uniforms.capacity = kUniformArenaBytes;
  // Each block starts at a multiple of the larger of 16 and the device's offset alignment, so
  // every returned offset can be bound.
  uniforms.alignment = std::max<uint64_t>(minUniformBufferOffsetAlignment, 16);
  uploads.capacity = kUploadArenaBytes;
  uploads.alignment = std::max<uint64_t>(minStorageBufferOffsetAlignment, 16);
  uniforms.host = static_cast<uint8_t*>(platform::allocatePages(uniforms.capacity));
  uploads.host = static_cast<uint8_t*>(platform::allocatePages(uploads.capacity));
  if (!uniforms.host || !uploads.host) {
    deinit();
    return Error::OutOfMemory;
  }
  uniforms.slot = enterBuffer(
      gpuDevice, DeviceBuffer{makeBuffer(gpuDevice, uniforms.capacity,
                                         WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst),
                              uniforms.capacity, false});
  uploads.slot = enterBuffer(
      gpuDevice,
      DeviceBuffer{makeBuffer(gpuDevice, uploads.capacity, kStorageUsage), uploads.capacity, true});
  if (!uniforms.slot || !uploads.slot) {
    deinit();
    return Error::OutOfMemory;
  }
  return Error::Ok;
}

// Returns every buffer slot the recorder holds, the idle pool and the arena pages, and forgets all
// pipeline labels. The pipelines themselves stay in the device's table.
void Gpu::deinit() {
  if (!device) return;
  for (BufferHandle* handle : {&fftScratch, &baseSlots, &liveArguments}) {
    freeBufferSlot(*device, handle->slot);
    *handle = {};
  }
  hostSlots.clear();
  for (std::vector<uint32_t>* released : {&deferredReleases, &deferredDiscards}) {
    for (uint32_t slot : *released) freeBufferSlot(*device, slot);
    released->clear();
  }
  for (const IdleBuffer& idle : idleBuffers) destroyBuffer(*device, idle.buffer);
  idleBuffers.clear();
  idleBytes = 0;
  liveBytes = 0;
  for (Arena* arena : {&uniforms, &uploads}) {
    freeBufferSlot(*device, arena->slot);
    arena->slot = 0;
    platform::freePages(arena->host, arena->capacity);
    arena->host = nullptr;
    arena->used = 0;
    arena->written = 0;
  }
  labels.clear();
}

BufferHandle Gpu::createBuffer(uint64_t size) {
  // For example, a size of 0 becomes 16 and a size of 20 becomes 32. The rounded < size test
  // catches alignUp wrapping near the top of uint64_t.
  const uint64_t rounded = size <= 16 ? 16 : alignUp(size, 16);
  if (rounded > maxBufferSize || rounded < size) return {};
  WGPUBuffer reused = takeIdleBuffer(*this, rounded, false);
  // When makeBuffer yields nothing, enterBuffer returns slot 0 and an empty handle comes back.
  WGPUBuffer buffer = reused ? reused : makeBuffer(*device, rounded, kStorageUsage);
  const uint32_t slot = enterBuffer(*device, DeviceBuffer{buffer, rounded, true});
  if (slot == 0) return {};
  liveBytes += rounded;
  const BufferHandle handle{rounded, slot};
  // A new buffer reads as zeros; so must a reused one, from the commands recorded
  // after this point on.
  if (reused) clearBuffer(handle);
  return handle;
}

Error Gpu::ensureBuffer(BufferHandle& handle, uint64_t size) {
  // The buffer never shrinks. A request above the binding limit returns DeviceLimit and leaves the
  // handle untouched, and a regrown buffer does not keep its old contents.
  if (handle.slot != 0 && handle.size >= size) return Error::Ok;
  if (size > bindingLimit()) return Error::DeviceLimit;
  release(handle);
  handle = createBuffer(size);
  return handle.slot != 0 ? Error::Ok : Error::OutOfMemory;
}

// For example, 1 GiB of live buffers allows 512 MiB of idle ones, unless kIdleBufferFloor is
// larger.
uint64_t Gpu::idleBudget() const { return std::max(kIdleBufferFloor, liveBytes / 2); }

uint64_t Gpu::bindingLimit() const { return std::min(maxStorageBufferBindingSize, maxBufferSize); }

void Gpu::lowerBindingLimit(uint64_t bytes) {
  // The lowered limit is capped at the device's own limit, so a larger value only restores that
  // limit.
  maxStorageBufferBindingSize = std::min(bytes, device->maxStorageBufferBindingSize);
}

namespace {

// The slot stays in the table until the next submitRecorded, because commands already recorded may
// still use the buffer. liveBytes is lowered at once, clamped at zero. If the slot cannot be
// listed, it is freed straight away, and the handle is emptied in either case.
void deferRelease(Gpu& gpu, BufferHandle& handle, std::vector<uint32_t>& deferred) {
  if (handle.slot != 0) {
    gpu.liveBytes -= std::min(gpu.liveBytes, bufferEntry(*gpu.device, handle.slot).size);
    try {
      deferred.push_back(handle.slot);
    } catch (const std::bad_alloc&) {
      freeBufferSlot(*gpu.device, handle.slot);
    }
  }
  handle = {};
}

}  // namespace

// Released buffers may go back into the idle pool at the next flush.
void Gpu::release(BufferHandle& handle) { deferRelease(*this, handle, deferredReleases); }

// Discarded buffers are freed at the next flush and never pooled.
void Gpu::discard(BufferHandle& handle) { deferRelease(*this, handle, deferredDiscards); }

// waitForDevice submits, and the submit frees the discarded slots. settleReleases then waits for
// the implementation to let go of their memory before spare heap is given back.
void Gpu::settleDiscards() {
  if (deferredDiscards.empty()) return;
  waitForDevice();
  settleReleases(*device);
  platform::returnFreedHeap(kFreedHeapSlack);
}

Error Gpu::pipeline(std::string_view label, std::string_view source, std::string_view entry,
                    uint32_t& pipelineId, bool shareModule) {
  // The id is set to kFailedPipeline first, so a caller that ignores the error passes that id on
  // to dispatch, which turns it into PipelineFailed at the next sync.
  pipelineId = kFailedPipeline;
  try {
    // The label alone is the cache key, so a second source under the same label gets the first
    // one's pipeline. Failed builds are not cached and are tried again on each call.
    auto found = labels.find(std::string(label));
    if (found != labels.end()) {
      pipelineId = found->second;
      return Error::Ok;
    }
    uint32_t built;
    Error error = buildPipeline(*device, source, entry, built, shareModule);
    if (error != Error::Ok) return error;
    labels.emplace(std::string(label), built);
    pipelineId = built;
    return Error::Ok;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

uint64_t Gpu::pushUniform(const void* block, uint64_t size) {
  // A full arena is flushed, which resets used to 0. For example, with alignment 256, a 16-byte
  // block at offset 0 moves used to 256.
  if (uniforms.capacity < uniforms.used + size) flush();
  const uint64_t offset = uniforms.used;
  std::memcpy(uniforms.host + offset, block, size);
  uniforms.used = alignUp(offset + size, uniforms.alignment);
  return offset;
}

void Gpu::dispatch(uint32_t pipelineId, uint32_t x, uint32_t y, uint32_t z,
                   const KernelBinding* bindings, uint32_t count) {
  // The counter also counts dispatches that are then refused.
  counters.dispatches += 1;
  if (pipelineId == kFailedPipeline || pipelineId == 0 || pipelineId >= device->pipelines.size()) {
    pipelineFailed = true;
    return;
  }
  if (x > kMaxWorkgroupsPerDimension || y > kMaxWorkgroupsPerDimension ||
      z > kMaxWorkgroupsPerDimension) {
    // Only the first oversized dispatch is kept, and it is the one the sync reports.
    if (!oversize.pending) oversize = OversizeDispatch{pipelineId, x, y, z, true};
    return;
  }
  // WebGPU would reject such a bind group only when the work is submitted; refused
  // here, the caller's sync names the limit instead.
  for (uint32_t i = 0; i < count; ++i) {
    const KernelBinding& b = bindings[i];
    if (b.slot == uniforms.slot) continue;
    const uint64_t bufferSize = bufferEntry(*device, b.slot).size;
    const uint64_t rest = bufferSize > b.offset ? bufferSize - b.offset : 0;
    const uint64_t bound = b.size != 0 ? b.size : rest;
    if (bound > maxStorageBufferBindingSize) {
      bindingTooLarge = true;
      return;
    }
  }
  // The periodic wait keeps the arenas, so a uniform block pushed just before this dispatch stays
  // at its offset and is written by that wait.
  if (dispatchesSinceWait >= kMaxDispatchesBetweenWaits) waitForDevice();
  bool indirect = false;
  uint64_t indirectOffset = 0;
  // Dispatches past the slot limit run directly with their own counts and are only counted as
  // overflowed.
  const bool slotFree = slotsUsed < std::min(gatedSlotLimit, kMaxGatedSlots);
  if (gated && !slotFree) slotsOverflowed += 1;
  if (gated && slotFree) {
    if (liveArguments.slot == 0 || baseSlots.slot == 0) {
      invalidCommand = true;  // gated mode without its buffers
      return;
    }
    // Slot n of the batch lives at index n, whatever earlier batches left behind.
    try {
      if (hostSlots.size() <= slotsUsed) hostSlots.resize(size_t(slotsUsed) + 1);
      hostSlots[slotsUsed] =
          GatedSlot{std::max(x, 1u), std::max(y, 1u), std::max(z, 1u), gateIndex};
    } catch (const std::bad_alloc&) {
      // The slot is still counted, so later slots keep their places.
    }
    // Each slot's live arguments are three 32-bit workgroup counts, 12 bytes, so slot 5 sits at
    // offset 60. The indirect dispatch reads whatever counts the gate wrote there, not x, y, z.
    indirectOffset = 12ull * slotsUsed;
    slotsUsed += 1;
    indirect = true;
  }
  encode(*device, pipelineId, indirect, bufferOf(*device, liveArguments.slot), indirectOffset, x, y,
         z, bindings, count);
  dispatchesSinceWait += 1;
  workPending = true;
}

WorkgroupCounts Gpu::flat(uint32_t n) {
  // One invocation per element in groups of 256: n = 0 still gives 1 group, and n = 1000 gives 4.
  // Past the per-dimension maximum the groups spill into y, and x * y may exceed the groups
  // needed.
  const uint64_t groups = (uint64_t(n) + 255) / 256;
  if (groups <= kMaxWorkgroupsPerDimension) {
    return WorkgroupCounts{uint32_t(std::max<uint64_t>(groups, 1)), 1, 1};
  }
  return WorkgroupCounts{kMaxWorkgroupsPerDimension,
                         uint32_t((groups + kMaxWorkgroupsPerDimension - 1) / kMaxWorkgroupsPerDimension),
                         1};
}

void Gpu::upload(uint32_t slot, const void* data, uint64_t size) {
  const DeviceBuffer target = bufferEntry(*device, slot);
  WGPUBuffer destination = target.buffer;
  if (!destination || size == 0 || !data) return;
  // WebGPU writes whole 4-byte words only.
  const uint64_t words = alignUp(size, 4);
  if (words > target.size) {
    invalidCommand = true;
    return;
  }
  const uint64_t footprint = alignUp(words, 16);
  // A queue write takes effect ahead of commands not yet submitted. So while work is pending, a
  // small upload is staged in the arena and copied by a recorded command to keep its place in
  // order, and a larger one flushes the pending work first.
  if (workPending && footprint <= uploads.capacity / 4) {
    if (uploads.capacity < uploads.used + footprint) flush();
    const uint64_t position = uploads.used;
    std::memcpy(uploads.host + position, data, size);
    // The padding bytes up to the whole word are zeroed, so the destination never gets stale arena
    // bytes.
    std::memset(uploads.host + position + size, 0, words - size);
    uploads.used = alignUp(position + footprint, uploads.alignment);
    endPass(*device);
    device->api.wgpuCommandEncoderCopyBufferToBuffer(openEncoder(*device),
                                                     bufferOf(*device, uploads.slot), position,
                                                     destination, 0, words);
    workPending = true;
    return;
  }
  if (workPending) flush();
  // Waits for the device to go idle before large writes, so the implementation can write them
  // directly.
  if (words >= kSettledUploadBytes) {
    // Once the device has finished with the buffer, the implementation writes it
    // directly; while work may still use it, through fresh staging memory.
    device->api.wgpuDevicePoll(device->device, 1, nullptr);
  }
  if (words == size) {
    device->api.wgpuQueueWriteBuffer(device->queue, destination, 0, data, size);
    return;
  }
  // Write the whole words, then the ragged tail padded with zeros.
  const uint64_t whole = size - size % 4;
  if (whole) device->api.wgpuQueueWriteBuffer(device->queue, destination, 0, data, whole);
  uint8_t tail[4] = {0, 0, 0, 0};
  std::memcpy(tail, static_cast<const uint8_t*>(data) + whole, size - whole);
  device->api.wgpuQueueWriteBuffer(device->queue, destination, whole, tail, 4);
}

// Handle sizes are multiples of 16, so the whole-handle clear always meets the 4-byte rule.
void Gpu::clearBuffer(const BufferHandle& handle) {
  WGPUBuffer buffer = bufferOf(*device, handle.slot);
  if (!buffer) return;
  endPass(*device);
  device->api.wgpuCommandEncoderClearBuffer(openEncoder(*device), buffer, 0, handle.size);
  workPending = true;
}

void Gpu::clearBuffer(const BufferHandle& handle, uint64_t offset, uint64_t size) {
  WGPUBuffer buffer = bufferOf(*device, handle.slot);
  if (!buffer || size == 0) return;
  // The bounds test subtracts only after checking offset <= size, so it cannot wrap.
  if (offset % 4 != 0 || size % 4 != 0 || offset > handle.size || size > handle.size - offset) {
    invalidCommand = true;
    return;
  }
  endPass(*device);
  device->api.wgpuCommandEncoderClearBuffer(openEncoder(*device), buffer, offset, size);
  workPending = true;
}

void Gpu::copyBuffer(const BufferHandle& source, const BufferHandle& destination, uint64_t size) {
  // When both handle sizes are known, the copy is clamped to the smallest of the three sizes.
  if (source.size && destination.size) size = std::min({size, source.size, destination.size});
  copyBufferTo(source, destination, 0, size);
}

void Gpu::copyBufferTo(const BufferHandle& source, const BufferHandle& destination,
                       uint64_t destinationOffset, uint64_t size) {
  copyBufferRange(source, 0, destination, destinationOffset, size);
}

void Gpu::copyBufferRange(const BufferHandle& source, uint64_t sourceOffset,
                          const BufferHandle& destination, uint64_t destinationOffset,
                          uint64_t size) {
  WGPUBuffer from = bufferOf(*device, source.slot);
  WGPUBuffer to = bufferOf(*device, destination.slot);
  if (!from || !to || size == 0) return;
  // Checks alignment and bounds without an addition that could overflow.
  const auto outside = [size](uint64_t offset, uint64_t bufferSize) {
    return offset % 4 != 0 || offset > bufferSize || size > bufferSize - offset;
  };
  if (size % 4 != 0 || outside(sourceOffset, source.size) ||
      outside(destinationOffset, destination.size)) {
    invalidCommand = true;
    return;
  }
  endPass(*device);
  device->api.wgpuCommandEncoderCopyBufferToBuffer(openEncoder(*device), from, sourceOffset, to,
                                                   destinationOffset, size);
  workPending = true;
}

uint64_t Gpu::stageUpload(const void* data, uint64_t size) {
  // Takes at least 16 bytes, zero-padded. The returned offset is in the uploads arena, for binding
  // by commands recorded from now on.
  const uint64_t footprint = alignUp(std::max<uint64_t>(size, 16), 16);
  if (uploads.capacity < uploads.used + footprint) flush();
  const uint64_t offset = uploads.used;
  std::memcpy(uploads.host + offset, data, size);
  std::memset(uploads.host + offset + size, 0, footprint - size);
  uploads.used = alignUp(offset + footprint, uploads.alignment);
  return offset;
}

void Gpu::reserveArenas(uint32_t uniformBlocks, uint64_t uploadBytes) {
  // Each uniform block is counted as 128 bytes rounded to the alignment; for example, 3 blocks at
  // alignment 256 need 768 bytes. Flushing up front keeps a group of later pushes within one
  // submission.
  const uint64_t uniformNeed = uniformBlocks * alignUp(128, uniforms.alignment);
  const uint64_t uploadNeed = alignUp(std::max<uint64_t>(uploadBytes, 16), uploads.alignment);
  if (uniforms.capacity < uniforms.used + uniformNeed ||
      uploads.capacity < uploads.used + uploadNeed) {
    flush();
  }
}

void Gpu::readBack(uint32_t slot, uint64_t offset, void* destination, uint64_t size,
                   Delivery delivery) {
  counters.readBacks += 1;
  endPass(*device);
  DeviceBuffer source = bufferEntry(*device, slot);
  // A buffer that cannot be copied from is passed as null, so its read is queued as failed. The
  // destination must stay writable until the sync that delivers it.
  queueReadback(*this, source.copyable ? source.buffer : nullptr, source.size, offset,
                destination, size, delivery);
  workPending = true;
}

void Gpu::dropPendingReadBacks() {
  for (auto& record : device->pendingReadbacks) {
    // Records stay queued because their mappings may be in flight. Timestamp records keep their
    // destination because the device owns those batches.
    if (!record->timestamps) record->destination = nullptr;
  }
}

void Gpu::flush() { submitRecorded(false); }

// Gated slots and arena bytes go up by queue writes before the submit, so the submitted commands
// read them. keepArenas keeps each arena's fill, so blocks pushed before a mid-batch wait keep
// their offsets. Otherwise the arenas restart at 0, which is fine because earlier contents were
// written ahead of earlier submissions.
void Gpu::submitRecorded(bool keepArenas) {
  counters.flushes += 1;
  WebGpuApi& api = device->api;
  // Slots recorded since the last upload go up with the work that reads them, also
  // when gated mode is off for a moment (the gate kernel itself is never gated).
  if (slotsUploaded < slotsUsed && baseSlots.slot != 0) {
    const uint32_t stored = std::min<uint32_t>(slotsUsed, uint32_t(hostSlots.size()));
    if (slotsUploaded < stored) {
      // Each host slot is 16 bytes, and only the stored slots not yet uploaded are written.
      api.wgpuQueueWriteBuffer(device->queue, bufferOf(*device, baseSlots.slot),
                               16ull * slotsUploaded, hostSlots.data() + slotsUploaded,
                               16ull * (stored - slotsUploaded));
    }
    slotsUploaded = slotsUsed;
  }
  for (Arena* arena : {&uniforms, &uploads}) {
    if (arena->used > arena->written) {
      api.wgpuQueueWriteBuffer(device->queue, bufferOf(*device, arena->slot), arena->written,
                               arena->host + arena->written, arena->used - arena->written);
    }
    arena->written = keepArenas ? arena->used : 0;
    if (!keepArenas) arena->used = 0;
  }
  submit(*this);
  workPending = false;
  // Storage buffers released since the last flush wait for a request of their size.
  for (uint32_t slot : deferredReleases) {
    const DeviceBuffer taken = takeBufferSlot(*device, slot);
    if (taken.copyable) {
      keepIdleBuffer(*this, taken.buffer, taken.size, false);
    } else {
      destroyBuffer(*device, taken.buffer);
    }
  }
  deferredReleases.clear();
  for (uint32_t slot : deferredDiscards) freeBufferSlot(*device, slot);
  deferredDiscards.clear();
  // Fewer bytes in use lower the budget.
  trimIdleBuffers(*this);
}

// The blocking poll waits for submitted work, and processing events runs the map callbacks.
void Gpu::waitForDevice() {
  submitRecorded(true);
  device->api.wgpuDevicePoll(device->device, 1, nullptr);
  device->api.wgpuInstanceProcessEvents(device->instance);
  dispatchesSinceWait = 0;
}

Error Gpu::awaitReadBacks() {
  WebGpuApi& api = device->api;
  auto anyRequested = [this] {
    for (auto& record : device->pendingReadbacks) {
      if (record->state == ReadbackState::MapRequested) return true;
    }
    return false;
  };
  // Polls until no mapping is still requested, stopping early if the device is lost.
  while (anyRequested()) {
    api.wgpuDevicePoll(device->device, 1, nullptr);
    api.wgpuInstanceProcessEvents(device->instance);
    dispatchesSinceWait = 0;
    if (device->deviceLost) break;
  }
  if (device->deviceLost) {
    // Mappings on a lost device may never finish; their records must stay alive
    // until they do, so they are left queued for the device's teardown.
    for (auto& record : device->pendingReadbacks) record->destination = nullptr;
    device->timestampBatches.clear();
    return Error::DeviceLost;
  }
  bool readFailed = false;
  for (auto& record : device->pendingReadbacks) {
    if (record->state == ReadbackState::Mapped) {
      record->mapped =
          api.wgpuBufferGetConstMappedRange(record->staging, 0, alignUp(record->size, 4));
    }
    // A record counts as failed when it never got a mapped range, which includes MapFailed
    // records.
    if (!record->mapped) readFailed = true;
  }
  return readFailed ? Error::ReadFailed : Error::Ok;
}

void Gpu::finishReadBacks(bool succeeded) {
  WebGpuApi& api = device->api;
  for (auto& pending : device->pendingReadbacks) {
    ReadbackRecord& record = *pending;
    // Read-backs marked OnSuccess are copied out only when the sync succeeded.
    const bool deliver = !record.onlyOnSuccess || succeeded;
    if (record.mapped && record.destination && deliver) {
      copyOut(record.destination, record.mapped, record.size);
    }
    // Mapped staging buffers are unmapped and pooled; all others are destroyed. Timestamps are
    // folded only after the copies have filled their ticks.
    if (record.state == ReadbackState::Mapped) {
      api.wgpuBufferUnmap(record.staging);
      keepIdleBuffer(*this, record.staging, record.stagingSize, true);
    } else {
      destroyBuffer(*device, record.staging);
    }
    record.staging = nullptr;
  }
  device->pendingReadbacks.clear();
  foldTimestamps(*device);
}

Error Gpu::sync() {
  counters.syncs += 1;
  flush();
  submit(*this);
  // Every mapping is looked at before anything is delivered, so that read-backs
  // wanted only from a successful sync know the outcome.
  const Error awaited = awaitReadBacks();
  if (awaited == Error::DeviceLost) return awaited;

  const uint64_t mark = workErrorMark(*device);
  // For example, if the mark was 3 at the last sync and one work error arrived since, 4 differs
  // from 3 and the result is GpuError.
  const bool workRejected = mark != errorMarkAtSync || invalidCommand;
  errorMarkAtSync = mark;
  invalidCommand = false;
  Error result = awaited;
  // Only one error is returned, in this order: ReadFailed, GpuError, DeviceLimit,
  // DispatchTooLarge, PipelineFailed. Read-backs marked OnSuccess are delivered only when the
  // result is Ok.
  if (result != Error::Ok) {
    // The read failed: reported first.
  } else if (workRejected) {
    result = Error::GpuError;
  } else if (bindingTooLarge) {
    bindingTooLarge = false;
    result = Error::DeviceLimit;
  } else if (oversize.pending) {
    result = Error::DispatchTooLarge;
  } else if (pipelineFailed) {
    pipelineFailed = false;
    result = Error::PipelineFailed;
  }
  finishReadBacks(result == Error::Ok);
  return result;
}

void Gpu::forgetReportedErrorText() {
  // The text is cleared only when nothing has been recorded and no work error has arrived since
  // the last sync, so a newer error's text is kept.
  if (!workPending && workErrorMark(*device) == errorMarkAtSync) device->pendingError.clear();
}

void Gpu::collectTimings() {
  // A flush is needed only while timed dispatches are waiting to be resolved, because the flush
  // resolves them.
  if (!device->timedPipelines.empty()) flush();
  if (device->timestampBatches.empty()) return;
  submit(*this);
  // Without the work's outcome, read-backs wanted only on success are not delivered.
  if (awaitReadBacks() != Error::DeviceLost) finishReadBacks(false);
}

uint32_t kernelPipeline(Gpu& gpu, std::string_view label, std::string_view moduleFile,
                        std::string_view source, std::string_view entry) {
  uint32_t id = kFailedPipeline;
  const Error error = gpu.pipeline(label, source, entry, id);
  // The failed id is returned as it is, so a dispatch with it reports PipelineFailed at the next
  // sync.
  if (error != Error::Ok) {
    logKernelError(moduleFile, entry, error);
    return kFailedPipeline;
  }
  return id;
}

void dispatchWithUniform(Gpu& gpu, uint32_t pipelineId, WorkgroupCounts groups,
                         const void* uniform, uint64_t uniformSize,
                         std::initializer_list<KernelBinding> bindings) {
  KernelBinding all[kMaxBindings];
  uint32_t count = 0;
  // The uniform binding goes first, and bindings past kMaxBindings are dropped.
  if (uniform) {
    const uint64_t offset = gpu.pushUniform(uniform, uniformSize);
    all[count++] = gpu.uniformBinding(offset, uniformSize);
  }
  for (const KernelBinding& b : bindings) {
    if (count < kMaxBindings) all[count++] = b;
  }
  gpu.dispatch(pipelineId, groups.x, groups.y, groups.z, all, count);
}

// A linear search over the labels gives an empty view for an unknown id. The view points into the
// map key and stays valid until deinit clears the labels.
std::string_view Gpu::labelOf(uint32_t pipelineId) const {
  for (const auto& [label, id] : labels) {
    if (id == pipelineId) return label;
  }
  return {};
}

}  // namespace pm
