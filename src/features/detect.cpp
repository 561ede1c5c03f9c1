#include "features/detect.h"

#include <algorithm>
#include <cmath>

#include "core/aligner.h"
#include "features/fit/fsc.h"
#include "features/fit_check.h"
#include "features/gls/gls_level.h"
#include "features/pos/pos_detect.h"
#include "image/prepare.h"

namespace pm {
namespace {

// The descriptor radius is refused above this many level pixels: the description
// walks the whole disk for every keypoint.
constexpr double kMaxRadius = 256;

uint32_t twoThirds(uint32_t n) { return std::max<uint32_t>(uint32_t(std::lround(2.0 * n / 3.0)), 1); }
uint32_t halved(uint32_t n) { return std::max<uint32_t>(n / 2, 1); }

// Workgroup memory of the largest detection kernels: the FOG tile passes, and the
// disk counts (atomic while counted, plain while written) with the norm's parts.
uint64_t fogWorkgroupBytes(uint64_t n_sigma) {
  const uint64_t tileRows = 16 + 26;
  return 4 * (27 * n_sigma + tileRows * 34 + 2 * tileRows * 8 * n_sigma + 256 + 2 * 16);
}
uint64_t describeWorkgroupBytes(uint64_t desDim, uint64_t n_angle) {
  return 4 * (2 * (desDim + 4 * n_angle) + 2 * 64 + 12);
}
// Storage buffers the widest detection kernel (describe_write) binds.
constexpr uint32_t kDetectStorageBuffers = 8;

bool finitePositive(double v) { return std::isfinite(v) && v > 0; }

// Settings that would make the kernels divide by zero or walk without end.
Error checkGlsValues(const Settings& s) {
  if (!finitePositive(s.tau) || !finitePositive(s.radius) || s.radius > kMaxRadius) {
    return Error::InvalidArgument;
  }
  if (!std::isfinite(s.min_contrast) || !std::isfinite(s.nt)) return Error::InvalidArgument;
  return Error::Ok;
}

// Rebuilds the module for the settings' structure when it differs from the
// Engine's, keeping the old structure whole on failure.
Error applyStructure(Aligner& aligner) {
  Engine& engine = aligner.engine;
  const Settings& s = aligner.settings;
  if (engine.n_sigma == s.n_sigma && engine.n_angle == s.n_angle && engine.n_r == s.n_r) {
    return Error::Ok;
  }
  const uint32_t old[3] = {engine.n_sigma, engine.n_angle, engine.n_r};
  engine.n_sigma = s.n_sigma;
  engine.n_angle = s.n_angle;
  engine.n_r = s.n_r;
  Error error = engine.setStructure();
  if (error == Error::Ok) error = allocDescriptorBuffers(engine);
  if (error != Error::Ok) {
    engine.n_sigma = old[0];
    engine.n_angle = old[1];
    engine.n_r = old[2];
    (void)engine.setStructure();
    return error;
  }
  logMessage(aligner.events,
             "GLS-MIFT structure: %u scales, %u orientations (%u sectors), %u rings \xE2\x86\x92 "
             "%u-float descriptor",
             engine.n_sigma, engine.n_angle, 2 * engine.n_angle, engine.n_r, engine.desDim);
  return Error::Ok;
}

// One image of the pyramid being built: buffer h0 of its size's scratch set (or
// the working image at octave 0).
struct PyramidImage {
  BufferHandle buffer;
  uint32_t w = 0;
  uint32_t h = 0;
  uint32_t octave = 0;
  bool blurred = false;  // buffer h1 of its scratch set holds its blurred copy
};

// Blurs `from` and resamples the blurred copy to w x h into h0 of that size's set.
Error resampleBlurred(Engine& engine, PyramidImage& from, uint32_t w, uint32_t h,
                      PyramidImage& to) {
  ScratchSet* source = nullptr;
  Error error = scratchSet(engine, from.w, from.h, source);
  if (error != Error::Ok) return error;
  if (!from.blurred) {
    error = gaussBlur(engine, from.buffer, source->buffers[1], from.w, from.h);
    if (error != Error::Ok) return error;
    from.blurred = true;
  }
  ScratchSet* target = nullptr;
  error = scratchSet(engine, w, h, target);
  if (error != Error::Ok) return error;
  Params& p = engine.params;
  p.src_w = from.w;
  p.src_h = from.h;
  p.w = w;
  p.h = h;
  dispatchGls(engine, "resize_bilinear", false, p, tiles8(w, h),
              {bindBuffer(1, source->buffers[1]), bindBuffer(2, target->buffers[0])});
  to.buffer = target->buffers[0];
  to.w = w;
  to.h = h;
  to.blurred = false;
  return Error::Ok;
}

// Brings a pyramid image to `octave` by halving it.
Error advanceTo(Engine& engine, PyramidImage& image, uint32_t octave) {
  while (image.octave < octave) {
    PyramidImage next;
    Error error = resampleBlurred(engine, image, halved(image.w), halved(image.h), next);
    if (error != Error::Ok) return error;
    next.octave = image.octave + 1;
    image = next;
  }
  return Error::Ok;
}

// The threshold of the side's feature map: the automatic one from the magnitude
// histogram, or the setting as it stands.
Error sideThreshold(Aligner& aligner, const ImageRecord& image) {
  Engine& engine = aligner.engine;
  Gpu& gpu = aligner.gpu;
  if (engine.autoNt) {
    gpu.clearBuffer(engine.magb);
    recordMagnitudeHistogram(engine, image.working, image.width, image.height);
    uint32_t counts[kMagnitudeBins] = {};
    gpu.readBack(engine.magb.slot, 0, counts, sizeof counts);
    if (Error error = gpu.sync(); error != Error::Ok) return error;
    engine.params.nt = float(thresholdFromHistogram(counts));
  }
  engine.thresholds.push_back(double(engine.params.nt));
  return Error::Ok;
}

Error detectGlsSide(Aligner& aligner, uint32_t side) {
  Engine& engine = aligner.engine;
  Gpu& gpu = aligner.gpu;
  const ImageRecord& image = aligner.images[side];
  // The side's buffers are about to change: nothing of its last detection stays
  // readable, whatever happens below.
  aligner.keypointCount[side] = 0;
  aligner.levels[side].clear();
  const SideKeypointBuffers buffers = sideKeypointBuffers(engine, side);
  gpu.clearBuffer(buffers.kps);
  gpu.clearBuffer(buffers.des);
  engine.params.flags = engine.secondOri ? 1 : 0;
  if (Error error = sideThreshold(aligner, image); error != Error::Ok) return error;
  gpu.clearBuffer(engine.counters, kRunningOffsetByte, 8);

  const std::vector<PyramidLevel> plan =
      pyramidLevels(image.width, image.height, engine.pyramidLevels);
  PyramidImage main{image.working, image.width, image.height, 0, false};
  PyramidImage intermediate;
  bool haveIntermediate = false;
  for (uint32_t l = 0; l < plan.size(); ++l) {
    const PyramidLevel& level = plan[l];
    Error error = Error::Ok;
    if (level.intermediate && !haveIntermediate) {
      // Octave 0's intermediate image comes from the blurred working image.
      error = resampleBlurred(engine, main, twoThirds(image.width), twoThirds(image.height),
                              intermediate);
      haveIntermediate = true;
    }
    PyramidImage& source = level.intermediate ? intermediate : main;
    if (error == Error::Ok) error = advanceTo(engine, source, level.octave);
    if (error == Error::Ok) {
      error = detectLevel(engine, source.buffer, level.width, level.height, image.width,
                          image.height, level.scale, l, buffers);
    }
    if (error != Error::Ok) return error;
  }

  const uint32_t words = kLevelRecordWord + 4 * uint32_t(plan.size());
  engine.hostWords.assign(words, 0);
  gpu.readBack(engine.counters.slot, 0, engine.hostWords.data(), 4ull * words);
  if (Error error = gpu.sync(); error != Error::Ok) return error;

  std::vector<LevelRecord> records;
  uint64_t total = 0;
  for (uint32_t l = 0; l < plan.size(); ++l) {
    const uint32_t count = engine.hostWords[kLevelRecordWord + 4 * l + 1];
    records.push_back(LevelRecord{plan[l].scale, uint32_t(total), count});
    total += count;
    if (plan[l].endsOctave && total >= kMaxKeypoints) break;
  }
  aligner.levels[side] = std::move(records);
  aligner.keypointCount[side] = uint32_t(std::min<uint64_t>(total, kMaxKeypoints));
  return Error::Ok;
}

Error detectGlsMift(Aligner& aligner, DetectResult& result) {
  Engine& engine = aligner.engine;
  writeGlsParams(engine, aligner.settings);
  if (Error error = applyStructure(aligner); error != Error::Ok) return error;
  if (Error error = allocDescriptorBuffers(engine); error != Error::Ok) return error;
  engine.thresholds.clear();
  for (uint32_t side = 0; side < 2; ++side) {
    if (Error error = detectGlsSide(aligner, side); error != Error::Ok) return error;
  }
  aligner.matched = false;
  const double t0 = engine.thresholds.size() > 0 ? engine.thresholds[0] : 0.0;
  const double t1 = engine.thresholds.size() > 1 ? engine.thresholds[1] : 0.0;
  logMessage(aligner.events, "kps %u/%u  threshold %.5f / %.5f", aligner.keypointCount[0],
             aligner.keypointCount[1], t0, t1);
  result = DetectResult{{aligner.keypointCount[0], aligner.keypointCount[1]},
                        {uint32_t(aligner.levels[0].size()), uint32_t(aligner.levels[1].size())}};
  return Error::Ok;
}

}  // namespace

void writeGlsParams(Engine& engine, const Settings& s) {
  Params& p = engine.params;
  p.n_sigma = std::max(s.n_sigma, 1u);
  p.n_angle = std::max(s.n_angle, 1u);
  p.n_r = std::max(s.n_r, 1u);
  p.max_points = std::clamp(s.max_points, 16u, kMaxPointsPerLevel);
  p.tau = float(s.tau);
  p.radius = float(s.radius);
  p.min_contrast = float(s.min_contrast);
  p.nt = float(s.nt);
  p.inlier2 = float(s.inlier_px * s.inlier_px);
  p.n_trials = fscTrialCount(s.n_trials);
  p.seed = s.seed;
  const ScaleRange scales = scaleRange(s.scale_lo, s.scale_hi);
  p.scale_lo = float(scales.lo);
  p.scale_hi = float(std::max(scales.hi, double(p.scale_lo)));
  p.grid = gridSide(p.max_points);
  engine.pyramidLevels = std::max(s.n_octaves, 1u);
  engine.secondOri = s.second_ori;
  engine.autoNt = s.auto_nt;
}

std::vector<PyramidLevel> pyramidLevels(uint32_t w, uint32_t h, uint32_t octaves) {
  std::vector<PyramidLevel> levels;
  uint32_t mw = w, mh = h, iw = twoThirds(w), ih = twoThirds(h);
  const uint32_t count = std::max(octaves, 1u);
  for (uint32_t o = 0; o < count; ++o) {
    if (std::min(mw, mh) < kMinLevelSide) break;
    const double scale = std::ldexp(1.0, int(std::min(o, 1000u)));
    if (levels.size() == kMaxLevelRecords) break;
    levels.push_back(PyramidLevel{mw, mh, scale, o, false, true});
    if (std::min(iw, ih) >= kMinLevelSide && levels.size() < kMaxLevelRecords) {
      levels.back().endsOctave = false;
      levels.push_back(PyramidLevel{iw, ih, 1.5 * scale, o, true, true});
    }
    mw = halved(mw);
    mh = halved(mh);
    iw = halved(iw);
    ih = halved(ih);
  }
  return levels;
}

Error checkGlsStructure(const Gpu& gpu, uint32_t n_sigma, uint32_t n_angle, uint32_t n_r) {
  if (n_sigma < 2 || n_sigma > 8 || n_angle < 1 || n_angle > 16 || n_r < 1) {
    return Error::BadStructure;
  }
  const uint64_t desDim = 2ull * n_angle * n_angle * n_r;
  if (desDim % 4 != 0) return Error::BadStructure;
  if (descriptorBytes(n_sigma, n_angle, n_r) >
      std::min(gpu.maxStorageBufferBindingSize, gpu.maxBufferSize)) {
    return Error::DeviceLimit;
  }
  const uint64_t workgroupBytes =
      std::max(fogWorkgroupBytes(n_sigma), describeWorkgroupBytes(desDim, n_angle));
  if (workgroupBytes > gpu.maxComputeWorkgroupStorageSize ||
      gpu.maxStorageBuffersPerShaderStage < kDetectStorageBuffers) {
    return Error::DeviceLimit;
  }
  return Error::Ok;
}

Error detectFeatures(Aligner& aligner, DetectResult& result) {
  if (Error error = ensureImagesPrepared(aligner); error != Error::Ok) return error;
  const Settings& s = aligner.settings;
  if (s.detector == Detector::pos_gift) return detectPosGiftImages(aligner, result);
  // Settings the module cannot run with are refused before anything changes.
  if (Error error = checkGlsStructure(aligner.gpu, s.n_sigma, s.n_angle, s.n_r);
      error != Error::Ok) {
    return error;
  }
  if (Error error = checkGlsValues(s); error != Error::Ok) return error;
  // The last detection, of whichever detector, and every match are stale now.
  dropPosGiftDetection(aligner);
  aligner.matched = false;
  aligner.posGiftMatched = false;
  const Error error = detectGlsMift(aligner, result);
  if (error != Error::Ok) {
    // A failed detection keeps nothing: a side that completed must not be
    // matched against the other side's older keypoints.
    for (uint32_t side = 0; side < 2; ++side) {
      aligner.keypointCount[side] = 0;
      aligner.levels[side].clear();
    }
  }
  return error;
}

Error readKeypoints(Aligner& aligner, uint32_t side, Kp* out, uint64_t capacity, uint32_t& count) {
  if (side > 1) return Error::BadSide;
  if (!out && capacity > 0) return Error::InvalidArgument;
  // After a POS-GIFT match side 1 is the matched frame of the fixed image.
  const PosMatchRecord* match =
      side == 1 && aligner.posGiftMatched && aligner.posGift ? &aligner.posGift->match : nullptr;
  count = match ? match->countB : aligner.keypointCount[side];
  const uint64_t copied = std::min<uint64_t>(count, capacity);
  if (copied == 0) return Error::Ok;
  const BufferHandle& buffer =
      match ? match->keypoints : side == 0 ? aligner.engine.kps : aligner.engine.kps_b;
  aligner.gpu.readBack(buffer.slot, 0, out, copied * sizeof(Kp));
  if (Error error = aligner.gpu.sync(); error != Error::Ok) return error;
  if (match && match->correction.apply) {
    // Back from the turned frame into the fixed image. That frame sees the
    // image's border against the empty margin the turn leaves, and finds a few
    // corners on it and up to a few pixels beyond it: those are reported on the
    // nearest point of the image's pixel area, so that every position read here
    // lies in the image. Matching used them where they were found.
    const double* m = match->correction.matrix;
    const PosGiftImageResult& fixed = aligner.posGiftDetection.results[1];
    const double right = fixed.width + 0.5, bottom = fixed.height + 0.5;
    for (uint64_t i = 0; i < copied; ++i) {
      const double x = out[i].x, y = out[i].y;
      const double d = m[6] * x + m[7] * y + m[8];
      out[i].x = float(std::clamp((m[0] * x + m[1] * y + m[2]) / d, 0.5, right));
      out[i].y = float(std::clamp((m[3] * x + m[4] * y + m[5]) / d, 0.5, bottom));
    }
  }
  return Error::Ok;
}

}  // namespace pm
