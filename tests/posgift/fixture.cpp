#include "posgift/fixture.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "features/pos/pos_level.h"
#include "gpu/device.h"
#include "image/engine.h"

namespace pm::test {

PosGift& posGiftWith(const std::string& json) {
  PmAligner* handle = sharedHandle();
  Aligner& aligner = sharedAligner();
  aligner.settings = Settings{};
  configure(handle, json);
  PosGift* pg = nullptr;
  EXPECT_EQ(getPosGift(aligner, pg), Error::Ok);
  EXPECT_EQ(buildPosGift(*pg), Error::Ok);
  return *pg;
}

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

Image blobScene(uint32_t w, uint32_t h, double degrees, double scale, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  // Rectangles at random angles over a disk wide enough for any turn of the
  // image, painted in order: their corners are the scene's structure.
  struct Shape {
    double x, y, half_w, half_h, c, s, v;
  };
  const double reach = 0.75 * std::hypot(double(w), double(h));
  std::vector<Shape> shapes;
  const uint32_t count = uint32_t(w * h / 160);
  for (uint32_t i = 0; i < count; ++i) {
    const double a = unit(random) * M_PI;
    shapes.push_back({(unit(random) - 0.5) * 2 * reach, (unit(random) - 0.5) * 2 * reach,
                      3 + 9 * unit(random), 3 + 9 * unit(random), std::cos(a), std::sin(a),
                      0.15 + 0.7 * unit(random)});
  }
  const double turn = degrees * M_PI / 180, c = std::cos(turn), s = std::sin(turn);
  const double cx = (w + 1) / 2.0, cy = (h + 1) / 2.0;
  constexpr int kSub = 4;  // samples per pixel side, for smooth edges
  Image image{w, h, std::vector<float>(size_t(w) * h)};
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      double sum = 0;
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          // The scene point shown at 1-based pixel position (x + 1, y + 1).
          const double dx = (x + 1 - 0.5 + (sx + 0.5) / kSub - cx) / scale;
          const double dy = (y + 1 - 0.5 + (sy + 0.5) / kSub - cy) / scale;
          const double px = c * dx + s * dy, py = -s * dx + c * dy;
          double v = 0.5;
          for (const Shape& r : shapes) {
            const double ox = px - r.x, oy = py - r.y;
            const double u = r.c * ox + r.s * oy, t = -r.s * ox + r.c * oy;
            if (std::fabs(u) <= r.half_w && std::fabs(t) <= r.half_h) v = r.v;
          }
          sum += v;
        }
      }
      image.px[size_t(y) * w + x] = float(sum / (kSub * kSub));
    }
  }
  return image;
}

void scenePose(uint32_t w, uint32_t h, double degrees, double scale, double pose[9]) {
  const double turn = degrees * M_PI / 180, c = std::cos(turn), s = std::sin(turn);
  const double cx = (w + 1) / 2.0, cy = (h + 1) / 2.0;
  // p' = centre + scale R (p - centre), R turning by `degrees` (x towards y).
  const double m[9] = {scale * c, -scale * s, 0, scale * s, scale * c, 0, 0, 0, 1};
  std::copy(m, m + 9, pose);
  pose[2] = cx - (m[0] * cx + m[1] * cy);
  pose[5] = cy - (m[3] * cx + m[4] * cy);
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

std::vector<uint32_t> readWords(const BufferHandle& buffer, uint64_t words, uint64_t offsetWords) {
  Aligner& aligner = sharedAligner();
  std::vector<uint32_t> out(words);
  aligner.gpu.readBack(buffer.slot, 4 * offsetWords, out.data(), 4 * words);
  EXPECT_EQ(aligner.gpu.sync(), Error::Ok);
  return out;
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
  gpu.upload(pg.level0.slot, image.px.data(), 4 * image.px.size());
  EXPECT_EQ(recordPhaseCongruency(pg, pg.level0, image.w, image.h, *plan, scratch->buffers[3]),
            Error::Ok);
  const uint64_t pixels = uint64_t(image.w) * image.h;
  out.channels = readFloats(pg.cs, pg.structure.NO * pixels);
  out.map = readFloats(pg.pc, pixels);
  out.threshold = readFloats(pg.tv, pg.structure.NO);
  return out;
}

}  // namespace pm::test
