// The plausibility check of a fitted pose: a pose can be numerically valid and
// still fold, mirror, shrink, stretch or tilt the moving image beyond any real
// registration. Pure f64 host arithmetic, no state.
#pragma once

#include <cstdint>
#include <string_view>

namespace pm {

struct Aligner;
struct Settings;

// Limits a fitted pose is judged against. W and H are the moving image's size.
struct FitLimits {
  double W = 2;
  double H = 2;
  double scale_lo = 0.2;
  double scale_hi = 5.0;
  double max_aniso = 5.0;
  double max_persp = 3.0;
};

// What checkFit returns: 0 passes, otherwise the first rule the pose breaks.
enum FitCheckCode : uint32_t {
  kFitOk = 0,
  kFitNotFinite = 1,
  kFitFolds = 2,
  kFitMirrors = 3,
  kFitScale = 4,
  kFitStretch = 5,
  kFitPerspective = 6,
};

// The accepted range of a fit's local scale from the settings scale_lo and
// scale_hi, as every user of them clamps it: a lower bound that is not positive
// (0, negative or NaN) stands for 0.2 and is at least 1e-4; an upper bound that
// is not positive stands for 5; the upper bound is at least the lower one.
struct ScaleRange {
  double lo;
  double hi;
};
ScaleRange scaleRange(double scale_lo, double scale_hi);

// Builds the limits the way every caller does: sizes raised to at least 2 (as
// unsigned values, before widening), the stretch and perspective limits raised
// to at least 1 with a NaN counting as 1, the scale limits clamped by scaleRange.
FitLimits makeFitLimits(uint32_t movingWidth, uint32_t movingHeight, double scale_lo,
                        double scale_hi, double max_aniso, double max_persp);

// The same from the live settings `scale_lo`, `scale_hi`, `max_aniso`, `max_persp`.
FitLimits fitLimitsFromSettings(const Settings& settings, uint32_t movingWidth,
                                uint32_t movingHeight);

// The limits of an aligner at this moment: its live settings and the moving
// image's size (2 x 2 when side 0 holds no image).
FitLimits fitLimitsOf(const Aligner& aligner);

// After a fit: appends a "log" event naming the rule the aligner's pose breaks,
// if it breaks one. Changes nothing else.
void warnFitSanity(Aligner& aligner);

// The code (0 to 6) of a row-major pose from 1-based moving to 1-based fixed pixels.
uint32_t checkFit(const double H[9], const FitLimits& limits);

// The fixed reason text of a non-zero code; empty for 0 and unknown codes.
std::string_view fitCheckReason(uint32_t code);

}  // namespace pm
