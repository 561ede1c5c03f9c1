// The score formulas on the host, in f64: the SMI score of the 45 overlap moment
// sums with the coefficients the gradient kernels consume, and the copula scores
// e4 and lmax. smi.wgsl holds the f32 twins under the same names.
#pragma once

#include <cstdint>

namespace pm {

inline constexpr int kMomentCount = 45;
// Coefficients per pose and direction, and where their blocks start.
inline constexpr int kCoefCount = 102;
inline constexpr int kCoefW = 0;
inline constexpr int kCoefMuB = 16;
inline constexpr int kCoefM = 20;
inline constexpr int kCoefMuA = 36;
inline constexpr int kCoefG0 = 40;
inline constexpr int kCoefQ0 = 85;
inline constexpr int kCoefFlag = 101;
// Below this overlap weight a score is undefined (0).
inline constexpr double kMinOverlapWeight = 12.0;
inline constexpr double kRidgeFactor = 1e-4;

// The 45 weighted sums of one pose and direction, a the moving image's four
// features and b the fixed image's, w the pair weight:
//   0 n = Σw; 1..4 Σw·a_i; 5..8 Σw·b_j; 9..24 Σw·a_i·b_j at 9 + 4i + j;
//   25..34 Σw·a_i·a_j and 35..44 Σw·b_i·b_j, upper triangles (see triK).
struct MomentSums {
  double v[kMomentCount] = {};
  double& operator[](int k) { return v[k]; }
  double operator[](int k) const { return v[k]; }
};

// Index of the pair (i, j), i <= j, in an upper triangle listed row by row:
// (0,0) 0, (0,1) 1, (0,2) 2, (0,3) 3, (1,1) 4, ..., (3,3) 9.
constexpr int triK(int i, int j) {
  if (i > j) {
    const int t = i;
    i = j;
    j = t;
  }
  return 4 * i - i * (i + 1) / 2 + j;
}

// One pose and direction: the score, its overlap weight and the coefficients:
//   W (4x4), μ_B, M̂ (4x4), μ_A, g = ∂score/∂s_k (45), Q (4x4), flag.
// For a pixel pair (v_a, v_b) the score's derivative in v_a is
// 2·(W·(v_b − μ_B) − M̂·(v_a − μ_A)), plus g_1..4 when the flag is set; its
// derivative in the pair weight is Σ_k g_k·m_k(v_a, v_b).
struct CoefRecord {
  double score = 0;
  double n = 0;
  float coef[kCoefCount] = {};
};

// SMI: n·‖C_AB‖²_F (global) or n·‖L_A⁻¹·C_AB·L_B⁻ᵀ‖²_F with each side's own
// ridged overlap covariance (exact). Undefined (score 0, coefficients 0) below
// the minimum overlap weight, on a failed Cholesky or a non-finite score.
CoefRecord scoreFromMoments(const MomentSums& sums, bool exact);

// Copula modes as the score options carry them.
inline constexpr int kCopulaNone = 0;
inline constexpr int kCopulaE4 = 1;
inline constexpr int kCopulaLmax = 2;

// n·MI of the normal-score features, MI by the consistent E4 Edgeworth
// expansion (mode kCopulaE4) or the top canonical correlation of (z, z², z³)
// (any other mode); 0 when undefined.
double copulaScore(const MomentSums& sums, int mode);

// The whitened cross-covariance of the lmax score: L_A (lower Cholesky factor of
// the moving side's ridged 3x3 covariance) and S = Mw·Mwᵀ, Mw = L_A⁻¹·C·L_B⁻ᵀ.
struct LmaxParts {
  double la[9] = {};
  double s[9] = {};
  bool ok = false;
};
LmaxParts lmaxParts(const MomentSums& sums);

// Largest eigenvalue of a symmetric 3x3 (row-major), in closed form; unclamped.
double topEig3(const double s[9]);

// The copula score of the sums with generic coefficients: the score's central
// differences in the sums (flag set), and for lmax the Gauss-Newton weight of the
// top canonical pair. Coefficients stay 0 (flag 0) with `scoresOnly`, too little
// overlap or a score of exactly 0.
CoefRecord copulaFromMoments(const MomentSums& sums, int mode, bool scoresOnly);

}  // namespace pm
