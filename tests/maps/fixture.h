// What the map tests share: the binary's aligner with known settings, smooth
// synthetic images that can be sampled anywhere (so that shifted, turned and
// scaled copies are exact), and the read-backs the references start from.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pelmor.h"
#include "support/aligner_io.h"

namespace pm::test {

// f32 texels (a loaded image is used as given), the default preparation, the
// smi metric without edge weights, default map settings.
inline constexpr const char* kMapBaseSettings =
    R"({"half":false,"clahe":true,"band":false,"invert":false,)"
    R"("metric":"smi","smi_features":"laplacian","exact":true,)"
    R"("calibrated":true,"min_overlap":0.05,"map_res":0,"rs_smin":0.2,"rs_smax":5,)"
    R"("fft_sizes":"ladder","ffd":false})";

// The base settings, then `overrides` (a JSON object).
inline void useSettings(PmAligner* handle, const std::string& overrides = "{}") {
  configure(handle, kMapBaseSettings);
  configure(handle, overrides);
}

// A smooth field of Gaussian blobs with no symmetry, defined on the whole plane
// (0-based pixel coordinates).
struct Pattern {
  struct Blob {
    double x, y, sigma, amplitude;
  };
  std::vector<Blob> blobs;

  // `count` blobs scattered over [-margin, extent + margin]², seeded, of sizes
  // `finest` to `coarsest` times the extent.
  Pattern(uint32_t seed, double extent, uint32_t count = 40, double finest = 0.04,
          double coarsest = 0.12);
  double at(double x, double y) const;
};

// w x h pixels of the pattern at (x + dx, y + dy): the pattern moved by (−dx, −dy).
Image sampleShifted(const Pattern& pattern, uint32_t w, uint32_t h, double dx, double dy);

// w x h pixels of the pattern at H·(x, y) (0-based pixels, H row-major 3x3).
Image sampleWarped(const Pattern& pattern, uint32_t w, uint32_t h, const double H[9]);

inline constexpr double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// Calls `call` with a result record filled with a pattern, or with NULL; on
// failure the record must keep its pattern.
template <class Result, class Call>
int32_t keepsResultOnFailure(bool withOut, Call call) {
  Result out, untouched;
  std::memset(&out, 0xAB, sizeof out);
  std::memset(&untouched, 0xAB, sizeof untouched);
  const int32_t status = call(withOut ? &out : nullptr);
  if (status != 0) {
    EXPECT_EQ(std::memcmp(&out, &untouched, sizeof out), 0);
  }
  return status;
}

// The signed lag of a map index along an axis of `size` cells.
inline int64_t lagOf(uint32_t index, uint32_t size) {
  return index > size / 2 ? int64_t(index) - int64_t(size) : int64_t(index);
}

}  // namespace pm::test
