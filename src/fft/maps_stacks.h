// The two feature stacks on the common canvas of a pose, as the dense maps compare
// them: the moving five-plane stack [w, w·f0, ..., w·f3] warped by the pose, the
// fixed stack pasted at the canvas origin. Because the stacks are premultiplied,
// the bilinear warp blends weight and weighted features together, and a canvas
// pixel outside the moving image carries weight 0 into every correlation sum.
// Everything here is recorded, nothing submitted.
#pragma once

#include <cstdint>

#include "core/error_text.h"
#include "core/errors.h"
#include "fft/maps_workspace.h"
#include "image/canvas.h"
#include "score/features.h"

namespace pm {

// The canvas homography block (12 f32): T(−origin)·pose row-major, then three
// zeros. It maps 1-based moving pixels to 1-based canvas pixels; a pose that does
// not convert to finite f32 values gives the zero matrix, which maps nothing.
void canvasHomography(const double pose[9], const CanvasBounds& canvas, float block[12]);

// The canvas of the pose (canvasBounds of both sets' sizes) with both stacks on it;
// the homography travels in the upload arena.
Error stackOnCanvas(SmiContext& smi, MapWorkspace& maps, SmiFeatureSet& moving,
                    SmiFeatureSet& fixed, const double pose[9], bool edgeWeights,
                    CanvasBounds& canvas);

// How the maps store a canvas: every `step`-th pixel a side (the centre of each
// step x step block, step a power of two), so that no stack is more than
// maps.storedCanvasSide (2,048) pixels across. A shift map samples at most 8
// points a cell of its at most 256 cells across: a finer canvas would only be
// averaged away.
struct CanvasStorage {
  uint32_t step = 1;
  uint32_t width = 0;
  uint32_t height = 0;
};
CanvasStorage canvasStorage(const MapWorkspace& maps, const CanvasBounds& canvas);

// DeviceLimit when one stack of the canvas as stored (five f32 planes) exceeds a
// binding, with what fits in `detail`.
Error checkCanvasStacks(const Gpu& gpu, const MapWorkspace& maps, const CanvasBounds& canvas,
                        ErrorText<256>& detail);

// Grows both canvas stacks, then warps the moving stack by the bound canvas
// homography (12 f32) and pastes the fixed one, both as canvasStorage stores
// them. DeviceLimit or OutOfMemory when a buffer cannot be had.
Error warpStacks(SmiContext& smi, MapWorkspace& maps, SmiFeatureSet& moving, SmiFeatureSet& fixed,
                 const CanvasBounds& canvas, const KernelBinding& homography, bool edgeWeights);

// The set's plain stack [1, f0, ..., f3], or with edge weights [e, e·f0, ...,
// e·f3] (e the edge plane), made on first use and kept until the set is built
// again; NoImage when the set is not built.
Error weightStack(SmiContext& smi, SmiFeatureSet& set, bool edgeWeights, BufferHandle& stack);

// The mean of the four corner pixel centres of a w x h moving image mapped by the
// pose, 1-based fixed-image pixels; a denominator below 1e-8 in magnitude counts
// as +1e-8.
void rotationCentre(const double pose[9], uint32_t w, uint32_t h, double centre[2]);

// The area, in canvas pixels², of the quadrilateral the moving image's pixel
// centres span under the pose, clipped to the canvas; 0 when the pose leaves no
// part of the moving image on the canvas. A pose that sends part of the image
// through infinity spans an unbounded region and counts as covering the canvas.
double footprintOnCanvas(const double pose[9], uint32_t w, uint32_t h, const CanvasBounds& canvas);

}  // namespace pm
