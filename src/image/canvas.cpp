/*
 * Lays the warped image and the other image onto one shared canvas and renders both into GPU
 * buffers, and can read them back as floats. canvasBounds maps the warped image's corners through
 * a homography and widens the destination frame until both images fit. canvasFor uses the pose or
 * its inverse according to side, then puts a shift in front so canvas pixel 0 is the frame's left
 * or top edge. renderCanvas grows the aligner's canvas buffers, warps one image by homography or
 * by spline, and pastes the other image at the offset. overlay checks the caller's room, renders,
 * converts both results into one staging buffer, reads them back and clamps them.
 */
#include "image/canvas.h"

#include <algorithm>
#include <cmath>

#include "core/aligner.h"
#include "core/pose.h"
#include "gpu/device.h"
#include "image/engine.h"
#include "image/prepare.h"

namespace pm {
namespace {

// The spline warp's uniform block.
struct SplineBlock {
  uint32_t gx, gy;  // lattice points per axis
  uint32_t rw, rh;  // size of the image the lattice lives on
  float ox, oy;     // output pixel to destination-frame pixel
  float onSource;   // 1: the lattice lives on the warped image
  float reserved;
};
// Eight 4-byte fields with no padding.
static_assert(sizeof(SplineBlock) == 32);

// The spline is applied when it is on and any coefficient is not negligible.
bool splineActive(const FfdLattice& lattice) {
  // A coefficient counts when its size is above 1e-12. An active lattice whose coefficients are
  // all within that is warped by the plain homography.
  if (!lattice.active) return false;
  for (uint32_t i = 0; i < lattice.valueCount(); ++i) {
    if (std::fabs(lattice.coefficients[i]) > 1e-12f) return true;
  }
  return false;
}

}  // namespace

// Frees all three buffers that the aligner keeps between renderings.
void releaseCanvasBuffers(Gpu& gpu, CanvasBuffers& buffers) {
  gpu.release(buffers.warped);
  gpu.release(buffers.pasted);
  gpu.release(buffers.overlayStaging);
}

// Corners are 1-based pixel coordinates, and the -1 puts each mapped point back into 0-based frame
// pixels. The bounds start as the destination frame, so the canvas always covers it.
CanvasBounds canvasBounds(const double H[9], uint32_t w, uint32_t h, uint32_t W, uint32_t Hf) {
  const double corners[4][2] = {{1, 1}, {double(w), 1}, {double(w), double(h)}, {1, double(h)}};
  double xmin = 0, xmax = W, ymin = 0, ymax = Hf;
  for (const auto& [x, y] : corners) {
    double den = H[6] * x + H[7] * y + H[8];
    // A denominator within 1e-8 of zero, of either sign, becomes +1e-8. Corners near the horizon
    // are thrown far out, where the clamp below catches them.
    if (std::fabs(den) < 1e-8) den = 1e-8;
    const double mx = (H[0] * x + H[1] * y + H[2]) / den - 1;
    const double my = (H[3] * x + H[4] * y + H[5]) / den - 1;
    // A NaN coordinate takes no part.
    if (!std::isnan(mx)) {
      xmin = std::min(xmin, mx);
      xmax = std::max(xmax, mx);
    }
    if (!std::isnan(my)) {
      ymin = std::min(ymin, my);
      ymax = std::max(ymax, my);
    }
  }
  // With w=h=100 and W=Hf=200, the limit is 400, so every bound stays within [-400, 400].
  const double limit = 2.0 * std::max({w, h, W, Hf, 8u});
  xmin = std::clamp(xmin, -limit, limit);
  xmax = std::clamp(xmax, -limit, limit);
  ymin = std::clamp(ymin, -limit, limit);
  ymax = std::clamp(ymax, -limit, limit);
  // Origins are never positive, and each size is at least the frame size measured from the origin,
  // and at least 8. With xmin=-10.3, xmax=150.2 and W=200, originX is -11 and width is 200+11=211.
  const double originX = std::min(std::floor(xmin), 0.0);
  const double originY = std::min(std::floor(ymin), 0.0);
  const double width = std::max(std::max(std::ceil(xmax), double(W)) - originX, 8.0);
  const double height = std::max(std::max(std::ceil(ymax), double(Hf)) - originY, 8.0);
  return CanvasBounds{int32_t(originX), int32_t(originY), uint32_t(width), uint32_t(height)};
}

CanvasGeometry canvasFor(const Aligner& aligner, const double pose[9], uint32_t side) {
  double P[9];
  // Side 0 warps the first image with the pose as given; side 1 warps the second image with the
  // inverse pose.
  if (side == 0) {
    std::copy(pose, pose + 9, P);
  } else {
    invert3x3(pose, P);
  }
  const ImageRecord& warped = aligner.images[side];
  const ImageRecord& other = aligner.images[1 - side];
  const CanvasBounds b = canvasBounds(P, warped.width, warped.height, other.width, other.height);
  CanvasGeometry g{b.origin_x, b.origin_y, b.width, b.height, {}};
  // T shifts by -origin, and g.H = T·P. A point that P sends to originX therefore lands on canvas
  // column 0.
  const double T[9] = {1, 0, -double(b.origin_x), 0, 1, -double(b.origin_y), 0, 0, 1};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      g.H[3 * r + c] = T[3 * r] * P[c] + T[3 * r + 1] * P[3 + c] + T[3 * r + 2] * P[6 + c];
    }
  }
  return g;
}

Error renderCanvas(Aligner& aligner, const double pose[9], uint32_t side,
                   CanvasGeometry& geometry) {
  Engine& engine = aligner.engine;
  Gpu& gpu = aligner.gpu;
  CanvasBuffers& canvas = aligner.canvas;
  const CanvasGeometry g = canvasFor(aligner, pose, side);
  const uint64_t n = uint64_t(g.width) * g.height;
  const WorkgroupCounts groups = tiles8(g.width, g.height);
  // Checked before any buffer grows, so a canvas that is too large changes nothing.
  if (groups.x > kMaxWorkgroupsPerDimension || groups.y > kMaxWorkgroupsPerDimension) {
    return Error::DeviceLimit;
  }
  // Each buffer holds n texels at the engine's texel size. The second grows only if the first
  // succeeded.
  Error error = growBindableBuffer(gpu, n * engine.texelBytes(), canvas.warped);
  if (error == Error::Ok) error = growBindableBuffer(gpu, n * engine.texelBytes(), canvas.pasted);
  if (error != Error::Ok) return error;
  const ImageRecord& warped = aligner.images[side];
  const ImageRecord& other = aligner.images[1 - side];

  const FfdLattice& lattice = aligner.lattice;
  const bool spline = splineActive(lattice);
  BufferHandle controlPoints;
  if (spline) {
    // Uploaded before the homography is staged: an upload may flush the arena.
    float values[FfdLattice::kCapacity];
    const uint32_t count = lattice.valueCount();
    for (uint32_t i = 0; i < count; ++i) {
      // For side 1, the coefficients are negated.
      values[i] = side == 0 ? lattice.coefficients[i] : -lattice.coefficients[i];
    }
    // 4 bytes per float coefficient.
    error = makeBindableBuffer(gpu, 4 * uint64_t(count), controlPoints);
    if (error != Error::Ok) return error;
    gpu.upload(controlPoints.slot, values, 4 * uint64_t(count));
  }

  // Everything this rendering pushes lands in one submission.
  gpu.reserveArenas(3, 48);
  // Twelve floats (48 bytes): the first nine hold the row-major matrix, and the last three stay
  // zero.
  float h32[12] = {};
  bool finite = true;
  for (int i = 0; i < 9; ++i) {
    h32[i] = float(g.H[i]);
    // The check runs after the float conversion, so a finite double outside float range also
    // counts as not finite.
    finite = finite && std::isfinite(h32[i]);
  }
  // A pose that is not finite maps nothing: a zero matrix makes the warp write 0.
  if (!finite) std::fill(h32, h32 + 9, 0.0f);
  // Binding 16 points at the matrix staged in the upload arena.
  const KernelBinding homography{16, gpu.uploads.slot, gpu.stageUpload(h32, sizeof h32),
                                 sizeof h32};

  Params block = engine.params;
  block.w = g.width;
  block.h = g.height;
  block.src_w = warped.width;
  block.src_h = warped.height;
  if (!spline) {
    dispatchGls(engine, "warp_homography", false, block, groups,
                {bindBuffer(1, warped.working), bindBuffer(2, canvas.warped), homography});
  } else {
    uint32_t id = kFailedPipeline;
    (void)gpu.pipeline(warpFfdLabel(engine.half), warpFfdSource(engine.half), "warp_ffd", id);
    // Side 0 with onMoving set, or side 1 with it clear, puts the lattice on the warped image.
    const bool onWarped = (side == 1) != lattice.onMoving;
    SplineBlock sb{};
    sb.gx = sb.gy = lattice.side;
    sb.rw = onWarped ? warped.width : other.width;
    sb.rh = onWarped ? warped.height : other.height;
    // When the lattice lives on the other image, the canvas origin turns output pixels into
    // destination-frame pixels; on the warped image no shift is needed.
    sb.ox = onWarped ? 0.0f : float(g.origin_x);
    sb.oy = onWarped ? 0.0f : float(g.origin_y);
    sb.onSource = onWarped ? 1.0f : 0.0f;
    const uint64_t blockOffset = gpu.pushUniform(&block, sizeof block);
    const uint64_t splineOffset = gpu.pushUniform(&sb, sizeof sb);
    const KernelBinding bindings[] = {
        gpu.uniformBinding(blockOffset, sizeof block),
        bindBuffer(1, warped.working),
        bindBuffer(2, canvas.warped),
        bindBuffer(4, controlPoints),
        KernelBinding{5, gpu.uniforms.slot, splineOffset, sizeof sb},
        homography,
    };
    gpu.dispatch(id, groups.x, groups.y, groups.z, bindings, 6);
    // Released once the dispatch that reads the control points has been queued.
    gpu.release(controlPoints);
  }

  // Cleared so that canvas texels outside the other image stay zero.
  gpu.clearBuffer(canvas.pasted);
  Params paste = engine.params;
  paste.w = g.width;
  paste.h = g.height;
  paste.src_w = other.width;
  paste.src_h = other.height;
  // Both offsets are -origin, which is never negative because canvasBounds keeps the origins at or
  // below 0.
  paste.off_src = uint32_t(-g.origin_x);
  paste.off_dst = uint32_t(-g.origin_y);
  dispatchGls(engine, "paste_rect", false, paste, groups,
              {bindBuffer(1, other.working), bindBuffer(2, canvas.pasted)});
  // Written only on success, so on an error the caller's geometry is left as it was.
  geometry = g;
  return Error::Ok;
}

Error overlay(Aligner& aligner, const double pose[9], uint32_t side, CanvasGeometry& out,
              float* warped, float* pasted, uint64_t capacity) {
  Error error = ensurePrepared(aligner);
  if (error != Error::Ok) return error;
  Gpu& gpu = aligner.gpu;
  // Planned first so that capacity is checked before any GPU work; renderCanvas works out the same
  // geometry again.
  const CanvasGeometry planned = canvasFor(aligner, pose, side);
  const uint64_t n = uint64_t(planned.width) * planned.height;
  // capacity counts floats in each output array, and n floats are needed in each.
  if (capacity < n) return Error::BufferTooSmall;
  CanvasGeometry g;
  error = renderCanvas(aligner, pose, side, g);
  // 8n bytes: two float arrays of 4n bytes, the warped result first and the pasted one after it.
  if (error == Error::Ok) error = growBindableBuffer(gpu, 8 * n, aligner.canvas.overlayStaging);
  if (error != Error::Ok) return error;
  const BufferHandle& staging = aligner.canvas.overlayStaging;
  texelToF32(aligner.engine, aligner.canvas.warped, staging, n, 0);
  texelToF32(aligner.engine, aligner.canvas.pasted, staging, n, n);
  // The two reads take bytes 0 to 4n and 4n to 8n of the staging buffer.
  gpu.readBack(staging.slot, 0, warped, 4 * n);
  gpu.readBack(staging.slot, 4 * n, pasted, 4 * n);
  // The host arrays are valid only after sync returns Ok; on failure they are left as read and
  // geometry is not written.
  error = gpu.sync();
  if (error != Error::Ok) return error;
  for (float* values : {warped, pasted}) {
    for (uint64_t i = 0; i < n; ++i) {
      // NaN becomes 1, and every other value is clamped to [0, 1].
      values[i] = std::isnan(values[i]) ? 1.0f : std::min(std::max(values[i], 0.0f), 1.0f);
    }
  }
  out = g;
  return Error::Ok;
}

}  // namespace pm
