/*
 * Matches the detected POS-GIFT descriptors of the moving and fixed images and chooses the
 * resulting pose. matchPosGiftFeatures first rejects a rotation mode or descriptor structure that
 * changed since detection. It then rebinds the Engine's keypoint and descriptor slots through
 * PosMatchBindings and its Params through SavedParams; both are restored when the block ends,
 * including on early error returns. Matching goes through either a rotation search, or
 * matchPosGift over level pairs followed by fitCorrespondences. An optional posRematch may add a
 * second candidate pose, which chooseFit weighs against the pooled one. The chosen pose goes to
 * the Aligner and into MatchResult, and a log line summarises the match.
 */
#include "features/pos/pos_match.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/aligner.h"
#include "core/json_writer.h"
#include "features/fit/fsc.h"
#include "features/fit_check.h"
#include "features/gls/gls_match.h"
#include "features/match.h"
#include "features/pos/pos_rematch.h"
#include "features/pos/pos_rotation.h"
#include "image/engine.h"
#include "score/score.h"

namespace pm {
namespace {


// The Engine's bindings a match takes over, in the order PosMatchBindings saves them.
constexpr std::array<BufferHandle Engine::*, 8> kTaken = {
    &Engine::kps,   &Engine::des,   &Engine::desq,   &Engine::dsc,
    &Engine::kps_b, &Engine::des_b, &Engine::desq_b, &Engine::dsc_b};

// The Engine's Params block, given back when the scope ends.
class SavedParams {
 public:
  // The constructor copies the whole Params block, and the destructor writes that copy back, so
  // any return path out of the enclosing scope restores it.
  explicit SavedParams(Engine& engine) : engine_(engine), saved_(engine.params) {}
  ~SavedParams() { engine_.params = saved_; }

 private:
  Engine& engine_;
  Params saved_;
};

// The score in scientific notation with one digit before the point, three
// after it and the exponent as a plain integer (0.25 is 2.500e-1).
std::string scientific(double v) {
  // For example, 0.25 prints as "2.500e-01", atoi reads -1 from the text after the e, and the
  // result is "2.500e-1".
  char text[64];
  std::snprintf(text, sizeof text, "%.3e", v);
  std::string s(text);
  const size_t e = s.find('e');
  // Values printed without an e, such as inf or nan, are returned exactly as printed.
  if (e == std::string::npos) return s;
  const int exponent = std::atoi(s.c_str() + e + 1);
  return s.substr(0, e + 1) + std::to_string(exponent);
}

std::string shortest(double v) {
  char text[kMaxPositionalLength];
  // formatShortestPositional returns the number of characters it wrote, and only that many are
  // turned into a string.
  return std::string(text, formatShortestPositional(v, text));
}

// Takes the re-matching's fit or keeps the pooled one: the one that passes the
// sanity check when only one does, else the better score (the re-matching's on
// a tie). `reason` says why the pooled fit stayed, when it did.
Error chooseFit(Aligner& aligner, const FitChoice& choice, bool& posChosen, std::string& reason) {
  posChosen = false;
  // Without a re-matching fit, the pooled pose stays and reason is left empty.
  if (!choice.posFit) return Error::Ok;
  const FitLimits limits = fitLimitsOf(aligner);
  const uint32_t posCode = checkFit(choice.posPose, limits);
  const uint32_t pooledCode = checkFit(choice.pooledPose, limits);
  // The sanity check decides only when exactly one pose passes it. When both pass or both fail,
  // the poses are scored.
  if ((posCode == kFitOk) != (pooledCode == kFitOk)) {
    posChosen = posCode == kFitOk;
    if (!posChosen) {
      reason = "  \xC2\xB7 the pooled fit stays (POS's: " + std::string(fitCheckReason(posCode)) + ")";
    }
    return Error::Ok;
  }
  PoseScore pos, pooled;
  if (Error error = scorePose(aligner, choice.posPose, pos); error != Error::Ok) return error;
  if (Error error = scorePose(aligner, choice.pooledPose, pooled); error != Error::Ok) return error;
  // The >= gives ties to the re-matching's pose.
  posChosen = pos.score >= pooled.score;
  if (!posChosen) {
    reason = "  \xC2\xB7 the pooled fit stays (score " + scientific(pooled.score) + " against " +
             scientific(pos.score) + ")";
  }
  return Error::Ok;
}

void logPosMatch(Aligner& aligner, const FitChoice& choice, bool fitted, const std::string& reason) {
  std::string line = "match POS-GIFT";
  // The rotation is shown only after a rotation search, and the POS counts only when the
  // re-matching ran.
  if (choice.rotationSearch) line += "  rotation " + shortest(choice.rotation) + "\xC2\xB0";
  line += "  pooled " + std::to_string(choice.correspondences) + "  fit inliers " +
          std::to_string(choice.pooledInliers);
  if (choice.posRan) {
    line += "  POS " + std::to_string(choice.posMatches) + " \xE2\x86\x92 " +
            std::to_string(choice.posInliers) + " inliers";
  }
  line += reason;
  if (!fitted) line += "  no fit: the pose stays";
  logText(aligner.events, line);
}

}  // namespace

PosMatchBindings::PosMatchBindings(Engine& engine, const SideBufferSet& moving,
                                   const SideBufferSet& fixed, const BufferHandle& frameKeypoints)
    : engine_(engine) {
  // All eight bindings are saved first, in kTaken order, so the destructor can restore them
  // however the pointFrameAt, pointMovingAt and pointFixedAt calls changed them.
  for (size_t i = 0; i < kTaken.size(); ++i) saved_[i] = engine.*kTaken[i];
  engine.kps_b = frameKeypoints;
  // The moving side keeps the Engine's current kps and takes only the moving descriptors.
  pointMovingAt(engine.kps, moving);
  pointFixedAt(fixed);
}

PosMatchBindings::~PosMatchBindings() {
  for (size_t i = 0; i < kTaken.size(); ++i) engine_.*kTaken[i] = saved_[i];
}

void PosMatchBindings::pointFrameAt(const BufferHandle& frameKeypoints) {
  engine_.kps_b = frameKeypoints;
}

void PosMatchBindings::pointMovingAt(const BufferHandle& keypoints,
                                     const SideBufferSet& descriptors) {
  engine_.kps = keypoints;
  engine_.des = descriptors.des;
  engine_.desq = descriptors.desq;
  engine_.dsc = descriptors.dsc;
}

void PosMatchBindings::pointFixedAt(const SideBufferSet& descriptors) {
  engine_.des_b = descriptors.des;
  engine_.desq_b = descriptors.desq;
  engine_.dsc_b = descriptors.dsc;
}

bool matchedLevel(const PosGiftLevel& level, double largestScale) {
  // A level takes part only with at least 3 keypoints and a scale no larger than largestScale.
  return level.count >= 3 && level.scale <= largestScale;
}

// Counts pool appends the way matchPosGift pairs levels: each qualifying moving keypoint is
// matched once against every qualifying frame level. Moving levels of 500 and 200 keypoints
// against 4 qualifying frame levels give 700 * 4 = 2800.
uint64_t posPoolAppends(const PosGiftImageResult& moving, const PosGiftImageResult& frame,
                        double largestScale) {
  uint64_t queries = 0, entryLevels = 0;
  for (const PosGiftLevel& level : moving.levels) {
    if (matchedLevel(level, largestScale)) queries += level.count;
  }
  for (const PosGiftLevel& level : frame.levels) entryLevels += matchedLevel(level, largestScale);
  return queries * entryLevels;
}

Error matchPosGift(PosGift& pg, const PosGiftImageResult& moving, const PosGiftImageResult& frame,
                   uint32_t trials, double largestScale) {
  Engine& engine = *pg.engine;
  Gpu& gpu = *pg.gpu;
  trials = std::min(trials, kMaxFscTrials);
  // Counters and earlier matches are cleared, so correspondences from every level pair accumulate
  // from zero.
  gpu.clearBuffer(engine.counters);
  clearMatches(engine);
  Params& p = engine.params;
  const uint32_t seed0 = p.seed;
  p.src_w = moving.width;
  p.src_h = moving.height;
  p.w = frame.width;
  p.h = frame.height;
  p.n_trials = trials;
  p.ratio = float(pg.settings.ratio);
  p.max_ssd = float(pg.settings.matchConstant);
  // matchMode 1 picks by ratio test, and any other mode takes the nearest descriptor.
  const MatchPick pick = pg.settings.matchMode == 1 ? MatchPick::ratio : MatchPick::nearest;
  const MatcherPipeline pipeline = [&pg](std::string_view entry) {
    return pgMatcherPipeline(pg, entry);
  };
  uint32_t pairs = 0;
  Error error = Error::Ok;
  for (const PosGiftLevel& a : moving.levels) {
    if (!matchedLevel(a, largestScale)) continue;
    for (const PosGiftLevel& b : frame.levels) {
      if (!matchedLevel(b, largestScale)) continue;
      p.n_query = a.count;
      p.q_offset = a.first;
      p.n_db = b.count;
      p.db_offset = b.first;
      if ((error = matchScreened(engine, MatchDirection::forward, pick, pipeline)) != Error::Ok) {
        break;
      }
      if (pg.settings.matchMode == 0) {
        // In mode 0, each level pair gets its own seed, seed0 plus kPairSeedStep times the pair
        // index, so the pairs draw different FSC samples.
        p.seed = seed0 + kPairSeedStep * pairs;
        recordLevelPairFsc(engine, a.count, trials);
      } else {
        recordAppendCorr(engine, pipeline);
      }
      ++pairs;
    }
    // An error in the inner loop also ends the outer loop.
    if (error != Error::Ok) break;
  }
  // Seed and offsets are restored, and the counts are set to the whole images, so later steps see
  // the full keypoint ranges.
  p.seed = seed0;
  p.q_offset = 0;
  p.db_offset = 0;
  p.n_query = moving.total;
  p.n_db = frame.total;
  return error;
}

Error matchPosGiftFeatures(Aligner& aligner, MatchResult& result) {
  PosGift* pg = nullptr;
  if (Error error = getPosGift(aligner, pg); error != Error::Ok) return error;
  // Large ring-map planes serve this match's re-description only.
  struct RingPlanesGoAtTheEnd {
    PosGift& pg;
    ~RingPlanesGoAtTheEnd() { discardLargeRingPlanes(pg); }
  } ringPlanesGo{*pg};
  const PosGiftDetection& detection = aligner.posGiftDetection;
  if (pg->settings.rotationMode != detection.rotationMode) {
    return Error::PosGiftRotationChangedSinceDetect;
  }
  // Compared before any rebuild: a rebuild for another description would drop
  // the detection's descriptors. KNN, read by the re-matching alone, may change.
  const PosGiftStructure wanted = posGiftStructure(pg->settings);
  // Both the detection's structure and the one currently held must describe alike with the wanted
  // structure.
  if (!describesAlike(wanted, detection.structure) || !describesAlike(wanted, pg->structure)) {
    return Error::PosGiftStructureChangedSinceDetect;
  }
  if (Error error = buildPosGift(*pg); error != Error::Ok) return error;
  SideBufferSet* moving = nullptr;
  SideBufferSet* fixed = nullptr;
  if (Error error = sideBuffers(*pg, 0, moving); error != Error::Ok) return error;
  if (Error error = sideBuffers(*pg, 1, fixed); error != Error::Ok) return error;
  Engine& engine = aligner.engine;
  const PosGiftSettings& settings = pg->settings;
  const PosGiftImageResult& movingResult = detection.results[0];
  const PosGiftImageResult& fixedResult = detection.results[1];
  const uint32_t trials = std::min(settings.trials, kMaxFscTrials);
  FitOptions options;
  options.method = MatchMethod(settings.fitMethod);
  options.homography = settings.robustHomography;
  options.limits = fitLimitsOf(aligner);
  options.check = true;

  // From here the last match's partners, descriptors and record are overwritten:
  // readers see no match until this one succeeds.
  aligner.matched = false;
  aligner.posGiftMatched = false;
  // The match record is reset before matching, with the Engine's current kps_b as its keypoints.
  pg->match = PosMatchRecord{engine.kps_b, FrameCorrection{}, 0, fixedResult.total, 0, 1};

  FitChoice choice;
  bool fitted = false;
  {
    SavedParams savedParams(engine);
    Params& p = engine.params;
    p.inlier2 = float(settings.inlierPx * settings.inlierPx);
    p.seed = settings.seed;
    // These bounds, like the other Params set here, last only for this block.
    p.scale_lo = 0.2f;
    p.scale_hi = 5.0f;
    p.flags = 0;
    p.nt = 0;
    // Passing engine.kps_b keeps the frame keypoints as they are.
    PosMatchBindings bindings(engine, *moving, *fixed, engine.kps_b);
    const uint32_t fixedWidth = aligner.images[1].width, fixedHeight = aligner.images[1].height;
    // Rotation search runs only in search mode and only when detection produced frames. Otherwise
    // all levels are matched directly.
    if (settings.rotationMode == PosRotationMode::search && detection.frameCount > 0) {
      RotationSearchResult search;
      if (Error error = searchRotation(aligner, *pg, bindings, options, trials, search);
          error != Error::Ok) {
        return error;
      }
      fitted = search.fitted;
      // Both candidates start as the search pose. If posRematch leaves choice.posFit unset,
      // chooseFit keeps the pooled pose.
      std::copy(search.pose, search.pose + 9, choice.pooledPose);
      std::copy(search.pose, search.pose + 9, choice.posPose);
      choice.rotation = search.rotation;
      choice.rotationSearch = true;
      choice.correspondences = search.correspondences;
      choice.pooledInliers = search.inliers;
      const PosGiftFrame& frame = detection.frames[search.frame];
      if (fitted && settings.posRematch) {
        // A turned frame reads the third detection result, and an unturned one the fixed image's.
        const RematchFrame rematchFrame{&detection.results[frame.turned ? 2 : 1], frame.keypoints,
                                        frame.sideSet};
        FrameCorrection correction;
        std::copy(search.correction, search.correction + 9, correction.matrix);
        correction.apply = true;
        if (Error error = posRematch(*pg, movingResult, rematchFrame, search.fit, fixedWidth,
                                     fixedHeight, correction, choice);
            error != Error::Ok) {
          return error;
        }
      }
    } else {
      // The pool is reserved for the exact append count matchPosGift will produce at every scale.
      if (Error error = reservePool(engine, posPoolAppends(movingResult, fixedResult, kEveryScale));
          error != Error::Ok) {
        return error;
      }
      if (Error error = matchPosGift(*pg, movingResult, fixedResult, trials, kEveryScale);
          error != Error::Ok) {
        return error;
      }
      p.n_trials = trials;
      CorrespondenceFit fit;
      if (Error error = fitCorrespondences(engine, movingResult.total, fixedResult.total, options,
                                           trials, fit);
          error != Error::Ok) {
        return error;
      }
      double H[9];
      if (Error error = readFit(engine, H); error != Error::Ok) return error;
      fitted = fit.fitted;
      std::copy(H, H + 9, choice.pooledPose);
      std::copy(H, H + 9, choice.posPose);
      choice.correspondences = fit.pooled;
      choice.pooledInliers = fit.partners;
      if (fitted && settings.posRematch) {
        // The re-matching frame uses the keypoints saved in pg->match at the start of this match.
        const RematchFrame rematchFrame{&fixedResult, pg->match.keypoints, 1};
        if (Error error = posRematch(*pg, movingResult, rematchFrame, H, fixedWidth, fixedHeight,
                                     FrameCorrection{}, choice);
            error != Error::Ok) {
          return error;
        }
      }
    }
  }

  bool posChosen = false;
  std::string reason;
  // Without a fit, aligner.pose is left untouched and posChosen stays false.
  if (fitted) {
    if (Error error = chooseFit(aligner, choice, posChosen, reason); error != Error::Ok) return error;
    const double* chosen = posChosen ? choice.posPose : choice.pooledPose;
    // A matched pose carries f32 precision, as every feature fit does.
    for (int i = 0; i < 9; ++i) aligner.pose[i] = double(float(chosen[i]));
  }
  // The matched flags are set even when no fit was found. The log then reports that the pose
  // stays.
  aligner.matched = true;
  aligner.posGiftMatched = true;
  logPosMatch(aligner, choice, fitted, reason);
  if (fitted) warnFitSanity(aligner);

  // H copies aligner.pose, so a failed fit reports the unchanged pose with 0 inliers, and rotation
  // is 0 when no search ran.
  result = MatchResult{};
  std::copy(aligner.pose, aligner.pose + 9, result.H);
  result.inliers = fitted ? (posChosen ? choice.posInliers : choice.pooledInliers) : 0;
  result.correspondences = choice.correspondences;
  result.pooled_inliers = choice.pooledInliers;
  result.pos_matches = choice.posMatches;
  result.pos_inliers = choice.posInliers;
  result.rotation_search = choice.rotationSearch ? 1 : 0;
  result.rotation = choice.rotationSearch ? choice.rotation : 0;
  result.pos_chosen = posChosen ? 1 : 0;
  result.applied = fitted ? 1 : 0;
  return Error::Ok;
}

}  // namespace pm
