// The released mode's robust orientations: the Sobel angles of the normalised map
// binned over the setting's NDIR bins (the doubled angle, so orientation modulo
// half a turn), every bin counted including bin 0, peaks found on the circular
// histogram and turned into direction steps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "features/pos/pos_level.h"
#include "image/engine.h"
#include "posgift/fixture.h"

namespace pm {
namespace {

constexpr uint32_t kSide = 160;

// The orientation word pg_orient_robust gives a keypoint at the centre of a map
// whose value is `map`(x, y).
template <class Map>
uint32_t orientationWord(PosGift& pg, Map map) {
  Aligner& aligner = test::sharedAligner();
  Gpu& gpu = aligner.gpu;
  EXPECT_EQ(ensureWorkBuffers(pg, kSide, kSide, posTransformLength(kSide, kSide, false)), Error::Ok);
  SideBufferSet* side = nullptr;
  EXPECT_EQ(sideBuffersFor(pg, 0, 64, side), Error::Ok);
  std::vector<float> values(kSide * kSide);
  float lo = 1e30f, hi = -1e30f;
  for (uint32_t y = 0; y < kSide; ++y) {
    for (uint32_t x = 0; x < kSide; ++x) {
      const float v = float(map(double(x), double(y)));
      values[y * kSide + x] = v;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  uint32_t extremes[4] = {0, 0, 0, 0};
  std::memcpy(&extremes[0], &lo, 4);
  std::memcpy(&extremes[1], &hi, 4);
  BufferHandle keypoints = gpu.createBuffer(16);
  BufferHandle counters = gpu.createBuffer(264 * 4);
  const float centre[4] = {kSide / 2.0f, kSide / 2.0f, 1, 1};
  std::vector<uint32_t> words(264, 0);
  words[0] = 1;
  gpu.upload(pg.pc.slot, values.data(), 4 * values.size());
  gpu.upload(pg.mm.slot, extremes, sizeof extremes);
  gpu.upload(keypoints.slot, centre, sizeof centre);
  gpu.upload(counters.slot, words.data(), 4 * words.size());
  PgUniform u;
  u.w = kSide;
  u.h = kSide;
  u.kp_offset = 0xFFFFFFFFu;
  u.kp_room = side->capacity;
  dispatchPg(pg, "pg_sobel", tiles8(kSide, kSide), u,
             {bindBuffer(kPgPc, pg.pc), bindBuffer(kPgMm, pg.mm), bindBuffer(kPgWt, pg.wt),
              bindBuffer(kPgOri2b, pg.ori2b)});
  dispatchPg(pg, "pg_orient_robust", WorkgroupCounts{1, 1, 1}, u,
             {bindBuffer(kPgKps, keypoints), bindBuffer(kPgCnt, counters), bindBuffer(kPgOri, side->ori),
              bindBuffer(kPgWt, pg.wt), bindBuffer(kPgOri2b, pg.ori2b)});
  uint32_t word = 0xFFFFFFFFu;
  gpu.readBack(side->ori.slot, 0, &word, 4);
  EXPECT_EQ(gpu.sync(), Error::Ok);
  gpu.release(keypoints);
  gpu.release(counters);
  return word;
}

// A plane rising along `degrees` (image axes: x right, y down).
auto ramp(double degrees) {
  const double c = std::cos(degrees * M_PI / 180), s = std::sin(degrees * M_PI / 180);
  return [c, s](double x, double y) { return 200 + c * x + s * y; };
}

// Count in bits 0-2, then 4-bit directions.
uint32_t word(std::vector<uint32_t> directions) {
  uint32_t w = uint32_t(directions.size());
  for (size_t j = 0; j < directions.size(); ++j) w |= directions[j] << (3 + 4 * j);
  return w;
}

TEST(RobustOrientation, BinsFollowTheSettingAndWrapAtZero) {
  struct Case {
    uint32_t orientations;
    double degrees;
    uint32_t expected;
  };
  const Case cases[] = {
      {6, 0, word({0})},     // bin 0: the first bin counts too
      {6, 30, word({1})},    // doubled 60: bin 2 of 12, one step of 30 degrees
      {6, 90, word({3})},
      {6, -60, word({4})},   // 120 modulo a half turn
      {6, 165, word({0})},   // bin 11 is half a step below 180, which is 0
      {4, 45, word({1})},    // eight bins: steps of 45 degrees
      {8, 22.5, word({1})},  // sixteen bins: steps of 22.5 degrees
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.orientations) + " orientations, " + std::to_string(c.degrees) +
                 " degrees");
    PosGift& pg = test::posGiftWith(
        R"({"pg_released":true,"pg_n_orient":)" + std::to_string(c.orientations) + "}");
    EXPECT_EQ(orientationWord(pg, ramp(c.degrees)), c.expected);
  }
}

TEST(RobustOrientation, EveryPeakBecomesADirection) {
  PosGift& pg = test::posGiftWith(R"({"pg_released":true})");
  // A fold along the diagonal through the keypoint: rising along x below it and
  // along y above it, so bins 0 and 6 weigh the same.
  const auto halves = [](double x, double y) { return 200 + std::max(x, y); };
  EXPECT_EQ(orientationWord(pg, halves), word({0, 3}));
  // A flat map has no gradient, no peak, and drops the keypoint.
  EXPECT_EQ(orientationWord(pg, [](double, double) { return 1.0; }), 0u);
}

}  // namespace
}  // namespace pm
