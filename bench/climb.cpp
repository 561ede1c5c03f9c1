// Speed of the GPU climb on the machine's WebGPU device, for a 256 x 256 pair
// with default settings (the shift hop on): a whole climb from a 10 px / 5 degree
// offset, the time of one iteration with and without the shift hop and with the
// spline step (lattices of 4 and 8 a side), the cost of a batch recorded after
// the climb stopped, host waits per climb, the split of a default climb's and a
// spline climb's GPU time by pipeline, and the pose-only and spline iterations
// again on a 128 x 128 pair. Medians of the repetitions, after one warm-up climb
// that builds the pipelines and FFT plans.
// Usage: pm_bench_climb [repetitions]
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "climb/gclimb.h"
#include "core/exports.h"

using namespace pm::bench;

namespace {

const double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

struct ClimbRun {
  double ms = -1;
  PmClimbResult result{};
  uint32_t syncs = 0;
};

// The identity pose and a zero lattice.
void startOver(PmAligner* aligner) {
  pm_set_pose(aligner, kIdentity);
  const std::vector<float> zeros(pm_get_ffd(aligner, nullptr, 0), 0.0f);
  pm_set_ffd(aligner, zeros.data(), zeros.size());
}

// The median time of `reps` climbs from the identity.
ClimbRun timeClimb(PmAligner* aligner, uint32_t reps) {
  ClimbRun run;
  uint32_t counts[4];
  run.ms = medianMilliseconds(reps, [&] {
    startOver(aligner);
    pm_gpu_counts(aligner, counts);
    const bool ok = pm_climb(aligner, &run.result) == 0;
    pm_gpu_counts(aligner, counts);
    run.syncs = counts[3];
    char drained[1 << 16];
    while (pm_events(aligner, drained, sizeof drained) > 0) {
    }
    return ok;
  });
  return run;
}

// A batch recorded and run after the climb has stopped: every iteration empty.
double stoppedBatchMilliseconds(PmAligner* aligner, uint32_t reps) {
  pm::Aligner& a = *pm::alignerOf(aligner);
  pm_set_pose(aligner, kIdentity);
  pm::GpuClimb climb;
  if (pm::beginClimb(a, climb) != pm::Error::Ok) return -1;
  bool done = false;
  while (!done) {
    if (pm::recordBatch(climb) != pm::Error::Ok || pm::finishBatch(climb, done) != pm::Error::Ok) {
      pm::endClimb(climb);
      return -1;
    }
  }
  const double ms = medianMilliseconds(reps, [&] {
    return pm::recordBatch(climb) == pm::Error::Ok && pm::finishBatch(climb, done) == pm::Error::Ok;
  });
  pm::endClimb(climb);
  char drained[1 << 16];
  while (pm_events(aligner, drained, sizeof drained) > 0) {
  }
  return ms;
}

bool configureIterations(PmAligner* aligner, uint32_t iterations) {
  return configure(aligner, R"({"g_iters":)" + std::to_string(iterations) + "}");
}

// One iteration's time under `settings`: a batch of k live iterations against a
// batch of one live iteration and k - 1 empty ones, k at most the iterations the
// free climb moves in (so that none of the k stops early). False on an error.
bool printIteration(PmAligner* aligner, const char* name, const std::string& settings,
                    uint32_t reps) {
  if (!configure(aligner, settings) || !configureIterations(aligner, 100)) return false;
  const ClimbRun free = timeClimb(aligner, 1);
  const uint32_t k = std::min(free.result.iterations, pm::kBatchIterations);
  if (k < 2) {
    std::printf("iteration %-12s  climb stopped after %u iteration(s): no estimate\n", name, k);
    return true;
  }
  if (!configureIterations(aligner, k)) return false;
  const ClimbRun live = timeClimb(aligner, reps);
  if (!configureIterations(aligner, 1)) return false;
  const ClimbRun one = timeClimb(aligner, reps);
  if (live.ms < 0 || one.ms < 0) {
    std::printf("iteration timing failed: %s\n", errorText(aligner).c_str());
    return false;
  }
  std::printf("iteration %-12s  %9.1f ms/iteration (batch of %u live %.1f ms, of 1 live %.1f ms)\n",
              name, (live.ms - one.ms) / (k - 1), k, live.ms, one.ms);
  return true;
}

// Where one climb's GPU time goes, by pipeline (each dispatch timed on its own,
// so the total exceeds the untimed climb). False on an error.
bool printProfile(PmAligner* aligner, const char* name) {
  if (pm_profile(aligner, 1) != 1) {
    std::printf("profile: the device has no timestamp queries\n");
    return true;
  }
  startOver(aligner);
  PmClimbResult result{};
  const bool ok = pm_climb(aligner, &result) == 0;
  if (ok) {
    char report[16384];
    const uint64_t length = pm_profile_report(aligner, report, sizeof report);
    std::printf("profile of one %s climb (%u iterations):\n%.*s", name, result.iterations,
                int(length), report);
  }
  pm_profile(aligner, 0);
  char drained[1 << 16];
  while (pm_events(aligner, drained, sizeof drained) > 0) {
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t reps = repetitions(argc, argv, 3);
  PmAligner* aligner = createAligner();
  if (!aligner) return 1;
  printDevice(aligner, "median of " + std::to_string(reps) + " runs after one warm-up");

  const uint32_t side = 256;
  const std::vector<float> moving = blobImage(side, 5 * 3.14159265358979 / 180, 10, 0);
  const std::vector<float> fixed = blobImage(side, 0.0, 0, 0);
  if (pm_set_image_gray(aligner, 0, moving.data(), side, side, 1) != 0 ||
      pm_set_image_gray(aligner, 1, fixed.data(), side, side, 1) != 0) {
    std::printf("images failed: %s\n", errorText(aligner).c_str());
    pm_destroy(aligner);
    return 1;
  }
  int status = 0;
  timeClimb(aligner, 1);  // warm-up

  const ClimbRun whole = timeClimb(aligner, reps);
  if (whole.ms < 0) {
    std::printf("climb failed: %s\n", errorText(aligner).c_str());
    pm_destroy(aligner);
    return 1;
  }
  std::printf("climb 256 default, 10 px / 5 deg  %9.1f ms  %3u iterations  %2u syncs  score %.1f\n",
              whole.ms, whole.result.iterations, whole.syncs, whole.result.score);
  std::printf("climb 256 default per iteration   %9.1f ms/iteration\n",
              whole.ms / std::max(whole.result.iterations, 1u));

  if (!printIteration(aligner, "with hop", R"({"hop":true})", reps) ||
      !printIteration(aligner, "without hops", R"({"hop":false})", reps)) {
    status = 1;
  }
  if (!configure(aligner, R"({"hop":true})") || !configureIterations(aligner, 100)) return 1;

  const double stopped = stoppedBatchMilliseconds(aligner, reps);
  std::printf("batch after the stop (8 empty)    %9.1f ms/batch\n", stopped);
  if (!printProfile(aligner, "default")) status = 1;

  // The spline step on top of Gauss-Newton (no hops), lattices of 4 and 8 a side.
  for (uint32_t grid : {4u, 8u}) {
    const std::string name = "spline K=" + std::to_string(grid);
    if (!printIteration(aligner, name.c_str(),
                        R"({"hop":false,"ffd":true,"ffd_grid":)" + std::to_string(grid) + "}", reps)) {
      status = 1;
    }
  }
  if (!configureIterations(aligner, 100) || !printProfile(aligner, "spline K=8")) status = 1;

  // The same spline step on a 128 x 128 pair, against the pose-only iteration there.
  const uint32_t small = 128;
  const std::vector<float> smallMoving = blobImage(small, 5 * 3.14159265358979 / 180, 5, 0);
  const std::vector<float> smallFixed = blobImage(small, 0.0, 0, 0);
  if (pm_set_image_gray(aligner, 0, smallMoving.data(), small, small, 1) != 0 ||
      pm_set_image_gray(aligner, 1, smallFixed.data(), small, small, 1) != 0) {
    std::printf("images failed: %s\n", errorText(aligner).c_str());
    pm_destroy(aligner);
    return 1;
  }
  timeClimb(aligner, 1);  // warm-up of the new size
  if (!printIteration(aligner, "128 no hops", R"({"hop":false,"ffd":false})", reps)) status = 1;
  for (uint32_t grid : {4u, 8u}) {
    const std::string name = "128 spline K=" + std::to_string(grid);
    if (!printIteration(aligner, name.c_str(),
                        R"({"hop":false,"ffd":true,"ffd_grid":)" + std::to_string(grid) + "}", reps)) {
      status = 1;
    }
  }
  pm_destroy(aligner);
  return status;
}
