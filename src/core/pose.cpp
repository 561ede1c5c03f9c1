#include "core/pose.h"

#include <algorithm>
#include <cmath>

#include "core/settings.h"

namespace pm {

uint32_t latticeSideFor(uint32_t ffdGrid) {
  uint32_t side = std::min(ffdGrid, FfdLattice::kMaxSide);
  return side < 3 ? 2 : side;
}

void deriveLattice(const Settings& settings, FfdLattice& lattice) {
  uint32_t side = latticeSideFor(settings.ffd_grid);
  if (lattice.side != side) {
    lattice.side = side;
    std::fill(std::begin(lattice.coefficients), std::end(lattice.coefficients), 0.0f);
  }
  lattice.active = settings.ffd;
  lattice.onMoving = settings.ffd_source;
}

void invert3x3(const double a[9], double out[9]) {
  const double a00 = a[0], a01 = a[1], a02 = a[2];
  const double a10 = a[3], a11 = a[4], a12 = a[5];
  const double a20 = a[6], a21 = a[7], a22 = a[8];
  const double c00 = a11 * a22 - a12 * a21, c01 = a12 * a20 - a10 * a22,
               c02 = a10 * a21 - a11 * a20;
  const double c10 = a02 * a21 - a01 * a22, c11 = a00 * a22 - a02 * a20,
               c12 = a01 * a20 - a00 * a21;
  const double c20 = a01 * a12 - a02 * a11, c21 = a02 * a10 - a00 * a12,
               c22 = a00 * a11 - a01 * a10;
  const double det = a00 * c00 + a01 * c01 + a02 * c02;

  // The magnitude is floored so a nearly singular matrix gives large finite
  // entries; a zero or NaN determinant gives sign 0 and so an infinity here.
  const double sign = det > 0 ? 1.0 : (det < 0 ? -1.0 : 0.0);
  const double r = 1.0 / (std::max(std::fabs(det), 1e-18) * sign);
  const double x[9] = {r * c00, r * c10, r * c20,   // the adjugate is the
                       r * c01, r * c11, r * c21,   // transposed cofactor
                       r * c02, r * c12, r * c22};  // matrix

  // One Newton-Schulz step, X*(2I - A*X), recovers most of what rounding and
  // the floor lost.
  double ax[9];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      ax[3 * i + j] = a[3 * i] * x[j] + a[3 * i + 1] * x[3 + j] + a[3 * i + 2] * x[6 + j];
    }
  }
  double correction[9];
  for (int k = 0; k < 9; ++k) correction[k] = (k % 4 == 0 ? 2.0 : 0.0) - ax[k];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      out[3 * i + j] = x[3 * i] * correction[j] + x[3 * i + 1] * correction[3 + j] +
                       x[3 * i + 2] * correction[6 + j];
    }
  }
}

bool poseFinite(const double pose[9]) {
  for (int i = 0; i < 9; ++i) {
    if (!std::isfinite(pose[i])) return false;
  }
  return true;
}

bool poseInvertible(const double pose[9]) {
  double inverse[9];
  invert3x3(pose, inverse);
  return poseFinite(pose) && poseFinite(inverse);
}

}  // namespace pm
