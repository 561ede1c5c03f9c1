// The one-pass batched FFT modules ("bfft2"): the shape of each axis of a W x H
// grid, the pipeline label and the generated WGSL. Each workgroup transforms LPW
// whole lines. The radix stages are grouped into register stages: each thread
// holds the points of a register stage's butterflies in registers and runs that
// stage's whole DFT there, so a line crosses workgroup memory only between
// register stages (once for lengths up to 64·64). The first register stage reads
// the lines from memory, the last writes them back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/errors.h"
#include "fft/radix.h"
#include "fft/tuning.h"

namespace pm {

inline constexpr uint32_t kRows = 0;
inline constexpr uint32_t kColumns = 1;

// The largest DFT one thread holds in registers in a register stage.
inline constexpr uint32_t kRegisterRadixLimit = 64;
// The largest workgroup a tuning may ask for.
inline constexpr uint32_t kMaxFftWorkgroup = 256;

// How one invocation pairs its work so that every memory access moves two
// complex values (a vec4) instead of one: adjacent butterflies of one line (rows),
// or two adjacent lines (columns). Each value then holds both, as vec2 parts.
enum class Bfft2Twins : uint32_t { None = 0, Butterflies = 1, Lines = 2 };

// One axis of a grid: rows are lines of length W (H lines per grid), columns are
// lines of length H (W lines per grid).
struct Bfft2AxisShape {
  uint32_t length = 0;  // L
  uint32_t lines = 0;   // M, lines per grid
  uint32_t linesPerWorkgroup = 1;
  uint32_t workgroupSize = 32;
  RadixList radices;              // butterfly radices in stage order
  std::vector<RadixList> stages;  // the radices of each register stage
  Bfft2Twins twins = Bfft2Twins::None;
  // Invocations per line (per pair of lines with twin lines).
  uint32_t threads = 1;
};

// Both axes of a W x H grid under a workgroup storage limit in bytes, for a device
// whose workgroups run best at `preferredWorkgroup` invocations. FftTooLong when
// a line of either axis does not fit (checked before anything else), DeviceLimit
// for a grid beyond u32 indices, then NotFactorizable for a length with a prime
// factor above 13.
Error shapeBfft2(uint32_t width, uint32_t height, uint32_t workgroupStorage,
                 const FftTuning& tuning, Bfft2AxisShape shapes[2],
                 uint32_t preferredWorkgroup = kPreferredFftWorkgroup);

// A power of two below the limit that divides the line count, doubled only while
// the doubled lines still fit the storage. A limit of 0 takes the built-in one:
// enough lines to fill the preferred workgroup, and for columns at least eight
// (a run of adjacent columns as long as a cache line).
uint32_t bfft2LinesPerWorkgroup(uint32_t axis, uint32_t length, uint32_t lines,
                                uint32_t workgroupStorage, uint32_t limit,
                                uint32_t invocationsPerLine, uint32_t preferredWorkgroup);

// "bfft2/L/M/axis/LPW/wg/f|i/b|g", "/s" for a module that reads a separate input
// and "/x" for one that extracts correlation planes: every value that changes
// the module text.
std::string bfft2Label(const Bfft2AxisShape& shape, uint32_t axis, bool inverse,
                       bool mergeRadix, bool separateInput = false, bool extractPairs = false);

// The register stages of one axis, from `source` (a function of a line and a
// point giving an element of the grid batch) back to `data`, or with
// `extractPairs` into the correlation planes through `put_pair`.
void emitBfft2Stages(std::string& text, const Bfft2AxisShape& shape, double sign,
                     std::string_view source, bool extractPairs = false);

// The whole module of one axis and direction of a W x H grid. With
// `separateInput` the lines are read from binding 3 (`src`) and written to
// binding 0 (`data`); otherwise the transform runs in place in `data`.
// With `extractPairs` (columns only: the last pass of a batch of product planes, grid z
// holding pair-list entry u.first + z) nothing is written back to `data`: the
// real part of each point goes to correlation plane `pairs[6e + 2]` and the
// imaginary part to `pairs[6e + 5]` unless that is 0xFFFFFFFF (binding 4
// `planes`, f32 planes of W·H; binding 5 `pairs`), each times e^{kΔλ}·Δλ·Δθ for
// point lag k when u.log_polar is set.
std::string emitBfft2Module(uint32_t width, uint32_t height, uint32_t axis,
                            const Bfft2AxisShape& shape, bool inverse,
                            bool separateInput = false, bool extractPairs = false);

}  // namespace pm
