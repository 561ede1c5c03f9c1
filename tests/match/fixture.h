// Synthetic keypoint and descriptor sets written straight into the shared
// aligner's Engine, f64 references of the screened search written from its
// definition, and helpers for the end-to-end tests through the exports.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/aligner.h"
#include "features/detect.h"
#include "features/gls/gls_match.h"
#include "support/aligner_io.h"
#include "support/device.h"
#include "support/scene.h"
#include "support/texture.h"

namespace pm::test {

inline constexpr uint32_t kNone = 0xFFFFFFFFu;

// One side's keypoints and descriptors as the description kernels leave them:
// unit-norm f32 descriptors, their 8-bit copies (largest count 255) and scales.
struct DescriptorSet {
  uint32_t dim = 0;
  std::vector<Kp> kps;
  std::vector<std::vector<uint32_t>> counts;  // the histogram counts behind each descriptor
  std::vector<float> des;                     // dim per keypoint
  std::vector<uint32_t> desq;                 // dim / 4 words per keypoint
  std::vector<float> dsc;

  uint32_t size() const { return uint32_t(kps.size()); }
  void add(const Kp& kp, const std::vector<uint32_t>& histogram);
  const float* descriptor(uint32_t i) const { return &des[size_t(i) * dim]; }
  uint8_t byte(uint32_t i, uint32_t k) const;
};

// A random histogram of `dim` counts in [0, 40), most of them 0.
std::vector<uint32_t> randomHistogram(std::mt19937& random, uint32_t dim);

// Writes a set into side A's (side 0) or side B's buffers of the Engine, from slot 0.
void uploadSet(Aligner& aligner, uint32_t side, const DescriptorSet& set);

// The screened search as its definition reads, in f64: per query and sub-row
// the best two entries by the 8-bit score (f32(integer dot) times the entry's
// scale, as the kernel forms it; ties to the lower entry), then per query the
// candidates re-ranked by the exact similarity.
struct ScreenedReference {
  ScreenedGrid grid;
  // Per query, rows * per records (best, second) of entry slots, kNone for none.
  std::vector<std::array<uint32_t, 2>> firstPass;
  // Per query: its candidates in pick order with their exact similarities.
  std::vector<std::vector<std::pair<uint32_t, double>>> candidates;
};
ScreenedReference screenedReference(const DescriptorSet& queries, const DescriptorSet& entries);

// The exact similarity of two unit descriptors in f64.
double similarity(const DescriptorSet& a, uint32_t i, const DescriptorSet& b, uint32_t j);

// A w x h texture pair: the moving image, and the fixed image that a similarity
// (turn in degrees about the centre, scale, shift) makes of it. `truth` receives
// the pose from moving to fixed pixels (1-based).
void loadSimilarPair(PmAligner* handle, uint32_t side, uint32_t seed, double degrees,
                     double scale, double dx, double dy, double truth[9]);

}  // namespace pm::test
