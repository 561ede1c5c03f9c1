/*
 * Judges a row-major pose from moving to fixed pixels against limits, returning the code of the
 * first rule it breaks, in this order: finite entries, one sign of the projective denominator at
 * the four image corners (folding), a determinant of that same sign (mirroring), the local scale
 * at the image centre, the ratio of its singular values there (stretch), and the spread of local
 * scale over the corners (perspective). Limits pass through scaleRange and atLeastOne, so NaN or
 * out-of-range settings take usable values.
 */
#include "features/fit_check.h"

#include <algorithm>
#include <cmath>

#include "core/settings.h"

namespace pm {
namespace {

struct SingularValues {
  double s1;  // larger
  double s2;  // smaller
};

// Singular values of the Jacobian of the projective map at (x, y).
SingularValues localSingularValues(const double h[9], double x, double y) {
  double w = h[6] * x + h[7] * y + h[8];
  double u = (h[0] * x + h[1] * y + h[2]) / w;
  double v = (h[3] * x + h[4] * y + h[5]) / w;
  double j00 = (h[0] - u * h[6]) / w, j01 = (h[1] - u * h[7]) / w;
  double j10 = (h[3] - v * h[6]) / w, j11 = (h[4] - v * h[7]) / w;
  // F is the squared Frobenius norm s1² + s2² and D is s1·s2, so s1² and s2² are the roots (F ± G)
  // / 2 of t² − F·t + D²; the max with 0 absorbs rounding. For the identity F = 2, D = 1, G = 0
  // and both values are 1.
  double F = j00 * j00 + j01 * j01 + j10 * j10 + j11 * j11;
  double D = std::fabs(j00 * j11 - j01 * j10);
  double G = std::sqrt(std::max(F * F - 4 * D * D, 0.0));
  return {std::sqrt((F + G) / 2), std::sqrt(std::max((F - G) / 2, 0.0))};
}

double localScale(const double h[9], double x, double y) {
  SingularValues s = localSingularValues(h, x, y);
  // The geometric mean of the singular values, the square root of |det J|: 2 for a uniform scaling
  // by 2, 1 for any rotation.
  return std::sqrt(s.s1 * s.s2);
}

// std::max would keep a NaN limit; a NaN or anything below 1 becomes 1.
double atLeastOne(double value) { return value >= 1 ? value : 1; }

}  // namespace

ScaleRange scaleRange(double scale_lo, double scale_hi) {
  // Comparisons written so that a NaN takes the default.
  const double lo = scale_lo > 0 ? std::max(scale_lo, 1e-4) : 0.2;
  const double hi = scale_hi > 0 ? scale_hi : 5.0;
  // hi is raised to lo, so scaleRange(0, 0.1) gives lo = hi = 0.2.
  return ScaleRange{lo, std::max(hi, lo)};
}

FitLimits makeFitLimits(uint32_t movingWidth, uint32_t movingHeight, double scale_lo,
                        double scale_hi, double max_aniso, double max_persp) {
  FitLimits limits;
  limits.W = static_cast<double>(std::max<uint32_t>(movingWidth, 2));
  limits.H = static_cast<double>(std::max<uint32_t>(movingHeight, 2));
  // A NaN or 0 limit would fail every pose.
  const ScaleRange scales = scaleRange(scale_lo, scale_hi);
  limits.scale_lo = scales.lo;
  limits.scale_hi = scales.hi;
  limits.max_aniso = atLeastOne(max_aniso);
  limits.max_persp = atLeastOne(max_persp);
  return limits;
}

FitLimits fitLimitsFromSettings(const Settings& settings, uint32_t movingWidth,
                                uint32_t movingHeight) {
  return makeFitLimits(movingWidth, movingHeight, settings.scale_lo, settings.scale_hi,
                       settings.max_aniso, settings.max_persp);
}

uint32_t checkFit(const double h[9], const FitLimits& limits) {
  for (int i = 0; i < 9; ++i)
    if (!std::isfinite(h[i])) return kFitNotFinite;

  const double W = limits.W, H = limits.H;
  const double corners[4][2] = {{1, 1}, {W, 1}, {W, H}, {1, H}};
  double dmin = 0, dmax = 0;
  for (int c = 0; c < 4; ++c) {
    double d = h[6] * corners[c][0] + h[7] * corners[c][1] + h[8];
    if (c == 0 || d < dmin) dmin = d;
    if (c == 0 || d > dmax) dmax = d;
  }
  // w is linear in x and y, so one strict sign at all four corners keeps it non-zero over the
  // whole rectangle; the negated test also rejects NaN.
  if (!(dmin * dmax > 0)) return kFitFolds;
  // Same sign, but one corner's denominator is tiny against another's: the horizon nearly touches
  // the image.
  if (std::min(std::fabs(dmin), std::fabs(dmax)) < 1e-9 * std::max(std::fabs(dmin), std::fabs(dmax)))
    return kFitFolds;

  double det = h[0] * (h[4] * h[8] - h[5] * h[7]) - h[1] * (h[3] * h[8] - h[5] * h[6]) +
               h[2] * (h[3] * h[7] - h[4] * h[6]);
  // Orientation is judged relative to the sign of w; for an affine pose (last row 0, 0, 1) dmin is
  // 1 and this asks h[0]·h[4] − h[1]·h[3] > 0.
  if (!(det * dmin > 0)) return kFitMirrors;

  const double cx = (1 + W) / 2, cy = (1 + H) / 2;
  SingularValues centre = localSingularValues(h, cx, cy);
  double scale = std::sqrt(centre.s1 * centre.s2);
  if (!(limits.scale_lo <= scale && scale <= limits.scale_hi)) return kFitScale;
  // Passes while s1 / s2 ≤ max_aniso: s1 = 3, s2 = 1 passes at the default 5.
  if (!(centre.s1 <= centre.s2 * limits.max_aniso)) return kFitStretch;

  double smallest = 0, largest = 0;
  for (int c = 0; c < 4; ++c) {
    double s = localScale(h, corners[c][0], corners[c][1]);
    if (std::isnan(s)) return kFitPerspective;
    if (c == 0 || s < smallest) smallest = s;
    if (c == 0 || s > largest) largest = s;
  }
  // An affine pose has one scale at every corner, so it passes here whenever max_persp is at least
  // 1, as makeFitLimits ensures.
  if (!(smallest * limits.max_persp >= largest)) return kFitPerspective;
  return kFitOk;
}

std::string_view fitCheckReason(uint32_t code) {
  switch (code) {
    case kFitNotFinite: return "not a finite pose";
    case kFitFolds: return "its horizon crosses the moving image (the image folds)";
    case kFitMirrors: return "it mirrors the image";
    case kFitScale: return "its scale is outside the scale limits";
    case kFitStretch: return "it stretches the image beyond the stretch limit";
    case kFitPerspective: return "its perspective is beyond the perspective limit";
    default: return {};
  }
}

}  // namespace pm
