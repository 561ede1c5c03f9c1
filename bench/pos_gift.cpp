// Speed of POS-GIFT detection on the machine's WebGPU device: milliseconds per
// pm_detect with the default settings (both images and the fixed image's turned
// frame), median of the repetitions after one warm-up that builds pipelines and
// buffers, for square images of 256 and 512 pixels; then the GPU time of one more
// detection split by stage (pm_profile): the filter bank with its transforms and
// the pyramid, phase congruency, keypoint selection, and description (spectral
// norms, ring maps, sampling), and the kernels behind them.
// Usage: pm_bench_pos_gift [repetitions]  (PM_BENCH_SIDE picks one side length)
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"

using namespace pm::bench;

namespace {

// The stage a kernel label belongs to.
std::string stageOf(const std::string& label) {
  const std::string entry = label.substr(label.rfind('/') + 1);
  if (label.rfind("bfft2/", 0) == 0 || label.rfind("fft4", 0) == 0 || entry == "pg_pad" ||
      entry == "pg_filter" || entry == "pg_resize" || entry == "pg_rotate") {
    return "filter bank (FFT)";
  }
  if (entry == "pg_orient" || entry == "pg_tau" || entry == "pg_pcsum" || entry == "pg_fmap") {
    return "phase congruency";
  }
  if (label.rfind("gls", 0) == 0) return "selection";
  if (label.rfind("pg", 0) == 0) return "description";
  return "other";
}


}  // namespace

int main(int argc, char** argv) {
  const uint32_t reps = repetitions(argc, argv, 3);
  PmAligner* aligner = createAligner();
  if (!aligner) return 1;
  printDevice(aligner, "median of " + std::to_string(reps) + " repetitions after one warm-up");
  int status = 0;
  std::vector<uint32_t> sides = {256, 512};
  if (const uint32_t side = chosenSide()) sides = {side};
  for (uint32_t side : sides) {
    PmDetectResult result{};
    std::string profile;
    if (timeDetection(aligner, side, reps, result, profile) < 0) {
      status = 1;
      continue;
    }
    std::map<std::string, double> byStage = profileStages(profile, stageOf);
    byStage.erase("total");
    for (const auto& [stage, stageMs] : byStage) {
      std::printf("%4u x %-4u stage %-18s %9.2f ms GPU\n", side, side, stage.c_str(), stageMs);
    }
    std::printf("%s", profile.c_str());
  }
  std::vector<char> events(1 << 16);
  while (pm_events(aligner, events.data(), events.size()) > 0) {
  }
  pm_destroy(aligner);
  return status;
}
