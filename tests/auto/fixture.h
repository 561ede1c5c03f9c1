// What the POS-GIFT matching and one-call registration tests share: pairs of
// scene images related by a known pose, loaded into the shared aligner.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "core/aligner.h"
#include "support/aligner_io.h"
#include "support/device.h"
#include "support/scene.h"

namespace pm::test {

// The homography about the centre of a w x h image that turns by `degrees`,
// scales by `scale`, shifts by (dx, dy) and tilts by the perspective terms
// (px, py) per pixel from the centre.
void posedTruth(uint32_t w, uint32_t h, double degrees, double scale, double dx, double dy,
                double px, double py, double out[9]);

// Loads the scene of `seed` as the moving image (its intensities remapped by
// `remap` when given) and the same scene seen through `truth` as the fixed one.
void loadPosedPair(PmAligner* handle, uint32_t side, uint32_t seed, const double truth[9],
                   const std::function<float(float)>& remap = {});

// The inverse of a pose, scaled so that its last entry is 1.
void inversePose(const double H[9], double out[9]);

}  // namespace pm::test
