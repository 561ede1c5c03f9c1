// Throughput of the overlap moment sums on the machine's WebGPU device, for a
// 512 x 512 pair: poses per second and fixed-image pixels per second, for
// batches of several sizes, with the default work split. One warm-up round per
// batch is not timed (it builds the pipeline and grows the buffers).
// Usage: pm_bench_moments [repetitions]
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"

using namespace pm::bench;

namespace {

void reportError(PmAligner* aligner, const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, errorText(aligner).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t reps = repetitions(argc, argv, 10);
  PmAligner* aligner = createAligner();
  if (!aligner) return 1;
  printDevice(aligner, std::to_string(reps) + " repetitions");

  const uint32_t side = 512;
  const std::vector<float> moving = wavePattern(side, side, 0.0),
                           fixed = wavePattern(side, side, 0.8);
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
    const Stopwatch watch;
    const int result = pm_bench_moments(aligner, poses, reps);
    const double seconds = watch.milliseconds() / 1000.0;
    if (result != 0) {
      reportError(aligner, "pm_bench_moments");
      status = 1;
      continue;
    }
    const double posesPerSecond = seconds > 0 ? double(poses) * reps / seconds : 0;
    std::printf("moments %ux%u batch %2u  %10.1f poses/s  %10.3e px/s  %8.3f ms/batch\n", side,
                side, poses, posesPerSecond, posesPerSecond * pixels,
                1000.0 * seconds / reps);
  }
  pm_destroy(aligner);
  return status;
}
