// The overlap moment sums of a pose on the real device against an f64 reference
// computed from the read-back feature planes, their independence of the work
// split and the batch, and the tile heat.
#include <cmath>
#include <cstring>
#include <string>

#include "fixture.h"
#include "score/moments_pass.h"

namespace pm::test {
namespace {

// A rotation by `radians` about (cx, cy) followed by a shift.
void rotation(double radians, double cx, double cy, double tx, double ty, double out[9]) {
  const double c = std::cos(radians), s = std::sin(radians);
  const double h[9] = {c, -s, cx - c * cx + s * cy + tx, s, c, cy - s * cx - c * cy + ty, 0, 0, 1};
  std::memcpy(out, h, sizeof h);
}

std::vector<float> latticeValues(uint32_t side, double amplitude) {
  std::vector<float> values(2 * side * side);
  for (size_t k = 0; k < values.size(); ++k) values[k] = float(amplitude * std::sin(1.7 * k + 0.3));
  return values;
}

struct PoseCase {
  const char* name;
  double pose[9];
  const char* settings;
  bool spline;
};

std::vector<PoseCase> poseCases() {
  std::vector<PoseCase> cases = {
      {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, "{}", false},
      {"sub-pixel shift", {1, 0, 0.37, 0, 1, -0.21, 0, 0, 1}, "{}", false},
      {"rotation", {}, "{}", false},
      {"mild projective", {1.02, 0.01, 0.5, -0.01, 0.98, 0.3, 2e-4, -1e-4, 1}, "{}", false},
      {"spline on the fixed image", {1, 0, 0.8, 0, 1, -0.4, 0, 0, 1}, R"({"ffd":true})", true},
      {"spline on the moving image", {1, 0, 0.8, 0, 1, -0.4, 0, 0, 1},
       R"({"ffd":true,"ffd_source":true})", true},
      {"edge weighting", {1, 0, 0.37, 0, 1, -0.21, 0, 0, 1}, R"({"metric":"smi_edge"})", false},
  };
  rotation(0.09, 30, 26, 0.4, -0.6, cases[2].pose);
  return cases;
}

// Tolerance of one sum: the f32 pass accumulates each term with a relative
// rounding of ~1e-7 and samples at positions good to ~1e-5 px, so every sum
// agrees with the f64 reference to 1e-5 of the sum of its terms' magnitudes.
void expectSumsNear(const double gpu[45], const MomentSums& reference, const MomentSums& magnitude) {
  for (int k = 0; k < kMomentCount; ++k) {
    EXPECT_NEAR(gpu[k], reference[k], 1e-5 * magnitude[k] + 1e-9) << "sum " << k;
  }
}

TEST(MomentSums, MatchTheReferenceFromReadBackPlanes) {
  PmAligner* handle = sharedHandle();
  const Image& moving = smoothMoving();
  const Image& fixed = smoothFixed();
  for (const PoseCase& c : poseCases()) {
    SCOPED_TRACE(c.name);
    useSettings(handle, c.settings);
    loadPair(handle, moving, fixed);
    Lattice lattice;
    if (c.spline) {
      lattice.side = 4;
      lattice.values = latticeValues(4, 0.02);
      lattice.onMoving = std::string(c.settings).find("ffd_source") != std::string::npos;
      setLattice(handle, lattice.values);
    }
    const std::vector<float> a = readFeatures(handle, 0, moving.w, moving.h);
    const std::vector<float> b = readFeatures(handle, 1, fixed.w, fixed.h);
    std::vector<float> edgeA, edgeB;
    const bool edges = std::string(c.name) == "edge weighting";
    if (edges) {
      edgeA = readEdgePlane(handle, 0);
      edgeB = readEdgePlane(handle, 1);
    }
    double sums[45];
    ASSERT_EQ(pm_moments(handle, c.pose, sums), 0) << takeError(handle);
    const auto* ea = edges ? &edgeA : nullptr;
    const auto* eb = edges ? &edgeB : nullptr;
    expectSumsNear(sums,
                   referenceMoments(a, moving.w, moving.h, b, fixed.w, fixed.h, c.pose, lattice, ea, eb),
                   referenceMagnitudes(a, moving.w, moving.h, b, fixed.w, fixed.h, c.pose, lattice, ea, eb));
    EXPECT_GT(sums[0], 1000.0);
  }
}

TEST(MomentSums, IdentityOnEqualSizesCountsEveryTaperedPixel) {
  PmAligner* handle = sharedHandle();
  useSettings(handle);
  for (auto [w, h] : {std::pair{40u, 32u}, std::pair{57u, 33u}}) {
    const Image image = smoothImage(w, h, 0);
    loadPair(handle, image, smoothImage(w, h, 0, 1.0));
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    double sums[45];
    ASSERT_EQ(pm_moments(handle, identity, sums), 0);
    // Per axis the taper weighs coordinate 3 and size − 4 by 0.5 and everything
    // between by 1: size − 7 in all, exactly.
    EXPECT_EQ(sums[0], double(w - 7) * double(h - 7));
  }
}

TEST(MomentSums, PosesWithoutOverlapGiveZeros) {
  PmAligner* handle = sharedHandle();
  useSettings(handle);
  loadPair(handle, smoothMoving(), smoothFixed());
  const double apart[9] = {1, 0, 500, 0, 1, 0, 0, 0, 1};
  double sums[45];
  ASSERT_EQ(pm_moments(handle, apart, sums), 0);
  for (double v : sums) EXPECT_EQ(v, 0.0);
}

// The sums of one pose whatever the work split and however many poses share
// the pass, up to the f32 rounding of a different summation order. The fixed
// image is large enough (over 32,768 pixels) for a pass to take three parts.
TEST(MomentSums, IndependentOfPartSizesAndBatch) {
  PmAligner* handle = sharedHandle();
  Aligner& aligner = *reinterpret_cast<Aligner*>(handle);
  useSettings(handle);
  loadPair(handle, smoothMoving(), smoothImage(192, 176, 0, 0.4));
  double pose[9];
  rotation(0.05, 30, 26, 1.2, 0.4, pose);
  double base[45];
  ASSERT_EQ(pm_moments(handle, pose, base), 0);
  const uint32_t baseParts = aligner.moments.lanes[0].parts;
  EXPECT_EQ(baseParts, 3u);
  auto expectSame = [&](const double* sums) {
    for (int k = 0; k < 45; ++k) EXPECT_NEAR(sums[k], base[k], 1e-5 * (std::fabs(base[k]) + 1.0)) << k;
  };

  struct Split {
    uint32_t p1, p2, parts;
  };
  for (Split split : {Split{1024, 1, 1}, Split{4096, 2, 2}, Split{1, 1, 3}}) {
    SCOPED_TRACE(std::to_string(split.p1) + " " + std::to_string(split.p2));
    pm_tune_parts(split.p1, split.p2, 0, 0);
    double sums[45];
    const int result = pm_moments(handle, pose, sums);
    pm_tune_parts(1024, 64, 0, 0);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(aligner.moments.lanes[0].parts, split.parts);
    expectSame(sums);
  }

  // The same pose in the middle of a batch of seven, in one pass.
  std::vector<double> batch(9 * 7);
  for (int i = 0; i < 7; ++i) rotation(0.02 * i, 30, 26, 0.3 * i, 0, batch.data() + 9 * i);
  std::memcpy(batch.data() + 9 * 3, pose, sizeof pose);
  pm_tune_parts(0, 14, 0, 0);
  const Error uploaded = uploadPoses(aligner.moments, 0, aligner.featureSets[0],
                                     aligner.featureSets[1], batch.data(), 7, MomentsOptions{});
  pm_tune_parts(0, 64, 0, 0);
  ASSERT_EQ(uploaded, Error::Ok);
  EXPECT_EQ(aligner.moments.lanes[0].parts, 2u);
  queueMomentRows(aligner.moments, 0, 7);
  ASSERT_EQ(aligner.gpu.sync(), Error::Ok);
  const MomentSums inBatch = laneSums(aligner.moments.lanes[0], 3);
  expectSame(inBatch.v);
}

TEST(MomentSums, BenchmarkRunsItsRounds) {
  PmAligner* handle = sharedHandle();
  useSettings(handle);
  loadPair(handle, smoothMoving(), smoothFixed());
  // The first scoring call builds the feature sets; the rounds are counted apart.
  prepareForScoring(handle);
  uint32_t counts[4];
  pm_gpu_counts(handle, counts);
  EXPECT_EQ(pm_bench_moments(handle, 0, 3), 0);
  pm_gpu_counts(handle, counts);
  EXPECT_EQ(counts[0], 3u);
  // A sync waits only for read-backs, so the host could not time the call
  // without one behind the last pass.
  EXPECT_EQ(counts[2], 1u);
  EXPECT_EQ(pm_bench_moments(handle, 5, 0), 0);
  pm_gpu_counts(handle, counts);
  EXPECT_EQ(counts[0], 0u);
}

// A batch beyond one dispatch is refused before anything is allocated for it, and
// the aligner scores as before.
TEST(MomentSums, OversizeBatchIsRefusedAndLeavesTheAlignerWorking) {
  PmAligner* handle = sharedHandle();
  Aligner& aligner = *reinterpret_cast<Aligner*>(handle);
  useSettings(handle);
  loadPair(handle, smoothImage(16, 16, 0, 0.0), smoothImage(16, 16, 0, 0.3));
  const double pose[9] = {1, 0, 0.4, 0, 1, -0.3, 0, 0, 1};
  PmScoreResult before{};
  ASSERT_EQ(pm_score(handle, pose, &before), 0) << takeError(handle);
  double sumsBefore[45];
  ASSERT_EQ(pm_moments(handle, pose, sumsBefore), 0);
  const uint64_t partialsBefore = aligner.moments.lanes[0].partials.size;

  for (uint32_t poses : {65536u, 3000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(poses);
    EXPECT_EQ(pm_bench_moments(handle, poses, 1), -1);
    EXPECT_EQ(takeError(handle), "bench_moments: DispatchTooLarge");
    EXPECT_EQ(aligner.moments.lanes[0].partials.size, partialsBefore);
    // The score cache must not answer for the moments pass.
    const double other[9] = {1, 0, 0.45, 0, 1, -0.3, 0, 0, 1};
    PmScoreResult score{};
    EXPECT_EQ(pm_score(handle, other, &score), 0) << takeError(handle);
    EXPECT_GT(score.score, 0);
    double sums[45];
    ASSERT_EQ(pm_moments(handle, pose, sums), 0) << takeError(handle);
    for (int k = 0; k < 45; ++k) EXPECT_EQ(sums[k], sumsBefore[k]) << k;
    PmGradientResult gradient{};
    EXPECT_EQ(pm_gradient(handle, pose, 1, &gradient), 0) << takeError(handle);
  }
  // The largest batch one pass takes is accepted (running it costs minutes under
  // the sanitizers: one workgroup row per pose).
  EXPECT_EQ(checkMomentsBatch(65535), Error::Ok);
  EXPECT_EQ(checkMomentsBatch(65536), Error::DispatchTooLarge);
}

TEST(MomentSums, PartsShrinkToFitOneBinding) {
  constexpr uint64_t kLimit = 134217728;
  // 2048 x 2048 pixels want 16 parts a pose; 65,535 poses of 16 rows of 180 bytes
  // would not fit one binding.
  const uint64_t pixels = 2048ull * 2048;
  EXPECT_EQ(momentsParts(pixels, 65535), 16u);
  const uint32_t parts = momentsParts(pixels, 65535, kLimit);
  EXPECT_EQ(parts, 11u);
  EXPECT_LE(180ull * parts * 65535, kLimit);
  EXPECT_EQ(momentsParts(pixels, 1, kLimit), momentsParts(pixels, 1));
  EXPECT_EQ(momentsParts(pixels, 1u << 30, kLimit), 1u);
}

// The plain global SMI of each tile, from the read-back planes.
std::vector<double> referenceTiles(const std::vector<float>& a, const Image& ia,
                                   const std::vector<float>& b, const Image& ib, const double pose[9],
                                   uint32_t n, uint32_t minCount, bool movingTiles) {
  double inverse[9];
  invert3x3(pose, inverse);
  const Image& own = movingTiles ? ia : ib;
  const Image& other = movingTiles ? ib : ia;
  const std::vector<float>& ownPlanes = movingTiles ? a : b;
  const std::vector<float>& otherPlanes = movingTiles ? b : a;
  const double* h = movingTiles ? pose : inverse;
  std::vector<double> out(n * n);
  for (uint32_t ty = 0; ty < n; ++ty) {
    for (uint32_t tx = 0; tx < n; ++tx) {
      MomentSums s;
      for (uint32_t y = ty * own.h / n; y < (ty + 1) * own.h / n; ++y) {
        for (uint32_t x = tx * own.w / n; x < (tx + 1) * own.w / n; ++x) {
          const double qz = h[6] * (x + 1.0) + h[7] * (y + 1.0) + h[8];
          const double fx = (h[0] * (x + 1.0) + h[1] * (y + 1.0) + h[2]) / qz - 1;
          const double fy = (h[3] * (x + 1.0) + h[4] * (y + 1.0) + h[5]) / qz - 1;
          if (!(fx >= 2 && fy >= 2 && fx <= other.w - 3.0 && fy <= other.h - 3.0)) continue;
          double own4[4], other4[4];
          const size_t on = size_t(own.w) * own.h, tn = size_t(other.w) * other.h;
          for (int k = 0; k < 4; ++k) {
            own4[k] = ownPlanes[k * on + size_t(y) * own.w + x];
            const double x0 = std::floor(fx), y0 = std::floor(fy), ax = fx - x0, ay = fy - y0;
            auto at = [&](double px, double py) {
              return double(otherPlanes[k * tn + size_t(py) * other.w + size_t(px)]);
            };
            const double top = at(x0, y0) + (at(x0 + 1, y0) - at(x0, y0)) * ax;
            const double bottom = at(x0, y0 + 1) + (at(x0 + 1, y0 + 1) - at(x0, y0 + 1)) * ax;
            other4[k] = top + (bottom - top) * ay;
          }
          const double* av = movingTiles ? own4 : other4;
          const double* bv = movingTiles ? other4 : own4;
          s[0] += 1;
          for (int i = 0; i < 4; ++i) {
            s[1 + i] += av[i];
            s[5 + i] += bv[i];
            for (int j = 0; j < 4; ++j) s[9 + 4 * i + j] += av[i] * bv[j];
          }
        }
      }
      double score = 0;
      if (s[0] >= minCount) {
        for (int i = 0; i < 4; ++i) {
          for (int j = 0; j < 4; ++j) {
            const double c = s[9 + 4 * i + j] / s[0] - s[1 + i] / s[0] * s[5 + j] / s[0];
            score += c * c;
          }
        }
        score *= s[0];
      }
      out[ty * n + tx] = score;
    }
  }
  return out;
}

TEST(TileHeat, MatchesTheReferenceInBothDirections) {
  PmAligner* handle = sharedHandle();
  useSettings(handle);
  const Image& moving = smoothMoving();
  const Image& fixed = smoothFixed();
  loadPair(handle, moving, fixed);
  const std::vector<float> a = readFeatures(handle, 0, moving.w, moving.h);
  const std::vector<float> b = readFeatures(handle, 1, fixed.w, fixed.h);
  double pose[9];
  rotation(0.06, 30, 26, 2.3, -1.4, pose);
  for (uint32_t tiles : {3u, 5u}) {
    SCOPED_TRACE(tiles);
    const uint32_t minCount = 40;
    std::vector<float> fixedTiles(tiles * tiles), movingTiles(tiles * tiles);
    double mean = -1;
    ASSERT_EQ(pm_tile_heat(handle, pose, tiles, minCount, &mean, fixedTiles.data(),
                           movingTiles.data(), tiles * tiles),
              0)
        << takeError(handle);
    const auto expectFixed = referenceTiles(a, moving, b, fixed, pose, tiles, minCount, false);
    const auto expectMoving = referenceTiles(a, moving, b, fixed, pose, tiles, minCount, true);
    double sum = 0;
    for (uint32_t k = 0; k < tiles * tiles; ++k) {
      // f32 sums over a tile of a few hundred pixels.
      EXPECT_NEAR(fixedTiles[k], expectFixed[k], 1e-4 * (expectFixed[k] + 1.0)) << "fixed tile " << k;
      EXPECT_NEAR(movingTiles[k], expectMoving[k], 1e-4 * (expectMoving[k] + 1.0)) << "moving tile " << k;
      sum += fixedTiles[k] + movingTiles[k];
    }
    EXPECT_NEAR(mean, sum / (2.0 * tiles * tiles), 1e-9 * sum);
  }
}

TEST(TileHeat, IdentityOnEqualImagesIsSymmetricAndApartIsZero) {
  PmAligner* handle = sharedHandle();
  useSettings(handle);
  const Image image = smoothImage(48, 40, 0, 0.3);
  loadPair(handle, image, image);
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  float a[16], b[16];
  double mean = 0;
  ASSERT_EQ(pm_tile_heat(handle, identity, 4, 12, &mean, a, b, 16), 0);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(a[k], b[k]) << k;
  EXPECT_GT(mean, 0.0);

  const double apart[9] = {1, 0, 0, 0, 1, 400, 0, 0, 1};
  ASSERT_EQ(pm_tile_heat(handle, apart, 4, 0, &mean, a, b, 16), 0);
  for (int k = 0; k < 16; ++k) {
    EXPECT_EQ(a[k], 0.0f);
    EXPECT_EQ(b[k], 0.0f);
  }
  EXPECT_EQ(mean, 0.0);
}

TEST(TileHeat, GridSizeAndCapacity) {
  PmAligner* handle = sharedHandle();
  useSettings(handle);
  loadPair(handle, smoothMoving(), smoothFixed());
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  struct Case {
    uint32_t tiles;
    uint64_t needed;
  };
  for (Case c : {Case{0, 4}, Case{1, 4}, Case{7, 49}, Case{40, 256}}) {
    SCOPED_TRACE(c.tiles);
    std::vector<float> a(c.needed), b(c.needed);
    double mean;
    EXPECT_EQ(pm_tile_heat(handle, identity, c.tiles, 12, &mean, a.data(), b.data(), c.needed - 1), -1);
    EXPECT_EQ(takeError(handle), "tile_heat: BufferTooSmall");
    EXPECT_EQ(pm_tile_heat(handle, identity, c.tiles, 12, &mean, a.data(), b.data(), c.needed), 0);
  }
}

}  // namespace
}  // namespace pm::test
