// Speed of the batched 2-D FFT on the machine's WebGPU device: milliseconds per
// batched transform (forward and inverse timed together, halved) and complex
// values per second, for the planned route and the four-step route forced.
// Usage: pm_bench_fft2 [repetitions]
#include <cstdio>
#include <string>

#include "bench_support.h"

using namespace pm::bench;

int main(int argc, char** argv) {
  const uint32_t reps = repetitions(argc, argv, 5);
  PmAligner* aligner = createAligner();
  if (!aligner) return 1;
  printDevice(aligner, std::to_string(reps) + " repetitions of forward + inverse");

  struct Route {
    uint32_t mode;
    const char* name;
  } routes[] = {{0, "planned"}, {1, "four-step"}};
  const uint32_t batch = 4;
  int status = 0;
  for (uint32_t n : {256u, 512u, 1024u, 2048u}) {
    for (const Route& route : routes) {
      double ms = 0;
      if (pm_bench_fft2(aligner, n, batch, reps, route.mode, &ms) != 0) {
        std::printf("fft2 %4u x %-4u batch %u %-9s  failed: %s\n", n, n, batch, route.name,
                    errorText(aligner).c_str());
        status = 1;
        continue;
      }
      const double transforms = 2.0 * reps;
      const double perTransform = ms / transforms;
      const double valuesPerSecond =
          ms > 0 ? double(n) * n * batch * transforms / (ms / 1000.0) : 0;
      std::printf("fft2 %4u x %-4u batch %u %-9s  %9.3f ms/transform  %10.3e complex/s\n", n, n,
                  batch, route.name, perTransform, valuesPerSecond);
    }
  }
  pm_destroy(aligner);
  return status;
}
