// Speed of the batched 2-D FFT on the machine's WebGPU device: milliseconds per
// batched transform (forward and inverse timed together, halved) and complex
// values per second, for the planned route and the four-step route forced.
// Usage: pm_bench_fft2 [repetitions]
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pelmor.h"

int main(int argc, char** argv) {
  const uint32_t reps = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 5;
  if (!std::getenv("XDG_RUNTIME_DIR")) {
    // Mesa wants a private runtime folder.
    const std::string folder = "/tmp/pelmor-runtime-" + std::to_string(getuid());
    mkdir(folder.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  }
  PmAligner* aligner = pm_create(PELMOR_BUILD_DIR);
  if (!aligner) {
    char text[512];
    const uint64_t length = pm_create_error(text, sizeof text);
    std::fprintf(stderr, "pm_create: %.*s\n", static_cast<int>(length), text);
    return 1;
  }
  char adapter[256];
  const uint64_t adapterLength = pm_adapter(aligner, adapter, sizeof adapter);
  std::printf("device %.*s, %u repetitions of forward + inverse\n",
              static_cast<int>(adapterLength), adapter, reps);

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
        char text[1024];
        const uint64_t length = pm_error(aligner, text, sizeof text);
        std::printf("fft2 %4u x %-4u batch %u %-9s  failed: %.*s\n", n, n, batch, route.name,
                    static_cast<int>(length), text);
        status = 1;
        continue;
      }
      const double transforms = 2.0 * reps;
      const double perTransform = reps > 0 ? ms / transforms : 0;
      const double valuesPerSecond =
          ms > 0 ? double(n) * n * batch * transforms / (ms / 1000.0) : 0;
      std::printf("fft2 %4u x %-4u batch %u %-9s  %9.3f ms/transform  %10.3e complex/s\n", n, n,
                  batch, route.name, perTransform, valuesPerSecond);
    }
  }
  pm_destroy(aligner);
  return status;
}
