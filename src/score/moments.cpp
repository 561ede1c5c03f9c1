// Host score formulas. Every function here has an f32 twin of the same name and
// order of steps in smi.wgsl (snake_case there): scoreFromMoments is the body
// of `moments_coefs`, copulaScore is `copula_score`, lmaxParts is
// `cop_lmax_parts`, topEig3 is `cop_top_eig3`, and the lmax weight is
// `copula_lmax_q`.
#include "score/moments.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pm {
namespace {

// The undefined marker of the copula MI helpers; copulaScore turns any non-finite MI into a score
// of 0.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// 4x4 matrices are row-major: element (i, j) at 4i + j.
void mul4(const double a[16], const double b[16], double out[16]) {
  // out must not alias a or b, because row i of out is written while row i of a is still being
  // read.
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      double s = 0;
      for (int k = 0; k < 4; ++k) s += a[4 * i + k] * b[4 * k + j];
      out[4 * i + j] = s;
    }
  }
}

// out must be a different array from a, or entries would be overwritten before they are read.
void transpose4(const double a[16], double out[16]) {
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) out[4 * j + i] = a[4 * i + j];
  }
}

double trace4(const double a[16]) { return a[0] + a[5] + a[10] + a[15]; }

// L·Lᵀ = g with L lower triangular (N x N, row-major), row by row; false when
// a pivot is not positive (NaN included).
template <int N>
bool cholesky(const double g[N * N], double l[N * N]) {
  // Zeroing first leaves the strict upper triangle at 0, since the loops below only write j <= i.
  // Example: g = [[4, 2], [2, 3]] gives l00 = 2, l10 = 1, l11 = √2.
  std::fill(l, l + N * N, 0.0);
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j <= i; ++j) {
      double s = g[N * i + j];
      for (int k = 0; k < j; ++k) s -= l[N * i + k] * l[N * j + k];
      if (i == j) {
        // Written as !(s > 0) so that a NaN pivot also fails the factorisation instead of
        // spreading through the square root.
        if (!(s > 0)) return false;
        l[N * i + i] = std::sqrt(s);
      } else {
        l[N * i + j] = s / l[N * j + j];
      }
    }
  }
  return true;
}

// (L·Lᵀ)⁻¹ column by column: forward substitution with L, back substitution
// with Lᵀ.
void spdInverse4(const double l[16], double out[16]) {
  // Column c solves L·y = e_c, then Lᵀ·x = y; Lᵀ(i, k) is read as l[4k + i], so only the lower
  // triangle is touched.
  for (int c = 0; c < 4; ++c) {
    double y[4];
    for (int i = 0; i < 4; ++i) {
      double s = i == c ? 1.0 : 0.0;
      for (int k = 0; k < i; ++k) s -= l[4 * i + k] * y[k];
      y[i] = s / l[4 * i + i];
    }
    double x[4];
    for (int i = 3; i >= 0; --i) {
      double s = y[i];
      for (int k = i + 1; k < 4; ++k) s -= l[4 * k + i] * x[k];
      x[i] = s / l[4 * i + i];
    }
    for (int i = 0; i < 4; ++i) out[4 * i + c] = x[i];
  }
}

// A side's overlap covariance from its means and its triangle of product sums
// (starting at sum `first`), with the relative ridge on the diagonal.
void ridgedCovariance(const MomentSums& s, int first, const double mu[4], double n,
                      double g[16]) {
  // Population covariance E[x_i·x_j] − μ_i·μ_j; triK serves both (i, j) and (j, i) from the one
  // stored triangle.
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) g[4 * i + j] = s[first + triK(i, j)] / n - mu[i] * mu[j];
  }
  // The ridge is kRidgeFactor times the mean diagonal, floored at 1e-12. Example: a trace of 8
  // adds 2e-4 to each diagonal entry, and a zero trace still adds 1e-16.
  const double ridge = kRidgeFactor * std::max(trace4(g) / 4.0, 1e-12);
  for (int i = 0; i < 4; ++i) g[5 * i] += ridge;
}

// Keeps n so callers still see the overlap weight, while the score and every coefficient stay 0,
// flag included.
CoefRecord undefinedRecord(double n) {
  CoefRecord record;
  record.n = n;
  return record;
}

}  // namespace

CoefRecord scoreFromMoments(const MomentSums& s, bool exact) {
  const double n = s[0];
  // The negated test also rejects a NaN weight.
  if (!(n >= kMinOverlapWeight)) return undefinedRecord(n);

  double muA[4], muB[4], c[16];
  for (int i = 0; i < 4; ++i) {
    muA[i] = s[1 + i] / n;
    muB[i] = s[5 + i] / n;
  }
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) c[4 * i + j] = s[9 + 4 * i + j] / n - muA[i] * muB[j];
  }

  double w[16], mHat[16] = {}, nHat[16] = {}, q[16];
  double phi = 0;
  double cT[16];
  transpose4(c, cT);
  // Global mode: W = C, φ = ‖C‖²_F and Q = C·Cᵀ, while M̂ and N̂ stay zero, so the pixel
  // derivative reduces to its W term.
  if (!exact) {
    std::copy(c, c + 16, w);
    for (int k = 0; k < 16; ++k) phi += c[k] * c[k];
    mul4(c, cT, q);
  } else {
    double gA[16], gB[16], lA[16], lB[16], gAInv[16], gBInv[16];
    // Sums 25 and 35 start the moving and fixed triangles.
    ridgedCovariance(s, 25, muA, n, gA);
    ridgedCovariance(s, 35, muB, n, gB);
    if (!cholesky<4>(gA, lA) || !cholesky<4>(gB, lB)) return undefinedRecord(n);
    spdInverse4(lA, gAInv);
    spdInverse4(lB, gBInv);
    double t[16];
    // W = G_A⁻¹·C·G_B⁻¹, so Σ W∘C = tr(Cᵀ·G_A⁻¹·C·G_B⁻¹) = ‖L_A⁻¹·C·L_B⁻ᵀ‖²_F, the exact score per
    // unit weight.
    mul4(gAInv, c, t);
    mul4(t, gBInv, w);
    for (int k = 0; k < 16; ++k) phi += w[k] * c[k];
    double wT[16];
    transpose4(w, wT);
    // M̂ = W·Cᵀ·G_A⁻¹ and N̂ = Wᵀ·C·G_B⁻¹ weight each side's own covariance sums. Their ridges
    // have no floor, so a zero trace adds nothing, and Q is the ridged M̂.
    mul4(w, cT, t);
    mul4(t, gAInv, mHat);
    mul4(wT, c, t);
    mul4(t, gBInv, nHat);
    const double mRidge = kRidgeFactor * trace4(mHat) / 4.0;
    const double nRidge = kRidgeFactor * trace4(nHat) / 4.0;
    for (int i = 0; i < 4; ++i) {
      mHat[5 * i] += mRidge;
      nHat[5 * i] += nRidge;
    }
    std::copy(mHat, mHat + 16, q);
  }
  const double score = n * phi;
  // Catches overflow or NaN from a near-singular inverse, so the caller gets an undefined record
  // instead of a poisoned one.
  if (!std::isfinite(score)) return undefinedRecord(n);

  double g[kMomentCount] = {};
  for (int i = 0; i < 4; ++i) {
    double ga = 0, gb = 0;
    for (int j = 0; j < 4; ++j) {
      // ga and gb are ∂score/∂Σa_i and ∂score/∂Σb_i, which come from the means entering both C and
      // the side covariances.
      ga += -2.0 * w[4 * i + j] * muB[j] + 2.0 * mHat[4 * i + j] * muA[j];
      gb += -2.0 * w[4 * j + i] * muA[j] + 2.0 * nHat[4 * i + j] * muB[j];
    }
    g[1 + i] = ga;
    g[5 + i] = gb;
    for (int j = 0; j < 4; ++j) g[9 + 4 * i + j] = 2.0 * w[4 * i + j];
    for (int j = i; j < 4; ++j) {
      // An off-diagonal triangle sum stands for both (i, j) and (j, i), so it takes twice the
      // diagonal's factor.
      const double factor = i == j ? -1.0 : -2.0;
      g[25 + triK(i, j)] = factor * mHat[4 * i + j];
      g[35 + triK(i, j)] = factor * nHat[4 * i + j];
    }
  }
  // g_0 closes Euler's identity for a score homogeneous of degree 1 in the sums.
  double rest = 0;
  // Since score(t·s) = t·score(s), Σ g_k·s_k = score, and g_0 is solved from that instead of being
  // differentiated: g_0 = (score − Σ_{k≥1} g_k·s_k)/n.
  for (int k = 1; k < kMomentCount; ++k) rest += g[k] * s[k];
  g[0] = (score - rest) / n;

  CoefRecord record;
  record.score = score;
  record.n = n;
  // Narrowed to f32 for the kernels. μ and g keep their own blocks, and flag 0 marks the analytic
  // form, whose pixel derivative omits g_1..4.
  for (int k = 0; k < 16; ++k) {
    record.coef[kCoefW + k] = float(w[k]);
    record.coef[kCoefM + k] = float(mHat[k]);
    record.coef[kCoefQ0 + k] = float(q[k]);
  }
  for (int i = 0; i < 4; ++i) {
    record.coef[kCoefMuB + i] = float(muB[i]);
    record.coef[kCoefMuA + i] = float(muA[i]);
  }
  for (int k = 0; k < kMomentCount; ++k) record.coef[kCoefG0 + k] = float(g[k]);
  record.coef[kCoefFlag] = 0.0f;
  return record;
}

namespace {

// The first two constants guard the divisions in copulaE4. The diagonal factor 1.0001 ridges
// lmax's covariances, and the λ² cap bounds lmax at −0.5·ln(1e-6) ≈ 6.91 per unit weight.
constexpr double kE4MinVariance = 1e-12;
constexpr double kE4MinOneMinusRho2 = 1e-6;
constexpr double kSevenOver48 = 0.145833333333333;
constexpr double kLmaxDiagonal = 1.0001;
constexpr double kLmaxMaxLambda2 = 0.999999;

// E[x^p·y^q] of x = z_a, y = z_b from the sums divided by n, p + q <= 4.
double rawMoment(const double m[kMomentCount], int p, int q) {
  // Reads the layout as a_i = x^(i+1) and b_j = y^(j+1). The cross sum at 9 + 4(p−1) + (q−1) is
  // E[x^p·y^q], so mixed moments need p, q ≤ 3, and the triangles are never read.
  if (p == 0 && q == 0) return 1.0;
  if (q == 0) return m[p];
  if (p == 0) return m[4 + q];
  return m[9 + 4 * (p - 1) + (q - 1)];
}

// Rows only reach n = 4, which matches the p, q ≤ 4 of centralMoment.
double binom(int n, int k) {
  static constexpr double table[5][5] = {
      {1, 0, 0, 0, 0}, {1, 1, 0, 0, 0}, {1, 2, 1, 0, 0}, {1, 3, 3, 1, 0}, {1, 4, 6, 4, 1}};
  return table[n][k];
}

double centralMoment(const double m[kMomentCount], int p, int q, double mx, double my) {
  double sum = 0;
  // Binomial expansion of E[(x − mx)^p·(y − my)^q]; std::pow(0, 0) is 1, so zero means still keep
  // the raw-moment term.
  for (int i = 0; i <= p; ++i) {
    for (int j = 0; j <= q; ++j) {
      sum += binom(p, i) * binom(q, j) * rawMoment(m, i, j) * std::pow(-mx, p - i) *
             std::pow(-my, q - j);
    }
  }
  return sum;
}

// The marginal part of the E4 expansion.
double e4Marginal(double l3, double l4) {
  return l3 * l3 / 12.0 + l4 * l4 / 48.0 - l3 * l3 * l4 / 8.0 + 7.0 * l3 * l3 * l3 * l3 / 48.0;
}

// MI in nats by the consistent E4 Edgeworth expansion; NaN when undefined.
double copulaE4(const double m[kMomentCount]) {
  const double mx = rawMoment(m, 1, 0), my = rawMoment(m, 0, 1);
  auto mu = [&](int p, int q) { return centralMoment(m, p, q, mx, my); };
  const double k20 = mu(2, 0), k02 = mu(0, 2), k11 = mu(1, 1);
  // Near-zero variance, or |ρ| within about 5e-7 of 1, makes the standardised cumulants blow up,
  // so MI is reported undefined.
  if (!(k20 > kE4MinVariance) || !(k02 > kE4MinVariance)) return kNaN;
  const double sx = std::sqrt(k20), sy = std::sqrt(k02);
  const double rho = k11 / (sx * sy);
  const double oneMinusRho2 = 1.0 - rho * rho;
  if (!(oneMinusRho2 > kE4MinOneMinusRho2)) return kNaN;

  const double k30 = mu(3, 0) / (sx * sx * sx);
  const double k21 = mu(2, 1) / (sx * sx * sy);
  const double k12 = mu(1, 2) / (sx * sy * sy);
  const double k03 = mu(0, 3) / (sy * sy * sy);
  // Fourth cumulants subtract the Gaussian part (3σ⁴ and the like) before standardising.
  const double k40 = (mu(4, 0) - 3 * k20 * k20) / (k20 * k20);
  const double k31 = (mu(3, 1) - 3 * k20 * k11) / (sx * sx * sx * sy);
  const double k22 = (mu(2, 2) - k20 * k02 - 2 * k11 * k11) / (k20 * k02);
  const double k13 = (mu(1, 3) - 3 * k02 * k11) / (sx * sy * sy * sy);
  const double k04 = (mu(0, 4) - 3 * k02 * k02) / (k02 * k02);

  // Cumulants of (X, Y') with Y' = (Y − ρX)/√(1 − ρ²).
  const double d = std::sqrt(oneMinusRho2), r = -rho;
  const double w30 = k30;
  const double w21 = (k21 + r * k30) / d;
  const double w12 = (k12 + 2 * r * k21 + r * r * k30) / (d * d);
  const double w03 = (k03 + 3 * r * k12 + 3 * r * r * k21 + r * r * r * k30) / (d * d * d);
  const double w40 = k40;
  const double w31 = (k31 + r * k40) / d;
  const double w22 = (k22 + 2 * r * k31 + r * r * k40) / (d * d);
  const double w13 = (k13 + 3 * r * k22 + 3 * r * r * k31 + r * r * r * k40) / (d * d * d);
  const double w04 =
      (k04 + 4 * r * k13 + 6 * r * r * k22 + 4 * r * r * r * k31 + r * r * r * r * k40) /
      (d * d * d * d);

  const double w03s = w03 * w03, w12s = w12 * w12, w21s = w21 * w21, w30s = w30 * w30;
  double joint = 0;
  joint += kSevenOver48 * w03s * w03s;
  joint += -0.125 * w03s * w04;
  joint += 0.875 * w03s * w12s;
  joint += 0.125 * w03s * w21s;
  joint += w03s / 12.0;
  joint += 1.5 * w03 * w12s * w21;
  joint += -0.5 * w03 * w12 * w13;
  joint += 0.25 * w03 * w12 * w21 * w30;
  joint += w03 * w21s * w21 / 3.0;
  joint += -0.25 * w03 * w21 * w22;
  joint += w04 * w04 / 48.0;
  joint += -0.125 * w04 * w12s;
  joint += 0.5625 * w12s * w12s;
  joint += w12s * w12 * w30 / 3.0;
  joint += 2.0 * w12s * w21s;
  joint += -0.5 * w12s * w22;
  joint += 0.125 * w12s * w30s;
  joint += 0.25 * w12s;
  joint += -0.5 * w12 * w13 * w21;
  joint += 1.5 * w12 * w21s * w30;
  joint += -0.5 * w12 * w21 * w31;
  joint += -0.25 * w12 * w22 * w30;
  joint += w13 * w13 / 12.0;
  joint += 0.5625 * w21s * w21s;
  joint += -0.5 * w21s * w22;
  joint += 0.875 * w21s * w30s;
  joint += -0.125 * w21s * w40;
  joint += 0.25 * w21s;
  joint += -0.5 * w21 * w30 * w31;
  joint += 0.125 * w22 * w22;
  joint += kSevenOver48 * w30s * w30s;
  joint += -0.125 * w30s * w40;
  joint += w30s / 12.0;
  joint += w31 * w31 / 12.0;
  joint += w40 * w40 / 48.0;

  // The w30/w40-only terms of joint equal e4Marginal(k30, k40) exactly, since w30 = k30 and w40 =
  // k40. x's marginal shape cancels this way, and y's is removed with its unwhitened cumulants.
  return -0.5 * std::log(oneMinusRho2) + joint - e4Marginal(k30, k40) - e4Marginal(k03, k04);
}

double clampLambda2(double lambda2) { return std::clamp(lambda2, 0.0, kLmaxMaxLambda2); }

double copulaLmax(const MomentSums& sums) {
  const LmaxParts parts = lmaxParts(sums);
  if (!parts.ok) return kNaN;
  const double lambda2 = clampLambda2(topEig3(parts.s));
  // Gaussian MI of the top canonical pair; example λ² = 0.75 gives −0.5·ln 0.25 ≈ 0.693.
  return -0.5 * std::log(1.0 - lambda2);
}

void cross3(const double a[3], const double b[3], double out[3]) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

double dot3(const double a[3], const double b[3]) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// The Gauss-Newton weight of lmax: SMI's weight for the top canonical pair's
// one-dimensional features, times d(score)/d(λ²). Zero when undefined.
void copulaLmaxQ(const MomentSums& sums, double q[16]) {
  std::fill(q, q + 16, 0.0);
  const LmaxParts parts = lmaxParts(sums);
  if (!parts.ok) return;
  const double* s = parts.s;
  const double lambda2 = clampLambda2(topEig3(s));

  // Eigenvector of λ²: the longest cross product of two rows of S − λ²·I.
  double rows[3][3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) rows[i][j] = s[3 * i + j] - (i == j ? lambda2 : 0.0);
  }
  double v[3], candidate[3];
  cross3(rows[0], rows[1], v);
  cross3(rows[0], rows[2], candidate);
  if (dot3(candidate, candidate) > dot3(v, v)) std::copy(candidate, candidate + 3, v);
  cross3(rows[1], rows[2], candidate);
  if (dot3(candidate, candidate) > dot3(v, v)) std::copy(candidate, candidate + 3, v);
  // Cross products are quadratic in the entries and dot3 squares them, so the threshold scales
  // with range⁴. The floor keeps an all-zero S from giving a zero threshold.
  const double range = std::max(std::fabs(s[0]) + std::fabs(s[4]) + std::fabs(s[8]), 1e-300);
  if (dot3(v, v) <= 1e-20 * range * range * range * range) {
    // Degenerate (repeated top eigenvalue): power iteration from (1, 1, 1).
    v[0] = v[1] = v[2] = 1.0;
    for (int it = 0; it < 64; ++it) {
      double sv[3];
      for (int i = 0; i < 3; ++i) sv[i] = s[3 * i] * v[0] + s[3 * i + 1] * v[1] + s[3 * i + 2] * v[2];
      // The floor avoids dividing by zero when S·v vanishes.
      const double norm = std::max(std::sqrt(dot3(sv, sv)), 1e-300);
      for (int i = 0; i < 3; ++i) v[i] = sv[i] / norm;
    }
  }
  const double length = std::sqrt(dot3(v, v));
  const double u[3] = {v[0] / length, v[1] / length, v[2] / length};

  // a = L_A⁻ᵀ·u: the canonical direction on the moving side's features.
  const double* l = parts.la;
  double a[3];
  // Back substitution with Lᵀ, reading Lᵀ(i, k) as l[3k + i].
  a[2] = u[2] / l[8];
  a[1] = (u[1] - l[7] * a[2]) / l[4];
  a[0] = (u[0] - l[3] * a[1] - l[6] * a[2]) / l[0];

  // The factor is λ² times d(−½·ln(1−λ²))/d(λ²); example λ² = 0.5 gives c = 0.5. Only the top-left
  // 3x3 of Q is filled, and the fourth row and column stay 0.
  const double c = lambda2 / (2.0 * (1.0 - lambda2));
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) q[4 * i + j] = c * a[i] * a[j];
  }
  for (int k = 0; k < 16; ++k) {
    // Any non-finite entry, for example from a zero pivot in a, zeroes the whole weight instead of
    // leaving part of it.
    if (!std::isfinite(q[k])) {
      std::fill(q, q + 16, 0.0);
      return;
    }
  }
}

}  // namespace

LmaxParts lmaxParts(const MomentSums& sums) {
  LmaxParts parts;
  const double n = sums[0];
  if (!(n >= kMinOverlapWeight)) return parts;
  double m[kMomentCount];
  // Only the first three features per side enter, and m[0] is never read.
  for (int k = 1; k < kMomentCount; ++k) m[k] = sums[k] / n;

  double gA[9], gB[9], c[9];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      gA[3 * i + j] = m[25 + triK(i, j)] - m[1 + i] * m[1 + j];
      gB[3 * i + j] = m[35 + triK(i, j)] - m[5 + i] * m[5 + j];
      c[3 * i + j] = m[9 + 4 * i + j] - m[1 + i] * m[5 + j];
    }
  }
  // A relative ridge on the diagonal: variance 2 becomes 2.0002.
  for (int i = 0; i < 3; ++i) {
    gA[4 * i] *= kLmaxDiagonal;
    gB[4 * i] *= kLmaxDiagonal;
  }
  double lA[9], lB[9];
  if (!cholesky<3>(gA, lA) || !cholesky<3>(gB, lB)) return parts;

  // X = L_A⁻¹·C, column by column.
  double x[9];
  for (int col = 0; col < 3; ++col) {
    for (int i = 0; i < 3; ++i) {
      double s = c[3 * i + col];
      for (int k = 0; k < i; ++k) s -= lA[3 * i + k] * x[3 * k + col];
      x[3 * i + col] = s / lA[3 * i + i];
    }
  }
  // Mw = X·L_B⁻ᵀ: each row r solves L_B·rᵀ = (row of X)ᵀ.
  double mw[9];
  for (int row = 0; row < 3; ++row) {
    for (int i = 0; i < 3; ++i) {
      double s = x[3 * row + i];
      for (int k = 0; k < i; ++k) s -= lB[3 * i + k] * mw[3 * row + k];
      mw[3 * row + i] = s / lB[3 * i + i];
    }
  }
  // S = Mw·Mwᵀ is symmetric positive semi-definite, and its eigenvalues are the squared singular
  // values of Mw. L_B is dropped, because copulaLmaxQ only maps back to the moving side.
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      parts.s[3 * i + j] = mw[3 * i] * mw[3 * j] + mw[3 * i + 1] * mw[3 * j + 1] +
                           mw[3 * i + 2] * mw[3 * j + 2];
    }
  }
  std::copy(lA, lA + 9, parts.la);
  parts.ok = true;
  return parts;
}

double topEig3(const double s[9]) {
  // q is the mean eigenvalue and p2 = ‖S − q·I‖²_F. Example diag(3, 1, 1): q = 5/3, p = 2/3, B =
  // diag(2, −1, −1), det = 2, r = 1, giving 5/3 + 4/3 = 3.
  const double q = (s[0] + s[4] + s[8]) / 3.0;
  const double p1 = s[1] * s[1] + s[2] * s[2] + s[5] * s[5];
  const double p2 =
      (s[0] - q) * (s[0] - q) + (s[4] - q) * (s[4] - q) + (s[8] - q) * (s[8] - q) + 2.0 * p1;
  // S is nearly q·I, so every eigenvalue is q, and p would be about zero.
  if (p2 < 1e-30) return q;
  const double p = std::sqrt(p2 / 6.0);
  double b[9];
  // k % 4 == 0 picks the diagonal 0, 4, 8.
  for (int k = 0; k < 9; ++k) b[k] = (s[k] - (k % 4 == 0 ? q : 0.0)) / p;
  const double det = b[0] * (b[4] * b[8] - b[5] * b[7]) - b[1] * (b[3] * b[8] - b[5] * b[6]) +
                     b[2] * (b[3] * b[7] - b[4] * b[6]);
  // Rounding can push det/2 just past ±1, which would make acos NaN.
  const double r = std::clamp(det / 2.0, -1.0, 1.0);
  return q + 2.0 * p * std::cos(std::acos(r) / 3.0);
}

double copulaScore(const MomentSums& sums, int mode) {
  const double n = sums[0];
  if (!(n >= kMinOverlapWeight)) return 0.0;
  double mi;
  if (mode == kCopulaE4) {
    double m[kMomentCount];
    // rawMoment never reads m[0] (it returns 1 for p = q = 0); it is set only so no element is
    // left uninitialised.
    m[0] = 0.0;
    for (int k = 1; k < kMomentCount; ++k) m[k] = sums[k] / n;
    mi = copulaE4(m);
  } else {
    mi = copulaLmax(sums);
  }
  return std::isfinite(mi) ? n * mi : 0.0;
}

CoefRecord copulaFromMoments(const MomentSums& sums, int mode, bool scoresOnly) {
  CoefRecord record;
  record.score = copulaScore(sums, mode);
  record.n = sums[0];
  const double n = sums[0];
  // A score of exactly 0 includes every undefined case, so no differences are taken around an
  // undefined point.
  if (scoresOnly || !(n >= kMinOverlapWeight) || record.score == 0.0) return record;

  // E4 reads no sum past 24, so only lmax pays for the triangles, which costs two copulaScore
  // calls per sum.
  const int used = mode == kCopulaE4 ? 25 : kMomentCount;
  double delta[kMomentCount] = {};
  for (int k = 0; k < used; ++k) {
    double magnitude = std::fabs(sums[k]);
    if (std::isnan(magnitude)) magnitude = 1e-3 * n;
    // Example: n = 1000 and s_k = 50 give h = 1e-5·max(50, 1, 1e-6) = 5e-4. A NaN sum is stepped
    // as if its magnitude were 1e-3·n.
    const double h = 1e-5 * std::max({magnitude, 1e-3 * n, 1e-6});
    MomentSums up = sums, down = sums;
    up[k] += h;
    down[k] -= h;
    delta[k] = (copulaScore(up, mode) - copulaScore(down, mode)) / (2.0 * h);
  }

  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      // The inverse of scoreFromMoments' factors: W is half the cross-sum derivative, and M̂ takes
      // −1 on the diagonal and −½ off it. μ stays 0 and the fixed triangle has no block here,
      // while the flag routes the means through g_1..4.
      record.coef[kCoefW + 4 * i + j] = float(0.5 * delta[9 + 4 * i + j]);
      const double aa = delta[25 + triK(i, j)];
      record.coef[kCoefM + 4 * i + j] = float(i == j ? -aa : -0.5 * aa);
    }
  }
  for (int k = 0; k < kMomentCount; ++k) record.coef[kCoefG0 + k] = float(delta[k]);
  if (mode != kCopulaE4) {
    double q[16];
    copulaLmaxQ(sums, q);
    for (int k = 0; k < 16; ++k) record.coef[kCoefQ0 + k] = float(q[k]);
  }
  record.coef[kCoefFlag] = 1.0f;
  return record;
}

}  // namespace pm
