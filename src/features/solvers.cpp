/*
 * Turns point correspondences into poses. weightedNormalization gives the centroid and
 * sqrt(2)-mean-distance scale behind normalizePoints, normalizeForDlt and centroidSpread.
 * homographyDlt builds the weighted 9x9 DLT normal matrix in normalised coordinates, finds its
 * smallest eigenvector by inverse iteration through LuFactors, and maps it back as T2^-1 * h * T1.
 * affineLsq solves the 6x6 weighted normal equations with the same LuFactors.
 * fitHomographyNormalized first normalises allocated copies, so the DLT's own normalisation then
 * sees points already centred at mean distance sqrt(2).
 */
#include "features/solvers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <utility>

#include "core/pose.h"

namespace pm {
namespace {

constexpr double kSqrt2 = 1.4142135623730951;

// LU factorisation with partial pivoting (the largest magnitude at or below the
// diagonal, the first on ties), in place. A pivot that is exactly 0 is replaced
// by `zeroPivot`, so a singular system still yields numbers. The pivot choices
// are those of Gauss-Jordan elimination on the same matrix; factoring once lets
// repeated solves with one matrix skip the elimination.
template <int N>
struct LuFactors {
  // Holds L (unit diagonal implied) below the diagonal and U on and above it, sharing one array.
  double LU[N][N];
  int row[N];  // row[k]: the original row that became row k

  LuFactors(const double (&A)[N][N], double zeroPivot) {
    for (int i = 0; i < N; ++i) {
      row[i] = i;
      for (int j = 0; j < N; ++j) LU[i][j] = A[i][j];
    }
    for (int k = 0; k < N; ++k) {
      int pivotRow = k;
      for (int i = k + 1; i < N; ++i)
        if (std::fabs(LU[i][k]) > std::fabs(LU[pivotRow][k])) pivotRow = i;
      if (pivotRow != k) {
        std::swap(LU[k], LU[pivotRow]);
        std::swap(row[k], row[pivotRow]);
      }
      // Only an exact 0 is replaced; a tiny nonzero pivot is kept and divides as it is.
      if (LU[k][k] == 0) LU[k][k] = zeroPivot;
      for (int i = k + 1; i < N; ++i) {
        // The multiplier is stored in the eliminated slot, so it becomes L's entry there.
        double factor = LU[i][k] / LU[k][k];
        LU[i][k] = factor;
        if (factor == 0) continue;
        for (int j = k + 1; j < N; ++j) LU[i][j] -= factor * LU[k][j];
      }
    }
  }

  // Solves A*x = b, writing x over b.
  void solve(double (&b)[N]) const {
    // Forward substitution reads b through row[] to apply the pivoting; L's unit diagonal needs no
    // division.
    double y[N];
    for (int i = 0; i < N; ++i) {
      double sum = b[row[i]];
      for (int j = 0; j < i; ++j) sum -= LU[i][j] * y[j];
      y[i] = sum;
    }
    // Back substitution writes x over b from the bottom up. Entries b[j] for j > i already hold x,
    // and the forward pass has finished reading b.
    for (int i = N - 1; i >= 0; --i) {
      double sum = y[i];
      for (int j = i + 1; j < N; ++j) sum -= LU[i][j] * b[j];
      b[i] = sum / LU[i][i];
    }
  }
};

// Euclidean length; hypot's overflow-safe path only where squaring would lose it.
double length(double dx, double dy) {
  // Squaring overflows to inf above about 1e154 and underflows to 0 below about 1e-162. Those r,
  // and an exact 0, fall back to hypot; for example dx = dy = 1e200 gives inf here.
  double r = std::sqrt(dx * dx + dy * dy);
  return r < 1e150 && r > 1e-150 ? r : std::hypot(dx, dy);
}

void multiply3x3(const double a[9], const double b[9], double out[9]) {
  // The temporary lets `out` alias `a` or `b`, as homographyDlt's H = H * T1 needs.
  double r[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      r[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
  for (int i = 0; i < 9; ++i) out[i] = r[i];
}

void normalizingSimilarity(double cx, double cy, double s, double T[9]) {
  const double t[9] = {s, 0, -s * cx, 0, s, -s * cy, 0, 0, 1};
  for (int i = 0; i < 9; ++i) T[i] = t[i];
}

// Weighted centroid and sqrt(2)/mean distance of n points read through
// `pointAt`; only points of positive weight take part, and (0, 0, 1) results
// when none does.
template <typename PointAt, typename WeightAt>
PointNormalization weightedNormalization(size_t n, PointAt pointAt, WeightAt weightAt) {
  double W = 0, sx = 0, sy = 0;
  for (size_t i = 0; i < n; ++i) {
    double w = weightAt(i);
    if (!(w > 0)) continue;
    auto [x, y] = pointAt(i);
    W += w;
    sx += w * x;
    sy += w * y;
  }
  PointNormalization result;
  // No positive weight (or n = 0) leaves the default (0, 0, 1).
  if (!(W > 0)) return result;
  result.cx = sx / W;
  result.cy = sy / W;
  double d = 0;
  for (size_t i = 0; i < n; ++i) {
    double w = weightAt(i);
    if (!(w > 0)) continue;
    auto [x, y] = pointAt(i);
    d += w * length(x - result.cx, y - result.cy);
  }
  d /= W;
  // For points (0,0) and (2,0): centroid (1,0), d = 1, s = sqrt(2). Coincident points give d = 0,
  // and the max caps s at sqrt(2)/1e-12 instead of dividing by 0.
  result.s = kSqrt2 / std::max(d, 1e-12);
  return result;
}

}  // namespace

PointNormalization normalizePoints(const double* points, size_t n, const double* weights) {
  return weightedNormalization(
      n, [&](size_t i) { return std::pair{points[2 * i], points[2 * i + 1]}; },
      [&](size_t i) { return weights ? weights[i] : 1.0; });
}

void homographyDlt(const double* source, size_t n, const double* target, const double* weights,
                   double H[9]) {
  // Source and target get separate normalisations, each using only the positive weights.
  PointNormalization p = normalizePoints(source, n, weights);
  PointNormalization q = normalizePoints(target, n, weights);

  double N[9][9] = {};
  for (size_t i = 0; i < n; ++i) {
    double w = weights ? weights[i] : 1.0;
    if (!(w > 0)) continue;
    double x = p.s * (source[2 * i] - p.cx), y = p.s * (source[2 * i + 1] - p.cy);
    double u = q.s * (target[2 * i] - q.cx), v = q.s * (target[2 * i + 1] - q.cy);
    // The two rows state u*(h6 x + h7 y + h8) = h0 x + h1 y + h2 and the same with v; N sums w *
    // (r1 r1^T + r2 r2^T).
    const double r1[9] = {x, y, 1, 0, 0, 0, -u * x, -u * y, -u};
    const double r2[9] = {0, 0, 0, x, y, 1, -v * x, -v * y, -v};
    for (int a = 0; a < 9; ++a)  // upper triangle; N is symmetric
      for (int b = a; b < 9; ++b) N[a][b] += w * (r1[a] * r1[b] + r2[a] * r2[b]);
  }
  for (int a = 0; a < 9; ++a) {
    // The ridge keeps N invertible when it is exactly rank-deficient. Four pairs, for example,
    // give rank 8.
    N[a][a] += 1e-12;
    for (int b = 0; b < a; ++b) N[a][b] = N[b][a];
  }

  // Inverse iteration towards the eigenvector of the smallest eigenvalue.
  const LuFactors<9> factors(N, 1e-18);
  double h[9] = {0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Each solve multiplies by N^-1, which amplifies the smallest-eigenvalue component. The pass
  // count is fixed, with no convergence test.
  for (int pass = 0; pass < 48; ++pass) {
    factors.solve(h);
    double norm = 0;
    for (double value : h) norm += value * value;
    norm = std::sqrt(norm);
    if (norm == 0) norm = 1;
    for (double& value : h) value /= norm;
  }

  double T1[9], T2inv[9];
  normalizingSimilarity(p.cx, p.cy, p.s, T1);
  // Inverse of the target normaliser: u' maps back to u'/s + c.
  const double t2inv[9] = {1 / q.s, 0, q.cx, 0, 1 / q.s, q.cy, 0, 0, 1};
  for (int i = 0; i < 9; ++i) T2inv[i] = t2inv[i];
  multiply3x3(T2inv, h, H);
  multiply3x3(H, T1, H);

  // The eigenvector's sign and scale are arbitrary; dividing by h22 fixes both unless h22 is near
  // 0.
  double f = std::fabs(H[8]) > 1e-12 ? H[8] : 1.0;
  for (int i = 0; i < 9; ++i) H[i] /= f;
}

void affineLsq(const double* source, size_t n, const double* target, const double* weights,
               double H[9]) {
  double AtA[6][6] = {}, Atb[6] = {};
  size_t used = 0;
  for (size_t i = 0; i < n; ++i) {
    double w = weights ? weights[i] : 1.0;
    if (!(w > 0)) continue;  // also a NaN weight
    // Scaling both sides by sqrt(w) makes each squared residual count w times.
    double a = weights ? std::sqrt(w) : 1.0;
    double x = a * source[2 * i], y = a * source[2 * i + 1];
    const double rows[2][6] = {{x, y, a, 0, 0, 0}, {0, 0, 0, x, y, a}};
    const double rhs[2] = {a * target[2 * i], a * target[2 * i + 1]};
    for (int r = 0; r < 2; ++r)
      for (int j = 0; j < 6; ++j) {
        Atb[j] += rows[r][j] * rhs[r];
        for (int k = 0; k < 6; ++k) AtA[j][k] += rows[r][j] * rows[r][k];
      }
    ++used;
  }
  // Six unknowns need at least three points. Three collinear points still pass and rely on the
  // 1e-12 zero pivot.
  if (used < 3) {
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 9; ++i) H[i] = identity[i];
    return;
  }
  LuFactors<6>(AtA, 1e-12).solve(Atb);
  // Row-major [a b tx; c d ty; 0 0 1].
  const double affine[9] = {Atb[0], Atb[1], Atb[2], Atb[3], Atb[4], Atb[5], 0, 0, 1};
  for (int i = 0; i < 9; ++i) H[i] = affine[i];
}

NormalizedPoints normalizeForDlt(const double* points, size_t n) {
  NormalizedPoints result;
  PointNormalization c = normalizePoints(points, n, nullptr);
  normalizingSimilarity(c.cx, c.cy, c.s, result.T);
  // Guards 2*n*sizeof(double) against size_t overflow. T is already set when this fails.
  if (n > SIZE_MAX / (2 * sizeof(double))) {
    result.error = Error::OutOfMemory;
    return result;
  }
  result.normalized.reset(new (std::nothrow) double[2 * n]);
  if (!result.normalized) {
    result.error = Error::OutOfMemory;
    return result;
  }
  for (size_t i = 0; i < n; ++i) {
    result.normalized[2 * i] = c.s * (points[2 * i] - c.cx);
    result.normalized[2 * i + 1] = c.s * (points[2 * i + 1] - c.cy);
  }
  return result;
}

Error fitHomographyNormalized(const double* source, size_t n, const double* target, double H[9]) {
  NormalizedPoints p = normalizeForDlt(source, n);
  if (p.error != Error::Ok) return p.error;
  NormalizedPoints q = normalizeForDlt(target, n);
  if (q.error != Error::Ok) return q.error;

  double Hn[9], T2inv[9];
  // The copies are already normalised and unweighted, so null weights mean every pair counts 1.
  homographyDlt(p.normalized.get(), n, q.normalized.get(), nullptr, Hn);
  invert3x3(q.T, T2inv);
  multiply3x3(T2inv, Hn, H);
  multiply3x3(H, p.T, H);
  double h22 = H[8];
  for (int i = 0; i < 9; ++i) H[i] /= h22;
  return Error::Ok;
}

CentroidSpread centroidSpread(const double* x, const double* y, size_t n) {
  CentroidSpread result;
  PointNormalization c = weightedNormalization(
      n, [&](size_t i) { return std::pair{x[i], y[i]}; }, [](size_t) { return 1.0; });
  result.s = c.s;
  if (n > SIZE_MAX / sizeof(double)) {
    result.error = Error::OutOfMemory;
    return result;
  }
  result.x.reset(new (std::nothrow) double[n]);
  // y is allocated only after x succeeds. On any failure x is reset, so both come back empty.
  if (result.x) result.y.reset(new (std::nothrow) double[n]);
  if (!result.x || !result.y) {
    result.x.reset();
    result.error = Error::OutOfMemory;
    return result;
  }
  for (size_t i = 0; i < n; ++i) {
    result.x[i] = (x[i] - c.cx) * c.s;
    result.y[i] = (y[i] - c.cy) * c.s;
  }
  return result;
}

}  // namespace pm
