/*
 * Computes the ncc score of one pose. The pose is rendered onto the canvas, and both canvas planes
 * are converted into f32 copies. One moments kernel reduces the copies to 64 partial rows of five
 * sums, and the host adds these rows in f64 and forms the correlation coefficient. The work
 * buffers in NccBuffers are grown on demand and kept between calls; releaseNccBuffers frees them.
 * renderCanvas must come before ensureCanvasBuffers, because the conversion reads the rendered
 * canvases.
 */
#include "score/ncc.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/aligner.h"
#include "core/shaders.h"
#include "score/smi_module.h"

namespace pm {
namespace {

// Each group writes one partial row of kMomentFloats floats, so 64 rows × 5 floats × 4 bytes gives
// the 1280 bytes of kNccMomentsBytes.
constexpr uint32_t kNccGroups = 64;
constexpr uint32_t kMomentFloats = 5;

}  // namespace

void releaseNccBuffers(Gpu& gpu, NccBuffers& buffers) {
  for (BufferHandle& copy : buffers.canvasCopies) gpu.release(copy);
  gpu.release(buffers.moments);
}

void dispatchNcc(Gpu& gpu, std::string_view entry, uint32_t groupsX, uint32_t groupsY,
                 const NccUniform& uniform, std::initializer_list<KernelBinding> bindings) {
  std::string label = "ncc/";
  label += entry;
  const uint32_t id = kernelPipeline(gpu, label, "ncc.wgsl", embeddedShader("ncc.wgsl"), entry);
  dispatchWithUniform(gpu, id, {groupsX, groupsY, 1}, &uniform, sizeof uniform, bindings);
}

Error ensureCanvasBuffers(Aligner& aligner, uint32_t w, uint32_t h) {
  Gpu& gpu = aligner.gpu;
  const uint64_t n = uint64_t(w) * h;
  for (BufferHandle& copy : aligner.ncc.canvasCopies) {
    if (Error e = gpu.ensureBuffer(copy, 4 * n); e != Error::Ok) return e;
  }
  // Each canvas texel becomes one f32, hence the 4·n bytes above. Copy 0 gets the warped moving
  // image and copy 1 the pasted fixed image.
  texelToF32(aligner.engine, aligner.canvas.warped, aligner.ncc.canvasCopies[0], n, 0);
  texelToF32(aligner.engine, aligner.canvas.pasted, aligner.ncc.canvasCopies[1], n, 0);
  return Error::Ok;
}

Error nccScore(Aligner& aligner, const double pose[9], double& ncc) {
  Gpu& gpu = aligner.gpu;
  CanvasGeometry geometry;
  if (Error e = renderCanvas(aligner, pose, 0, geometry); e != Error::Ok) return e;
  if (Error e = ensureCanvasBuffers(aligner, geometry.width, geometry.height); e != Error::Ok) {
    return e;
  }
  if (Error e = gpu.ensureBuffer(aligner.ncc.moments, kNccMomentsBytes); e != Error::Ok) return e;
  const uint64_t n = uint64_t(geometry.width) * geometry.height;
  NccUniform u;
  // The kernel sees the canvas as a single row of n pixels, so it covers every pixel whatever the
  // canvas shape. For example, a 300 x 200 canvas gives src_w = 60,000.
  u.src_w = uint32_t(n);
  u.src_h = 1;
  u.n = 1;
  u.cw = 1;
  u.ch = 1;
  dispatchNcc(gpu, "moments", kNccGroups, 1, u,
              {KernelBinding{1, aligner.ncc.canvasCopies[0].slot, 0, 0},
               KernelBinding{2, aligner.ncc.canvasCopies[1].slot, 0, 0},
               KernelBinding{3, aligner.ncc.moments.slot, 0, 0}});
  // The rows array is filled once the sync below returns, so it must stay alive until then.
  float rows[kNccGroups * kMomentFloats];
  gpu.readBack(aligner.ncc.moments.slot, 0, rows, sizeof rows);
  if (Error e = gpu.sync(); e != Error::Ok) return e;

  // The sums are about a shift near each plane's mean (the kernel's), which the
  // variances and the covariance below do not see.
  double s[kMomentFloats] = {};
  // The partials are added in f64 in group order. As the formulas below use them, s[0] and s[1]
  // are the plane sums, s[2] and s[3] the sums of squares, and s[4] the cross sum.
  for (uint32_t g = 0; g < kNccGroups; ++g) {
    for (uint32_t k = 0; k < kMomentFloats; ++k) s[k] += double(rows[kMomentFloats * g + k]);
  }
  const double count = double(n);
  // va and vb are n times each plane's variance, and the numerator is n times the covariance, so n
  // cancels in the ratio. For planes (1,2,3) and (2,4,6): s = 6, 12, 14, 56, 28; va = 2, vb = 8,
  // cov = 4, and ncc = 4/√16 = 1.
  const double va = s[2] - s[0] * s[0] / count;
  const double vb = s[3] - s[1] * s[1] / count;
  // A negative variance from rounding counts as 0. The 1e-24 floor keeps a flat plane from
  // dividing by zero, and the clamp bounds what rounding can make of such a ratio.
  const double den = std::sqrt(std::max(std::max(va, 0.0) * std::max(vb, 0.0), 1e-24));
  ncc = std::clamp((s[4] - s[0] * s[1] / count) / den, -1.5, 1.5);
  // A NaN passes through std::clamp unchanged, so it is replaced by 0 here.
  if (std::isnan(ncc)) ncc = 0.0;
  return Error::Ok;
}

}  // namespace pm
