#include "gpu/gate.h"

#include "core/diagnostics.h"
#include "core/shaders.h"
#include "gpu/gpu.h"

namespace pm {

Error ensureGateBuffers(Gpu& gpu) {
  const uint32_t before[2] = {gpu.baseSlots.slot, gpu.liveArguments.slot};
  Error error = gpu.ensureBuffer(gpu.baseSlots, uint64_t(kMaxGatedSlots) * sizeof(GatedSlot));
  if (error == Error::Ok) error = gpu.ensureBuffer(gpu.liveArguments, uint64_t(kMaxGatedSlots) * 12);
  // A buffer taken from the pool is cleared by a recorded command, while the base
  // slots go up ahead of the recorded work: the clearing must be submitted first,
  // or it would wipe the first batch's slots.
  if (error == Error::Ok && (gpu.baseSlots.slot != before[0] || gpu.liveArguments.slot != before[1])) {
    gpu.flush();
  }
  return error;
}

void recordGate(Gpu& gpu) {
  if (!gpu.gated) return;
  if (gpu.gateFlags.slot == 0 || gpu.baseSlots.slot == 0 || gpu.liveArguments.slot == 0) {
    gpu.invalidCommand = true;  // gated mode without its buffers
    return;
  }
  uint32_t pipelineId;
  const Error error = gpu.pipeline(kGateLabel, embeddedShader("gpu/gate.wgsl"), "main", pipelineId);
  // A gate that cannot be built must not let the batch run on stale arguments: the
  // failed id makes the next sync report PipelineFailed.
  if (error != Error::Ok) logKernelError("gate.wgsl", "main", error);
  const uint32_t uniform[4] = {kMaxGatedSlots, gpu.doneFlagIndex, 0, 0};
  const uint64_t offset = gpu.pushUniform(uniform, sizeof uniform);
  const KernelBinding bindings[] = {
      {0, gpu.baseSlots.slot, 0, 0},
      {1, gpu.gateFlags.slot, 0, 0},
      {2, gpu.liveArguments.slot, 0, 0},
      {3, gpu.uniforms.slot, offset, sizeof uniform},
  };
  // The gate itself is never gated.
  const bool wasGated = gpu.gated;
  gpu.gated = false;
  gpu.dispatch(pipelineId, kMaxGatedSlots / 256, 1, 1, bindings, 4);
  gpu.gated = wasGated;
}

void enterGatedMode(Gpu& gpu, const BufferHandle& flags, uint32_t doneFlagIndex) {
  gpu.hostSlots.clear();
  gpu.gateFlags = flags;
  gpu.doneFlagIndex = doneFlagIndex;
  gpu.gateIndex = kNoGate;
  gpu.slotsUsed = 0;
  gpu.slotsUploaded = 0;
  gpu.slotsOverflowed = 0;
  gpu.gated = true;
}

void leaveGatedMode(Gpu& gpu) {
  gpu.gated = false;
  gpu.gateIndex = kNoGate;
  gpu.gateFlags = {};
}

}  // namespace pm
