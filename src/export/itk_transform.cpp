#include "export/itk_transform.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "core/pose.h"
#include "export/number_printer.h"

namespace pm {

void zeroBasedPose(const double H[9], double M[9]) {
  double bottom = H[6] + H[7] + H[8];
  M[0] = H[0] - H[6];
  M[1] = H[1] - H[7];
  M[2] = (H[0] + H[1] + H[2]) - bottom;
  M[3] = H[3] - H[6];
  M[4] = H[4] - H[7];
  M[5] = (H[3] + H[4] + H[5]) - bottom;
  M[6] = H[6];
  M[7] = H[7];
  M[8] = bottom;
}

namespace {

// The largest displacement, in pixels, the spline gives anywhere on its frame:
// its weights are non-negative and sum to 1, so no more than its largest
// control point.
PixelOffset splineReach(const WarpSnapshot& warp, double W, double H) {
  PixelOffset reach;
  for (size_t k = 0; k + 1 < warp.lattice.size(); k += 2) {
    reach.dx = std::max(reach.dx, std::fabs(static_cast<double>(warp.lattice[k])) * (W / 2));
    reach.dy = std::max(reach.dy, std::fabs(static_cast<double>(warp.lattice[k + 1])) * (H / 2));
  }
  return reach;
}

// A bound on how much either spline component changes per pixel of movement
// along both axes together: a cubic B-spline's derivative is a weighted mean
// of neighbouring control-point differences over the node spacing.
double splineSlope(const WarpSnapshot& warp, double W, double H) {
  const uint32_t g = warp.g;
  const double sx = std::max(W - 1, 1.0) / std::max(g - 1.0, 1.0);
  const double sy = std::max(H - 1, 1.0) / std::max(g - 1.0, 1.0);
  double along[2][2] = {};  // [component][axis]: largest neighbour difference
  auto value = [&](uint32_t row, uint32_t column, int component) {
    return static_cast<double>(warp.lattice[2 * (size_t{row} * g + column) + component]);
  };
  for (uint32_t row = 0; row < g; ++row)
    for (uint32_t column = 0; column < g; ++column)
      for (int component = 0; component < 2; ++component) {
        if (column + 1 < g)
          along[component][0] = std::max(along[component][0],
                                         std::fabs(value(row, column + 1, component) - value(row, column, component)));
        if (row + 1 < g)
          along[component][1] = std::max(along[component][1],
                                         std::fabs(value(row + 1, column, component) - value(row, column, component)));
      }
  const double slopeX = (along[0][0] / sx + along[0][1] / sy) * (W / 2);
  const double slopeY = (along[1][0] / sx + along[1][1] / sy) * (H / 2);
  return std::max(slopeX, slopeY);
}

}  // namespace

bool fixedToMovingPose(const double H[9], double P[9]) {
  if (!(H[8] != 0) || !std::isfinite(H[8])) return false;
  double normalised[9], M[9], inverse[9];
  for (int i = 0; i < 9; ++i) normalised[i] = H[i] / H[8];
  zeroBasedPose(normalised, M);
  invert3x3(M, inverse);
  if (!(inverse[8] != 0)) return false;
  for (int i = 0; i < 9; ++i) {
    P[i] = inverse[i] / inverse[8];
    if (!std::isfinite(P[i])) return false;
  }
  P[8] = 1;
  return true;
}

double affinePoseError(const WarpSnapshot& warp) {
  double P[9];
  if (!fixedToMovingPose(warp.H, P)) return INFINITY;
  // The pose is met on the fixed image, or on its pixels as the spline moves them.
  PixelOffset margin;
  if (warp.splineOn() && !warp.onMoving) margin = splineReach(warp, warp.fixedWidth, warp.fixedHeight);
  const double xs[2] = {-margin.dx, warp.fixedWidth - 1.0 + margin.dx};
  const double ys[2] = {-margin.dy, warp.fixedHeight - 1.0 + margin.dy};
  // With z = 1 + delta, the true position N/z and the affine N differ by
  // N*delta/(1 + delta); |N| and |delta| are convex, so their corner maxima
  // bound them on the whole rectangle.
  double largestDelta = 0, largestN = 0;
  for (double x : xs)
    for (double y : ys) {
      largestDelta = std::max(largestDelta, std::fabs(P[6] * x + P[7] * y));
      largestN = std::max({largestN, std::fabs(P[0] * x + P[1] * y + P[2]), std::fabs(P[3] * x + P[4] * y + P[5])});
    }
  if (!(largestDelta < 0.5)) return INFINITY;
  double error = largestN * largestDelta / (1 - largestDelta);
  // A lattice on the moving image is met where the affine puts the point, so
  // the spline's slope carries the position error on.
  if (warp.splineOn() && warp.onMoving) error *= 1 + splineSlope(warp, warp.movingWidth, warp.movingHeight);
  return std::isfinite(error) ? error : INFINITY;
}

bool poseIsAffine(const WarpSnapshot& warp) { return affinePoseError(warp) < kAffineTolerancePx; }

Error writeAffineTransform(ByteSink& sink, const double P[9]) {
  const double parameters[6] = {P[0], P[1], P[3], P[4], P[2], P[5]};
  if (Error e = sink.append("Transform: AffineTransform_double_2_2\nParameters: "); e != Error::Ok)
    return e;
  if (Error e = writeF64List(sink, parameters, 6); e != Error::Ok) return e;
  return sink.append("\nFixedParameters: 0 0");
}

BSplineGridAxis bsplineGridAxis(uint32_t g, uint32_t pixels) {
  // Readers evaluate a cubic B-spline only for a grid index in [1, n - 2) and
  // find pixel x at index (x - origin)/spacing. With the nodes exactly on the
  // first and last pixel, rounding can put pixel 0 a hair below 1, and the
  // spline silently vanishes on the first row or column. Widening the grid by
  // a millionth of a millionth of a spacing at each end puts every pixel
  // strictly inside (index 1 + margin to n - 2 - margin) and moves no node by
  // more than that fraction of a spacing.
  constexpr double kMargin = 1e-12;
  const double cells = std::max(static_cast<double>(g) - 1, 1.0);
  const double spacing = std::max(static_cast<double>(pixels) - 1, 1.0) / (cells - 2 * kMargin);
  return {-spacing * (1 + kMargin), spacing};
}

Error writeBSplineTransform(ByteSink& sink, std::span<const float> lattice, uint32_t g, uint32_t W,
                            uint32_t H) {
  if (g == 0 || lattice.size() < 2 * static_cast<size_t>(g) * g) return Error::InvalidArgument;
  const size_t n = static_cast<size_t>(g) + 2;
  const BSplineGridAxis x = bsplineGridAxis(g, W), y = bsplineGridAxis(g, H);

  std::unique_ptr<double[]> table(new (std::nothrow) double[2 * n * n]);
  if (!table) return Error::OutOfMemory;
  for (size_t r = 0; r < n; ++r)
    for (size_t c = 0; c < n; ++c) {
      size_t row = std::clamp<size_t>(r, 1, g) - 1, column = std::clamp<size_t>(c, 1, g) - 1;
      size_t point = row * g + column;
      table[r * n + c] = static_cast<double>(lattice[2 * point]) * (W / 2.0);
      table[n * n + r * n + c] = static_cast<double>(lattice[2 * point + 1]) * (H / 2.0);
    }
  const double fixed[10] = {static_cast<double>(n), static_cast<double>(n), x.origin, y.origin, x.spacing, y.spacing,
                            1, 0, 0, 1};

  if (Error e = sink.append("Transform: BSplineTransform_double_2_2\nParameters: "); e != Error::Ok)
    return e;
  if (Error e = writeF64List(sink, table.get(), 2 * n * n); e != Error::Ok) return e;
  if (Error e = sink.append("\nFixedParameters: "); e != Error::Ok) return e;
  return writeF64List(sink, fixed, 10);
}

Error writeTransformText(ByteSink& sink, const WarpSnapshot& warp) {
  double P[9];
  if (!poseIsAffine(warp) || !fixedToMovingPose(warp.H, P)) return Error::Ok;

  const bool onMoving = warp.onMoving;
  const uint32_t frameW = onMoving ? warp.movingWidth : warp.fixedWidth;
  const uint32_t frameH = onMoving ? warp.movingHeight : warp.fixedHeight;
  auto writeAffine = [&] { return writeAffineTransform(sink, P); };
  auto writeSpline = [&] { return writeBSplineTransform(sink, warp.lattice, warp.g, frameW, frameH); };

  Error e = sink.append("#Insight Transform File V1.0\n#Transform 0\n");
  if (e != Error::Ok) return e;
  if (!warp.splineOn()) {
    e = writeAffine();
  } else {
    // The last-listed transform acts first on a fixed point: a lattice on the
    // fixed image displaces before the pose, one on the moving image after it.
    e = sink.append("Transform: CompositeTransform_double_2_2\n#Transform 1\n");
    if (e == Error::Ok) e = onMoving ? writeSpline() : writeAffine();
    if (e == Error::Ok) e = sink.append("\n#Transform 2\n");
    if (e == Error::Ok) e = onMoving ? writeAffine() : writeSpline();
  }
  if (e != Error::Ok) return e;
  return sink.append("\n");
}

}  // namespace pm
