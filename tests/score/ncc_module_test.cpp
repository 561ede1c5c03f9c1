// The kernels of the NCC module on the real device against host computations:
// resampling a source onto a square complex grid, the grid's cell sums, the
// means, mean-free grids, energies and normaliser of the NCC map, its
// normalised values, the cross-spectrum product and the five moment sums of the
// ncc score.
#include <cmath>
#include <limits>
#include <vector>

#include "fixture.h"
#include "score/ncc.h"

namespace pm::test {
namespace {

struct NccKernels : public ::testing::Test {
  void SetUp() override {
    aligner = &sharedAligner();
    gpu = &aligner->gpu;
  }
  void TearDown() override {
    for (BufferHandle* b : {&source, &other, &gridA, &gridB, &partials}) gpu->release(*b);
    (void)gpu->sync();
  }
  BufferHandle upload(const std::vector<float>& values) {
    BufferHandle b = gpu->createBuffer(values.size() * sizeof(float));
    gpu->upload(b.slot, values.data(), values.size() * sizeof(float));
    return b;
  }
  std::vector<float> read(const BufferHandle& b, size_t floats) {
    std::vector<float> out(floats);
    gpu->readBack(b.slot, 0, out.data(), floats * sizeof(float));
    EXPECT_EQ(gpu->sync(), Error::Ok);
    return out;
  }
  Aligner* aligner = nullptr;
  Gpu* gpu = nullptr;
  BufferHandle source, other, gridA, gridB, partials;
};

TEST_F(NccKernels, PackResamplesTheSourceOntoTheGrid) {
  const Image image = smoothImage(37, 29, 0, 0.4);
  source = upload(image.px);
  struct Case {
    uint32_t n, cw, ch;
  };
  for (Case c : {Case{64, 37, 29}, Case{48, 20, 15}}) {
    SCOPED_TRACE(c.cw);
    gridA = gpu->createBuffer(8ull * c.n * c.n);
    NccUniform u;
    u.src_w = image.w;
    u.src_h = image.h;
    u.n = c.n;
    u.cw = c.cw;
    u.ch = c.ch;
    dispatchNcc(*gpu, "pack", (c.n + 7) / 8, (c.n + 7) / 8, u,
                {KernelBinding{1, source.slot, 0, 0}, KernelBinding{3, gridA.slot, 0, 0}});
    const std::vector<float> grid = read(gridA, 2ull * c.n * c.n);
    for (uint32_t y = 0; y < c.n; ++y) {
      for (uint32_t x = 0; x < c.n; ++x) {
        double expected = 0;
        if (x < c.cw && y < c.ch) {
          const double px = (x + 0.5) * image.w / c.cw - 0.5, py = (y + 0.5) * image.h / c.ch - 0.5;
          const double x0 = std::floor(px), y0 = std::floor(py);
          auto at = [&](double sx, double sy) {
            const int xi = std::clamp(int(sx), 0, int(image.w) - 1);
            const int yi = std::clamp(int(sy), 0, int(image.h) - 1);
            return double(image.px[size_t(yi) * image.w + xi]);
          };
          const double ax = px - x0, ay = py - y0;
          const double top = at(x0, y0) * (1 - ax) + at(x0 + 1, y0) * ax;
          const double bottom = at(x0, y0 + 1) * (1 - ax) + at(x0 + 1, y0 + 1) * ax;
          expected = top * (1 - ay) + bottom * ay;
        }
        const size_t i = 2 * (size_t(y) * c.n + x);
        ASSERT_NEAR(grid[i], expected, 1e-5) << x << "," << y;
        ASSERT_EQ(grid[i + 1], 0.0f);
      }
    }
    gpu->release(gridA);
  }
}

TEST_F(NccKernels, SpectralSumsProductAndMoments) {
  const uint32_t n = 40, cw = 23, ch = 17;
  std::vector<float> a(2 * n * n), b(2 * n * n);
  for (size_t k = 0; k < a.size(); ++k) {
    a[k] = float(std::sin(0.37 * k) + 0.1);
    b[k] = float(std::cos(0.23 * k) - 0.2);
  }
  gridA = upload(a);
  gridB = upload(b);
  partials = gpu->createBuffer(1280);

  // Sums of the real parts over the cw x ch cells.
  NccUniform u;
  u.n = n;
  u.cw = cw;
  u.ch = ch;
  dispatchNcc(*gpu, "cell_sum", 64, 1, u,
              {KernelBinding{1, gridA.slot, 0, 0}, KernelBinding{3, partials.slot, 0, 0}});
  const std::vector<float> rows = read(partials, 64);
  double gpuSum = 0, expected = 0;
  for (float v : rows) gpuSum += v;
  for (uint32_t y = 0; y < ch; ++y) {
    for (uint32_t x = 0; x < cw; ++x) expected += a[2 * (size_t(y) * n + x)];
  }
  EXPECT_NEAR(gpuSum, expected, 1e-4 * (std::fabs(expected) + 1));

  // The five moment sums of the first N values of two planes, taken about a
  // shift of the kernel's choosing: what counts are the variances and the
  // covariance they give, also for planes far from zero.
  const uint32_t count = 1000;
  for (float offset : {0.0f, 1000.0f, 30000.0f}) {
    SCOPED_TRACE(offset);
    std::vector<float> pa(count), pb(count);
    for (uint32_t t = 0; t < count; ++t) pa[t] = a[t] + offset, pb[t] = b[t] + offset;
    source = upload(pa);
    other = upload(pb);
    NccUniform m;
    m.src_w = count;
    m.src_h = 1;
    m.n = m.cw = m.ch = 1;
    dispatchNcc(*gpu, "moments", 64, 1, m,
                {KernelBinding{1, source.slot, 0, 0}, KernelBinding{2, other.slot, 0, 0},
                 KernelBinding{3, partials.slot, 0, 0}});
    const std::vector<float> rows = read(partials, 320);
    double s[5] = {};
    for (int g = 0; g < 64; ++g) {
      for (int k = 0; k < 5; ++k) s[k] += rows[5 * g + k];
    }
    double meanA = 0, meanB = 0;
    for (uint32_t t = 0; t < count; ++t) meanA += pa[t], meanB += pb[t];
    meanA /= count, meanB /= count;
    double varA = 0, varB = 0, cov = 0;
    for (uint32_t t = 0; t < count; ++t) {
      varA += (pa[t] - meanA) * (pa[t] - meanA);
      varB += (pb[t] - meanB) * (pb[t] - meanB);
      cov += (pa[t] - meanA) * (pb[t] - meanB);
    }
    EXPECT_NEAR(s[2] - s[0] * s[0] / count, varA, 1e-5 * varA);
    EXPECT_NEAR(s[3] - s[1] * s[1] / count, varB, 1e-5 * varB);
    EXPECT_NEAR(s[4] - s[0] * s[1] / count, cov, 1e-5 * std::sqrt(varA * varB));
    gpu->release(source);
    gpu->release(other);
  }

  // A ← A·conj(B), cell by cell.
  NccUniform p;
  p.n = n;
  const WorkgroupCounts flat = Gpu::flat(n * n);
  dispatchNcc(*gpu, "cmul", flat.x, flat.y, p,
              {KernelBinding{2, gridB.slot, 0, 0}, KernelBinding{3, gridA.slot, 0, 0}});
  const std::vector<float> product = read(gridA, 2 * n * n);
  for (size_t i = 0; i < n * n; ++i) {
    const double re = double(a[2 * i]) * b[2 * i] + double(a[2 * i + 1]) * b[2 * i + 1];
    const double im = double(a[2 * i + 1]) * b[2 * i] - double(a[2 * i]) * b[2 * i + 1];
    ASSERT_NEAR(product[2 * i], re, 1e-5) << i;
    ASSERT_NEAR(product[2 * i + 1], im, 1e-5) << i;
  }
}

// Where the NCC map keeps its statistics in the moments buffer, in floats.
constexpr size_t kMeans = 256, kNormaliser = 258;

// Both grids' means from their cell sums, the grids less their means inside the
// cw x ch cells, their energies and the normaliser √E_A·√E_B, against f64; a
// grid that is constant inside (at a level far from zero) and zero outside, as
// pack leaves it, has no contrast and makes the normaliser 0.
TEST_F(NccKernels, MeansEnergiesAndNormaliser) {
  const uint32_t n = 40, cw = 23, ch = 17;
  for (const bool flat : {false, true}) {
    SCOPED_TRACE(flat ? "constant second grid" : "two textured grids");
    std::vector<float> grids[2] = {std::vector<float>(2 * n * n), std::vector<float>(2 * n * n)};
    for (uint32_t y = 0; y < ch; ++y) {
      for (uint32_t x = 0; x < cw; ++x) {
        const size_t k = size_t(y) * n + x;
        grids[0][2 * k] = float(std::sin(0.37 * k) + 0.6);
        grids[1][2 * k] = flat ? 30000.3f : float(std::cos(0.23 * k) * 40 + 1000);
      }
    }
    gridA = upload(grids[0]);
    gridB = upload(grids[1]);
    partials = gpu->createBuffer(1280);
    const BufferHandle* sides[2] = {&gridA, &gridB};
    NccUniform u;
    u.n = n;
    u.cw = cw;
    u.ch = ch;
    for (uint32_t side = 0; side < 2; ++side) {
      dispatchNcc(*gpu, "cell_sum", 64, 1, u,
                  {KernelBinding{1, sides[side]->slot, 0, 0},
                   KernelBinding{3, partials.slot, 256ull * side, 256}});
    }
    for (uint32_t side = 0; side < 2; ++side) {
      NccUniform centre = u;
      centre.mode = side;
      dispatchNcc(*gpu, "center_energy", 64, 1, centre,
                  {KernelBinding{3, sides[side]->slot, 0, 0},
                   KernelBinding{4, partials.slot, 0, 0}});
    }
    dispatchNcc(*gpu, "map_normaliser", 1, 1, u, {KernelBinding{4, partials.slot, 0, 0}});
    const std::vector<float> stats = read(partials, 320);
    double energy[2] = {};
    for (uint32_t side = 0; side < 2; ++side) {
      const std::vector<float> centred = read(*sides[side], 2 * n * n);
      double mean = 0;
      for (uint32_t y = 0; y < ch; ++y) {
        for (uint32_t x = 0; x < cw; ++x) mean += grids[side][2 * (size_t(y) * n + x)];
      }
      mean /= double(cw) * ch;
      EXPECT_NEAR(stats[kMeans + side], mean, 1e-6 * std::fabs(mean)) << "side " << side;
      for (uint32_t y = 0; y < n; ++y) {
        for (uint32_t x = 0; x < n; ++x) {
          const size_t i = 2 * (size_t(y) * n + x);
          const double v = grids[side][i] - (x < cw && y < ch ? mean : 0.0);
          energy[side] += v * v;
          // The mean's rounding, a unit of the grid's level.
          ASSERT_NEAR(centred[i], v, 2e-7 * (std::fabs(mean) + 1)) << x << "," << y;
          ASSERT_EQ(centred[i + 1], 0.0f);
        }
      }
    }
    if (flat) {
      EXPECT_EQ(stats[kNormaliser], 0.0f);
    } else {
      const double normaliser = std::sqrt(energy[0]) * std::sqrt(energy[1]);
      EXPECT_NEAR(stats[kNormaliser], normaliser, 1e-5 * normaliser);
    }
    for (BufferHandle* b : {&gridA, &gridB, &partials}) gpu->release(*b);
  }
}

// Each lag's real part over the normaliser, clamped to ±1.5, NaN kept (the peak
// search passes over it); a normaliser of 0 (no contrast) gives zeros.
TEST_F(NccKernels, NormaliseClampsAndKeepsNaN) {
  const uint32_t n = 24;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> correlation(2 * n * n);
  for (size_t i = 0; i < n * n; ++i) {
    correlation[2 * i] = float(std::sin(0.1 * i) * 9);
    correlation[2 * i + 1] = 5.0f;  // the imaginary part plays no part
  }
  correlation[2 * 7] = nan;
  gridA = upload(correlation);
  gridB = gpu->createBuffer(8ull * n * n);
  for (const float normaliser : {6.5f, 0.0f}) {
    SCOPED_TRACE(normaliser);
    std::vector<float> stats(320, 0.0f);
    stats[kNormaliser] = normaliser;
    partials = upload(stats);
    NccUniform u;
    u.n = n;
    const WorkgroupCounts flat = Gpu::flat(n * n);
    dispatchNcc(*gpu, "normalise", flat.x, flat.y, u,
                {KernelBinding{1, gridA.slot, 0, 0}, KernelBinding{2, partials.slot, 0, 0},
                 KernelBinding{3, gridB.slot, 0, 0}});
    const std::vector<float> map = read(gridB, n * n);
    for (size_t i = 0; i < n * n; ++i) {
      if (normaliser == 0.0f) {
        ASSERT_EQ(map[i], 0.0f) << i;
      } else if (i == 7) {
        EXPECT_TRUE(std::isnan(map[i]));
      } else {
        const double expected = std::clamp(double(correlation[2 * i]) / normaliser, -1.5, 1.5);
        ASSERT_NEAR(map[i], expected, 1e-6) << i;
      }
    }
    gpu->release(partials);
  }
}

}  // namespace
}  // namespace pm::test
