// Descriptors made after detection: the fixed side's descriptors turned by whole
// directions (pg_shift) against a host re-indexing, and descriptors of given
// points (describeAt) against what detection wrote at its own keypoints.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "features/pos/pos_describe.h"
#include "features/pos/pos_level.h"
#include "features/pos/pos_rings.h"
#include "fft/fft2.h"
#include "image/engine.h"
#include "posmatch/fixture.h"

namespace pm {
namespace {

// Small images, one octave, few keypoints: the full-resolution level only.
constexpr const char* kSettings = R"({"pg_max_points":150,"pg_n_octaves":1,"pg_search":false})";

// The descriptor d (DP values) turned by k directions, as the definition reads.
std::vector<float> turned(const float* d, uint32_t k, const PosGiftStructure& s) {
  std::vector<float> out(s.DP, 0.0f);
  for (uint32_t e = 0; e < s.NPT * s.NO; ++e) {
    const uint32_t pt = e / s.NO, c = e % s.NO;
    const uint32_t centre = s.NDIR * s.NRING;
    const uint32_t source = pt == centre ? centre : ((pt / s.NRING + k) % s.NDIR) * s.NRING + pt % s.NRING;
    out[e] = d[source * s.NO + (c + s.NO - k % s.NO) % s.NO];
  }
  return out;
}

// A device copy of a side set's first n descriptors, copies and scales.
struct Described {
  std::vector<float> des;
  std::vector<uint32_t> desq;
  std::vector<float> dsc;
};

Described readDescribed(const BufferHandle& des, const BufferHandle& desq, const BufferHandle& dsc,
                        uint32_t n, const PosGiftStructure& s) {
  Aligner& aligner = test::sharedAligner();
  return Described{test::readBuffer(aligner, des, uint64_t(n) * s.DP),
                   test::readWords(aligner, desq, uint64_t(n) * s.DQ), test::readBuffer(aligner, dsc, n)};
}

class PosDescribe : public ::testing::Test {
 protected:
  void SetUp() override {
    const test::Image moving = test::blobScene(160, 160, 0, 1, 11);
    const test::Image fixed = test::blobScene(160, 160, 20, 1, 11);
    pg = &test::detectPair(kSettings, moving, fixed);
    aligner = &test::sharedAligner();
    ASSERT_TRUE(aligner->posGiftDetected);
  }

  PosGift* pg = nullptr;
  Aligner* aligner = nullptr;
};

TEST_F(PosDescribe, ShiftTurnsTheDescriptorsByWholeDirections) {
  const PosGiftStructure& s = pg->structure;
  const uint32_t n = aligner->posGiftDetection.results[1].total;
  ASSERT_GT(n, 20u);
  SideBufferSet* fixed = nullptr;
  SideBufferSet* target = nullptr;
  ASSERT_EQ(sideBuffers(*pg, 1, fixed), Error::Ok);
  ASSERT_EQ(sideBuffersFor(*pg, 2, n, target), Error::Ok);
  const Described source = readDescribed(fixed->des, fixed->desq, fixed->dsc, n, s);
  // Whole turns, a shift by the channel count (points move, channels do not) and
  // the last direction.
  for (uint32_t k : {0u, 1u, 5u, 6u, 11u, 12u}) {
    SCOPED_TRACE(k);
    recordShift(*pg, *fixed, n, k, *target);
    const Described shifted = readDescribed(target->des, target->desq, target->dsc, n, s);
    for (uint32_t i = 0; i < n; ++i) {
      const std::vector<float> expected = turned(&source.des[size_t(i) * s.DP], k, s);
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), &shifted.des[size_t(i) * s.DP]))
          << "keypoint " << i;
      // The values are only moved: the largest one, and so the scale, stays.
      ASSERT_EQ(shifted.dsc[i], source.dsc[i]);
      for (uint32_t e = 0; e < s.DP; ++e) {
        const uint32_t byte = (shifted.desq[size_t(i) * s.DQ + e / 4] >> (8 * (e % 4))) & 255;
        const float largest = source.dsc[i] * 255;
        const double exact = largest > 0 ? expected[e] / largest * 255 : 0;
        ASSERT_LE(std::fabs(byte - exact), 0.5 + 1e-3) << "element " << e;
      }
    }
    if (k == 0 || k == s.NDIR) {
      EXPECT_EQ(shifted.desq, source.desq);
    }
  }
}

TEST_F(PosDescribe, DescribingGivenPointsRepeatsTheDetectionAndItsTurns) {
  const PosGiftStructure& s = pg->structure;
  const ImageRecord& image = aligner->images[0];
  const PosGiftLevel& level = aligner->posGiftDetection.results[0].levels.at(0);
  ASSERT_EQ(level.scale, 1.0);
  const uint32_t n = level.base;
  ASSERT_GT(n, 20u);
  std::vector<Kp> points = test::readKeypoints(aligner->engine.kps, level.first, n);
  SideBufferSet* moving = nullptr;
  ASSERT_EQ(sideBuffers(*pg, 0, moving), Error::Ok);
  const Described detected = readDescribed(moving->des, moving->desq, moving->dsc, n, s);

  // The range-normalised channels that detection described the moving image's
  // full-resolution level on, made again in work planes the detection discarded.
  Gpu& gpu = aligner->gpu;
  const uint32_t transform = posTransformLength(image.width, image.height, gpu.compactFft);
  ASSERT_EQ(ensureWorkBuffers(*pg, image.width, image.height, transform), Error::Ok);
  const FftPlan* plan = nullptr;
  ScratchSet* scratch = nullptr;
  ASSERT_EQ(cachedFftPlan(pg->plans, gpu, transform, plan), Error::Ok);
  ASSERT_EQ(scratchSet(aligner->engine, image.width, image.height, scratch), Error::Ok);
  gpu.copyBuffer(image.preparedF32, pg->level0, 4ull * image.width * image.height);
  ASSERT_EQ(recordPhaseCongruency(*pg, pg->level0, image.width, image.height, *plan,
                                  scratch->buffers[3]),
            Error::Ok);
  recordChannelNorms(*pg, image.width, image.height);

  // One point near the border, whose outer ring leaves the image.
  points.push_back(Kp{5, 80, 1, 1});
  const uint32_t count = uint32_t(points.size());
  const BufferHandle pointBuffer = test::uploaded(points.data(), 16ull * count);
  BufferHandle des, desq, dsc, ori;
  ASSERT_EQ(makeBindableBuffer(gpu, 4ull * count * s.DP, des), Error::Ok);
  ASSERT_EQ(makeBindableBuffer(gpu, 4ull * count * s.DQ, desq), Error::Ok);
  ASSERT_EQ(makeBindableBuffer(gpu, 4ull * count, dsc), Error::Ok);
  ASSERT_EQ(makeBindableBuffer(gpu, 4ull * count, ori), Error::Ok);
  for (uint32_t ma : {0u, 3u, 7u}) {
    SCOPED_TRACE(ma);
    gpu.upload(pointBuffer.slot, points.data(), 16ull * count);
    ASSERT_EQ(describeAt(*pg, pg->en, image.width, image.height, pg->settings.p1, ma, pointBuffer,
                         count, DescriptorTarget{des, desq, dsc, ori}, true),
              Error::Ok);
    const Described at = readDescribed(des, desq, dsc, count, s);
    for (uint32_t i = 0; i < n; ++i) {
      const std::vector<float> expected = turned(&detected.des[size_t(i) * s.DP], ma, s);
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), &at.des[size_t(i) * s.DP]))
          << "keypoint " << i;
      ASSERT_EQ(at.dsc[i], detected.dsc[i]);
      if (ma == 0) {
        ASSERT_TRUE(std::equal(&detected.desq[size_t(i) * s.DQ], &detected.desq[size_t(i + 1) * s.DQ],
                               &at.desq[size_t(i) * s.DQ]));
      }
    }
    const std::vector<Kp> after = test::readKeypoints(pointBuffer, 0, count);
    EXPECT_EQ(after[n].score, 0.0f);
    EXPECT_TRUE(std::all_of(&at.des[size_t(n) * s.DP], &at.des[size_t(n + 1) * s.DP],
                            [](float v) { return v == 0; }));
    EXPECT_EQ(after[0].x, points[0].x);
    EXPECT_EQ(after[0].score, points[0].score);
  }
  for (BufferHandle* b : {&des, &desq, &dsc, &ori}) gpu.release(*b);
  BufferHandle owned = pointBuffer;
  gpu.release(owned);
}

}  // namespace
}  // namespace pm
