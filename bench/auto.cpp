// Speed, accuracy and memory of one-call registration on the machine's WebGPU
// device: pm_auto with the default settings (POS-GIFT detection, the rotation
// search, the position-guided re-matching, the climb) on square pairs of 320,
// 512, 1024 and 2048 pixels of a textured scene, the fixed image seen turned by
// 25 degrees, scaled by 1.1, shifted and tilted, its intensities changed (gamma
// 1.8 and noise). Per size: the first call (pipelines built), the median of the
// repetitions after it and the corner error against the true pose; the same
// work step by step (detection, the match without the re-matching, the
// re-matching as the match with it less the match without it, the climb), each
// with the GPU time of its longest pipelines; and the process's resident memory
// after pm_create, at its peak, after the calls and after pm_destroy.
// Every size runs in a process of its own (this program started again), so that
// each peak is that size's.
// Usage: pm_bench_auto [repetitions]  (PM_BENCH_SIDE picks one side length,
// PM_BENCH_SETTINGS a settings text applied first)
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"

extern char** environ;

using namespace pm::bench;

namespace {

constexpr uint32_t kSides[] = {320, 512, 1024, 2048};
// Lines of each stage's profile that are printed.
constexpr int kProfileLines = 8;

template <typename Step>
double timed(Step step) {
  const Stopwatch watch;
  return step() ? watch.milliseconds() : -1;
}

// The first `lines` lines of a profile report (its total line first).
std::string firstLines(const std::string& text, int lines) {
  size_t end = 0;
  for (int i = 0; i < lines + 1 && end != std::string::npos; ++i) {
    end = text.find('\n', end == 0 ? 0 : end + 1);
  }
  return end == std::string::npos ? text : text.substr(0, end + 1);
}

// Runs one size in this process. 0 when every step succeeded.
int benchSide(uint32_t side, uint32_t reps) {
  const ResidentMemory before = residentMemory();
  PmAligner* aligner = createAligner();
  if (!aligner) return 1;
  const ResidentMemory created = residentMemory();
  printDevice(aligner, "median of " + std::to_string(reps) + " repetitions after the first call");
  const char* settings = std::getenv("PM_BENCH_SETTINGS");
  double truth[9];
  benchmarkTruth(side, truth);
  if (!configure(aligner, settings ? settings : "{}") || !loadPosedPair(aligner, side, truth)) {
    pm_destroy(aligner);
    return 1;
  }
  PmClimbResult result{};
  auto run = [&] { return pm_auto(aligner, &result) == 0; };
  const double firstMs = timed(run);
  // A host that registers one pair per aligner meets this peak; the repetitions
  // and the single steps below run with the first call's buffers in place.
  const ResidentMemory afterFirst = residentMemory();
  const double ms = firstMs >= 0 ? medianMilliseconds(reps, run) : -1;
  if (ms < 0) {
    std::printf("%4u x %-4u auto failed: %s\n", side, side, errorText(aligner).c_str());
    pm_destroy(aligner);
    return 1;
  }
  std::printf("%4u x %-4u auto %9.1f ms  first call %.1f ms  corner error %.3f px  score %.5g\n",
              side, side, ms, firstMs, meanCornerError(result.H, truth, side), result.score);

  PmDetectResult detected{};
  PmMatchResult pooled{}, matched{};
  PmClimbResult climbed{};
  double detectMs = -1, pooledMs = -1, matchMs = -1, climbMs = -1;
  const std::string detectProfile = profileOfOneCall(aligner, [&] {
    detectMs = timed([&] { return pm_detect(aligner, &detected) == 0; });
  });
  configure(aligner, R"({"pg_pos":false})");
  pooledMs = timed([&] { return pm_match(aligner, &pooled) == 0; });
  configure(aligner, R"({"pg_pos":true})");
  const std::string matchProfile = profileOfOneCall(aligner, [&] {
    matchMs = timed([&] { return pm_match(aligner, &matched) == 0; });
  });
  const std::string climbProfile = profileOfOneCall(aligner, [&] {
    climbMs = timed([&] { return pm_climb(aligner, &climbed) == 0; });
  });
  drainEvents(aligner);
  int status = 0;
  if (detectMs < 0 || pooledMs < 0 || matchMs < 0 || climbMs < 0) {
    std::printf("%4u x %-4u a step failed: %s\n", side, side, errorText(aligner).c_str());
    status = 1;
  } else {
    std::printf("%4u x %-4u stages: detect %.1f ms (keypoints %u / %u)  match %.1f ms (rotation "
                "search and pooled fit %.1f ms, re-matching %.1f ms; rotation %.1f deg, pooled %u, "
                "POS %u -> %u)  climb %.1f ms (%u iterations)\n",
                side, side, detectMs, detected.keypoints[0], detected.keypoints[1], matchMs,
                pooledMs, matchMs - pooledMs, matched.rotation, matched.correspondences,
                matched.pos_matches, matched.pos_inliers, climbMs, climbed.iterations);
    std::printf("%4u x %-4u GPU time of the detection, longest pipelines first:\n%s", side, side,
                firstLines(detectProfile, kProfileLines).c_str());
    std::printf("%4u x %-4u GPU time of the match:\n%s", side, side,
                firstLines(matchProfile, kProfileLines).c_str());
    std::printf("%4u x %-4u GPU time of the climb:\n%s", side, side,
                firstLines(climbProfile, kProfileLines).c_str());
  }
  const ResidentMemory used = residentMemory();
  pm_destroy(aligner);
  const ResidentMemory destroyed = residentMemory();
  std::printf("%4u x %-4u memory: %.0f MiB before pm_create, %.0f MiB after it, peak %.0f MiB "
              "over the first pm_auto and %.0f MiB over all calls, %.0f MiB after the calls, "
              "%.0f MiB after pm_destroy (%+.0f MiB over the start)\n",
              side, side, before.now, created.now, afterFirst.peak, used.peak, used.now,
              destroyed.now, destroyed.now - before.now);
  return status;
}

// Runs this program again for one size; 0 when it succeeded.
int benchSideInChild(const char* program, uint32_t side, int argc, char** argv) {
  setenv("PM_BENCH_SIDE", std::to_string(side).c_str(), 1);
  std::vector<char*> args(argv, argv + argc);
  args.push_back(nullptr);
  pid_t child = 0;
  std::fflush(stdout);
  if (posix_spawn(&child, program, nullptr, nullptr, args.data(), environ) != 0) {
    std::printf("%4u x %-4u could not start %s\n", side, side, program);
    return 1;
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t reps = repetitions(argc, argv, 3);
  if (const uint32_t side = chosenSide()) return benchSide(side, reps);
  int status = 0;
  for (uint32_t side : kSides) status |= benchSideInChild("/proc/self/exe", side, argc, argv);
  return status;
}
