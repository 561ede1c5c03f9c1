// Size checks shared by the FFT passes: every element index of a generated module
// is a u32, and a bound buffer must hold the whole batch and fit one binding.
#pragma once

#include <cstdint>

#include "core/errors.h"
#include "gpu/gpu.h"

namespace pm {

inline constexpr uint64_t kComplexBytes = 8;

// Whether indices 0 .. elements-1 fit a u32.
inline bool fitsShaderIndex(uint64_t elements) { return elements <= (uint64_t{1} << 32); }

// Whether `buffer` holds `batch` grids of `gridElements` complex values.
inline bool bufferHolds(const BufferHandle& buffer, uint64_t gridElements, uint64_t batch) {
  if (buffer.slot == 0) return false;
  const uint64_t capacity = buffer.size / kComplexBytes;
  return batch == 0 || gridElements <= capacity / batch;
}

// InvalidArgument when `buffer` is missing or too small for the batch, DeviceLimit
// when the batch needs indices beyond a u32 or the buffer exceeds one binding.
inline Error checkFftBuffer(const Gpu& gpu, const BufferHandle& buffer, uint64_t gridElements,
                            uint32_t batch) {
  if (batch == 0 || !bufferHolds(buffer, gridElements, batch)) return Error::InvalidArgument;
  if (!fitsShaderIndex(gridElements * batch)) return Error::DeviceLimit;
  if (buffer.size > gpu.maxStorageBufferBindingSize) return Error::DeviceLimit;
  return Error::Ok;
}

}  // namespace pm
