/*
 * A double-precision CPU reference for the lag score maps. lagSums expands every pixel of both
 * stacks into 15 real planes: the 5 stack planes plus 10 products of feature pairs divided by the
 * weight. For every lag, it then adds up the 45 products that planesOf pairs from these planes.
 * cellScore turns one lag's sums into a score under the chosen rule. Lag indices above half the
 * map size count as negative, so the map stores wrapped lags.
 */
#include "support/map_reference.h"

#include <algorithm>
#include <cmath>

namespace pm::test {
namespace {

// The ten pairs (i, j) with i <= j over features 0..3, in row order; real plane 5 + k uses pair k,
// so plane 9 is (1, 1).
constexpr int kUpperI[10] = {0, 0, 0, 0, 1, 1, 1, 2, 2, 3};
constexpr int kUpperJ[10] = {0, 1, 2, 3, 1, 2, 3, 2, 3, 3};

// Lower Cholesky factor of an n x n (row-major, stride 4); false on a pivot <= 0.
bool cholesky(const double g[16], double l[16]) {
  std::fill(l, l + 16, 0.0);
  for (int j = 0; j < 4; ++j) {
    // g[5·j] is diagonal entry j at stride 4. The test below is written as !(d > 0), so a NaN
    // pivot also fails.
    double d = g[5 * j];
    for (int k = 0; k < j; ++k) d -= l[4 * j + k] * l[4 * j + k];
    if (!(d > 0)) return false;
    l[5 * j] = std::sqrt(d);
    for (int i = j + 1; i < 4; ++i) {
      double s = g[4 * i + j];
      for (int k = 0; k < j; ++k) s -= l[4 * i + k] * l[4 * j + k];
      l[4 * i + j] = s / l[5 * j];
    }
  }
  return true;
}

double fToZ(double f, double d1, double d2) {
  // A cube-root normal approximation of an F(d1, d2) value. A non-positive f is taken as c = 0,
  // which gives the negative value −(1 − a)/sqrt(a).
  const double a = 2 / (9 * d1), b = 2 / (9 * d2);
  const double c = f > 0 ? std::cbrt(f) : 0.0;
  return ((1 - b) * c - (1 - a)) / std::sqrt(b * c * c + a);
}

}  // namespace

double realPlane(const double s[5], int r) {
  if (r < 5) return s[r];
  // A near-zero weight gives 0 instead of dividing by it.
  if (s[0] <= 1e-6) return 0.0;
  return s[1 + kUpperI[r - 5]] * s[1 + kUpperJ[r - 5]] / s[0];
}

void planesOf(int o, int& a, int& b) {
  // The pairing: o = 0 is weight × weight; 1..4 are moving features against the fixed weight; 5..8
  // are fixed features against the moving weight; 9..24 are moving feature i against fixed feature
  // j; 25..34 are moving products against the fixed weight; 35..44 are fixed products against the
  // moving weight. For example, o = 14 gives a = 2 and b = 2.
  if (o == 0) {
    a = b = 0;
  } else if (o < 5) {
    a = o, b = 0;
  } else if (o < 9) {
    a = 0, b = o - 4;
  } else if (o < 25) {
    a = 1 + (o - 9) / 4, b = 1 + (o - 9) % 4;
  } else if (o < 35) {
    a = 5 + (o - 25), b = 0;
  } else {
    a = 0, b = 5 + (o - 35);
  }
}


Stack weightedStack(const std::vector<float>& features, const std::vector<float>& weight,
                    uint32_t w, uint32_t h) {
  const size_t n = size_t(w) * h;
  Stack stack{w, h, std::vector<float>(5 * n)};
  for (size_t i = 0; i < n; ++i) {
    const float e = weight.empty() ? 1.0f : weight[i];
    stack.planes[i] = e;
    // Each feature is multiplied by the weight in f32 before storing, matching the GPU's rounding.
    for (size_t k = 0; k < 4; ++k) stack.planes[(k + 1) * n + i] = e * features[k * n + i];
  }
  return stack;
}

std::vector<MomentSums> lagSums(const Stack& moving, const Stack& fixed, uint32_t m, uint32_t l) {
  const uint32_t w = fixed.w, h = fixed.h;
  const size_t n = size_t(w) * h;
  // Every real plane of both stacks, once.
  std::vector<double> a(15 * n), b(15 * n);
  for (size_t i = 0; i < n; ++i) {
    double sa[5], sb[5];
    for (int k = 0; k < 5; ++k) {
      sa[k] = moving.planes[k * n + i];
      sb[k] = fixed.planes[k * n + i];
    }
    for (int r = 0; r < 15; ++r) {
      a[r * n + i] = realPlane(sa, r);
      b[r * n + i] = realPlane(sb, r);
    }
  }
  std::vector<MomentSums> out(size_t(m) * l);
  for (uint32_t cy = 0; cy < l; ++cy) {
    // Wrapped lag: with l = 16, cy = 15 gives −1, while cy = 8 stays 8 because 8 > 8 is false.
    const int64_t ty = cy > l / 2 ? int64_t(cy) - l : int64_t(cy);
    for (uint32_t cx = 0; cx < m; ++cx) {
      const int64_t tx = cx > m / 2 ? int64_t(cx) - m : int64_t(cx);
      MomentSums& s = out[size_t(cy) * m + cx];
      for (int64_t y = 0; y < h; ++y) {
        const int64_t ya = y + ty;
        // Pixels whose displaced moving position falls outside the image add nothing, as if both
        // stacks were zero there.
        if (ya < 0 || ya >= h) continue;
        for (int64_t x = 0; x < w; ++x) {
          const int64_t xa = x + tx;
          if (xa < 0 || xa >= w) continue;
          const size_t ib = size_t(y) * w + x, ia = size_t(ya) * w + xa;
          for (int o = 0; o < kMomentCount; ++o) {
            int pa, pb;
            planesOf(o, pa, pb);
            s[o] += a[pa * n + ia] * b[pb * n + ib];
          }
        }
      }
    }
  }
  return out;
}

double overlapFloor(const CellParams& params, double zeroLagN) {
  // Apart from the calibrated exact rule, the floor is at least 8% of the zero-lag overlap:
  // zeroLagN = 1000 with minN = 12 gives 80.
  if (params.rule == CellRule::exact && params.calibrated) return params.minN;
  return std::max(params.minN, 0.08 * std::max(zeroLagN, 0.0));
}

double cellScore(const MomentSums& c, double zeroLagN, const CellParams& params) {
  const double n = c[0];
  // The overlap per correlation area; an area below 1 counts as 1.
  const double nEff = n / std::max(params.area, 1.0);
  const bool calibrated = params.rule == CellRule::exact && params.calibrated;
  if (n < overlapFloor(params, zeroLagN) || (calibrated && nEff <= 10)) return 0.0;
  if (params.rule == CellRule::e4) return copulaScore(c, kCopulaE4);
  if (params.rule == CellRule::lmax) return copulaScore(c, kCopulaLmax);

  // With 3 features, the fourth row and column stay zero in the cross terms and identity in the
  // Gram matrices below.
  const int nf = int(params.features);
  double muA[4] = {}, muB[4] = {}, cross[16] = {};
  for (int i = 0; i < nf; ++i) {
    muA[i] = c[1 + i] / n;
    muB[i] = c[5 + i] / n;
  }
  for (int i = 0; i < nf; ++i) {
    for (int j = 0; j < nf; ++j) cross[4 * i + j] = c[9 + 4 * i + j] / n - muA[i] * muB[j];
  }
  if (params.rule == CellRule::global) {
    double acc = 0;
    // All 16 entries are summed; entries beyond nf are zero and add nothing.
    for (double v : cross) acc += std::pow(std::clamp(v, -1.0, 1.0), 2);
    return n * acc;
  }
  // Identity padding lets the 4 × 4 Cholesky succeed when only 3 features are used.
  double ga[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  double gb[16];
  std::copy(ga, ga + 16, gb);
  double traceA = 0, traceB = 0;
  for (int i = 0; i < nf; ++i) {
    for (int j = 0; j < nf; ++j) {
      ga[4 * i + j] = c[25 + triK(i, j)] / n - muA[i] * muA[j];
      gb[4 * i + j] = c[35 + triK(i, j)] / n - muB[i] * muB[j];
    }
    traceA += ga[5 * i];
    traceB += gb[5 * i];
  }
  for (int i = 0; i < nf; ++i) {
    // The ridge is scaled by a quarter of the trace, with a floor of 1e-12, so a feature set with
    // zero variance still gets positive pivots.
    ga[5 * i] += params.ridge * std::max(traceA / 4, 1e-12);
    gb[5 * i] += params.ridge * std::max(traceB / 4, 1e-12);
  }
  double la[16], lb[16];
  // A failed factorisation scores the lag 0.
  if (!cholesky(ga, la) || !cholesky(gb, lb)) return 0.0;
  // ‖L_A⁻¹·C·L_B⁻ᵀ‖²: X = L_A⁻¹·C, then each row y of Y from L_B·yᵀ = xᵀ.
  double x[16];
  for (int j = 0; j < 4; ++j) {
    for (int i = 0; i < 4; ++i) {
      double s = cross[4 * i + j];
      for (int k = 0; k < i; ++k) s -= la[4 * i + k] * x[4 * k + j];
      x[4 * i + j] = s / la[5 * i];
    }
  }
  double acc = 0;
  for (int r = 0; r < 4; ++r) {
    double y[4];
    for (int i = 0; i < 4; ++i) {
      double s = x[4 * r + i];
      for (int k = 0; k < i; ++k) s -= lb[4 * i + k] * y[k];
      y[i] = s / lb[5 * i];
      // acc ends as the squared Frobenius norm of the whitened cross-covariance.
      acc += y[i] * y[i];
    }
  }
  double score = n * acc;
  if (calibrated) {
    const double q = nf;
    // v is capped just below q, so q − v stays positive.
    const double v = std::min(acc, q - 1e-4);
    // For example, q = 4, nEff = 50 and acc = 0.5 give f = 45/4 · 0.5/3.5 ≈ 1.607, which is then
    // turned to z with d1 = 16 and d2 = 180.
    const double f = (nEff - q - 1) / q * v / (q - v);
    score = std::max(fToZ(f, q * q, q * (nEff - q - 1)), 0.0);
  }
  // Any NaN score is reported as 0.
  return std::isnan(score) ? 0.0 : score;
}

}  // namespace pm::test
