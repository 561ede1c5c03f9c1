// Speed of pm_search in sweep mode on the machine's WebGPU device: a pair turned
// by 90 degrees and shifted, searched from the identity with the default
// settings at 256 x 256 and 512 x 512 (the canvas, and so the correlation stage,
// does not depend on the image size), and with a coarse sweep (64-cell canvas,
// 36 rotations, 9 scales) for comparison. Each line: the whole pm_search, then
// its split into plan (start score, stacks, work buffers), correlation stage,
// screen and climb; then where the GPU time of one default sweep goes by
// pipeline. One warm-up sweep builds the pipelines and FFT plans first.
// Usage: pm_bench_sweep [repetitions] [side]   (side 0: both sizes)
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/aligner.h"
#include "core/exports.h"
#include "image/prepare.h"
#include "search/sweep.h"

using namespace pm::bench;

namespace {

const double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

struct SweepRun {
  double ms = -1;
  pm::SweepTimings split;
  PmSearchResult result{};
};

// The median of `reps` pm_search calls from the identity, and the split of one
// more sweep run the way pm_search runs it.
SweepRun timeSweep(PmAligner* aligner, uint32_t reps) {
  SweepRun run;
  run.ms = medianMilliseconds(reps, [&] {
    pm_set_pose(aligner, kIdentity);
    const bool ok = pm_search(aligner, &run.result) == 0;
    drainEvents(aligner);
    return ok;
  });
  if (run.ms < 0) return run;
  pm::Aligner& a = *pm::alignerOf(aligner);
  pm_set_pose(aligner, kIdentity);
  pm::SearchResult result;
  if (pm::ensurePrepared(a) != pm::Error::Ok || pm::runSweep(a, result, nullptr, &run.split) != pm::Error::Ok) {
    run.ms = -1;
  }
  drainEvents(aligner);
  return run;
}

bool report(PmAligner* aligner, const std::string& name, uint32_t reps) {
  const SweepRun run = timeSweep(aligner, reps);
  if (run.ms < 0) {
    std::printf("%-28s failed: %s\n", name.c_str(), errorText(aligner).c_str());
    return false;
  }
  const pm::SweepTimings& t = run.split;
  std::printf("%-28s %10.1f ms  (plan %.1f, correlation %.1f, screen %.1f, climb %.1f ms)  "
              "peaks %u, finalists %u, applied %u\n",
              name.c_str(), run.ms, t.plan, t.correlation, t.screen, t.climb, run.result.count1,
              run.result.count2, run.result.applied);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t reps = repetitions(argc, argv, 1);
  const uint32_t only = argc > 2 ? uint32_t(std::atoi(argv[2])) : 0;
  PmAligner* aligner = createAligner();
  if (!aligner) return 1;
  printDevice(aligner, "median of " + std::to_string(reps) + " runs after one warm-up");
  int status = 0;
  bool profiled = false;
  for (uint32_t side : {256u, 512u}) {
    if (only != 0 && side != only) continue;
    if (!loadBlobPair(aligner, side, 3.14159265358979 / 2, 12, -7)) return 1;
    if (!configure(aligner, R"({"search_mode":"sweep","sw_grid":64,"sw_nth":36,"sw_ns":9})")) return 1;
    timeSweep(aligner, 1);  // warm-up: pipelines and plans
    const std::string size = std::to_string(side) + "x" + std::to_string(side);
    if (!report(aligner, "sweep " + size + " 64 cells 36x9", reps)) status = 1;
    if (!configure(aligner, R"({"sw_grid":128,"sw_nth":90,"sw_ns":20})")) return 1;
    if (!report(aligner, "sweep " + size + " default", reps)) status = 1;

    // Where a default sweep's GPU time goes (each dispatch timed on its own).
    if (!profiled && pm_profile(aligner, 1) == 1) {
      profiled = true;
      pm_set_pose(aligner, kIdentity);
      PmSearchResult result{};
      if (pm_search(aligner, &result) == 0) {
        char text[16384];
        const uint64_t length = pm_profile_report(aligner, text, sizeof text);
        std::printf("profile of one default sweep, %s:\n%.*s", size.c_str(), int(length), text);
      } else {
        status = 1;
      }
      pm_profile(aligner, 0);
      drainEvents(aligner);
    }
  }
  pm_destroy(aligner);
  return status;
}
