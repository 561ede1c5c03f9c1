#include "score/smi_module.h"

#include <string>

#include "core/diagnostics.h"
#include "core/shaders.h"

namespace pm {
namespace {

// The line that opens the copula functions in smi.wgsl.
constexpr std::string_view kCopulaMarker = "// ---- copula functions ----";

}  // namespace

std::string_view smiSource() { return embeddedShader(kSmiModuleFile); }

std::string_view smiCopulaFunctions() {
  const std::string_view source = smiSource();
  const size_t at = source.find(kCopulaMarker);
  return at == std::string_view::npos ? std::string_view{} : source.substr(at);
}

uint32_t smiPipeline(Gpu& gpu, std::string_view entry) {
  std::string label = "smi/";
  label += entry;
  uint32_t id = 0;
  const Error error = gpu.pipeline(label, smiSource(), entry, id);
  if (error != Error::Ok) logKernelError(kSmiModuleFile, entry, error);
  return id;
}

void dispatchWithUniform(Gpu& gpu, uint32_t pipelineId, WorkgroupCounts groups,
                         const void* uniform, uint64_t uniformSize,
                         std::initializer_list<KernelBinding> bindings) {
  KernelBinding all[kMaxBindings];
  uint32_t count = 0;
  if (uniform) {
    const uint64_t offset = gpu.pushUniform(uniform, uniformSize);
    all[count++] = gpu.uniformBinding(offset, uniformSize);
  }
  for (const KernelBinding& b : bindings) {
    if (count < kMaxBindings) all[count++] = b;
  }
  gpu.dispatch(pipelineId, groups.x, groups.y, groups.z, all, count);
}

void smiDispatch(Gpu& gpu, std::string_view entry, WorkgroupCounts groups,
                 const SmiUniform* uniform, std::initializer_list<KernelBinding> bindings) {
  dispatchWithUniform(gpu, smiPipeline(gpu, entry), groups, uniform, sizeof(SmiUniform), bindings);
}

}  // namespace pm
