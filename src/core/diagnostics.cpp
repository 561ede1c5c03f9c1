/*
 * Writes error diagnostics to standard error, one line each. diagnosticLine builds the prefix and
 * a message shortened when too long. writeLine serialises writes under one process-wide mutex. The
 * two loggers compose pipeline and kernel messages for writeLine. Colour is decided once, from the
 * environment and whether stderr is a terminal.
 */
#include "core/diagnostics.h"

#include <cstdint>
#include <mutex>

#include "core/platform.h"

namespace pm {
namespace {

std::mutex& stderrLock() {
  static std::mutex lock;
  return lock;
}

void writeLine(std::string_view message) {
  try {
    std::string line = diagnosticLine(message, diagnosticColour());
    std::lock_guard<std::mutex> hold(stderrLock());
    platform::writeStderr(line.data(), line.size());
  } catch (...) {
    // A line that cannot be built is dropped.
  }
}

}  // namespace

bool diagnosticColour() {
  // NO_COLOR overrides CLICOLOR_FORCE; the answer is computed on the first call and cached for the
  // process.
  static const bool colour =
      !platform::environmentHasVariable("NO_COLOR") &&
      (platform::environmentHasVariable("CLICOLOR_FORCE") || platform::stderrIsTerminal());
  return colour;
}

std::string diagnosticLine(std::string_view message, bool colour) {
  std::string line;
  if (colour) {
    line.append("\x1b[31m\x1b[1merror\x1b[0m\x1b[2m\x1b[1m: \x1b[0m");
  } else {
    line.append("error: ");
  }
  if (message.size() <= kMaxDiagnosticMessageBytes) {
    line.append(message);
  } else {
    // WebGPU's messages quote the shader, which may be a whole generated module:
    // the line keeps the start, cut between UTF-8 characters.
    size_t cut = kMaxDiagnosticMessageBytes;
    while (cut > 0 && (uint8_t(message[cut]) & 0xC0) == 0x80) --cut;
    line.append(message.substr(0, cut));
    line.append(" [... cut: ").append(std::to_string(message.size())).append(" bytes in all]");
  }
  line.push_back('\n');
  return line;
}

void logPipelineError(std::string_view entry, std::string_view text) {
  std::string message = "pipeline ";
  message.append(entry).append(": ").append(text);
  writeLine(message);
}

void logKernelError(std::string_view moduleFile, std::string_view entry, Error error) {
  std::string message(moduleFile);
  message.append(" ").append(entry).append(": ").append(errorName(error));
  writeLine(message);
}

}  // namespace pm
