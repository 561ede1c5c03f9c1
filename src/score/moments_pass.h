// The 45 overlap moment sums of a batch of poses on the GPU. One dispatch walks
// the fixed image's pixels for every pose, maps each through the inverse pose (and
// the optional spline) into the moving image, samples its four feature planes
// bilinearly, weights the pair by a border taper (and, for smi_edge, the edge
// planes) and writes partial rows that the host adds per pose in f64.
#pragma once

#include <cstdint>
#include <vector>

#include "gpu/gpu.h"
#include "score/features.h"
#include "score/moments.h"

namespace pm {

// The scoring choices derived from the settings.
struct ScoreOptions {
  int32_t copulaMode = kCopulaNone;  // kCopulaE4 for e4, kCopulaLmax for lmax
  uint8_t exact = 1;
  uint8_t edgeWeights = 0;  // smi_edge
  uint8_t symmetric = 1;
  uint8_t spare = 0;
};
static_assert(sizeof(ScoreOptions) == 8);

// What one pass is told besides the sets and poses.
struct MomentsOptions {
  BufferHandle lattice;  // 2·gx·gy f32 per set of control points; empty: no spline
  uint32_t gx = 0;
  uint32_t gy = 0;
  uint8_t onMoving = 0;  // the spline displaces points in the moving image's frame
  uint8_t perPose = 0;   // the lattice buffer holds one set of control points per pose
  ScoreOptions options;
};

// One lane per scoring direction of a batch.
struct MomentsLane {
  BufferHandle poses;        // 9 f32 per pose
  BufferHandle partials;     // partial rows of 45 f32
  BufferHandle tangentRows;  // partial rows of 44 f32
  BufferHandle coefs;        // 102 f32 per pose
  BufferHandle generators;   // 8 x 9 f32: the tangent generators in fixed pixels
  BufferHandle scores;       // 1 f32 per pose
  // The climb's picked pose (floats 0-8) and its coefficients (from float 64).
  BufferHandle selection;
  // The climb's spline step: the direction's per-cell sums, their per-chunk parts
  // on large images, and the lattices it tries (one per candidate).
  BufferHandle cellSums;
  BufferHandle chunkSums;
  BufferHandle latticePacks;
  std::vector<float> rows;     // read-back moment rows
  std::vector<float> tangent;  // read-back tangent rows
  uint32_t parts = 0;          // rows per pose of the lane's last pass
};

struct MomentsPass {
  SmiContext* context = nullptr;
  Gpu* gpu = nullptr;
  MomentsLane lanes[2];
  BufferHandle zero;  // 2,048 zero bytes, bound in place of a missing lattice
};

inline constexpr uint64_t kZeroBufferBytes = 2048;
inline constexpr uint64_t kGeneratorBytes = 8 * 9 * sizeof(float);
inline constexpr uint32_t kMomentRowFloats = 45;
inline constexpr uint32_t kMaxPartsPerPose = 1024;

// Process-wide part sizes: P1 (pixels per lane of the moments and spline passes,
// in units of 256), P2 (workgroups per batch), P3 and P4 (the tangent pass's).
struct PartSizes {
  uint32_t p1 = 1024;
  uint32_t p2 = 64;
  uint32_t p3 = 16;
  uint32_t p4 = 256;
};
PartSizes& partSizes();

Error createMomentsPass(MomentsPass& pass, SmiContext& context, Gpu& gpu);
void releaseMomentsPass(MomentsPass& pass);

// Workgroups per pose of a pass over `pixels` fixed pixels for `poses` poses. With
// a `bindingLimit`, fewer parts (each walking more pixels) when the partial rows
// would not fit one binding.
uint32_t momentsParts(uint64_t pixels, uint64_t poses, uint64_t bindingLimit = UINT64_MAX);

// Whether one pass can take `count` poses: each pose is one workgroup row of the
// dispatch (DispatchTooLarge beyond the per-dimension limit). Checked before
// anything is allocated for the batch.
Error checkMomentsBatch(uint64_t count);

// Uploads the poses (9 f64 each, as f32) into the lane and records one moments
// pass of them into the lane's partials. DispatchTooLarge for more poses than one
// pass takes (checkMomentsBatch), OutOfMemory when the poses cannot be held.
Error uploadPoses(MomentsPass& pass, uint32_t lane, const SmiFeatureSet& moving,
                  const SmiFeatureSet& fixed, const double* poses, uint64_t count,
                  const MomentsOptions& options);

// Records one `overlap_moments` dispatch over the first `count` poses of `poses`
// into `partials` (grown as needed); returns the rows per pose. With
// `onePoseParts` every pose is split into the parts of a single pose's pass,
// whatever the count, so that its sums do not depend on the batch it is in. A
// count beyond the dispatch limit grows nothing: the recorder refuses the
// dispatch and the next sync reports it.
uint32_t overlapMomentsPass(MomentsPass& pass, const SmiFeatureSet& moving,
                            const SmiFeatureSet& fixed, const BufferHandle& poses, uint32_t count,
                            const MomentsOptions& options, BufferHandle& partials,
                            bool onePoseParts = false);

// Queues the read-back of the lane's last pass (`count` poses) into its host rows.
void queueMomentRows(MomentsPass& pass, uint32_t lane, uint64_t count);
// The f64 sums of pose `index` from the lane's read-back rows, in part order.
MomentSums laneSums(const MomentsLane& lane, uint64_t index);

// Records `moments_coefs` (`moments_coefs_copula` for a copula score) for one
// lane (direction 0) or both: each pose's score and coefficients into the lanes'
// score and coefficient buffers.
void momentsCoefsPass(MomentsPass& pass, uint32_t lane0, uint32_t directions, uint64_t poses,
                      uint32_t parts0, uint32_t parts1, int copulaMode, bool exact);

}  // namespace pm
