/*
 * Finds an embedded shader's text by a linear scan up to the empty-named terminator.
 */
#include "core/shaders.h"

namespace pm {

std::string_view embeddedShader(std::string_view name) {
  for (const EmbeddedShader* s = kEmbeddedShaders; !s->name.empty(); ++s) {
    if (s->name == name) return s->text;
  }
  return {};
}

}  // namespace pm
