// The grid-size rules of the maps: pure rules under given limits (the worked
// examples assume devices other than this one), then the sizes the exports report
// on this device.
#include <cmath>

#include "fft/maps_grid.h"
#include "fixture.h"

namespace pm::test {
namespace {

constexpr uint64_t kUnbounded = ~uint64_t{0};
constexpr uint64_t kMiB = 1ull << 20;

TEST(SmoothLength, LadderAndCompact) {
  const struct {
    uint32_t n;
    bool compact;
    uint32_t atLeast, atMost;
  } cases[] = {
      {47, false, 48, 36},     {47, true, 48, 45},      {1000, false, 1024, 972},
      {1000, true, 1000, 1000}, {31, false, 32, 32},    {1, false, 1, 32},
      {143, false, 144, 128},  {143, true, 143, 143},  {2271, false, 2304, 2187},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << (c.compact ? " compact" : " ladder"));
    EXPECT_EQ(smoothAtLeast(c.n, c.compact), c.atLeast);
    EXPECT_EQ(smoothAtMost(c.n, c.compact), c.atMost);
  }
  EXPECT_FALSE(isSmoothLength(0, true));
  EXPECT_FALSE(isSmoothLength(17, true));
  EXPECT_TRUE(isSmoothLength(13 * 11 * 7, true));
  EXPECT_FALSE(isSmoothLength(5, false));
}

TEST(SignedLag, HalfTheSizeStaysPositive) {
  EXPECT_EQ(lagOf(32, 64), 32);
  EXPECT_EQ(lagOf(33, 64), -31);
  EXPECT_EQ(lagOf(63, 64), -1);
  EXPECT_EQ(lagOf(24, 48), 24);
  EXPECT_EQ(lagOf(40, 81), 40);
  EXPECT_EQ(lagOf(41, 81), -40);
}

struct ShiftGridCase {
  const char* name;
  uint32_t w, h, mapRes, planes;
  MapLimits limits;
  ShiftGrid expected;  // m, l, cw, ch
};

const ShiftGridCase kShiftGridCases[] = {
    // A 1,024-pixel canvas on a device whose longest FFT is 1,024.
    {"requested_1024", 1024, 1024, 1024, 25, {1024, kUnbounded, false}, {1024, 1024, 512, 512}},
    {"auto_1024", 1024, 1024, 0, 25, {1024, kUnbounded, false}, {512, 512, 256, 256}},
    {"auto_300x200", 300, 200, 0, 25, {2048, kUnbounded, false}, {512, 256, 150, 100}},
    {"auto_100", 100, 100, 0, 45, {2048, kUnbounded, false}, {256, 256, 100, 100}},
    {"auto_smallest", 8, 8, 0, 25, {2048, kUnbounded, false}, {128, 128, 8, 8}},
    {"requested_48", 40, 40, 48, 25, {2048, kUnbounded, false}, {48, 48, 24, 24}},
    {"requested_48_wide", 40, 24, 48, 25, {2048, kUnbounded, false}, {48, 32, 24, 14}},
    {"above_longest_fft", 1024, 1024, 4096, 25, {1024, kUnbounded, false}, {1024, 1024, 512, 512}},
    // One binding of 128 MiB: 45 correlation planes of 1,024² do not fit, 512² do.
    {"storage_halves", 4096, 4096, 2048, 45, {2048, 128 * kMiB, false}, {512, 512, 256, 256}},
    {"storage_fits", 4096, 4096, 1024, 25, {2048, 128 * kMiB, false}, {1024, 1024, 512, 512}},
    // The last halving is the one made from a side of at most 129.
    {"storage_stops_at_64", 4096, 4096, 1024, 25, {2048, 1 * kMiB, false}, {64, 64, 32, 32}},
    {"storage_from_100", 4096, 4096, 100, 25, {2048, kMiB / 2, false}, {48, 48, 24, 24}},
    {"storage_fits_100", 4096, 4096, 100, 25, {2048, 1 * kMiB, false}, {96, 96, 48, 48}},
    {"compact", 1000, 1000, 1000, 25, {2048, kUnbounded, true}, {1000, 1000, 500, 500}},
    {"ladder", 1000, 1000, 1000, 25, {2048, kUnbounded, false}, {972, 972, 486, 486}},
};

class ShiftGridRule : public testing::TestWithParam<ShiftGridCase> {};

TEST_P(ShiftGridRule, GivesTheWorkedSizes) {
  const ShiftGridCase& c = GetParam();
  const ShiftGrid g = shiftMapGrid(c.w, c.h, c.mapRes, c.planes, c.limits);
  EXPECT_EQ(g.m, c.expected.m);
  EXPECT_EQ(g.l, c.expected.l);
  EXPECT_EQ(g.cw, c.expected.cw);
  EXPECT_EQ(g.ch, c.expected.ch);
  // No lag wraps onto itself.
  EXPECT_GE(g.m, 2 * g.cw - 1);
  EXPECT_GE(g.l, 2 * g.ch - 1);
}

INSTANTIATE_TEST_SUITE_P(Table, ShiftGridRule, testing::ValuesIn(kShiftGridCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NccGridRule, SquareAndCappedAt1024) {
  const struct {
    uint32_t w, h;
    MapLimits limits;
    NccGrid expected;  // h, cw, ch
  } cases[] = {
      {1000, 400, {1024, kUnbounded, false}, {1024, 512, 205}},
      {1000, 400, {2048, kUnbounded, false}, {1024, 512, 205}},
      {32, 32, {2048, kUnbounded, false}, {64, 32, 32}},
      {72, 32, {2048, kUnbounded, false}, {144, 72, 32}},
      {72, 32, {2048, kUnbounded, true}, {143, 72, 32}},
      {300, 300, {256, kUnbounded, false}, {256, 128, 128}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " longest " << c.limits.maxFftLength);
    const NccGrid g = nccMapGrid(c.w, c.h, c.limits);
    EXPECT_EQ(g.h, c.expected.h);
    EXPECT_EQ(g.cw, c.expected.cw);
    EXPECT_EQ(g.ch, c.expected.ch);
  }
}

TEST(RsGridRule, WorkedSizesAndRadii) {
  const MapLimits device{2048, kUnbounded, false};
  // A 512² canvas about its middle.
  RsGrid g = rsMapGrid(512, 512, 255.5, 255.5, {}, {}, 0, 25, device);
  EXPECT_NEAR(g.r1, 361.33, 0.01);
  EXPECT_EQ(g.n, 512u);
  EXPECT_EQ(g.nLambda, 256u);
  EXPECT_EQ(g.r0, 8.0);
  EXPECT_NEAR(g.polar.spread, std::log(361.33 / 8), 1e-4);
  EXPECT_NEAR(g.polar.dLambda, 0.01488, 1e-5);
  EXPECT_DOUBLE_EQ(g.polar.dTheta, 2 * 3.141592653589793 / 512);
  g = rsMapGrid(512, 512, 255.5, 255.5, {}, {}, 300, 25, device);
  EXPECT_EQ(g.n, 288u);
  EXPECT_EQ(g.nLambda, 144u);
  // A small canvas: at least 64 angle samples, clamped up to 128; r0 at most r1/8.
  g = rsMapGrid(16, 16, 7.5, 7.5, {}, {}, 0, 25, device);
  EXPECT_EQ(g.n, 128u);
  EXPECT_EQ(g.nLambda, 64u);
  EXPECT_DOUBLE_EQ(g.r0, std::hypot(7.5, 7.5) / 8);
  // Given radii: r1 of 0 is unset, r0 of 0 rises to 0.001, r0 above r1/8 falls to it.
  g = rsMapGrid(512, 512, 255.5, 255.5, {0.0, true}, {0.0, true}, 0, 25, device);
  EXPECT_NEAR(g.r1, 361.33, 0.01);
  EXPECT_EQ(g.r0, 0.001);
  g = rsMapGrid(512, 512, 255.5, 255.5, {50.0, true}, {100.0, true}, 0, 25, device);
  EXPECT_EQ(g.r1, 100.0);
  EXPECT_EQ(g.r0, 12.5);
  // A centre far outside reaches the farthest corner; the side saturates.
  g = rsMapGrid(64, 64, 1e9, 0, {}, {}, 96, 25, device);
  EXPECT_EQ(g.n, 96u);
  EXPECT_GT(g.r1, 1e8);
  // A side capped by one binding of 1 MiB.
  g = rsMapGrid(512, 512, 255.5, 255.5, {}, {}, 1024, 45, {2048, 1 * kMiB, false});
  EXPECT_EQ(g.n, 64u);
}

// The sizes the exports report on this device (longest FFT 2,048 or more is
// assumed only where a case says so).
TEST(MapSizes, ReportedByTheExports) {
  PmAligner* handle = sharedHandle();
  Aligner& aligner = sharedAligner();
  useSettings(handle);
  const Pattern pattern(3, 64);
  const struct {
    const char* name;
    uint32_t w, h;
    const char* settings;
    uint32_t size;  // pm_shift_map's; ~0u: pm_shift_map_set
    uint32_t m, l, cw, ch;
  } cases[] = {
      {"size_0_means_1024", 32, 32, "{}", 0, 64, 64, 32, 32},
      {"requested_48", 40, 24, "{}", 48, 48, 32, 24, 14},
      {"auto_from_settings", 32, 32, R"({"map_res":0})", ~0u, 128, 128, 32, 32},
      {"settings_map_res", 40, 24, R"({"map_res":48})", ~0u, 48, 32, 24, 14},
      {"ncc_square", 40, 24, R"({"metric":"ncc"})", ~0u, 81, 81, 40, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useSettings(handle, c.settings);
    loadPair(handle, sampleShifted(pattern, c.w, c.h, 1, 1), sampleShifted(pattern, c.w, c.h, 0, 0));
    PmShiftMapResult r;
    if (c.size != ~0u) {
      ASSERT_EQ(pm_shift_map(handle, kIdentity, 0, c.size, &r, nullptr, 0), 0) << takeError(handle);
    } else {
      ASSERT_EQ(pm_shift_map_set(handle, kIdentity, &r, nullptr, 0), 0) << takeError(handle);
    }
    EXPECT_EQ(r.map_w, c.m);
    EXPECT_EQ(r.map_h, c.l);
    EXPECT_EQ(r.cells_x, c.cw);
    EXPECT_EQ(r.cells_y, c.ch);
    EXPECT_EQ(r.canvas_w, c.w);
    EXPECT_EQ(r.canvas_h, c.h);
    EXPECT_EQ(r.reserved, 0u);
  }
  ASSERT_GE(aligner.smi.maxFftLength, 1024u);

  // The roto-scale map's automatic side: K_θ = ⌈2π·44.5⌉ = 280 samples, 512.
  useSettings(handle);
  loadPair(handle, sampleShifted(pattern, 64, 64, 0, 0), sampleShifted(pattern, 64, 64, 0, 0));
  PmRsMapResult rs;
  ASSERT_EQ(pm_rs_map(handle, kIdentity, nullptr, 0, &rs, nullptr, nullptr, nullptr), 0)
      << takeError(handle);
  EXPECT_EQ(rs.n, 512u);
  EXPECT_EQ(rs.n_lambda, 256u);
  EXPECT_NEAR(rs.r1, std::hypot(31.5, 31.5), 1e-12);
}

}  // namespace
}  // namespace pm::test
