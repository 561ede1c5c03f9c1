// Speed of the global search on the machine's WebGPU device, for a 256 x 256
// pair: poses scored per second by the batch scorer at batch sizes 1, 16 and
// 128 (symmetric, both directions), a multi-candidate refinement round, and
// the cloud with its default settings (100 seeds, 20 rounds) from a 6 px / 3
// degree offset, split into the seeds' scoring and the rounds, with the GPU
// time of one cloud by pipeline.
// Usage: pm_bench_search [repetitions]
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "climb/lie.h"
#include "core/exports.h"
#include "image/prepare.h"
#include "search/batch_score.h"
#include "search/refine.h"
#include "search/search.h"

using namespace pm::bench;

namespace {

const double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// `n` poses spread about the identity by up to 4 px and 2 degrees.
std::vector<double> spreadPoses(uint32_t n, double w, double h) {
  std::vector<double> poses(9 * size_t(n));
  for (uint32_t i = 0; i < n; ++i) {
    const double x[8] = {0.03 * std::sin(1.7 * i), 0.03 * std::cos(2.3 * i), 0.035 * std::sin(0.9 * i)};
    pm::composeN(&poses[9 * size_t(i)], kIdentity, x, pm::PoseGroup::homography, w, h);
  }
  return poses;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t reps = repetitions(argc, argv, 5);
  PmAligner* handle = createAligner();
  if (!handle) return 1;
  pm::Aligner& aligner = *pm::alignerOf(handle);
  printDevice(handle, "median of " + std::to_string(reps) + " runs (the cloud: one run) after a warm-up");
  const uint32_t side = 256;
  if (!configure(handle, R"({"search_mode":"cloud","symmetric":true,"group":"homography"})") ||
      !loadBlobPair(handle, side, 3 * 3.14159265358979 / 180, 6, 0)) {
    pm_destroy(handle);
    return 1;
  }
  if (pm::ensurePrepared(aligner) != pm::Error::Ok) {
    std::printf("preparation failed\n");
    pm_destroy(handle);
    return 1;
  }
  int status = 0;

  for (uint32_t batch : {1u, 16u, 128u}) {
    const std::vector<double> poses = spreadPoses(batch, side, side);
    std::vector<double> scores(batch);
    auto score = [&] {
      return pm::scoreBatch(aligner.score, poses.data(), batch, nullptr, 0, scores.data()) ==
             pm::Error::Ok;
    };
    score();  // warm-up
    const double ms = medianMilliseconds(reps, score);
    if (ms < 0) {
      std::printf("scoreBatch %u failed\n", batch);
      status = 1;
      continue;
    }
    std::printf("scoreBatch 256 symmetric, batch %3u  %9.1f ms  %9.0f poses/s\n", batch, ms,
                batch / (ms / 1000));
  }

  {
    const std::vector<double> poses = spreadPoses(16, side, side);
    const pm::StepLadder ladder = pm::stepLadder(0, 0, 7, 0.08);
    std::vector<pm::RefineCandidate> out;
    const double ms = medianMilliseconds(reps, [&] {
      return pm::refineBatch(aligner.score, poses.data(), 16, 1, pm::PoseGroup::homography, side,
                             side, ladder.lengths, ladder.count, aligner.cancel, out) ==
             pm::Error::Ok;
    });
    std::printf("refineBatch 256, 16 candidates, 1 round (7 + 5 trials each)  %9.1f ms/round\n", ms);
  }

  // The cloud with its defaults: one warm-up run of a small cloud builds the
  // pipelines, then one timed run of the whole.
  configure(handle, R"({"hho_auto":false,"hho_n":4,"hho_t":1})");
  PmSearchResult result{};
  pm_set_pose(handle, kIdentity);
  pm_search(handle, &result);
  configure(handle, R"({"hho_auto":true})");
  pm_set_pose(handle, kIdentity);
  drainEvents(handle);
  double seedsMs = 0;
  uint32_t rounds = 0;
  const Stopwatch watch;
  pm::RoundHooks hooks;
  hooks.afterRound = [&](uint32_t round, uint64_t) {
    if (round == 0) seedsMs = watch.milliseconds();
    rounds = round;
  };
  pm::SearchResult cloud;
  if (pm::runSearch(aligner, cloud, &hooks) != pm::Error::Ok) {
    std::printf("cloud failed\n");
    pm_destroy(handle);
    return 1;
  }
  const double cloudMs = watch.milliseconds();
  std::printf("cloud 256 default (100 seeds, 20 rounds)  %9.1f ms  %u rounds  %u evaluations  "
              "score %.1f from %.1f\n",
              cloudMs, rounds, cloud.count1, cloud.score, cloud.startScore);
  std::printf("  seeds scored                            %9.1f ms\n", seedsMs);
  std::printf("  rounds                                  %9.1f ms/round\n",
              (cloudMs - seedsMs) / std::max(rounds, 1u));
  std::printf("  per evaluation                          %9.3f ms\n", cloudMs / std::max(cloud.count1, 1u));
  drainEvents(handle);

  // Where a short default-sized cloud's GPU time goes (each dispatch timed on
  // its own, so the total exceeds the untimed run).
  if (pm_profile(handle, 1) == 1) {
    configure(handle, R"({"hho_auto":false,"hho_n":100,"hho_t":2})");
    pm_set_pose(handle, kIdentity);
    if (pm_search(handle, &result) == 0) {
      char report[16384];
      const uint64_t length = pm_profile_report(handle, report, sizeof report);
      std::printf("profile of a cloud of 100 seeds, 2 rounds:\n%.*s", int(length), report);
    } else {
      status = 1;
    }
    pm_profile(handle, 0);
    drainEvents(handle);
  } else {
    std::printf("profile: the device has no timestamp queries\n");
  }
  pm_destroy(handle);
  return status;
}
