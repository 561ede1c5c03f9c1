// What the score tests share: the binary's aligner with known settings, image
// loading, read-backs of feature planes and GPU work counters.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/aligner.h"
#include "pelmor.h"
#include "reference.h"
#include "support/device.h"

namespace pm::test {

// Settings every score test starts from: f32 texels (so that a loaded image is
// used exactly as given), the smi metric with its defaults, no spline.
inline constexpr const char* kScoreBaseSettings =
    R"({"half":false,"metric":"smi","smi_features":"laplacian","exact":true,)"
    R"("symmetric":true,"group":"homography","ffd":false,"ffd_source":false,"ffd_grid":4})";

// A smooth pair of different sizes, the moving image wider, the fixed one taller.
inline const Image& smoothMoving() {
  static const Image image = smoothImage(64, 48, 0, 0.0);
  return image;
}
inline const Image& smoothFixed() {
  static const Image image = smoothImage(56, 52, 0, 0.5);
  return image;
}

inline void configure(PmAligner* handle, const std::string& json) {
  ASSERT_EQ(pm_configure(handle, json.data(), json.size()), 0) << json << ": " << takeError(handle);
}

// The base settings, then `overrides` (a JSON object, may be "{}").
inline void useSettings(PmAligner* handle, const std::string& overrides = "{}") {
  configure(handle, kScoreBaseSettings);
  configure(handle, overrides);
}

inline void loadImage(PmAligner* handle, uint32_t side, const Image& image) {
  ASSERT_EQ(pm_set_image(handle, side, image.px.data(), image.w, image.h), 0) << takeError(handle);
}

inline void loadPair(PmAligner* handle, const Image& moving, const Image& fixed) {
  loadImage(handle, 0, moving);
  loadImage(handle, 1, fixed);
}

inline std::vector<float> readFeatures(PmAligner* handle, uint32_t side, uint32_t w, uint32_t h) {
  std::vector<float> out(4ull * w * h);
  EXPECT_EQ(pm_features(handle, side, out.data(), out.size()), 0) << takeError(handle);
  return out;
}

// The edge plane is not exported: read it from the side's feature set.
inline std::vector<float> readEdgePlane(PmAligner* handle, uint32_t side) {
  Aligner& aligner = *reinterpret_cast<Aligner*>(handle);
  const SmiFeatureSet& set = aligner.featureSets[side];
  std::vector<float> out(uint64_t(set.width) * set.height);
  aligner.gpu.readBack(set.edge.slot, 0, out.data(), out.size() * sizeof(float));
  EXPECT_EQ(aligner.gpu.sync(), Error::Ok);
  return out;
}

// Dispatches recorded since the last call.
inline uint32_t dispatchesSinceLast(PmAligner* handle) {
  uint32_t counts[4];
  pm_gpu_counts(handle, counts);
  return counts[0];
}

inline void setLattice(PmAligner* handle, const std::vector<float>& values) {
  ASSERT_EQ(pm_set_ffd(handle, values.data(), values.size()), 0) << takeError(handle);
}

}  // namespace pm::test
