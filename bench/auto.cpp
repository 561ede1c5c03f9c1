// Speed of one-call registration on the machine's WebGPU device: milliseconds per
// pm_auto with the default settings (POS-GIFT detection, the rotation search,
// the position-guided re-matching, the climb), median of the repetitions after
// one warm-up, for square pairs of 320 and 512 pixels related by a turn, a scale
// and a little perspective. Then the same work step by step, split into the
// detection, the match without the re-matching (rotation search and pooled
// fit), the re-matching (the match with it less the match without it) and the
// climb, and the corner error of the result against the true pose.
// Usage: pm_bench_auto [repetitions]  (PM_BENCH_SIDE picks one side length,
// PM_BENCH_SETTINGS a settings text applied first)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"

using namespace pm::bench;

namespace {

// The pose about the centre of a side x side image that turns by `degrees`,
// scales by `scale`, shifts by (dx, dy) and tilts by (px, py) per pixel.
void posedTruth(uint32_t side, double degrees, double scale, double dx, double dy, double px,
                double py, double out[9]) {
  const double t = degrees * M_PI / 180, c = std::cos(t), s = std::sin(t);
  const double m = (side + 1) / 2.0;
  // H = back . map . toCentre, written out.
  const double map[9] = {scale * c, -scale * s, 0, scale * s, scale * c, 0, px, py, 1};
  double centred[9];
  for (int r = 0; r < 3; ++r) {
    centred[3 * r + 0] = map[3 * r + 0];
    centred[3 * r + 1] = map[3 * r + 1];
    centred[3 * r + 2] = map[3 * r + 2] - m * map[3 * r + 0] - m * map[3 * r + 1];
  }
  for (int col = 0; col < 3; ++col) {
    out[col] = centred[col] + (m + dx) * centred[6 + col];
    out[3 + col] = centred[3 + col] + (m + dy) * centred[6 + col];
    out[6 + col] = centred[6 + col];
  }
  const double last = out[8];
  for (int i = 0; i < 9; ++i) out[i] /= last;
}

double meanCornerError(const double H[9], const double truth[9], uint32_t side) {
  const double corners[4][2] = {{1, 1}, {double(side), 1}, {double(side), double(side)}, {1, double(side)}};
  double sum = 0;
  for (const auto& c : corners) {
    auto apply = [&](const double* M, double& u, double& v) {
      const double w = M[6] * c[0] + M[7] * c[1] + M[8];
      u = (M[0] * c[0] + M[1] * c[1] + M[2]) / w;
      v = (M[3] * c[0] + M[4] * c[1] + M[5]) / w;
    };
    double u, v, tu, tv;
    apply(H, u, v);
    apply(truth, tu, tv);
    sum += std::hypot(u - tu, v - tv);
  }
  return sum / 4;
}

bool loadPosedPair(PmAligner* aligner, uint32_t side, const double truth[9]) {
  const std::vector<float> moving = rectangleScene(side, nullptr);
  const std::vector<float> fixed = rectangleScene(side, truth);
  if (pm_set_image_gray(aligner, 0, moving.data(), side, side, 1) == 0 &&
      pm_set_image_gray(aligner, 1, fixed.data(), side, side, 1) == 0) {
    return true;
  }
  std::printf("%u x %u: images failed: %s\n", side, side, errorText(aligner).c_str());
  return false;
}

template <typename Step>
double timed(Step step) {
  const Stopwatch watch;
  return step() ? watch.milliseconds() : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t reps = repetitions(argc, argv, 3);
  PmAligner* aligner = createAligner();
  if (!aligner) return 1;
  printDevice(aligner, "median of " + std::to_string(reps) + " repetitions after one warm-up");
  int status = 0;
  std::vector<uint32_t> sides = {320u, 512u};
  if (const char* only = std::getenv("PM_BENCH_SIDE")) sides = {uint32_t(std::atoi(only))};
  for (uint32_t side : sides) {
    double truth[9];
    posedTruth(side, 25, 1.1, 4, -3, 1e-4, -5e-5, truth);
    if (!configure(aligner, (std::getenv("PM_BENCH_SETTINGS") ? std::getenv("PM_BENCH_SETTINGS") : "{}")) || !loadPosedPair(aligner, side, truth)) {
      status = 1;
      continue;
    }
    PmClimbResult result{};
    auto run = [&] { return pm_auto(aligner, &result) == 0; };
    const double ms = run() ? medianMilliseconds(reps, run) : -1;
    if (ms < 0) {
      std::printf("%4u x %-4u auto failed: %s\n", side, side, errorText(aligner).c_str());
      status = 1;
      continue;
    }
    std::printf("%4u x %-4u auto %9.1f ms  corner error %.3f px  score %.5g\n", side, side, ms,
                meanCornerError(result.H, truth, side), result.score);

    PmDetectResult detected{};
    PmMatchResult pooled{}, matched{};
    PmClimbResult climbed{};
    const double detectMs = timed([&] { return pm_detect(aligner, &detected) == 0; });
    configure(aligner, R"({"pg_pos":false})");
    const double pooledMs = timed([&] { return pm_match(aligner, &pooled) == 0; });
    configure(aligner, R"({"pg_pos":true})");
    pm_profile(aligner, 1);
    const double matchMs = timed([&] { return pm_match(aligner, &matched) == 0; });
    std::vector<char> report(1 << 16);
    const uint64_t length = pm_profile_report(aligner, report.data(), report.size());
    pm_profile(aligner, 0);
    pm_profile(aligner, 1);
    const double climbMs = timed([&] { return pm_climb(aligner, &climbed) == 0; });
    std::vector<char> climbReport(1 << 16);
    const uint64_t climbLength = pm_profile_report(aligner, climbReport.data(), climbReport.size());
    pm_profile(aligner, 0);
    if (detectMs < 0 || pooledMs < 0 || matchMs < 0 || climbMs < 0) {
      std::printf("%4u x %-4u a step failed: %s\n", side, side, errorText(aligner).c_str());
      status = 1;
      continue;
    }
    std::printf("%4u x %-4u stages: detect %.1f ms (keypoints %u / %u)  match %.1f ms (rotation "
                "search and pooled fit %.1f ms, re-matching %.1f ms; rotation %.1f deg, pooled %u, "
                "POS %u -> %u)  climb %.1f ms (%u iterations)\n",
                side, side, detectMs, detected.keypoints[0], detected.keypoints[1], matchMs,
                pooledMs, matchMs - pooledMs, matched.rotation, matched.correspondences,
                matched.pos_matches, matched.pos_inliers, climbMs, climbed.iterations);
    std::printf("%4u x %-4u profile of the match, longest pipelines first:\n", side, side);
    std::printf("%.*s", int(std::min<uint64_t>(length, report.size())), report.data());
    std::printf("%4u x %-4u profile of the climb, longest pipelines first:\n", side, side);
    std::printf("%.*s", int(std::min<uint64_t>(climbLength, climbReport.size())), climbReport.data());
    drainEvents(aligner);
  }
  pm_destroy(aligner);
  return status;
}
