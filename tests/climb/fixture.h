// What the climb tests share: synthetic pairs related by a known pose, the pose
// error they are judged by, and the binary's aligner with known settings.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pelmor.h"
#include "support/aligner_io.h"

namespace pm::test {

// Settings every climb test starts from: f32 texels, the images used as given,
// the smi metric, symmetric, homography group, no hops (each costs dense maps
// every iteration), no spline.
inline constexpr const char* kClimbBaseSettings =
    R"({"half":false,"metric":"smi","smi_features":"laplacian","exact":true,)"
    R"("calibrated":true,"symmetric":true,"group":"homography","ffd":false,"hop":false,)"
    R"("hop_fm":false,"g_a0":0.08,"g_decay":0.5,"g_steps":7,"g_iters":100,"map_res":0,)"
    R"("min_overlap":0.05,"rs_smin":0.2,"rs_smax":5})";

inline void useClimbSettings(PmAligner* handle, const std::string& overrides = "{}") {
  configure(handle, kClimbBaseSettings);
  configure(handle, overrides);
}

inline const double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// A field of random blobs over the plane (the same for every call with the same
// arguments). The default blobs are fine enough that the score's optimum lies
// within a tenth of a pixel or two of the truth.
class BlobField {
 public:
  BlobField(uint32_t seed = 2024, uint32_t count = 700, double smallest = 2, double largest = 6,
            double from = -60, double to = 200) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> place(from, to);
    std::uniform_real_distribution<double> size(smallest, largest);
    std::uniform_real_distribution<double> amplitude(-1, 1);
    blobs_.resize(count);
    for (Blob& b : blobs_) b = {place(random), place(random), size(random), amplitude(random)};
  }
  double at(double x, double y) const {
    double v = 0;
    for (const Blob& b : blobs_) {
      const double dx = x - b.x, dy = y - b.y;
      const double r2 = dx * dx + dy * dy;
      if (r2 < 16 * b.s * b.s) v += b.a * std::exp(-r2 / (2 * b.s * b.s));
    }
    return v;
  }

 private:
  struct Blob {
    double x, y, s, a;
  };
  std::vector<Blob> blobs_;
};

// A w x h image whose 1-based pixel p shows the field at pose·p: loaded as the
// moving image beside a fixed image made with the identity, `pose` aligns them.
inline Image fieldImage(const BlobField& field, uint32_t w, uint32_t h, const double pose[9]) {
  Image image{w, h, std::vector<float>(size_t(w) * h)};
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const double px = x + 1.0, py = y + 1.0;
      const double d = pose[6] * px + pose[7] * py + pose[8];
      const double fx = (pose[0] * px + pose[1] * py + pose[2]) / d;
      const double fy = (pose[3] * px + pose[4] * py + pose[5]) / d;
      image.px[size_t(y) * w + x] = float(field.at(fx, fy));
    }
  }
  return image;
}

inline Image fieldImage(uint32_t w, uint32_t h, const double pose[9]) {
  static const BlobField field;
  return fieldImage(field, w, h, pose);
}

// Every pending event line, drained from the aligner.
inline std::string drainEvents(PmAligner* handle) {
  std::string all;
  char buffer[1 << 16];
  while (const uint64_t n = pm_events(handle, buffer, sizeof buffer)) all.append(buffer, n);
  return all;
}

// A rotation by `degrees` and a scaling about (cx, cy), then a shift.
inline void similarity(double degrees, double scale, double dx, double dy, double cx, double cy,
                       double out[9]) {
  const double t = degrees * M_PI / 180, c = scale * std::cos(t), s = scale * std::sin(t);
  const double m[9] = {c, -s, cx - c * cx + s * cy + dx, s, c, cy - s * cx - c * cy + dy, 0, 0, 1};
  std::copy(m, m + 9, out);
}

// The mean distance, in fixed pixels, between the moving image's corners mapped
// by `pose` and by `truth`.
inline double cornerError(const double pose[9], const double truth[9], uint32_t w, uint32_t h) {
  const double corners[4][2] = {{1, 1}, {double(w), 1}, {1, double(h)}, {double(w), double(h)}};
  double sum = 0;
  for (const auto& [x, y] : corners) {
    const double da = pose[6] * x + pose[7] * y + pose[8];
    const double db = truth[6] * x + truth[7] * y + truth[8];
    const double ex = (pose[0] * x + pose[1] * y + pose[2]) / da -
                      (truth[0] * x + truth[1] * y + truth[2]) / db;
    const double ey = (pose[3] * x + pose[4] * y + pose[5]) / da -
                      (truth[3] * x + truth[4] * y + truth[5]) / db;
    sum += std::hypot(ex, ey);
  }
  return sum / 4;
}

}  // namespace pm::test
