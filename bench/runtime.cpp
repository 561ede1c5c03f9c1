// What the runtime's own bookkeeping costs on the machine's WebGPU device:
// - a shader check (pm_compile_wgsl) of a fresh valid source, of a missing entry
//   and of invalid WGSL, with the heap it leaves behind per check;
// - a long recording of one-pose moment rounds, in which the recorder waits for
//   the device every few hundred dispatches, per dispatch, against a short one;
// - pm_profile_report right after an image load, which waits for the load's
//   timestamps, and the load's kernels as the report splits them.
// Usage: pm_bench_runtime [repetitions]
#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"

using namespace pm::bench;

namespace {

uint64_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

std::string kernelSource(uint32_t i) {
  return "@group(0) @binding(0) var<storage, read_write> v: array<f32>;\n"
         "@compute @workgroup_size(64) fn main(@builtin(global_invocation_id) g: vec3<u32>) {\n"
         "  if (g.x < arrayLength(&v)) { v[g.x] = " + std::to_string(i) + ".0 * v[g.x]; }\n}\n";
}

void benchShaderChecks(PmAligner* aligner, uint32_t checks) {
  struct Case {
    const char* name;
    const char* entry;
    bool valid;
  };
  for (const Case& c : {Case{"valid source", "main", true}, Case{"missing entry", "absent", true},
                        Case{"invalid WGSL", "main", false}}) {
    char text[256];
    const uint64_t heap = heapInUse();
    const Stopwatch watch;
    for (uint32_t i = 0; i < checks; ++i) {
      const std::string source =
          c.valid ? kernelSource(i) : "fn broken" + std::to_string(i) + "( {";
      (void)pm_compile_wgsl(aligner, source.data(), source.size(), c.entry,
                            std::char_traits<char>::length(c.entry), text, sizeof text);
    }
    const double milliseconds = watch.milliseconds();
    const double kept = (double(heapInUse()) - double(heap)) / checks / 1024.0;
    std::printf("shader check %-14s %8.3f ms/check  %8.2f KB kept/check\n", c.name,
                milliseconds / checks, kept);
  }
}

void benchLongRecording(PmAligner* aligner) {
  if (!loadBlobPair(aligner, 64, 0.0, 1.0, 0.5)) return;
  (void)pm_bench_moments(aligner, 1, 1);
  for (uint32_t rounds : {256u, 4096u}) {
    const Stopwatch watch;
    if (pm_bench_moments(aligner, 1, rounds) != 0) {
      std::printf("pm_bench_moments: %s\n", errorText(aligner).c_str());
      return;
    }
    const double milliseconds = watch.milliseconds();
    std::printf("recording %5u moment rounds 64x64  %9.1f ms  %7.1f us/dispatch\n", rounds,
                milliseconds, 1000.0 * milliseconds / rounds);
  }
}

void benchProfileAfterLoad(PmAligner* aligner, uint32_t side) {
  if (pm_profile(aligner, 1) != 1) {
    std::printf("profile after load: no timestamp queries on this device\n");
    return;
  }
  char report[16384];
  (void)pm_profile_report(aligner, report, sizeof report);
  const std::vector<float> image = blobImage(side, 0.0, 0, 0);
  const Stopwatch load;
  if (pm_set_image_gray(aligner, 0, image.data(), side, side, 1) != 0) {
    std::printf("pm_set_image_gray: %s\n", errorText(aligner).c_str());
    return;
  }
  const double loadMilliseconds = load.milliseconds();
  const Stopwatch collect;
  const uint64_t length = pm_profile_report(aligner, report, sizeof report);
  std::printf("image load %ux%u %9.3f ms, then profile report %8.3f ms; GPU time by kernel:\n",
              side, side, loadMilliseconds, collect.milliseconds());
  std::printf("%.*s", int(length), report);
  (void)pm_profile(aligner, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t checks = repetitions(argc, argv, 50);
  PmAligner* aligner = createAligner();
  if (!aligner) return 1;
  printDevice(aligner, std::to_string(checks) + " shader checks per case, wall clock");
  benchShaderChecks(aligner, checks);
  benchLongRecording(aligner);
  benchProfileAfterLoad(aligner, 512);
  pm_destroy(aligner);
  return 0;
}
