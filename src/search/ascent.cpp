/*
 * Provides the numeric helpers for gradient ascent. A scaled Euclidean norm resists overflow, and
 * ascentDirection uses it both to normalise a gradient and to report the result's length. A damped
 * linear solve computes a Gauss-Newton step for up to eight parameters.
 */
#include "search/ascent.h"

#include <algorithm>
#include <cmath>

namespace pm {

double scaledNorm(const double* v, uint32_t n) {
  double largest = 0;
  bool nan = false;
  for (uint32_t i = 0; i < n; ++i) {
    if (std::isnan(v[i])) nan = true;
    largest = std::max(largest, std::fabs(v[i]));
  }
  // Infinity is checked before NaN, so {inf, NaN} gives inf. A NaN entry never raises `largest`,
  // because std::max keeps its first argument when the comparison is false.
  if (std::isinf(largest)) return largest;
  if (nan) return std::nan("");
  if (largest == 0) return 0;
  double sum = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // Dividing by the largest magnitude keeps each square at or below 1. For example, {3e200,
    // 4e200} gives 5e200 instead of overflowing.
    const double s = v[i] / largest;
    sum += s * s;
  }
  return largest * std::sqrt(sum);
}

AscentDirection ascentDirection(const double* g, uint32_t nk) {
  AscentDirection out;
  const double length = scaledNorm(g, nk);
  // Gradients shorter than 1e-18 are kept as they are rather than divided by a near-zero length.
  for (uint32_t i = 0; i < nk; ++i) out.d[i] = length >= 1e-18 ? g[i] / length : g[i];
  out.norm = scaledNorm(out.d, nk);
  return out;
}

bool gaussNewtonStep(const double* matrix, const double* g, uint32_t nk, double delta[8]) {
  double a[8][8], b[8];
  for (uint32_t i = 0; i < nk; ++i) {
    for (uint32_t j = 0; j < nk; ++j) a[i][j] = matrix[i * nk + j];
    // The damping scales with the diagonal entry, floored at 1e-12. A zero or negative diagonal
    // therefore still gains 1e-16.
    a[i][i] += 1e-4 * std::max(a[i][i], 1e-12);
    b[i] = 0.5 * g[i];
  }
  for (uint32_t k = 0; k < nk; ++k) {
    uint32_t pivot = k;
    for (uint32_t row = k + 1; row < nk; ++row) {
      if (std::fabs(a[row][k]) > std::fabs(a[pivot][k])) pivot = row;
    }
    if (pivot != k) {
      std::swap(a[pivot], a[k]);
      std::swap(b[pivot], b[k]);
    }
    const double p = std::fabs(a[k][k]);
    // The negated comparison also rejects a NaN pivot.
    if (!(p >= 1e-300) || !std::isfinite(p)) return false;
    for (uint32_t row = 0; row < nk; ++row) {
      if (row == k) continue;
      const double f = a[row][k] / a[k][k];
      if (f == 0) continue;
      // Elimination runs above and below the pivot, leaving a diagonal matrix, so each unknown is
      // simply b_i / a_ii.
      for (uint32_t col = 0; col < nk; ++col) a[row][col] -= f * a[k][col];
      b[row] -= f * b[k];
    }
  }
  std::fill(delta, delta + 8, 0.0);
  for (uint32_t i = 0; i < nk; ++i) {
    delta[i] = b[i] / a[i][i];
    if (!std::isfinite(delta[i])) return false;
  }
  return true;
}

}  // namespace pm
