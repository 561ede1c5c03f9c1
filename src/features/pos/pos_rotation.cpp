#include "features/pos/pos_rotation.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/aligner.h"
#include "climb/lie.h"
#include "core/pose.h"
#include "features/fit/fsc.h"
#include "features/pos/pos_describe.h"
#include "features/pos/pos_match.h"
#include "image/engine.h"

namespace pm {
namespace {

constexpr double kEveryScale = std::numeric_limits<double>::infinity();
// Bytes of a candidate's screening record: the first four counters.
constexpr uint64_t kCandidateBytes = 16;

const PosGiftImageResult& frameResult(const PosGiftDetection& detection, const PosGiftFrame& frame) {
  return detection.results[frame.turned ? 2 : 1];
}

// The full match and fit of a candidate: its frame's keypoints bound, its turn
// in side set 1, the level pairs matched and the pool fitted.
Error examine(PosGift& pg, const PosGiftDetection& detection, PosMatchBindings& bindings,
              const RotationCandidate& candidate, const FitOptions& options, uint32_t trials,
              CorrespondenceFit& fit, double H[9]) {
  Engine& engine = *pg.engine;
  const PosGiftFrame& frame = detection.frames[candidate.frame];
  const PosGiftImageResult& result = frameResult(detection, frame);
  SideBufferSet* source = nullptr;
  SideBufferSet* target = nullptr;
  if (Error error = sideBuffers(pg, frame.sideSet, source); error != Error::Ok) return error;
  if (Error error = sideBuffers(pg, 1, target); error != Error::Ok) return error;
  bindings.pointFrameAt(frame.keypoints);
  recordShift(pg, *source, result.total, candidate.shift, *target);
  if (Error error = reservePool(engine, posPoolAppends(detection.results[0], result, kEveryScale));
      error != Error::Ok) {
    return error;
  }
  if (Error error = matchPosGift(pg, detection.results[0], result, trials, kEveryScale);
      error != Error::Ok) {
    return error;
  }
  engine.params.n_trials = trials;
  if (Error error = fitCorrespondences(engine, detection.results[0].total, result.total, options,
                                       trials, fit);
      error != Error::Ok) {
    return error;
  }
  return readFit(engine, H);
}

}  // namespace

std::vector<RotationCandidate> rankCandidates(const std::vector<uint32_t>& screenCounts,
                                              const std::vector<double>& frameAngles,
                                              uint32_t directions) {
  std::vector<RotationCandidate> ranked;
  const double step = 360.0 / directions;
  for (uint32_t f = 0; f < frameAngles.size(); ++f) {
    for (uint32_t k = 0; k < directions; ++k) {
      const size_t index = size_t(f) * directions + k;
      // The frame is the fixed image turned by its angle; turning the
      // descriptors by k steps matches a moving image turned k steps further.
      double rotation = std::fmod(k * step - frameAngles[f], 360.0);
      if (rotation < 0) rotation += 360;
      ranked.push_back(RotationCandidate{rotation, f, k,
                                         index < screenCounts.size() ? screenCounts[index] : 0});
    }
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const RotationCandidate& a, const RotationCandidate& b) {
                     return a.screenCount > b.screenCount;
                   });
  return ranked;
}

uint32_t examinedCandidates(const std::vector<RotationCandidate>& ranked, uint32_t most) {
  if (ranked.empty()) return 0;
  const bool dominant =
      ranked.size() == 1 || uint64_t(ranked[0].screenCount) >= 2 * uint64_t(ranked[1].screenCount);
  return std::min<uint32_t>(dominant ? 1 : most, uint32_t(ranked.size()));
}

void rotationAboutCentre(double degrees, uint32_t w, uint32_t h, double out[9]) {
  const double t = degrees * M_PI / 180, c = std::cos(t), s = std::sin(t);
  const double cx = (w - 1) / 2.0 + 1, cy = (h - 1) / 2.0 + 1;
  const double m[9] = {c, -s, cx - c * cx + s * cy, s, c, cy - s * cx - c * cy, 0, 0, 1};
  std::copy(m, m + 9, out);
}

Error searchRotation(Aligner& aligner, PosGift& pg, PosMatchBindings& bindings,
                     const FitOptions& options, uint32_t trials, RotationSearchResult& result) {
  result = RotationSearchResult{};
  Engine& engine = *pg.engine;
  Gpu& gpu = *pg.gpu;
  const PosGiftDetection& detection = aligner.posGiftDetection;
  const PosGiftSettings& settings = pg.settings;
  const uint32_t directions = pg.structure.NDIR;
  const uint32_t frames = detection.frameCount;
  const uint32_t count = frames * directions;
  if (count == 0) return Error::Ok;

  // Screening: every turn of every frame, recorded in one stretch and read once.
  if (Error error = growBindableBuffer(gpu, std::max<uint64_t>(kCandidateBytes * count, 16),
                                       pg.candidates);
      error != Error::Ok) {
    return error;
  }
  SideBufferSet* turned = nullptr;
  if (Error error = sideBuffers(pg, 1, turned); error != Error::Ok) return error;
  uint64_t appends = 0;
  for (uint32_t f = 0; f < frames; ++f) {
    appends = std::max(appends, posPoolAppends(detection.results[0],
                                               frameResult(detection, detection.frames[f]),
                                               settings.screenMaxScale));
  }
  if (Error error = reservePool(engine, appends); error != Error::Ok) return error;
  // A host that lowers n_trials for speed gets a cheaper screening too.
  const uint32_t screenTrials = std::min(settings.screenTrials, trials);
  std::vector<double> angles;
  for (uint32_t f = 0; f < frames; ++f) {
    const PosGiftFrame& frame = detection.frames[f];
    const PosGiftImageResult& frameKeypoints = frameResult(detection, frame);
    angles.push_back(frame.angle);
    SideBufferSet* source = nullptr;
    if (Error error = sideBuffers(pg, frame.sideSet, source); error != Error::Ok) return error;
    bindings.pointFrameAt(frame.keypoints);
    for (uint32_t k = 0; k < directions; ++k) {
      recordShift(pg, *source, frameKeypoints.total, k, *turned);
      if (Error error = matchPosGift(pg, detection.results[0], frameKeypoints, screenTrials,
                                     settings.screenMaxScale);
          error != Error::Ok) {
        return error;
      }
      gpu.copyBufferTo(engine.counters, pg.candidates, kCandidateBytes * (f * directions + k),
                       kCandidateBytes);
    }
  }
  std::vector<uint32_t> words(4ull * count);
  gpu.readBack(pg.candidates.slot, 0, words.data(), kCandidateBytes * count);
  if (Error error = gpu.sync(); error != Error::Ok) return error;
  std::vector<uint32_t> screenCounts(count);
  for (uint32_t i = 0; i < count; ++i) screenCounts[i] = words[4 * i + 3];
  const std::vector<RotationCandidate> ranked = rankCandidates(screenCounts, angles, directions);

  // The best few in full: the first examined stays unless a later one has
  // strictly more fit inliers.
  const uint32_t examined = examinedCandidates(ranked, settings.rotationCandidates);
  uint32_t chosen = 0;
  CorrespondenceFit best;
  double bestFit[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (uint32_t c = 0; c < examined; ++c) {
    CorrespondenceFit fit;
    double H[9];
    if (Error error = examine(pg, detection, bindings, ranked[c], options, trials, fit, H);
        error != Error::Ok) {
      return error;
    }
    if (c == 0 || fit.partners > best.partners) {
      chosen = c;
      best = fit;
      std::copy(H, H + 9, bestFit);
    }
  }
  // The Engine's matches, pool and fit must be the choice's.
  if (chosen + 1 != examined) {
    if (Error error = examine(pg, detection, bindings, ranked[chosen], options, trials, best, bestFit);
        error != Error::Ok) {
      return error;
    }
  }

  const RotationCandidate& candidate = ranked[chosen];
  const PosGiftFrame& frame = detection.frames[candidate.frame];
  const PosGiftImageResult& frameKeypoints = frameResult(detection, frame);
  const ImageRecord& fixedImage = aligner.images[1];
  double turn[9];
  rotationAboutCentre(frame.angle, fixedImage.width, fixedImage.height, turn);
  invert3x3(turn, result.correction);
  double pose[9];
  mul3(result.correction, bestFit, pose);
  const double last = pose[8];
  for (double& v : pose) v /= last;
  std::copy(pose, pose + 9, result.pose);
  std::copy(bestFit, bestFit + 9, result.fit);
  result.rotation = candidate.rotation;
  result.frame = candidate.frame;
  result.correspondences = best.pooled;
  result.inliers = best.partners;
  result.fitted = best.fitted;

  PosMatchRecord& record = pg.match;
  record.keypoints = frame.keypoints;
  record.correction = FrameCorrection{};
  if (frame.angle != 0) {
    std::copy(result.correction, result.correction + 9, record.correction.matrix);
    record.correction.apply = true;
  }
  record.frameAngle = frame.angle;
  record.countB = frameKeypoints.total;
  record.shift = candidate.shift;
  record.sideSet = frame.sideSet == 2 ? 1 : frame.sideSet;
  return Error::Ok;
}

}  // namespace pm
