/*
 * Creates and owns the GPU side of the GLS-MIFT image module. init makes the fixed buffers from a
 * table, then setStructure splices the structure's constants into the assembled template and
 * stores an f32 build and an f16 build of the source. Dispatches find their pipeline by a label
 * that names the precision and the structure. Buffers sized by the image come from two caches:
 * per-size scratch sets and four ping-pong scratch buffers, both emptied by releaseScratch. With
 * f16 texels, uploads, read-backs and conversions go through f32 staging and conversion kernels;
 * with f32 texels they are plain copies.
 */
#include "image/engine.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/shaders.h"
#include "gpu/device.h"

namespace pm {
namespace {

// Module name handed to kernelPipeline with every GLS build; the source text itself comes from
// sourceF32 or sourceF16.
constexpr std::string_view kModuleFile = "gls_mift.wgsl";
// Ends with an underscore, so gls/gls_mift.wgsl itself does not match and moduleTemplate does not
// append it a second time.
constexpr std::string_view kPartPrefix = "gls/gls_mift_";
// Texel access and homography sampling, shared by the image module and the spline
// warp.
constexpr std::string_view kSamplingPart = "gls/texel_sampling.wgsl";
// The keypoint record the feature modules share.
constexpr std::string_view kKeypointPart = "features/keypoints.wgsl";

// The fixed buffers in creation order, with their sizes in bytes.
struct FixedBuffer {
  // Pointer to the Engine member to fill, so init and deinit walk the table instead of naming each
  // buffer.
  BufferHandle Engine::*member;
  uint64_t bytes;
};
// init creates these in this order and stops at the first failure; deinit releases all of them.
// Their sizes do not depend on the structure or on the image size.
constexpr FixedBuffer kFixedBuffers[] = {
    {&Engine::kps, 1048576},      {&Engine::kps_b, 1048576},   {&Engine::match_j, 262144},
    {&Engine::match_rev, 262144}, {&Engine::magb, 1024},       {&Engine::corr, 524288},
    {&Engine::fsc_xy, 1048576},   {&Engine::fsc_list, 400000},
    {&Engine::fsc_keep, 400000},  {&Engine::fsc_pre, 1024},
    {&Engine::trials, 3200000},   {&Engine::affine, 48},       {&Engine::counters, 1056},
    {&Engine::extrema, 16},       {&Engine::cell_best, 32400}, {&Engine::cell_pix, 32400},
    {&Engine::cell_kp, 129600},   {&Engine::ori2, 262144},     {&Engine::kdir, 262144},
    {&Engine::kdir_b, 262144},    {&Engine::dsc, 262144},      {&Engine::dsc_b, 262144},
    {&Engine::clahe_h, 65536},    {&Engine::clahe_c, 65536},
};

// Every buffer handle the Engine may hold outside the scratch sets.
constexpr BufferHandle Engine::*kOtherBuffers[] = {
    &Engine::des,           &Engine::des_b,       &Engine::desq,         &Engine::desq_b,
    &Engine::nn_part,       &Engine::extra,       &Engine::uploadStaging, &Engine::rgbaStaging,
    &Engine::claheStaging,  &Engine::ds_table,    &Engine::ds_raw,
};

// The largest divisor of n that is at most min(n, cap).
uint32_t largestDivisorUpTo(uint32_t n, uint32_t cap) {
  // Counts down from the cap, so the first divisor found is the largest. For n = 54 with cap 9 it
  // returns 9, and with cap 3 it returns 3. An n of 0 or 1 skips the loop and gives 1.
  for (uint32_t d = std::min(n, cap); d > 1; --d) {
    if (n % d == 0) return d;
  }
  return 1;
}

}  // namespace

// For the default structure 4, 6, 3 this gives N_TAN 12, DES_DIM 12 * 3 * 6 = 216, NN_VEC 54,
// NQ_KC 9 and NN_KC 3.
StructureConstants structureConstants(uint32_t n_sigma, uint32_t n_angle, uint32_t n_r) {
  StructureConstants c{};
  c.N_SIGMA = n_sigma;
  c.N_ANGLE = n_angle;
  c.N_R = n_r;
  c.N_TAN = 2 * n_angle;
  c.DES_DIM = c.N_TAN * c.N_R * c.N_ANGLE;
  c.NN_VEC = c.DES_DIM / 4;
  // Below four dimensions NN_VEC is 0, and both tile counts are pinned to 1.
  if (c.DES_DIM < 4) {
    c.NQ_KC = 1;
    c.NN_KC = 1;
  } else {
    c.NQ_KC = largestDivisorUpTo(c.NN_VEC, 9);
    c.NN_KC = largestDivisorUpTo(c.NN_VEC, 3);
  }
  return c;
}

uint64_t descriptorBytes(uint32_t n_sigma, uint32_t n_angle, uint32_t n_r) {
  // The same product as DES_DIM times 65536 keypoints times 4 bytes, computed in 128 bits. The
  // default gives 216 * 262144 = 56623104 bytes.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(2) * n_angle * n_r * n_angle *
                                  (kDescriptorKeypoints * 4);
  return bytes > UINT64_MAX ? UINT64_MAX : uint64_t(bytes);
}

Error spliceConstant(std::string_view text, std::string_view prefix, uint32_t value,
                     std::string& out) {
  // Only the first occurrence of the prefix is replaced, and the old value runs up to the next
  // "u;". For example, "const N_R: u32 = 3u;" with value 5 becomes "const N_R: u32 = 5u;", because
  // the tail append keeps the "u;".
  const size_t start = text.find(prefix);
  if (start == std::string_view::npos) return Error::ShaderConstant;
  const size_t valueStart = start + prefix.size();
  const size_t end = text.find("u;", valueStart);
  if (end == std::string_view::npos) return Error::ShaderConstant;
  std::string spliced;
  spliced.reserve(text.size() + 16);
  spliced.append(text.substr(0, valueStart));
  spliced.append(std::to_string(value));
  spliced.append(text.substr(end));
  out = std::move(spliced);
  return Error::Ok;
}

Error spliceDesDim(std::string_view text, uint32_t value, std::string& out) {
  return spliceConstant(text, "const DES_DIM: u32 = ", value, out);
}
Error spliceNnVec(std::string_view text, uint32_t value, std::string& out) {
  return spliceConstant(text, "const NN_VEC: u32 = ", value, out);
}
Error spliceNqKc(std::string_view text, uint32_t value, std::string& out) {
  return spliceConstant(text, "const NQ_KC: u32 = ", value, out);
}
Error spliceNnKc(std::string_view text, uint32_t value, std::string& out) {
  return spliceConstant(text, "const NN_KC: u32 = ", value, out);
}

Error spliceStructure(std::string_view text, const StructureConstants& c, std::string& out) {
  const std::pair<std::string_view, uint32_t> steps[] = {
      {"const N_SIGMA: u32 = ", c.N_SIGMA}, {"const N_ANGLE: u32 = ", c.N_ANGLE},
      {"const N_R: u32 = ", c.N_R},         {"const N_TAN: u32 = ", c.N_TAN},
      {"const DES_DIM: u32 = ", c.DES_DIM}, {"const NN_VEC: u32 = ", c.NN_VEC},
      {"const NQ_KC: u32 = ", c.NQ_KC},     {"const NN_KC: u32 = ", c.NN_KC},
  };
  // Each splice works on the previous result, and the first missing declaration ends the chain
  // with out untouched.
  std::string current(text);
  for (const auto& [prefix, value] : steps) {
    std::string next;
    Error error = spliceConstant(current, prefix, value, next);
    if (error != Error::Ok) return error;
    current = std::move(next);
  }
  out = std::move(current);
  return Error::Ok;
}

std::string dot4qText(bool packedDot) {
  if (packedDot) return "fn dot4q(a: u32, b: u32) -> u32 { return dot4U8Packed(a, b); }\n";
  // Fallback: multiplies the four unsigned byte lanes pairwise and sums the products, one lane at
  // a time.
  return "fn dot4q(a: u32, b: u32) -> u32 {\n"
         "  return (a & 0xffu) * (b & 0xffu) + ((a >> 8u) & 0xffu) * ((b >> 8u) & 0xffu) +\n"
         "         ((a >> 16u) & 0xffu) * ((b >> 16u) & 0xffu) + (a >> 24u) * (b >> 24u);\n"
         "}\n";
}

std::string prefixTexelF32(std::string_view dot4q, std::string_view body) {
  std::string text = "alias Texel = f32;\n";
  text.append(dot4q).append(body);
  return text;
}

std::string prefixTexelF16(std::string_view dot4q, std::string_view body) {
  // WGSL requires enable directives before any declaration, so the directive leads the text, ahead
  // of the alias and dot4q.
  std::string text = "enable f16;\nalias Texel = f16;\n";
  text.append(dot4q).append(body);
  return text;
}

std::string moduleTemplate() {
  std::string text(embeddedShader("gls/gls_mift.wgsl"));
  text.append("\n").append(embeddedShader(kSamplingPart));
  text.append("\n").append(embeddedShader(kKeypointPart));
  // The embedded table is sorted by name, so parts join in name order.
  for (const EmbeddedShader* s = kEmbeddedShaders; !s->name.empty(); ++s) {
    if (s->name.starts_with(kPartPrefix) && s->name.ends_with(".wgsl")) {
      text.append("\n").append(s->text);
    }
  }
  return text;
}

std::string warpFfdSource(bool half) {
  // The warp module gets the same Texel alias prefix as the image module, but no dot4q helper and
  // no structure splices.
  std::string text = half ? "enable f16;\nalias Texel = f16;\n" : "alias Texel = f32;\n";
  text.append(embeddedShader("gls/warp_ffd.wgsl"));
  text.append("\n").append(embeddedShader(kSamplingPart));
  return text;
}

Error makeBindableBuffer(Gpu& gpu, uint64_t bytes, BufferHandle& buffer) {
  // Checked before creation, so an oversize request becomes DeviceLimit. A returned slot of 0 is
  // read as a failed allocation.
  if (bytes > gpu.bindingLimit()) return Error::DeviceLimit;
  buffer = gpu.createBuffer(bytes);
  return buffer.slot != 0 ? Error::Ok : Error::OutOfMemory;
}

Error growBindableBuffer(Gpu& gpu, uint64_t bytes, BufferHandle& buffer) {
  // A buffer that is already at least this large is kept. Otherwise the old buffer is released
  // before the new one is made, so a failure leaves neither.
  if (buffer.slot != 0 && buffer.size >= bytes) return Error::Ok;
  if (bytes > gpu.bindingLimit()) return Error::DeviceLimit;
  gpu.release(buffer);
  return makeBindableBuffer(gpu, bytes, buffer);
}

Error makeTexelBuffer(const Engine& engine, uint64_t n, BufferHandle& buffer) {
  // Guards the multiply by the texel size, at most 4 bytes, against wrapping.
  if (n > UINT64_MAX / 4) return Error::DeviceLimit;
  return makeBindableBuffer(*engine.gpu, n * engine.texelBytes(), buffer);
}

Error Engine::init(Gpu& recorder, bool halfRequest) {
  *this = Engine{};
  gpu = &recorder;
  // f16 texels are used only when both the caller asks for them and the recorder reports shader
  // f16 support.
  half = halfRequest && recorder.shaderF16;
  packedDot = recorder.packedDot;
  for (const FixedBuffer& fixed : kFixedBuffers) {
    Error error = makeBindableBuffer(recorder, fixed.bytes, this->*fixed.member);
    if (error != Error::Ok) {
      // deinit releases the buffers made so far and keeps gpu set.
      deinit();
      return error;
    }
  }
  // The descriptor buffers come with the first GLS-MIFT detection.
  Error error = setStructure();
  if (error != Error::Ok) {
    deinit();
    return error;
  }
  return Error::Ok;
}

void Engine::deinit() {
  if (gpu) {
    for (const FixedBuffer& fixed : kFixedBuffers) gpu->release(this->*fixed.member);
    for (BufferHandle Engine::*member : kOtherBuffers) gpu->release(this->*member);
    releaseScratch(*this);
  }
  // The recorder pointer survives the reset, so the Engine still refers to the same Gpu
  // afterwards.
  Gpu* recorder = gpu;
  *this = Engine{};
  gpu = recorder;
}

Error Engine::setStructure() {
  try {
    return setStructure(moduleTemplate());
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

Error Engine::setStructure(std::string_view templateText) {
  // Checked before anything changes: a structure the device cannot hold must not
  // reach buffer creation, where it would turn into a WebGPU validation error.
  if (gpu && descriptorBytes(n_sigma, n_angle, n_r) > gpu->bindingLimit()) {
    return Error::DeviceLimit;
  }
  const StructureConstants constants = structureConstants(n_sigma, n_angle, n_r);
  try {
    std::string spliced;
    Error error = spliceStructure(templateText, constants, spliced);
    if (error != Error::Ok) return error;
    const std::string dot4q = dot4qText(packedDot);
    // Both builds are made in locals first, and the stored pair is replaced only once both exist,
    // so a failed allocation leaves the old sources in place.
    std::string f32 = prefixTexelF32(dot4q, spliced);
    std::string f16 = prefixTexelF16(dot4q, spliced);
    sourceF32 = std::move(f32);
    sourceF16 = std::move(f16);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  // desDim changes only on success, which keeps it in step with the sources in use.
  desDim = constants.DES_DIM;
  return Error::Ok;
}

Error allocDescriptorBuffers(Engine& engine) {
  Gpu& gpu = *engine.gpu;
  // des holds one f32 per dimension per keypoint and desq one byte each. For DES_DIM 216 that is
  // 56623104 and 14155776 bytes.
  const uint64_t desBytes = uint64_t(engine.desDim) * kDescriptorKeypoints * 4;
  const uint64_t desqBytes = uint64_t(engine.desDim) * kDescriptorKeypoints;
  // Only des is checked, because all four buffers are sized together.
  if (engine.des.slot != 0 && engine.des.size >= desBytes) return Error::Ok;
  if (desBytes > gpu.bindingLimit()) return Error::DeviceLimit;
  // All four are released before any is remade. If a later creation fails, the earlier ones stay
  // made and the rest stay released.
  for (BufferHandle* b : {&engine.des, &engine.des_b, &engine.desq, &engine.desq_b}) {
    gpu.release(*b);
  }
  for (auto [buffer, bytes] : {std::pair{&engine.des, desBytes}, std::pair{&engine.des_b, desBytes},
                               std::pair{&engine.desq, desqBytes},
                               std::pair{&engine.desq_b, desqBytes}}) {
    Error error = makeBindableBuffer(gpu, bytes, *buffer);
    if (error != Error::Ok) return error;
  }
  return Error::Ok;
}

std::string glsLabel(const Engine& engine, std::string_view entry, bool forceF32) {
  // For example "gls32/4.6.3/gauss_h". A new structure or precision yields a new label, so a
  // pipeline built from another source is not reused.
  std::string label = engine.half && !forceF32 ? "gls16/" : "gls32/";
  label.append(std::to_string(engine.n_sigma)).append(".");
  label.append(std::to_string(engine.n_angle)).append(".");
  label.append(std::to_string(engine.n_r)).append("/");
  label.append(entry);
  return label;
}

uint32_t glsPipeline(Engine& engine, std::string_view entry, bool forceF32) {
  return kernelPipeline(*engine.gpu, glsLabel(engine, entry, forceF32), kModuleFile,
                        engine.source(forceF32), entry);
}

void dispatchGls(Engine& engine, std::string_view entry, bool forceF32, const Params& block,
                 WorkgroupCounts groups, std::initializer_list<KernelBinding> bindings) {
  // The whole 128-byte block is pushed. Fields the caller did not set carry whatever values the
  // block already holds.
  dispatchWithUniform(*engine.gpu, glsPipeline(engine, entry, forceF32), groups, &block,
                      sizeof block, bindings);
}

WorkgroupCounts tiles8(uint64_t w, uint64_t h) {
  // Rounds up, so 1000 x 7 gives 125 x 1 groups.
  const uint64_t x = (w + 7) / 8;
  const uint64_t y = (h + 7) / 8;
  // Oversize counts are kept (saturated) so that the recorder refuses them.
  return WorkgroupCounts{uint32_t(std::min<uint64_t>(x, UINT32_MAX)),
                         uint32_t(std::min<uint64_t>(y, UINT32_MAX)), 1};
}

Error scratchSet(Engine& engine, uint32_t w, uint32_t h, ScratchSet*& set) {
  // Width goes in the high 32 bits and height in the low bits, so 640 x 480 and 480 x 640 get
  // separate sets.
  const uint64_t key = (uint64_t(w) << 32) | h;
  auto found = engine.scratchSets.find(key);
  if (found != engine.scratchSets.end()) {
    set = &found->second;
    return Error::Ok;
  }
  const uint64_t n = uint64_t(w) * h;
  ScratchSet made;
  Error error = Error::Ok;
  // Buffer 4 always takes 4 bytes per pixel; the other five follow the texel size. The loop stops
  // at the first failure.
  for (int i = 0; i < 6 && error == Error::Ok; ++i) {
    error = i == 4 ? makeBindableBuffer(*engine.gpu, 4 * n, made.buffers[i])
                   : makeTexelBuffer(engine, n, made.buffers[i]);
  }
  if (error == Error::Ok) {
    try {
      // The map stores a copy of the handles. If inserting throws, the buffers just made are
      // released below.
      set = &engine.scratchSets.emplace(key, made).first->second;
      return Error::Ok;
    } catch (const std::bad_alloc&) {
      error = Error::OutOfMemory;
    }
  }
  for (BufferHandle& b : made.buffers) engine.gpu->release(b);
  return error;
}

Error ensureScratch(Engine& engine, uint32_t w, uint32_t h) {
  const uint64_t n = uint64_t(w) * h;
  // Reuse depends only on the pixel count, so 100 x 200 reuses the buffers made for 200 x 100.
  if (engine.scratchPixels == n && engine.scratch[0].slot != 0) return Error::Ok;
  for (BufferHandle& s : engine.scratch) engine.gpu->release(s);
  // Zeroed before creation, so a failure part way leaves scratchPixels at 0 and the next call
  // rebuilds all four buffers.
  engine.scratchPixels = 0;
  for (BufferHandle& s : engine.scratch) {
    Error error = makeTexelBuffer(engine, n, s);
    if (error != Error::Ok) {
      for (BufferHandle& made : engine.scratch) engine.gpu->release(made);
      return error;
    }
  }
  engine.scratchPixels = n;
  return Error::Ok;
}

void releaseScratch(Engine& engine) {
  Gpu& gpu = *engine.gpu;
  // Each set's directionCounts is released along with its six buffers.
  for (auto& [key, set] : engine.scratchSets) {
    for (BufferHandle& b : set.buffers) gpu.release(b);
    gpu.release(set.directionCounts);
  }
  engine.scratchSets.clear();
  for (BufferHandle& s : engine.scratch) gpu.release(s);
  engine.scratchPixels = 0;
  // The staging buffers are sized by images, so they go with the scratch and grow again on the
  // next load.
  for (BufferHandle* staging : {&engine.uploadStaging, &engine.rgbaStaging, &engine.claheStaging}) {
    gpu.release(*staging);
  }
}

void texelToF32(Engine& engine, const BufferHandle& source, const BufferHandle& destination,
                uint64_t n, uint64_t k) {
  if (!engine.half) {
    // With f32 texels the bridge is a byte copy into destination at byte offset 4k. The copy is
    // clamped to the source size and to the room left in destination, and an offset at or past the
    // end copies nothing.
    if (4 * k >= destination.size) return;
    const uint64_t bytes = std::min({4 * n, source.size, destination.size - 4 * k});
    engine.gpu->copyBufferTo(source, destination, 4 * k, bytes);
    return;
  }
  // Starts from the live block so the other fields keep their values. w carries n and off_dst
  // carries the element offset k for texel_to_f32.
  Params block = engine.params;
  block.w = uint32_t(n);
  block.h = 1;
  block.off_src = 0;
  block.off_dst = uint32_t(k);
  dispatchGls(engine, "texel_to_f32", false, block, Gpu::flat(uint32_t(n)),
              {bindBuffer(1, source), bindBuffer(26, destination)});
}

void f32ToTexel(Engine& engine, const BufferHandle& source, const BufferHandle& destination,
                uint64_t n) {
  Params block = engine.params;
  block.w = uint32_t(n);
  block.h = 1;
  block.off_src = 0;
  block.off_dst = 0;
  // Binding 2 takes the Texel destination and binding 26 the f32 source; texelToF32 reads Texels
  // from binding 1 and writes f32 to binding 26.
  dispatchGls(engine, "f32_to_texel", false, block, Gpu::flat(uint32_t(n)),
              {bindBuffer(2, destination), bindBuffer(26, source)});
}

Error uploadTexels(Engine& engine, const BufferHandle& destination, const float* data,
                   uint64_t n) {
  Gpu& gpu = *engine.gpu;
  if (!engine.half) {
    // Texels are already f32, so the data goes straight into destination.
    gpu.upload(destination.slot, data, 4 * n);
    return Error::Ok;
  }
  // With f16 texels the f32 data is staged in uploadStaging, which grows as needed. f32ToTexel
  // then converts it on the GPU.
  Error error = growBindableBuffer(gpu, 4 * n, engine.uploadStaging);
  if (error != Error::Ok) return error;
  gpu.upload(engine.uploadStaging.slot, data, 4 * n);
  f32ToTexel(engine, engine.uploadStaging, destination, n);
  return Error::Ok;
}

Error readTexels(Engine& engine, const BufferHandle& source, uint64_t n, float* out) {
  Gpu& gpu = *engine.gpu;
  if (!engine.half) {
    gpu.readBack(source.slot, 0, out, 4 * n);
    return gpu.sync();
  }
  std::vector<uint16_t> halves;
  try {
    // An allocation failure returns before any read-back is recorded.
    halves.resize(n);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  // n halves take 2 bytes each.
  gpu.readBack(source.slot, 0, halves.data(), 2 * n);
  // The sync delivers or drops the read-back, so `halves` may go afterwards.
  Error error = gpu.sync();
  if (error != Error::Ok) return error;
  for (uint64_t i = 0; i < n; ++i) out[i] = halfToFloat(halves[i]);
  return Error::Ok;
}

Error gaussBlur(Engine& engine, const BufferHandle& source, const BufferHandle& destination,
                uint32_t w, uint32_t h) {
  ScratchSet* set = nullptr;
  Error error = scratchSet(engine, w, h, set);
  if (error != Error::Ok) return error;
  // Writes w and h into the shared live block, so later dispatches see them too.
  engine.params.w = w;
  engine.params.h = h;
  const BufferHandle& between = set->buffers[2];
  // The horizontal pass writes the set's third buffer and the vertical pass reads it, so source
  // and destination may be the same buffer.
  dispatchGls(engine, "gauss_h", false, engine.params, tiles8(w, h),
              {bindBuffer(1, source), bindBuffer(2, between)});
  dispatchGls(engine, "gauss_v", false, engine.params, tiles8(w, h),
              {bindBuffer(1, between), bindBuffer(2, destination)});
  return Error::Ok;
}

Error blurPasses(Engine& engine, const BufferHandle& source, const BufferHandle& destination,
                 uint32_t w, uint32_t h, uint32_t n) {
  if (n == 0) {
    // The copy size is rounded up to 4 bytes, so 3 x 3 f16 texels are 18 bytes and copy 20.
    if (source.slot != destination.slot) {
      engine.gpu->copyBuffer(source, destination,
                             alignUp(uint64_t(w) * h * engine.texelBytes(), 4));
    }
    return Error::Ok;
  }
  Error error = ensureScratch(engine, w, h);
  if (error != Error::Ok) return error;
  BufferHandle previous = source;
  // Intermediate results alternate between S1 and S2, and the last pass writes destination. For n
  // = 3 the path is source, S1, S2, destination. gaussBlur's own intermediate lies in the scratch
  // set, not in S1 or S2.
  for (uint32_t i = 0; i < n; ++i) {
    const BufferHandle next =
        i + 1 == n ? destination : (i % 2 == 0 ? engine.scratch[0] : engine.scratch[1]);
    error = gaussBlur(engine, previous, next, w, h);
    if (error != Error::Ok) return error;
    previous = next;
  }
  return Error::Ok;
}

float halfToFloat(uint16_t bits) {
  const uint32_t sign = uint32_t(bits & 0x8000u) << 16;
  uint32_t exponent = (bits >> 10) & 0x1fu;
  uint32_t mantissa = bits & 0x3ffu;
  uint32_t out;
  // Exponent 31 means infinity or NaN. The mantissa moves into place, so NaN payload bits are
  // kept.
  if (exponent == 0x1f) {
    out = sign | 0x7f800000u | (mantissa << 13);
  } else if (exponent != 0) {
    // Rebiases the exponent from 15 to 127 by adding 112.
    out = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    out = sign;
  } else {
    // Subnormal: normalise.
    exponent = 113;
    // For bits 0x0001, mantissa 1 shifts ten times to 0x400 and the exponent drops from 113 to
    // 103. That gives 2^(103-127) = 2^-24, the smallest subnormal.
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --exponent;
    }
    out = sign | (exponent << 23) | ((mantissa & 0x3ffu) << 13);
  }
  float value;
  // memcpy reinterprets the bits without breaking aliasing rules.
  std::memcpy(&value, &out, sizeof value);
  return value;
}

}  // namespace pm
