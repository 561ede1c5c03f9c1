// Speed of pm_search in sweep mode on the machine's WebGPU device: a pair turned
// by 90 degrees and shifted, searched from the identity with the default
// settings at 256 x 256 and 512 x 512 (the canvas, and so the correlation stage,
// does not depend on the image size), and with a coarse sweep (64-cell canvas,
// 36 rotations, 9 scales) for comparison. Each line: the whole pm_search, then
// its split into plan (start score, stacks, work buffers), correlation stage,
// screen and climb; then where the GPU time of one default sweep goes by
// pipeline. One warm-up sweep, timed as the first call, builds the pipelines
// and FFT plans first.

#include <chrono>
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
  double cpu = 0;  // CPU seconds of the split run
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
  const double cpu = cpuSeconds();
  if (pm::ensurePrepared(a) != pm::Error::Ok || pm::runSweep(a, result, nullptr, &run.split) != pm::Error::Ok) {
    run.ms = -1;
  }
  run.cpu = cpuSeconds() - cpu;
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
  std::printf("%-28s %10.1f ms  (plan %.1f, correlation %.1f, screen %.1f, climb %.1f ms; "
              "%.1f CPU s)  peaks %u, finalists %u, applied %u\n",
              name.c_str(), run.ms, t.plan, t.correlation, t.screen, t.climb, run.cpu, run.result.count1,
              run.result.count2, run.result.applied);
  const double* h = run.result.H;
  std::printf("  pose %.6g %.6g %.6g  %.6g %.6g %.6g  %.6g %.6g %.6g  score %.6g\n", h[0], h[1], h[2], h[3],
              h[4], h[5], h[6], h[7], h[8], run.result.score);
  return true;
}

// The first pm_search of a case, which builds its pipelines and FFT plans.
void firstCall(PmAligner* aligner, const std::string& name) {
  const SweepRun run = timeSweep(aligner, 1);
  std::printf("%-28s first call %.1f ms (pipelines and plans built)\n", name.c_str(), run.ms);
}

// "256x256 600 in 10 batches, ...": how the candidates fall into plane sizes.
std::string planeSummary(PmAligner* aligner) {
  pm::Aligner& a = *pm::alignerOf(aligner);
  pm::SweepPlan plan;
  if (pm::ensurePrepared(a) != pm::Error::Ok || pm::planAlignerSweep(a, plan) != pm::Error::Ok) return "?";
  std::string text;
  for (const pm::SweepGroup& g : plan.groups) {
    if (!text.empty()) text += ", ";
    text += std::to_string(g.nx) + "x" + std::to_string(g.ny) + " " + std::to_string(g.count) + " in " +
            std::to_string((g.count + g.batch - 1) / g.batch) + " batches";
  }
  return text;
}

// The plan of a default sweep with its work buffers made, and the FFT plan of
// its largest plane size (its last group): what the batch profiles run on.
bool prepareLargestGroup(PmAligner* aligner, pm::SweepPlan& plan, const pm::Bfft2Plan*& fft) {
  pm::Aligner& a = *pm::alignerOf(aligner);
  return pm::ensurePrepared(a) == pm::Error::Ok && pm::planAlignerSweep(a, plan) == pm::Error::Ok &&
         pm::prepareSweep(a, plan) == pm::Error::Ok &&
         pm::getFftPlan(a.sweep.plans, a.gpu, plan.groups.back().nx, plan.groups.back().ny, fft) == pm::Error::Ok;
}

// The GPU time by pipeline of `repeats` batches of the largest plane size of a
// default sweep, recorded alone (no screen, no climb): the correlation's kernels
// on a steady load.
bool profileBatches(PmAligner* aligner, uint32_t repeats) {
  pm::Aligner& a = *pm::alignerOf(aligner);
  pm::SweepPlan plan;
  const pm::Bfft2Plan* fft = nullptr;
  if (!prepareLargestGroup(aligner, plan, fft)) return false;
  const pm::SweepGroup& group = plan.groups.back();
  bool ok = true;
  pm::SweepPeakPair peaks[pm::kSweepPeaks];
  const auto record = [&] {
    ok = ok && pm::recordFixedSpectra(a.sweep, plan, *fft) == pm::Error::Ok;
    for (uint32_t r = 0; r < repeats && ok; ++r) {
      ok = pm::recordSweepBatch(a.sweep, plan, *fft, group.first, group.batch) == pm::Error::Ok;
      // Waits for the batch, as the sweep does.
      a.gpu.readBack(a.sweep.work[pm::kWorkPeaks].slot, 0, peaks, sizeof peaks);
      ok = ok && a.gpu.sync() == pm::Error::Ok;
    }
  };
  if (ok) record();  // warm-up
  const auto start = std::chrono::steady_clock::now();
  const double cpu = cpuSeconds();
  record();
  const double cpuMs = 1000 * (cpuSeconds() - cpu);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const std::string profile = profileOfOneCall(aligner, record);
  pm::releaseSweepWork(a.sweep);
  if (!ok) return false;
  const double candidates = repeats * group.batch;
  std::printf("%u batches of %u candidates on %ux%u planes: %.1f ms (%.1f CPU ms) per candidate; GPU time by "
              "pipeline\n%s",
              repeats, group.batch, group.nx, group.ny, ms / candidates, cpuMs / candidates, profile.c_str());
  return true;
}

// The CPU time per candidate of each step of a batch of the largest plane size,
// each step recorded `repeats` times on its own after one whole batch: where the
// correlation's work goes, told apart from other load on the machine.
bool profileSteps(PmAligner* aligner, uint32_t repeats) {
  pm::Aligner& a = *pm::alignerOf(aligner);
  pm::SweepPlan plan;
  const pm::Bfft2Plan* fft = nullptr;
  if (!prepareLargestGroup(aligner, plan, fft)) return false;
  const pm::SweepGroup& group = plan.groups.back();
  bool ok = pm::recordFixedSpectra(a.sweep, plan, *fft) == pm::Error::Ok &&
            pm::recordSweepBatch(a.sweep, plan, *fft, group.first, group.batch) == pm::Error::Ok &&
            a.gpu.sync() == pm::Error::Ok;
  static const char* const kNames[] = {"pack", "spectra rows", "correlation columns", "rows and scores", "peaks"};
  std::printf("CPU ms per candidate by step, %ux%u planes, batches of %u:", group.nx, group.ny, group.batch);
  double total = 0;
  for (pm::SweepStep step : pm::kSweepSteps) {
    // Once untimed: the step's first run may wait for the device's earlier work.
    ok = ok && pm::recordSweepStep(a.sweep, plan, *fft, group.first, group.batch, step) == pm::Error::Ok;
    a.gpu.flush();
    a.gpu.waitForDevice();
    if (!ok) break;
    const double cpu = cpuSeconds();
    for (uint32_t r = 0; r < repeats && ok; ++r) {
      ok = pm::recordSweepStep(a.sweep, plan, *fft, group.first, group.batch, step) == pm::Error::Ok;
      a.gpu.flush();
      a.gpu.waitForDevice();
    }
    const double ms = 1000 * (cpuSeconds() - cpu) / (repeats * group.batch);
    total += ms;
    std::printf("  %s %.2f", kNames[uint32_t(step)], ms);
  }
  std::printf("  (sum %.2f)\n", total);
  pm::releaseSweepWork(a.sweep);
  return ok;
}

}  // namespace

// Usage: pm_bench_sweep [repetitions] [side] [case]   side 0: 256 and 512; case
// "coarse", "default" or "profile" runs that one only (with its warm-up); "batch"
// profiles a few batches of the correlation alone, "steps" the CPU time of each
// of their steps.
int main(int argc, char** argv) {
  const uint32_t reps = repetitions(argc, argv, 1);
  const uint32_t only = argc > 2 ? uint32_t(std::atoi(argv[2])) : 0;
  const std::string which = argc > 3 ? argv[3] : "";
  const auto runs = [&](const char* name) { return which.empty() || which == name; };
  PmAligner* aligner = createAligner();
  if (!aligner) return 1;
  printDevice(aligner, "median of " + std::to_string(reps) + " runs after one warm-up");
  int status = 0;
  bool profiled = false;
  for (uint32_t side : {256u, 512u}) {
    if (only != 0 && side != only) continue;
    if (!loadBlobPair(aligner, side, 3.14159265358979 / 2, 12, -7)) return 1;
    const std::string size = std::to_string(side) + "x" + std::to_string(side);
    if (!configure(aligner, R"({"search_mode":"sweep","sw_grid":64,"sw_nth":36,"sw_ns":9})")) return 1;
    if (runs("coarse")) {
      const std::string name = "sweep " + size + " 64 cells 36x9";
      firstCall(aligner, name);
      if (!report(aligner, name, reps)) status = 1;
    }
    if (!configure(aligner, R"({"sw_grid":128,"sw_nth":90,"sw_ns":20})")) return 1;
    if (runs("default")) {
      const std::string name = "sweep " + size + " default";
      if (!which.empty()) firstCall(aligner, name);
      std::printf("  planes: %s\n", planeSummary(aligner).c_str());
      if (!report(aligner, name, reps)) status = 1;
    }

    if (which == "batch" && !profileBatches(aligner, std::max(reps, 4u))) status = 1;
    if (which == "steps" && !profileSteps(aligner, std::max(reps, 4u))) status = 1;

    // Where a default sweep's GPU time goes (each dispatch timed on its own).
    if (!profiled && runs("profile")) {
      profiled = true;
      if (!which.empty()) timeSweep(aligner, 1);
      pm_set_pose(aligner, kIdentity);
      pm::Aligner& a = *pm::alignerOf(aligner);
      pm::SearchResult result;
      pm::SweepTimings split;
      bool ok = true;
      const std::string profile = profileOfOneCall(aligner, [&] {
        ok = pm::ensurePrepared(a) == pm::Error::Ok && pm::runSweep(a, result, nullptr, &split) == pm::Error::Ok;
      });
      if (!ok) status = 1;
      std::printf("profile of one default sweep, %s (wall: correlation %.1f, screen %.1f, climb %.1f ms):\n%s",
                  size.c_str(), split.correlation, split.screen, split.climb, profile.c_str());
      drainEvents(aligner);
    }
  }
  pm_destroy(aligner);
  return status;
}
