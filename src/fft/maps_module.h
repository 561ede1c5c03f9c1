// Calling the dense maps' kernels (maps.wgsl with the plane-correlation helpers
// and smi.wgsl's copula functions appended): pipelines labelled "maps/<entry>",
// the uniform block of smi.wgsl.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "gpu/gpu.h"
#include "score/smi_module.h"

namespace pm {

inline constexpr std::string_view kMapsModuleFile = "maps.wgsl";
inline constexpr std::string_view kPlaneCorrelationFile = "plane_corr.wgsl";

// A module that scores lags by plane correlation: its own text, then the
// plane-correlation helpers, then the copula functions they call.
std::string withPlaneCorrelation(std::string_view module);

// The whole module text of maps.wgsl.
std::string_view mapsSource();

// One kernel call: the uniform block at binding 0 (none when `uniform` is null),
// then `bindings`. A pipeline that cannot be built writes the kernel-error line;
// the refused dispatch makes the next sync report PipelineFailed.
void mapsDispatch(Gpu& gpu, std::string_view entry, WorkgroupCounts groups,
                  const SmiUniform* uniform, std::initializer_list<KernelBinding> bindings);

// Workgroups of 8 x 8 over a w x h grid, `depth` deep.
inline WorkgroupCounts tiles8x8(uint32_t w, uint32_t h, uint32_t depth = 1) {
  return {(w + 7) / 8, (h + 7) / 8, depth};
}

}  // namespace pm
