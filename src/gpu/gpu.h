// The per-aligner command recorder through which every algorithm reaches the GPU.
// Many small kernel calls become few submissions: uniform blocks share one uniform
// arena and small uploads one upload arena, each written with a single queue write
// per submission; consecutive dispatches share one compute pass; buffers are
// released lazily; read-backs are queued and delivered together by sync(), the
// only call that waits for the GPU. Device problems never interrupt recording:
// they are remembered and reported by the next sync().
//
// One kernel call:
//   uint32_t id = kernelPipeline(gpu, "module/entry", "module.wgsl", source, "entry");
//   dispatchWithUniform(gpu, id, {x, y, z}, &block, sizeof block, {{1, buf.slot, 0, 0}});
// Results come back with readBack() and are valid only after the next sync().
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/errors.h"
#include "gpu/webgpu.h"

namespace pm {

struct GpuDevice;

struct BufferHandle {
  uint64_t size = 0;  // bytes, as created (rounded up to 16)
  uint32_t slot = 0;  // 0: no buffer
};

// One entry of bind group 0. Binding 0 is, by convention, the uniform block.
struct KernelBinding {
  uint32_t binding = 0;
  uint32_t slot = 0;
  uint64_t offset = 0;
  uint64_t size = 0;  // 0: the rest of the buffer
};

struct WorkgroupCounts {
  uint32_t x = 1, y = 1, z = 1;
  bool operator==(const WorkgroupCounts&) const = default;
};

// One gated dispatch as the gate kernel reads it (16 bytes).
struct GatedSlot {
  uint32_t x, y, z;
  uint32_t flag;  // the gate index; 0xFFFFFFFF for none
};

struct OversizeDispatch {
  uint32_t pipelineId = 0;
  uint32_t x = 0, y = 0, z = 0;
  bool pending = false;
};

struct GpuCounters {
  uint32_t dispatches = 0;
  uint32_t flushes = 0;
  uint32_t readBacks = 0;
  uint32_t syncs = 0;
};

struct Arena {
  uint8_t* host = nullptr;  // whole pages
  uint64_t capacity = 0;
  uint64_t used = 0;
  uint64_t written = 0;  // bytes already on the GPU: a wait for the device keeps them
  uint64_t alignment = 16;
  uint32_t slot = 0;
};

// A buffer the recorder keeps for reuse: a released storage buffer waits for a
// request of its exact size, a read-back staging buffer for any read of its size
// class. Memory touched once costs nothing the next time, whereas fresh memory
// costs its first touch (about as much as the transfer itself on a CPU device).
struct IdleBuffer {
  WGPUBuffer buffer = nullptr;
  uint64_t size = 0;
  uint64_t lastUse = 0;  // of the recorder's buffer clock
  bool staging = false;
};

// Idle buffers beyond these go, least recently used first: their bytes may reach
// half the bytes of the buffers in use (at least kIdleBufferFloor), so that the
// pool stays a cache of recent sizes rather than a second copy of the work.
inline constexpr uint64_t kIdleBufferFloor = 16ull << 20;
inline constexpr size_t kMaxIdleBuffers = 64;
// Uploads from this size on wait for the device to finish earlier work first, so
// that the implementation writes them straight into the buffer instead of
// through fresh staging memory of its own.
inline constexpr uint64_t kSettledUploadBytes = 1ull << 20;

// The `shareModule` argument of Gpu::pipeline for a generated source whose one
// entry is built once.
inline constexpr bool kOwnModule = false;

// Whether a read-back is delivered by every sync or only by one that succeeds.
enum class Delivery : uint8_t { Always, OnSuccess };

inline constexpr uint32_t kMaxBindings = 16;
inline constexpr uint32_t kMaxWorkgroupsPerDimension = 65535;
inline constexpr uint32_t kMaxGatedSlots = 4096;
inline constexpr uint32_t kNoGate = 0xFFFFFFFFu;
inline constexpr uint64_t kUniformArenaBytes = 262144;
inline constexpr uint64_t kUploadArenaBytes = 1048576;
// The driver keeps memory (a mapping each) for every bind group until the device
// has finished the work that used it; a recording of this many dispatches waits
// for the device before it goes on.
inline constexpr uint32_t kMaxDispatchesBetweenWaits = 512;

inline constexpr uint64_t alignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

struct Gpu {
  GpuDevice* device = nullptr;
  uint64_t maxStorageBufferBindingSize = 0;
  uint64_t maxBufferSize = 0;
  uint32_t maxComputeWorkgroupStorageSize = 0;
  uint32_t maxStorageBuffersPerShaderStage = 0;
  uint32_t minUniformBufferOffsetAlignment = 0;
  uint32_t minStorageBufferOffsetAlignment = 0;
  bool shaderF16 = false;
  bool packedDot = true;

  Arena uniforms;
  Arena uploads;
  std::vector<uint32_t> deferredReleases;
  std::vector<uint32_t> deferredDiscards;  // released, destroyed instead of kept idle
  std::unordered_map<std::string, uint32_t> labels;  // pipeline label -> pipeline id

  // Gated mode belongs to the climb: it switches the mode on for its batches
  // (enterGatedMode in gate.h resets the slot counts) and sets the gate index; the
  // recorder only appends slots, uploads them at flush and dispatches indirectly.
  BufferHandle gateFlags;
  uint32_t doneFlagIndex = 0;
  uint32_t gateIndex = kNoGate;
  uint32_t slotsUsed = 0;
  uint32_t slotsUploaded = 0;
  // Gated dispatches of the batch that found the table full and were recorded
  // directly.
  uint32_t slotsOverflowed = 0;
  // The slots a batch may take: kMaxGatedSlots; tests lower it to reach the end
  // of the table with small climbs.
  uint32_t gatedSlotLimit = kMaxGatedSlots;
  bool gated = false;
  BufferHandle baseSlots;      // kMaxGatedSlots GatedSlots
  BufferHandle liveArguments;  // kMaxGatedSlots x 12 bytes of indirect arguments
  std::vector<GatedSlot> hostSlots;

  BufferHandle fftScratch;  // grown by the FFT runs, kept for the aligner's life
  OversizeDispatch oversize;
  GpuCounters counters;
  bool compactFft = false;  // the `fft_sizes` setting is `compact`
  bool pipelineFailed = false;
  bool bindingTooLarge = false;  // a dispatch was refused: a binding beyond the limit
  bool workPending = false;
  uint64_t errorMarkAtSync = 0;  // WebGPU work errors seen up to the last sync
  uint32_t dispatchesSinceWait = 0;  // recorded since the device last finished its work
  bool invalidCommand = false;   // a command was refused before reaching WebGPU
  std::vector<IdleBuffer> idleBuffers;
  uint64_t idleBytes = 0;
  uint64_t liveBytes = 0;  // of the storage buffers handed out and not yet released
  uint64_t bufferClock = 0;  // counts buffer requests, for least-recently-used order

  // Makes the two arenas. On failure everything made so far is released again.
  Error init(GpuDevice& device);
  // Releases the recorder's own buffers, the deferred slots, the idle buffers and
  // both arenas. Call after a final flush.
  void deinit();

  // A storage buffer (Storage|Indirect|CopySrc|CopyDst) of at least `size` bytes,
  // rounded up to 16, reading as zeros. A released buffer of the same size is
  // reused (cleared in order with the recorded work). Slot 0 when the device
  // cannot make or hold it.
  BufferHandle createBuffer(uint64_t size);
  // Makes sure `handle` holds a buffer of at least `size` bytes, replacing a smaller
  // one. Kernels bind these buffers whole: DeviceLimit above what one binding may
  // hold, OutOfMemory otherwise.
  Error ensureBuffer(BufferHandle& handle, uint64_t size);
  // The most bytes one storage binding may hold (and a buffer may have).
  uint64_t bindingLimit() const;
  // Lowers the binding limit every check of this recorder uses (never raises it
  // above the device's): tests reach the limit with small images this way.
  void lowerBindingLimit(uint64_t bytes);
  // Releases at the next flush (recorded commands may still use it); clears the handle.
  void release(BufferHandle& handle);
  // As release, but the buffer is destroyed rather than kept idle: for large work
  // buffers that no request of their size follows soon.
  void discard(BufferHandle& handle);
  // Destroys the discarded buffers now and waits until the implementation has let
  // go of their memory, so that the buffers made next can take it.
  void settleDiscards();

  // The pipeline of `label`, built from `source` and `entry` on first use. The
  // shader module is kept for later entries of the same source unless
  // `shareModule` is false (a source with one pipeline only).
  Error pipeline(std::string_view label, std::string_view source, std::string_view entry,
                 uint32_t& pipelineId, bool shareModule = true);
  // The most bytes the idle buffers may hold now.
  uint64_t idleBudget() const;
  // Copies a 16-128 byte uniform block into the uniform arena; returns its offset.
  uint64_t pushUniform(const void* block, uint64_t size);
  KernelBinding uniformBinding(uint64_t offset, uint64_t size) const {
    return KernelBinding{0, uniforms.slot, offset, size};
  }
  // A binding beyond the binding limit refuses the dispatch: nothing is recorded
  // and the next sync reports DeviceLimit.
  void dispatch(uint32_t pipelineId, uint32_t x, uint32_t y, uint32_t z,
                const KernelBinding* bindings, uint32_t count);
  void dispatch(uint32_t pipelineId, WorkgroupCounts groups,
                std::initializer_list<KernelBinding> bindings) {
    dispatch(pipelineId, groups.x, groups.y, groups.z, bindings.begin(), uint32_t(bindings.size()));
  }
  // Workgroup counts of a 1-D kernel of n invocations in workgroups of 256; kernels
  // rebuild the index as g.x + g.y * nwg.x * 256.
  static WorkgroupCounts flat(uint32_t n);

  // Writes `size` bytes at offset 0 of the buffer, in order with recorded work.
  // Whole 4-byte words are written: a ragged tail is padded with zeros. Large
  // uploads first wait for the device to finish earlier work.
  void upload(uint32_t slot, const void* data, uint64_t size);
  void clearBuffer(const BufferHandle& handle);
  // Zeroes `size` bytes at `offset`; a range outside the buffer or not in whole
  // words is refused (the next sync reports GpuError).
  void clearBuffer(const BufferHandle& handle, uint64_t offset, uint64_t size);
  // Copies from offset 0 of source to offset 0 of destination; the size is cut to
  // the smaller buffer.
  void copyBuffer(const BufferHandle& source, const BufferHandle& destination, uint64_t size);
  // Copies `size` bytes from offset 0 of source to `destinationOffset`. A copy out
  // of range or not in whole words is refused (the next sync reports GpuError).
  void copyBufferTo(const BufferHandle& source, const BufferHandle& destination,
                    uint64_t destinationOffset, uint64_t size);
  // The same from `sourceOffset`.
  void copyBufferRange(const BufferHandle& source, uint64_t sourceOffset,
                       const BufferHandle& destination, uint64_t destinationOffset, uint64_t size);
  // Stages `size` bytes in the upload arena and returns their offset there, for a
  // kernel to bind directly; they reach the GPU with the next flush, so bind them
  // before anything else flushes.
  uint64_t stageUpload(const void* data, uint64_t size);
  // Flushes now when the arenas lack room for `uniformBlocks` uniform blocks (of at
  // most 128 bytes) and `uploadBytes` of staged uploads, so that everything one
  // dispatch pushes lands in the same submission.
  void reserveArenas(uint32_t uniformBlocks, uint64_t uploadBytes);
  // Queues a copy of `size` bytes at `offset` into `destination`, written during the
  // next sync() (not at all when the read fails; with Delivery::OnSuccess only when
  // that sync reports no problem, so that a failed call leaves the memory as it
  // was). Staging buffers are kept for later reads of their size.
  void readBack(uint32_t slot, uint64_t offset, void* destination, uint64_t size,
                Delivery delivery = Delivery::Always);
  // Forgets every destination of read-backs not yet delivered, so that memory freed
  // on an error path is never written by a later sync. Profiling timestamps stay:
  // the device owns their destinations.
  void dropPendingReadBacks();

  // Writes the arenas, submits, destroys deferred buffers (or keeps them idle).
  void flush();
  // Submits and blocks until the device has finished everything submitted, so the
  // driver can take back what that work held. Unlike a flush it leaves the arenas'
  // contents where they are, so uniform blocks and staged uploads pushed before it
  // still serve the dispatches that bind them after it. Read-backs stay queued for
  // sync().
  void waitForDevice();
  // Flushes, waits for every read-back, delivers them and reports, first: DeviceLost,
  // ReadFailed, GpuError (WebGPU rejected recorded work), DeviceLimit (a binding
  // beyond the limit), DispatchTooLarge, PipelineFailed.
  Error sync();
  // Empties the device's WebGPU error text when every error it saw has been
  // reported by a sync, so that a later pm_error does not hand out stale text.
  void forgetReportedErrorText();

  // Waits for the timestamps of work already recorded and folds them into the
  // profile, without reporting anything: work an export flushed without syncing
  // (an image load) is timed too.
  void collectTimings();

  // Waits for every submitted read-back to map. DeviceLost, ReadFailed or Ok.
  Error awaitReadBacks();
  // Copies the mapped read-backs to their destinations (those wanted only on
  // success only when `succeeded`), keeps their staging for reuse and folds the
  // timestamps.
  void finishReadBacks(bool succeeded);

  // flush(), or with `keepArenas` the submission of a wait for the device.
  void submitRecorded(bool keepArenas);

  // The label under which a pipeline id is held, or empty.
  std::string_view labelOf(uint32_t pipelineId) const;
};

// The pipeline of one kernel by its label, built from `source` on first use. On
// failure writes the kernel-error line naming `moduleFile` and `entry` and gives
// the failed id, whose dispatch the recorder refuses (the next sync reports it).
uint32_t kernelPipeline(Gpu& gpu, std::string_view label, std::string_view moduleFile,
                        std::string_view source, std::string_view entry);

// One kernel call: `uniform` (`uniformSize` bytes, none when null) at binding 0,
// then `bindings`.
void dispatchWithUniform(Gpu& gpu, uint32_t pipelineId, WorkgroupCounts groups,
                         const void* uniform, uint64_t uniformSize,
                         std::initializer_list<KernelBinding> bindings);

}  // namespace pm
