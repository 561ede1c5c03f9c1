// A procedural test texture: soft-edged rectangles and blobs of random contrast
// on a grey ground, evaluated at any real position, so that images related by a
// known map are sampled from it exactly, without resampling one another.
#pragma once

#include <cstdint>
#include <vector>

#include "support/image.h"

namespace pm::test {

// Positions are 0-based pixel centres.
class Texture {
 public:
  explicit Texture(uint32_t seed, double extent = 256);
  double at(double x, double y) const;

 private:
  struct Shape {
    double cx, cy, a, b, turn, contrast;
    bool blob;
  };
  std::vector<Shape> shapes_;
};

// w x h samples of a texture; sample (x, y) is taken at T^-1 (x, y) when a map
// is given (`map` sends texture positions to image positions, row-major 2x3).
Image sampleTexture(const Texture& texture, uint32_t w, uint32_t h, const double* map = nullptr);

}  // namespace pm::test
