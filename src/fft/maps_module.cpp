#include "fft/maps_module.h"

#include <string>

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
  const uint32_t id = kernelPipeline(gpu, label, kMapsModuleFile, mapsSource(), entry);
  dispatchWithUniform(gpu, id, groups, uniform, sizeof(SmiUniform), bindings);
}

}  // namespace pm
