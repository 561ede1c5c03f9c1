/*
 * Builds the smi.wgsl module text once, with the spline-cell layout placed in front of it, and
 * passes that text to pipeline creation and dispatch. Pipelines are labelled "smi/<entry>". The
 * copula tail handed to other modules is cut from the same text.
 */
#include "score/smi_module.h"

#include <string>

#include "core/shaders.h"

namespace pm {
namespace {

// The line that opens the copula functions in smi.wgsl.
constexpr std::string_view kCopulaMarker = "// ---- copula functions ----";

}  // namespace

std::string_view smiSource() {
  // The text is built on the first call and kept for the program's life, so every returned view
  // stays valid. C++ runs this static initialiser only once, even when several threads make the
  // first call at the same time.
  static const std::string source = [] {
    std::string text(embeddedShader(kSplineCellsSnippet));
    text.append("\n").append(embeddedShader(kSmiModuleFile));
    return text;
  }();
  return source;
}

std::string_view smiCopulaFunctions() {
  const std::string_view source = smiSource();
  // Returns an empty view when the marker is absent; otherwise it returns everything from the
  // marker line to the end of the module.
  const size_t at = source.find(kCopulaMarker);
  return at == std::string_view::npos ? std::string_view{} : source.substr(at);
}

uint32_t smiPipeline(Gpu& gpu, std::string_view entry) {
  std::string label = "smi/";
  label += entry;
  return kernelPipeline(gpu, label, kSmiModuleFile, smiSource(), entry);
}

void smiDispatch(Gpu& gpu, std::string_view entry, WorkgroupCounts groups,
                 const SmiUniform* uniform, std::initializer_list<KernelBinding> bindings) {
  dispatchWithUniform(gpu, smiPipeline(gpu, entry), groups, uniform, sizeof(SmiUniform), bindings);
}

}  // namespace pm
