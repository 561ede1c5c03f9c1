/*
 * Builds synthetic images from a seeded random set of rotated rectangles. RectangleScene holds the
 * rectangles and evaluates the scene at points relative to its centre. supersampled averages 4 × 4
 * samples per pixel at 1-based positions. blobScene maps each position back into the scene by the
 * inverse similarity about the image centre, and posedScene does the same through the adjugate of
 * any homography. scenePose gives the forward pose that matches blobScene, and applyPose and
 * meanCornerError compare two poses by where they send the image corners.
 */
#include "support/scene.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace pm::test {
namespace {

// Samples per pixel side, for smooth edges.
constexpr int kSub = 4;

class RectangleScene {
 public:
  RectangleScene(uint32_t w, uint32_t h, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    // Centres are spread over ±reach in x and y, well beyond the half-diagonal, so any turn of the
    // image still lands on rectangles: 160 × 120 gives reach 150.
    const double reach = 0.75 * std::hypot(double(w), double(h));
    // One rectangle per 160 pixels: 160 × 120 gives 120 rectangles.
    const uint32_t count = uint32_t(w * h / 160);
    for (uint32_t i = 0; i < count; ++i) {
      // Angles in [0, π) are enough, as a rectangle is unchanged by a half turn.
      const double a = unit(random) * M_PI;
      shapes_.push_back({(unit(random) - 0.5) * 2 * reach, (unit(random) - 0.5) * 2 * reach,
                         3 + 9 * unit(random), 3 + 9 * unit(random), std::cos(a), std::sin(a),
                         0.15 + 0.7 * unit(random)});
    }
  }

  // The value at scene point (px, py), the scene's centre at 0.
  double at(double px, double py) const {
    double v = 0.5;
    for (const Shape& r : shapes_) {
      const double ox = px - r.x, oy = py - r.y;
      const double u = r.c * ox + r.s * oy, t = -r.s * ox + r.c * oy;
      // Later rectangles overwrite earlier ones, so the last one covering a point sets its value
      // over the 0.5 ground.
      if (std::fabs(u) <= r.half_w && std::fabs(t) <= r.half_h) v = r.v;
    }
    return v;
  }

 private:
  struct Shape {
    double x, y, half_w, half_h, c, s, v;
  };
  std::vector<Shape> shapes_;
};

// A w x h image whose sample at 1-based position (X, Y) is scene(X, Y), averaged
// over kSub x kSub positions per pixel.
template <typename Sample>
Image supersampled(uint32_t w, uint32_t h, Sample scene) {
  Image image{w, h, std::vector<float>(size_t(w) * h)};
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      double sum = 0;
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          // Pixel x (0-based) sits at X = x + 1; its subsamples are offset by ±0.125 and ±0.375
          // from that centre.
          sum += scene(x + 1 - 0.5 + (sx + 0.5) / kSub, y + 1 - 0.5 + (sy + 0.5) / kSub);
        }
      }
      image.px[size_t(y) * w + x] = float(sum / (kSub * kSub));
    }
  }
  return image;
}

}  // namespace

Image blobScene(uint32_t w, uint32_t h, double degrees, double scale, uint32_t seed) {
  const RectangleScene scene(w, h, seed);
  const double turn = degrees * M_PI / 180, c = std::cos(turn), s = std::sin(turn);
  // The centre of 1-based pixels: w = 8 gives 4.5.
  const double cx = (w + 1) / 2.0, cy = (h + 1) / 2.0;
  return supersampled(w, h, [&](double X, double Y) {
    // The inverse of the forward similarity: divide by the scale, then rotate by −turn.
    const double dx = (X - cx) / scale, dy = (Y - cy) / scale;
    return scene.at(c * dx + s * dy, -s * dx + c * dy);
  });
}

void scenePose(uint32_t w, uint32_t h, double degrees, double scale, double pose[9]) {
  const double turn = degrees * M_PI / 180, c = std::cos(turn), s = std::sin(turn);
  const double cx = (w + 1) / 2.0, cy = (h + 1) / 2.0;
  // p' = centre + scale R (p - centre), R turning by `degrees` (x towards y).
  const double m[9] = {scale * c, -scale * s, 0, scale * s, scale * c, 0, 0, 0, 1};
  std::copy(m, m + 9, pose);
  // The translation keeps the centre fixed: t = centre − M·centre.
  pose[2] = cx - (m[0] * cx + m[1] * cy);
  pose[5] = cy - (m[3] * cx + m[4] * cy);
}

Image posedScene(uint32_t sceneW, uint32_t sceneH, uint32_t w, uint32_t h, const double pose[9],
                 uint32_t seed) {
  const RectangleScene scene(sceneW, sceneH, seed);
  const double cx = (sceneW + 1) / 2.0, cy = (sceneH + 1) / 2.0;
  // The inverse by the adjugate: its scale does not matter to a homography.
  const double* m = pose;
  // Dividing by d below cancels the adjugate's scale.
  const double inv[9] = {m[4] * m[8] - m[5] * m[7], m[2] * m[7] - m[1] * m[8], m[1] * m[5] - m[2] * m[4],
                         m[5] * m[6] - m[3] * m[8], m[0] * m[8] - m[2] * m[6], m[2] * m[3] - m[0] * m[5],
                         m[3] * m[7] - m[4] * m[6], m[1] * m[6] - m[0] * m[7], m[0] * m[4] - m[1] * m[3]};
  return supersampled(w, h, [&](double X, double Y) {
    const double d = inv[6] * X + inv[7] * Y + inv[8];
    const double qx = (inv[0] * X + inv[1] * Y + inv[2]) / d;
    const double qy = (inv[3] * X + inv[4] * Y + inv[5]) / d;
    // at() takes coordinates relative to the scene centre.
    return scene.at(qx - cx, qy - cy);
  });
}

void applyPose(const double H[9], double x, double y, double& u, double& v) {
  const double w = H[6] * x + H[7] * y + H[8];
  u = (H[0] * x + H[1] * y + H[2]) / w;
  v = (H[3] * x + H[4] * y + H[5]) / w;
}

double meanCornerError(const double H[9], const double truth[9], uint32_t w, uint32_t h) {
  // The four corners of the 1-based image, in order around it.
  const double corners[4][2] = {{1, 1}, {double(w), 1}, {double(w), double(h)}, {1, double(h)}};
  double sum = 0;
  for (const auto& c : corners) {
    double u, v, tu, tv;
    applyPose(H, c[0], c[1], u, v);
    applyPose(truth, c[0], c[1], tu, tv);
    sum += std::hypot(u - tu, v - tv);
  }
  return sum / 4;
}

}  // namespace pm::test
