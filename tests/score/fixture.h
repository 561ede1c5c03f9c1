// What the score tests share: the binary's aligner with known settings, image
// loading, read-backs of feature planes and GPU work counters.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pelmor.h"
#include "reference.h"
#include "support/aligner_io.h"

namespace pm::test {

// Settings every score test starts from: f32 texels (so that a loaded image is
// used exactly as given), the default preparation, the smi metric with its
// defaults, no spline.
inline constexpr const char* kScoreBaseSettings =
    R"({"half":false,"clahe":true,"band":false,"invert":false,"metric":"smi",)"
    R"("smi_features":"laplacian","exact":true,"symmetric":true,"group":"homography",)"
    R"("ffd":false,"ffd_source":false,"ffd_grid":4})";

// A smooth pair of different sizes, the moving image wider, the fixed one taller.
inline const Image& smoothMoving() {
  static const Image image = smoothImage(64, 48, 0, 0.0);
  return image;
}
inline const Image& smoothFixed() {
  static const Image image = smoothImage(56, 52, 0, 0.5);
  return image;
}

// The base settings, then `overrides` (a JSON object, may be "{}").
inline void useSettings(PmAligner* handle, const std::string& overrides = "{}") {
  configure(handle, kScoreBaseSettings);
  configure(handle, overrides);
}

inline std::vector<float> readFeatures(PmAligner* handle, uint32_t side, uint32_t w, uint32_t h) {
  std::vector<float> out(4ull * w * h);
  EXPECT_EQ(pm_features(handle, side, out.data(), out.size()), 0) << takeError(handle);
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
