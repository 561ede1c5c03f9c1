/*
 * Implements the pose algebra. hat and vee convert between the eight tangent coordinates and a 3x3
 * algebra matrix, and expm3 exponentiates that matrix by scaling and squaring. composeN conjugates
 * the exponential by the fixed image's normalisation, left-multiplies the current pose and
 * projects the result back onto the group. mul3 is the shared product; it writes through a
 * temporary, so callers may pass one array as both factor and result. The other helpers build
 * translations, similarities, line-search ladders and the score-improvement test.
 */
#include "climb/lie.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pm {
namespace {

// Number of terms after the identity; the loop adds b^k/k! for k = 1..13.
constexpr uint32_t kSeriesTerms = 13;
constexpr uint32_t kMaxSquarings = 10;
// Below StepLadder::kMaxLengths, so extendedLadder always has room after stepLadder.
constexpr uint32_t kMaxLadderLengths = 12;

void identity(double out[9]) {
  const double one[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::memcpy(out, one, sizeof one);
}

}  // namespace

uint32_t parameterCount(PoseGroup group) { return group == PoseGroup::homography ? 8 : 6; }

void hat(PoseGroup group, const double x[8], double out[9]) {
  const bool homography = group == PoseGroup::homography;
  // The homography's scale is spread as iso, iso, −2·iso on the diagonal so the trace is zero: sg
  // = 0.3 gives 0.1 + al, 0.1 − al and −0.2.
  const double iso = homography ? x[3] / 3 : x[3];
  const double a[9] = {iso + x[4],
                       x[5] - x[2],
                       x[0],
                       x[5] + x[2],
                       iso - x[4],
                       x[1],
                       homography ? x[6] : 0.0,
                       homography ? x[7] : 0.0,
                       homography ? -2 * iso : 0.0};
  std::memcpy(out, a, sizeof a);
}

void vee(PoseGroup group, const double a[9], double out[8]) {
  // Zeroing first leaves px and py at 0 for the affine group.
  std::fill(out, out + 8, 0.0);
  out[0] = a[2];
  out[1] = a[5];
  // The off-diagonal pair holds ga − th and ga + th, so half their difference is th and half their
  // sum is ga.
  out[2] = (a[3] - a[1]) / 2;
  out[5] = (a[3] + a[1]) / 2;
  if (group == PoseGroup::homography) {
    // Subtracting the mean diagonal makes the result ignore any trace in the input: adding c to
    // all three diagonal entries leaves d0 and d1 unchanged.
    const double t = (a[0] + a[4] + a[8]) / 3;
    const double d0 = a[0] - t, d1 = a[4] - t;
    out[3] = 3 * (d0 + d1) / 2;
    out[4] = (d0 - d1) / 2;
    out[6] = a[6];
    out[7] = a[7];
  } else {
    out[3] = (a[0] + a[4]) / 2;
    out[4] = (a[0] - a[4]) / 2;
  }
}

uint32_t expm3Squarings(double n) {
  // The negated test also sends NaN to zero squarings. For n = 3, ceil(log2 6) = 3 squarings scale
  // the largest entry to 0.375.
  if (!(n > 0.5)) return 0;
  const double s = std::ceil(std::log2(2 * n));
  return uint32_t(std::clamp(s, 0.0, double(kMaxSquarings)));
}

void expm3(const double a[9], double out[9]) {
  double n = 0;
  for (int k = 0; k < 9; ++k) n = std::max(n, std::fabs(a[k]));
  const uint32_t s = expm3Squarings(n);
  const double scale = std::pow(0.5, double(s));
  double b[9];
  for (int k = 0; k < 9; ++k) b[k] = a[k] * scale;
  double t[9], p[9];
  identity(t);
  identity(p);
  for (uint32_t k = 1; k <= kSeriesTerms; ++k) {
    // Updates p in place through mul3's temporary; after step k, p holds b^k/k!.
    mul3(p, b, p);
    for (int e = 0; e < 9; ++e) {
      p[e] /= double(k);
      t[e] += p[e];
    }
  }
  // exp(A) = exp(A/2^s)^(2^s), so s squarings undo the scaling.
  for (uint32_t k = 0; k < s; ++k) mul3(t, t, t);
  std::memcpy(out, t, sizeof t);
}

void destN(double w, double h, double out[9]) {
  w = std::max(w, 1.0);
  h = std::max(h, 1.0);
  // For w = 101, x' = 2x/101 − 102/101: pixel 1 maps to −100/101, pixel 51 to 0 and pixel 101 to
  // 100/101.
  const double m[9] = {2 / w, 0, -(w + 1) / w, 0, 2 / h, -(h + 1) / h, 0, 0, 1};
  std::memcpy(out, m, sizeof m);
}

void destNInv(double w, double h, double out[9]) {
  w = std::max(w, 1.0);
  h = std::max(h, 1.0);
  const double m[9] = {w / 2, 0, (w + 1) / 2, 0, h / 2, (h + 1) / 2, 0, 0, 1};
  std::memcpy(out, m, sizeof m);
}

void mul3(const double a[9], const double b[9], double out[9]) {
  double t[9];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      t[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
    }
  }
  std::memcpy(out, t, sizeof t);
}

void projectGroup(PoseGroup group, double h[9]) {
  const double d = h[8];
  if (std::fabs(d) > 1e-12) {
    for (int k = 0; k < 9; ++k) h[k] /= d;
  }
  if (group != PoseGroup::homography) {
    // The affine group has no perspective row, so it is overwritten after the division.
    h[6] = h[7] = 0;
    h[8] = 1;
  }
}

void composeN(double out[9], const double h0[9], const double x[8], PoseGroup group, double w,
              double h) {
  double n[9], nInv[9], a[9], e[9], m[9];
  destN(w, h, n);
  destNInv(w, h, nInv);
  hat(group, x, a);
  expm3(a, e);
  // Builds nInv·e·n·h0 left to right. h0's output is taken into normalised coordinates, moved
  // there and returned to pixels.
  mul3(nInv, e, m);
  mul3(m, n, m);
  mul3(m, h0, m);
  projectGroup(group, m);
  std::memcpy(out, m, sizeof m);
}

void translateL(double dx, double dy, const double h[9], double out[9]) {
  double t[9];
  std::memcpy(t, h, sizeof t);
  for (int k = 0; k < 3; ++k) {
    // Adds dx or dy times the bottom row to the first or second row; the bottom row is unchanged.
    t[k] += dx * h[6 + k];
    t[3 + k] += dy * h[6 + k];
  }
  std::memcpy(out, t, sizeof t);
}

void simAbout(double theta, double sigma, double cx, double cy, double out[9]) {
  const double s = std::exp(sigma);
  const double c = s * std::cos(theta), n = s * std::sin(theta);
  // The translation column c − e^σ·R·c keeps (cx, cy) fixed; sigma = 0 gives scale 1.
  const double m[9] = {c, -n, cx - c * cx + n * cy, n, c, cy - n * cx - c * cy, 0, 0, 1};
  std::memcpy(out, m, sizeof m);
}

StepLadder stepLadder(double a0Setting, double decaySetting, uint32_t steps, double a0Default) {
  // a0Setting 0, decaySetting 0, steps 5 and a0Default 0.08 give 0.08, 0.04, 0.02, 0.01, 0.005.
  const double a0 = a0Setting > 0 ? a0Setting : a0Default;
  const double d = decaySetting > 0 ? std::clamp(decaySetting, 0.2, 0.95) : 0.5;
  StepLadder ladder;
  ladder.count = steps < 3 ? 2 : std::min(steps, kMaxLadderLengths);
  double length = a0;
  for (uint32_t k = 0; k < ladder.count; ++k, length *= d) ladder.lengths[k] = length;
  return ladder;
}

StepLadder extendedLadder(const StepLadder& ladder, double decaySetting) {
  StepLadder out = ladder;
  // An empty or full ladder comes back unchanged.
  if (out.count == 0 || out.count >= StepLadder::kMaxLengths) return out;
  out.lengths[out.count] = out.lengths[out.count - 1] * (decaySetting > 0 ? decaySetting : 0.5);
  out.count += 1;
  return out;
}

bool improves(double candidate, double current) {
  // For current 2.0, the candidate must exceed 2.000002. Near zero, the 1e-12 floor takes over.
  return candidate > current + std::max(1e-6 * std::fabs(current), 1e-12);
}

}  // namespace pm
