// Diagnostic lines on standard error, written when a compute pipeline cannot be
// built: "error: <message>", coloured on a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace pm {

// "pipeline <entry>: <WebGPU error text>"
void logPipelineError(std::string_view entry, std::string_view text);
// "<module file> <entry>: <error name>", after a kernel's pipeline failed to build.
void logKernelError(std::string_view moduleFile, std::string_view entry, Error error);

// A longer message is cut to its first this many bytes on standard error; the
// host reads the WebGPU text itself through pm_error (pm_compile_wgsl writes it
// into the caller's buffer).
inline constexpr size_t kMaxDiagnosticMessageBytes = 480;

// The whole line as written, with or without colour; exposed for tests.
std::string diagnosticLine(std::string_view message, bool colour);
// Whether diagnostic lines are coloured (read once, on first use).
bool diagnosticColour();

}  // namespace pm
