// The aligner's current answer beyond the pose itself: the cubic B-spline lattice
// of control-point displacements, and the 3x3 inverse every subsystem uses to
// turn a pose around.
#pragma once

#include <cstdint>

namespace pm {

// Control point (i, j), i along x and j along y, is point j*side + i; its x
// displacement is coefficient 2*(j*side + i), its y displacement the next one.
// Displacements are in half-image units of the image the lattice lives on.
struct FfdLattice {
  static constexpr uint32_t kMaxSide = 16;
  static constexpr uint32_t kCapacity = 2 * kMaxSide * kMaxSide;

  uint32_t side = 4;
  float coefficients[kCapacity] = {};
  bool active = false;    // the spline is applied (setting `ffd`)
  bool onMoving = false;  // lives on the moving image (setting `ffd_source`)

  uint32_t valueCount() const { return 2 * side * side; }
};

// The lattice side a `ffd_grid` value asks for: at most 16, and 2 below 3.
uint32_t latticeSideFor(uint32_t ffdGrid);

// Inverse of a row-major 3x3 matrix: the adjugate over the determinant (its
// magnitude floored at 1e-18, its sign kept), then one Newton-Schulz step
// X*(2I - A*X). A singular or NaN-carrying matrix gives non-finite entries, not
// an error: callers that need a usable inverse test finiteness themselves.
void invert3x3(const double a[9], double out[9]);

// Whether all nine entries are finite.
bool poseFinite(const double pose[9]);
// Whether the pose and its inverse (invert3x3) are both finite: false for a pose
// with NaN or infinite entries and for a singular one.
bool poseInvertible(const double pose[9]);

}  // namespace pm
