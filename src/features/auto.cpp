// One-call registration: detect, match and fit, climb.
#include <algorithm>

#include <string>

#include "climb/gclimb.h"
#include "core/aligner.h"
#include "core/event_log.h"
#include "core/json_writer.h"
#include "features/detect.h"
#include "features/match.h"
#include "features/pos/pos_level.h"
#include "features/pos/pos_rings.h"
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

// Names the side the detection found no keypoints on, and says why when its
// size is the reason.
void explainNoKeypoints(Aligner& aligner, uint32_t side) {
  const ImageRecord& image = aligner.images[side];
  const uint32_t shorter = std::min(image.width, image.height);
  std::string why = ": nothing in it passed the detector's thresholds";
  if (aligner.settings.detector == Detector::gls_mift) {
    if (shorter < kMinLevelSide) {
      why = ": GLS-MIFT detects images whose shorter side is at least " +
            std::to_string(kMinLevelSide) + " pixels";
    }
  } else if (aligner.posGift) {
    const PosGift& pg = *aligner.posGift;
    const double least = describableSide(ringGeometry(pg.settings.p1, pg.structure.NRING).outer());
    if (!(shorter > least)) {
      char text[kMaxPositionalLength];
      why = ": POS-GIFT describes images whose shorter side exceeds " +
            std::string(text, formatShortestPositional(least, text)) + " pixels";
    }
  }
  aligner.errorDetail.appendAll({"no keypoints on side ", side == 0 ? "0, the moving image (" :
                                 "1, the fixed image (", std::to_string(image.width), " x ",
                                 std::to_string(image.height), " pixels)", why});
}

Error registerSteps(Aligner& aligner, ClimbResult& result, const AutoHooks* hooks) {
  // A cancel issued before this point belongs to an earlier call; one issued
  // from here on stops the registration at its next step boundary.
  aligner.cancel.store(0);
  DetectResult detected;
  if (Error error = detectFeatures(aligner, detected); error != Error::Ok) return error;
  for (uint32_t side = 0; side < 2; ++side) {
    if (detected.keypoints[side] != 0) continue;
    explainNoKeypoints(aligner, side);
    return Error::DetectFirst;
  }
  if (hooks && hooks->afterDetect) hooks->afterDetect(aligner);
  if (cancelled(aligner)) return stopAfter(aligner, "detection", result);
  MatchResult matched;
  if (Error error = matchFeatures(aligner, matched); error != Error::Ok) return error;
  if (hooks && hooks->afterMatch) hooks->afterMatch(aligner);
  if (cancelled(aligner)) return stopAfter(aligner, "matching", result);
  if (Error error = ensurePrepared(aligner); error != Error::Ok) return error;
  return runClimb(aligner, result, nullptr, EarlierCancel::honoured);
}

}  // namespace

Error registerAuto(Aligner& aligner, ClimbResult& result, const AutoHooks* hooks) {
  // A step that fails leaves the pose and the lattice as they were before the
  // call, not the fit or the climb's last batch.
  double pose[9];
  std::copy(aligner.pose, aligner.pose + 9, pose);
  const FfdLattice lattice = aligner.lattice;
  const Error error = registerSteps(aligner, result, hooks);
  if (error != Error::Ok) {
    std::copy(pose, pose + 9, aligner.pose);
    aligner.lattice = lattice;
  }
  return error;
}

}  // namespace pm
