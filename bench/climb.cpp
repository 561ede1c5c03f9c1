// Speed of the GPU climb on the machine's WebGPU device, for a 256 x 256 pair
// with default settings (the shift hop on): a whole climb from a 10 px / 5 degree
// offset, the time of one iteration with and without the shift hop and with the
// spline step (lattices of 4 and 8 a side), the cost of a batch recorded after
// the climb stopped, host waits per climb, the split of a default climb's and a
// spline climb's GPU time by pipeline, and the pose-only and spline iterations
// again on a 128 x 128 pair. Medians of the repetitions, after one warm-up climb
// that builds the pipelines and FFT plans.
// With PM_BENCH_SIDE set, only the climb that pm_auto runs last, at that size:
// the registration benchmarks' pair (pm_bench_auto) from its true pose moved by
// about a pixel, as a fit leaves it; the time, the CPU time of the process per
// climb (the emulated device's threads included: steadier than the time on a
// shared machine), the steps taken, the corner error and the GPU time by
// pipeline.
// Usage: pm_bench_climb [repetitions]  (PM_BENCH_SIDE: 320, 512, 1024, 2048, ...)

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

// The steps of the events logged so far ("label score" per trail event), emptying
// the log.
std::string trailSteps(PmAligner* aligner) {
  std::string steps;
  std::vector<char> events(1 << 20);
  uint64_t length = 0;
  while ((length = pm_events(aligner, events.data(), events.size())) > 0) {
    const std::string text(events.data(), length);
    for (size_t at = text.find(R"("kind":"trail")"); at != std::string::npos;
         at = text.find(R"("kind":"trail")", at + 1)) {
      const size_t label = text.find(R"("label":")", at) + 9;
      const size_t score = text.find(R"("score":)", at) + 8;
      steps += "  " + text.substr(label, text.find('"', label) - label) + " " +
               text.substr(score, text.find(',', score) - score) + "\n";
    }
  }
  return steps;
}

// The climb that pm_auto runs last, on its benchmark's pair of `side` pixels.
int climbAtSide(uint32_t side, uint32_t reps) {
  PmAligner* aligner = createAligner();
  if (!aligner) return 1;
  printDevice(aligner, "median of " + std::to_string(reps) + " climbs after one warm-up");
  double truth[9];
  benchmarkTruth(side, truth);
  if (!loadPosedPair(aligner, side, truth)) {
    pm_destroy(aligner);
    return 1;
  }
  // About a pixel off at the corners: shifted, turned and scaled a little.
  const double nudge[9] = {1.0015, 0.001, 0.8, -0.001, 0.9985, -0.6, 0, 0, 1};
  double start[9] = {};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      for (int k = 0; k < 3; ++k) start[3 * r + c] += truth[3 * r + k] * nudge[3 * k + c];
    }
  }
  PmClimbResult result{};
  auto climb = [&] {
    pm_set_pose(aligner, start);
    return pm_climb(aligner, &result) == 0;
  };
  const bool warm = climb();
  trailSteps(aligner);
  const double cpuBefore = cpuSeconds();
  const double ms = warm ? medianMilliseconds(reps, climb) : -1;
  const double cpuMs = 1e3 * (cpuSeconds() - cpuBefore) / reps;
  if (ms < 0) {
    std::printf("%4u x %-4u climb failed: %s\n", side, side, errorText(aligner).c_str());
    pm_destroy(aligner);
    return 1;
  }
  std::printf("%4u x %-4u climb %9.1f ms  CPU %.0f ms  %u iterations  score %.4f  corner error "
              "%.3f px (%.3f px at the start)\n",
              side, side, ms, cpuMs, result.iterations, result.score,
              meanCornerError(result.H, truth, side), meanCornerError(start, truth, side));
  trailSteps(aligner);
  const std::string profile = profileOfOneCall(aligner, climb);
  std::printf("%4u x %-4u steps of one climb:\n%s", side, side, trailSteps(aligner).c_str());
  std::printf("%4u x %-4u GPU time of one climb:\n%s", side, side, profile.c_str());
  pm_destroy(aligner);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t reps = repetitions(argc, argv, 3);
  if (const uint32_t side = chosenSide()) return climbAtSide(side, reps);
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
