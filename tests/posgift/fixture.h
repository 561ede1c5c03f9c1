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

namespace pm::test {

// The shared aligner's PosGift after applying `json` over the default settings.
PosGift& posGiftWith(const std::string& json);

// A textured test image: blobs and stripes of several sizes, values in [0, 1].
Image texturedImage(uint32_t w, uint32_t h, uint32_t seed);
// A smooth field of Gaussian blobs of several sizes, sampled at T^-1(x, y) where
// T turns by `degrees` and scales by `scale` about the image centre: the same
// scene for every T, so keypoints can be mapped from one image to the other.
Image blobScene(uint32_t w, uint32_t h, double degrees, double scale, uint32_t seed);
// The centre-based similarity of blobScene as a pose from the untransformed
// image's 1-based pixels to the transformed one's.
void scenePose(uint32_t w, uint32_t h, double degrees, double scale, double pose[9]);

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
std::vector<uint32_t> readWords(const BufferHandle& buffer, uint64_t words, uint64_t offsetWords = 0);

}  // namespace pm::test
