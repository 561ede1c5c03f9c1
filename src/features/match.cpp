/*
 * Matches the last detection and reads the result back. matchFeatures runs the preparation gate
 * and returns DetectFirst when keypoints are missing or came from the other detector, then hands
 * off to matchGlsMift or matchPosGiftFeatures. matchGlsMift builds fit options from the settings,
 * reserves candidate storage, matches and fits, copies a fitted homography into aligner.pose and
 * sets the match flags. Both readers bound their copy through readerExtent and read partner
 * indices from engine.match_j. readMatchScores also reads back the descriptors of whichever
 * detector made the last match and scores each pair on the host.
 */
#include "features/match.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/aligner.h"
#include "features/detect.h"
#include "features/fit/fsc.h"
#include "features/fit_check.h"
#include "features/gls/gls_match.h"
#include "features/pos/pos_match.h"
#include "image/prepare.h"

namespace pm {
namespace {

// Written for a keypoint whose partner index is not below count B, such as 0xffffffff for no
// partner, so nothing indexes past side B's descriptors.
constexpr float kNoPartnerScore = -1e9f;

// Log label only: every method other than prosac and magsac is reported as lofsc.
const char* methodName(MatchMethod method) {
  switch (method) {
    case MatchMethod::prosac: return "prosac";
    case MatchMethod::magsac: return "magsac";
    default: return "lofsc";
  }
}

// A GLS-MIFT detection leaves level records on both sides; a POS-GIFT detection
// empties them.
bool glsDetectionPresent(const Aligner& aligner) {
  return !aligner.levels[0].empty() && !aligner.levels[1].empty();
}

// Both refusals, a bad inlier distance and a first-pass workgroup larger than the device's
// workgroup storage for this structure's NQ_KC, return before writeGlsParams, so a refused call
// leaves the engine's parameters unchanged.
Error matchGlsMift(Aligner& aligner, MatchResult& result) {
  const Settings& s = aligner.settings;
  if (!usableInlierDistance(s.inlier_px)) return Error::InvalidArgument;
  Engine& engine = aligner.engine;
  const StructureConstants structure = structureConstants(engine.n_sigma, engine.n_angle, engine.n_r);
  if (firstPassWorkgroupBytes(structure.NQ_KC) > aligner.gpu.maxComputeWorkgroupStorageSize) {
    return Error::DeviceLimit;
  }
  writeGlsParams(engine, s);
  GlsMatchOptions options;
  options.fit.method = s.match_method;
  options.fit.homography = s.group == PoseGroup::homography;
  options.fit.limits = fitLimitsOf(aligner);
  options.fit.check = true;
  options.mutual = s.mutual;
  options.perOctave = s.per_octave;
  options.trials = fscTrialCount(s.n_trials);
  const ImageRecord& a = aligner.images[0];
  const ImageRecord& b = aligner.images[1];
  const uint32_t countA = aligner.keypointCount[0], countB = aligner.keypointCount[1];
  if (Error error =
          reserveCandidates(engine, countA, countB, options, aligner.levels[0], aligner.levels[1]);
      error != Error::Ok) {
    // A failed reservation returns before any matching, so the previous match flags and pose still
    // hold.
    return error;
  }
  GlsMatchOutcome outcome;
  if (Error error = matchAndFit(engine, countA, countB, {a.width, a.height}, {b.width, b.height},
                                options, aligner.levels[0], aligner.levels[1], outcome);
      error != Error::Ok) {
    // The last match's partners were overwritten on the way.
    aligner.matched = false;
    return error;
  }
  // Only a successful fit replaces the pose. Otherwise the earlier pose stays and the log line
  // says so.
  if (outcome.fitted) std::copy(outcome.H, outcome.H + 9, aligner.pose);
  aligner.matched = true;
  // Cleared so that the readers take descriptors and count B from the Engine, not from the
  // POS-GIFT side sets.
  aligner.posGiftMatched = false;
  logMessage(aligner.events, "match %s %s  corr %u  inliers %u%s", methodName(s.match_method),
             s.per_octave ? "per-octave" : "global", outcome.correspondences,
             outcome.fitted ? outcome.inliers : 0u,
             outcome.fitted ? "" : "  no fit: the pose stays");
  if (outcome.fitted) warnFitSanity(aligner);
  // Zeroed first so that every POS-GIFT-only field reads 0 after a GLS-MIFT match.
  result = MatchResult{};
  // Copied from aligner.pose, not from the outcome, so H holds the unchanged pose when applied is
  // 0.
  std::copy(aligner.pose, aligner.pose + 9, result.H);
  result.inliers = outcome.fitted ? outcome.inliers : 0;
  result.correspondences = outcome.correspondences;
  result.applied = outcome.fitted ? 1 : 0;
  return Error::Ok;
}

// What the readers copy of the last valid match: n = min(count A, capacity)
// entries (0 without a match); count B of the other side.
struct ReaderExtent {
  uint32_t n = 0;
  uint32_t countB = 0;
};

// A null `out` is accepted only with capacity 0, which gives n = 0. Without a valid match the
// extent stays zero and Ok is returned, so callers report count 0. For example, 500 side-0
// keypoints with capacity 200 give n = 200.
Error readerExtent(const Aligner& aligner, const void* out, uint64_t capacity,
                   ReaderExtent& extent) {
  if (!out && capacity > 0) return Error::InvalidArgument;
  if (!aligner.matched) return Error::Ok;
  extent.n = uint32_t(std::min<uint64_t>(aligner.keypointCount[0], capacity));
  // After a POS-GIFT match side B is the frame of the fixed image that matched.
  extent.countB = aligner.posGiftMatched && aligner.posGift ? aligner.posGift->match.countB
                                                            : aligner.keypointCount[1];
  return Error::Ok;
}

// The descriptors the last match compared: the Engine's after a GLS-MIFT match;
// after a POS-GIFT match side set 0 and side set 1, which holds the matched
// frame's descriptors as they were matched (turned by the rotation search).
struct MatchedDescriptors {
  BufferHandle a, b;
  uint64_t dim = 0;
};

// If posGiftMatched is set but no PosGift exists, the Engine's buffers are used.
MatchedDescriptors matchedDescriptors(const Aligner& aligner) {
  if (aligner.posGiftMatched && aligner.posGift) {
    const PosGift& pg = *aligner.posGift;
    return MatchedDescriptors{pg.sides[0].des, pg.sides[1].des, pg.structure.DP};
  }
  const Engine& engine = aligner.engine;
  return MatchedDescriptors{engine.des, engine.des_b, engine.desDim};
}

}  // namespace

Error matchFeatures(Aligner& aligner, MatchResult& result) {
  // Read before the gate, which can leave the counts at zero. Only a detection that existed before
  // the gate gets the explanation below.
  const bool detected = aligner.keypointCount[0] > 0 && aligner.keypointCount[1] > 0;
  if (Error error = ensureImagesPrepared(aligner); error != Error::Ok) return error;
  if (aligner.keypointCount[0] == 0 || aligner.keypointCount[1] == 0) {
    // Keypoints found on images prepared otherwise no longer describe them.
    if (detected) {
      aligner.errorDetail.appendAll({"a setting that shapes the images (clahe, clahe_grid, "
                                     "clahe_bins, band, bp_fine, bp_coarse, invert, half) changed "
                                     "since the detection, which went with the old preparation: "
                                     "detect again"});
    }
    return Error::DetectFirst;
  }
  if (aligner.settings.detector == Detector::gls_mift) {
    // A GLS-MIFT setting with a POS-GIFT detection, or with level records missing on either side,
    // cannot be matched.
    if (aligner.posGiftDetected || !glsDetectionPresent(aligner)) return Error::DetectFirst;
    return matchGlsMift(aligner, result);
  }
  if (!aligner.posGiftDetected) return Error::DetectFirst;
  return matchPosGiftFeatures(aligner, result);
}

Error readMatches(Aligner& aligner, uint32_t* out, uint64_t capacity, uint32_t& count) {
  count = 0;
  ReaderExtent extent;
  if (Error error = readerExtent(aligner, out, capacity, extent); error != Error::Ok) return error;
  const uint32_t n = extent.n;
  if (n == 0) return Error::Ok;
  // Only the n partner indices are copied. count is set after a successful sync, so a failed sync
  // reports 0.
  aligner.gpu.readBack(aligner.engine.match_j.slot, 0, out, uint64_t(n) * sizeof(uint32_t));
  if (Error error = aligner.gpu.sync(); error != Error::Ok) return error;
  count = n;
  return Error::Ok;
}

Error readMatchScores(Aligner& aligner, float* out, uint64_t capacity, uint32_t& count) {
  count = 0;
  ReaderExtent extent;
  if (Error error = readerExtent(aligner, out, capacity, extent); error != Error::Ok) return error;
  const uint32_t n = extent.n, countB = extent.countB;
  // count stays 0 when there is nothing to score on either side.
  if (n == 0 || countB == 0) return Error::Ok;
  const MatchedDescriptors descriptors = matchedDescriptors(aligner);
  const uint64_t dim = descriptors.dim;
  std::vector<uint32_t> partners(n);
  // Host copies hold the first n descriptors of side A and all count B descriptors of side B, each
  // dim floats long.
  std::vector<float> desA(n * dim), desB(countB * dim);
  Gpu& gpu = aligner.gpu;
  gpu.readBack(aligner.engine.match_j.slot, 0, partners.data(), partners.size() * sizeof(uint32_t));
  // With dim 0 nothing is read, and each similarity is computed over zero elements.
  if (dim > 0) {
    gpu.readBack(descriptors.a.slot, 0, desA.data(), desA.size() * sizeof(float));
    gpu.readBack(descriptors.b.slot, 0, desB.data(), desB.size() * sizeof(float));
  }
  if (Error error = gpu.sync(); error != Error::Ok) return error;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t j = partners[i];
    // Partner j indexes desB at j * dim, which is valid only for j < countB. Any other value gets
    // kNoPartnerScore.
    out[i] = j < countB ? descriptorSimilarity(&desA[i * dim], &desB[j * dim], uint32_t(dim))
                        : kNoPartnerScore;
  }
  count = n;
  return Error::Ok;
}

}  // namespace pm
