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

bool poseIsAffine(const double H[9]) {
  double M[9];
  zeroBasedPose(H, M);
  return std::fabs(H[6]) < 1e-8 && std::fabs(H[7]) < 1e-8 && std::fabs(H[8] - 1) < 1e-5 &&
         std::fabs(M[6]) < 1e-8 && std::fabs(M[7]) < 1e-8 && std::fabs(M[8] - 1) < 1e-5;
}

bool transformTextNeeded(const WarpSnapshot& warp) {
  return warp.splineOn() || poseIsAffine(warp.H);
}

Error writeAffineTransform(ByteSink& sink, const double Minv[9]) {
  const double parameters[6] = {Minv[0], Minv[1], Minv[3], Minv[4], Minv[2], Minv[5]};
  if (Error e = sink.append("Transform: AffineTransform_double_2_2\nParameters: "); e != Error::Ok)
    return e;
  if (Error e = writeF64List(sink, parameters, 6); e != Error::Ok) return e;
  return sink.append("\nFixedParameters: 0 0");
}

Error writeBSplineTransform(ByteSink& sink, std::span<const float> lattice, uint32_t g, uint32_t W,
                            uint32_t H) {
  if (g == 0 || lattice.size() < 2 * static_cast<size_t>(g) * g) return Error::InvalidArgument;
  const size_t n = static_cast<size_t>(g) + 2;
  const double sx = std::max(static_cast<double>(W) - 1, 1.0) / std::max(static_cast<double>(g) - 1, 1.0);
  const double sy = std::max(static_cast<double>(H) - 1, 1.0) / std::max(static_cast<double>(g) - 1, 1.0);

  std::unique_ptr<double[]> table(new (std::nothrow) double[2 * n * n]);
  if (!table) return Error::OutOfMemory;
  for (size_t r = 0; r < n; ++r)
    for (size_t c = 0; c < n; ++c) {
      size_t row = std::clamp<size_t>(r, 1, g) - 1, column = std::clamp<size_t>(c, 1, g) - 1;
      size_t point = row * g + column;
      table[r * n + c] = static_cast<double>(lattice[2 * point]) * (W / 2.0);
      table[n * n + r * n + c] = static_cast<double>(lattice[2 * point + 1]) * (H / 2.0);
    }
  const double fixed[10] = {static_cast<double>(n), static_cast<double>(n), -sx, -sy, sx, sy, 1, 0, 0, 1};

  if (Error e = sink.append("Transform: BSplineTransform_double_2_2\nParameters: "); e != Error::Ok)
    return e;
  if (Error e = writeF64List(sink, table.get(), 2 * n * n); e != Error::Ok) return e;
  if (Error e = sink.append("\nFixedParameters: "); e != Error::Ok) return e;
  return writeF64List(sink, fixed, 10);
}

Error writeTransformText(ByteSink& sink, const WarpSnapshot& warp) {
  double M[9], Minv[9];
  zeroBasedPose(warp.H, M);
  invert3x3(M, Minv);
  const bool affine = poseIsAffine(warp.H);
  if (!warp.splineOn() && !affine) return Error::Ok;
  if (affine)
    for (int i : {0, 1, 2, 3, 4, 5})
      if (!std::isfinite(Minv[i])) return Error::InvalidArgument;

  const bool onMoving = warp.onMoving;
  const uint32_t frameW = onMoving ? warp.movingWidth : warp.fixedWidth;
  const uint32_t frameH = onMoving ? warp.movingHeight : warp.fixedHeight;
  auto writeAffine = [&] { return writeAffineTransform(sink, Minv); };
  auto writeSpline = [&] { return writeBSplineTransform(sink, warp.lattice, warp.g, frameW, frameH); };

  Error e = sink.append("#Insight Transform File V1.0\n#Transform 0\n");
  if (e != Error::Ok) return e;
  if (!warp.splineOn()) {
    e = writeAffine();
  } else if (!affine) {
    e = writeSpline();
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
