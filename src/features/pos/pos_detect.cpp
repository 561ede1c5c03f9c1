/*
 * Detects POS-GIFT keypoints and descriptors for an aligner's image pair. detectPosGiftImages
 * drops the previous detection, checks and fits the work buffers, temporarily overrides the engine
 * parameters and calls detectImages, which runs detectPosGift per image. For the rotation search
 * it also runs a turned fixed frame and keeps an upright copy. detectPosGift loads the image into
 * level0, optionally turns it, and walks the pyramid through detectLevels: each level gets phase
 * congruency, selection and description into the shared described set. It then reads the per-level
 * records back from the counters and copies the descriptors into the image's side set.
 * posKeypointCapacity gives the upper bound that sizes those sets.
 */
#include "features/pos/pos_detect.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/aligner.h"
#include "core/json_writer.h"
#include "features/detect.h"
#include "features/gls/gls_level.h"
#include "features/pos/pos_level.h"
#include "features/pos/pos_rings.h"
#include "image/engine.h"

namespace pm {
namespace {

// Resize factors of the pyramid, as f32 (the kernel's own precision).
constexpr float kTwoThirds = 0.6666667f;
// Each pyramid step above 1.5 halves the previous image of its chain.
constexpr float kHalf = 0.5f;
// Robust orientations one orientation word holds.
constexpr uint32_t kMaxOrientationPeaks = 7;

// A pyramid image: the level-0 image, or one made for this call.
struct PyramidImage {
  BufferHandle buffer;
  uint32_t w = 0;
  uint32_t h = 0;
};

// Resizes `from` by `factor` along both axes (through the resize scratch) into a
// new buffer of w x h.
Error resized(PosGift& pg, const PyramidImage& from, uint32_t w, uint32_t h, float factor,
              PyramidImage& to, std::vector<BufferHandle>& made) {
  // One f32 per pixel. The buffer joins `made` so that detectPosGift releases it once the level
  // records are read back.
  BufferHandle buffer;
  if (Error error = makeBindableBuffer(*pg.gpu, 4ull * w * h, buffer); error != Error::Ok) {
    return error;
  }
  made.push_back(buffer);
  // Two separable passes: the first resizes only the width into the shared resize scratch, keeping
  // the source height, and the second resizes the height into the new buffer. With kHalf, 600 x
  // 400 becomes 300 x 400, then 300 x 200.
  recordResize(pg, from.buffer, from.w, from.h, pg.resize, w, from.h, 0, factor);
  recordResize(pg, pg.resize, w, from.h, buffer, w, h, 1, factor);
  // Assigned last, so `from` and `to` may be the same object, as detectLevels passes them for
  // halving.
  to = PyramidImage{buffer, w, h};
  return Error::Ok;
}

// The selection cells of a grid side: the Engine's cell buffers grow to them.
Error ensureSelectionCells(Engine& engine, uint32_t grid) {
  // The grid is square. cell_best and cell_pix take 4 bytes per cell and cell_kp 16; growth stops
  // at the first failure and returns it.
  const uint64_t cells = uint64_t(grid) * grid;
  Gpu& gpu = *engine.gpu;
  Error error = growBindableBuffer(gpu, 4 * cells, engine.cell_best);
  if (error == Error::Ok) error = growBindableBuffer(gpu, 4 * cells, engine.cell_pix);
  if (error == Error::Ok) error = growBindableBuffer(gpu, 16 * cells, engine.cell_kp);
  return error;
}

// Phase congruency, selection and description (into the described set) of one
// level. The full-resolution level's channel planes are kept in the side set
// even when it is too small to be described.
Error recordLevel(PosGift& pg, const PyramidImage& image, double scale, bool describe,
                  uint32_t levelIndex, SideBufferSet& set, const BufferHandle& keypoints,
                  int32_t border) {
  Engine& engine = *pg.engine;
  Gpu& gpu = *pg.gpu;
  const uint32_t w = image.w, h = image.h;
  ScratchSet* scratch = nullptr;
  if (Error error = scratchSet(engine, w, h, scratch); error != Error::Ok) return error;
  const BufferHandle& featureMap = scratch->buffers[3];
  const BufferHandle& scores = scratch->buffers[5];
  const FftPlan* plan = nullptr;
  if (Error error = cachedFftPlan(pg.plans, gpu, posTransformLength(w, h, gpu.compactFft), plan);
      error != Error::Ok) {
    return error;
  }
  if (Error error = recordPhaseCongruency(pg, image.buffer, w, h, *plan, featureMap);
      error != Error::Ok) {
    return error;
  }
  // Only the full-resolution level keeps its NO channel planes. The side set's map buffer is
  // remade when missing or of another length, e.g. NO = 6 at 100 x 100 gives 60000 floats (240000
  // bytes).
  if (scale == 1.0) {
    const uint64_t floats = uint64_t(pg.structure.NO) * w * h;
    if (set.maps.slot == 0 || set.mapsLength != floats) {
      gpu.release(set.maps);
      if (Error error = makeBindableBuffer(gpu, 4 * floats, set.maps); error != Error::Ok) {
        return error;
      }
      set.mapsLength = floats;
    }
    gpu.copyBuffer(pg.cs, set.maps, 4 * floats);
  }
  // Reached with describe false only for the full-resolution level, since detectLevels skips other
  // undescribable levels.
  if (!describe) return Error::Ok;

  Params& params = engine.params;
  params.w = w;
  params.h = h;
  params.scale = float(scale);
  params.kp_offset = kRunningOffset;
  params.max_points = pg.settings.maxPoints;
  params.grid = gridSide(params.max_points);
  params.min_contrast = float(pg.settings.minContrast);
  if (Error error = ensureSelectionCells(engine, params.grid); error != Error::Ok) return error;
  // Order matters: selection writes keypoints, channel norms follow, then descriptors go into the
  // described set. dispatchLevelDone closes the level under levelIndex.
  beginLevel(engine, scores);
  recordSelection(engine, featureMap, scores, w, h, keypoints, border);
  recordChannelNorms(pg, w, h);
  const LevelKeypoints level{keypoints, engine.counters, params.max_points, float(scale)};
  if (Error error = recordDescriptors(pg, pg.described, level, w, h); error != Error::Ok) {
    return error;
  }
  dispatchLevelDone(engine, levelIndex, pg.settings.rotationMode == PosRotationMode::released);
  return Error::Ok;
}

Error detectLevels(PosGift& pg, uint32_t w, uint32_t h, SideBufferSet& set,
                   const BufferHandle& keypoints, std::vector<PosPyramidLevel>& described,
                   std::vector<BufferHandle>& made) {
  Gpu& gpu = *pg.gpu;
  const RingGeometry rings = ringGeometry(pg.settings.p1, pg.structure.NRING);
  // One pixel past the outer ring, truncated, e.g. an outer radius of 12.4 gives a border of 13.
  const int32_t border = int32_t(std::trunc(rings.outer() + 1));
  // Cleared once per image, before any level is recorded, so the levels of this image start from
  // zero.
  gpu.clearBuffer(pg.engine->counters, kRunningOffsetByte, 8);
  PyramidImage main{pg.level0, w, h};
  PyramidImage intermediate;
  for (const PosPyramidLevel& level : posPyramid(w, h, pg.settings.octaves)) {
    // Intermediate levels chain off the two-thirds image and the others off the main chain. Scale
    // 1 uses level0 as loaded.
    PyramidImage& image = level.intermediate ? intermediate : main;
    Error error = Error::Ok;
    // The first intermediate level is made from the main image. Every level above 1.5 halves the
    // current image of its own chain in place.
    if (level.intermediate && level.scale == 1.5) {
      error = resized(pg, main, level.width, level.height, kTwoThirds, intermediate, made);
    } else if (level.scale > 1.5) {
      error = resized(pg, image, level.width, level.height, kHalf, image, made);
    }
    if (error != Error::Ok) return error;
    const bool describe = levelDescribable(level.width, level.height, rings.outer());
    // Too-small levels are skipped, except scale 1, which still runs so that its channel planes
    // reach the side set.
    if (!describe && level.scale != 1.0) continue;
    // The index equals described.size() before the push, so each level record lines up with its
    // entry in `described`.
    error = recordLevel(pg, image, level.scale, describe, uint32_t(described.size()), set,
                        keypoints, border);
    if (error != Error::Ok) return error;
    if (describe) described.push_back(level);
  }
  return Error::Ok;
}

// The detection record's copy of the structure.
// The driver's detection of both images into `detection`.
Error detectImages(Aligner& aligner, PosGift& pg, PosGiftDetection& detection) {
  Engine& engine = aligner.engine;
  Gpu& gpu = aligner.gpu;
  const ImageRecord& moving = aligner.images[0];
  const ImageRecord& fixed = aligner.images[1];
  // The moving image always goes to engine.kps as side 0 without a turn.
  Error error = detectPosGift(pg, moving, engine.kps, 0, 0, detection.results[0]);
  if (error != Error::Ok) return error;
  if (pg.settings.rotationMode != PosRotationMode::search) {
    return detectPosGift(pg, fixed, engine.kps_b, 1, 0, detection.results[1]);
  }

  // The rotation search matches against a kept copy of the upright descriptors
  // and against the fixed image turned by half a direction step. Side 1's set
  // then takes each frame's descriptors in turn: the turned frame is detected
  // first, so that the set is made with room for its count too.
  if (pg.turnedKeypoints.slot == 0) {
    error = makeBindableBuffer(gpu, 16ull * kPosKeypoints, pg.turnedKeypoints);
    if (error != Error::Ok) return error;
  }
  // Half a direction step in degrees, e.g. NDIR 8 gives 22.5.
  const double angle = 180.0 / pg.structure.NDIR;
  error = detectPosGift(pg, fixed, pg.turnedKeypoints, 3, angle, detection.results[2]);
  if (error != Error::Ok) return error;
  // Passing the turned frame's total as room sizes side 1's set for whichever frame is larger,
  // since both pass through it.
  error = detectPosGift(pg, fixed, engine.kps_b, 1, 0, detection.results[1],
                        detection.results[2].total);
  if (error != Error::Ok) return error;
  const uint32_t count = detection.results[1].total;
  SideBufferSet* upright = nullptr;
  SideBufferSet* kept = nullptr;
  if ((error = sideBuffers(pg, 1, upright)) != Error::Ok) return error;
  if ((error = sideBuffersFor(pg, 2, count, kept)) != Error::Ok) return error;
  // The upright descriptors are kept in side 2 so that they survive side 1 taking the turned
  // frame's descriptors later.
  copyDescriptors(gpu, pg.structure, *upright, *kept, count, false);
  // Frame 0 is upright with its descriptors in side 2; frame 1 is the turned frame with its
  // keypoints in turnedKeypoints and its descriptors in side 3.
  detection.frames[0] = PosGiftFrame{0, engine.kps_b, false, 2};
  detection.frames[1] = PosGiftFrame{angle, pg.turnedKeypoints, true, 3};
  detection.frameCount = 2;
  return Error::Ok;
}

// What of the images does not fit the device's bindings, and what would.
void explainWorkBufferLimit(Aligner& aligner, const PosGift& pg, uint64_t pixels,
                            uint32_t transform) {
  const bool compact = aligner.gpu.compactFft;
  const ImageRecord* images = aligner.images;
  const auto transformOf = [&](const ImageRecord& image) {
    return posTransformLength(image.width, image.height, compact);
  };
  // Reports the image with the longer transform and the largest square side that fits the binding
  // limit.
  const ImageRecord& larger = transformOf(images[1]) > transformOf(images[0]) ? images[1] : images[0];
  const uint32_t side = largestFittingSide(pg, compact);
  aligner.errorDetail.appendAll(
      {"POS-GIFT's work buffers for a ", std::to_string(larger.width), " x ",
       std::to_string(larger.height), " image (FFT side ", std::to_string(transform), ") take ",
       std::to_string(largestWorkBuffer(pg, pixels, transform)),
       " bytes in one buffer binding; this device binds ", std::to_string(aligner.gpu.bindingLimit()),
       ": images up to ", std::to_string(side), " x ", std::to_string(side), " pixels fit"});
}

}  // namespace

Error detectPosGift(PosGift& pg, const ImageRecord& image, const BufferHandle& keypoints,
                    uint32_t side, double turnDegrees, PosGiftImageResult& result,
                    uint32_t room) {
  Engine& engine = *pg.engine;
  Gpu& gpu = *pg.gpu;
  const uint32_t w = image.width, h = image.height;
  // Reset first, so a failed call leaves an empty result apart from the size.
  result = PosGiftImageResult{};
  result.width = w;
  result.height = h;
  // The described set is sized to this image's capacity bound before any level writes into it.
  if (Error error = fitSideSet(pg, pg.described, posKeypointCapacity(pg, w, h));
      error != Error::Ok) {
    return error;
  }
  if (Error error = ensureWorkBuffers(pg, w, h, posTransformLength(w, h, gpu.compactFft));
      error != Error::Ok) {
    return error;
  }
  // The prepared image's f32 copy, or its texels widened.
  if (image.preparedF32.slot != 0) {
    gpu.copyBuffer(image.preparedF32, pg.level0, 4ull * w * h);
  } else {
    texelToF32(engine, image.working, pg.level0, uint64_t(w) * h, 0);
  }
  // A zero turn records nothing, and the image is used upright as loaded.
  if (turnDegrees != 0 || std::isnan(turnDegrees)) recordTurn(pg, w, h, turnDegrees);

  std::vector<BufferHandle> made;
  std::vector<PosPyramidLevel> described;
  // `side % 4` wraps the index into 0..3.
  Error error = detectLevels(pg, w, h, pg.sides[side % 4], keypoints, described, made);
  if (error == Error::Ok) {
    // The readback covers kLevelRecordWord leading words plus four words per described level.
    const uint32_t words = kLevelRecordWord + 4 * uint32_t(described.size());
    engine.hostWords.assign(words, 0);
    gpu.readBack(engine.counters.slot, 0, engine.hostWords.data(), 4ull * words);
    error = gpu.sync();
  }
  // Pyramid buffers are released on success and on failure alike.
  for (BufferHandle& b : made) gpu.release(b);
  if (error != Error::Ok) return error;

  uint64_t total = 0;
  for (uint32_t l = 0; l < described.size(); ++l) {
    const uint32_t* record = &engine.hostWords[kLevelRecordWord + 4 * l];
    // record[1] is the level's keypoint count, and offsets are the running total. Counts 300 and
    // 200 give offsets 0 and 300 and a total of 500.
    result.levels.push_back(PosGiftLevel{described[l].scale, uint32_t(total), record[1], record[2],
                                         described[l].width, described[l].height});
    total += record[1];
    if (total >= kPosKeypoints) break;
  }
  // The total is capped at kPosKeypoints, and so is the copy below.
  result.total = uint32_t(std::min<uint64_t>(total, kPosKeypoints));
  SideBufferSet* set = nullptr;
  // The side set is sized to at least `room`, so a later frame passing through the same set fits.
  if (Error error = sideBuffersFor(pg, side, std::max(result.total, room), set);
      error != Error::Ok) {
    return error;
  }
  copyDescriptors(gpu, pg.structure, pg.described, *set, result.total, true);
  return Error::Ok;
}

uint32_t posKeypointCapacity(const PosGift& pg, uint32_t w, uint32_t h) {
  const RingGeometry rings = ringGeometry(pg.settings.p1, pg.structure.NRING);
  const uint64_t border = uint64_t(std::trunc(rings.outer() + 1));
  // The released mode describes a keypoint once per robust orientation, and no
  // two of them share a direction.
  const uint64_t descriptions = pg.settings.rotationMode == PosRotationMode::released
                                    ? std::min(pg.structure.NO, kMaxOrientationPeaks)
                                    : 1;
  // The interior along one axis, 0 when the axis is no wider than both borders, e.g. 100 with
  // border 13 gives 74.
  auto inner = [border](uint64_t side) { return side > 2 * border ? side - 2 * border : 0; };
  uint64_t total = 0;
  for (const PosPyramidLevel& level : posPyramid(w, h, pg.settings.octaves)) {
    if (!levelDescribable(level.width, level.height, rings.outer())) continue;
    // The selection keeps at most one keypoint per pixel clear of the border.
    const uint64_t pixels = inner(level.width) * inner(level.height);
    // Each level adds min(maxPoints, interior pixels) times the number of descriptions per
    // keypoint, e.g. 2000 points, a 74 x 74 interior and 6 descriptions give 12000.
    total += std::min<uint64_t>(pg.settings.maxPoints, pixels) * descriptions;
  }
  return uint32_t(std::min<uint64_t>(total, kPosKeypoints));
}

Error detectPosGiftImages(Aligner& aligner, DetectResult& result) {
  // Whatever happens below, the last detection's keypoints are gone.
  dropPosGiftDetection(aligner);
  // Cleared before any check, so every failure below leaves the aligner without a usable match or
  // detection.
  aligner.matched = false;
  aligner.posGiftMatched = false;
  aligner.keypointCount[0] = 0;
  aligner.keypointCount[1] = 0;
  aligner.levels[0].clear();
  aligner.levels[1].clear();

  PosGift* pg = nullptr;
  if (Error error = getPosGift(aligner, pg); error != Error::Ok) return error;
  const bool search = pg->settings.rotationMode == PosRotationMode::search;
  logMessage(aligner.events, "detect POS-GIFT%s", search ? " with rotation search" : " upright");
  if (Error error = buildPosGift(*pg); error != Error::Ok) return error;
  // Work buffers for the larger image (those of an earlier, larger pair go),
  // refused before any GPU work when the device cannot bind them.
  const ImageRecord* images = aligner.images;
  // The pixel count and the transform length may come from different images. Each takes its own
  // maximum.
  const uint64_t pixels = std::max(uint64_t(images[0].width) * images[0].height,
                                   uint64_t(images[1].width) * images[1].height);
  const bool compact = aligner.gpu.compactFft;
  const uint32_t transform = std::max(posTransformLength(images[0].width, images[0].height, compact),
                                      posTransformLength(images[1].width, images[1].height, compact));
  // Refused before any GPU work, with the sizes explained in errorDetail.
  if (Error error = checkWorkBuffers(*pg, pixels, transform); error != Error::Ok) {
    explainWorkBufferLimit(aligner, *pg, pixels, transform);
    return error;
  }
  // Large work planes first make room: the dense-map buffers of an earlier climb
  // go (the next climb makes them again), so the two never add up.
  const bool large = largeWorkBuffers(*pg, pixels, transform);
  if (large) {
    discardMapBuffers(aligner.gpu, aligner.maps);
    aligner.gpu.settleDiscards();
  }
  if (Error error = fitWorkBuffers(*pg, pixels, transform); error != Error::Ok) return error;

  Engine& engine = aligner.engine;
  // Restored right after detectImages, whether or not it succeeded.
  const Params saved = engine.params;
  engine.params.inlier2 = float(pg->settings.inlierPx * pg->settings.inlierPx);
  engine.params.seed = pg->settings.seed;
  engine.params.scale_lo = 0.2f;
  engine.params.scale_hi = 5.0f;
  engine.params.flags = 0;
  engine.params.nt = 0;
  PosGiftDetection detection;
  detection.structure = pg->structure;
  detection.rotationMode = pg->settings.rotationMode;
  const Error error = detectImages(aligner, *pg, detection);
  engine.params = saved;
  // The described set is dropped in every case and large work buffers too, before the error is
  // returned.
  discardDescribedSet(*pg);
  if (large) discardWorkBuffers(*pg);
  if (error != Error::Ok) return error;

  aligner.posGiftDetection = std::move(detection);
  aligner.posGiftDetected = true;
  const PosGiftDetection& stored = aligner.posGiftDetection;
  // Only results 0 and 1 give counts. A turned frame's result stays inside the stored detection.
  aligner.keypointCount[0] = stored.results[0].total;
  aligner.keypointCount[1] = stored.results[1].total;
  result = DetectResult{{stored.results[0].total, stored.results[1].total},
                        {uint32_t(stored.results[0].levels.size()),
                         uint32_t(stored.results[1].levels.size())}};
  // Only the rotation search stores a second frame, whose angle is logged in its shortest form.
  if (stored.frameCount > 1) {
    char angle[kMaxPositionalLength];
    const size_t length = formatShortestPositional(stored.frames[1].angle, angle);
    logMessage(aligner.events, "kps %u/%u  levels %u/%u  + %.*s\xC2\xB0 frame", result.keypoints[0],
               result.keypoints[1], result.levels[0], result.levels[1], int(length), angle);
  } else {
    logMessage(aligner.events, "kps %u/%u  levels %u/%u", result.keypoints[0], result.keypoints[1],
               result.levels[0], result.levels[1]);
  }
  return Error::Ok;
}

void posKeypointFrame(const PosFrameGeometry& g, uint32_t direction, float scale, float& angle,
                      float& radius) {
  const uint32_t turned = direction + g.shift;
  // Computed in radians without wrapping: 2π(direction + shift)/directions + π −
  // frameDegrees·π/180. With 8 directions, direction 1, shift 0 and a 22.5° frame this gives
  // 1.125π.
  angle = float(2 * M_PI * double(turned) / g.directions + M_PI - g.frameDegrees * M_PI / 180);
  // The radius grows linearly with the level scale, e.g. scale 2 doubles describedRadius.
  radius = float(double(scale) * g.describedRadius);
}

}  // namespace pm
