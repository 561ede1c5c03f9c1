/*
 * Builds synthetic test images on the CPU and runs one image through the PosGift phase-congruency
 * kernels on the shared aligner's device, then reads the results back. runPhaseCongruency first
 * secures the work buffers, then a cached FFT plan of the transform length, then a scratch set.
 * Only after those does it upload into level0 and record the kernels. If the plan or the scratch
 * set is missing, it returns empty maps rather than recording.
 */
#include "posgift/fixture.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "features/pos/pos_level.h"
#include "gpu/device.h"
#include "image/engine.h"

namespace pm::test {

// Forty blobs, each with a random centre, a radius from 2 up to 2 + w/10 and a contrast sign, sit
// over a faint sine-cosine pattern around 0.5. Overlapping blobs add up, and the clamp keeps every
// pixel in [0, 1]. The same seed gives the same image with the same standard library.
Image texturedImage(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  struct Blob {
    double x, y, r, v;
  };
  std::vector<Blob> blobs;
  for (int i = 0; i < 40; ++i) {
    blobs.push_back({unit(random) * w, unit(random) * h, 2 + unit(random) * w / 10, unit(random) - 0.5});
  }
  Image image{w, h, std::vector<float>(size_t(w) * h)};
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      double v = 0.5 + 0.1 * std::sin(0.3 * x + 0.1 * y) * std::cos(0.05 * x * y / (w + 1.0));
      for (const Blob& b : blobs) {
        const double d2 = (x - b.x) * (x - b.x) + (y - b.y) * (y - b.y);
        if (d2 < b.r * b.r) v += 0.4 * b.v;
      }
      image.px[size_t(y) * w + x] = float(std::clamp(v, 0.0, 1.0));
    }
  }
  return image;
}

Image stepImage(uint32_t w, uint32_t h, uint32_t edge, float low, float high) {
  Image image{w, h, std::vector<float>(size_t(w) * h)};
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) image.px[size_t(y) * w + x] = x < edge ? low : high;
  }
  return image;
}

std::vector<float> readFloats(const BufferHandle& buffer, uint64_t floats) {
  return readBuffer(sharedAligner(), buffer, floats);
}

LevelMaps runPhaseCongruency(PosGift& pg, const Image& image) {
  Aligner& aligner = sharedAligner();
  Gpu& gpu = aligner.gpu;
  const uint32_t n = posTransformLength(image.w, image.h, gpu.compactFft);
  LevelMaps out;
  EXPECT_EQ(ensureWorkBuffers(pg, image.w, image.h, n), Error::Ok);
  const FftPlan* plan = nullptr;
  EXPECT_EQ(cachedFftPlan(pg.plans, gpu, n, plan), Error::Ok);
  ScratchSet* scratch = nullptr;
  EXPECT_EQ(scratchSet(aligner.engine, image.w, image.h, scratch), Error::Ok);
  if (!plan || !scratch) return out;
  // The upload size is in bytes: four per float pixel.
  gpu.upload(pg.level0.slot, image.px.data(), 4 * image.px.size());
  EXPECT_EQ(recordPhaseCongruency(pg, pg.level0, image.w, image.h, *plan, scratch->buffers[3]),
            Error::Ok);
  const uint64_t pixels = uint64_t(image.w) * image.h;
  // The channel read takes NO planes of w·h floats each, and the threshold read takes one float
  // per orientation.
  out.channels = readFloats(pg.cs, pg.structure.NO * pixels);
  out.map = readFloats(pg.pc, pixels);
  out.threshold = readFloats(pg.tv, pg.structure.NO);
  return out;
}

}  // namespace pm::test
