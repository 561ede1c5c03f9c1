// Feature detection on both prepared images: the driver behind pm_detect (and the
// first step of the one-call registration), the records it leaves in the aligner
// for matching and the readers, and the keypoint readers.
//
// GLS-MIFT builds a pyramid of octaves per side, each with a main level and an
// intermediate level at two thirds of its size, and detects and describes every
// level on the GPU (features/gls/gls_level.h). All levels of a side write into the
// side's keypoint and descriptor buffers one after another; the side's LevelRecords
// say where each level's keypoints lie. The detector setting chooses GLS-MIFT or
// POS-GIFT (features/pos/pos_detect.h), which leaves its keypoints in the same
// buffers and its descriptors in its own side sets.
#pragma once

#include <cstdint>
#include <vector>

#include "core/errors.h"

namespace pm {

struct Aligner;
struct Engine;
struct Gpu;
struct Settings;

// A keypoint as the GPU stores it and the readers hand it out (16 bytes): 1-based
// position at full resolution, the detector's score (<= 0: rejected, skipped by
// matching) and the scale of the level it was found on.
struct Kp {
  float x;
  float y;
  float score;
  float pad;  // the level's scale
};
static_assert(sizeof(Kp) == 16);

// One detection level of one side.
struct LevelRecord {
  double scale;    // 2^o for the main level of octave o, 1.5 * 2^o for its intermediate
  uint32_t first;  // the level's first keypoint in the side's keypoint buffer
  uint32_t count;  // its keypoints, extra orientations included
};

struct DetectResult {
  uint32_t keypoints[2];
  uint32_t levels[2];
};
static_assert(sizeof(DetectResult) == 16);

// Levels smaller than this on either side are not detected.
inline constexpr uint32_t kMinLevelSide = 16;

// One level of a GLS-MIFT pyramid, in detection order.
struct PyramidLevel {
  uint32_t width;
  uint32_t height;
  double scale;
  uint32_t octave;
  bool intermediate;
  bool endsOctave;  // the last level of its octave
};

// The levels of a w x h image with `octaves` octaves (0 counts as 1): per octave
// the main image (halved from the previous one) and, when both its sides reach 16,
// the intermediate image (two thirds of the first main image, then halved); the
// pyramid stops at the first main image with a side below 16. At most 64 levels.
std::vector<PyramidLevel> pyramidLevels(uint32_t w, uint32_t h, uint32_t octaves);

// Refuses a GLS-MIFT structure the image module cannot be built with:
// BadStructure for n_sigma outside [2, 8], n_angle outside [1, 16], n_r of 0 or a
// descriptor length (2 n_angle² n_r) that is not a multiple of 4; DeviceLimit when
// its descriptor buffers or workgroup memory exceed the device, or the device
// binds fewer than 8 storage buffers per kernel.
Error checkGlsStructure(const Gpu& gpu, uint32_t n_sigma, uint32_t n_angle, uint32_t n_r);

// The Engine's Params and switches from the settings, as a GLS-MIFT detection
// and match use them: the structure's and selection's values raised to their
// minimums, the inlier distance squared, n_trials within [32, 100000] (what the
// trial buffers hold) and the scale range clamped as the fit limits clamp it.
void writeGlsParams(Engine& engine, const Settings& settings);

// Detects and describes keypoints on both images with the detector the settings
// name, replacing the last detection. Runs the preparation gate first.
Error detectFeatures(Aligner& aligner, DetectResult& result);

// Copies min(n, capacity) keypoints of a side into `out` and gives the side's
// full count n. BadSide above side 1; nothing is read when nothing is copied.
Error readKeypoints(Aligner& aligner, uint32_t side, Kp* out, uint64_t capacity, uint32_t& count);

}  // namespace pm
