// Speed and accuracy of POS-GIFT matching on the machine's WebGPU device: the
// textured pairs of the registration benchmark (turned by 25 degrees, scaled by
// 1.1, tilted, intensities changed), detected once; then pm_match without the
// re-matching (the rotation search and the pooled fit) and with it, each the
// median milliseconds of the repetitions after one warm-up, with what it found
// (turn, pooled pairs, fit inliers) and the corner error of its pose against
// the true pose; and the GPU time of one more match of each kind by pipeline.
// Usage: pm_bench_pos_match [repetitions]  (PM_BENCH_SIDE picks one side length,
// PM_BENCH_SETTINGS a settings text applied first)
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"

using namespace pm::bench;

int main(int argc, char** argv) {
  const uint32_t reps = repetitions(argc, argv, 3);
  PmAligner* aligner = createAligner();
  if (!aligner) return 1;
  printDevice(aligner, "median of " + std::to_string(reps) + " repetitions after one warm-up");
  std::vector<uint32_t> sides = {320u, 512u, 1024u};
  if (const uint32_t side = chosenSide()) sides = {side};
  const char* settings = std::getenv("PM_BENCH_SETTINGS");
  int status = 0;
  for (uint32_t side : sides) {
    double truth[9];
    benchmarkTruth(side, truth);
    PmDetectResult detected{};
    if (!configure(aligner, settings ? settings : "{}") || !loadPosedPair(aligner, side, truth) ||
        pm_detect(aligner, &detected) != 0) {
      std::printf("%4u x %-4u detect failed: %s\n", side, side, errorText(aligner).c_str());
      status = 1;
      continue;
    }
    std::printf("%4u x %-4u keypoints %u / %u\n", side, side, detected.keypoints[0],
                detected.keypoints[1]);
    for (const bool rematch : {false, true}) {
      configure(aligner, rematch ? R"({"pg_pos":true})" : R"({"pg_pos":false})");
      PmMatchResult matched{};
      auto match = [&] { return pm_match(aligner, &matched) == 0; };
      const double ms = match() ? medianMilliseconds(reps, match) : -1;
      if (ms < 0) {
        std::printf("%4u x %-4u match failed: %s\n", side, side, errorText(aligner).c_str());
        status = 1;
        continue;
      }
      const char* kind = rematch ? "with re-matching   " : "rotation search, fit";
      std::printf("%4u x %-4u %s %9.1f ms  rotation %.1f deg  pooled %u  inliers %u  POS %u -> "
                  "%u  corner error %.3f px\n",
                  side, side, kind, ms, matched.rotation, matched.correspondences,
                  matched.pooled_inliers, matched.pos_matches, matched.pos_inliers,
                  meanCornerError(matched.H, truth, side));
      std::printf("%s", profileOfOneCall(aligner, match).c_str());
    }
    drainEvents(aligner);
  }
  pm_destroy(aligner);
  return status;
}
