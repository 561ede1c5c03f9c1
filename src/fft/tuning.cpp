#include "fft/tuning.h"

#include <atomic>

namespace pm {
namespace {

// Atomics only so that a host tuning from one thread while another plans is not
// a data race; the values need no ordering among themselves.
std::atomic<uint32_t> linesPerGroupLimit[2] = {0, 0};
std::atomic<uint32_t> workgroupSize[2] = {0, 0};
std::atomic<bool> mergeRadix{true};

}  // namespace

FftTuning currentFftTuning() {
  FftTuning tuning;
  for (int axis = 0; axis < 2; ++axis) {
    tuning.linesPerGroupLimit[axis] = linesPerGroupLimit[axis].load(std::memory_order_relaxed);
    tuning.workgroupSize[axis] = workgroupSize[axis].load(std::memory_order_relaxed);
  }
  tuning.mergeRadix = mergeRadix.load(std::memory_order_relaxed);
  return tuning;
}

void setFftLinesPerGroupLimit(uint32_t rows, uint32_t columns) {
  linesPerGroupLimit[0].store(rows, std::memory_order_relaxed);
  linesPerGroupLimit[1].store(columns, std::memory_order_relaxed);
}

void setFftWorkgroupSize(uint32_t rows, uint32_t columns, bool merge) {
  workgroupSize[0].store(rows, std::memory_order_relaxed);
  workgroupSize[1].store(columns, std::memory_order_relaxed);
  mergeRadix.store(merge, std::memory_order_relaxed);
}

}  // namespace pm
