// Throughput of the overlap moment sums on the machine's WebGPU device, for a
// 512 x 512 pair: poses per second and fixed-image pixels per second, for
// batches of several sizes, with the default work split. One warm-up round per
// batch is not timed (it builds the pipeline and grows the buffers).
// Usage: pm_bench_moments [repetitions]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pelmor.h"

namespace {

// A smooth pattern with some texture, so that the features are not trivial.
std::vector<float> pattern(uint32_t w, uint32_t h, double phase) {
  std::vector<float> pixels(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      pixels[size_t(y) * w + x] = float(0.5 + 0.25 * std::sin(0.05 * x + 0.03 * y + phase) +
                                        0.15 * std::cos(0.11 * y - 0.02 * x) +
                                        0.05 * std::sin(0.7 * x + 1.3 * y));
    }
  }
  return pixels;
}

void reportError(PmAligner* aligner, const char* what) {
  char text[1024];
  const uint64_t length = pm_error(aligner, text, sizeof text);
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(length), text);
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t reps = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 10;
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
  std::printf("device %.*s, %u repetitions\n", static_cast<int>(adapterLength), adapter, reps);

  const uint32_t side = 512;
  const std::vector<float> moving = pattern(side, side, 0.0), fixed = pattern(side, side, 0.8);
  if (pm_set_image(aligner, 0, moving.data(), side, side) != 0 ||
      pm_set_image(aligner, 1, fixed.data(), side, side) != 0) {
    reportError(aligner, "pm_set_image");
    pm_destroy(aligner);
    return 1;
  }
  const double pixels = double(side) * side;
  int status = 0;
  for (uint32_t poses : {1u, 8u, 64u}) {
    if (pm_bench_moments(aligner, poses, 1) != 0) {
      reportError(aligner, "pm_bench_moments");
      status = 1;
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    const int result = pm_bench_moments(aligner, poses, reps);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result != 0) {
      reportError(aligner, "pm_bench_moments");
      status = 1;
      continue;
    }
    const double posesPerSecond = seconds > 0 ? double(poses) * reps / seconds : 0;
    std::printf("moments %ux%u batch %2u  %10.1f poses/s  %10.3e px/s  %8.3f ms/batch\n", side,
                side, poses, posesPerSecond, posesPerSecond * pixels,
                reps > 0 ? 1000.0 * seconds / reps : 0.0);
  }
  pm_destroy(aligner);
  return status;
}
