// Speed of the batched 2-D FFT on the machine's WebGPU device: milliseconds per
// batched transform (forward and inverse timed together, halved) and complex
// values per second, for the planned route and the four-step route forced; then,
// for host data, the round trip of pm_fft2 against the device-resident transform,
// the page faults one call causes once its buffers exist, and where a call's GPU
// time goes.
// Usage: pm_bench_fft2 [repetitions]
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"

using namespace pm::bench;

namespace {

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Device-resident milliseconds per transform of the planned route; -1 on failure.
double deviceMilliseconds(PmAligner* aligner, uint32_t n, uint32_t batch, uint32_t reps) {
  double ms = 0;
  if (pm_bench_fft2(aligner, n, batch, reps, 0, &ms) != 0) return -1;
  return ms / (2.0 * reps);
}

}  // namespace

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

  // Host data: the round trip of pm_fft2 (upload, transform, read-back into the
  // caller's array) against the same transform resident on the device.
  for (uint32_t n : {1024u, 2048u}) {
    std::vector<float> data = wavePattern(2 * n, n * batch, 0.0);
    const double device = deviceMilliseconds(aligner, n, batch, reps);
    // One call each way first: both directions' modules built, buffers in place.
    if (device < 0 || pm_fft2(aligner, data.data(), n, batch, 0, 0) != 0 ||
        pm_fft2(aligner, data.data(), n, batch, 1, 0) != 0) {
      std::printf("fft2 %4u x %-4u batch %u round trip  failed: %s\n", n, n, batch,
                  errorText(aligner).c_str());
      status = 1;
      continue;
    }
    // Forward and inverse in turn, so that the data stays finite as a caller's
    // would (repeated forward transforms overflow to inf and NaN).
    int32_t inverse = 0;
    const auto roundTripCall = [&] {
      const bool ok = pm_fft2(aligner, data.data(), n, batch, inverse, 0) == 0;
      inverse = 1 - inverse;
      return ok;
    };
    const long faultsBefore = minorFaults();
    const double roundTrip = medianMilliseconds(reps, roundTripCall);
    const double faults = double(minorFaults() - faultsBefore) / reps;
    std::printf("fft2 %4u x %-4u batch %u device   %9.3f ms/transform\n", n, n, batch, device);
    std::printf("fft2 %4u x %-4u batch %u host     %9.3f ms/call  round trip / device %5.2f\n", n,
                n, batch, roundTrip, device > 0 ? roundTrip / device : 0.0);
    std::printf("fft2 %4u x %-4u batch %u faults   %9.1f page faults/call\n", n, n, batch, faults);
    const std::string profile =
        profileOfOneCall(aligner, [&] { roundTripCall(); });
    std::printf("fft2 %4u x %-4u batch %u GPU time of one call by pipeline:\n%s", n, n, batch,
                profile.c_str());
  }
  pm_destroy(aligner);
  return status;
}
