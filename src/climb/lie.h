// The pose algebra: a pose H (row-major 3x3, 1-based moving pixels to 1-based
// fixed pixels) moves by a tangent step x of eight coordinates
//   tx ty th sg al ga px py   (translation, rotation, log-scale, stretch, shear,
//                              perspective; the affine group uses the first six)
// applied on the left in the fixed image's normalized coordinates:
//   composeN(H, x) = projectGroup(destNInv · expm3(hat(x)) · destN · H).
// A translation coordinate of 1 moves the pose by half the fixed image's width
// (tx) or height (ty). shaders/lie.wgsl holds the f32 twins of these functions
// under the same names; the climb, the search and the gradient all use them.
//
// Also here: the step ladders of the line searches and the rule by which a new
// score replaces an old one.
#pragma once

#include <cstdint>

#include "core/settings.h"

namespace pm {

inline constexpr uint32_t kTangentSize = 8;

// 8 for the homography group, 6 for the affine group.
uint32_t parameterCount(PoseGroup group);

// The algebra element of a step: [[iso + al, ga − th, tx], [ga + th, iso − al, ty],
// [px, py, z]] with iso = sg/3, z = −2·iso (homography, traceless) or iso = sg,
// z = px = py = 0 (affine).
void hat(PoseGroup group, const double x[8], double out[9]);
// The inverse of hat (px = py = 0 for the affine group).
void vee(PoseGroup group, const double a[9], double out[8]);

// exp(A) by scaling and squaring: s = clamp(ceil(log2(2n)), 0, 10) squarings when
// the largest magnitude n exceeds 0.5, a Taylor series to the 13th power.
void expm3(const double a[9], double out[9]);
// The number of squarings expm3 takes for a largest magnitude n.
uint32_t expm3Squarings(double n);

// destN(w, h) maps the fixed image's pixel range [1, w] onto [−(w−1)/w, (w−1)/w]
// and its centre to 0; destNInv is its inverse. w and h are floored at 1.
void destN(double w, double h, double out[9]);
void destNInv(double w, double h, double out[9]);

// The row-major product a·b; out may alias either factor.
void mul3(const double a[9], const double b[9], double out[9]);

// Divides by H[8] when |H[8]| > 1e-12; for the affine group the last row then
// becomes (0, 0, 1).
void projectGroup(PoseGroup group, double h[9]);

// The pose after the step x, w and h being the fixed image's size in pixels.
void composeN(double out[9], const double h0[9], const double x[8], PoseGroup group, double w,
              double h);

// [[1, 0, dx], [0, 1, dy], [0, 0, 1]] · H; out may alias h.
void translateL(double dx, double dy, const double h[9], double out[9]);

// The similarity X ↦ c + e^σ·R(θ)·(X − c) about (cx, cy) in fixed pixels.
void simAbout(double theta, double sigma, double cx, double cy, double out[9]);

// A ladder of step lengths a0·d^k, longest first.
struct StepLadder {
  static constexpr uint32_t kMaxLengths = 16;
  double lengths[kMaxLengths] = {};
  uint32_t count = 0;
};

// The lengths of a line search: a0 = `a0Setting` when positive, else `a0Default`;
// d = `decaySetting` clamped to [0.2, 0.95], 0.5 when not positive; min(steps, 12)
// lengths, 2 when steps is below 3.
StepLadder stepLadder(double a0Setting, double decaySetting, uint32_t steps, double a0Default);
// The climb's first step length when `g_a0` is not positive; the sweep's screen
// and finalists climb with the same ladder.
inline constexpr double kClimbStepLength = 0.08;
// The same lengths and one more: the last one times `decaySetting` itself (not
// clamped), or times 0.5 when it is not positive.
StepLadder extendedLadder(const StepLadder& ladder, double decaySetting);

// Whether `candidate` replaces `current`: it beats it by more than
// max(1e-6·|current|, 1e-12). NaN never does.
bool improves(double candidate, double current);

}  // namespace pm
