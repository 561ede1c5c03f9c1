// Synthetic images, f64 host references of the GLS-MIFT level kernels written
// from their definitions (independently of the library's code), and helpers that
// run the level kernels on the shared aligner's Engine.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/aligner.h"
#include "features/detect.h"
#include "features/gls/gls_level.h"
#include "support/aligner_io.h"
#include "support/device.h"
#include "support/texture.h"

namespace pm::test {

// ---- References of the level kernels --------------------------------------------

// The FOG responses of every pixel and scale: rx, ry at [(i * h + y) * w + x].
struct FogReference {
  uint32_t w, h, scales;
  std::vector<double> rx, ry;
};
FogReference fogReference(const Image& image, double tau, uint32_t scales);

// The feature map before normalisation and the direction words.
struct FeatureMapReference {
  std::vector<double> value;
  std::vector<uint32_t> sr;
  // Per pixel and scale: the gap between the best and second best direction's
  // |response| (near-ties may go either way in f32).
  std::vector<double> gap;
};
FeatureMapReference featureMapReference(const FogReference& fog, uint32_t n_angle, double nt);

// The segment-test score of every pixel of a normalised map (f32 arithmetic, as
// the kernel's comparisons are), margin max(3, border).
std::vector<float> segmentScoresReference(const std::vector<float>& map, uint32_t w, uint32_t h,
                                          float minContrast, int32_t border);

// The keypoints one level keeps from a score map: one per cell (the strongest
// local maximum, ties to the lowest pixel index), the `cap` strongest cells in
// cell order. Positions 1-based in level pixels, pad = scale.
std::vector<Kp> selectionReference(const std::vector<float>& scores, uint32_t w, uint32_t h,
                                   uint32_t grid, uint32_t cap, float scale);

// The descriptor of a keypoint (level position, 1-based) from the direction words
// of its level, with its primary and second direction.
struct DescriptorReference {
  uint32_t primary;
  uint32_t runnerUp;
  // The runner-up has more than 0.8 of the primary's votes (compared in f32).
  bool strongRunnerUp;
  // For a direction pd: the start sector, the unit-norm descriptor, the 8-bit
  // copy (bytes), its scale.
  struct Turned {
    uint32_t start;
    std::vector<double> values;
    std::vector<uint8_t> bytes;
    double scale;
  };
  Turned turned(uint32_t pd) const;

  uint32_t n_angle, n_r;
  std::vector<uint64_t> bins;          // (sector * n_r + ring) * n_angle + direction
  std::vector<uint64_t> quadrant[4];   // per direction
};
DescriptorReference descriptorReference(const std::vector<uint32_t>& sr, uint32_t w, uint32_t h,
                                        double x, double y, uint32_t n_sigma, uint32_t n_angle,
                                        uint32_t n_r, double radius);

// The magnitude histogram of an image (256 bins of log2 |steered response|).
std::vector<uint64_t> magnitudeHistogramReference(const FogReference& fog, uint32_t n_angle);

// ---- Running the kernels -------------------------------------------------------------

// A Texel buffer holding the image, on the shared aligner's Engine.
BufferHandle uploadImage(Engine& engine, const Image& image);
// A Texel buffer's first n values as f32.
std::vector<float> readTexelValues(Engine& engine, const BufferHandle& buffer, uint64_t n);
std::vector<Kp> readKps(Aligner& aligner, const BufferHandle& buffer, uint64_t n);

// Switches the shared aligner to f32 texels (loading a small pair so that the
// Engine is rebuilt) or back to the settings it had.
void useF32Texels(PmAligner* handle);

// pm_detect, failing the test when it fails.
PmDetectResult detect(PmAligner* handle);
// A side's keypoints through the export.
std::vector<PmKp> keypointsOf(PmAligner* handle, uint32_t side);

}  // namespace pm::test
