// Fuzz target of the settings reader: any bytes give an error or success, never
// a crash or a read past the given length, and whatever was applied prints as a
// settings text that reads back to itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pm::Settings settings;
  (void)pm::applySettingsJson(settings, std::string_view(reinterpret_cast<const char*>(data), size));

  std::string printed;
  pm::writeSettingsJson(printed, settings);
  pm::Settings reread;
  if (pm::applySettingsJson(reread, printed) != pm::Error::Ok) std::abort();
  std::string again;
  pm::writeSettingsJson(again, reread);
  if (again != printed) std::abort();
  return 0;
}
