// f64 references of the spline step for its tests: the per-pixel Gauss-Newton
// terms of one scoring direction summed per lattice cell (as ffd_cells does) and
// per pair of control points straight from the pixels (as the assembled system
// should come out), a dense solve of the damped system, and the spline's own
// displacement.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace pm::test {

// One direction as the climb's selection buffer describes it.
struct DirectionInputs {
  std::vector<float> warped;   // 4 feature planes of the warped image
  std::vector<float> scanned;  // 4 feature planes of the scanned image
  std::vector<float> warpedEdge;   // edge planes; empty without edge weights
  std::vector<float> scannedEdge;
  uint32_t warpedWidth = 0, warpedHeight = 0;
  uint32_t scannedWidth = 0, scannedHeight = 0;
  double pose[9] = {};     // warped to scanned pixels, as picked
  double coefs[102] = {};  // the pose's score coefficients
  std::vector<float> lattice;  // the direction's live spline
  uint32_t side = 0;
  bool onWarped = false;  // the lattice lies on the warped image
};

// A pixel that counts for cell (iu, iv): wt·JdᵀSJd, the gradient and its taps'
// basis weights. `ambiguous` when a discrete choice (its cell, a bilinear or
// taper knot, the border test) lies within 1e-3 px of flipping, so that f32 and
// f64 may decide it differently; `size` bounds what it adds anywhere.
struct CellPixel {
  uint32_t iu = 0, iv = 0;
  double kxx = 0, kxy = 0, kyy = 0;
  double gx = 0, gy = 0;
  double bu[4] = {}, bv[4] = {};
  bool ambiguous = false;
  double size = 0;
};

// Negative eigenvalues of the symmetrised matrix dropped (cyclic Jacobi, as the
// kernel does).
void psd4(const double q[16], double out[16]);

// Every scanned pixel that belongs to a cell, in scan order.
void forEachCellPixel(const DirectionInputs& in, const std::function<void(const CellPixel&)>& visit);

// The cell sums of one direction (332 per cell) with, per value, the sum of its
// terms' magnitudes and the slack its ambiguous pixels allow.
struct CellSums {
  std::vector<double> values, magnitudes, slack;
};
CellSums referenceCellSums(const DirectionInputs& in);

// The assembled system per pair of control points straight from the pixels:
// gradient (np), then the np x np matrix, each direction weighted `weight` and
// the gradient of direction 1 negated; with magnitudes and slack as above.
struct Assembled {
  std::vector<double> values, magnitudes, slack;
};
void addAssembled(const DirectionInputs& in, double weight, bool negateGradient, Assembled& out);

// x with M·x = b for an n x n row-major M: a dense f64 solve by Gaussian
// elimination with partial pivoting.
std::vector<double> denseSolve(std::vector<double> m, std::vector<double> b, uint32_t n);

}  // namespace pm::test
