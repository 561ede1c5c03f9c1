// Settings, image loading and read-backs through an aligner, failing the test
// with pm_error's text when a call is refused.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/aligner.h"
#include "core/exports.h"
#include "image/prepare.h"
#include "pelmor.h"
#include "support/device.h"
#include "support/image.h"

namespace pm::test {

// Applies a settings text; fails the test when it is refused.
inline void configure(PmAligner* handle, const std::string& json) {
  ASSERT_EQ(pm_configure(handle, json.data(), json.size()), 0) << json << ": " << takeError(handle);
}

inline void loadImage(PmAligner* handle, uint32_t side, const Image& image) {
  ASSERT_EQ(pm_set_image(handle, side, image.px.data(), image.w, image.h), 0) << takeError(handle);
}

inline void loadPair(PmAligner* handle, const Image& moving, const Image& fixed) {
  loadImage(handle, 0, moving);
  loadImage(handle, 1, fixed);
}

// The gate every scoring export passes, for tests that call the scoring
// internals straight after loading a pair: the feature sets are built on first
// need, not at loading.
inline void prepareForScoring(PmAligner* handle) {
  ASSERT_EQ(ensurePrepared(*alignerOf(handle)), Error::Ok) << takeError(handle);
}

// The shared aligner's PosGift (made and built) after applying `json` over the
// default settings.
PosGift& posGiftWith(const std::string& json);

// `floats` f32 values from the start of a device buffer.
std::vector<float> readBuffer(Aligner& aligner, const BufferHandle& buffer, uint64_t floats);

// Every pending event line, taken from the log.
std::string drainEvents(PmAligner* handle);

// The first n 4-byte words of a device buffer.
std::vector<uint32_t> readWords(Aligner& aligner, const BufferHandle& buffer, uint64_t n);

// A side's four feature planes (plane-major), built as the settings want them.
std::vector<float> readFeatures(PmAligner* handle, uint32_t side);

// A side's edge plane, which is not exported: read from its feature set after
// the features are brought up to date.
std::vector<float> readEdgePlane(PmAligner* handle, uint32_t side);

// Expects pm_get_pose to give `expected` exactly (NaN where it holds NaN).
void expectPose(PmAligner* handle, const double expected[9]);

// Buffers alive on the aligner's device once the deferred releases are done.
size_t liveBuffers(Aligner& aligner);

}  // namespace pm::test
