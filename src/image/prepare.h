// Preparation of each image before it is compared: CLAHE, a band-pass made of
// two Gaussian blurs, and inversion, as the settings say; and the gate that
// makes both images ready (texel precision, preparation, feature sets) before
// any scoring, mapping, searching or detecting export runs.
#pragma once

#include <cstdint>

#include "core/errors.h"

namespace pm {

struct Aligner;
struct ImageRecord;
struct Settings;

// The CLAHE tiling of a w x h image: K x K tiles over the image with mirror
// padding before it (padY rows on top, padX columns on the left).
struct ClaheLayout {
  uint32_t tiles;  // K per axis
  uint32_t padX;
  uint32_t padY;
  uint32_t tileWidth;
  uint32_t tileHeight;
  uint32_t bins;
};
inline constexpr float kClaheClipFactor = 40.0f;
ClaheLayout claheLayout(uint32_t clahe_grid, uint32_t clahe_bins, uint32_t w, uint32_t h);

// Sigma = 1 blur pass pairs of the band-pass: fine and coarse (coarse > fine).
struct BandPassCounts {
  uint32_t fine;
  uint32_t coarse;
};
BandPassCounts bandPassCounts(double bp_fine, double bp_coarse);

// Whether a side must be prepared (again): it never finished a preparation, or it
// is prepared with preprocessing and its recorded values differ from `settings`.
bool needsPreparation(const ImageRecord& record, const Settings& settings);

// Prepares one present side; submits its work.
Error preprocessImage(Aligner& aligner, uint32_t side);
// The pending precision rebuild, then a new preparation of every present side
// that needsPreparation.
Error refreshImages(Aligner& aligner);
// The gate of the detectors and matchers: NoImages unless both sides hold an
// image; then the precision rebuild and re-preparation the settings ask for.
Error ensureImagesPrepared(Aligner& aligner);
// The gate of everything that scores: ensureImagesPrepared, then the feature
// sets (and the pair's correlation area) built or rebuilt as the settings ask.
Error ensurePrepared(Aligner& aligner);
// Copies a side's prepared image (w*h f32) into `out`.
Error readWorkImage(Aligner& aligner, uint32_t side, float* out, uint64_t capacity);

}  // namespace pm
