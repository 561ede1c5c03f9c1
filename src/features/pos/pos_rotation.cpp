#include "features/pos/pos_rotation.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>

#include "core/aligner.h"
#include "climb/lie.h"
#include "core/pose.h"
#include "features/detect.h"
#include "features/fit/fsc.h"
#include "features/pos/pos_describe.h"
#include "features/pos/pos_match.h"
#include "image/engine.h"

namespace pm {
namespace {

// Bytes of a candidate's screening record: the first four counters.
constexpr uint64_t kCandidateBytes = 16;

// A thinned copy of the keypoints of one image or frame, slots from 0 in level
// order, and its buffers, given back when the search ends.
struct ThinnedSet {
  explicit ThinnedSet(Gpu& gpu) : gpu(gpu) {}
  ~ThinnedSet() {
    for (BufferHandle* b : {&keypoints, &picks}) gpu.release(*b);
    releaseSideSet(gpu, descriptors);
  }
  ThinnedSet(const ThinnedSet&) = delete;
  ThinnedSet& operator=(const ThinnedSet&) = delete;

  Gpu& gpu;
  PosGiftImageResult result;
  BufferHandle keypoints;
  SideBufferSet descriptors;  // des, desq and dsc
  BufferHandle picks;         // the whole set's slots, in the thinned order
  bool thinned = false;       // some level lost keypoints
};

// The matched levels of `whole` thinned to at most the PosGift's
// screenKeypoints keypoints each (`records` its keypoint records), copied from
// `keypoints` and the f32 descriptors `descriptors` into `out`.
Error thin(PosGift& pg, const PosGiftImageResult& whole, const std::vector<Kp>& records,
           const BufferHandle& keypoints, const BufferHandle& descriptors, ThinnedSet& out) {
  Gpu& gpu = *pg.gpu;
  std::vector<uint32_t> slots;
  out.result = PosGiftImageResult{};
  out.result.width = whole.width;
  out.result.height = whole.height;
  out.thinned = false;
  for (const PosGiftLevel& level : whole.levels) {
    if (!matchedLevel(level, kEveryScale)) continue;
    if (uint64_t(level.first) + level.count > records.size()) continue;
    const std::vector<uint32_t> picked = screenPicks(records.data() + level.first, level.count,
                                                     whole.width, whole.height,
                                                     pg.screenKeypoints);
    out.thinned = out.thinned || picked.size() < level.count;
    const uint32_t first = uint32_t(slots.size());
    for (uint32_t slot : picked) slots.push_back(level.first + slot);
    out.result.levels.push_back(PosGiftLevel{level.scale, first, uint32_t(picked.size()),
                                             uint32_t(picked.size()), level.width, level.height});
  }
  const uint32_t n = uint32_t(slots.size());
  out.result.total = n;
  if (Error error = makeBindableBuffer(gpu, 16ull * std::max(n, 1u), out.keypoints);
      error != Error::Ok) {
    return error;
  }
  if (Error error = makeBindableBuffer(gpu, 4ull * std::max(n, 1u), out.picks); error != Error::Ok) {
    return error;
  }
  if (Error error = makeDescriptorBuffers(gpu, pg.structure, n, out.descriptors); error != Error::Ok) {
    return error;
  }
  if (n == 0) return Error::Ok;
  gpu.upload(out.picks.slot, slots.data(), 4ull * n);
  recordGather(pg, keypoints, descriptors, out.picks, n, out.keypoints, out.descriptors);
  return Error::Ok;
}

const PosGiftImageResult& frameResult(const PosGiftDetection& detection, const PosGiftFrame& frame) {
  return detection.results[frame.turned ? 2 : 1];
}

// The keypoints one match of the search reads: the moving image's (or a thinned
// copy) and one frame's (or a thinned copy), whose descriptors are turned into
// `turned` before each match.
struct MatchSide {
  const PosGiftImageResult* result = nullptr;
  BufferHandle keypoints;
  SideBufferSet descriptors;
};
struct MatchSets {
  MatchSide moving;
  std::vector<MatchSide> frames;
  SideBufferSet turned;
};

// Binds the moving side and frame f turned by `shift` for a match.
void bindTurnedFrame(PosGift& pg, PosMatchBindings& bindings, const MatchSets& sets, uint32_t f,
                     uint32_t shift) {
  const MatchSide& frame = sets.frames[f];
  bindings.pointMovingAt(sets.moving.keypoints, sets.moving.descriptors);
  bindings.pointFixedAt(sets.turned);
  bindings.pointFrameAt(frame.keypoints);
  recordShift(pg, frame.descriptors, frame.result->total, shift, sets.turned);
}

// The match of every level pair and the fit of the pool of a candidate.
Error examine(PosGift& pg, PosMatchBindings& bindings, const MatchSets& sets,
              const RotationCandidate& candidate, const FitOptions& options, uint32_t trials,
              CorrespondenceFit& fit, double H[9]) {
  Engine& engine = *pg.engine;
  const PosGiftImageResult& moving = *sets.moving.result;
  const PosGiftImageResult& frame = *sets.frames[candidate.frame].result;
  bindTurnedFrame(pg, bindings, sets, candidate.frame, candidate.shift);
  if (Error error = reservePool(engine, posPoolAppends(moving, frame, kEveryScale));
      error != Error::Ok) {
    return error;
  }
  if (Error error = matchPosGift(pg, moving, frame, trials, kEveryScale); error != Error::Ok) {
    return error;
  }
  engine.params.n_trials = trials;
  if (Error error = fitCorrespondences(engine, moving.total, frame.total, options, trials, fit);
      error != Error::Ok) {
    return error;
  }
  return readFit(engine, H);
}

}  // namespace

std::vector<uint32_t> screenPicks(const Kp* keypoints, uint32_t count, uint32_t width,
                                  uint32_t height, uint32_t most) {
  std::vector<uint32_t> picked;
  if (count <= most) {
    picked.resize(count);
    std::iota(picked.begin(), picked.end(), 0u);
    return picked;
  }
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < count; ++i) {
    if (keypoints[i].score > 0) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return keypoints[a].score > keypoints[b].score;
  });
  const uint32_t cells = std::max(1u, uint32_t(std::sqrt(double(most))));
  const double cellWidth = std::max(1u, width) / double(cells);
  const double cellHeight = std::max(1u, height) / double(cells);
  std::vector<bool> cellTaken(size_t(cells) * cells, false), slotTaken(count, false);
  auto cellOf = [&](const Kp& kp) {
    // 1-based positions; anything outside the image joins the nearest cell.
    const double cx = std::clamp((double(kp.x) - 0.5) / cellWidth, 0.0, double(cells - 1));
    const double cy = std::clamp((double(kp.y) - 0.5) / cellHeight, 0.0, double(cells - 1));
    return size_t(cy) * cells + size_t(cx);
  };
  for (uint32_t i : order) {
    if (picked.size() == most) break;
    const size_t cell = cellOf(keypoints[i]);
    if (cellTaken[cell]) continue;
    cellTaken[cell] = true;
    slotTaken[i] = true;
    picked.push_back(i);
  }
  for (uint32_t i : order) {
    if (picked.size() == most) break;
    if (!slotTaken[i]) picked.push_back(i);
  }
  std::sort(picked.begin(), picked.end());
  return picked;
}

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
  uint32_t examined = 1;
  while (examined < std::min<size_t>(most, ranked.size()) &&
         2 * uint64_t(ranked[examined].screenCount) > uint64_t(ranked[0].screenCount)) {
    ++examined;
  }
  return examined;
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

  // Every match of the search but the last runs on thinned copies of the
  // moving image's and the frames' keypoints.
  if (Error error = growBindableBuffer(gpu, std::max<uint64_t>(kCandidateBytes * count, 16),
                                       pg.candidates);
      error != Error::Ok) {
    return error;
  }
  std::vector<std::vector<Kp>> records(frames + 1);
  records[0].resize(detection.results[0].total);
  gpu.readBack(engine.kps.slot, 0, records[0].data(), sizeof(Kp) * records[0].size());
  for (uint32_t f = 0; f < frames; ++f) {
    records[f + 1].resize(frameResult(detection, detection.frames[f]).total);
    gpu.readBack(detection.frames[f].keypoints.slot, 0, records[f + 1].data(),
                 sizeof(Kp) * records[f + 1].size());
  }
  if (Error error = gpu.sync(); error != Error::Ok) return error;
  SideBufferSet* movingSet = nullptr;
  SideBufferSet* turnedSet = nullptr;
  if (Error error = sideBuffers(pg, 0, movingSet); error != Error::Ok) return error;
  if (Error error = sideBuffers(pg, 1, turnedSet); error != Error::Ok) return error;
  MatchSets whole{{&detection.results[0], engine.kps, *movingSet}, {}, *turnedSet};
  ThinnedSet movingThinned(gpu);
  if (Error error = thin(pg, detection.results[0], records[0], engine.kps, movingSet->des,
                         movingThinned);
      error != Error::Ok) {
    return error;
  }
  MatchSets thinned{{&movingThinned.result, movingThinned.keypoints, movingThinned.descriptors},
                    {}, {}};
  bool anyThinned = movingThinned.thinned;
  std::vector<std::unique_ptr<ThinnedSet>> frameThinned;
  uint32_t largestFrame = 0;
  for (uint32_t f = 0; f < frames; ++f) {
    const PosGiftFrame& frame = detection.frames[f];
    SideBufferSet* source = nullptr;
    if (Error error = sideBuffers(pg, frame.sideSet, source); error != Error::Ok) return error;
    whole.frames.push_back({&frameResult(detection, frame), frame.keypoints, *source});
    frameThinned.push_back(std::make_unique<ThinnedSet>(gpu));
    ThinnedSet& copy = *frameThinned.back();
    if (Error error = thin(pg, frameResult(detection, frame), records[f + 1], frame.keypoints,
                           source->des, copy);
        error != Error::Ok) {
      return error;
    }
    thinned.frames.push_back({&copy.result, copy.keypoints, copy.descriptors});
    anyThinned = anyThinned || copy.thinned;
    largestFrame = std::max(largestFrame, copy.result.total);
  }
  ThinnedSet turnedThinned(gpu);
  if (Error error = makeDescriptorBuffers(gpu, pg.structure, largestFrame, turnedThinned.descriptors);
      error != Error::Ok) {
    return error;
  }
  thinned.turned = turnedThinned.descriptors;

  // Screening: every turn of every frame, recorded in one stretch and read once.
  uint64_t appends = 0;
  for (const MatchSide& frame : thinned.frames) {
    appends = std::max(appends, posPoolAppends(*thinned.moving.result, *frame.result,
                                               settings.screenMaxScale));
  }
  if (Error error = reservePool(engine, appends); error != Error::Ok) return error;
  // A host that lowers n_trials for speed gets a cheaper screening too.
  const uint32_t screenTrials = std::min(settings.screenTrials, trials);
  std::vector<double> angles;
  for (uint32_t f = 0; f < frames; ++f) {
    angles.push_back(detection.frames[f].angle);
    for (uint32_t k = 0; k < directions; ++k) {
      bindTurnedFrame(pg, bindings, thinned, f, k);
      if (Error error = matchPosGift(pg, *thinned.moving.result, *thinned.frames[f].result,
                                     screenTrials, settings.screenMaxScale);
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

  // The best few are examined: the most fit inliers wins, the first in the
  // ranking on a tie. With thinned copies they are examined on them and only
  // the winner with every keypoint; else from the last to the first, so that
  // the first, which wins most often, leaves its matches in the Engine without
  // a second run. A fit that is no pose (no more inliers than a minimal sample)
  // has none to count.
  const uint32_t examined = examinedCandidates(ranked, settings.rotationCandidates);
  const MatchSets& trial = anyThinned ? thinned : whole;
  const auto support = [](const CorrespondenceFit& fit) { return fit.fitted ? fit.partners : 0u; };
  uint32_t chosen = examined - 1;
  CorrespondenceFit best;
  double bestFit[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (uint32_t c = examined; examined > 1 && c-- > 0;) {
    CorrespondenceFit fit;
    double H[9];
    if (Error error = examine(pg, bindings, trial, ranked[c], options, trials, fit, H);
        error != Error::Ok) {
      return error;
    }
    if (c + 1 == examined || support(fit) >= support(best)) {
      chosen = c;
      best = fit;
      std::copy(H, H + 9, bestFit);
    }
  }
  // The Engine's matches, pool and fit must be the choice's, with every keypoint.
  if (examined == 1 || anyThinned || chosen != 0) {
    if (Error error = examine(pg, bindings, whole, ranked[chosen], options, trials, best, bestFit);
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
