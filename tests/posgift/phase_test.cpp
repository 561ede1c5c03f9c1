// The filter bank and phase congruency of one level against f64 references
// computed from the definitions with direct DFTs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "features/pos/pos_level.h"
#include "posgift/fixture.h"
#include "posgift/reference.h"

namespace pm {
namespace {

double largest(const std::vector<double>& values) {
  double m = 0;
  for (double v : values) m = std::max(m, std::fabs(v));
  return m;
}

TEST(PhaseCongruency, ChannelsThresholdsAndMapMatchTheReference) {
  struct Case {
    const char* settings;
    uint32_t w, h;
  };
  const Case cases[] = {
      // Two scales, the plain map; a square level whose transform has no padding.
      {R"({"pg_n_scales":2,"pg_n_orient":4,"pg_corners":false})", 64, 64},
      // Three scales and six orientations, the corner map; padded to 64 x 64.
      {R"({"pg_n_scales":3,"pg_corners":true,"pg_mult":2.1,"pg_sigma_onf":0.55})", 56, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    PosGift& pg = test::posGiftWith(c.settings);
    const test::Image image = test::texturedImage(c.w, c.h, 7);
    const test::LevelMaps got = test::runPhaseCongruency(pg, image);
    const test::PhaseCongruency want =
        test::phaseCongruency(image.px, c.w, c.h, pg.settings, pg.structure);
    ASSERT_EQ(got.channels.size(), want.channels.size());

    // Amplitudes: f32 transforms of values up to 255 keep about six digits of the
    // largest amplitude.
    const double scale = largest(want.channels);
    double worst = 0;
    for (size_t i = 0; i < want.channels.size(); ++i) {
      worst = std::max(worst, std::fabs(got.channels[i] - want.channels[i]));
    }
    EXPECT_LT(worst, 2e-5 * scale) << "largest amplitude " << scale;

    // Thresholds: the median of binned amplitudes, whose bins f32 and f64 may
    // place a value differently at a boundary.
    for (uint32_t o = 0; o < pg.structure.NO; ++o) {
      EXPECT_NEAR(got.threshold[o], want.threshold[o], 2e-3 * want.threshold[o]) << "orientation " << o;
    }

    // The map lies in [0, 1]; where the energy sits at the threshold f32 noise is
    // amplified by the weight, so a few pixels may differ slightly more.
    uint32_t off = 0;
    double mapWorst = 0;
    for (size_t i = 0; i < want.map.size(); ++i) {
      const double d = std::fabs(got.map[i] - want.map[i]);
      mapWorst = std::max(mapWorst, d);
      if (d > 1e-3) ++off;
    }
    EXPECT_LT(off, want.map.size() / 200) << "worst difference " << mapWorst;
    EXPECT_LT(mapWorst, 2e-2);
    EXPECT_GT(largest(want.map), 0.1) << "the image has structure";
  }
}

TEST(PhaseCongruency, PeaksOnAStepEdgeWhateverItsSign) {
  PosGift& pg = test::posGiftWith(R"({"pg_corners":false})");
  for (bool rising : {true, false}) {
    SCOPED_TRACE(rising ? "dark to bright" : "bright to dark");
    const test::Image image =
        test::stepImage(64, 64, 32, rising ? 0.2f : 0.8f, rising ? 0.8f : 0.2f);
    const test::LevelMaps got = test::runPhaseCongruency(pg, image);
    // The transform wraps at the image border, which makes a second edge there:
    // look at the inner columns.
    for (uint32_t y = 8; y < 56; ++y) {
      uint32_t best = 8;
      for (uint32_t x = 8; x < 56; ++x) {
        if (got.map[y * 64 + x] > got.map[y * 64 + best]) best = x;
      }
      EXPECT_TRUE(best == 31 || best == 32) << "row " << y << " peaks at column " << best;
      // Half way between this edge and the wrapped one the phases of a square
      // wave's harmonics line up too, but far less.
      EXPECT_LT(got.map[y * 64 + 16], 0.25f * got.map[y * 64 + best]) << "row " << y;
      EXPECT_LT(got.map[y * 64 + 24], 0.01f * got.map[y * 64 + best]) << "row " << y;
    }
  }
}

// The largest singular value of a w x h row-major plane by the kernels' steps in
// f64: 20 rounds of u = A v, v' = A^T u, v = v' / |v'| from equal entries, then
// the root of the last |v'|.
double spectralNorm(const float* plane, uint32_t w, uint32_t h) {
  std::vector<double> v(w, 1 / std::sqrt(double(w))), u(h), next(w);
  double nu = 0;
  for (int round = 0; round < 20; ++round) {
    for (uint32_t y = 0; y < h; ++y) {
      u[y] = 0;
      for (uint32_t x = 0; x < w; ++x) u[y] += plane[y * w + x] * v[x];
    }
    std::fill(next.begin(), next.end(), 0.0);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) next[x] += plane[y * w + x] * u[y];
    }
    nu = 0;
    for (double value : next) nu += value * value;
    nu = std::sqrt(nu);
    for (uint32_t x = 0; x < w; ++x) v[x] = next[x] / nu;
  }
  return std::sqrt(nu);
}

// The channel planes divided by their norms and mapped to [0, 1] across the
// orientations at every pixel, by one workgroup per orientation and by the
// spread dispatches of large levels alike, on rows of four floats and on rows
// that end inside a group of four (the columns' last quad is partial).
TEST(SpectralNorms, BothDispatchWaysMatchAnF64PowerIteration) {
  struct Case {
    uint32_t w, h;
  };
  const Case cases[] = {{64, 40}, {61, 37}, {6, 70}};
  PosGift& pg = test::posGiftWith("{}");
  const uint32_t no = pg.structure.NO;
  Aligner& aligner = test::sharedAligner();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
    const uint64_t pixels = uint64_t(c.w) * c.h;
    // Amplitude-like planes: positive, each orientation with its own level.
    std::mt19937 random(c.w * 1000 + c.h);
    std::uniform_real_distribution<float> noise(0, 1);
    std::vector<float> channels(no * pixels);
    for (uint32_t o = 0; o < no; ++o) {
      for (uint64_t i = 0; i < pixels; ++i) channels[o * pixels + i] = (o + 1) * 10 * noise(random);
    }
    std::vector<double> want(no);
    for (uint32_t o = 0; o < no; ++o) want[o] = spectralNorm(&channels[o * pixels], c.w, c.h);

    std::vector<float> norms[2], ranged[2];
    for (int spread = 0; spread < 2; ++spread) {
      SCOPED_TRACE(spread ? "spread dispatches" : "one workgroup per orientation");
      const uint32_t n = posTransformLength(c.w, c.h, aligner.gpu.compactFft);
      ASSERT_EQ(ensureWorkBuffers(pg, c.w, c.h, n), Error::Ok);
      aligner.gpu.upload(pg.cs.slot, channels.data(), 4 * channels.size());
      // Nothing left over from the other way may stand in for an entry not computed.
      const std::vector<float> stale(pg.vecs.size / 4, std::nanf(""));
      aligner.gpu.upload(pg.vecs.slot, stale.data(), 4 * stale.size());
      recordChannelNorms(pg, c.w, c.h, spread ? 1 : pixels + 1);
      norms[spread] = test::readFloats(pg.sig, no);
      ranged[spread] = test::readFloats(pg.en, no * pixels);
      ASSERT_EQ(norms[spread].size(), no);
      ASSERT_EQ(ranged[spread].size(), no * pixels);
      for (uint32_t o = 0; o < no; ++o) {
        EXPECT_NEAR(norms[spread][o], want[o], 1e-5 * want[o]) << "orientation " << o;
      }
      double worst = 0;
      for (uint64_t i = 0; i < pixels; ++i) {
        double lo = 1e300, hi = -1e300;
        for (uint32_t o = 0; o < no; ++o) {
          lo = std::min(lo, channels[o * pixels + i] / want[o]);
          hi = std::max(hi, channels[o * pixels + i] / want[o]);
        }
        for (uint32_t o = 0; o < no; ++o) {
          const double expected = (channels[o * pixels + i] / want[o] - lo) / (hi - lo);
          worst = std::max(worst, std::fabs(ranged[spread][o * pixels + i] - expected));
        }
      }
      EXPECT_LT(worst, 1e-4);
    }
    // Both ways take the same steps in the same order.
    for (uint32_t o = 0; o < no; ++o) {
      EXPECT_NEAR(norms[1][o], norms[0][o], 1e-6 * norms[0][o]) << "orientation " << o;
    }
  }
}

}  // namespace
}  // namespace pm
