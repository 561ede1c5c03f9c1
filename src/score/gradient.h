// The score's gradient in the pose's tangent coordinates (tx ty th sg al ga px py;
// the first six for the affine group) with its Gauss-Newton matrix, and its
// gradient in the spline's control-point values. A tangent step x moves the pose
// H to destN⁻¹·expm3(hat(x))·destN·H, destN normalising the fixed image's pixels
// onto (−1, 1).
#pragma once

#include <cstdint>

#include "climb/lie.h"
#include "core/settings.h"
#include "score/score.h"

namespace pm {

struct GradientRecord {
  double score = 0;
  double n = 0;  // the forward direction's overlap weight
  double gradient[8] = {};
  double matrix[64] = {};  // D x D row-major, D the parameter count
  uint32_t hasMatrix = 0;
  uint32_t spare = 0;
};

// hat(e_k) for the group's parameters, and with a size (w, h > 0) the same in
// pixel coordinates, destN⁻¹·G_k·destN. Entries past the count are zero.
void generators(PoseGroup group, uint32_t w, uint32_t h, double out[8][9]);

// The generators of a w x h fixed image into the lane's generator buffer.
void uploadGenerators(MomentsPass& pass, uint32_t lane, PoseGroup group, uint32_t w, uint32_t h);
// The coefficients of `count` records into the lane's coefficient buffer.
Error uploadCoefs(MomentsPass& pass, uint32_t lane, const CoefRecord* records, uint64_t count);

// Records one `tangent_grad` dispatch writing rows of 44 f32 into `rows` (grown as
// needed); returns the workgroups per pose. The poses (9 f32 each) and their
// coefficients (102 f32 each) are read from the given ranges, whose binding
// numbers are set here; the lane's generators must have been uploaded for the
// batch's fixed side (uploadGenerators).
uint32_t tangentGradPass(MomentsPass& pass, uint32_t lane, const PoseBatch& batch,
                         KernelBinding poses, KernelBinding coefs, uint64_t count,
                         PoseGroup group, bool wantMatrix, BufferHandle& rows);

// One gradient record per pose of each batch (lanes 0 and 1).
Error gradientPass(MomentsPass& pass, const PoseBatch* batches, uint32_t batchCount,
                   PoseGroup group, bool wantMatrix, GradientRecord* const* records);

// The inverse direction's gradient (taken at H⁻¹ with the images swapped) in the
// forward direction's coordinates. Returns the parameter count.
uint32_t adjointGrad(double out[8], const double gInverse[8], const double pose[9],
                     PoseGroup group, uint32_t movingWidth, uint32_t movingHeight,
                     uint32_t fixedWidth, uint32_t fixedHeight);

// Gradient records of `count` poses: forward, and with `inverse` both directions
// combined (the score their mean). With `store`, every pose's scores go into the
// score cache.
Error poseGradient(ScoreContext& context, const double* poses, uint64_t count, PoseGroup group,
                   bool wantMatrix, const MomentsOptions& forward, const MomentsOptions* inverse,
                   GradientRecord* records, bool store);

// Per pose the score with the bound lattice and its derivative in each of the
// 2·gx·gy control-point values (`values`: 2·gx·gy f64 per pose).
Error ffdGradPass(MomentsPass& pass, const SmiFeatureSet& moving, const SmiFeatureSet& fixed,
                  const double* poses, uint64_t count, const MomentsOptions& options,
                  double* scores, double* values);

}  // namespace pm
