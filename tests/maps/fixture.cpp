/*
 * Builds the synthetic images the map tests load: a seeded sum of Gaussian blobs over a constant
 * 0.5 that can be evaluated at any real point, sampled at the point a row-major 3x3 homography
 * sends each pixel to, so shifted and warped copies come from the same field exactly.
 */
#include "fixture.h"

#include <cmath>
#include <random>

namespace pm::test {

Pattern::Pattern(uint32_t seed, double extent, uint32_t count, double finest, double coarsest) {
  std::mt19937 random(seed);
  const double margin = 0.25 * extent;
  // Blob centres may fall a quarter of the extent outside the canvas, so edges carry partial
  // blobs; with extent 32 they range over [-8, 40].
  std::uniform_real_distribution<double> place(-margin, extent + margin);
  std::uniform_real_distribution<double> size(finest * extent, coarsest * extent);
  std::uniform_real_distribution<double> amplitude(-0.6, 0.6);
  for (uint32_t i = 0; i < count; ++i) {
    blobs.push_back({place(random), place(random), size(random), amplitude(random)});
  }
}

double Pattern::at(double x, double y) const {
  double v = 0.5;
  for (const Blob& b : blobs) {
    const double dx = x - b.x, dy = y - b.y;
    v += b.amplitude * std::exp(-(dx * dx + dy * dy) / (2 * b.sigma * b.sigma));
  }
  return v;
}

Image sampleShifted(const Pattern& pattern, uint32_t w, uint32_t h, double dx, double dy) {
  const double H[9] = {1, 0, dx, 0, 1, dy, 0, 0, 1};
  return sampleWarped(pattern, w, h, H);
}

Image sampleWarped(const Pattern& pattern, uint32_t w, uint32_t h, const double H[9]) {
  Image image{w, h, std::vector<float>(size_t(w) * h)};
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      // d is the homogeneous divisor; for a pure shift (bottom row 0 0 1) it is 1, and pixel (x,
      // y) samples the pattern at (x + dx, y + dy).
      const double d = H[6] * x + H[7] * y + H[8];
      const double px = (H[0] * x + H[1] * y + H[2]) / d;
      const double py = (H[3] * x + H[4] * y + H[5]) / d;
      image.px[size_t(y) * w + x] = float(pattern.at(px, py));
    }
  }
  return image;
}

}  // namespace pm::test
