// Speed of feature detection on the machine's WebGPU device: milliseconds per
// pm_detect (both images, default settings but the GLS-MIFT detector), median of
// the repetitions after one warm-up that builds pipelines and buffers, for square
// images of 256, 512 and 1024 pixels, with the keypoints per side and the GPU time
// split by kernel (pm_profile) of one more detection, and the milliseconds of
// reading one side's keypoints and frames.
// Usage: pm_bench_detect [repetitions]
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"

using namespace pm::bench;

int main(int argc, char** argv) {
  const uint32_t reps = repetitions(argc, argv, 5);
  PmAligner* aligner = createFeatureAligner(reps);
  if (!aligner) return 1;
  int status = 0;
  for (uint32_t side : {256u, 512u, 1024u}) {
    PmDetectResult result{};
    std::string profile;
    if (timeDetection(aligner, side, reps, result, profile) < 0) {
      status = 1;
      continue;
    }
    std::vector<PmKp> keypoints(result.keypoints[0]);
    std::vector<PmKeypointFrame> frames(result.keypoints[0]);
    const double readMs = medianMilliseconds(reps, [&] {
      return pm_keypoints(aligner, 0, keypoints.data(), keypoints.size()) >= 0;
    });
    const double framesMs = medianMilliseconds(reps, [&] {
      return pm_keypoint_frames(aligner, 0, frames.data(), frames.size()) >= 0;
    });
    std::printf("%4u x %-4u read %u keypoints %7.2f ms, their frames %7.2f ms\n", side, side,
                result.keypoints[0], readMs, framesMs);
    std::printf("%s", profile.c_str());
  }
  drainEvents(aligner);
  pm_destroy(aligner);
  return status;
}
