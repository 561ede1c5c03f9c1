// The host score formulas on moment sums made in the test: Euler's identity of
// the coefficients, their agreement with numerical derivatives, the copula scores
// on moments whose mutual information is known, symmetry under swapping the two
// images, and the undefined cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "score/moments.h"

namespace pm {
namespace {

// A small deterministic generator, so that fixtures are the same on every run.
struct Lcg {
  uint64_t state;
  double uniform() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return double(state >> 11) * (1.0 / 9007199254740992.0);
  }
  double normal() {
    const double u1 = std::max(uniform(), 1e-300), u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }
};

struct Sample {
  double w;
  double a[4];
  double b[4];
};

MomentSums sumsOf(const std::vector<Sample>& samples) {
  MomentSums s;
  for (const Sample& p : samples) {
    s[0] += p.w;
    for (int i = 0; i < 4; ++i) {
      s[1 + i] += p.w * p.a[i];
      s[5 + i] += p.w * p.b[i];
      for (int j = 0; j < 4; ++j) s[9 + 4 * i + j] += p.w * p.a[i] * p.b[j];
      for (int j = i; j < 4; ++j) {
        s[25 + triK(i, j)] += p.w * p.a[i] * p.a[j];
        s[35 + triK(i, j)] += p.w * p.b[i] * p.b[j];
      }
    }
  }
  return s;
}

// Four dependent, differently scaled rank-like features per side.
std::vector<Sample> rankLikeSamples(uint64_t seed, int count) {
  Lcg rng{seed};
  std::vector<Sample> samples(count);
  for (Sample& p : samples) {
    const double x = rng.uniform() * 2 - 1;
    const double y = 0.6 * x + 0.4 * (rng.uniform() * 2 - 1);
    p.w = 0.25 + rng.uniform();
    const double a[4] = {x, x * x, std::fabs(x - 0.3) + 0.1 * rng.normal(), 0.3 * rng.normal()};
    const double b[4] = {y, y * y - 0.2 * y, 0.5 * std::fabs(y) + 0.1 * rng.normal(),
                         x * y + 0.2 * rng.normal()};
    std::copy(a, a + 4, p.a);
    std::copy(b, b + 4, p.b);
  }
  return samples;
}

// The copula features z, z², z³, z⁴ of a dependent, skewed pair.
std::vector<Sample> powerSamples(uint64_t seed, int count, double coupling) {
  Lcg rng{seed};
  std::vector<Sample> samples(count);
  for (Sample& p : samples) {
    const double x = rng.normal();
    const double y = coupling * (x + 0.3 * x * x) + rng.normal();
    p.w = 1.0;
    double xp = 1, yp = 1;
    for (int i = 0; i < 4; ++i) {
      xp *= x;
      yp *= y;
      p.a[i] = xp;
      p.b[i] = yp;
    }
  }
  return samples;
}

MomentSums swapSides(const MomentSums& s) {
  MomentSums t;
  t[0] = s[0];
  for (int i = 0; i < 4; ++i) {
    t[1 + i] = s[5 + i];
    t[5 + i] = s[1 + i];
    for (int j = 0; j < 4; ++j) t[9 + 4 * i + j] = s[9 + 4 * j + i];
  }
  for (int k = 0; k < 10; ++k) {
    t[25 + k] = s[35 + k];
    t[35 + k] = s[25 + k];
  }
  return t;
}

// The score of every metric as one function of the sums.
struct Metric {
  const char* name;
  std::function<CoefRecord(const MomentSums&)> coefficients;
  bool copula;
};

std::vector<Metric> metrics() {
  return {
      {"smi global", [](const MomentSums& s) { return scoreFromMoments(s, false); }, false},
      {"smi exact", [](const MomentSums& s) { return scoreFromMoments(s, true); }, false},
      {"e4", [](const MomentSums& s) { return copulaFromMoments(s, kCopulaE4, false); }, true},
      {"lmax", [](const MomentSums& s) { return copulaFromMoments(s, kCopulaLmax, false); }, true},
  };
}

MomentSums fixtureFor(const Metric& metric, uint64_t seed) {
  return metric.copula ? sumsOf(powerSamples(seed, 400, 0.7)) : sumsOf(rankLikeSamples(seed, 400));
}

TEST(ScoreCoefficients, ReproduceTheScoreAndItsDerivatives) {
  for (const Metric& metric : metrics()) {
    SCOPED_TRACE(metric.name);
    const MomentSums sums = fixtureFor(metric, 7);
    const CoefRecord record = metric.coefficients(sums);
    ASSERT_GT(record.score, 1.0);
    EXPECT_EQ(record.n, sums[0]);
    EXPECT_EQ(record.coef[kCoefFlag], metric.copula ? 1.0f : 0.0f);

    // The score is homogeneous of degree 1 in the sums, so Σ g_k·s_k = score.
    // The coefficients are f32: the identity holds to f32 rounding of each term.
    double euler = 0, magnitude = 0;
    for (int k = 0; k < kMomentCount; ++k) {
      euler += double(record.coef[kCoefG0 + k]) * sums[k];
      magnitude += std::fabs(double(record.coef[kCoefG0 + k]) * sums[k]);
    }
    EXPECT_NEAR(euler, record.score, 1e-6 * magnitude);

    // Each g_k is the score's derivative in sum k. The exact form's ridges are
    // treated as constants by the analytic coefficients, a 1e-4 relative effect.
    for (int k = 0; k < kMomentCount; ++k) {
      const double h = 1e-6 * std::max(std::fabs(sums[k]), 1e-3 * sums[0]);
      MomentSums up = sums, down = sums;
      up[k] += h;
      down[k] -= h;
      const double numeric = (metric.coefficients(up).score - metric.coefficients(down).score) / (2 * h);
      const double scale = std::fabs(record.score) / std::max(std::fabs(sums[k]), 1e-3 * sums[0]);
      EXPECT_NEAR(record.coef[kCoefG0 + k], numeric, 2e-3 * scale + 1e-4 * std::fabs(numeric))
          << "sum " << k;
    }

    // Scaling every sum (all weights) scales the score and keeps the coefficients.
    MomentSums scaled = sums;
    for (int k = 0; k < kMomentCount; ++k) scaled[k] *= 3.0;
    const CoefRecord scaledRecord = metric.coefficients(scaled);
    EXPECT_NEAR(scaledRecord.score, 3.0 * record.score, 1e-9 * std::fabs(record.score));
    for (int k = 0; k < kCoefCount; ++k) {
      EXPECT_NEAR(scaledRecord.coef[k], record.coef[k], 2e-3 * (std::fabs(record.coef[k]) + 1e-6))
          << "coefficient " << k;
    }
  }
}

// The per-pixel derivative the gradient kernels form from W, μ, M̂ (and g_1..4 for
// the generic records) equals Σ_k g_k·∂m_k/∂v_a, the chain rule through the sums.
TEST(ScoreCoefficients, PixelDerivativeMatchesTheSums) {
  const double va[4] = {0.3, -0.7, 1.1, 0.25}, vb[4] = {-0.4, 0.9, 0.2, -1.3};
  for (const Metric& metric : metrics()) {
    SCOPED_TRACE(metric.name);
    const CoefRecord r = metric.coefficients(fixtureFor(metric, 11));
    const float* c = r.coef;
    for (int i = 0; i < 4; ++i) {
      double kernel = 0;
      for (int j = 0; j < 4; ++j) {
        kernel += 2.0 * c[kCoefW + 4 * i + j] * (vb[j] - c[kCoefMuB + j]) -
                  2.0 * c[kCoefM + 4 * i + j] * (va[j] - c[kCoefMuA + j]);
      }
      if (c[kCoefFlag] > 0.5f) kernel += c[kCoefG0 + 1 + i];

      const float* g = c + kCoefG0;
      double chain = g[1 + i];
      for (int j = 0; j < 4; ++j) {
        chain += g[9 + 4 * i + j] * vb[j];
        chain += g[25 + triK(i, j)] * va[j] * (i == j ? 2.0 : 1.0);
      }
      EXPECT_NEAR(kernel, chain, 1e-4 * (std::fabs(chain) + 1.0)) << "feature " << i;
    }
  }
}

TEST(ScoreCoefficients, GlobalFormLayout) {
  const MomentSums sums = sumsOf(rankLikeSamples(3, 200));
  const CoefRecord r = scoreFromMoments(sums, false);
  const double n = sums[0];
  double c[16];
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      c[4 * i + j] = sums[9 + 4 * i + j] / n - (sums[1 + i] / n) * (sums[5 + j] / n);
    }
  }
  double frobenius = 0;
  for (double v : c) frobenius += v * v;
  EXPECT_NEAR(r.score, n * frobenius, 1e-12 * r.score);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      double ccT = 0;
      for (int k = 0; k < 4; ++k) ccT += c[4 * i + k] * c[4 * j + k];
      EXPECT_FLOAT_EQ(r.coef[kCoefQ0 + 4 * i + j], float(ccT));
      EXPECT_FLOAT_EQ(r.coef[kCoefW + 4 * i + j], float(c[4 * i + j]));
      EXPECT_EQ(r.coef[kCoefM + 4 * i + j], 0.0f);
    }
  }
  for (int k = 25; k < kMomentCount; ++k) EXPECT_EQ(r.coef[kCoefG0 + k], 0.0f);
}

TEST(ScoreCoefficients, ExactFormOfIdenticalFeaturesIsJustBelowFourN) {
  std::vector<Sample> samples = rankLikeSamples(5, 300);
  for (Sample& p : samples) std::copy(p.a, p.a + 4, p.b);
  const MomentSums sums = sumsOf(samples);
  const CoefRecord r = scoreFromMoments(sums, true);
  EXPECT_LT(r.score, 4.0 * sums[0]);
  EXPECT_GT(r.score, 3.99 * sums[0]);
}

TEST(ScoreCoefficients, UndefinedCases) {
  const MomentSums base = sumsOf(rankLikeSamples(9, 100));
  struct Case {
    const char* name;
    double n;
    bool defined;
  };
  const Case cases[] = {{"n just below 12", 11.99, false},
                        {"n exactly 12", 12.0, true},
                        {"n NaN", std::nan(""), false},
                        {"n negative", -50.0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The other sums are rescaled with n so that the means stay the same.
    MomentSums s = base;
    for (int k = 1; k < kMomentCount; ++k) s[k] = base[k] / base[0] * (std::isnan(c.n) ? 1.0 : c.n);
    s[0] = c.n;
    for (const Metric& metric : metrics()) {
      SCOPED_TRACE(metric.name);
      const CoefRecord r = metric.coefficients(s);
      if (c.defined) {
        EXPECT_NE(r.score, 0.0);
        continue;
      }
      EXPECT_EQ(r.score, 0.0);
      EXPECT_TRUE(std::isnan(c.n) ? std::isnan(r.n) : r.n == c.n);
      for (float v : r.coef) EXPECT_EQ(v, 0.0f);
    }
  }

  // A moving side constant inside the overlap: the exact form's covariance is
  // singular beyond the ridge's reach for e4, which needs a positive variance.
  std::vector<Sample> flat = powerSamples(4, 200, 0.5);
  for (Sample& p : flat) std::fill(p.a, p.a + 4, 0.0);
  const CoefRecord e4 = copulaFromMoments(sumsOf(flat), kCopulaE4, false);
  EXPECT_EQ(e4.score, 0.0);
  EXPECT_EQ(e4.coef[kCoefFlag], 0.0f);

  // |ρ| = 1: the two sides are the same variable.
  std::vector<Sample> same = powerSamples(4, 200, 0.5);
  for (Sample& p : same) std::copy(p.a, p.a + 4, p.b);
  EXPECT_EQ(copulaScore(sumsOf(same), kCopulaE4), 0.0);
  // lmax clamps λ² below 1 instead: at most n·(−½·log(1e-6)).
  const double lmax = copulaScore(sumsOf(same), kCopulaLmax);
  EXPECT_GT(lmax, 0.0);
  EXPECT_LE(lmax, 200 * -0.5 * std::log(1.0 - 0.999999) * (1 + 1e-12));
}

// E[X^p·Y^q] of a standard bivariate normal with correlation ρ, by writing
// Y = ρX + √(1−ρ²)·Z with Z independent of X.
double gaussianMoment(int p, int q, double rho) {
  auto normalMoment = [](int k) {
    if (k % 2) return 0.0;
    double v = 1;
    for (int i = k - 1; i > 0; i -= 2) v *= i;
    return v;
  };
  const double s = std::sqrt(1 - rho * rho);
  double sum = 0;
  for (int j = 0; j <= q; ++j) {
    double binom = 1;
    for (int t = 0; t < j; ++t) binom = binom * (q - t) / (t + 1);
    sum += binom * std::pow(rho, j) * std::pow(s, q - j) * normalMoment(p + j) * normalMoment(q - j);
  }
  return sum;
}

MomentSums sumsFromMoments(double n, const std::function<double(int, int)>& moment) {
  MomentSums s;
  s[0] = n;
  for (int i = 0; i < 4; ++i) {
    s[1 + i] = n * moment(i + 1, 0);
    s[5 + i] = n * moment(0, i + 1);
    for (int j = 0; j < 4; ++j) s[9 + 4 * i + j] = n * moment(i + 1, j + 1);
    for (int j = i; j < 4; ++j) {
      s[25 + triK(i, j)] = n * moment(i + j + 2, 0);
      s[35 + triK(i, j)] = n * moment(0, i + j + 2);
    }
  }
  return s;
}

TEST(CopulaScores, KnownMutualInformation) {
  const double n = 1000;
  for (double rho : {-0.8, -0.3, 0.0, 0.2, 0.5, 0.9}) {
    SCOPED_TRACE(rho);
    const MomentSums gaussian = sumsFromMoments(n, [rho](int p, int q) { return gaussianMoment(p, q, rho); });
    // All higher cumulants vanish, so E4 is exact.
    EXPECT_NEAR(copulaScore(gaussian, kCopulaE4), n * -0.5 * std::log(1 - rho * rho), 1e-8 * n);
  }

  // Independent sides with skewed, heavy-tailed marginals: E[x^p y^q] = E[x^p]·E[y^q].
  auto xMoment = [](int p) { return std::pow(0.7, p) + 0.1 * p * p; };
  auto yMoment = [](int q) { return q == 0 ? 1.0 : 1.0 / (q + 1.0) + 0.05 * q; };
  const MomentSums independent =
      sumsFromMoments(n, [&](int p, int q) { return (p ? xMoment(p) : 1.0) * yMoment(q); });
  EXPECT_NEAR(copulaScore(independent, kCopulaE4), 0.0, 1e-8 * n);
  EXPECT_NEAR(copulaScore(independent, kCopulaLmax), 0.0, 1e-8 * n);
}

TEST(CopulaScores, SwappingTheImagesChangesNoScore) {
  for (const Metric& metric : metrics()) {
    for (uint64_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(metric.name);
      const MomentSums sums = fixtureFor(metric, seed);
      const double forward = metric.coefficients(sums).score;
      const double swapped = metric.coefficients(swapSides(sums)).score;
      ASSERT_GT(forward, 0.0);
      EXPECT_NEAR(swapped, forward, 1e-9 * forward);
    }
  }
}

// Squared canonical correlations, independently: the largest eigenvalue of
// Σ_A⁻¹·C·Σ_B⁻¹·Cᵀ by Gauss-Jordan inverses and power iteration.
double topCanonicalCorrelation2(const MomentSums& s) {
  const double n = s[0];
  double sa[3][3], sb[3][3], c[3][3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      sa[i][j] = s[25 + triK(i, j)] / n - s[1 + i] / n * s[1 + j] / n;
      sb[i][j] = s[35 + triK(i, j)] / n - s[5 + i] / n * s[5 + j] / n;
      c[i][j] = s[9 + 4 * i + j] / n - s[1 + i] / n * s[5 + j] / n;
    }
    sa[i][i] *= 1.0001;  // the score's relative ridge
    sb[i][i] *= 1.0001;
  }
  auto inverse = [](double m[3][3], double out[3][3]) {
    double a[3][6];
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        a[i][j] = m[i][j];
        a[i][3 + j] = i == j;
      }
    }
    for (int col = 0; col < 3; ++col) {
      int pivot = col;
      for (int r = col + 1; r < 3; ++r) {
        if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
      }
      for (int j = 0; j < 6; ++j) std::swap(a[col][j], a[pivot][j]);
      const double d = a[col][col];
      for (int j = 0; j < 6; ++j) a[col][j] /= d;
      for (int r = 0; r < 3; ++r) {
        if (r == col) continue;
        const double f = a[r][col];
        for (int j = 0; j < 6; ++j) a[r][j] -= f * a[col][j];
      }
    }
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) out[i][j] = a[i][3 + j];
    }
  };
  double ia[3][3], ib[3][3];
  inverse(sa, ia);
  inverse(sb, ib);
  double m[3][3] = {};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 3; ++k) {
        for (int l = 0; l < 3; ++l) {
          for (int t = 0; t < 3; ++t) m[i][j] += ia[i][k] * c[k][l] * ib[l][t] * c[j][t];
        }
      }
    }
  }
  double v[3] = {1, 0.5, 0.25}, lambda = 0;
  for (int it = 0; it < 2000; ++it) {
    double next[3] = {};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) next[i] += m[i][j] * v[j];
    }
    lambda = std::sqrt(next[0] * next[0] + next[1] * next[1] + next[2] * next[2]);
    for (int i = 0; i < 3; ++i) v[i] = next[i] / lambda;
  }
  return lambda;
}

TEST(CopulaScores, LmaxIsTheTopCanonicalCorrelation) {
  for (double coupling : {0.1, 0.5, 1.5}) {
    SCOPED_TRACE(coupling);
    const MomentSums sums = sumsOf(powerSamples(21, 500, coupling));
    const double lambda2 = topCanonicalCorrelation2(sums);
    EXPECT_NEAR(copulaScore(sums, kCopulaLmax), sums[0] * -0.5 * std::log(1 - lambda2),
                1e-7 * sums[0]);

    // The weight is c·a·aᵀ with a normalised in the moving covariance, so
    // trace(Q·Σ_A) = c = λ²/(2(1 − λ²)).
    const CoefRecord r = copulaFromMoments(sums, kCopulaLmax, false);
    const double n = sums[0];
    double traceQSigma = 0;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        double sigma = sums[25 + triK(i, j)] / n - sums[1 + i] / n * sums[1 + j] / n;
        if (i == j) sigma *= 1.0001;
        traceQSigma += r.coef[kCoefQ0 + 4 * i + j] * sigma;
      }
    }
    EXPECT_NEAR(traceQSigma, lambda2 / (2 * (1 - lambda2)), 1e-5 * (1 + traceQSigma));
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(r.coef[kCoefQ0 + 4 * 3 + k], 0.0f);
      EXPECT_EQ(r.coef[kCoefQ0 + 4 * k + 3], 0.0f);
    }
  }

  // e4 reads only the first 25 sums; its derivatives in the others are 0.
  const CoefRecord e4 = copulaFromMoments(sumsOf(powerSamples(22, 300, 0.8)), kCopulaE4, false);
  for (int k = 25; k < kMomentCount; ++k) EXPECT_EQ(e4.coef[kCoefG0 + k], 0.0f);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(e4.coef[kCoefQ0 + k], 0.0f);
}

TEST(CopulaScores, TopEigenvalue) {
  // A rotated diagonal matrix, and the repeated-eigenvalue case.
  const double c = std::cos(0.7), s = std::sin(0.7);
  const double r[9] = {c, -s, 0, s * 0.6, c * 0.6, -0.8, s * 0.8, c * 0.8, 0.6};
  struct Case {
    double eig[3];
  };
  for (Case k : {Case{{0.9, 0.2, 0.05}}, Case{{0.1, 0.7, 0.7}}, Case{{0.4, 0.4, 0.4}}}) {
    double m[9] = {};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        for (int t = 0; t < 3; ++t) m[3 * i + j] += r[3 * i + t] * k.eig[t] * r[3 * j + t];
      }
    }
    EXPECT_NEAR(topEig3(m), *std::max_element(k.eig, k.eig + 3), 1e-7);
  }
}

TEST(CopulaScores, ScoresOnlyLeavesCoefficientsEmpty) {
  const MomentSums sums = sumsOf(powerSamples(8, 200, 0.9));
  for (int mode : {kCopulaE4, kCopulaLmax}) {
    const CoefRecord r = copulaFromMoments(sums, mode, true);
    EXPECT_EQ(r.score, copulaScore(sums, mode));
    for (float v : r.coef) EXPECT_EQ(v, 0.0f);
  }
}

}  // namespace
}  // namespace pm
