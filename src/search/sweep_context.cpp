/*
 * Sets up and tears down the sweep's GPU workspace: init only stores the GPU and context pointers,
 * and the full release frees stacks, work buffers and FFT plans, then resets every field.
 */
#include "search/sweep_context.h"

namespace pm {

void initSweepContext(SweepContext& sweep, Gpu& gpu, SmiContext& smi) {
  sweep.gpu = &gpu;
  sweep.smi = &smi;
  sweep.ready = true;
}

void releaseSweepWork(SweepContext& sweep) {
  if (!sweep.gpu) return;
  for (BufferHandle& buffer : sweep.work) sweep.gpu->release(buffer);
}

void releaseSweepContext(SweepContext& sweep) {
  if (!sweep.ready) return;
  Gpu& gpu = *sweep.gpu;
  for (BufferHandle& buffer : sweep.stacks) gpu.release(buffer);
  releaseSweepWork(sweep);
  releaseBfft2PlanCache(sweep.plans, gpu);
  sweep = SweepContext{};
}

}  // namespace pm
