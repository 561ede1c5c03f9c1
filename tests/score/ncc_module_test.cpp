// The kernels of the NCC module on the real device against host computations:
// resampling a source onto a square complex grid, the grid's spectral sums, the
// cross-spectrum product and the five moment sums of the ncc score.
#include <cmath>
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
    float mean;
  };
  for (Case c : {Case{64, 37, 29, 0.0f}, Case{48, 20, 15, 0.37f}}) {
    SCOPED_TRACE(c.cw);
    gridA = gpu->createBuffer(8ull * c.n * c.n);
    NccUniform u;
    u.src_w = image.w;
    u.src_h = image.h;
    u.n = c.n;
    u.cw = c.cw;
    u.ch = c.ch;
    u.mean = c.mean;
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
          expected = top * (1 - ay) + bottom * ay - c.mean;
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

  // Sums of the real parts over the cw x ch cells, and of their squares over all.
  for (uint32_t mode : {0u, 1u}) {
    NccUniform u;
    u.n = n;
    u.cw = cw;
    u.ch = ch;
    u.mode = mode;
    dispatchNcc(*gpu, "reduce_spec", 64, 1, u,
                {KernelBinding{1, gridA.slot, 0, 0}, KernelBinding{3, partials.slot, 0, 0}});
    const std::vector<float> rows = read(partials, 64);
    double gpuSum = 0, expected = 0;
    for (float v : rows) gpuSum += v;
    for (uint32_t y = 0; y < n; ++y) {
      for (uint32_t x = 0; x < n; ++x) {
        const double re = a[2 * (size_t(y) * n + x)];
        if (mode == 1) expected += re * re;
        if (mode == 0 && x < cw && y < ch) expected += re;
      }
    }
    EXPECT_NEAR(gpuSum, expected, 1e-4 * (std::fabs(expected) + 1)) << "mode " << mode;
  }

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

}  // namespace
}  // namespace pm::test
