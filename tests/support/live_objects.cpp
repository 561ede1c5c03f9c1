/*
 * Reads the shim's process-wide counts of live WebGPU objects. It finds the already loaded
 * libwgpu_native.so, calls the counter function the shim exports, and formats the differences
 * between two snapshots by kind name.
 */
#include "support/live_objects.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "support/device.h"

namespace pm::test {

LiveCounts liveObjects() {
  LiveCounts counts{};
  const std::string path = std::string(buildDir()) + "/libwgpu_native.so";
  // RTLD_NOLOAD returns null rather than loading the library, so the counts come only from the
  // instance pm_create loaded; the dlclose below drops the extra reference taken here.
  void* shim = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!shim) {
    ADD_FAILURE() << "the shim is not loaded";
    return counts;
  }
  auto read = reinterpret_cast<LiveObjectsFunction>(dlsym(shim, kLiveObjectsEntryPoint));
  if (read) {
    read(counts.data(), kWebGpuObjectKinds);
  } else {
    ADD_FAILURE() << "the shim has no " << kLiveObjectsEntryPoint;
  }
  dlclose(shim);
  return counts;
}

std::string leftOver(const LiveCounts& before, const LiveCounts& after) {
  std::string text;
  for (uint32_t k = 0; k < kWebGpuObjectKinds; ++k) {
    if (after[k] == before[k]) continue;
    if (!text.empty()) text += ", ";
    // Differences keep their sign: one object fewer after than before prints as "-1 buffer".
    text += std::to_string(after[k] - before[k]) + " " + kWebGpuObjectKindNames[k];
  }
  return text;
}

}  // namespace pm::test
