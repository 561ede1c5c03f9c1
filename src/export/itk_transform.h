// The warp as an ITK transform file (text format version 1.0): the pose as an
// affine transform, the spline as a B-spline transform, or both as a composite.
// ITK transforms map fixed-image points to moving-image points; the text uses
// 0-based pixel coordinates with spacing 1 and origin 0 in both images.
#pragma once

#include <cstdint>
#include <span>

#include "core/errors.h"
#include "export/byte_sink.h"
#include "export/displacement.h"

namespace pm {

// M = T(-1) * H * T(+1): the pose from 0-based moving to 0-based fixed pixels.
void zeroBasedPose(const double H[9], double M[9]);

// Whether the pose is affine in both its 1-based and 0-based forms (a NaN fails).
bool poseIsAffine(const double H[9]);

// Whether the warp can be written as a transform file: the spline is on, or the
// pose is affine.
bool transformTextNeeded(const WarpSnapshot& warp);

// One affine block from Minv, the 0-based fixed-to-moving pose; no final newline.
Error writeAffineTransform(ByteSink& sink, const double Minv[9]);

// One B-spline block for a g x g lattice on a W x H frame; no final newline.
// The coefficient grid has one more node than the lattice on each side, which
// repeats the edge control points.
Error writeBSplineTransform(ByteSink& sink, std::span<const float> lattice, uint32_t g, uint32_t W,
                            uint32_t H);

// The whole file text. InvalidArgument when the pose block would have to carry
// a non-finite inverse (a singular pose); nothing is written for a warp without
// a transform (see transformTextNeeded).
Error writeTransformText(ByteSink& sink, const WarpSnapshot& warp);

}  // namespace pm
