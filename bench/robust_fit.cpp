// Robust model fitting on planted point sets: one line per case with the time
// per fit and per iteration.
#include <cstdio>
#include <random>
#include <vector>

#include "bench_support.h"
#include "features/robust.h"

namespace {

// Row-major 3 x 3 pose applied to every planted source point; its bottom row makes it projective,
// so each mapped point is divided by w.
const double kHomography[9] = {1.05, 0.12, -9, -0.07, 0.97, 12, 6e-4, -4e-4, 1};

// Parallel arrays: entry i of each holds one pair's source point, target point and score.
struct Pairs {
  std::vector<double> sx, sy, tx, ty, scores;
};

// Seeded with a fixed value, so each case of the same size gets the same pairs on every run.
Pairs planted(size_t n, double outlierShare) {
  std::mt19937 random(1);
  std::uniform_real_distribution<double> x(1, 640), y(1, 480), unit(0, 1);
  std::normal_distribution<double> noise(0, 0.3);
  Pairs p;
  for (size_t i = 0; i < n; ++i) {
    double px = x(random), py = y(random);
    // Worked example: source (100, 100) gives w = 0.06 - 0.04 + 1 = 1.02, u = 108 / 1.02 ≈ 105.88,
    // v = 102 / 1.02 = 100.
    double w = kHomography[6] * px + kHomography[7] * py + kHomography[8];
    double u = (kHomography[0] * px + kHomography[1] * py + kHomography[2]) / w;
    double v = (kHomography[3] * px + kHomography[4] * py + kHomography[5]) / w;
    bool outlier = unit(random) < outlierShare;
    p.sx.push_back(px);
    p.sy.push_back(py);
    p.tx.push_back(outlier ? x(random) : u + noise(random));
    p.ty.push_back(outlier ? y(random) : v + noise(random));
    // Outlier scores fall in [0, 0.7) and inlier scores in [0.3, 1), so high scores lean toward
    // inliers.
    p.scores.push_back(outlier ? unit(random) * 0.7 : 0.3 + 0.7 * unit(random));
  }
  return p;
}

}  // namespace

int main() {
  struct Case {
    const char* name;
    size_t n;
    bool homography, magsac, scored;
  } cases[] = {
      {"affine prosac", 500, false, false, true},     {"affine magsac", 500, false, true, true},
      {"homography prosac", 500, true, false, true},  {"homography magsac", 500, true, true, true},
      {"homography prosac", 5000, true, false, true}, {"homography magsac", 5000, true, true, false},
  };
  for (const Case& c : cases) {
    // An outlier share of 0.4 makes roughly 200 of 500 pairs outliers.
    Pairs p = planted(c.n, 0.4);
    pm::PairSet set{p.sx.data(), p.sy.data(), p.tx.data(), p.ty.data(), c.n};
    pm::RobustOptions options;
    options.threshold = 3;
    options.scale_lo = 0.2;
    options.scale_hi = 5;
    options.limits = pm::makeFitLimits(640, 480, 0.2, 5, 5, 3);
    options.check = true;
    options.max_iterations = 8192;
    options.seed = 12345;
    options.magsac = c.magsac;
    options.homography = c.homography;
    const pm::bench::Stopwatch watch;
    // Unscored cases pass a null score array with a count of 0.
    pm::RobustResult result = pm::robustFit(set, c.scored ? p.scores.data() : nullptr, c.scored ? c.n : 0, options);
    const double ms = watch.milliseconds();
    // The per-iteration figure divides by max_iterations: an 81.92 ms fit prints 10 us/iteration.
    std::printf("robust_fit %-18s n=%-5zu %s  %9.1f ms/fit  %7.2f us/iteration  (%u hypotheses, %u inliers)\n",
                c.name, c.n, c.scored ? "scored  " : "unscored", ms, 1000 * ms / options.max_iterations,
                result.hypotheses, result.inliers);
  }
  return 0;
}
