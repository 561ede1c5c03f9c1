// One-call registration: detect, match and fit, climb.
#include <algorithm>

#include "climb/gclimb.h"
#include "core/aligner.h"
#include "core/event_log.h"
#include "features/detect.h"
#include "features/match.h"
#include "image/prepare.h"
#include "score/score.h"

namespace pm {
namespace {

// A cancel stopped the registration after `step`: the result is the pose that
// step left, scored as pm_score scores it, as a climb that took no step.
Error stopAfter(Aligner& aligner, const char* step, ClimbResult& result) {
  PoseScore score;
  if (Error error = scorePose(aligner, aligner.pose, score); error != Error::Ok) return error;
  logMessage(aligner.events, "auto stopped after %s", step);
  result = ClimbResult{};
  std::copy(aligner.pose, aligner.pose + 9, result.H);
  result.score = score.score;
  return Error::Ok;
}

bool cancelled(const Aligner& aligner) { return aligner.cancel.load() != 0; }

}  // namespace

Error registerAuto(Aligner& aligner, ClimbResult& result, const AutoHooks* hooks) {
  // A cancel issued before this point belongs to an earlier call; one issued
  // from here on stops the registration at its next step boundary.
  aligner.cancel.store(0);
  DetectResult detected;
  if (Error error = detectFeatures(aligner, detected); error != Error::Ok) return error;
  if (hooks && hooks->afterDetect) hooks->afterDetect(aligner);
  if (cancelled(aligner)) return stopAfter(aligner, "detection", result);
  MatchResult matched;
  if (Error error = matchFeatures(aligner, matched); error != Error::Ok) return error;
  if (hooks && hooks->afterMatch) hooks->afterMatch(aligner);
  if (cancelled(aligner)) return stopAfter(aligner, "matching", result);
  if (Error error = ensurePrepared(aligner); error != Error::Ok) return error;
  return runClimb(aligner, result, nullptr, EarlierCancel::honoured);
}

}  // namespace pm
