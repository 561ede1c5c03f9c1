// What the POS-GIFT tests share: the shared aligner's PosGift under given
// settings, synthetic images, and running the level kernels on an image of the
// test's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/aligner.h"
#include "features/pos/pos_gift.h"
#include "support/aligner_io.h"
#include "support/device.h"
#include "support/scene.h"

namespace pm::test {


// A textured test image: blobs and stripes of several sizes, values in [0, 1].
Image texturedImage(uint32_t w, uint32_t h, uint32_t seed);
// A vertical step from `low` to `high` at column `edge`.
Image stepImage(uint32_t w, uint32_t h, uint32_t edge, float low, float high);

// Runs phase congruency of `image` through the PosGift's level kernels and reads
// the channel planes, the map and the thresholds back.
struct LevelMaps {
  std::vector<float> channels;   // NO planes
  std::vector<float> map;
  std::vector<float> threshold;  // per orientation
};
LevelMaps runPhaseCongruency(PosGift& posGift, const Image& image);

std::vector<float> readFloats(const BufferHandle& buffer, uint64_t floats);

}  // namespace pm::test
