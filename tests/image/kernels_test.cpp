// The image module's kernels on the real device against f64 references written
// here, in both texel precisions, on images whose sides are not multiples of the
// workgroup size; and the exact invariants of the warps and the paste.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "gpu/device.h"
#include "image/engine.h"
#include "image_fixtures.h"

namespace pm {
namespace {

// One Engine per precision on the shared aligner's recorder, built once.
class Kernels : public ::testing::TestWithParam<bool> {
 protected:
  // Runs each image kernel on the shared device once per texel precision, with Kernels holding one
  // Engine per precision, index 0 f32 and index 1 f16, built here once and deinit in
  // TearDownTestSuite. The helpers upload inputs either as texels, converted to the engine's texel
  // type, or as raw f32 words, record them in made so TearDown releases them and syncs, and read
  // results back through the matching path. Expected values are computed in f64 from what the
  // device actually stored, with stored() rounding to binary16 in the f16 run, so the tolerances
  // cover kernel arithmetic only. Warps take H through the engine's affine buffer via warpSetup,
  // while the spline warp builds its own pipeline and uniform block; the CLAHE test uses the
  // aligner's own engine and the f32 build.
  static void SetUpTestSuite() {
    Gpu& gpu = test::sharedAligner().gpu;
    // Fails the suite setup here if the device lacks shader-f16, since engines[1] needs it.
    ASSERT_TRUE(gpu.shaderF16) << "this device offers shader-f16";
    // Index 0 is the f32 engine and index 1 the f16 one, matching engine()'s choice from
    // GetParam().
    ASSERT_EQ(engines[0].init(gpu, false), Error::Ok);
    ASSERT_EQ(engines[1].init(gpu, true), Error::Ok);
  }
  static void TearDownTestSuite() {
    // Deinits both engines once after all tests; the final sync's result is discarded as no test
    // is left to report it.
    for (Engine& e : engines) e.deinit();
    (void)test::sharedAligner().gpu.sync();
  }
  void TearDown() override {
    // Releases every buffer the helpers made during the test, then syncs so a device error fails
    // this test.
    for (BufferHandle& b : made) gpu().release(b);
    made.clear();
    EXPECT_EQ(gpu().sync(), Error::Ok);
  }

  bool half() const { return GetParam(); }
  Engine& engine() { return engines[half() ? 1 : 0]; }
  Gpu& gpu() { return *engine().gpu; }
  // What a stored texel of v reads back as.
  float stored(float v) const { return half() ? test::roundToHalf(v) : v; }

  // uploadTexels converts the floats to the engine's texel type, so an f16 engine holds
  // roundToHalf of each value, which stored() reproduces for expectations.
  BufferHandle texels(const std::vector<float>& values) {
    BufferHandle b;
    EXPECT_EQ(makeTexelBuffer(engine(), values.size(), b), Error::Ok);
    EXPECT_EQ(uploadTexels(engine(), b, values.data(), values.size()), Error::Ok);
    made.push_back(b);
    return b;
  }
  BufferHandle emptyTexels(uint64_t n) {
    BufferHandle b;
    EXPECT_EQ(makeTexelBuffer(engine(), n, b), Error::Ok);
    made.push_back(b);
    return b;
  }
  // Raw f32 words with no texel conversion, for kernels that read or write plain floats;
  // readFloats is its matching read path.
  BufferHandle floats(const std::vector<float>& values) {
    BufferHandle b;
    EXPECT_EQ(makeBindableBuffer(gpu(), 4 * values.size(), b), Error::Ok);
    gpu().upload(b.slot, values.data(), 4 * values.size());
    made.push_back(b);
    return b;
  }
  std::vector<float> read(const BufferHandle& b, uint64_t n) {
    std::vector<float> out(n);
    EXPECT_EQ(readTexels(engine(), b, n, out.data()), Error::Ok);
    return out;
  }
  std::vector<float> readFloats(const BufferHandle& b, uint64_t n) {
    std::vector<float> out(n);
    // readBack only records the copy; the sync completes it and fills out.
    gpu().readBack(b.slot, 0, out.data(), 4 * n);
    EXPECT_EQ(gpu().sync(), Error::Ok);
    return out;
  }

  // Puts H into `affine` and returns the block of a warp of a w x h source onto
  // a cw x ch canvas.
  Params warpSetup(uint32_t w, uint32_t h, uint32_t cw, uint32_t ch, const double H[9]) {
    // Twelve floats: the nine entries of H narrowed to f32, then three zeros; the narrowing is one
    // reason warp results differ slightly from the f64 reference.
    float h32[12] = {};
    for (int i = 0; i < 9; ++i) h32[i] = float(H[i]);
    gpu().upload(engine().affine.slot, h32, sizeof h32);
    // Starts from the engine's params block; w and h describe the canvas being written, src_w and
    // src_h the source being sampled.
    Params p = engine().params;
    p.w = cw;
    p.h = ch;
    p.src_w = w;
    p.src_h = h;
    return p;
  }

  // Records a warp of the w x h source onto a cw x ch canvas under H.
  void warp(const BufferHandle& source, uint32_t w, uint32_t h, const BufferHandle& canvas,
            uint32_t cw, uint32_t ch, const double H[9]) {
    const Params p = warpSetup(w, h, cw, ch, H);
    // forceF32 false runs the build of the engine's own precision; tiles8 covers the canvas in 8x8
    // workgroups.
    dispatchGls(engine(), "warp_homography", false, p, tiles8(cw, ch),
                {bindBuffer(1, source), bindBuffer(2, canvas), bindBuffer(16, engine().affine)});
  }

  // Records the spline warp with every control point at (cx, cy).
  void warpSpline(const BufferHandle& source, uint32_t w, uint32_t h, const BufferHandle& canvas,
                  uint32_t cw, uint32_t ch, const double H[9], float cx, float cy, bool onSource) {
    // A 4x4 lattice, so 16 control points stored as 32 interleaved x, y floats.
    const uint32_t k = 4;
    std::vector<float> points(2 * k * k);
    for (uint32_t i = 0; i < k * k; ++i) {
      points[2 * i] = cx;
      points[2 * i + 1] = cy;
    }
    BufferHandle cps = floats(points);
    const Params p = warpSetup(w, h, cw, ch, H);
    // The spline's uniform block of eight 4-byte fields: the lattice size k by k, rw and rh set to
    // the source or canvas size by onSource, and the on field as 1.0 or 0.0.
    struct {
      uint32_t gx, gy, rw, rh;
      float ox, oy, on, reserved;
    } f{k, k, onSource ? w : cw, onSource ? h : ch, 0, 0, onSource ? 1.0f : 0.0f, 0};
    uint32_t id;
    // The spline warp is its own module outside the gls sources, so its pipeline is built here by
    // label and source and its bindings are listed by hand.
    ASSERT_EQ(gpu().pipeline(warpFfdLabel(half()), warpFfdSource(half()), "warp_ffd", id),
              Error::Ok);
    const uint64_t po = gpu().pushUniform(&p, sizeof p);
    // Both blocks go into the shared uniforms buffer; fo is where the spline block landed, and
    // binding 5 points at that offset.
    const uint64_t fo = gpu().pushUniform(&f, sizeof f);
    gpu().dispatch(id, tiles8(cw, ch),
                   {gpu().uniformBinding(po, sizeof p), bindBuffer(1, source),
                    bindBuffer(2, canvas), bindBuffer(4, cps), {5, gpu().uniforms.slot, fo, sizeof f},
                    bindBuffer(16, engine().affine)});
  }

  static Engine engines[2];
  std::vector<BufferHandle> made;
};

// Shared by both parameter values and every test; built by SetUpTestSuite.
Engine Kernels::engines[2];

// Runs every TEST_P once on the f32 engine and once on the f16 one, named by precision.
INSTANTIATE_TEST_SUITE_P(Precision, Kernels, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "f16" : "f32"; });

TEST_P(Kernels, GrayConversionIsLumaOfCorrectlyRoundedBytesWithinOneUlp) {
  const uint32_t w = 19, h = 11;
  std::vector<uint32_t> words(w * h);
  for (uint32_t i = 0; i < w * h; ++i) {
    // Every byte value appears in each channel; alpha varies and must not matter.
    words[i] = (i * 7 % 256) | ((i * 13 + 5) % 256) << 8 | ((i * 29 + 11) % 256) << 16 |
               ((i * 3) % 256) << 24;
  }
  // White with alpha 0: if alpha took part, this pixel would not come out as the plain sum of the
  // three luma weights checked at the end.
  words[0] = 0x00ffffffu;  // white with alpha 0
  BufferHandle rgba;
  ASSERT_EQ(makeBindableBuffer(gpu(), 4 * words.size(), rgba), Error::Ok);
  made.push_back(rgba);
  gpu().upload(rgba.slot, words.data(), 4 * words.size());
  BufferHandle gray = floats(std::vector<float>(w * h, -1.0f));
  Params p = engine().params;
  p.w = w;
  p.h = h;
  // forceF32 true uses the f32 build and the result goes into a raw float buffer, so no texel
  // rounding enters and one f32 ulp suffices as tolerance.
  dispatchGls(engine(), "rgba_to_gray_buf", true, p, tiles8(w, h),
              {bindBuffer(2, gray), bindBuffer(4, rgba)});
  const std::vector<float> out = readFloats(gray, w * h);
  for (uint32_t i = 0; i < w * h; ++i) {
    const float r = float((words[i] & 0xff) / 255.0), g = float(((words[i] >> 8) & 0xff) / 255.0),
                b = float(((words[i] >> 16) & 0xff) / 255.0);
    const float expected = 0.299f * r + 0.587f * g + 0.114f * b;
    // One ulp is the gap from expected to the next float toward 2; summing the luma terms in
    // another order can differ by that much.
    ASSERT_LE(std::fabs(out[i] - expected), std::nextafter(expected, 2.0f) - expected) << i;
  }
  EXPECT_EQ(out[0], 0.299f + 0.587f + 0.114f);
}

TEST_P(Kernels, TexelCopiesRoundTripThroughTheTexelType) {
  const uint32_t n = 1000;
  std::vector<float> values(n);
  for (uint32_t i = 0; i < n; ++i) values[i] = float(std::sin(i * 0.37) * 3.0 + i * 1e-3);
  BufferHandle t = texels(values);
  // Read back at an element offset, as the overlay does with its second half.
  BufferHandle wide = floats(std::vector<float>(n + 24, -7.0f));
  // Writes n values starting 24 floats into wide; the -7 sentinels show nothing was written before
  // that offset.
  texelToF32(engine(), t, wide, n, 24);
  const std::vector<float> out = readFloats(wide, n + 24);
  for (uint32_t i = 0; i < 24; ++i) ASSERT_EQ(out[i], -7.0f) << "before the offset";
  // Exact equality: widening a stored texel to f32 loses nothing, so the only change from the
  // input is the storage rounding that stored() models.
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(out[24 + i], stored(values[i])) << i;
}

TEST_P(Kernels, GaussianPassesMatchTheReference) {
  // Sides that are not multiples of 8; the second case has a bright pixel at the
  // left edge, whose clamped reads add the edge weights to it.
  struct Case {
    uint32_t w, h;
    bool spot;
  };
  for (const Case c : {Case{37, 21, false}, Case{16, 9, true}}) {
    std::vector<float> image = test::syntheticImage(c.w, c.h);
    // The spot case zeroes the image and puts 1 at row 4, column 0, so reads left of it clamp to
    // that pixel and add three edge weights to the centre.
    if (c.spot) {
      std::fill(image.begin(), image.end(), 0.0f);
      image[4 * c.w] = 1.0f;
    }
    BufferHandle src = texels(image), dst = emptyTexels(image.size());
    ASSERT_EQ(gaussBlur(engine(), src, dst, c.w, c.h), Error::Ok);
    std::vector<float> input(image.size());
    // The reference blurs what the device actually holds, so f16 rounding of the input does not
    // count against the tolerance.
    for (size_t i = 0; i < image.size(); ++i) input[i] = stored(image[i]);
    const std::vector<float> expected = test::gaussReference(input, c.w, c.h);
    // f32: a few ulps of the sums; f16: the intermediate and the result are
    // rounded to 11 bits.
    EXPECT_LE(test::maxAbsDifference(read(dst, image.size()), expected), half() ? 1e-3 : 2e-6)
        << c.w << "x" << c.h;
  }
}

TEST_P(Kernels, GaussianOfAConstantIsTheConstant) {
  const uint32_t w = 13, h = 10;
  BufferHandle src = texels(std::vector<float>(w * h, 0.625f)), dst = emptyTexels(w * h);
  ASSERT_EQ(gaussBlur(engine(), src, dst, w, h), Error::Ok);
  // The weights are normalised and 0.625 is exact in binary16, so both precisions must return it
  // within 1e-6.
  for (float v : read(dst, w * h)) ASSERT_NEAR(v, 0.625f, 1e-6);
}

TEST_P(Kernels, BlurPassesRunThroughTheScratchBuffers) {
  const uint32_t w = 24, h = 17;
  const std::vector<float> image = test::syntheticImage(w, h, 3);
  BufferHandle src = texels(image), dst = emptyTexels(w * h);
  // Three passes alternate through engine scratch[0] and scratch[1], so after the call those hold
  // the first and second pass results.
  ASSERT_EQ(blurPasses(engine(), src, dst, w, h, 3), Error::Ok);
  const std::vector<float> last = read(dst, w * h);
  const std::vector<float> first = read(engine().scratch[0], w * h);
  const std::vector<float> second = read(engine().scratch[1], w * h);
  // Pass by pass from what the device stored, so only one pass's error remains.
  const double tolerance = half() ? 1e-3 : 2e-6;
  std::vector<float> input(image.size());
  for (size_t i = 0; i < image.size(); ++i) input[i] = stored(image[i]);
  EXPECT_LE(test::maxAbsDifference(first, test::gaussReference(input, w, h)), tolerance);
  EXPECT_LE(test::maxAbsDifference(second, test::gaussReference(first, w, h)), tolerance);
  EXPECT_LE(test::maxAbsDifference(last, test::gaussReference(second, w, h)), tolerance);

  // One pass writes straight into the destination; none copies.
  BufferHandle once = emptyTexels(w * h), copy = emptyTexels(w * h);
  // One pass must equal the first scratch result exactly, as the same kernel runs on the same
  // input.
  ASSERT_EQ(blurPasses(engine(), src, once, w, h, 1), Error::Ok);
  ASSERT_EQ(blurPasses(engine(), src, copy, w, h, 0), Error::Ok);
  EXPECT_EQ(read(once, w * h), first);
  // Zero passes copy src into the destination, so it reads back as the stored input.
  EXPECT_EQ(read(copy, w * h), input);
}

TEST_P(Kernels, ResizeSamplesPixelCentres) {
  const uint32_t w = 30, h = 22, ow = 20, oh = 15;
  const std::vector<float> image = test::syntheticImage(w, h, 5);
  BufferHandle src = texels(image), dst = emptyTexels(ow * oh);
  Params p = engine().params;
  p.w = ow;
  p.h = oh;
  p.src_w = w;
  p.src_h = h;
  dispatchGls(engine(), "resize_bilinear", false, p, tiles8(ow, oh),
              {bindBuffer(1, src), bindBuffer(2, dst)});
  const std::vector<float> out = read(dst, ow * oh);
  for (uint32_t y = 0; y < oh; ++y) {
    for (uint32_t x = 0; x < ow; ++x) {
      // Pixel-centre mapping: x = 0 reads fx = 0.5·30/20 − 0.5 = 0.25 and x = 19 reads 19.5·1.5 −
      // 0.5 = 28.75; neighbours past the edge are clamped by pixelAt.
      const double fx = (x + 0.5) * w / ow - 0.5, fy = (y + 0.5) * h / oh - 0.5;
      const double x0 = std::floor(fx), y0 = std::floor(fy), tx = fx - x0, ty = fy - y0;
      auto at = [&](double xx, double yy) {
        return double(stored(float(test::pixelAt(image, w, h, int64_t(xx), int64_t(yy)))));
      };
      const double expected = (at(x0, y0) * (1 - tx) + at(x0 + 1, y0) * tx) * (1 - ty) +
                              (at(x0, y0 + 1) * (1 - tx) + at(x0 + 1, y0 + 1) * tx) * ty;
      ASSERT_NEAR(out[y * ow + x], expected, half() ? 1e-3 : 1e-6) << x << "," << y;
    }
  }
}

TEST_P(Kernels, IdentityWarpReproducesTheImage) {
  const uint32_t w = 29, h = 18;
  const std::vector<float> image = test::syntheticImage(w, h);
  BufferHandle src = texels(image), dst = emptyTexels(w * h);
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  warp(src, w, h, dst, w, h, identity);
  // The identity maps each canvas pixel onto a source pixel centre, so no interpolation weight is
  // fractional and the copy must be exact.
  EXPECT_EQ(read(dst, w * h), read(src, w * h));
}

TEST_P(Kernels, IntegerTranslationGivesAShiftedCopy) {
  const uint32_t w = 21, h = 14;
  const std::vector<float> image = test::syntheticImage(w, h, 2);
  BufferHandle src = texels(image);
  // Reads the stored source back once so expectations use the texels the device holds.
  const std::vector<float> source = read(src, w * h);
  struct Shift {
    int dx, dy;
  };
  for (const Shift s : {Shift{3, 2}, Shift{-4, 5}, Shift{0, -3}}) {
    BufferHandle dst = emptyTexels(w * h);
    // H maps source to canvas, so canvas (x, y) reads source (x − dx, y − dy); shift 3,2 puts
    // source (0, 0) at canvas (3, 2) and leaves columns 0–2 and rows 0–1 at 0.
    const double H[9] = {1, 0, double(s.dx), 0, 1, double(s.dy), 0, 0, 1};
    warp(src, w, h, dst, w, h, H);
    const std::vector<float> out = read(dst, w * h);
    for (int y = 0; y < int(h); ++y) {
      for (int x = 0; x < int(w); ++x) {
        const int sx = x - s.dx, sy = y - s.dy;
        const bool inside = sx >= 0 && sy >= 0 && sx < int(w) && sy < int(h);
        ASSERT_EQ(out[y * w + x], inside ? source[sy * w + sx] : 0.0f)
            << "shift " << s.dx << "," << s.dy << " at " << x << "," << y;
      }
    }
  }
}

TEST_P(Kernels, ProjectiveWarpMatchesBilinearReference) {
  const uint32_t w = 33, h = 25, cw = 41, ch = 30;
  const std::vector<float> image = test::syntheticImage(w, h, 4);
  BufferHandle src = texels(image), dst = emptyTexels(cw * ch);
  // Nonzero bottom-row terms make the inverse map divide by a varying qz, and the canvas is larger
  // than the source.
  const double H[9] = {0.93, -0.21, 6.4, 0.18, 1.05, -2.3, 0.0021, -0.0013, 1.0};
  warp(src, w, h, dst, cw, ch, H);
  const std::vector<float> out = read(dst, cw * ch);
  const std::vector<float> stored32 = read(src, w * h);
  int compared = 0;
  for (uint32_t y = 0; y < ch; ++y) {
    for (uint32_t x = 0; x < cw; ++x) {
      double sx, sy;
      // inverseMap uses the same 1-based convention for H as the kernel, shifting by one on the
      // way in and out.
      test::inverseMap(H, x, y, sx, sy);
      // f32 positions differ from f64 ones by ~1e-5 px: skip the bounds' edge.
      const bool nearEdge = std::fabs(sx) < 1e-3 || std::fabs(sy) < 1e-3 ||
                            std::fabs(sx - (w - 1)) < 1e-3 || std::fabs(sy - (h - 1)) < 1e-3;
      if (nearEdge) continue;
      const double expected = test::bilinearReference(stored32, w, h, sx, sy);
      ASSERT_NEAR(out[y * cw + x], expected, half() ? 2e-3 : 2e-4) << x << "," << y;
      // Counts only nonzero references; the final check needs more than 33·25/2 = 412 of them, so
      // the warp must actually overlap the source.
      compared += expected != 0;
    }
  }
  EXPECT_GT(compared, int(w * h / 2));
}

TEST_P(Kernels, SingularHomographyWritesZeros) {
  const uint32_t w = 12, h = 9;
  BufferHandle src = texels(test::syntheticImage(w, h)), dst = texels(std::vector<float>(w * h, 5.0f));
  // The second row is twice the first, so the determinant is zero.
  const double singular[9] = {1, 2, 0, 2, 4, 0, 0, 0, 1};
  warp(src, w, h, dst, w, h, singular);
  // dst starts at 5, so every zero here was written by the kernel rather than left over.
  for (float v : read(dst, w * h)) ASSERT_EQ(v, 0.0f);
}

TEST_P(Kernels, PasteLeavesEverythingOutsideTheImageUntouched) {
  const uint32_t w = 10, h = 8, cw = 17, ch = 13;
  const std::vector<float> image = test::syntheticImage(w, h, 6);
  BufferHandle src = texels(image), canvas = texels(std::vector<float>(cw * ch, 7.0f));
  Params p = engine().params;
  p.w = cw;
  p.h = ch;
  p.src_w = w;
  p.src_h = h;
  // As the inside test below reads them, off_src shifts the image in x and off_dst in y: it lands
  // at columns 3–12 and rows 2–9.
  p.off_src = 3;
  p.off_dst = 2;
  dispatchGls(engine(), "paste_rect", false, p, tiles8(cw, ch),
              {bindBuffer(1, src), bindBuffer(2, canvas)});
  const std::vector<float> out = read(canvas, cw * ch);
  const std::vector<float> source = read(src, w * h);
  for (uint32_t y = 0; y < ch; ++y) {
    for (uint32_t x = 0; x < cw; ++x) {
      const bool inside = x >= 3 && y >= 2 && x < 3 + w && y < 2 + h;
      // Outside that rectangle the canvas must keep its 7s, so the kernel writes only within the
      // pasted image.
      ASSERT_EQ(out[y * cw + x], inside ? source[(y - 2) * w + (x - 3)] : 7.0f) << x << "," << y;
    }
  }
}

TEST_P(Kernels, ZeroSplineWarpEqualsHomographyWarpBitForBit) {
  const uint32_t w = 27, h = 19, cw = 35, ch = 26;
  BufferHandle src = texels(test::syntheticImage(w, h, 8));
  const double H[9] = {1.07, 0.12, 3.6, -0.09, 0.96, 1.9, 0.0012, 0.0007, 1.0};
  BufferHandle plain = emptyTexels(cw * ch);
  warp(src, w, h, plain, cw, ch, H);
  const std::vector<float> expected = read(plain, cw * ch);
  for (bool onSource : {true, false}) {
    BufferHandle spline = emptyTexels(cw * ch);
    // Control points all at zero mean no displacement, so both lattice placements must reproduce
    // the homography warp byte for byte.
    warpSpline(src, w, h, spline, cw, ch, H, 0.0f, 0.0f, onSource);
    const std::vector<float> out = read(spline, cw * ch);
    ASSERT_EQ(std::memcmp(out.data(), expected.data(), 4 * out.size()), 0)
        << (onSource ? "lattice on the source" : "lattice on the canvas");
  }
}

TEST_P(Kernels, UniformSplineDisplacementIsATranslation) {
  // Every control point at (0.25, -0.125) half-image units moves by (0.25 w/2,
  // -0.125 h/2) pixels: the B-spline weights sum to one.
  const uint32_t w = 32, h = 24;
  BufferHandle src = texels(test::syntheticImage(w, h, 9));
  // For 32x24 this is dx = 0.25·16 = 4 pixels and dy = −0.125·12 = −1.5 pixels.
  const double dx = 0.25 * w / 2, dy = -0.125 * h / 2;
  BufferHandle spline = emptyTexels(w * h), shifted = emptyTexels(w * h);
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  warpSpline(src, w, h, spline, w, h, identity, 0.25f, -0.125f, true);
  // The source position is p + d, which the homography translating by -d gives.
  const double translate[9] = {1, 0, -dx, 0, 1, -dy, 0, 0, 1};
  warp(src, w, h, shifted, w, h, translate);
  const std::vector<float> a = read(spline, w * h), b = read(shifted, w * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const double sx = x + dx, sy = y + dy;
      // Skips pixels whose source position lies within 0.01 of the border, where positions
      // computed two ways can fall on opposite sides of the bounds.
      if (sx < 0.01 || sy < 0.01 || sx > w - 1.01 || sy > h - 1.01) continue;
      ASSERT_NEAR(a[y * w + x], b[y * w + x], half() ? 2e-3 : 1e-4) << x << "," << y;
    }
  }
}

// CLAHE runs from the f32 build whatever the texels are.
TEST(Clahe, KernelsMatchTheReference) {
  Aligner& aligner = test::sharedAligner();
  // Uses the aligner's own engine and, through forceF32 true below, the f32 build with raw f32
  // buffers whatever that engine's texel precision.
  Engine& engine = aligner.engine;
  Gpu& gpu = aligner.gpu;
  struct Case {
    uint32_t w, h, k, bins;
  };
  // 37 x 29 pads 3 columns and 3 rows; 40 x 32 with k = 8 pads nothing.
  for (const Case c : {Case{37, 29, 4, 64}, Case{40, 32, 8, 256}, Case{23, 17, 2, 8}}) {
    const std::vector<float> image = test::syntheticImage(c.w, c.h, c.k);
    const uint64_t n = uint64_t(c.w) * c.h;
    BufferHandle src, dst;
    ASSERT_EQ(makeBindableBuffer(gpu, 4 * n, src), Error::Ok);
    ASSERT_EQ(makeBindableBuffer(gpu, 4 * n, dst), Error::Ok);
    gpu.upload(src.slot, image.data(), 4 * n);
    // Worked for 37x29 with k = 4: padY = (4 − 1) % 4 = 3 and padX = 3, giving 32 rows by 40
    // columns and tiles of 8 rows by 10 columns.
    const uint32_t padY = (c.k - c.h % c.k) % c.k, padX = (c.k - c.w % c.k) % c.k;
    Params p = engine.params;
    p.w = c.w;
    p.h = c.h;
    // The params fields carry CLAHE's values: src_w the padded height over k, src_h the padded
    // width over k, n_query and n_db the grid k, seed the bin count, n_trials and grid the
    // padding, tau the clip factor.
    p.src_w = (c.h + padY) / c.k;
    p.src_h = (c.w + padX) / c.k;
    p.n_query = p.n_db = c.k;
    p.seed = c.bins;
    p.n_trials = padY;
    p.grid = padX;
    p.tau = 40.0f;
    // Clears the histogram so this case's counts start at zero.
    gpu.clearBuffer(engine.clahe_h);
    // The histogram pass spans the padded size, so the mirrored padding pixels are counted too.
    dispatchGls(engine, "clahe_hist", true, p, tiles8(c.w + padX, c.h + padY),
                {bindBuffer(1, src), bindBuffer(24, engine.clahe_h)});
    // Rounds k² tiles up to groups of 16: k = 8 gives 64 tiles in 4 workgroups, k = 2 gives 4
    // tiles in 1.
    dispatchGls(engine, "clahe_cdf", true, p, WorkgroupCounts{(c.k * c.k + 15) / 16, 1, 1},
                {bindBuffer(24, engine.clahe_h), bindBuffer(25, engine.clahe_c)});
    dispatchGls(engine, "clahe_apply", true, p, tiles8(c.w, c.h),
                {bindBuffer(1, src), bindBuffer(2, dst), bindBuffer(25, engine.clahe_c)});
    std::vector<uint32_t> counts(c.k * c.k * c.bins);
    std::vector<float> out(n);
    gpu.readBack(engine.clahe_h.slot, 0, counts.data(), 4 * counts.size());
    gpu.readBack(dst.slot, 0, out.data(), 4 * n);
    ASSERT_EQ(gpu.sync(), Error::Ok);
    // Every padded pixel is counted once, each tile holding a full tile of pixels.
    const uint64_t tilePixels = uint64_t(p.src_w) * p.src_h;
    for (uint32_t t = 0; t < c.k * c.k; ++t) {
      uint64_t sum = 0;
      for (uint32_t b = 0; b < c.bins; ++b) sum += counts[t * c.bins + b];
      ASSERT_EQ(sum, tilePixels) << "tile " << t;
    }
    // The reference clips and maps in f64 from the same f32 image, so 1e-5 leaves room only for
    // the kernels' f32 arithmetic.
    EXPECT_LE(test::maxAbsDifference(out, test::claheReference(image, c.w, c.h, c.k, c.bins)), 1e-5)
        << c.w << "x" << c.h << " k " << c.k << " bins " << c.bins;
    // These buffers are not in any made list, so each case releases its own.
    gpu.release(src);
    gpu.release(dst);
  }
}

}  // namespace
}  // namespace pm
