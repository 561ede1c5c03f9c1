// Calling the kernels of climb.wgsl: the module text (climb.wgsl with the pose
// algebra of lie.wgsl and the spline-cell layout appended), pipelines labelled
// "climb/<entry>", and the two ways a climb kernel is recorded.
#pragma once

#include <initializer_list>
#include <string_view>

#include "climb/climb_state.h"
#include "gpu/gpu.h"

namespace pm {

inline constexpr std::string_view kClimbModuleFile = "climb.wgsl";

// climb.wgsl followed by lie.wgsl and spline_cells.wgsl.
std::string_view climbSource();

// The pipeline of `entry`; on failure writes the kernel-error line and gives the
// failed id, whose dispatch the recorder refuses (the next sync reports it).
uint32_t climbPipeline(Gpu& gpu, std::string_view entry);

// Records one climb kernel as a single workgroup, always directly (never through
// a gated slot: the kernel gates itself). The uniform (none when null) is bound at
// 0 with its `gate` word set to the recorder's gate index while gated mode is on.
void dispatchClimb(Gpu& gpu, std::string_view entry, const climb::ClimbUniform* uniform,
                   std::initializer_list<KernelBinding> bindings);

// Records a climb kernel through the recorder's ordinary dispatch: while gated
// mode is on it takes a gated slot, which the gate turns off once the climb is
// done. For the kernels that do not gate themselves by the uniform's gate word
// (ffd_assemble, ffd_apply).
void dispatchClimbGated(Gpu& gpu, std::string_view entry, const climb::ClimbUniform& uniform,
                        WorkgroupCounts groups, std::initializer_list<KernelBinding> bindings);

}  // namespace pm
