// The NCC module (ncc.wgsl): normalised cross-correlation of the two prepared
// images drawn on the canvas under a pose. The single-pose ncc score sums five
// moments of the two canvas planes; the NCC shift map correlates them by FFT.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "core/errors.h"
#include "gpu/gpu.h"

namespace pm {

struct Aligner;

struct NccUniform {
  uint32_t src_w = 0;
  uint32_t src_h = 0;
  uint32_t n = 0;
  uint32_t cw = 0;
  uint32_t ch = 0;
  uint32_t mode = 0;
  uint32_t reserved0 = 0;
  uint32_t reserved1 = 0;
  float mean = 0.0f;
  float reserved2 = 0.0f;
  float reserved3 = 0.0f;
  float reserved4 = 0.0f;
};
static_assert(sizeof(NccUniform) == 48);

// The aligner's NCC work buffers; they only grow.
struct NccBuffers {
  BufferHandle canvasCopies[2];  // the warped and the pasted canvas as f32
  BufferHandle moments;          // 64 partial rows of 5 f32
  // The NCC map's grids and FFT plans are in the aligner's MapWorkspace.
};
inline constexpr uint64_t kNccMomentsBytes = 1280;

void releaseNccBuffers(Gpu& gpu, NccBuffers& buffers);

// One kernel of the NCC module: pipeline "ncc/<entry>", the uniform block at
// binding 0, then `bindings`.
void dispatchNcc(Gpu& gpu, std::string_view entry, uint32_t groupsX, uint32_t groupsY,
                 const NccUniform& uniform, std::initializer_list<KernelBinding> bindings);

// Grows both canvas copies to w·h f32 and records the conversion of the rendered
// canvases into them.
Error ensureCanvasBuffers(Aligner& aligner, uint32_t w, uint32_t h);

// The ncc score of a pose: the moving image warped onto the canvas against the
// fixed image pasted on it, over the whole canvas, in [−1.5, 1.5].
Error nccScore(Aligner& aligner, const double pose[9], double& ncc);

}  // namespace pm
