// Process-wide FFT tuning. Plans read one snapshot when they are built, so a
// change affects only plans made afterwards and never half of one plan.
#pragma once

#include <cstdint>

namespace pm {

// Workgroup size the FFT modules aim at. A device that runs a workgroup on one CPU
// thread suspends every invocation at each barrier, so small workgroups win there.
inline constexpr uint32_t kPreferredFftWorkgroup = 64;

struct FftTuning {
  // Lines per workgroup limit of the one-pass modules, rows and columns; 0 keeps
  // the built-in limit.
  uint32_t linesPerGroupLimit[2] = {0, 0};
  // Workgroup size of the one-pass modules, rows and columns; 0 keeps the
  // built-in size rule.
  uint32_t workgroupSize[2] = {0, 0};
  // Whether a lone radix 2 is merged with a radix 8 into two radix-4 stages.
  bool mergeRadix = true;

  bool operator==(const FftTuning&) const = default;
};

FftTuning currentFftTuning();
void setFftLinesPerGroupLimit(uint32_t rows, uint32_t columns);
void setFftWorkgroupSize(uint32_t rows, uint32_t columns, bool mergeRadix);

}  // namespace pm
