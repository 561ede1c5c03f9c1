// GLS-MIFT detection and description of one pyramid level on the GPU, through the
// image module's Engine: the feature map from steered Gaussian-derivative
// responses, the segment test with suppression and one keypoint per grid cell
// (the selection, which POS-GIFT also runs on its own map), the descriptors, and
// the level's record in the counters. Levels append their keypoints at the side's
// running offset on the GPU, so a whole pyramid records without a read-back.
// Everything here only records.
#pragma once

#include <cstdint>
#include <vector>

#include "core/errors.h"
#include "gpu/gpu.h"

namespace pm {

struct Engine;

// Keypoints a side holds at most.
inline constexpr uint32_t kMaxKeypoints = 65536;
// kp_offset for "start at the side's running offset" (counters word 6).
inline constexpr uint32_t kRunningOffset = 0xFFFFFFFFu;
// The cell buffers hold this many grid cells, so keypoints per level stay below it.
inline constexpr uint32_t kMaxGridSide = 90;
inline constexpr uint32_t kMaxPointsPerLevel = kMaxGridSide * kMaxGridSide;
// Level records in the counters buffer: word 8 + 4l holds level l's first slot,
// 9 + 4l its keypoints with extra orientations, 10 + 4l its base keypoints.
inline constexpr uint32_t kLevelRecordWord = 8;
inline constexpr uint32_t kMaxLevelRecords = 64;
// Counters words: the level's keypoints, its extra orientations, the side's
// running offset.
inline constexpr uint32_t kCounterLevelKeypoints = 0;
inline constexpr uint32_t kCounterLevelExtras = 2;
inline constexpr uint32_t kCounterRunningOffset = 6;
// Bytes 24-31 of the counters: the running offset and the word after it.
inline constexpr uint64_t kRunningOffsetByte = 4 * kCounterRunningOffset;
// Bins of the magnitude histogram: bin b holds log2 magnitudes [b/8 - 20, (b+1)/8 - 20).
inline constexpr uint32_t kMagnitudeBins = 256;

// The buffers of one side that detection writes.
struct SideKeypointBuffers {
  BufferHandle kps;   // Kp records
  BufferHandle des;   // DES_DIM f32 per keypoint, unit norm
  BufferHandle desq;  // the 8-bit copy, NN_VEC words per keypoint
  BufferHandle dsc;   // the scale of each 8-bit copy
  BufferHandle kdir;  // the tangential sector each descriptor starts at
};
SideKeypointBuffers sideKeypointBuffers(const Engine& engine, uint32_t side);

// The side of the selection grid for a number of keypoints per level.
uint32_t gridSide(uint32_t maxPoints);

// Clears what one level builds on: counters words 0-5, the cell buffers and the
// corner-score map.
void beginLevel(Engine& engine, const BufferHandle& scores);
// fast_nms, nms_and_cells, cell_tie, emit_kps and compact_kps on the normalised
// map `featureMap` of a w x h level: at most `max_points` corners, one per cell of
// the `grid` x `grid` partition, written from kp_offset (the running offset when
// it is kRunningOffset) with their count in counters word 0. Uses the Engine's
// Params as they stand (max_points, grid, min_contrast, scale, kp_offset) with
// `border` as the extra segment-test margin.
void recordSelection(Engine& engine, const BufferHandle& featureMap, const BufferHandle& scores,
                     uint32_t w, uint32_t h, const BufferHandle& keypoints, int32_t border);
// Closes level `levelIndex`: its record and the running offset; `extras` counts
// the second orientations in.
void dispatchLevelDone(Engine& engine, uint32_t levelIndex, bool extras);

// The descriptor disk of a structure and radius, as the description kernels read
// it: word 0 the chunk count C (a multiple of 64; invocation i of 64 takes chunks
// i, i + 64, ...); words 1 + 3c the first offset, end and targets of chunk c; then
// the offsets, (ox & 0xffff) | (oy << 16). Targets: quadrant | cell << 2 | second
// cell << 14 (0xfff: none). The disk holds the offsets with ox² + oy² <= rmax²,
// quadrant 0: ox >= 0, oy >= 0; 1: ox < 0, oy >= 0; 2: both < 0; 3: ox >= 0,
// oy < 0. Cell t * n_r + r: tangential sector t (atan2 over 2 n_angle sectors from
// +x towards +y) in ring r (max(0, r rw - e) <= rho <= (r + 1) rw + e with
// rw = radius / n_r, e = radius / n_r², rmax = radius + e); rings overlap, so an
// offset may count in two cells.
std::vector<uint32_t> descriptorTable(float radius, uint32_t n_angle, uint32_t n_r);
// Uploads the table for the Engine's radius and structure unless it is there.
Error ensureDescriptorTable(Engine& engine);

// Records the whole level: feature map, selection, description and level_done.
// The level image is a w x h Texel buffer resampled from a fullW x fullH image
// (pixel centres aligned); the level's maps live in the scratch set of its size.
// Keypoints are written at full resolution with `scale` (the level's nominal
// scale) as their pad. Params max_points and the descriptor settings must be set.
Error detectLevel(Engine& engine, const BufferHandle& image, uint32_t w, uint32_t h,
                  uint32_t fullW, uint32_t fullH, double scale, uint32_t levelIndex,
                  const SideKeypointBuffers& side);

// Records the magnitude histogram of a w x h image into the cleared `magb`.
void recordMagnitudeHistogram(Engine& engine, const BufferHandle& image, uint32_t w, uint32_t h);
// The automatic threshold: the median of the binned log2 magnitudes, interpolated
// inside its bin, as a magnitude (0 for an empty histogram).
double thresholdFromHistogram(const uint32_t counts[kMagnitudeBins]);

}  // namespace pm
