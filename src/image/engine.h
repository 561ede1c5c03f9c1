// The host of the image module gls_mift.wgsl: its two builds (f32 and f16 Texel)
// made from one template with the structure constants spliced in, the GPU
// buffers its kernels bind, per-size scratch buffers, the live uniform block
// `Params`, pipelines by label, the Texel bridge between Texel buffers and f32,
// and the Gaussian blur passes. Image preparation and the feature services share
// it; every operation only records into the aligner's recorder unless it says
// that it waits.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/errors.h"
#include "gpu/gpu.h"

namespace pm {

// The module's uniform block, binding 0 of every kernel (128 bytes). The live
// copy in the Engine is shared state: a caller sets the fields its kernel reads
// and pushes the whole block. The first twenty fields are also the spline warp's.
struct Params {
  uint32_t w = 1;
  uint32_t h = 1;
  uint32_t src_w = 1;
  uint32_t src_h = 1;
  uint32_t n_sigma = 4;
  uint32_t n_angle = 6;
  uint32_t n_r = 3;
  uint32_t max_points = 2000;
  float tau = 0.8f;
  float radius = 36.0f;
  float min_contrast = 0.01f;
  float scale = 1.0f;
  float nt = 0.0f;
  float inlier2 = 25.0f;
  uint32_t n_query = 0;
  uint32_t n_db = 0;
  uint32_t seed = 1;
  uint32_t n_trials = 100000;
  uint32_t grid = 45;
  uint32_t kp_offset = 0;
  uint32_t q_offset = 0;
  uint32_t db_offset = 0;
  uint32_t flags = 1;
  uint32_t off_src = 0;
  float scale_lo = 0.2f;
  float scale_hi = 5.0f;
  uint32_t off_dst = 0;
  uint32_t nn_chunk = 0;
  int32_t border = 0;
  float ratio = 0.0f;
  float max_ssd = 0.0f;
  uint32_t nn_sub = 0;
};
static_assert(sizeof(Params) == 128);

// The eight constants a structure (n_sigma, n_angle, n_r) gives the module.
struct StructureConstants {
  uint32_t N_SIGMA, N_ANGLE, N_R, N_TAN, DES_DIM, NN_VEC, NQ_KC, NN_KC;
};
StructureConstants structureConstants(uint32_t n_sigma, uint32_t n_angle, uint32_t n_r);

// Descriptor buffers hold this many keypoints per side.
inline constexpr uint64_t kDescriptorKeypoints = 65536;
// Bytes of one f32 descriptor buffer (`des`) for a structure, in 64 bits and
// saturating, so that absurd structures compare as too large instead of wrapping.
uint64_t descriptorBytes(uint32_t n_sigma, uint32_t n_angle, uint32_t n_r);

// Replaces the value of the first "const NAME: u32 = <old>u;" of `text`: the
// digits (whatever stands before the next "u;") become `value`. ShaderConstant
// when the declaration or its "u;" is missing; `out` is then untouched.
Error spliceConstant(std::string_view text, std::string_view prefix, uint32_t value,
                     std::string& out);
// The four descriptor splices, also applied to other module templates.
Error spliceDesDim(std::string_view text, uint32_t value, std::string& out);
Error spliceNnVec(std::string_view text, uint32_t value, std::string& out);
Error spliceNqKc(std::string_view text, uint32_t value, std::string& out);
Error spliceNnKc(std::string_view text, uint32_t value, std::string& out);
// All eight constants, in declaration order.
Error spliceStructure(std::string_view text, const StructureConstants& constants,
                      std::string& out);

// The dot4q helper line(s): the packed builtin, or a byte-wise fallback.
std::string dot4qText(bool packedDot);
std::string prefixTexelF32(std::string_view dot4q, std::string_view body);
std::string prefixTexelF16(std::string_view dot4q, std::string_view body);

// The module template: gls_mift.wgsl, the shared texel_sampling.wgsl and
// features/keypoints.wgsl, then every shaders/gls/gls_mift_*.wgsl part in name
// order (the feature kernels join the module that way).
std::string moduleTemplate();

// The spline-warp module for one precision, and its pipeline label.
std::string warpFfdSource(bool half);
inline std::string_view warpFfdLabel(bool half) {
  return half ? "ffd16/warp_ffd" : "ffd32/warp_ffd";
}

// Six buffers for one image size: four Texel images, one of 4-byte words, one
// more Texel image. gaussBlur uses the third as its intermediate. Detection adds
// its per-pixel direction counts on first use.
struct ScratchSet {
  BufferHandle buffers[6];
  BufferHandle directionCounts;
};

struct Engine {
  Gpu* gpu = nullptr;

  // Fixed buffers (binding number in the module).
  BufferHandle kps;        // 7, side A
  BufferHandle kps_b;      // 12, side B
  BufferHandle match_j;    // 14
  BufferHandle match_rev;  // 23
  BufferHandle magb;       // 27
  BufferHandle corr;       // 28
  BufferHandle fsc_xy;     // 30
  BufferHandle fsc_list;   // 33
  BufferHandle fsc_keep;   // 38, the trials the FSC's pre-test keeps
  BufferHandle fsc_pre;    // 39, the pre-test's sample of pairs
  BufferHandle trials;     // 15
  BufferHandle affine;     // 16
  BufferHandle counters;   // 9
  BufferHandle extrema;    // 10
  BufferHandle cell_best;  // 6
  BufferHandle cell_pix;   // 19
  BufferHandle cell_kp;    // 17
  BufferHandle ori2;       // 18
  BufferHandle kdir;       // 34, side A
  BufferHandle kdir_b;     // 34, side B
  BufferHandle dsc;        // 22, side A
  BufferHandle dsc_b;      // 31, side B
  BufferHandle clahe_h;    // 24
  BufferHandle clahe_c;    // 25
  // Descriptor buffers, sized by the structure, made by the first GLS-MIFT
  // detection (allocDescriptorBuffers).
  BufferHandle des;     // 8, side A
  BufferHandle des_b;   // 13, side B
  BufferHandle desq;    // 20, side A
  BufferHandle desq_b;  // 21, side B
  // Made on demand.
  BufferHandle nn_part;        // 29, by the matching service
  BufferHandle extra;          // left to the feature services
  BufferHandle uploadStaging;  // f32 side of uploadTexels with f16 texels
  BufferHandle rgbaStaging;    // packed RGBA input
  BufferHandle claheStaging;   // f32 CLAHE output with f16 texels
  BufferHandle ds_table;       // 35, the descriptor disk's offsets, by the detection service
  BufferHandle ds_raw;         // 36, a level's disk counts per keypoint, by the detection service

  BufferHandle scratch[4];  // S1..S4 of ensureScratch
  uint64_t scratchPixels = 0;
  std::unordered_map<uint64_t, ScratchSet> scratchSets;  // key w * 2^32 + h

  std::string sourceF32;
  std::string sourceF16;

  // Host lists and state of the feature services.
  std::vector<float> fitWords;  // the fit read back as 9 f32
  std::vector<uint32_t> hostWords;
  std::vector<double> thresholds;
  std::vector<uint8_t> detectScratch;
  // What ds_table was built for: the radius's f32 bits, n_angle and n_r.
  uint32_t descriptorTableKey[3] = {};
  float cachedFit[9] = {};
  bool cachedFitValid = false;
  // Correspondences the last fit of a pool was made from.
  uint32_t pooledCorrespondences = 0;
  uint32_t pyramidLevels = 3;
  bool secondOri = true;
  bool autoNt = true;

  Params params;
  uint32_t desDim = 216;
  uint32_t n_sigma = 4;
  uint32_t n_angle = 6;
  uint32_t n_r = 3;
  bool packedDot = true;
  bool half = false;  // Texel is f16

  // Makes the fixed buffers and the default structure's sources. On failure what
  // was made is released again.
  Error init(Gpu& recorder, bool halfRequest);
  // Releases every buffer (deferred) and host list; the Engine is empty after.
  void deinit();
  // Rebuilds both sources for the stored n_sigma, n_angle, n_r. ShaderConstant
  // when the template lacks a declaration, DeviceLimit when the structure's
  // descriptor buffers would exceed what the device can bind; the sources (and
  // the structure's constants in use) stay as they were on failure.
  Error setStructure();
  // The same from another template (the feature services splice their own).
  Error setStructure(std::string_view templateText);

  uint32_t texelBytes() const { return half ? 2 : 4; }
  const std::string& source(bool forceF32) const {
    return half && !forceF32 ? sourceF16 : sourceF32;
  }
};

// Makes the four descriptor buffers for the current DES_DIM unless `des` is
// already large enough; they only grow. DeviceLimit or OutOfMemory.
Error allocDescriptorBuffers(Engine& engine);

// "gls16/4.6.3/<entry>" or "gls32/...": the label of an entry's pipeline.
std::string glsLabel(const Engine& engine, std::string_view entry, bool forceF32);
// The pipeline of an entry, built on first use; kFailedPipeline (after the
// diagnostic line) when it cannot be built.
uint32_t glsPipeline(Engine& engine, std::string_view entry, bool forceF32);

// Pushes `block` and dispatches `entry` with it at binding 0 and `bindings`.
void dispatchGls(Engine& engine, std::string_view entry, bool forceF32, const Params& block,
                 WorkgroupCounts groups, std::initializer_list<KernelBinding> bindings);
// Workgroups of 8 x 8 over a w x h grid.
WorkgroupCounts tiles8(uint64_t w, uint64_t h);
inline KernelBinding bindBuffer(uint32_t binding, const BufferHandle& buffer) {
  return KernelBinding{binding, buffer.slot, 0, 0};
}

Error scratchSet(Engine& engine, uint32_t w, uint32_t h, ScratchSet*& set);
Error ensureScratch(Engine& engine, uint32_t w, uint32_t h);
// Every scratch set, the four scratch buffers and the staging buffers of image
// loads: buffers of image sizes, made again at the next size they are asked for.
void releaseScratch(Engine& engine);

// Texel bridge. n elements; k is the destination's element offset.
void texelToF32(Engine& engine, const BufferHandle& source, const BufferHandle& destination,
                uint64_t n, uint64_t k);
void f32ToTexel(Engine& engine, const BufferHandle& source, const BufferHandle& destination,
                uint64_t n);
Error uploadTexels(Engine& engine, const BufferHandle& destination, const float* data, uint64_t n);
// Reads n texels into `out` as f32; submits and waits.
Error readTexels(Engine& engine, const BufferHandle& source, uint64_t n, float* out);

// One sigma = 1 Gaussian pass pair from source into destination.
Error gaussBlur(Engine& engine, const BufferHandle& source, const BufferHandle& destination,
                uint32_t w, uint32_t h);
// n pass pairs, ping-ponging through S1 and S2; n = 0 copies.
Error blurPasses(Engine& engine, const BufferHandle& source, const BufferHandle& destination,
                 uint32_t w, uint32_t h, uint32_t n);

// A Texel buffer of n pixels (rounded up to 16 bytes). DeviceLimit when the
// device cannot bind it, OutOfMemory when it cannot be made.
Error makeTexelBuffer(const Engine& engine, uint64_t n, BufferHandle& buffer);
// A storage buffer the kernels bind whole: DeviceLimit above the binding limit.
Error makeBindableBuffer(Gpu& gpu, uint64_t bytes, BufferHandle& buffer);
// Like makeBindableBuffer, keeping a buffer that is already large enough.
Error growBindableBuffer(Gpu& gpu, uint64_t bytes, BufferHandle& buffer);

// Widens one IEEE binary16 value exactly.
float halfToFloat(uint16_t bits);

}  // namespace pm
