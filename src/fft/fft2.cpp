/*
 * Plans and runs square two-dimensional FFTs over a batch of n×n grids on the GPU, using a
 * one-pass module per axis, a four-step path, or both. runFft2 does the rows first and then the
 * columns, and it mixes one-pass rows with four-step columns when a plan holds both parts. Plans
 * are kept either in a cache keyed by n, or in a transfer set keyed by n and the forced flag. The
 * transfer set also owns an input and a data buffer and is emptied whenever the tuning changes.
 * Every plan built here is freed through releaseFftPlan.
 */
#include "fft/fft2.h"

#include <algorithm>

#include "fft/fft_limits.h"
#include "fft/plan_cache.h"

namespace pm {

Error planFft2(Gpu& gpu, uint32_t n, FftPlan& plan, bool forceFourStep,
               uint32_t workgroupStorage, bool separateInput) {
  plan = {};
  plan.n = n;
  if (n == 0) return Error::InvalidArgument;
  // The plan is built locally and copied out only on success, so a failing call leaves the
  // caller's plan empty except for n.
  FftPlan built;
  built.n = n;
  if (!forceFourStep) {
    const Error error = planBfft2(gpu, n, n, built.onePass, workgroupStorage, separateInput);
    if (error == Error::Ok) {
      built.hasOnePass = true;
    } else if (error != Error::FftTooLong) {
      return error;
    }
  }
  // Lengths from kFourStepFromLength up get a four-step part even when one pass fits, and runFft2
  // then uses it for the columns.
  if (forceFourStep || !built.hasOnePass || n >= kFourStepFromLength) {
    const Error error = planFft4(gpu, n, forceFourStep, built.fourStep, workgroupStorage);
    if (error != Error::Ok) {
      // This also frees the one-pass part already built, so nothing from the failed attempt is
      // left allocated.
      releaseFftPlan(built, gpu);
      return error;
    }
    built.hasFourStep = true;
  }
  plan = built;
  return Error::Ok;
}

void releaseFftPlan(FftPlan& plan, Gpu& gpu) {
  if (plan.hasOnePass) releaseBfft2Plan(plan.onePass, gpu);
  if (plan.hasFourStep) releaseFft4Plan(plan.fourStep, gpu);
  // n survives the reset, so a released plan still reports its length.
  const uint32_t n = plan.n;
  plan = {};
  plan.n = n;
}

Error fftBatchBytes(const Gpu& gpu, uint32_t n, uint32_t batch, uint64_t& bytes) {
  bytes = 0;
  if (n == 0 || batch == 0) return Error::InvalidArgument;
  const uint64_t gridElements = uint64_t{n} * n;  // below 2^64
  const uint64_t limit = gpu.bindingLimit();
  // Dividing the limit rather than multiplying the sizes keeps this check free of overflow.
  if (gridElements > limit / kComplexBytes / batch) return Error::DeviceLimit;
  if (!fitsShaderIndex(gridElements * batch)) return Error::DeviceLimit;
  bytes = gridElements * batch * kComplexBytes;
  return Error::Ok;
}

Error ensureFftScratch(Gpu& gpu, uint64_t bytes) { return gpu.ensureBuffer(gpu.fftScratch, bytes); }

Error runFft2(const FftPlan& plan, Gpu& gpu, const BufferHandle& buffer, uint32_t direction,
              uint32_t batch, const BufferHandle* input) {
  if (!plan.hasOnePass && !plan.hasFourStep) return Error::InvalidArgument;
  const uint64_t gridElements = uint64_t{plan.n} * plan.n;
  if (Error error = checkFftBuffer(gpu, buffer, gridElements, batch); error != Error::Ok) {
    return error;
  }
  // Only the four-step passes use the shared scratch buffer, which is grown to hold one whole
  // batch of complex values.
  if (plan.hasFourStep) {
    if (Error error = ensureFftScratch(gpu, gridElements * batch * kComplexBytes);
        error != Error::Ok) {
      return error;
    }
  }

  Error error;
  if (plan.hasOnePass) {
    // Only the row pass reads the optional separate input; the columns then work in place on
    // buffer.
    error = dispatchBfft2Pass(plan.onePass, gpu, buffer, direction, batch, kRows, input);
  } else {
    error = recordFft4Rows(plan.fourStep, gpu, input ? *input : buffer, buffer, gpu.fftScratch,
                           direction, batch);
  }
  if (error != Error::Ok) return error;

  // With no four-step part, both axes run as one-pass dispatches. Otherwise the columns run grid
  // by grid, even after one-pass rows.
  if (!plan.hasFourStep) {
    return dispatchBfft2Pass(plan.onePass, gpu, buffer, direction, batch, kColumns);
  }
  for (uint32_t grid = 0; grid < batch; ++grid) {
    error = recordFft4Columns(plan.fourStep, gpu, buffer, gpu.fftScratch, direction, grid);
    if (error != Error::Ok) return error;
  }
  return Error::Ok;
}

Error cachedFftPlan(FftPlanCache& cache, Gpu& gpu, uint32_t n, const FftPlan*& plan) {
  return findOrPlan(
      cache.plans, n, [&](FftPlan& built) { return planFft2(gpu, n, built); },
      [&](FftPlan& built) { releaseFftPlan(built, gpu); }, plan);
}

void releaseFftPlanCache(FftPlanCache& cache, Gpu& gpu) {
  for (auto& [n, plan] : cache.plans) releaseFftPlan(plan, gpu);
  cache.plans.clear();
}

Error transferPlan(FftTransfers& transfers, Gpu& gpu, uint32_t n, bool forceFourStep,
                   const FftPlan*& plan) {
  const FftTuning tuning = currentFftTuning();
  // Any change in the current tuning drops every held plan before a lookup.
  if (!(tuning == transfers.tuning)) {
    for (auto& [key, held] : transfers.plans) releaseFftPlan(held, gpu);
    transfers.plans.clear();
    transfers.tuning = tuning;
  }
  // The key keeps forced and unforced plans of one n apart: n = 512 gives key 1024 unforced and
  // 1025 forced.
  return findOrPlan(
      transfers.plans, (uint64_t{n} << 1) | (forceFourStep ? 1 : 0),
      [&](FftPlan& built) { return planFft2(gpu, n, built, forceFourStep, 0, true); },
      [&](FftPlan& built) { releaseFftPlan(built, gpu); }, plan);
}

Error transferBuffers(FftTransfers& transfers, Gpu& gpu, uint64_t bytes) {
  // Sizes are compared after rounding up to a multiple of 16, with 16 as the minimum: 20 bytes
  // gives 32.
  const uint64_t rounded = alignUp(std::max<uint64_t>(bytes, 16), 16);
  if (transfers.input.slot != 0 && transfers.data.slot != 0 && transfers.input.size == rounded &&
      transfers.data.size == rounded) {
    return Error::Ok;
  }
  // The old pair is released before the device limit is checked, so a DeviceLimit return leaves no
  // buffers behind.
  gpu.release(transfers.input);
  gpu.release(transfers.data);
  if (bytes > gpu.maxStorageBufferBindingSize) return Error::DeviceLimit;
  transfers.input = gpu.createBuffer(bytes);
  transfers.data = gpu.createBuffer(bytes);
  // If either creation fails, both are released, so the pair is either complete or absent.
  if (transfers.input.slot == 0 || transfers.data.slot == 0) {
    gpu.release(transfers.input);
    gpu.release(transfers.data);
    return Error::OutOfMemory;
  }
  return Error::Ok;
}

void releaseFftTransfers(FftTransfers& transfers, Gpu& gpu) {
  for (auto& [key, plan] : transfers.plans) releaseFftPlan(plan, gpu);
  transfers.plans.clear();
  gpu.release(transfers.input);
  gpu.release(transfers.data);
}

}  // namespace pm
