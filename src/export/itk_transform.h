// The warp as an ITK transform file (text format version 1.0): the pose as an
// affine transform, alone or composed with the spline as a B-spline transform.
// ITK transforms map fixed-image points to moving-image points; the text uses
// 0-based pixel coordinates with spacing 1 and origin 0 in both images.
//
// A transform file is written only when it represents the whole warp: ITK's
// text format has no projective 2-D transform, so a pose whose perspective
// terms matter anywhere on the fixed image (with or without the spline) gets
// no transform file; the NRRD field alone carries that warp.
#pragma once

#include <cstdint>
#include <span>

#include "core/errors.h"
#include "export/byte_sink.h"
#include "export/displacement.h"

namespace pm {

// How far, in pixels, an affine transform file may move any fixed pixel from
// the warp's own position before the pose counts as projective.
inline constexpr double kAffineTolerancePx = 1e-3;

// M = T(-1) * H * T(+1): the pose from 0-based moving to 0-based fixed pixels.
void zeroBasedPose(const double H[9], double M[9]);

// The pose as the map from 0-based fixed to 0-based moving pixels, scaled so
// its last entry is 1 (any overall scale of H is thereby removed). False when
// there is no finite such map (a NaN, a singular pose, or one that sends the
// fixed origin to infinity).
bool fixedToMovingPose(const double H[9], double P[9]);

// A bound, in pixels, on how far the affine transform written for this warp
// (the fixed-to-moving pose with its perspective row dropped, composed with the
// spline as the file composes it) can place any fixed pixel from the warp's
// own position; infinity when the pose has no affine form. Perspective terms
// are judged at the corners of the fixed image (widened by the spline's
// largest displacement when the lattice lives there), and the spline's slope
// carries a pose error on when the lattice lives on the moving image.
double affinePoseError(const WarpSnapshot& warp);

// Whether the warp's pose is written as an affine transform: its error bound
// is below kAffineTolerancePx. This also decides whether the archive holds a
// transform file at all.
bool poseIsAffine(const WarpSnapshot& warp);

// One affine block from P, the normalised 0-based fixed-to-moving pose (its
// perspective row is not written); no final newline.
Error writeAffineTransform(ByteSink& sink, const double P[9]);

// One B-spline block for a g x g lattice on a W x H frame; no final newline.
// The coefficient grid has one more node than the lattice on each side, which
// repeats the edge control points.
Error writeBSplineTransform(ByteSink& sink, std::span<const float> lattice, uint32_t g, uint32_t W,
                            uint32_t H);

// The grid origin and spacing of that block along one axis of `pixels` pixels.
struct BSplineGridAxis {
  double origin;
  double spacing;
};
BSplineGridAxis bsplineGridAxis(uint32_t g, uint32_t pixels);

// The whole file text; nothing is written for a warp without a transform file
// (see poseIsAffine).
Error writeTransformText(ByteSink& sink, const WarpSnapshot& warp);

}  // namespace pm
