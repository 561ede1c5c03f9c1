// What the POS-GIFT matching tests share: a detected pair on the shared aligner,
// its PosGift, and reading device buffers.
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

// Applies `json` over the default settings, loads the pair and detects; the
// shared aligner's PosGift.
PosGift& detectPair(const std::string& json, const Image& moving, const Image& fixed);

std::vector<Kp> readKeypoints(const BufferHandle& buffer, uint64_t first, uint64_t count);

// A device buffer holding `bytes` of `data`.
BufferHandle uploaded(const void* data, uint64_t bytes);

}  // namespace pm::test
