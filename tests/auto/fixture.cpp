/*
 * Builds test image pairs related by a known homography: posedTruth composes the pose about the
 * image centre, loadPosedPair renders one seeded scene both unposed and through that pose and
 * loads them, and inversePose inverts a pose.
 */
#include "auto/fixture.h"

#include <cmath>

#include "climb/lie.h"
#include "core/pose.h"

namespace pm::test {

void posedTruth(uint32_t w, uint32_t h, double degrees, double scale, double dx, double dy,
                double px, double py, double out[9]) {
  // Composes shift-to-origin, then rotation with scale and perspective row (px, py, 1), then shift
  // back plus (dx, dy).
  const double t = degrees * M_PI / 180, c = std::cos(t), s = std::sin(t);
  // Centre counts pixels from 1, so w = 128 gives 64.5.
  const double cx = (w + 1) / 2.0, cy = (h + 1) / 2.0;
  const double toCentre[9] = {1, 0, -cx, 0, 1, -cy, 0, 0, 1};
  const double map[9] = {scale * c, -scale * s, 0, scale * s, scale * c, 0, px, py, 1};
  const double back[9] = {1, 0, cx + dx, 0, 1, cy + dy, 0, 0, 1};
  double centred[9];
  mul3(map, toCentre, centred);
  mul3(back, centred, out);
  // Normalises so out[8] becomes 1; it is divided last, so every earlier entry uses its unscaled
  // value.
  for (int i = 0; i < 9; ++i) out[i] /= out[8];
}

void loadPosedPair(PmAligner* handle, uint32_t side, uint32_t seed, const double truth[9],
                   const std::function<float(float)>& remap) {
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // Same seed on both sides, so the two images differ only by `truth` and the optional remap.
  Image moving = posedScene(side, side, side, side, identity, seed);
  if (remap) {
    for (float& v : moving.px) v = remap(v);
  }
  loadPair(handle, moving, posedScene(side, side, side, side, truth, seed));
}

void inversePose(const double H[9], double out[9]) {
  invert3x3(H, out);
  const double last = out[8];
  for (int i = 0; i < 9; ++i) out[i] /= last;
}

}  // namespace pm::test
