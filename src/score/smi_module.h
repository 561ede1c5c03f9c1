// Calling the kernels of smi.wgsl: its 64-byte uniform block, pipelines labelled
// "smi/<entry>", and the text of its copula functions, which other modules that
// score shifts append to their own source.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "gpu/gpu.h"

namespace pm {

// The uniform block every smi.wgsl kernel reads (`U`), with the defaults of the
// feature kernels; each caller changes only the fields its kernel reads.
struct SmiUniform {
  uint32_t w = 0;
  uint32_t h = 0;
  uint32_t n = 1;
  uint32_t cw = 1;
  uint32_t ch = 1;
  uint32_t plane = 0;
  uint32_t plane_b = 0;
  uint32_t min_n = 12;
  float mean = 0.0f;
  float stdv = 1.0f;
  float scale = 1.0f;
  float ridge = 1e-4f;
  uint32_t gx = 0;
  uint32_t gy = 0;
  uint32_t theme = 0;
  uint32_t n_keys = 0;
};
static_assert(sizeof(SmiUniform) == 64);

inline constexpr std::string_view kSmiModuleFile = "smi.wgsl";
// The layout of the spline's cell sums, which smi.wgsl writes and climb.wgsl
// reads: spliced into both modules.
inline constexpr std::string_view kSplineCellsSnippet = "spline_cells.wgsl";

// The whole module text (the spline-cell layout, then smi.wgsl).
std::string_view smiSource();
// The copula functions at the end of smi.wgsl (`copula_score` and what it calls),
// for modules that carry them as their tail.
std::string_view smiCopulaFunctions();

// The pipeline of `entry`; on failure writes the kernel-error line and gives the
// failed id, whose dispatch the recorder refuses (the next sync reports it).
uint32_t smiPipeline(Gpu& gpu, std::string_view entry);

// One kernel call: the uniform block at binding 0 (none when `uniform` is null),
// then `bindings`.
void smiDispatch(Gpu& gpu, std::string_view entry, WorkgroupCounts groups,
                 const SmiUniform* uniform, std::initializer_list<KernelBinding> bindings);

// Whole-buffer binding of `handle` at `binding`.
inline KernelBinding bind(uint32_t binding, const BufferHandle& handle) {
  return KernelBinding{binding, handle.slot, 0, 0};
}

}  // namespace pm
