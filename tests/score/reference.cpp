/*
 * Host-side f64 references that the GPU tests are checked against: test images (constant,
 * few-level, smooth, affine-mapped, with hot pixels), feature planes built from clamped z-scores,
 * a 256-bin rank, Sobel gradients and whitening, a cubic B-spline lattice displacement, the
 * weighted moment sums over the overlap of a posed moving image on a fixed image, and a pose step
 * by matrix exponential. zScores feeds both the features and binMargin, which smoothImage uses to
 * reject quantised images whose pixels sit near a bin edge. walkOverlap visits every accepted
 * fixed pixel and hands its weight and eight samples to sumsOver, which fills the sums.
 * referenceMoments and referenceMagnitudes differ only in whether each term is taken as is or by
 * magnitude.
 */
#include "reference.h"

#include <algorithm>
#include <cmath>

namespace pm::test {
namespace {

// z-scores of an image: population standard deviation, floored as the GPU does.
std::vector<double> zScores(const Image& image) {
  const size_t n = image.px.size();
  double sum = 0;
  for (float v : image.px) sum += v;
  double mean = sum / double(n);
  double squares = 0;
  for (float v : image.px) squares += (v - mean) * (v - mean);
  // Flooring the variance at 1e-12 keeps σ at least 1e-6, so a constant image gives finite
  // z-scores of 0 rather than a division by zero.
  double sigma = std::sqrt(std::max(squares / double(n), 1e-12));
  // Up to eight rounds: the values clamped to mean ± 5 σ give the next mean and σ,
  // until a round clamps nothing.
  for (int round = 0; round < 8; ++round) {
    double clamped = 0, shift = 0, spread = 0;
    for (float v : image.px) {
      const double c = std::clamp(double(v), mean - 5 * sigma, mean + 5 * sigma);
      // The float is promoted for the comparison, so this counts only values the clamp really
      // moved.
      clamped += c != v;
      // Sums are taken about the old mean: shift/n is how far the clamped mean moves, and spread/n
      // − shift² is the clamped variance about the new mean.
      shift += c - mean;
      spread += (c - mean) * (c - mean);
    }
    if (clamped == 0) break;
    shift /= double(n);
    mean += shift;
    sigma = std::sqrt(std::max(spread / double(n) - shift * shift, 1e-12));
  }
  std::vector<double> z(n);
  for (size_t i = 0; i < n; ++i) z[i] = (image.px[i] - mean) / std::max(sigma, 1e-8);
  return z;
}

// 32 bins per unit of z starting at z = −4: z = 0 gives 128, z = −4 gives 0, and any z of about
// 3.97 or more clamps to 255.
double binPosition(double z) { return std::clamp((z + 4.0) * 32.0, 0.0, 255.0); }

// Acklam's inverse normal distribution function, in f64.
double ndtri(double p) {
  // Keeps the logarithms of the tails finite for probabilities at or near 0 and 1.
  p = std::clamp(p, 1e-6, 1.0 - 1e-6);
  static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                             1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
  static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                             6.680131188771972e+01, -1.328068155288572e+01};
  static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                             -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
  static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                             3.754408661907416e+00};
  auto tail = [&](double q) {
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  };
  // The lower tail uses a rational function of √(−2 ln p), the upper tail the same by symmetry
  // with the sign flipped, and the central region a rational function of (p − 0.5)².
  if (p < 0.02425) return tail(std::sqrt(-2.0 * std::log(p)));
  if (p > 1.0 - 0.02425) return -tail(std::sqrt(-2.0 * std::log(1.0 - p)));
  const double q = p - 0.5, r = q * q;
  return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
         (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
}

// Integer coordinates are pixel centres and neighbours clamp to the edge; the lerp is written as a
// + (b − a)·t, equal to the weighted form up to rounding.
double bilinear(const float* plane, uint32_t w, uint32_t h, double fx, double fy) {
  const double x0 = std::floor(fx), y0 = std::floor(fy);
  auto at = [&](double x, double y) {
    const int xi = std::clamp(int(x), 0, int(w) - 1), yi = std::clamp(int(y), 0, int(h) - 1);
    return double(plane[size_t(yi) * w + xi]);
  };
  const double ax = fx - x0, ay = fy - y0;
  const double top = at(x0, y0) + (at(x0 + 1, y0) - at(x0, y0)) * ax;
  const double bottom = at(x0, y0 + 1) + (at(x0 + 1, y0 + 1) - at(x0, y0 + 1)) * ax;
  return top + (bottom - top) * ay;
}

// Rises from 0 at lo to 1 at lo + 2 and falls from 1 at hi − 2 to 0 at hi: v = lo + 1 gives 0.5,
// so samples fade out towards the border.
double ramp(double v, double lo, double hi) {
  return std::clamp((v - lo) / 2.0, 0.0, 1.0) * std::clamp((hi - v) / 2.0, 0.0, 1.0);
}

// Adjugate over determinant; nothing checks the determinant, so a singular matrix gives non-finite
// entries.
void inverse3(const double m[9], double out[9]) {
  const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
  out[0] = (m[4] * m[8] - m[5] * m[7]) / det;
  out[1] = (m[2] * m[7] - m[1] * m[8]) / det;
  out[2] = (m[1] * m[5] - m[2] * m[4]) / det;
  out[3] = (m[5] * m[6] - m[3] * m[8]) / det;
  out[4] = (m[0] * m[8] - m[2] * m[6]) / det;
  out[5] = (m[2] * m[3] - m[0] * m[5]) / det;
  out[6] = (m[3] * m[7] - m[4] * m[6]) / det;
  out[7] = (m[1] * m[6] - m[0] * m[7]) / det;
  out[8] = (m[0] * m[4] - m[1] * m[3]) / det;
}

// Poses act on 1-based pixel coordinates, hence the +1 going in and −1 coming out. A lattice on
// the moving side displaces after projection in moving coordinates; otherwise it displaces the
// fixed pixel before projection.
template <class Add>
void walkOverlap(const std::vector<float>& moving, uint32_t mw, uint32_t mh,
                 const std::vector<float>& fixed, uint32_t fw, uint32_t fh, const double pose[9],
                 const Lattice& lattice, const std::vector<float>* movingEdge,
                 const std::vector<float>* fixedEdge, Add add) {
  double hi[9];
  inverse3(pose, hi);
  const size_t mn = size_t(mw) * mh, fn = size_t(fw) * fh;
  for (uint32_t y = 0; y < fh; ++y) {
    for (uint32_t x = 0; x < fw; ++x) {
      double fx, fy;
      auto project = [&](double X, double Y, double& ox, double& oy) {
        const double qz = hi[6] * X + hi[7] * Y + hi[8];
        // Points that map to (near) infinity are skipped.
        if (std::fabs(qz) < 1e-8) return false;
        ox = (hi[0] * X + hi[1] * Y + hi[2]) / qz - 1;
        oy = (hi[3] * X + hi[4] * Y + hi[5]) / qz - 1;
        return true;
      };
      if (lattice.side >= 2 && lattice.onMoving) {
        double mx, my, dx, dy;
        if (!project(x + 1.0, y + 1.0, mx, my)) continue;
        splineDisplacement(lattice, mx, my, mw, mh, dx, dy);
        fx = mx + dx;
        fy = my + dy;
      } else {
        double dx = 0, dy = 0;
        if (lattice.side >= 2) splineDisplacement(lattice, x, y, fw, fh, dx, dy);
        if (!project(x + 1.0 + dx, y + 1.0 + dy, fx, fy)) continue;
      }
      // Written negated so that NaN coordinates are rejected as well; mw − 3.0 is a double, so
      // small widths cannot wrap around.
      if (!(fx >= 2 && fy >= 2 && fx <= mw - 3.0 && fy <= mh - 3.0)) continue;
      double weight = ramp(fx, 2, mw - 3.0) * ramp(fy, 2, mh - 3.0);
      const size_t t = size_t(y) * fw + x;
      // A non-null movingEdge requires a non-null fixedEdge, which is dereferenced unchecked.
      if (movingEdge) weight *= bilinear(movingEdge->data(), mw, mh, fx, fy) * (*fixedEdge)[t];
      // Skips zero weights (a sample exactly on the border ramps to 0) and NaN ones.
      if (!(weight > 0)) continue;
      double a[4], b[4];
      // The four feature planes lie one after another; the moving one is interpolated, the fixed
      // one read at its own pixel.
      for (int k = 0; k < 4; ++k) {
        a[k] = bilinear(moving.data() + k * mn, mw, mh, fx, fy);
        b[k] = fixed[k * fn + t];
      }
      add(weight, a, b);
    }
  }
}

template <class Term>
MomentSums sumsOver(const std::vector<float>& moving, uint32_t mw, uint32_t mh,
                    const std::vector<float>& fixed, uint32_t fw, uint32_t fh,
                    const double pose[9], const Lattice& lattice,
                    const std::vector<float>* movingEdge, const std::vector<float>* fixedEdge,
                    Term term) {
  // Layout: s[0] Σw, s[1..4] Σw·aᵢ, s[5..8] Σw·bᵢ, s[9..24] Σw·aᵢbⱼ with index 9 + 4i + j, then
  // s[25..34] and s[35..44] Σw·aᵢaⱼ and Σw·bᵢbⱼ for j ≥ i by triK, which is 45 sums in all.
  MomentSums s;
  walkOverlap(moving, mw, mh, fixed, fw, fh, pose, lattice, movingEdge, fixedEdge,
              [&](double w, const double a[4], const double b[4]) {
                s[0] += term(w);
                for (int i = 0; i < 4; ++i) {
                  s[1 + i] += term(w * a[i]);
                  s[5 + i] += term(w * b[i]);
                  for (int j = 0; j < 4; ++j) s[9 + 4 * i + j] += term(w * a[i] * b[j]);
                  for (int j = i; j < 4; ++j) {
                    s[25 + triK(i, j)] += term(w * a[i] * a[j]);
                    s[35 + triK(i, j)] += term(w * b[i] * b[j]);
                  }
                }
              });
  return s;
}

}  // namespace

Image constantImage(uint32_t w, uint32_t h, float value) {
  return Image{w, h, std::vector<float>(size_t(w) * h, value)};
}

// Columns in bands of 7 and rows in bands of 5 pick a level: x = 14, y = 5 gives (2 + 2) mod 5 =
// 4, so 0.93.
Image fewLevelImage(uint32_t w, uint32_t h) {
  static const float levels[] = {0.12f, 0.31f, 0.47f, 0.68f, 0.93f};
  Image image{w, h, std::vector<float>(size_t(w) * h)};
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) image.px[size_t(y) * w + x] = levels[(x / 7 + 2 * (y / 5)) % 5];
  }
  return image;
}

// Tries up to 200 phases 0.013 apart. With levels > 0 the values are rounded to that many steps
// and kept only if every pixel's bin position is more than 0.05 from a bin edge; after 200
// failures an empty Image comes back.
Image smoothImage(uint32_t w, uint32_t h, uint32_t levels, double phase) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const double offset = phase + 0.013 * attempt;
    Image image{w, h, std::vector<float>(size_t(w) * h)};
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        double v = 0.5 + 0.25 * std::sin(0.21 * x + 0.08 * y + offset) +
                   0.2 * std::cos(0.13 * y - 0.05 * x + 2 * offset) + 0.04 * std::sin(0.9 * x * 0.3);
        if (levels) v = std::round(v * levels) / levels;
        image.px[size_t(y) * w + x] = float(v);
      }
    }
    if (!levels || binMargin(image) > 0.05) return image;
  }
  return {};
}

Image affineOf(const Image& image, float a, float b) {
  Image out = image;
  for (float& v : out.px) v = a * v + b;
  return out;
}

Image withHotPixels(const Image& image, uint32_t count, float value) {
  Image out = image;
  // The positions come from a fixed multiplier times k + 1, modulo the pixel count, so they are
  // the same on every call.
  for (uint32_t k = 0; k < count; ++k) out.px[(2654435761u * (k + 1)) % out.px.size()] = value;
  return out;
}

double binMargin(const Image& image) {
  // 0.5 is the largest possible distance to the nearest integer, where bins change.
  double margin = 0.5;
  for (double z : zScores(image)) {
    const double p = (z + 4.0) * 32.0;
    if (p <= 0.0 || p >= 256.0) continue;  // the clamped tails hold whole bins
    margin = std::min(margin, std::fabs(p - std::round(p)));
  }
  return margin;
}

Features referenceFeatures(const Image& image, bool normalScores, int theme) {
  const uint32_t w = image.w, h = image.h;
  const size_t n = size_t(w) * h;
  const std::vector<double> z = zScores(image);
  std::vector<uint32_t> bin(n);
  double hist[256] = {};
  for (size_t i = 0; i < n; ++i) {
    bin[i] = uint32_t(binPosition(z[i]));
    hist[bin[i]] += 1;
  }
  double cdf[256], run = 0;
  for (int b = 0; b < 256; ++b) {
    cdf[b] = run;
    run += hist[b];
  }
  std::vector<double> r(n);
  // Midrank of the pixel's bin, scaled to (−1, 1): with every pixel in one bin, each gets (0 +
  // n/2)/n·2 − 1 = 0. The max guards an empty image.
  for (size_t i = 0; i < n; ++i) r[i] = (cdf[bin[i]] + 0.5 * hist[bin[i]]) / std::max(run, 1.0) * 2 - 1;

  auto rank = [&](int x, int y) {
    return r[size_t(std::clamp(y, 0, int(h) - 1)) * w + std::clamp(x, 0, int(w) - 1)];
  };
  Features f{w, h, std::vector<double>(4 * n), std::vector<double>(n)};
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const int xi = int(x), yi = int(y);
      // Sobel derivatives of the ranks, with edge-clamped neighbours.
      const double gx = -rank(xi - 1, yi - 1) + rank(xi + 1, yi - 1) - 2 * rank(xi - 1, yi) +
                        2 * rank(xi + 1, yi) - rank(xi - 1, yi + 1) + rank(xi + 1, yi + 1);
      const double gy = -rank(xi - 1, yi - 1) - 2 * rank(xi, yi - 1) - rank(xi + 1, yi - 1) +
                        rank(xi - 1, yi + 1) + 2 * rank(xi, yi + 1) + rank(xi + 1, yi + 1);
      const double g = std::sqrt(gx * gx + gy * gy);
      const size_t i = size_t(y) * w + x;
      const double v = rank(xi, yi);
      double planes[4];
      // The normal-score path turns each rank into a standard normal quantile and keeps its first
      // four powers unwhitened; otherwise the planes are rank, rank², gradient magnitude and a
      // theme-chosen fourth (a 4-neighbour Laplacian for theme 0, rank³ for theme 2, else zero).
      // edge holds the gradient magnitude on both paths.
      if (normalScores) {
        const double q = ndtri(0.5 * (v + 1));
        planes[0] = q;
        planes[1] = q * q;
        planes[2] = q * q * q;
        planes[3] = q * q * q * q;
      } else {
        planes[0] = v;
        planes[1] = v * v;
        planes[2] = g;
        planes[3] = theme == 0   ? rank(xi - 1, yi) + rank(xi + 1, yi) + rank(xi, yi - 1) +
                                     rank(xi, yi + 1) - 4 * v
                    : theme == 2 ? v * v * v
                                 : 0.0;
      }
      for (int k = 0; k < 4; ++k) f.planes[k * n + i] = planes[k];
      f.edge[i] = g;
    }
  }
  if (normalScores) return f;

  // Whitening by the inverse Cholesky factor of the ridged covariance.
  double mu[4] = {}, g[16] = {};
  for (int k = 0; k < 4; ++k) {
    for (size_t i = 0; i < n; ++i) mu[k] += f.planes[k * n + i];
    mu[k] /= double(n);
  }
  for (int a = 0; a < 4; ++a) {
    for (int b = 0; b < 4; ++b) {
      double s = 0;
      for (size_t i = 0; i < n; ++i) s += f.planes[a * n + i] * f.planes[b * n + i];
      g[4 * a + b] = s / double(n) - mu[a] * mu[b];
    }
  }
  // A ridge of 1e-4 times the mean variance on the diagonal keeps the Cholesky factor invertible
  // even when a plane is constant, as the zero fourth plane is.
  const double ridge = 1e-4 * std::max((g[0] + g[5] + g[10] + g[15]) / 4, 1e-12);
  for (int k = 0; k < 4; ++k) g[5 * k] += ridge;
  double l[16] = {};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j <= i; ++j) {
      double s = g[4 * i + j];
      for (int k = 0; k < j; ++k) s -= l[4 * i + k] * l[4 * j + k];
      // Cholesky G = L·Lᵀ row by row, with the diagonal floored so its square root stays real.
      l[4 * i + j] = i == j ? std::sqrt(std::max(s, 1e-12)) : s / l[4 * j + j];
    }
  }
  double x[16] = {};
  // Forward substitution column by column gives x = L⁻¹; each pixel's centred planes become L⁻¹(p
  // − μ), whose covariance is the identity less the ridge's share.
  for (int c = 0; c < 4; ++c) {
    for (int i = 0; i < 4; ++i) {
      double s = i == c ? 1 : 0;
      for (int k = 0; k < i; ++k) s -= l[4 * i + k] * x[4 * k + c];
      x[4 * i + c] = s / l[4 * i + i];
    }
  }
  for (size_t i = 0; i < n; ++i) {
    double d[4];
    for (int k = 0; k < 4; ++k) d[k] = f.planes[k * n + i] - mu[k];
    for (int k = 0; k < 4; ++k) {
      f.planes[k * n + i] = x[4 * k] * d[0] + x[4 * k + 1] * d[1] + x[4 * k + 2] * d[2] + x[4 * k + 3] * d[3];
    }
  }
  return f;
}

// Uniform cubic B-spline over a g × g grid of control points spanning [0, rw − 1] × [0, rh − 1],
// with values in units of half the image size. Points outside the image get no displacement. With
// g = 5 and rw = 101, x = 50 gives su = 2, t = 0, and weights 1/6, 4/6, 1/6, 0 on control columns
// 1 to 4.
void splineDisplacement(const Lattice& lattice, double x, double y, uint32_t rw, uint32_t rh,
                        double& dx, double& dy) {
  dx = dy = 0;
  const uint32_t g = lattice.side;
  if (g < 2 || x < 0 || y < 0 || x > rw - 1.0 || y > rh - 1.0) return;
  // The max keeps a 1-pixel side from dividing by zero.
  const double su = x / (std::max(rw - 1.0, 1.0) / (g - 1)), sv = y / (std::max(rh - 1.0, 1.0) / (g - 1));
  const double iu = std::floor(su), iv = std::floor(sv);
  auto weights = [](double t, double out[4]) {
    t = std::clamp(t, 0.0, 1.0);
    out[0] = (1 - t) * (1 - t) * (1 - t) / 6;
    out[1] = (3 * t * t * t - 6 * t * t + 4) / 6;
    out[2] = (-3 * t * t * t + 3 * t * t + 3 * t + 1) / 6;
    out[3] = t * t * t / 6;
  };
  double bu[4], bv[4];
  weights(su - iu, bu);
  weights(sv - iv, bv);
  for (int jj = 0; jj < 4; ++jj) {
    // Control indices clamp at the grid edge, so the border points are repeated.
    const int j = std::clamp(int(iv) - 1 + jj, 0, int(g) - 1);
    for (int ii = 0; ii < 4; ++ii) {
      const int i = std::clamp(int(iu) - 1 + ii, 0, int(g) - 1);
      const size_t k = 2 * (size_t(j) * g + i);
      dx += bu[ii] * bv[jj] * lattice.values[k] * std::max(rw, 1u) / 2.0;
      dy += bu[ii] * bv[jj] * lattice.values[k + 1] * std::max(rh, 1u) / 2.0;
    }
  }
}

MomentSums referenceMoments(const std::vector<float>& moving, uint32_t mw, uint32_t mh,
                            const std::vector<float>& fixed, uint32_t fw, uint32_t fh,
                            const double pose[9], const Lattice& lattice,
                            const std::vector<float>* movingEdge,
                            const std::vector<float>* fixedEdge) {
  return sumsOver(moving, mw, mh, fixed, fw, fh, pose, lattice, movingEdge, fixedEdge,
                  [](double v) { return v; });
}

MomentSums referenceMagnitudes(const std::vector<float>& moving, uint32_t mw, uint32_t mh,
                               const std::vector<float>& fixed, uint32_t fw, uint32_t fh,
                               const double pose[9], const Lattice& lattice,
                               const std::vector<float>* movingEdge,
                               const std::vector<float>* fixedEdge) {
  return sumsOver(moving, mw, mh, fixed, fw, fh, pose, lattice, movingEdge, fixedEdge,
                  [](double v) { return std::fabs(v); });
}

// x[2] enters antisymmetrically as a rotation, x[3] as a scale, x[4] and x[5] as traceless
// stretches, x[0] and x[1] as translation, and x[6] and x[7] as perspective terms. For a
// homography the scale is split so the generator's trace is 0.
void stepPose(const double pose[9], const double x[8], bool homography, uint32_t w, uint32_t h,
              double out[9]) {
  // Goes through a temporary, so the output may alias either input, as mul(term, a, term) and
  // mul(out, n, out) need.
  auto mul = [](const double a[9], const double b[9], double o[9]) {
    double t[9];
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) t[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
    }
    std::copy(t, t + 9, o);
  };
  const double iso = homography ? x[3] / 3 : x[3];
  const double a[9] = {iso + x[4], x[5] - x[2], x[0], x[5] + x[2], iso - x[4], x[1],
                       homography ? x[6] : 0.0, homography ? x[7] : 0.0, homography ? -2 * iso : 0.0};
  // exp by its Taylor series; the steps of the tests are small.
  double e[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, term[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (int k = 1; k < 20; ++k) {
    mul(term, a, term);
    for (double& v : term) v /= k;
    for (int i = 0; i < 9; ++i) e[i] += term[i];
  }
  const double fw = w, fh = h;
  // n maps the 1-based pixel range onto about ±1 with the image centre at 0; the step is applied
  // in those coordinates (nInverse·exp(A)·n) before the old pose, then scaled so out[8] is 1.
  const double n[9] = {2 / fw, 0, -(fw + 1) / fw, 0, 2 / fh, -(fh + 1) / fh, 0, 0, 1};
  const double nInverse[9] = {fw / 2, 0, (fw + 1) / 2, 0, fh / 2, (fh + 1) / 2, 0, 0, 1};
  mul(nInverse, e, out);
  mul(out, n, out);
  mul(out, pose, out);
  for (int i = 0; i < 9; ++i) out[i] /= out[8];
}

}  // namespace pm::test
