/*
 * Builds the maps kernel source once and records each dispatch. Every entry point gets a pipeline
 * from kernelPipeline under the label "maps/<entry>", and a whole SmiUniform goes with it.
 */
#include "fft/maps_module.h"

#include <string>

#include "core/shaders.h"

namespace pm {

std::string withPlaneCorrelation(std::string_view module) {
  std::string text(module);
  // The newlines keep each appended text from running onto the previous last line.
  text += '\n';
  text += embeddedShader(kPlaneCorrelationFile);
  text += '\n';
  text += smiCopulaFunctions();
  return text;
}

std::string_view mapsSource() {
  // Built once; every part is embedded and never changes.
  static const std::string source = withPlaneCorrelation(embeddedShader(kMapsModuleFile));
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
