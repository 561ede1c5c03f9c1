// One-call registration: detect, match and fit, climb.
#include "climb/gclimb.h"
#include "core/aligner.h"
#include "features/detect.h"
#include "features/match.h"
#include "image/prepare.h"

namespace pm {

Error registerAuto(Aligner& aligner, ClimbResult& result) {
  DetectResult detected;
  if (Error error = detectFeatures(aligner, detected); error != Error::Ok) return error;
  MatchResult matched;
  if (Error error = matchFeatures(aligner, matched); error != Error::Ok) return error;
  if (Error error = ensurePrepared(aligner); error != Error::Ok) return error;
  return runClimb(aligner, result);
}

}  // namespace pm
