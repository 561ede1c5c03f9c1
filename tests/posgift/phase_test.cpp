// The filter bank and phase congruency of one level against f64 references
// computed from the definitions with direct DFTs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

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

}  // namespace
}  // namespace pm
