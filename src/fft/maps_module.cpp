#include "fft/maps_module.h"

#include <string>

#include "core/diagnostics.h"
#include "core/shaders.h"

namespace pm {

std::string_view mapsSource() {
  // Built once; both parts are embedded and never change.
  static const std::string source = [] {
    std::string text(embeddedShader(kMapsModuleFile));
    text += '\n';
    text += smiCopulaFunctions();
    return text;
  }();
  return source;
}

void mapsDispatch(Gpu& gpu, std::string_view entry, WorkgroupCounts groups,
                  const SmiUniform* uniform, std::initializer_list<KernelBinding> bindings) {
  std::string label = "maps/";
  label += entry;
  uint32_t id = 0;
  if (const Error error = gpu.pipeline(label, mapsSource(), entry, id); error != Error::Ok) {
    logKernelError(kMapsModuleFile, entry, error);
  }
  KernelBinding all[kMaxBindings];
  uint32_t count = 0;
  if (uniform) {
    const uint64_t offset = gpu.pushUniform(uniform, sizeof *uniform);
    all[count++] = gpu.uniformBinding(offset, sizeof *uniform);
  }
  for (const KernelBinding& b : bindings) {
    if (count < kMaxBindings) all[count++] = b;
  }
  gpu.dispatch(id, groups.x, groups.y, groups.z, all, count);
}

}  // namespace pm
