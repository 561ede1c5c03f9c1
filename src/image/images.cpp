#include "image/images.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/aligner.h"
#include "image/engine.h"
#include "image/prepare.h"
#include "image/side_state.h"

namespace pm {
namespace {

// Replaces a slot's buffers and record with a freshly loaded image.
void installImage(Aligner& aligner, uint32_t slot, const ImageBuffers& made, bool preprocess) {
  ImageRecord& record = aligner.images[slot];
  if (record.present && (record.width != made.width || record.height != made.height)) {
    releaseImageSizedBuffers(aligner);
  }
  releaseImageBuffers(aligner.gpu, record);
  record = ImageRecord{};
  record.source = made.source;
  record.f32Copy = made.f32Copy;
  record.bufferWidth = made.width;
  record.bufferHeight = made.height;
  record.width = made.width;
  record.height = made.height;
  record.preprocess = preprocess;
  record.present = true;
}

void releaseMade(Gpu& gpu, ImageBuffers& made) {
  gpu.release(made.source);
  gpu.release(made.f32Copy);
}

// The texel buffers of an image held as f32 in `exact`: that buffer itself with
// f32 texels; with f16 texels a converted copy, `exact` staying as the exact
// input. On failure `exact` is released.
Error texelsFromF32(Engine& engine, BufferHandle exact, uint32_t width, uint32_t height,
                    ImageBuffers& made) {
  made = ImageBuffers{exact, {}, width, height};
  if (!engine.half) return Error::Ok;
  const uint64_t n = uint64_t(width) * height;
  BufferHandle texels;
  Error error = makeTexelBuffer(engine, n, texels);
  if (error != Error::Ok) {
    engine.gpu->release(exact);
    return error;
  }
  f32ToTexel(engine, exact, texels, n);
  made = ImageBuffers{texels, exact, width, height};
  return Error::Ok;
}

}  // namespace

Error unitRangePixels(const float* pixels, uint64_t n, std::vector<float>& scaled) {
  scaled.clear();
  // Non-finite values have no defined meaning in any kernel: refuse them here
  // instead of letting them turn into device-dependent results.
  float lo = INFINITY;
  float hi = -INFINITY;
  for (uint64_t i = 0; i < n; ++i) {
    if (!std::isfinite(pixels[i])) return Error::InvalidArgument;
    lo = std::min(lo, pixels[i]);
    hi = std::max(hi, pixels[i]);
  }
  if (lo >= 0 && hi <= 1) return Error::Ok;
  // Raw data (12- or 16-bit counts, offsets, negative values) would overflow f16
  // texels or lose their detail to the texel spacing far from 0, and the
  // preparation steps expect [0, 1]: the image is mapped onto [0, 1] linearly.
  try {
    scaled.resize(n);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  const double range = double(hi) - double(lo);
  const double scale = range > 0 ? 1.0 / range : 0.0;
  for (uint64_t i = 0; i < n; ++i) scaled[i] = float((double(pixels[i]) - lo) * scale);
  return Error::Ok;
}

Error checkImageSize(const Gpu& gpu, uint32_t width, uint32_t height, ErrorText<256>* detail) {
  if (width < 8 || height < 8) return Error::BadImage;
  const uint64_t pixels = uint64_t(width) * height;
  // The most bytes a pixel takes in one buffer bound whole (the five-plane feature
  // stack), and the most pixels the kernels' 32-bit indices reach in it.
  const uint64_t fitting = std::min(gpu.bindingLimit() / kStackBytesPerPixel, kMaxImagePixels);
  if (pixels > fitting) {
    if (detail) {
      const uint64_t side = uint64_t(std::sqrt(double(fitting)));
      detail->appendAll({std::to_string(width), " x ", std::to_string(height),
                         " pixels take ", std::to_string(kStackBytesPerPixel * pixels),
                         " bytes in one buffer binding; this device binds ",
                         std::to_string(gpu.bindingLimit()), ": at most ",
                         std::to_string(fitting), " pixels fit, e.g. ", std::to_string(side),
                         " x ", std::to_string(side)});
    }
    return Error::DeviceLimit;
  }
  // 8 x 8 workgroups over the image and over its CLAHE padding (under 8 a side).
  const uint64_t widest = (uint64_t(std::max(width, height)) + 7 + 7) / 8;
  if (widest > kMaxWorkgroupsPerDimension) {
    if (detail) {
      detail->appendAll({"a side of at most ",
                         std::to_string(uint64_t(kMaxWorkgroupsPerDimension) * 8 - 14),
                         " pixels fits the device's workgroup limit"});
    }
    return Error::DeviceLimit;
  }
  return Error::Ok;
}

Error createImageBuffers(Engine& engine, const float* pixels, uint32_t width, uint32_t height,
                         ImageBuffers& made) {
  Gpu& gpu = *engine.gpu;
  BufferHandle exact;
  Error error = makeBindableBuffer(gpu, 4 * uint64_t(width) * height, exact);
  if (error != Error::Ok) return error;
  gpu.upload(exact.slot, pixels, 4 * uint64_t(width) * height);
  return texelsFromF32(engine, exact, width, height, made);
}

void releaseImageBuffers(Gpu& gpu, ImageRecord& record) {
  gpu.release(record.source);
  gpu.release(record.f32Copy);
  gpu.release(record.working);
  gpu.release(record.preparedF32);
}

Error setImageSlot(Aligner& aligner, uint32_t slot, const float* pixels, uint64_t count,
                   uint32_t width, uint32_t height, bool preprocess) {
  if (slot > 1 || width < 8 || height < 8 || count < uint64_t(width) * height) {
    return Error::BadImage;
  }
  if (!pixels) return Error::InvalidArgument;
  Error error = checkImageSize(aligner.gpu, width, height, &aligner.errorDetail);
  if (error != Error::Ok) return error;
  std::vector<float> scaled;
  error = unitRangePixels(pixels, uint64_t(width) * height, scaled);
  if (error != Error::Ok) return error;
  if (!scaled.empty()) pixels = scaled.data();
  error = applyPendingPrecision(aligner);
  if (error != Error::Ok) return error;
  ImageBuffers made;
  error = createImageBuffers(aligner.engine, pixels, width, height, made);
  if (error != Error::Ok) return error;
  installImage(aligner, slot, made, preprocess);
  return preprocessImage(aligner, slot);
}

Error setImageRgba(Aligner& aligner, uint32_t slot, const uint8_t* rgba, uint32_t width,
                   uint32_t height) {
  if (slot >= 2 || width < 8 || height < 8) return Error::BadImage;
  if (!rgba) return Error::InvalidArgument;
  Error error = checkImageSize(aligner.gpu, width, height, &aligner.errorDetail);
  if (error != Error::Ok) return error;
  error = applyPendingPrecision(aligner);
  if (error != Error::Ok) return error;
  Engine& engine = aligner.engine;
  Gpu& gpu = aligner.gpu;
  const uint64_t n = uint64_t(width) * height;
  error = growBindableBuffer(gpu, 4 * n, engine.rgbaStaging);
  if (error != Error::Ok) return error;
  gpu.upload(engine.rgbaStaging.slot, rgba, 4 * n);
  engine.params.w = engine.params.src_w = width;
  engine.params.h = engine.params.src_h = height;

  BufferHandle gray;
  error = makeBindableBuffer(gpu, 4 * n, gray);
  if (error != Error::Ok) return error;
  // The conversion always runs from the f32 build into an f32 buffer.
  dispatchGls(engine, "rgba_to_gray_buf", true, engine.params, tiles8(width, height),
              {bindBuffer(2, gray), bindBuffer(4, engine.rgbaStaging)});
  ImageBuffers made;
  error = texelsFromF32(engine, gray, width, height, made);
  if (error != Error::Ok) return error;
  installImage(aligner, slot, made, true);
  return preprocessImage(aligner, slot);
}

Error swapSides(Aligner& aligner) {
  std::swap(aligner.images[0], aligner.images[1]);
  swapFeatureSets(aligner);
  swapDetection(aligner);
  Engine& engine = aligner.engine;
  std::swap(engine.kps, engine.kps_b);
  std::swap(engine.kdir, engine.kdir_b);
  std::swap(engine.des, engine.des_b);
  std::swap(engine.desq, engine.desq_b);
  std::swap(engine.dsc, engine.dsc_b);
  if (aligner.images[0].present && aligner.images[1].present) {
    Error error = recomputeCorrelationArea(aligner);
    if (error != Error::Ok) {
      // The next gate prepares both sides again, which recomputes the area.
      aligner.images[0].prepared = false;
      aligner.images[1].prepared = false;
      return error;
    }
  }
  return Error::Ok;
}

Error applyPendingPrecision(Aligner& aligner) {
  return aligner.halfChanged ? rebuildForPrecision(aligner) : Error::Ok;
}

Error rebuildForPrecision(Aligner& aligner) {
  Gpu& gpu = aligner.gpu;
  // Every host array is made before any read-back is queued, so that no array
  // a read-back will write is freed on the way out.
  std::vector<float> pixels[2];
  try {
    for (uint32_t side = 0; side < 2; ++side) {
      const ImageRecord& record = aligner.images[side];
      if (record.present) pixels[side].resize(uint64_t(record.width) * record.height);
    }
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  for (uint32_t side = 0; side < 2; ++side) {
    const ImageRecord& record = aligner.images[side];
    if (!record.present) continue;
    // The f32 copy holds the exact input whatever the old precision.
    const BufferHandle& exact = record.f32Copy.slot != 0 ? record.f32Copy : record.source;
    gpu.readBack(exact.slot, 0, pixels[side].data(), 4 * pixels[side].size());
  }
  Error error = gpu.sync();
  if (error != Error::Ok) return error;

  Engine rebuilt;
  error = rebuilt.init(gpu, aligner.settings.half);
  if (error != Error::Ok) return error;
  ImageBuffers made[2];
  for (uint32_t side = 0; side < 2 && error == Error::Ok; ++side) {
    const ImageRecord& record = aligner.images[side];
    if (!record.present) continue;
    error = createImageBuffers(rebuilt, pixels[side].data(), record.width, record.height,
                               made[side]);
  }
  if (error != Error::Ok) {
    for (ImageBuffers& m : made) releaseMade(gpu, m);
    rebuilt.deinit();
    return error;
  }

  // The new state is whole: replace the old one. The keypoint buffers went with
  // the old Engine, so no detection survives.
  aligner.engine.deinit();
  aligner.engine = std::move(rebuilt);
  for (uint32_t side = 0; side < 2; ++side) clearDetection(aligner, side);
  for (uint32_t side = 0; side < 2; ++side) {
    if (aligner.images[side].present) {
      installImage(aligner, side, made[side], aligner.images[side].preprocess);
    }
  }
  aligner.halfChanged = false;
  for (uint32_t side = 0; side < 2; ++side) {
    if (!aligner.images[side].present) continue;
    error = preprocessImage(aligner, side);
    if (error != Error::Ok) return error;
  }
  return Error::Ok;
}

}  // namespace pm
