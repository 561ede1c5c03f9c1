// Ring geometry, ring maps against an f64 Gaussian blur, and descriptors sampled
// on them against an f64 reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "features/pos/pos_level.h"
#include "features/pos/pos_rings.h"
#include "posgift/fixture.h"
#include "posgift/reference.h"

namespace pm {
namespace {

// The windows expected below are the radius halved and rounded up (4.5 gives 2.25 and so 3, 9
// gives 4.5 and so 5), and the described radius adds half of that whole window, not half the
// radius.
TEST(RingGeometry, RadiiWindowsAndOuterRadius) {
  struct Case {
    double base;
    uint32_t rings;
    std::vector<double> radii;
    std::vector<uint32_t> windows;
    double described;  // outer radius plus half its window
  };
  // In the last case, 9 + 5 / 2 = 11.5, while half the radius would give 9 + 4.5 / 2 = 11.25.
  const Case cases[] = {
      {10, 3, {10, 20, 40}, {5, 10, 20}, 50},
      {16, 4, {16, 32, 64, 112}, {8, 16, 32, 56}, 140},
      {5, 2, {5, 10}, {3, 5}, 12.5},        // a fraction rounds up
      {4.5, 2, {4.5, 9}, {3, 5}, 11.5},
  };
  for (const Case& c : cases) {
    const RingGeometry g = ringGeometry(c.base, c.rings);
    // ASSERT stops the case here if the ring count differs, so the loop below never indexes past
    // the expected vectors.
    ASSERT_EQ(g.rings, c.rings);
    for (uint32_t j = 0; j < c.rings; ++j) {
      EXPECT_DOUBLE_EQ(g.radius[j], c.radii[j]) << "base " << c.base << " ring " << j;
      EXPECT_EQ(g.window[j], c.windows[j]) << "base " << c.base << " ring " << j;
    }
    EXPECT_DOUBLE_EQ(describedRadius(c.base, c.rings), c.described);
  }
}

TEST(RingGeometry, OffsetsRoundHalfAwayFromZero) {
  // The table is ring-major, with an x, y pair per direction, so ring j, direction a sits at 2 *
  // (j * 12 + a).
  const std::vector<int32_t> table = ringOffsetTable(10, 3, 12);
  ASSERT_EQ(table.size(), 3u * 12 * 2);
  // Direction a lies at 30a degrees, with offset (-r cos, -r sin): for a = 1, -10 cos 30 = -8.66
  // rounds to -9 and -10 sin 30 = -5.
  const int32_t ring0[12][2] = {{-10, 0}, {-9, -5}, {-5, -9}, {0, -10}, {5, -9},  {9, -5},
                                {10, 0},  {9, 5},   {5, 9},   {0, 10},  {-5, 9}, {-9, 5}};
  for (int a = 0; a < 12; ++a) {
    EXPECT_EQ(table[2 * a], ring0[a][0]) << "direction " << a;
    EXPECT_EQ(table[2 * a + 1], ring0[a][1]) << "direction " << a;
  }
  // Ring 2 (radius 40) starts (-40, 0), (-35, -20): 34.64 and 20 exactly.
  EXPECT_EQ(table[48], -40);
  // Index 48 = 2 * (2 * 12 + 0) is the first pair of ring 2.
  EXPECT_EQ(table[49], 0);
  EXPECT_EQ(table[50], -35);
  EXPECT_EQ(table[51], -20);
  // Halves round away from zero: 2.5 cos 0 = 2.5 and 2.5 cos 180 = -2.5 exactly.
  const std::vector<int32_t> half = ringOffsetTable(2.5, 1, 12);
  // Direction 0 gives -2.5 cos 0 = -2.5, which rounds to -3.
  EXPECT_EQ(half[0], -3);
  // Index 12 is the x of direction 6, where -2.5 cos 180 = 2.5 rounds to 3.
  EXPECT_EQ(half[2 * 6], 3);
}

TEST(RingGeometry, TablesAreCachedByTheExactBase) {
  PosGift& pg = test::posGiftWith("{}");
  BufferHandle first, again, other;
  ASSERT_EQ(ringOffsets(pg, 10, first), Error::Ok);
  const size_t tables = pg.ringTables.size();
  ASSERT_EQ(ringOffsets(pg, 10, again), Error::Ok);
  // The same base hands back the same slot and adds no table.
  EXPECT_EQ(again.slot, first.slot);
  EXPECT_EQ(pg.ringTables.size(), tables);
  // std::nextafter moves the base by one unit in the last place, which is enough to make another
  // table.
  ASSERT_EQ(ringOffsets(pg, std::nextafter(10.0, 11.0), other), Error::Ok);
  EXPECT_NE(other.slot, first.slot) << "a base differing in one bit is another table";
  // 72 = 3 rings * 12 directions * 2 words; the words hold integers, so the floats read back are
  // reinterpreted bit for bit rather than converted.
  const std::vector<float> uploaded = test::readFloats(first, 72);
  std::vector<int32_t> words(72);
  std::memcpy(words.data(), uploaded.data(), 4 * 72);
  EXPECT_EQ(words, ringOffsetTable(10, 3, 12));
}

// NO random channel planes of a w x h level, uploaded as the range-normalised
// channels the ring maps start from.
std::vector<double> uploadChannels(PosGift& pg, uint32_t w, uint32_t h, uint32_t seed) {
  Aligner& aligner = test::sharedAligner();
  // The work buffers, pg.en among them, must exist at this size before the planes are uploaded
  // into pg.en.
  EXPECT_EQ(ensureWorkBuffers(pg, w, h, posTransformLength(w, h, false)), Error::Ok);
  // A fixed seed makes the planes repeatable from run to run.
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> unit(0, 1);
  std::vector<float> planes(size_t(pg.structure.NO) * w * h);
  for (float& v : planes) v = unit(random);
  aligner.gpu.upload(pg.en.slot, planes.data(), 4 * planes.size());
  // The reference gets exactly the floats uploaded, widened to double, so only the arithmetic
  // differs.
  return std::vector<double>(planes.begin(), planes.end());
}

TEST(RingMaps, MatchAnF64GaussianBlurPerRingAndChannel) {
  PosGift& pg = test::posGiftWith(R"({"pg_gsig":2.5})");
  // A non-square size with an odd width makes a swap of rows and columns, or an off-by-one at an
  // edge, show up in the comparison.
  const uint32_t w = 53, h = 40;
  const std::vector<double> channels = uploadChannels(pg, w, h, 3);
  ASSERT_EQ(ringMaps(pg, pg.en, w, h, 10, 0, nullptr), Error::Ok);
  const uint32_t no = pg.structure.NO;
  const size_t pixels = size_t(w) * h;
  // The maps are ring-major, then channel, then pixel: value i of channel c on ring r sits at (r *
  // NO + c) * pixels + i.
  const std::vector<float> maps = test::readFloats(pg.gm, pg.structure.NRING * no * pixels);
  // The base 10 must match the one passed to ringMaps, since each ring's window is the tap count
  // of its blur.
  const RingGeometry geometry = ringGeometry(10, pg.structure.NRING);
  for (uint32_t ring = 0; ring < pg.structure.NRING; ++ring) {
    for (uint32_t c = 0; c < no; ++c) {
      const std::vector<double> plane(channels.begin() + c * pixels, channels.begin() + (c + 1) * pixels);
      const std::vector<double> want = test::ringBlur(plane, w, h, geometry.window[ring], 2.5);
      double worst = 0;
      for (size_t i = 0; i < pixels; ++i) {
        worst = std::max(worst, std::fabs(maps[(ring * no + c) * pixels + i] - want[i]));
      }
      // The tolerance covers float arithmetic on the device against the f64 reference.
      EXPECT_LT(worst, 2e-6) << "ring " << ring << " (window " << geometry.window[ring]
                             << ") channel " << c;
    }
  }
}

struct TestKeypoint {
  float x, y, score;
};

// Describes `points` (1-based level pixels) of a w x h level as detection does,
// starting at slot `base`, and reads the side set back.
struct Described {
  // Per keypoint: kps holds 4 floats, des DP floats, dsc one scale, desq DQ packed words and
  // directions one word.
  std::vector<float> kps, des, dsc;
  std::vector<uint32_t> desq, directions;
};

Described describe(PosGift& pg, uint32_t w, uint32_t h, const std::vector<TestKeypoint>& points,
                   uint32_t base, float scale) {
  Aligner& aligner = test::sharedAligner();
  Gpu& gpu = aligner.gpu;
  SideBufferSet* side = nullptr;
  // Side set 0 is sized for 64 keypoints, the same count the LevelKeypoints below carry.
  EXPECT_EQ(sideBuffersFor(pg, 0, 64, side), Error::Ok);
  BufferHandle keypoints = gpu.createBuffer(16ull * kPosKeypoints);
  BufferHandle counters = gpu.createBuffer(264 * 4);
  // Records fill slots 0 to base + n; the slots below `base` stay zero, so only slots from `base`
  // on carry points.
  std::vector<float> records(4 * (base + points.size()), 0);
  for (size_t i = 0; i < points.size(); ++i) {
    float* r = &records[4 * (base + i)];
    r[0] = points[i].x;
    r[1] = points[i].y;
    r[2] = points[i].score;
    r[3] = 0;
  }
  std::vector<uint32_t> words(264, 0);
  // Only word 0 (the point count) and word 6 (the first slot) are set; the other counter words
  // stay zero.
  words[0] = uint32_t(points.size());
  words[6] = base;
  gpu.upload(keypoints.slot, records.data(), 4 * records.size());
  gpu.upload(counters.slot, words.data(), 4 * words.size());
  const LevelKeypoints level{keypoints, counters, 64, scale};
  EXPECT_EQ(recordDescriptors(pg, *side, level, w, h), Error::Ok);
  const uint32_t n = uint32_t(points.size());
  const uint32_t dp = pg.structure.DP, dq = pg.structure.DQ;
  Described out;
  out.kps.resize(4 * n);
  out.des.resize(size_t(dp) * n);
  out.dsc.resize(n);
  out.desq.resize(size_t(dq) * n);
  out.directions.resize(n);
  // Each read starts at slot `base`, so only the described keypoints come back.
  gpu.readBack(keypoints.slot, 16ull * base, out.kps.data(), 16ull * n);
  gpu.readBack(side->des.slot, 4ull * dp * base, out.des.data(), 4ull * dp * n);
  gpu.readBack(side->dsc.slot, 4ull * base, out.dsc.data(), 4ull * n);
  gpu.readBack(side->desq.slot, 4ull * dq * base, out.desq.data(), 4ull * dq * n);
  // The directions sit in the ori buffer from word oriDirectionWord(capacity), so keypoint `base`
  // is read at that word plus `base`.
  gpu.readBack(side->ori.slot, 4 * (oriDirectionWord(side->capacity) + base), out.directions.data(), 4ull * n);
  EXPECT_EQ(gpu.sync(), Error::Ok);
  // The keypoint and counter buffers belong to this helper; the side set stays with pg.
  gpu.release(keypoints);
  gpu.release(counters);
  return out;
}

TEST(Descriptors, UprightDescriptorsMatchTheReferenceAndHaveUnitNorm) {
  // Base 6 on three rings: radii 6, 12, 24, so a 64 x 60 level is described.
  PosGift& pg = test::posGiftWith(R"({"pg_p1":6})");
  const uint32_t w = 64, h = 60;
  const std::vector<double> channels = uploadChannels(pg, w, h, 11);
  // With radii 6, 12 and 24, the first three points keep the outer ring inside: for example 38 +
  // 24 = 62 ≤ 64 and 35 + 24 = 59 ≤ 60.
  const std::vector<TestKeypoint> points = {
      {32, 30, 0.9f}, {26, 26, 0.5f}, {38, 35, 0.25f},
      {20, 30, 0.7f},  // x - 24 < 1: the outer ring leaves the level
  };
  // Slot 5 is used so that writes placed relative to slot 0 instead of `base` would land on the
  // wrong slots.
  const uint32_t base = 5;
  const float scale = 2;
  const Described got = describe(pg, w, h, points, base, scale);
  const uint32_t dp = pg.structure.DP, dlen = pg.structure.dlen();
  for (size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE("keypoint " + std::to_string(i));
    const float* kp = &got.kps[4 * i];
    // Full resolution about the pixel edge the pyramid keeps fixed.
    EXPECT_FLOAT_EQ(kp[0], (points[i].x - 0.5f) * scale + 0.5f);
    // For y = 30 at scale 2, (29.5) * 2 + 0.5 = 59.5.
    EXPECT_FLOAT_EQ(kp[1], (points[i].y - 0.5f) * scale + 0.5f);
    EXPECT_EQ(kp[3], scale);
    const float* d = &got.des[i * dp];
    if (i == 3) {
      EXPECT_EQ(kp[2], 0.0f) << "an undescribed keypoint is scored 0";
      for (uint32_t k = 0; k < dp; ++k) EXPECT_EQ(d[k], 0.0f);
      EXPECT_EQ(got.dsc[i], 0.0f);
      continue;
    }
    EXPECT_EQ(kp[2], points[i].score);
    // The points are whole numbers, so the integer cast passes the same pixel to the reference.
    const std::vector<double> want = test::uprightDescriptor(
        channels, w, h, int32_t(points[i].x), int32_t(points[i].y), pg.settings, pg.structure);
    double norm = 0, largest = 0;
    for (uint32_t k = 0; k < dlen; ++k) {
      EXPECT_NEAR(d[k], want[k], 2e-6) << "element " << k;
      norm += double(d[k]) * d[k];
      largest = std::max(largest, double(d[k]));
    }
    // Values from dlen to DP are padding and must stay zero.
    for (uint32_t k = dlen; k < dp; ++k) EXPECT_EQ(d[k], 0.0f) << "padding " << k;
    EXPECT_NEAR(norm, 1.0, 1e-5);
    // dsc holds the largest element over 255, so that byte = value / dsc.
    EXPECT_FLOAT_EQ(got.dsc[i], float(largest) / 255);
    EXPECT_EQ(got.directions[i], 0u) << "upright";
    // The 8-bit copy: element 4w + e in byte e, scaled so that the largest is 255.
    for (uint32_t k = 0; k < dp; ++k) {
      // Element k sits in word k / 4 at byte k % 4 from the low end: k = 6 is word 1, bits 16 to
      // 23.
      const uint32_t byte = (got.desq[i * pg.structure.DQ + k / 4] >> (8 * (k % 4))) & 0xFF;
      // Half a step allows for rounding to the nearest byte, plus a little float slack.
      EXPECT_NEAR(double(byte), double(d[k]) * 255 / largest, 0.5 + 1e-3) << "element " << k;
    }
  }

  // The same keypoints again give the same bits.
  const Described rerun = describe(pg, w, h, points, base, scale);
  // memcmp compares bit patterns, so even a change between -0 and +0 would fail.
  EXPECT_EQ(std::memcmp(rerun.des.data(), got.des.data(), 4 * got.des.size()), 0);
  EXPECT_EQ(rerun.desq, got.desq);
}

}  // namespace
}  // namespace pm
