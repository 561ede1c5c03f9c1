// The common canvas on which one image, warped by the pose, meets the other: its
// bounds and geometry, the rendering of both prepared images onto it (homography
// or spline warp of one side, paste of the other), and the overlay read-back.
// Side 0 warps the moving image by the pose into the fixed image's frame; side 1
// warps the fixed image by the inverse pose into the moving image's frame.
#pragma once

#include <cstdint>

#include "core/errors.h"
#include "gpu/gpu.h"

namespace pm {

struct Aligner;

struct CanvasBounds {
  int32_t origin_x;  // of canvas pixel (0, 0) in the unwarped image's frame; <= 0
  int32_t origin_y;
  uint32_t width;  // at least 8
  uint32_t height;
};

// The exported geometry record (88 bytes). H maps the warped image's 1-based
// pixels to the canvas's 1-based pixels.
struct CanvasGeometry {
  int32_t origin_x;
  int32_t origin_y;
  uint32_t width;
  uint32_t height;
  double H[9];
};
static_assert(sizeof(CanvasGeometry) == 88);

// Kept in the aligner; they only grow.
struct CanvasBuffers {
  BufferHandle warped;          // Texel canvas of the warped side
  BufferHandle pasted;          // Texel canvas of the other side
  BufferHandle overlayStaging;  // both canvases as f32
};
void releaseCanvasBuffers(Gpu& gpu, CanvasBuffers& buffers);

// The box holding the other image (W x Hf) and the corners of the w x h warped
// image under H, clamped to twice the largest side.
CanvasBounds canvasBounds(const double H[9], uint32_t w, uint32_t h, uint32_t W, uint32_t Hf);
// The geometry of a pose for a side (0 or 1); both images must be present.
CanvasGeometry canvasFor(const Aligner& aligner, const double pose[9], uint32_t side);
// Records the warp of the side and the paste of the other onto the canvas
// buffers; submits nothing. DeviceLimit when the canvas exceeds the device.
Error renderCanvas(Aligner& aligner, const double pose[9], uint32_t side, CanvasGeometry& geometry);
// Renders and reads both canvases back as f32 clamped to [0, 1]; `out` is
// written on success only.
Error overlay(Aligner& aligner, const double pose[9], uint32_t side, CanvasGeometry& out,
              float* warped, float* pasted, uint64_t capacity);

}  // namespace pm
