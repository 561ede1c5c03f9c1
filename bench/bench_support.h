// What the benchmark programs share: the aligner on the build folder's device,
// error text, synthetic images and timing.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pelmor.h"

namespace pm::bench {

// The repetition count of the first argument (at least 1), or `fallback`.
inline uint32_t repetitions(int argc, char** argv, uint32_t fallback) {
  return argc > 1 ? uint32_t(std::max(1, std::atoi(argv[1]))) : fallback;
}

// An aligner on the build folder's device, or null after printing why not.
inline PmAligner* createAligner() {
  if (!std::getenv("XDG_RUNTIME_DIR")) {
    // Mesa wants a private runtime folder.
    const std::string folder = "/tmp/pelmor-runtime-" + std::to_string(getuid());
    mkdir(folder.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  }
  PmAligner* aligner = pm_create(PELMOR_BUILD_DIR);
  if (!aligner) {
    char text[512];
    const uint64_t length = pm_create_error(text, sizeof text);
    std::fprintf(stderr, "pm_create: %.*s\n", int(length), text);
  }
  return aligner;
}

// The first line of a device benchmark: the adapter and how it is timed.
inline void printDevice(PmAligner* aligner, const std::string& timing) {
  char adapter[256];
  const uint64_t length = pm_adapter(aligner, adapter, sizeof adapter);
  std::printf("device %.*s, %s\n", int(length), adapter, timing.c_str());
}

// pm_error's text, emptying it.
inline std::string errorText(PmAligner* aligner) {
  char text[1024];
  const uint64_t length = pm_error(aligner, text, sizeof text);
  return std::string(text, length);
}

// Applies a settings text; prints why when it is refused.
inline bool configure(PmAligner* aligner, const std::string& json) {
  if (pm_configure(aligner, json.data(), json.size()) == 0) return true;
  std::printf("configure %s failed: %s\n", json.c_str(), errorText(aligner).c_str());
  return false;
}

// A smooth pattern of crossing waves with some fine texture; `phase` moves it.
inline std::vector<float> wavePattern(uint32_t w, uint32_t h, double phase) {
  std::vector<float> pixels(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      pixels[size_t(y) * w + x] = float(0.5 + 0.25 * std::sin(0.05 * x + 0.03 * y + phase) +
                                        0.15 * std::cos(0.11 * y - 0.02 * x) +
                                        0.05 * std::sin(0.7 * x + 1.3 * y));
    }
  }
  return pixels;
}

// A smooth field of random blobs (the same blobs for every call), sampled turned
// by `turn` about the centre and shifted by (dx, dy).
inline std::vector<float> blobImage(uint32_t side, double turn, double dx, double dy) {
  std::mt19937 random(12345);
  std::uniform_real_distribution<double> place(-0.2 * side, 1.2 * side);
  std::uniform_real_distribution<double> size(0.02 * side, 0.08 * side);
  std::uniform_real_distribution<double> amplitude(-0.5, 0.5);
  struct Blob {
    double x, y, s, a;
  };
  std::vector<Blob> blobs(300);
  for (Blob& b : blobs) b = {place(random), place(random), size(random), amplitude(random)};
  std::vector<float> image(size_t(side) * side);
  const double c = 0.5 * side, ct = std::cos(turn), st = std::sin(turn);
  for (uint32_t y = 0; y < side; ++y) {
    for (uint32_t x = 0; x < side; ++x) {
      const double px = c + ct * (x - c) - st * (y - c) + dx;
      const double py = c + st * (x - c) + ct * (y - c) + dy;
      double v = 0.5;
      for (const Blob& b : blobs) {
        v += b.a * std::exp(-((px - b.x) * (px - b.x) + (py - b.y) * (py - b.y)) / (2 * b.s * b.s));
      }
      image[size_t(y) * side + x] = float(v);
    }
  }
  return image;
}

// Samples a scene through `pose` (moving to fixed pixels, 1-based; null for the
// identity) into a side x side image, 2 x 2 samples per pixel: `at(x, y)` gives
// the scene's value at (x, y) scene units from the image centre.
template <class At>
std::vector<float> sampleThroughPose(uint32_t side, const double* pose, At at) {
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const double* m = pose ? pose : identity;
  // The inverse by the adjugate: fixed pixels back to scene points.
  const double inv[9] = {m[4] * m[8] - m[5] * m[7], m[2] * m[7] - m[1] * m[8], m[1] * m[5] - m[2] * m[4],
                         m[5] * m[6] - m[3] * m[8], m[0] * m[8] - m[2] * m[6], m[2] * m[3] - m[0] * m[5],
                         m[3] * m[7] - m[4] * m[6], m[1] * m[6] - m[0] * m[7], m[0] * m[4] - m[1] * m[3]};
  const double centre = (side + 1) / 2.0;
  std::vector<float> image(size_t(side) * side);
  for (uint32_t y = 0; y < side; ++y) {
    for (uint32_t x = 0; x < side; ++x) {
      double sum = 0;
      for (int sy = 0; sy < 2; ++sy) {
        for (int sx = 0; sx < 2; ++sx) {
          const double X = x + 0.75 + 0.5 * sx, Y = y + 0.75 + 0.5 * sy;
          const double d = inv[6] * X + inv[7] * Y + inv[8];
          sum += at((inv[0] * X + inv[1] * Y + inv[2]) / d - centre, (inv[3] * X + inv[4] * Y + inv[5]) / d - centre);
        }
      }
      image[size_t(y) * side + x] = float(sum / 4);
    }
  }
  return image;
}

// Overlapping tilted rectangles of many gray values (the same ones for every
// call) on a mid-gray ground, over a disk wide enough for any turn of a side x
// side image: `at(x, y)` in scene units from the image centre.
class RectangleField {
 public:
  explicit RectangleField(uint32_t side) {
    std::mt19937 random(2024);
    std::uniform_real_distribution<double> unit(0, 1);
    const double reach = 0.75 * std::sqrt(2.0) * side;
    shapes_.resize(size_t(side) * side / 160);
    for (Shape& r : shapes_) {
      const double a = unit(random) * M_PI;
      const double x = (unit(random) - 0.5) * 2 * reach, y = (unit(random) - 0.5) * 2 * reach;
      const double halfW = 3 + 9 * unit(random), halfH = 3 + 9 * unit(random);
      r = {x, y, halfW, halfH, std::cos(a), std::sin(a), 0.15 + 0.7 * unit(random)};
    }
    // Shapes by cells of 16 scene units, so that a sample tests only its neighbours.
    origin_ = -reach - 20;
    cells_ = int(std::ceil(2 * (reach + 20) / kCell)) + 1;
    grid_.resize(size_t(cells_) * cells_);
    for (uint32_t i = 0; i < shapes_.size(); ++i) {
      const Shape& r = shapes_[i];
      const double extent = std::hypot(r.halfW, r.halfH);
      const int x0 = int((r.x - extent - origin_) / kCell), x1 = int((r.x + extent - origin_) / kCell);
      const int y0 = int((r.y - extent - origin_) / kCell), y1 = int((r.y + extent - origin_) / kCell);
      for (int gy = std::max(y0, 0); gy <= std::min(y1, cells_ - 1); ++gy) {
        for (int gx = std::max(x0, 0); gx <= std::min(x1, cells_ - 1); ++gx) {
          grid_[size_t(gy) * cells_ + gx].push_back(i);
        }
      }
    }
  }

  double operator()(double px, double py) const {
    const int gx = int((px - origin_) / kCell), gy = int((py - origin_) / kCell);
    if (gx < 0 || gy < 0 || gx >= cells_ || gy >= cells_) return 0.5;
    double v = 0.5;
    for (uint32_t i : grid_[size_t(gy) * cells_ + gx]) {
      const Shape& r = shapes_[i];
      const double ox = px - r.x, oy = py - r.y;
      if (std::fabs(r.c * ox + r.s * oy) <= r.halfW && std::fabs(-r.s * ox + r.c * oy) <= r.halfH) v = r.v;
    }
    return v;
  }

 private:
  struct Shape {
    double x, y, halfW, halfH, c, s, v;
  };
  static constexpr double kCell = 16;
  std::vector<Shape> shapes_;
  std::vector<std::vector<uint32_t>> grid_;
  double origin_ = 0;
  int cells_ = 0;
};

// The rectangles of RectangleField seen through `pose`: a side x side image.
inline std::vector<float> rectangleScene(uint32_t side, const double* pose) {
  const RectangleField rectangles(side);
  return sampleThroughPose(side, pose, rectangles);
}

// Smooth value noise in [0, 1] summed over octaves of wavelength 96, 48, 24, 12
// and 6 scene units, halving the amplitude each time: a texture like tissue or
// terrain, the same at every call.
inline double fractalNoise(double x, double y) {
  auto hash = [](int64_t ix, int64_t iy, uint32_t octave) {
    uint64_t h = uint64_t(ix) * 0x9E3779B97F4A7C15ull ^ uint64_t(iy) * 0xC2B2AE3D27D4EB4Full ^
                 uint64_t(octave + 1) * 0x165667B19E3779F9ull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return double(h >> 11) / double(1ull << 53);
  };
  double sum = 0, weight = 0, amplitude = 1, wavelength = 96;
  for (uint32_t octave = 0; octave < 5; ++octave) {
    const double u = x / wavelength, v = y / wavelength;
    const double fu = std::floor(u), fv = std::floor(v);
    const int64_t iu = int64_t(fu), iv = int64_t(fv);
    const double tu = u - fu, tv = v - fv;
    const double su = tu * tu * (3 - 2 * tu), sv = tv * tv * (3 - 2 * tv);
    const double top = hash(iu, iv, octave) * (1 - su) + hash(iu + 1, iv, octave) * su;
    const double bottom = hash(iu, iv + 1, octave) * (1 - su) + hash(iu + 1, iv + 1, octave) * su;
    sum += amplitude * (top * (1 - sv) + bottom * sv);
    weight += amplitude;
    amplitude *= 0.5;
    wavelength *= 0.5;
  }
  return sum / weight;
}

// A textured scene: the rectangles of RectangleField at half contrast over
// fractal noise, seen through `pose`, a side x side image in [0, 1].
inline std::vector<float> texturedScene(uint32_t side, const double* pose) {
  const RectangleField rectangles(side);
  return sampleThroughPose(side, pose, [&](double x, double y) {
    return 0.5 * rectangles(x, y) + 0.5 * fractalNoise(x, y);
  });
}

// Changes an image's intensities as another camera or exposure would: the
// values raised to `gamma`, plus Gaussian noise of standard deviation `noise`
// (the same noise at every call), clamped to [0, 1].
inline void changeIntensities(std::vector<float>& image, double gamma, double noise) {
  std::mt19937 random(77);
  std::normal_distribution<double> normal(0, noise);
  for (float& v : image) {
    v = float(std::clamp(std::pow(double(v), gamma) + normal(random), 0.0, 1.0));
  }
}

// The pose about the centre of a side x side image that turns by `degrees`,
// scales by `scale`, shifts by (dx, dy) and tilts by (px, py) per pixel.
inline void posedTruth(uint32_t side, double degrees, double scale, double dx, double dy,
                       double px, double py, double out[9]) {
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

// The pose of the registration benchmarks for a side x side pair: a turn of 25
// degrees, a scale of 1.1, a shift and a tilt that are fixed fractions of the
// image, whatever its size.
inline void benchmarkTruth(uint32_t side, double out[9]) {
  posedTruth(side, 25, 1.1, 4.0 * side / 320, -3.0 * side / 320, 0.03 / side, -0.015 / side, out);
}

// The mean distance between where H and `truth` send the corners of a side x
// side moving image.
inline double meanCornerError(const double H[9], const double truth[9], uint32_t side) {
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

// Loads the textured scene as the moving image and the same scene seen through
// `truth`, its intensities changed (gamma 1.8, noise), as the fixed one, both
// prepared. Prints why when refused.
inline bool loadPosedPair(PmAligner* aligner, uint32_t side, const double truth[9]) {
  const std::vector<float> moving = texturedScene(side, nullptr);
  std::vector<float> fixed = texturedScene(side, truth);
  changeIntensities(fixed, 1.8, 0.02);
  if (pm_set_image_gray(aligner, 0, moving.data(), side, side, 1) == 0 &&
      pm_set_image_gray(aligner, 1, fixed.data(), side, side, 1) == 0) {
    return true;
  }
  std::printf("%4u x %-4u images failed: %s\n", side, side, errorText(aligner).c_str());
  return false;
}

// Loads a side x side pair of blob images, prepared: the fixed one upright, the
// moving one turned by `turn` and shifted by (dx, dy). Prints why when refused.
inline bool loadBlobPair(PmAligner* aligner, uint32_t side, double turn, double dx, double dy) {
  const std::vector<float> moving = blobImage(side, turn, dx, dy);
  const std::vector<float> fixed = blobImage(side, 0.0, 0, 0);
  if (pm_set_image_gray(aligner, 0, moving.data(), side, side, 1) == 0 &&
      pm_set_image_gray(aligner, 1, fixed.data(), side, side, 1) == 0) {
    return true;
  }
  std::printf("%u x %u: images failed: %s\n", side, side, errorText(aligner).c_str());
  return false;
}

// The aligner of a feature benchmark: the GLS-MIFT detector, after the device line
// of a benchmark timed as the median of `reps` repetitions after one warm-up.
// Null (after saying why) when it cannot be made or set up.
inline PmAligner* createFeatureAligner(uint32_t reps) {
  PmAligner* aligner = createAligner();
  if (!aligner) return nullptr;
  printDevice(aligner, "median of " + std::to_string(reps) + " repetitions after one warm-up");
  if (!configure(aligner, R"({"detector":"gls_mift"})")) {
    pm_destroy(aligner);
    return nullptr;
  }
  return aligner;
}

// The process's resident memory now and at its peak (VmRSS and VmHWM of
// /proc/self/status), in MiB; 0 where the system does not say.
struct ResidentMemory {
  double now = 0;
  double peak = 0;
};
inline ResidentMemory residentMemory() {
  ResidentMemory memory;
  FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return memory;
  char line[256];
  while (std::fgets(line, sizeof line, status)) {
    unsigned long kilobytes = 0;
    if (std::sscanf(line, "VmRSS: %lu kB", &kilobytes) == 1) memory.now = kilobytes / 1024.0;
    if (std::sscanf(line, "VmHWM: %lu kB", &kilobytes) == 1) memory.peak = kilobytes / 1024.0;
  }
  std::fclose(status);
  return memory;
}

// CPU seconds the process has used, every thread (the device's included): on a
// CPU device a figure that other work on the machine changes less than wall time.
inline double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + 1e-6 * double(t.tv_usec); };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The side length PM_BENCH_SIDE names, or 0 when it is not set.
inline uint32_t chosenSide() {
  const char* only = std::getenv("PM_BENCH_SIDE");
  return only ? uint32_t(std::atoi(only)) : 0;
}

// Empties the event log.
inline void drainEvents(PmAligner* aligner) {
  std::vector<char> events(1 << 16);
  while (pm_events(aligner, events.data(), events.size()) > 0) {
  }
}

// Wall-clock time from construction.
class Stopwatch {
 public:
  double milliseconds() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The fastest of `runs` runs of `work`, in milliseconds.
template <class Work>
double bestMilliseconds(int runs, Work&& work) {
  double best = 1e300;
  for (int run = 0; run < runs; ++run) {
    const Stopwatch watch;
    work();
    best = std::min(best, watch.milliseconds());
  }
  return best;
}

// The median of `runs` runs of `call` (which returns false on failure), in
// milliseconds; -1 when a run fails.
template <class Call>
double medianMilliseconds(uint32_t runs, Call&& call) {
  std::vector<double> times;
  for (uint32_t run = 0; run < runs; ++run) {
    const Stopwatch watch;
    if (!call()) return -1;
    times.push_back(watch.milliseconds());
  }
  if (times.empty()) return -1;
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The GPU time of one more `call()` by pipeline, as pm_profile_report gives it, each
// line indented by two spaces.
template <class Call>
std::string profileOfOneCall(PmAligner* aligner, Call call) {
  if (pm_profile(aligner, 1) != 1) return "  (no timestamp queries on this device)\n";
  std::vector<char> report(1 << 16);
  pm_profile_report(aligner, report.data(), report.size());  // empties what came before
  call();
  const uint64_t length = pm_profile_report(aligner, report.data(), report.size());
  pm_profile(aligner, 0);
  std::string text = "  ";
  for (uint64_t i = 0; i < length; ++i) {
    text += report[i];
    if (report[i] == '\n' && i + 1 < length) text += "  ";
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

// pm_detect on the blob pair of `side` x `side` pixels: the median milliseconds of
// `reps` detections after a warm-up, or -1 after printing why it failed; the
// result, printed as one line; and the profile report of one more detection.
inline double timeDetection(PmAligner* aligner, uint32_t side, uint32_t reps,
                            PmDetectResult& result, std::string& profile) {
  if (!loadBlobPair(aligner, side, 0.35, 4, -3)) return -1;
  auto detect = [&] { return pm_detect(aligner, &result) == 0; };
  const double ms = detect() ? medianMilliseconds(reps, detect) : -1;
  if (ms < 0) {
    std::printf("%4u x %-4u detect failed: %s\n", side, side, errorText(aligner).c_str());
    return -1;
  }
  std::printf("%4u x %-4u detect %9.2f ms  keypoints %u / %u  levels %u / %u\n", side, side, ms,
              result.keypoints[0], result.keypoints[1], result.levels[0], result.levels[1]);
  pm_profile(aligner, 1);
  detect();
  std::vector<char> report(1 << 16);
  profile.assign(report.data(), pm_profile_report(aligner, report.data(), report.size()));
  pm_profile(aligner, 0);
  return ms;
}

// Milliseconds of a profile report's pipeline lines ("<ms> ms <count> <label>"),
// summed by the stage `stageOf(label)` names; the total line goes under "total".
template <class StageOf>
std::map<std::string, double> profileStages(const std::string& report, StageOf stageOf) {
  std::map<std::string, double> stages;
  std::istringstream lines(report);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    double ms = 0;
    std::string unit, label;
    uint64_t dispatches = 0;
    if (!(fields >> ms >> unit >> dispatches >> label)) continue;
    stages[label == "dispatches" ? std::string("total") : stageOf(label)] += ms;
  }
  return stages;
}

}  // namespace pm::bench
