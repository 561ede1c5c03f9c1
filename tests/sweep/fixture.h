// What the sweep tests share: the binary's aligner with small sweep settings,
// synthetic pairs related by a known pose (the climb tests' blob field), and the
// read-backs of a sweep's work buffers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "climb/fixture.h"
#include "core/aligner.h"
#include "image/prepare.h"
#include "pelmor.h"
#include "search/sweep.h"
#include "search/sweep_kernels.h"
#include "support/aligner_io.h"

namespace pm::test {

// f32 texels, the images used as given, exact SMI with four features, both
// directions, the homography group, no spline; a coarse sweep (32-cell canvas,
// 8 rotations, 3 scales, 8 peaks screened, 2 finalists) that keeps every test
// short.
inline constexpr const char* kSweepBaseSettings =
    R"({"half":false,"clahe":false,"band":false,"invert":false,"metric":"smi",)"
    R"("smi_features":"laplacian","exact":true,"calibrated":true,"symmetric":true,)"
    R"("group":"homography","ffd":false,"min_overlap":0.05,"fft_sizes":"ladder",)"
    R"("g_a0":0.08,"g_decay":0.5,"g_steps":7,"search_mode":"sweep","sw_grid":32,)"
    R"("sw_nth":8,"sw_ns":3,"sw_rot":180,"sw_rot_range":false,"sw_smin":0.5,"sw_smax":2,)"
    R"("sw_shear":false,"sw_aniso":false,"sw_k":8,"sw_fin":2,"sw_rel":false})";

inline void useSweepSettings(PmAligner* handle, const std::string& overrides = "{}") {
  configure(handle, kSweepBaseSettings);
  configure(handle, overrides);
}

// Loads a w x h fixed image of the blob field and a moving image that `truth`
// maps onto it (moving pixel p shows the field at truth·p).
inline void loadFieldPair(PmAligner* handle, uint32_t w, uint32_t h, const double truth[9]) {
  loadPair(handle, fieldImage(w, h, truth), fieldImage(w, h, kIdentity));
}

// `floats` f32 values of a device buffer from `offset` floats on.
inline std::vector<float> readFloats(Aligner& aligner, const BufferHandle& buffer, uint64_t offset,
                                     uint64_t floats) {
  std::vector<float> out(floats);
  aligner.gpu.readBack(buffer.slot, 4 * offset, out.data(), 4 * floats);
  EXPECT_EQ(aligner.gpu.sync(), Error::Ok);
  return out;
}

}  // namespace pm::test
