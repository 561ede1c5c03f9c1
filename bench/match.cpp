// Speed of GLS-MIFT matching on the machine's WebGPU device: milliseconds per
// pm_match (default settings but the GLS-MIFT detector: per level pair, lofsc,
// 100,000 trials), median of the repetitions after one warm-up, for square pairs
// of 256 and 512 pixels detected once. The time of one more match is split by
// stage: the GPU time of the matching kernels and of the FSC kernels (pm_profile),
// and the rest (read-backs, the host fit and the partner assignment). Then the
// whole profile of that match.
// Usage: pm_bench_match [repetitions]
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"

using namespace pm::bench;

namespace {

// The stage of a pipeline: "matching" for the matcher kernels, "fsc" for the FSC's.
std::string matchStageOf(const std::string& label) {
  const std::string entry = label.substr(label.rfind('/') + 1);
  const bool matching = entry.rfind("match_", 0) == 0 || entry == "keep_mutual";
  return matching ? "matching" : "fsc";
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t reps = repetitions(argc, argv, 5);
  PmAligner* aligner = createFeatureAligner(reps);
  if (!aligner) return 1;
  int status = 0;
  for (uint32_t side : {256u, 512u}) {
    PmDetectResult detected{};
    if (!loadBlobPair(aligner, side, 0.35, 4, -3) || pm_detect(aligner, &detected) != 0) {
      std::printf("%4u x %-4u detect failed: %s\n", side, side, errorText(aligner).c_str());
      status = 1;
      continue;
    }
    PmMatchResult result{};
    auto match = [&] { return pm_match(aligner, &result) == 0; };
    const double ms = match() ? medianMilliseconds(reps, match) : -1;
    if (ms < 0) {
      std::printf("%4u x %-4u match failed: %s\n", side, side, errorText(aligner).c_str());
      status = 1;
      continue;
    }
    pm_profile(aligner, 1);
    const Stopwatch watch;
    match();
    const double profiled = watch.milliseconds();
    std::vector<char> report(1 << 16);
    const uint64_t length = pm_profile_report(aligner, report.data(), report.size());
    pm_profile(aligner, 0);
    const std::string text(report.data(), length);
    std::map<std::string, double> stages = profileStages(text, matchStageOf);
    std::printf("%4u x %-4u match %9.2f ms  keypoints %u / %u  correspondences %u  inliers %u\n",
                side, side, ms, detected.keypoints[0], detected.keypoints[1],
                result.correspondences, result.inliers);
    std::printf("%4u x %-4u stages of one match: matching %.2f ms  fsc %.2f ms  fit and "
                "read-backs %.2f ms (of %.2f ms)\n",
                side, side, stages["matching"], stages["fsc"],
                profiled - stages["matching"] - stages["fsc"], profiled);
    std::printf("%s", text.c_str());
  }
  drainEvents(aligner);
  pm_destroy(aligner);
  return status;
}
