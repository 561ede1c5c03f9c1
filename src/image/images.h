// The two image slots: side 0 the moving image, side 1 the fixed image. Each
// holds the image as loaded (Texel, plus its exact f32 input when Texel is f16),
// the prepared working image and its f32 copy, and the preparation settings it
// was made with. Loading, the exchange of the sides and the precision rebuild
// after a change of `half`.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error_text.h"
#include "core/errors.h"
#include "gpu/gpu.h"

namespace pm {

struct Aligner;
struct Engine;

// The raw preparation settings a slot was prepared with (all zero for a slot
// loaded without preprocessing).
struct PreparationValues {
  double bp_fine = 0;
  double bp_coarse = 0;
  uint32_t clahe_grid = 0;
  uint32_t clahe_bins = 0;
  bool clahe = false;
  bool band = false;
  bool invert = false;
  bool recorded = false;
};

struct ImageRecord {
  BufferHandle source;   // as loaded, w*h Texels
  BufferHandle f32Copy;  // with f16 texels: the exact input as f32
  uint32_t bufferWidth = 0;
  uint32_t bufferHeight = 0;
  BufferHandle working;      // prepared, w*h Texels
  BufferHandle preparedF32;  // prepared, w*h f32
  PreparationValues preparation;
  uint32_t width = 0;
  uint32_t height = 0;
  bool preprocess = true;  // CLAHE, band-pass and inversion as the settings say
  bool present = false;
  // The last preparation ran to its end. A side whose preparation failed is
  // prepared again by the next gate, whatever its recorded values.
  bool prepared = false;
};

// The texel buffers of one loaded image.
struct ImageBuffers {
  BufferHandle source;
  BufferHandle f32Copy;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Bytes per pixel of the largest buffer an image makes that kernels bind whole:
// the five-plane feature stack (the feature planes take 16, texels 2 or 4).
inline constexpr uint64_t kStackBytesPerPixel = 20;
// The most pixels an image may have: five planes of it stay within 32-bit indices.
inline constexpr uint64_t kMaxImagePixels = 0xFFFFFFFFull / 5;

// Whether a w x h image can be held and processed by the device: BadImage below
// 8 pixels a side, DeviceLimit when one of its buffers would exceed what the
// device can bind or its kernels would need too many workgroups; `detail` then
// receives what size fits.
Error checkImageSize(const Gpu& gpu, uint32_t width, uint32_t height,
                     ErrorText<256>* detail = nullptr);

// The pixels as the library stores them: values in [0, 1] stay as they are
// (`scaled` empty); otherwise `scaled` receives the image mapped linearly onto
// [0, 1] by its smallest and largest value (a constant image becomes 0).
// InvalidArgument for a value that is not finite.
Error unitRangePixels(const float* pixels, uint64_t n, std::vector<float>& scaled);

// Uploads f32 pixels into new texel buffers.
Error createImageBuffers(Engine& engine, const float* pixels, uint32_t width, uint32_t height,
                         ImageBuffers& made);
void releaseImageBuffers(Gpu& gpu, ImageRecord& record);

// Loads w*h f32 pixels into a slot and prepares them.
Error setImageSlot(Aligner& aligner, uint32_t slot, const float* pixels, uint64_t count,
                   uint32_t width, uint32_t height, bool preprocess);
// Loads w*h RGBA8 pixels (converted to luma on the GPU) and prepares them.
Error setImageRgba(Aligner& aligner, uint32_t slot, const uint8_t* rgba, uint32_t width,
                   uint32_t height);
// Exchanges the sides and everything that belongs to one side.
Error swapSides(Aligner& aligner);
// Rebuilds the image module and both slots for the current `half`. The old state
// stays whole until the new one is built, so a failure can be retried.
Error rebuildForPrecision(Aligner& aligner);
// rebuildForPrecision when a settings change asked for it since the last one.
Error applyPendingPrecision(Aligner& aligner);

}  // namespace pm
