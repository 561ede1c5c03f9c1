/*
 * Builds f64 reference values for the spline step. forEachCellPixel maps each scanned pixel
 * through the spline displacement and the inverted pose into the warped image and samples the
 * feature and edge planes bilinearly. From those samples it forms one pixel's weighted 2×2 matrix,
 * its gradient and its B-spline basis weights, and hands them to a visitor. referenceCellSums
 * folds these per lattice cell, and addAssembled scatters them per pair of control points into a
 * dense gradient and matrix that accumulates over calls. Both also sum the magnitudes of their
 * terms and add slack wherever a pixel's discrete choices are near flipping. psd4 and denseSolve
 * are standalone matrix helpers.
 */
#include "reference.h"

#include <algorithm>
#include <cmath>

namespace pm::test {
namespace {

// Per cell: 100 stored tap pairs (10 per axis from tri4) × 3 matrix entries = 300, plus 16 taps ×
// 2 gradient entries = 32, giving 332.
constexpr uint32_t kCell = 332;
constexpr uint32_t kTaps = 300;
// Width in pixels over which the border ramp rises from 0 to 1.
constexpr double kTaper = 2.0;
constexpr double kAmbiguity = 1e-3;

// Packs an unordered pair of taps 0..3 into 0..9, row by row over lo ≤ hi; e.g. (3, 1) gives 4·1 −
// 0 + 2 = 6.
uint32_t tri4(uint32_t a, uint32_t b) {
  const uint32_t lo = std::min(a, b), hi = std::max(a, b);
  return 4 * lo - lo * (lo - 1) / 2 + (hi - lo);
}

// Uniform cubic B-spline weights for fraction t, summing to 1; at t = 0 they are 1/6, 4/6, 1/6, 0.
void cubic(double t, double w[4]) {
  const double s = 1 - t;
  w[0] = s * s * s / 6;
  w[1] = (3 * t * t * t - 6 * t * t + 4) / 6;
  w[2] = (-3 * t * t * t + 3 * t * t + 3 * t + 1) / 6;
  w[3] = t * t * t / 6;
}

// Row-major inverse as the adjugate over the determinant, with the determinant expanded along the
// first row.
void inverse3(const double m[9], double out[9]) {
  const double c00 = m[4] * m[8] - m[5] * m[7], c01 = m[5] * m[6] - m[3] * m[8],
               c02 = m[3] * m[7] - m[4] * m[6];
  const double det = m[0] * c00 + m[1] * c01 + m[2] * c02;
  out[0] = c00 / det;
  out[1] = (m[2] * m[7] - m[1] * m[8]) / det;
  out[2] = (m[1] * m[5] - m[2] * m[4]) / det;
  out[3] = c01 / det;
  out[4] = (m[0] * m[8] - m[2] * m[6]) / det;
  out[5] = (m[2] * m[3] - m[0] * m[5]) / det;
  out[6] = c02 / det;
  out[7] = (m[1] * m[6] - m[0] * m[7]) / det;
  out[8] = (m[0] * m[4] - m[1] * m[3]) / det;
}

// The spline's displacement in pixels at 0-based (x, y) of a w x h image.
void displacement(const DirectionInputs& in, double x, double y, uint32_t w, uint32_t h,
                  double& dx, double& dy) {
  dx = dy = 0;
  const uint32_t k = in.side;
  // Zero outside the image or for fewer than two points per side.
  if (k < 2 || !(x >= 0 && y >= 0 && x <= w - 1.0 && y <= h - 1.0)) return;
  // Lattice coordinate: pixel over point spacing (w − 1)/(k − 1); for w = 128, k = 5, x = 40 gives
  // 40/31.75 ≈ 1.26, so the cell is 1 and the fraction is 0.26.
  const double su = x / ((std::max(w, 2u) - 1.0) / (k - 1)), sv = y / ((std::max(h, 2u) - 1.0) / (k - 1));
  const double iu = std::floor(su), iv = std::floor(sv);
  double bu[4], bv[4];
  cubic(std::clamp(su - iu, 0.0, 1.0), bu);
  cubic(std::clamp(sv - iv, 0.0, 1.0), bv);
  for (int jj = 0; jj < 4; ++jj) {
    // Taps iv−1..iv+2, clamped so edge points repeat instead of reading outside the lattice.
    const int j = std::clamp(int(iv) - 1 + jj, 0, int(k) - 1);
    for (int ii = 0; ii < 4; ++ii) {
      const int i = std::clamp(int(iu) - 1 + ii, 0, int(k) - 1);
      const size_t at = 2 * (size_t(j) * k + i);
      // Lattice values are in half-image units, so they are scaled by w/2 (or h/2) to get pixels.
      dx += bu[ii] * bv[jj] * in.lattice[at] * (std::max(w, 1u) / 2.0);
      dy += bu[ii] * bv[jj] * in.lattice[at + 1] * (std::max(h, 1u) / 2.0);
    }
  }
}

// Bilinear value and slopes of plane `p` (w x h) at (fx, fy), taps clamped.
struct Sample {
  double v, dx, dy;
};
// dx is the x-difference interpolated along y, and dy the y-difference interpolated along x, i.e.
// the partial derivatives of the bilinear surface.
Sample bilinear(const float* p, uint32_t w, uint32_t h, double fx, double fy) {
  const double x0 = std::floor(fx), y0 = std::floor(fy);
  const int xa = std::clamp(int(x0), 0, int(w) - 1), xb = std::clamp(int(x0) + 1, 0, int(w) - 1);
  const int ya = std::clamp(int(y0), 0, int(h) - 1), yb = std::clamp(int(y0) + 1, 0, int(h) - 1);
  const double ax = fx - x0, ay = fy - y0;
  const double p00 = p[ya * w + xa], p10 = p[ya * w + xb], p01 = p[yb * w + xa], p11 = p[yb * w + xb];
  const double top = p00 + ax * (p10 - p00), bottom = p01 + ax * (p11 - p01);
  return {top + ay * (bottom - top), (p10 - p00) + ay * ((p11 - p01) - (p10 - p00)),
          (p01 - p00) + ax * ((p11 - p10) - (p01 - p00))};
}

// The border ramp and its slope.
void ramp(double v, double lo, double hi, double& value, double& slope) {
  // Product of a ramp rising from lo and one falling to hi, each clamped to [0, 1]; with lo = 2
  // and v = 3 far from hi, the value is 0.5 and the slope is 0.5. Where a ramp is clamped its
  // slope counts as 0.
  const double a = (v - lo) / kTaper, b = (hi - v) / kTaper;
  const double da = a > 0 && a < 1 ? 1 / kTaper : 0, db = b > 0 && b < 1 ? -1 / kTaper : 0;
  value = std::clamp(a, 0.0, 1.0) * std::clamp(b, 0.0, 1.0);
  slope = da * std::clamp(b, 0.0, 1.0) + std::clamp(a, 0.0, 1.0) * db;
}

// True within 1e-3 of an integer, where a floor (cell or bilinear tap) could flip.
bool nearInteger(double v) { return std::fabs(v - std::round(v)) < kAmbiguity; }

// Same 0..9 packing as tri4 by another formula: (1, 3) gives 4 − 1 + 3 = 6.
uint32_t triK(uint32_t i, uint32_t j) {
  const uint32_t a = std::min(i, j), b = std::max(i, j);
  return 4 * a - a * (a + 1) / 2 + b;
}

// ∂score/∂(pair weight) from the 45 coefficients from G0.
double boundaryValue(const double* g, const double a[4], const double b[4]) {
  // 45 = 1 constant + 4 + 4 linear + 16 cross terms + 10 + 10 squares from the packed upper
  // triangles.
  double v = g[0];
  for (int i = 0; i < 4; ++i) {
    v += g[1 + i] * a[i] + g[5 + i] * b[i];
    for (int j = 0; j < 4; ++j) v += g[9 + 4 * i + j] * a[i] * b[j];
    for (int j = i; j < 4; ++j) v += g[25 + triK(i, j)] * a[i] * a[j] + g[35 + triK(i, j)] * b[i] * b[j];
  }
  return v;
}

}  // namespace

void psd4(const double q[16], double out[16]) {
  double a[16], v[16];
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      // Only the symmetric part is diagonalised; v starts as identity and collects the rotations.
      a[4 * i + j] = 0.5 * (q[4 * i + j] + q[4 * j + i]);
      v[4 * i + j] = i == j ? 1 : 0;
    }
  }
  // Fixed count of cyclic sweeps over the six off-diagonal pairs, with no convergence test.
  for (int sweep = 0; sweep < 8; ++sweep) {
    for (int p = 0; p < 3; ++p) {
      for (int r = p + 1; r < 4; ++r) {
        const double apr = a[4 * p + r];
        // Skips negligible entries; the negated >= also skips NaN.
        if (!(std::fabs(apr) >= 1e-30)) continue;
        const double theta = (a[4 * r + r] - a[4 * p + p]) / (2 * apr);
        // Smaller-magnitude root of t² + 2θt − 1 = 0, giving the rotation tangent with |t| ≤ 1.
        double t = 1 / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        if (theta < 0) t = -t;
        const double c = 1 / std::sqrt(t * t + 1), s = t * c;
        for (int k = 0; k < 4; ++k) {
          const double akp = a[4 * k + p], akr = a[4 * k + r];
          a[4 * k + p] = c * akp - s * akr;
          a[4 * k + r] = s * akp + c * akr;
        }
        for (int k = 0; k < 4; ++k) {
          const double apk = a[4 * p + k], ark = a[4 * r + k];
          a[4 * p + k] = c * apk - s * ark;
          a[4 * r + k] = s * apk + c * ark;
        }
        for (int k = 0; k < 4; ++k) {
          const double vkp = v[4 * k + p], vkr = v[4 * k + r];
          v[4 * k + p] = c * vkp - s * vkr;
          v[4 * k + r] = s * vkp + c * vkr;
        }
      }
    }
  }
  std::fill(out, out + 16, 0.0);
  for (int e = 0; e < 4; ++e) {
    // a[5e] is the e-th diagonal entry; negative eigenvalues become 0 before rebuilding V·Λ·Vᵀ.
    const double lambda = std::max(a[5 * e], 0.0);
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) out[4 * i + j] += lambda * v[4 * i + e] * v[4 * j + e];
    }
  }
}

void forEachCellPixel(const DirectionInputs& in, const std::function<void(const CellPixel&)>& visit) {
  const uint32_t w = in.scannedWidth, h = in.scannedHeight;
  const uint32_t cw = in.warpedWidth, ch = in.warpedHeight;
  const uint32_t k = in.side;
  // Spacing and half-size come from whichever image the lattice lies on.
  const uint32_t latW = in.onWarped ? cw : w, latH = in.onWarped ? ch : h;
  const double spx = (std::max(latW, 2u) - 1.0) / (k - 1), spy = (std::max(latH, 2u) - 1.0) / (k - 1);
  const double halfX = std::max(latW, 1u) / 2.0, halfY = std::max(latH, 1u) / 2.0;
  double hi[9];
  // The pose maps warped to scanned, so its inverse takes scanned pixels into the warped image.
  inverse3(in.pose, hi);
  double q[16];
  // coefs[85..100] form the 4×4 matrix used for the pixel's Hessian, made positive semidefinite
  // first.
  psd4(in.coefs + 85, q);
  const double* c = in.coefs;
  // coefs[101] above 0.5 switches on the linear term coefs[41..44] in the residual.
  const bool linear = c[101] > 0.5;
  const bool edges = !in.warpedEdge.empty();
  const size_t warpedPlane = size_t(cw) * ch, scannedPlane = size_t(w) * h;

  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      double px, py, pz, xh[3], su, sv, fx, fy;
      if (in.onWarped) {
        // Homogeneous coordinates are 1-based; 1 is subtracted again after the divide.
        xh[0] = x + 1.0, xh[1] = y + 1.0, xh[2] = 1;
        px = hi[0] * xh[0] + hi[1] * xh[1] + hi[2];
        py = hi[3] * xh[0] + hi[4] * xh[1] + hi[5];
        pz = hi[6] * xh[0] + hi[7] * xh[1] + hi[8];
        // Skips points at or near the projective horizon.
        if (!(std::fabs(pz) >= 1e-8)) continue;
        const double mx = px / pz - 1, my = py / pz - 1;
        double dx, dy;
        displacement(in, mx, my, cw, ch, dx, dy);
        fx = mx + dx, fy = my + dy;
        su = mx / spx, sv = my / spy;
      } else {
        double dx, dy;
        displacement(in, x, y, w, h, dx, dy);
        xh[0] = x + 1.0 + dx, xh[1] = y + 1.0 + dy, xh[2] = 1;
        px = hi[0] * xh[0] + hi[1] * xh[1] + hi[2];
        py = hi[3] * xh[0] + hi[4] * xh[1] + hi[5];
        pz = hi[6] * xh[0] + hi[7] * xh[1] + hi[8];
        if (!(std::fabs(pz) >= 1e-8)) continue;
        fx = px / pz - 1, fy = py / pz - 1;
        su = x / spx, sv = y / spy;
      }
      const double last = k - 1.0;
      // Only pixels whose lattice coordinate falls inside the lattice span count.
      if (!(su >= 0 && sv >= 0 && su <= last && sv <= last)) continue;
      // A 2-pixel margin keeps every bilinear tap inside the warped image; the taper is zero at
      // this edge.
      if (!(fx >= 2 && fy >= 2 && fx <= cw - 3.0 && fy <= ch - 3.0)) continue;
      CellPixel out;
      out.iu = uint32_t(std::floor(su));
      out.iv = uint32_t(std::floor(sv));
      out.ambiguous = nearInteger(su) || nearInteger(sv) || nearInteger(fx) || nearInteger(fy);

      // Pair weight with its slopes, the taper, the sampled planes.
      double we = 1, wex = 0, wey = 0;
      const size_t t = size_t(y) * w + x;
      if (edges) {
        const Sample e = bilinear(in.warpedEdge.data(), cw, ch, fx, fy);
        // The pair weight is the warped edge sample times the scanned edge value; its slopes come
        // from the warped side only.
        we = e.v * in.scannedEdge[t];
        wex = e.dx * in.scannedEdge[t];
        wey = e.dy * in.scannedEdge[t];
      }
      double rxv, rxs, ryv, rys;
      ramp(fx, 2, cw - 3.0, rxv, rxs);
      ramp(fy, 2, ch - 3.0, ryv, rys);
      // Taper value and its x and y slopes, by the product rule.
      const double tp = rxv * ryv, tpx = rxs * ryv, tpy = rxv * rys;
      const double wt = we * tp;
      double va[4], dgx[4], dgy[4], vb[4];
      for (int p = 0; p < 4; ++p) {
        const Sample s = bilinear(in.warped.data() + p * warpedPlane, cw, ch, fx, fy);
        va[p] = s.v, dgx[p] = s.dx, dgy[p] = s.dy;
        vb[p] = in.scanned[p * scannedPlane + t];
      }
      double ra[4];
      for (int a = 0; a < 4; ++a) {
        double wPart = 0, mPart = 0;
        for (int b = 0; b < 4; ++b) {
          wPart += c[4 * a + b] * (vb[b] - c[16 + b]);
          mPart += c[20 + 4 * a + b] * (va[b] - c[36 + b]);
        }
        // Per-plane factor: twice the difference of the two coefficient-weighted, offset feature
        // vectors, plus the optional linear term.
        ra[a] = 2 * (wPart - mPart) + (linear ? c[41 + a] : 0);
      }
      const double dwx = we * tpx + wex * tp, dwy = we * tpy + wey * tp;
      // The 45-coefficient value is only needed when the weight varies with position.
      const double bwb = dwx != 0 || dwy != 0 ? boundaryValue(c + 40, va, vb) : 0;
      double rx = 0, ry = 0;
      for (int a = 0; a < 4; ++a) rx += ra[a] * dgx[a], ry += ra[a] * dgy[a];
      // Product rule: the weight times the residual through the plane slopes, plus the boundary
      // value times the weight's slope.
      const double gsx = wt * rx + bwb * dwx, gsy = wt * ry + bwb * dwy;

      // Jd's columns: the sample's move per unit displacement of a point.
      double jx[2] = {halfX, 0}, jy[2] = {0, halfY};
      if (!in.onWarped) {
        // On the scanned lattice, the displacement passes through the projective divide: d(p/z) =
        // (dp·z − p·dz)/z², with z² floored at 1e-12.
        const double z2 = std::max(pz * pz, 1e-12);
        const double wx[3] = {halfX * hi[0], halfX * hi[3], halfX * hi[6]};
        const double wy[3] = {halfY * hi[1], halfY * hi[4], halfY * hi[7]};
        jx[0] = (wx[0] * pz - px * wx[2]) / z2, jx[1] = (wx[1] * pz - py * wx[2]) / z2;
        jy[0] = (wy[0] * pz - px * wy[2]) / z2, jy[1] = (wy[1] * pz - py * wy[2]) / z2;
      }
      double qdx[4] = {}, qdy[4] = {};
      for (int a = 0; a < 4; ++a) {
        for (int b = 0; b < 4; ++b) qdx[a] += q[4 * a + b] * dgx[b], qdy[a] += q[4 * a + b] * dgy[b];
      }
      double sxx = 0, sxy = 0, syy = 0;
      // S = dgᵀQdg, the 2×2 sample-space curvature.
      for (int a = 0; a < 4; ++a) sxx += dgx[a] * qdx[a], sxy += dgx[a] * qdy[a], syy += dgy[a] * qdy[a];
      out.kxx = wt * (jx[0] * jx[0] * sxx + 2 * jx[0] * jx[1] * sxy + jx[1] * jx[1] * syy);
      out.kxy = wt * (jx[0] * jy[0] * sxx + (jx[0] * jy[1] + jx[1] * jy[0]) * sxy + jx[1] * jy[1] * syy);
      out.kyy = wt * (jy[0] * jy[0] * sxx + 2 * jy[0] * jy[1] * sxy + jy[1] * jy[1] * syy);
      out.gx = jx[0] * gsx + jx[1] * gsy;
      out.gy = jy[0] * gsx + jy[1] * gsy;
      // Basis products are at most 1, so no single addition from this pixel exceeds size.
      out.size = std::max({std::fabs(out.kxx), std::fabs(out.kxy), std::fabs(out.kyy), std::fabs(out.gx),
                           std::fabs(out.gy)});
      // The clamp keeps the fraction in [0, 1], as at su = k − 1 where the fraction is 0.
      cubic(std::clamp(su - out.iu, 0.0, 1.0), out.bu);
      cubic(std::clamp(sv - out.iv, 0.0, 1.0), out.bv);
      visit(out);
    }
  }
}

CellSums referenceCellSums(const DirectionInputs& in) {
  const uint32_t k = in.side;
  CellSums out;
  const size_t total = size_t(k) * k * kCell;
  out.values.assign(total, 0);
  out.magnitudes.assign(total, 0);
  out.slack.assign(total, 0);
  forEachCellPixel(in, [&](const CellPixel& p) {
    auto add = [&](size_t at, double v) {
      out.values[at] += v;
      out.magnitudes[at] += std::fabs(v);
    };
    const size_t base = kCell * (size_t(p.iv) * k + p.iu);
    for (uint32_t i = 0; i < 4; ++i) {
      for (uint32_t i2 = i; i2 < 4; ++i2) {
        for (uint32_t j = 0; j < 4; ++j) {
          for (uint32_t j2 = j; j2 < 4; ++j2) {
            const double b = p.bu[i] * p.bu[i2] * p.bv[j] * p.bv[j2];
            // Only i ≤ i2 and j ≤ j2 are stored; e.g. (1, 3, 0, 0) sits at 3·(10·6 + 0) = 180.
            const size_t at = base + 3 * (10 * tri4(i, i2) + tri4(j, j2));
            add(at, b * p.kxx);
            add(at + 1, b * p.kxy);
            add(at + 2, b * p.kyy);
          }
        }
      }
    }
    for (uint32_t jj = 0; jj < 4; ++jj) {
      for (uint32_t ii = 0; ii < 4; ++ii) {
        // Gradient entries follow the 300 matrix entries; the last is at 300 + 30 + 1 = 331.
        const size_t at = base + kTaps + 2 * (ii + 4 * jj);
        add(at, p.bu[ii] * p.bv[jj] * p.gx);
        add(at + 1, p.bu[ii] * p.bv[jj] * p.gy);
      }
    }
    if (!p.ambiguous) return;
    // The pixel may land in a neighbouring cell, or on the other side of a knot.
    for (int dv = -1; dv <= 1; ++dv) {
      for (int du = -1; du <= 1; ++du) {
        const int u = int(p.iu) + du, v = int(p.iv) + dv;
        if (u < 0 || v < 0 || u >= int(k) || v >= int(k)) continue;
        const size_t cell = kCell * (size_t(v) * k + u);
        // Every value of each in-range cell in the 3×3 neighbourhood gets 3·size of slack.
        for (uint32_t e = 0; e < kCell; ++e) out.slack[cell + e] += 3 * p.size;
      }
    }
  });
  return out;
}

void addAssembled(const DirectionInputs& in, double weight, bool negateGradient, Assembled& out) {
  const int k = int(in.side);
  const size_t np = 2 * size_t(k) * k;
  // Sized only on the first call, so later calls add further directions into the same system.
  if (out.values.empty()) {
    // Layout: np gradient entries, then the np × np matrix row-major, with np = 2k².
    out.values.assign(np + np * np, 0);
    out.magnitudes.assign(np + np * np, 0);
    out.slack.assign(np + np * np, 0);
  }
  auto add = [&](size_t at, double v) {
    out.values[at] += weight * v;
    out.magnitudes[at] += std::fabs(weight * v);
  };
  forEachCellPixel(in, [&](const CellPixel& p) {
    for (int jj = 0; jj < 4; ++jj) {
      for (int ii = 0; ii < 4; ++ii) {
        // Clamped like displacement, so repeated edge taps add into the same point.
        const int pk = std::clamp(int(p.iv) - 1 + jj, 0, k - 1) * k + std::clamp(int(p.iu) - 1 + ii, 0, k - 1);
        const double bk = p.bu[ii] * p.bv[jj];
        add(2 * pk, (negateGradient ? -1 : 1) * bk * p.gx);
        add(2 * pk + 1, (negateGradient ? -1 : 1) * bk * p.gy);
        for (int jj2 = 0; jj2 < 4; ++jj2) {
          for (int ii2 = 0; ii2 < 4; ++ii2) {
            const int pl =
                std::clamp(int(p.iv) - 1 + jj2, 0, k - 1) * k + std::clamp(int(p.iu) - 1 + ii2, 0, k - 1);
            const double b = bk * p.bu[ii2] * p.bv[jj2];
            const size_t row = 2 * size_t(pk), column = 2 * size_t(pl);
            add(np + row * np + column, b * p.kxx);
            add(np + row * np + column + 1, b * p.kxy);
            // Both off-diagonal entries of each 2×2 block take kxy, keeping the matrix symmetric.
            add(np + (row + 1) * np + column, b * p.kxy);
            add(np + (row + 1) * np + column + 1, b * p.kyy);
          }
        }
      }
    }
    if (!p.ambiguous) return;
    // Every value of the points within reach of a neighbouring cell.
    for (int j = int(p.iv) - 3; j <= int(p.iv) + 4; ++j) {
      for (int i = int(p.iu) - 3; i <= int(p.iu) + 4; ++i) {
        if (i < 0 || j < 0 || i >= k || j >= k) continue;
        const size_t point = size_t(j) * k + i;
        for (size_t e = 0; e < 2; ++e) {
          out.slack[2 * point + e] += 3 * weight * p.size;
          for (size_t column = 0; column < np; ++column) {
            out.slack[np + (2 * point + e) * np + column] += 3 * weight * p.size;
          }
        }
      }
    }
  });
}

// m and b are copies, eliminated in place; returns x by back substitution.
std::vector<double> denseSolve(std::vector<double> m, std::vector<double> b, uint32_t n) {
  for (uint32_t c = 0; c < n; ++c) {
    uint32_t pivot = c;
    for (uint32_t r = c + 1; r < n; ++r) {
      if (std::fabs(m[size_t(r) * n + c]) > std::fabs(m[size_t(pivot) * n + c])) pivot = r;
    }
    if (pivot != c) {
      for (uint32_t k = 0; k < n; ++k) std::swap(m[size_t(c) * n + k], m[size_t(pivot) * n + k]);
      std::swap(b[c], b[pivot]);
    }
    for (uint32_t r = c + 1; r < n; ++r) {
      const double f = m[size_t(r) * n + c] / m[size_t(c) * n + c];
      // Rows already zero in this column need no update.
      if (f == 0) continue;
      for (uint32_t k = c; k < n; ++k) m[size_t(r) * n + k] -= f * m[size_t(c) * n + k];
      b[r] -= f * b[c];
    }
  }
  std::vector<double> x(n, 0);
  // Unsigned countdown from n − 1 to 0.
  for (uint32_t i = n; i-- > 0;) {
    double s = b[i];
    for (uint32_t k = i + 1; k < n; ++k) s -= m[size_t(i) * n + k] * x[k];
    x[i] = s / m[size_t(i) * n + i];
  }
  return x;
}

}  // namespace pm::test
