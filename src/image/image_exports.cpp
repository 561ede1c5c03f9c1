// The exports of the image slots, preparation and canvas.
#include <cstring>

#include "core/exports.h"
#include "image/canvas.h"
#include "image/images.h"
#include "image/prepare.h"

extern "C" {

// Loads f32 pixels into a slot with preprocessing off. The pixel count is widened to 64 bits
// before the multiply, so a 65536 x 65536 image gives 4294967296 rather than wrapping to 0 in 32
// bits.
PM_API int32_t pm_set_image(PmAligner* handle, uint32_t slot, const float* pixels, uint32_t width,
                            uint32_t height) {
  return pm::runExport(handle, "set_image", [&](pm::Aligner& a) {
    return pm::setImageSlot(a, slot, pixels, uint64_t(width) * height, width, height, false);
  });
}

PM_API int32_t pm_set_image_gray(PmAligner* handle, uint32_t slot, const float* pixels,
                                 uint32_t width, uint32_t height, int32_t preprocess) {
  return pm::runExport(handle, "set_image_gray", [&](pm::Aligner& a) {
    // Any nonzero `preprocess` turns on CLAHE, band-pass and inversion as the settings say, and
    // the slot keeps that choice for later re-preparations.
    return pm::setImageSlot(a, slot, pixels, uint64_t(width) * height, width, height,
                            preprocess != 0);
  });
}

PM_API int32_t pm_set_image_rgba(PmAligner* handle, uint32_t slot, const uint8_t* rgba,
                                 uint32_t width, uint32_t height) {
  return pm::runExport(handle, "set_image_rgba", [&](pm::Aligner& a) {
    // An RGBA image is always installed with preprocessing on.
    return pm::setImageRgba(a, slot, rgba, width, height);
  });
}

// A null handle or `out` leaves `out` untouched. Because this does not go through runExport, no
// error is recorded.
PM_API void pm_image_size(PmAligner* handle, uint32_t slot, uint32_t out[2]) {
  if (!handle || !out) return;
  const pm::Aligner& a = *pm::alignerOf(handle);
  // A slot index above 1, or an empty slot, reports 0 x 0.
  if (slot > 1 || !a.images[slot].present) {
    out[0] = out[1] = 0;
    return;
  }
  out[0] = a.images[slot].width;
  out[1] = a.images[slot].height;
}

PM_API void pm_swap(PmAligner* handle) {
  if (!handle) return;
  // Nothing to report: a side whose correlation area could not be recomputed is
  // prepared again by the next gate.
  (void)pm::runExport(handle, "swap", [&](pm::Aligner& a) {
    (void)pm::swapSides(a);
    return pm::Error::Ok;
  });
}

// `capacity` counts floats, not bytes. It is checked against width*height before any preparation
// runs.
PM_API int32_t pm_work_image(PmAligner* handle, uint32_t side, float* out, uint64_t capacity) {
  return pm::runExport(handle, "work_image", [&](pm::Aligner& a) {
    return pm::readWorkImage(a, side, out, capacity);
  });
}

PM_API int32_t pm_canvas(PmAligner* handle, const double pose[9], int32_t side,
                         PmCanvasGeometry* out) {
  return pm::runExport(handle, "canvas", [&](pm::Aligner& a) {
    // Missing images are reported before the arguments are checked, so a null `pose` with an empty
    // slot gives NoImages.
    if (!a.images[0].present || !a.images[1].present) return pm::Error::NoImages;
    if (!pose || !out) return pm::Error::InvalidArgument;
    // Any nonzero `side` selects side 1.
    const pm::CanvasGeometry g = pm::canvasFor(a, pose, side != 0 ? 1 : 0);
    std::memcpy(out, &g, sizeof g);
    return pm::Error::Ok;
  });
}

PM_API int32_t pm_overlay(PmAligner* handle, const double pose[9], int32_t side,
                          PmCanvasGeometry* out, float* warped, float* pasted, uint64_t capacity) {
  return pm::runExport(handle, "overlay", [&](pm::Aligner& a) {
    if (!pose || !out || !warped || !pasted) return pm::Error::InvalidArgument;
    pm::CanvasGeometry g;
    pm::Error error = pm::overlay(a, pose, side != 0 ? 1 : 0, g, warped, pasted, capacity);
    // `out` is written only on success, and otherwise keeps its prior contents.
    if (error == pm::Error::Ok) std::memcpy(out, &g, sizeof g);
    return error;
  });
}

}  // extern "C"

// This keeps the byte copies into `out` in step with the internal geometry type.
static_assert(sizeof(PmCanvasGeometry) == sizeof(pm::CanvasGeometry));
