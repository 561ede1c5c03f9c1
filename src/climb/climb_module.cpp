/*
 * Builds the climb module's source once, turns each entry point into a pipeline labelled
 * "climb/<entry>", and records the kernels either directly as one workgroup or through the
 * recorder's ordinary dispatch.
 */
#include "climb/climb_module.h"

#include <string>

#include "core/shaders.h"
#include "score/smi_module.h"

namespace pm {

std::string_view climbSource() {
  // Assembled on the first call and kept for the program's life, so the returned view stays valid.
  static const std::string source = [] {
    std::string text(embeddedShader(kClimbModuleFile));
    text.append("\n").append(embeddedShader("lie.wgsl"));
    text.append("\n").append(embeddedShader(kSplineCellsSnippet));
    return text;
  }();
  return source;
}

uint32_t climbPipeline(Gpu& gpu, std::string_view entry) {
  std::string label = "climb/";
  label.append(entry);
  return kernelPipeline(gpu, label, kClimbModuleFile, climbSource(), entry);
}

void dispatchClimb(Gpu& gpu, std::string_view entry, const climb::ClimbUniform* uniform,
                   std::initializer_list<KernelBinding> bindings) {
  const uint32_t id = climbPipeline(gpu, entry);
  climb::ClimbUniform block;
  if (uniform) {
    block = *uniform;
    // Only a given uniform gets the gate word; with gated mode off the kernel reads kNoGate.
    block.gate = gpu.gated ? gpu.gateIndex : kNoGate;
  }
  const bool wasGated = gpu.gated;
  // Clearing the flag keeps this dispatch out of a gated slot; the saved flag is restored
  // afterwards.
  gpu.gated = false;
  dispatchWithUniform(gpu, id, {1, 1, 1}, uniform ? &block : nullptr, sizeof block, bindings);
  gpu.gated = wasGated;
}

void dispatchClimbGated(Gpu& gpu, std::string_view entry, const climb::ClimbUniform& uniform,
                        WorkgroupCounts groups, std::initializer_list<KernelBinding> bindings) {
  climb::ClimbUniform block = uniform;
  // The gated slot itself is turned off by the gate, so the kernel does not gate itself.
  block.gate = kNoGate;
  dispatchWithUniform(gpu, climbPipeline(gpu, entry), groups, &block, sizeof block, bindings);
}

}  // namespace pm
