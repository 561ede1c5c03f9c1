// A grey image as the tests build and load it: w x h f32 pixels, row-major.
#pragma once

#include <cstdint>
#include <vector>

namespace pm::test {

struct Image {
  uint32_t w = 0;
  uint32_t h = 0;
  std::vector<float> px;
};

}  // namespace pm::test
