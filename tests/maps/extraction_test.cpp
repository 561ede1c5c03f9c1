// The correlation planes of a batch of product planes, written by the inverse
// columns themselves: the same values as the inverse transform followed by a
// separate extraction, on grids whose column passes pair lines and on grids
// whose do not, plain and log-polar, for entries with one and with two planes;
// every other plane is left as it was.
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/aligner.h"
#include "fft/bfft2.h"
#include "fixture.h"
#include "support/device.h"

namespace pm::test {
namespace {

TEST(FoldedExtraction, GivesTheInverseTransformsRealAndImaginaryPlanes) {
  Aligner& aligner = sharedAligner();
  Gpu& gpu = aligner.gpu;
  // The exact SMI table: 23 entries, the last with a single plane.
  const PlanePairTable& table = aligner.smi.pairTables[1];
  const BufferHandle& pairList = aligner.smi.pairLists[1];
  ASSERT_EQ(table.pairs[table.entries - 1][5], PlanePairTable::kNoPlane);
  const uint32_t first = table.entries - 3, batch = 3;
  const struct {
    uint32_t m, l;
    bool twinLines;
  } grids[] = {{48, 40, true}, {64, 64, true}, {27, 32, false}};
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (const auto& grid : grids) {
    // The reference transforms in place; the folded plan has no such pass.
    Bfft2Plan inPlace, folded;
    ASSERT_EQ(planBfft2(gpu, grid.m, grid.l, inPlace), Error::Ok);
    ASSERT_EQ(planBfft2(gpu, grid.m, grid.l, folded, 0, false, true), Error::Ok);
    ASSERT_NE(folded.inverseColumnsExtracting, 0u);
    EXPECT_EQ(folded.linesPerWorkgroup[kColumns] >= 2, grid.twinLines);
    const uint64_t cells = uint64_t(grid.m) * grid.l;
    std::vector<float> products(2 * cells * batch);
    for (float& v : products) v = value(random);
    BufferHandle transformed = gpu.createBuffer(4 * products.size());
    BufferHandle input = gpu.createBuffer(4 * products.size());
    ASSERT_NE(transformed.slot, 0u);
    ASSERT_NE(input.slot, 0u);
    gpu.upload(transformed.slot, products.data(), 4 * products.size());
    for (uint32_t axis : {kRows, kColumns}) {
      ASSERT_EQ(dispatchBfft2Pass(inPlace, gpu, transformed, kInverse, batch, axis), Error::Ok);
    }
    EXPECT_EQ(dispatchBfft2Pass(folded, gpu, transformed, kInverse, batch, kColumns),
              Error::InvalidArgument);
    std::vector<float> inverse(products.size());
    gpu.readBack(transformed.slot, 0, inverse.data(), 4 * inverse.size());
    ASSERT_EQ(gpu.sync(), Error::Ok);

    for (const bool logPolar : {false, true}) {
      SCOPED_TRACE(std::to_string(grid.m) + " x " + std::to_string(grid.l) +
                   (logPolar ? " log-polar" : " plain"));
      // Every plane starts with its own values, so that a plane written when it
      // should not be (or at the wrong place) shows.
      std::vector<float> expected(table.correlationPlanes * cells);
      for (size_t i = 0; i < expected.size(); ++i) expected[i] = float(i % 9973) - 5000.0f;
      BufferHandle planes = gpu.createBuffer(4 * expected.size());
      ASSERT_NE(planes.slot, 0u);
      gpu.upload(planes.slot, expected.data(), 4 * expected.size());
      gpu.upload(input.slot, products.data(), 4 * products.size());
      const float dLambda = logPolar ? 0.037f : 0.0f, dTheta = logPolar ? 0.049f : 1.0f;
      const PairExtraction extraction{planes, pairList, first, logPolar, dLambda, dTheta};
      ASSERT_EQ(dispatchBfft2Pass(folded, gpu, input, kInverse, batch, kRows), Error::Ok);
      ASSERT_EQ(dispatchBfft2ExtractingColumns(folded, gpu, input, batch, extraction), Error::Ok);
      std::vector<float> actual(expected.size());
      gpu.readBack(planes.slot, 0, actual.data(), 4 * actual.size());
      ASSERT_EQ(gpu.sync(), Error::Ok);
      gpu.release(planes);

      for (uint32_t z = 0; z < batch; ++z) {
        const uint32_t* entry = table.pairs[first + z];
        for (uint64_t t = 0; t < cells; ++t) {
          const int64_t row = int64_t(t / grid.m);
          const int64_t lag = row > grid.l / 2 ? row - grid.l : row;
          const float s = logPolar ? std::exp(float(lag) * dLambda) * dLambda * dTheta : 1.0f;
          const float* point = &inverse[2 * (z * cells + t)];
          expected[entry[2] * cells + t] = point[0] * s;
          if (entry[5] != PlanePairTable::kNoPlane) expected[entry[5] * cells + t] = point[1] * s;
        }
      }
      if (!logPolar) {
        EXPECT_EQ(actual, expected);  // the same transform, stored as it is
        continue;
      }
      // The scale's exp is the device's here and the host's in the reference.
      size_t off = 0;
      for (size_t i = 0; i < expected.size(); ++i) {
        off += !(std::fabs(actual[i] - expected[i]) <= 4e-7f * std::fabs(expected[i]));
      }
      EXPECT_EQ(off, 0u);
    }
    gpu.release(transformed);
    gpu.release(input);
    releaseBfft2Plan(inPlace, gpu);
    releaseBfft2Plan(folded, gpu);
  }
}

}  // namespace
}  // namespace pm::test
