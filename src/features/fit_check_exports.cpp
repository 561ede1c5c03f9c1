// The sanity check as the aligner uses it: limits from the live settings and the
// moving image, the warning event after a fit, and pm_fit_check.
#include <string>

#include "core/exports.h"
#include "features/fit_check.h"

namespace pm {

FitLimits fitLimitsOf(const Aligner& aligner) {
  const ImageRecord& moving = aligner.images[0];
  return fitLimitsFromSettings(aligner.settings, moving.width, moving.height);
}

void warnFitSanity(Aligner& aligner) {
  uint32_t code = checkFit(aligner.pose, fitLimitsOf(aligner));
  if (code == kFitOk) return;
  try {
    std::string text = "warning: the matching fit fails the sanity check: ";
    text += fitCheckReason(code);
    logText(aligner.events, text);
  } catch (const std::bad_alloc&) {
    // A warning that cannot be formed is dropped, like any event line.
  }
}

}  // namespace pm

using namespace pm;

extern "C" {

PM_API int32_t pm_fit_check(PmAligner* handle, const double pose[9]) {
  if (!handle) return -1;
  Aligner& aligner = *alignerOf(handle);
  if (!pose) {
    recordError(aligner, "fit_check", Error::InvalidArgument);
    return -1;
  }
  return static_cast<int32_t>(checkFit(pose, fitLimitsOf(aligner)));
}

}  // extern "C"
