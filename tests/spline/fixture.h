// What the spline tests share: the climb tests' pairs and settings with the
// spline on, lattices set through the export, and a climb set up by hand so that
// the spline kernels can be recorded one by one and their buffers read.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "climb/fixture.h"
#include "climb/gclimb.h"
#include "core/exports.h"
#include "image/prepare.h"

namespace pm::test {

// The climb tests' settings with the spline on, then `overrides`.
inline void useSplineSettings(PmAligner* handle, const std::string& overrides = "{}") {
  useClimbSettings(handle, R"({"ffd":true})");
  configure(handle, overrides);
}

// 2·K² values uniform in ±amplitude (half-image units), the same for a seed.
inline std::vector<float> randomLattice(uint32_t side, double amplitude, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> value(-amplitude, amplitude);
  std::vector<float> out(2 * side * side);
  for (float& v : out) v = float(value(random));
  return out;
}

inline void setLattice(PmAligner* handle, const std::vector<float>& values) {
  ASSERT_EQ(pm_set_ffd(handle, values.data(), values.size()), 0) << takeError(handle);
}

inline std::vector<float> getLattice(PmAligner* handle) {
  std::vector<float> out(pm_get_ffd(handle, nullptr, 0));
  pm_get_ffd(handle, out.data(), out.size());
  return out;
}

// A smooth deformation no homography can follow: moving pixel p (1-based)
// shows the blob field at F(p) = A·p + a·(sin(2π·p.y/λ), sin(2π·p.x/λ + 1)), so
// fixed pixel q is moving pixel F⁻¹(q).
struct Deformation {
  double affine[9];
  double amplitude;   // pixels
  double wavelength;  // pixels

  void forward(double x, double y, double& fx, double& fy) const {
    const double k = 2 * M_PI / wavelength;
    fx = affine[0] * x + affine[1] * y + affine[2] + amplitude * std::sin(k * y);
    fy = affine[3] * x + affine[4] * y + affine[5] + amplitude * std::sin(k * x + 1);
  }
  // F⁻¹(q) by fixed-point iteration (the sine's slope stays well below 1).
  void inverse(double qx, double qy, double& x, double& y) const {
    const double det = affine[0] * affine[4] - affine[1] * affine[3];
    x = qx, y = qy;
    for (int step = 0; step < 60; ++step) {
      double fx, fy;
      forward(x, y, fx, fy);
      const double rx = qx - (fx - x * affine[0] - y * affine[1]);
      const double ry = qy - (fy - x * affine[3] - y * affine[4]);
      // Solve A·p = r (r without the sine and A's linear part re-added).
      x = (affine[4] * rx - affine[1] * ry) / det;
      y = (affine[0] * ry - affine[3] * rx) / det;
    }
  }
};

inline Image deformedImage(uint32_t w, uint32_t h, const Deformation& d) {
  static const BlobField field;
  Image image{w, h, std::vector<float>(size_t(w) * h)};
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      double fx, fy;
      d.forward(x + 1.0, y + 1.0, fx, fy);
      image.px[size_t(y) * w + x] = float(field.at(fx, fy));
    }
  }
  return image;
}

// A climb begun by hand on the aligner's present pose and lattice: the first
// stage is recorded (so the selection buffers will describe the start pose), no
// batch; ended on destruction.
struct ManualClimb {
  Aligner& aligner;
  GpuClimb climb;
  explicit ManualClimb(PmAligner* handle) : aligner(*alignerOf(handle)) {
    EXPECT_EQ(ensurePrepared(aligner), Error::Ok);
    EXPECT_EQ(beginClimb(aligner, climb), Error::Ok);
  }
  ~ManualClimb() {
    endClimb(climb);
    aligner.gpu.flush();
  }
  // Queues the read-back of `floats` values of a buffer; valid after sync().
  std::vector<float>& read(const BufferHandle& buffer, uint64_t floats) {
    reads.emplace_back(floats);
    aligner.gpu.readBack(buffer.slot, 0, reads.back().data(), floats * sizeof(float));
    return reads.back();
  }
  void sync() { ASSERT_EQ(aligner.gpu.sync(), Error::Ok); }
  std::deque<std::vector<float>> reads;  // stable references
};

}  // namespace pm::test
