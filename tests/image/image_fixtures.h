// Small synthetic images and f64 references of the image kernels, written
// independently of the library's code, for the image tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/aligner.h"
#include "image/engine.h"
#include "support/aligner_io.h"

namespace pm::test {

// A deterministic textured image in [0, 1]: smooth waves plus hashed noise.
inline std::vector<float> syntheticImage(uint32_t w, uint32_t h, uint32_t seed = 1) {
  std::vector<float> image(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t k = (x * 73856093u) ^ (y * 19349663u) ^ (seed * 83492791u);
      k ^= k >> 13;
      k *= 0x5bd1e995u;
      k ^= k >> 15;
      const double noise = double(k & 0xffff) / 65535.0;
      const double v = 0.5 + 0.25 * std::sin(0.31 * x + seed) * std::cos(0.23 * y) +
                       0.2 * (noise - 0.5) + 0.1 * std::sin(0.05 * (x + 2.0 * y));
      image[size_t(y) * w + x] = float(std::clamp(v, 0.0, 1.0));
    }
  }
  return image;
}

// Nearest binary16 value of an f32 (round to nearest even), widened back.
inline float roundToHalf(float v) {
  if (std::isnan(v) || std::isinf(v)) return v;
  const float a = std::fabs(v);
  if (a >= 65520.0f) return std::copysign(INFINITY, v);
  int e;
  std::frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
  // Spacing of binary16 values near a: 2^(e - 11), never below the subnormal step.
  const double step = std::ldexp(1.0, std::max(e - 11, -24));
  const double q = std::nearbyint(double(a) / step) * step;  // ties to even
  return std::copysign(float(q), v);
}

// Clamped read of an image.
inline double pixelAt(const std::vector<float>& image, uint32_t w, uint32_t h, int64_t x,
                      int64_t y) {
  x = std::clamp<int64_t>(x, 0, int64_t(w) - 1);
  y = std::clamp<int64_t>(y, 0, int64_t(h) - 1);
  return image[size_t(y) * w + size_t(x)];
}

// One sigma = 1 pass pair: horizontal then vertical, radius 3, edges replicated.
inline std::vector<float> gaussReference(const std::vector<float>& image, uint32_t w, uint32_t h) {
  double weights[7], sum = 0;
  for (int k = -3; k <= 3; ++k) sum += weights[k + 3] = std::exp(-0.5 * k * k);
  std::vector<float> across(image.size()), out(image.size());
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      double acc = 0;
      for (int k = -3; k <= 3; ++k) acc += weights[k + 3] * pixelAt(image, w, h, int64_t(x) + k, y);
      across[size_t(y) * w + x] = float(acc / sum);
    }
  }
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      double acc = 0;
      for (int k = -3; k <= 3; ++k) acc += weights[k + 3] * pixelAt(across, w, h, x, int64_t(y) + k);
      out[size_t(y) * w + x] = float(acc / sum);
    }
  }
  return out;
}

// Contrast-limited adaptive histogram equalisation with k x k tiles, `bins` bins,
// a clip factor of 40 and mirror padding before the image.
inline std::vector<float> claheReference(const std::vector<float>& image, uint32_t w, uint32_t h,
                                         uint32_t k, uint32_t bins) {
  const uint32_t padY = (k - h % k) % k, padX = (k - w % k) % k;
  const uint32_t tileH = (h + padY) / k, tileW = (w + padX) / k;
  auto mirror = [](int64_t i, int64_t n) {
    if (i < 0) i = -i;
    if (i >= n) i = 2 * n - 2 - i;
    return std::clamp<int64_t>(i, 0, n - 1);
  };
  // The bin of a value is taken in f32, as a float product decides it.
  auto binOf = [bins](float v) {
    const float top = float(bins - 1);
    return uint32_t(std::clamp(std::clamp(v, 0.0f, 1.0f) * top, 0.0f, top));
  };
  std::vector<double> counts(size_t(k) * k * bins, 0.0);
  for (uint32_t py = 0; py < h + padY; ++py) {
    for (uint32_t px = 0; px < w + padX; ++px) {
      const int64_t ox = mirror(int64_t(px) - padX, w), oy = mirror(int64_t(py) - padY, h);
      const uint32_t tile = (py / tileH) * k + px / tileW;
      counts[size_t(tile) * bins + binOf(image[size_t(oy) * w + size_t(ox)])] += 1;
    }
  }
  const double voxels = double(tileH) * tileW;
  const double limit = std::max(40.0 * voxels / bins, 1.0);
  std::vector<double> mapping(counts.size());
  for (uint32_t t = 0; t < k * k; ++t) {
    double kept = 0;
    for (uint32_t b = 0; b < bins; ++b) kept += std::min(counts[size_t(t) * bins + b], limit);
    const double clipped = voxels - kept;
    const double residual = std::trunc(clipped - bins * std::floor(clipped / bins));
    const double spread = (clipped - residual) / bins;
    double acc = 0;
    for (uint32_t b = 0; b < bins; ++b) {
      acc += std::min(counts[size_t(t) * bins + b], limit) + spread + (b < residual ? 1.0 : 0.0);
      mapping[size_t(t) * bins + b] = std::clamp(acc / voxels, 0.0, 1.0);
    }
  }
  std::vector<float> out(image.size());
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const float v = std::clamp(image[size_t(y) * w + x], 0.0f, 1.0f);
      const double gy = (y + 0.5) / h * (k - 1), gx = (x + 0.5) / w * (k - 1);
      const uint32_t y0 = uint32_t(gy), x0 = uint32_t(gx);
      const uint32_t y1 = std::min(y0 + 1, k - 1), x1 = std::min(x0 + 1, k - 1);
      const double fy = gy - y0, fx = gx - x0;
      const float bf = v * float(bins - 1);
      const uint32_t b0 = uint32_t(std::clamp(std::floor(bf), 0.0f, float(bins) - 2.0f));
      const double fb = double(bf) - b0;
      auto map = [&](uint32_t ty, uint32_t tx) {
        const size_t base = (size_t(ty) * k + tx) * bins;
        return mapping[base + b0] * (1 - fb) + mapping[base + b0 + 1] * fb;
      };
      const double top = map(y0, x0) * (1 - fx) + map(y0, x1) * fx;
      const double bottom = map(y1, x0) * (1 - fx) + map(y1, x1) * fx;
      out[size_t(y) * w + x] = float(top * (1 - fy) + bottom * fy);
    }
  }
  return out;
}

// Bilinear sample at a 0-based position; 0 outside the image.
inline double bilinearReference(const std::vector<float>& image, uint32_t w, uint32_t h, double fx,
                                double fy) {
  if (!(fx >= 0 && fy >= 0 && fx <= w - 1.0 && fy <= h - 1.0)) return 0;
  const double x0 = std::floor(fx), y0 = std::floor(fy), tx = fx - x0, ty = fy - y0;
  const auto at = [&](double x, double y) { return pixelAt(image, w, h, int64_t(x), int64_t(y)); };
  return (at(x0, y0) * (1 - tx) + at(x0 + 1, y0) * tx) * (1 - ty) +
         (at(x0, y0 + 1) * (1 - tx) + at(x0 + 1, y0 + 1) * tx) * ty;
}

// The 0-based source position that canvas pixel (x, y) reads under H (1-based
// source to 1-based canvas).
inline void inverseMap(const double H[9], double x, double y, double& sx, double& sy) {
  const double a = H[0], b = H[1], c = H[2], d = H[3], e = H[4], f = H[5], g = H[6], hh = H[7],
               i = H[8];
  const double det = a * (e * i - f * hh) - b * (d * i - f * g) + c * (d * hh - e * g);
  const double inv[9] = {(e * i - f * hh) / det, (c * hh - b * i) / det, (b * f - c * e) / det,
                         (f * g - d * i) / det,  (a * i - c * g) / det,  (c * d - a * f) / det,
                         (d * hh - e * g) / det, (b * g - a * hh) / det, (a * e - b * d) / det};
  const double px = x + 1, py = y + 1;
  const double qz = inv[6] * px + inv[7] * py + inv[8];
  sx = (inv[0] * px + inv[1] * py + inv[2]) / qz - 1;
  sy = (inv[3] * px + inv[4] * py + inv[5]) / qz - 1;
}

inline double maxAbsDifference(const std::vector<float>& a, const std::vector<float>& b) {
  double worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(double(a[i]) - b[i]));
  return worst;
}

}  // namespace pm::test

namespace pm::test {

// pm_work_image of a loaded side.
inline std::vector<float> workImage(PmAligner* handle, uint32_t side) {
  uint32_t size[2];
  pm_image_size(handle, side, size);
  std::vector<float> out(size_t(size[0]) * size[1]);
  EXPECT_EQ(pm_work_image(handle, side, out.data(), out.size()), 0) << takeError(handle);
  return out;
}

}  // namespace pm::test
