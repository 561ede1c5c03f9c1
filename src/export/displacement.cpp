/*
 * Evaluates the warp on the host for each fixed pixel. The pixel is mapped through the inverse
 * pose, and when a lattice is active the cubic B-spline displacement is added before the pose
 * (lattice on the fixed image) or after it (on the moving image). The offset from the pixel to the
 * resulting moving position is stored. writeDisplacement checks the warp and the buffer size
 * before filling anything, so nothing is written on error.
 */
#include "export/displacement.h"

#include <algorithm>
#include <cmath>

#include "core/pose.h"

namespace pm {
namespace {

// Uniform cubic B-spline weights of the parameter t in [0, 1].
void cubicWeights(double t, double B[4]) {
  // The four weights sum to 1 for any t; at t = 0 they are 1/6, 4/6, 1/6 and 0.
  double t2 = t * t, t3 = t2 * t;
  B[0] = (1 - t) * (1 - t) * (1 - t) / 6;
  B[1] = (3 * t3 - 6 * t2 + 4) / 6;
  B[2] = (-3 * t3 + 3 * t2 + 3 * t + 1) / 6;
  B[3] = t3 / 6;
}

// Clamping into 0..count-1 makes neighbours beyond the lattice repeat its border nodes.
int clampIndex(int64_t index, uint32_t count) {
  return static_cast<int>(std::clamp<int64_t>(index, 0, static_cast<int64_t>(count) - 1));
}

struct Position {
  double x;
  double y;
};

// Applies the inverse pose to a 1-based fixed point; the 0-based moving
// position, or NaN when the point goes to infinity.
Position inversePose(const double A[9], double x, double y) {
  double z = A[6] * x + A[7] * y + A[8];
  // The negated comparison also catches a NaN z, which would fail any direct test.
  if (!(std::fabs(z) >= 1e-12)) return {NAN, NAN};
  // Subtracting 1 turns the 1-based result into the 0-based moving position.
  return {(A[0] * x + A[1] * y + A[2]) / z - 1, (A[3] * x + A[4] * y + A[5]) / z - 1};
}

float offsetComponent(double target, double pixel) {
  return std::isfinite(target) ? static_cast<float>(target - pixel) : 0.0f;
}

}  // namespace

Error checkWarpFinite(const WarpSnapshot& warp) {
  if (!poseInvertible(warp.H)) return Error::InvalidArgument;
  for (float value : warp.lattice)
    if (!std::isfinite(value)) return Error::InvalidArgument;
  return Error::Ok;
}

PixelOffset evalFfdAt(double x, double y, std::span<const float> lattice, uint32_t gx, uint32_t gy,
                      double W, double H) {
  if (gx < 2 || gy < 2 || lattice.size() < 2 * static_cast<size_t>(gx) * gy) return {};
  if (!(x >= 0 && y >= 0 && x <= W - 1 && y <= H - 1)) return {};

  // Example: W = 101 and gx = 5 give sx = 25; x = 30 gives u = 1.2, so iu = 1, t = 0.2, and the
  // columns used are 0 to 3.
  double sx = std::max(W - 1, 1.0) / (gx - 1), sy = std::max(H - 1, 1.0) / (gy - 1);
  double u = x / sx, v = y / sy;
  double iu = std::floor(u), iv = std::floor(v);
  double Bx[4], By[4];
  cubicWeights(std::clamp(u - iu, 0.0, 1.0), Bx);
  cubicWeights(std::clamp(v - iv, 0.0, 1.0), By);

  PixelOffset d;
  for (int m = 0; m < 4; ++m) {
    int row = clampIndex(static_cast<int64_t>(iv) - 1 + m, gy);
    for (int k = 0; k < 4; ++k) {
      int column = clampIndex(static_cast<int64_t>(iu) - 1 + k, gx);
      size_t point = static_cast<size_t>(row) * gx + column;
      double weight = By[m] * Bx[k];
      // Lattice values are stored in half-frame units, hence the scaling by W/2 and H/2.
      d.dx += weight * static_cast<double>(lattice[2 * point]) * (W / 2);
      d.dy += weight * static_cast<double>(lattice[2 * point + 1]) * (H / 2);
    }
  }
  return d;
}

void displacementField(const WarpSnapshot& warp, float* out) {
  displacementRows(warp, 0, warp.fixedHeight, out);
}

void displacementRows(const WarpSnapshot& warp, uint32_t firstRow, uint32_t rowCount, float* out) {
  double A[9];
  // H maps moving to fixed, so it is inverted once here to pull each fixed pixel back to the
  // moving image.
  invert3x3(warp.H, A);
  const uint32_t w = warp.fixedWidth;
  const double movingW = warp.movingWidth, movingH = warp.movingHeight;
  const double fixedW = w, fixedH = warp.fixedHeight;
  for (uint32_t i = firstRow; i < firstRow + rowCount; ++i) {
    for (uint32_t j = 0; j < w; ++j) {
      Position T;
      if (!warp.splineOn()) {
        T = inversePose(A, j + 1.0, i + 1.0);
      } else if (warp.onMoving) {
        // The pose acts first, then the spline moves the point in the moving frame.
        T = inversePose(A, j + 1.0, i + 1.0);
        if (!std::isnan(T.x)) {
          PixelOffset d = evalFfdAt(T.x, T.y, warp.lattice, warp.g, warp.g, movingW, movingH);
          T = {T.x + d.dx, T.y + d.dy};
        }
      } else {
        // The spline moves the fixed pixel first, then the inverse pose maps it.
        PixelOffset d = evalFfdAt(j, i, warp.lattice, warp.g, warp.g, fixedW, fixedH);
        T = inversePose(A, j + 1 + d.dx, i + 1 + d.dy);
      }
      // The index is relative to firstRow, so `out` holds only the requested rows.
      size_t at = 2 * (static_cast<size_t>(i - firstRow) * w + j);
      out[at] = offsetComponent(T.x, j);
      out[at + 1] = offsetComponent(T.y, i);
    }
  }
}

Error writeDisplacement(const WarpSnapshot& warp, float* out, uint64_t capacity) {
  if (Error e = checkWarpFinite(warp); e != Error::Ok) return e;
  // The product is taken in 64 bits so that large images cannot overflow it.
  const uint64_t needed = 2 * uint64_t{warp.fixedWidth} * warp.fixedHeight;
  if (capacity < needed) return Error::BufferTooSmall;
  // A null `out` is accepted only when there is nothing to write, as for a zero-sized image.
  if (!out && needed > 0) return Error::InvalidArgument;
  displacementField(warp, out);
  return Error::Ok;
}

}  // namespace pm
