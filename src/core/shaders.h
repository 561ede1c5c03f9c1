// WGSL sources shipped inside the library, embedded at build time from shaders/.
#pragma once

#include <string_view>

namespace pm {

struct EmbeddedShader {
  std::string_view name;  // path below shaders/, e.g. "smi.wgsl" or "gpu/gate.wgsl"
  std::string_view text;
};

// Terminated by an entry with an empty name.
extern const EmbeddedShader kEmbeddedShaders[];

// The text of an embedded shader, or an empty view when there is none of that name.
std::string_view embeddedShader(std::string_view name);

}  // namespace pm
