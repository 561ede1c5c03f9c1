/*
 * A seeded random texture of soft-edged shapes whose contrasts add onto a 0.5 ground. at sums the
 * contributions of the shapes that lie near the point. sampleTexture evaluates the texture at the
 * inverse of an affine map for each 0-based pixel, so related images come straight from the
 * texture.
 */
#include "support/texture.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace pm::test {

Texture::Texture(uint32_t seed, double extent) {
  std::mt19937 random(seed);
  // Centres run from −10% to 110% of the extent, so shapes also cross the image border.
  std::uniform_real_distribution<double> place(-0.1 * extent, 1.1 * extent);
  std::uniform_real_distribution<double> size(2.5, 0.07 * extent + 3);
  std::uniform_real_distribution<double> turn(0, M_PI);
  std::uniform_real_distribution<double> contrast(-0.35, 0.35);
  // An extent of 256 gives int(393.2) = 393 shapes.
  const int count = int(0.006 * extent * extent);
  for (int i = 0; i < count; ++i) {
    shapes_.push_back(Shape{place(random), place(random), size(random), size(random),
                            turn(random), contrast(random), false});
  }
}

double Texture::at(double x, double y) const {
  double v = 0.5;
  for (const Shape& s : shapes_) {
    const double dx = x - s.cx, dy = y - s.cy;
    const double reach = std::max(s.a, s.b) * (s.blob ? 3.5 : 1.5) + 4;
    // Beyond 1.5 times the larger half-size plus 4, a rectangle's edge steps are at least 4 pixels
    // past the edge. At that distance each factor is below 1/780, so the shape is skipped.
    if (std::abs(dx) > reach || std::abs(dy) > reach) continue;
    const double c = std::cos(s.turn), sn = std::sin(s.turn);
    const double u = c * dx + sn * dy, w = -sn * dx + c * dy;
    if (s.blob) {
      v += s.contrast * std::exp(-0.5 * (u * u / (s.a * s.a) + w * w / (s.b * s.b)));
    } else {
      // Edges about one pixel soft.
      const double inside = 1 / (1 + std::exp((std::abs(u) - s.a) / 0.6)) /
                            (1 + std::exp((std::abs(w) - s.b) / 0.6));
      v += s.contrast * inside;
    }
  }
  return v;
}

Image sampleTexture(const Texture& texture, uint32_t w, uint32_t h, const double* map) {
  Image image{w, h, std::vector<float>(size_t(w) * h)};
  double inverse[6] = {1, 0, 0, 0, 1, 0};
  if (map) {
    // Inverts the 2 × 2 linear part; the translation becomes −A⁻¹·t.
    const double det = map[0] * map[4] - map[1] * map[3];
    inverse[0] = map[4] / det;
    inverse[1] = -map[1] / det;
    inverse[3] = -map[3] / det;
    inverse[4] = map[0] / det;
    inverse[2] = -(inverse[0] * map[2] + inverse[1] * map[5]);
    inverse[5] = -(inverse[3] * map[2] + inverse[4] * map[5]);
  }
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      // Without a map, the inverse stays the identity, and pixel (x, y) samples texture position
      // (x, y).
      const double px = inverse[0] * x + inverse[1] * y + inverse[2];
      const double py = inverse[3] * x + inverse[4] * y + inverse[5];
      image.px[size_t(y) * w + x] = float(texture.at(px, py));
    }
  }
  return image;
}

}  // namespace pm::test
