// Feature planes on the real device against the f64 reference of the whole
// pipeline (z-score, mid-rank, rank features and whitening, or normal scores),
// their invariance to an affine change of intensity, the pair's correlation area,
// and the export's errors.
#include <cmath>
#include <string>

#include "fixture.h"

namespace pm::test {
namespace {

struct FeatureCase {
  const char* name;
  const char* settings;
  bool normalScores;
  int theme;
};

const FeatureCase kFeatureCases[] = {
    {"smi laplacian", R"({"metric":"smi","smi_features":"laplacian"})", false, 0},
    {"smi three", R"({"metric":"smi","smi_features":"three"})", false, 1},
    {"smi cubic", R"({"metric":"smi_edge","smi_features":"cubic"})", false, 2},
    {"e4", R"({"metric":"e4"})", true, 0},
};

struct ImageCase {
  const char* name;
  Image image;
};

std::vector<ImageCase> featureImages() {
  // Three pixels far above the rest must not squeeze it into a few rank bins:
  // the spread is taken with them clamped.
  return {{"constant", constantImage(40, 36, 0.5f)},
          {"few levels", fewLevelImage(48, 40)},
          {"smooth", smoothImage(56, 44, 40)},
          {"hot pixels", withHotPixels(smoothImage(56, 44, 40, 1.0), 3, 1000.0f)}};
}

// Tolerances. Rank features: the statistics and the whitening come from f32 sums
// over at most a few thousand pixels (relative error ~1e-6), so whitened values of
// unit spread agree to well below 1e-4. Normal scores: Acklam's approximation and
// its logarithm evaluated in f32 lose up to ~5e-5 of |z| in the tails, and the
// powers up to z⁴ carry that relative error.
double tolerance(bool normalScores, double reference) {
  return normalScores ? 2e-4 * (1.0 + std::fabs(reference)) : 1e-4;
}

void expectPlanesNear(const std::vector<float>& gpu, const Features& reference, bool normalScores) {
  ASSERT_EQ(gpu.size(), reference.planes.size());
  const size_t n = reference.planes.size() / 4;
  for (size_t k = 0; k < gpu.size(); ++k) {
    ASSERT_NEAR(gpu[k], reference.planes[k], tolerance(normalScores, reference.planes[k]))
        << "plane " << k / n << " pixel " << k % n;
  }
}

TEST(FeatureSets, MatchTheReferencePipeline) {
  PmAligner* handle = sharedHandle();
  const Image partner = smoothImage(32, 32, 0);
  for (const ImageCase& image : featureImages()) {
    SCOPED_TRACE(image.name);
    // Fixtures keep every z-score away from a rank-bin edge, where f32 and f64
    // may legitimately disagree.
    if (std::string(image.name) != "constant") {
      ASSERT_GT(binMargin(image.image), 0.02);
    }
    for (const FeatureCase& c : kFeatureCases) {
      SCOPED_TRACE(c.name);
      useSettings(handle, c.settings);
      loadPair(handle, image.image, partner);
      const std::vector<float> gpu = readFeatures(handle, 0, image.image.w, image.image.h);
      expectPlanesNear(gpu, referenceFeatures(image.image, c.normalScores, c.theme), c.normalScores);
    }
  }
}

TEST(FeatureSets, AffineIntensityChangeLeavesThemUnchanged) {
  PmAligner* handle = sharedHandle();
  const Image image = smoothImage(48, 40, 40);
  const Image changed = affineOf(image, 2.5f, -0.75f);
  ASSERT_GT(binMargin(changed), 0.02);
  for (const FeatureCase& c : kFeatureCases) {
    SCOPED_TRACE(c.name);
    useSettings(handle, c.settings);
    loadPair(handle, image, changed);
    const std::vector<float> original = readFeatures(handle, 0, image.w, image.h);
    const std::vector<float> transformed = readFeatures(handle, 1, image.w, image.h);
    for (size_t k = 0; k < original.size(); ++k) {
      ASSERT_NEAR(transformed[k], original[k], tolerance(c.normalScores, original[k])) << k;
    }
  }
}

// Bartlett's area from the read-back planes, in f64.
double referenceArea(const std::vector<float>& a, const Image& ia, const std::vector<float>& b,
                     const Image& ib) {
  auto acf = [](const std::vector<float>& f, uint32_t w, uint32_t h) {
    std::vector<double> rho(289 * 4);
    const size_t n = size_t(w) * h;
    for (int g = 0; g < 289; ++g) {
      const int dx = g % 17 - 8, dy = g / 17 - 8;
      double s[4] = {};
      double count = 0;
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
          const int px = int(x) + dx, py = int(y) + dy;
          if (px < 0 || py < 0 || px >= int(w) || py >= int(h)) continue;
          for (int k = 0; k < 4; ++k) s[k] += double(f[k * n + y * w + x]) * f[k * n + py * w + px];
          count += 1;
        }
      }
      for (int k = 0; k < 4; ++k) rho[4 * g + k] = s[k] / std::max(count, 1.0);
    }
    double zeroLag[4];
    for (int k = 0; k < 4; ++k) zeroLag[k] = std::max(rho[4 * 144 + k], 1e-12);
    for (int g = 0; g < 289; ++g) {
      for (int k = 0; k < 4; ++k) rho[4 * g + k] /= zeroLag[k];
    }
    return rho;
  };
  const std::vector<double> ra = acf(a, ia.w, ia.h), rb = acf(b, ib.w, ib.h);
  double sum = 0;
  for (int g = 0; g < 289; ++g) {
    double sa = 0, sb = 0;
    for (int k = 0; k < 4; ++k) {
      sa += ra[4 * g + k];
      sb += rb[4 * g + k];
    }
    sum += sa * sb;
  }
  return std::max(1.0, sum / 16);
}

TEST(FeatureSets, CorrelationAreaOfThePair) {
  PmAligner* handle = sharedHandle();
  Aligner& aligner = *reinterpret_cast<Aligner*>(handle);
  const Image moving = smoothImage(48, 40, 0, 0.2), fixed = smoothImage(40, 44, 0, 1.1);
  for (const FeatureCase& c : kFeatureCases) {
    SCOPED_TRACE(c.name);
    useSettings(handle, c.settings);
    loadPair(handle, moving, fixed);
    const std::vector<float> a = readFeatures(handle, 0, moving.w, moving.h);
    const std::vector<float> b = readFeatures(handle, 1, fixed.w, fixed.h);
    float area = 0;
    aligner.gpu.readBack(aligner.smi.area.slot, 0, &area, sizeof area);
    ASSERT_EQ(aligner.gpu.sync(), Error::Ok);
    const double expected = referenceArea(a, moving, b, fixed);
    // Sums of 289 lags of f32 autocorrelations, each good to ~1e-6.
    EXPECT_NEAR(area, expected, 1e-4 * expected);
    // Smooth features stay correlated over many lags; with the fourth plane zero
    // the area cannot exceed 289·9/16.
    EXPECT_GT(area, 2.0);
    if (c.theme == 1 && !c.normalScores) {
      EXPECT_LE(area, 162.5625);
    }
  }
}

// Loading, detecting and matching leave the feature sets unbuilt (at large sizes
// they would sit beside the detector's work planes); the first score builds both
// and the pair's area, and a side loaded again is built again from its new image.
TEST(FeatureSets, BuiltByTheFirstScoreNotByLoadingOrDetection) {
  PmAligner* handle = sharedHandle();
  Aligner& aligner = *reinterpret_cast<Aligner*>(handle);
  useSettings(handle);
  const Image moving = smoothImage(64, 64, 40, 0.2), fixed = smoothImage(64, 64, 40, 0.9);
  loadPair(handle, moving, fixed);
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  auto built = [&](uint32_t side) { return aligner.featureSets[side].built(); };
  EXPECT_FALSE(built(0) || built(1));
  PmDetectResult detected{};
  ASSERT_EQ(pm_detect(handle, &detected), 0) << takeError(handle);
  EXPECT_FALSE(built(0) || built(1));
  PmScoreResult first{};
  ASSERT_EQ(pm_score(handle, identity, &first), 0) << takeError(handle);
  EXPECT_TRUE(built(0) && built(1));
  // Nor do the build's image-sized scratch planes stay after it.
  for (const BufferHandle* plane :
       {&aligner.smi.zPlane, &aligner.smi.rankPlane, &aligner.smi.planarFeatures}) {
    EXPECT_EQ(plane->slot, 0u);
  }
  float area = 0;
  aligner.gpu.readBack(aligner.smi.area.slot, 0, &area, sizeof area);
  ASSERT_EQ(aligner.gpu.sync(), Error::Ok);
  EXPECT_NEAR(area, referenceArea(readFeatures(handle, 0, 64, 64), moving,
                                  readFeatures(handle, 1, 64, 64), fixed),
              1e-4 * area);

  loadImage(handle, 0, fixed);
  EXPECT_FALSE(built(0));
  EXPECT_TRUE(built(1));
  PmScoreResult same{};
  ASSERT_EQ(pm_score(handle, identity, &same), 0) << takeError(handle);
  EXPECT_TRUE(built(0));
  // Features left from the old moving image would score as the first call did.
  EXPECT_GT(std::fabs(same.score - first.score), 1e-3 * std::fabs(first.score));
}

TEST(FeatureSets, ExportErrors) {
  PmAligner* fresh = createHandle();
  ASSERT_NE(fresh, nullptr);
  float out[4];
  EXPECT_EQ(pm_features(fresh, 0, out, 4), -1);
  EXPECT_EQ(takeError(fresh), "features: NoImage");
  useSettings(fresh);
  const Image image = smoothImage(24, 20, 0);
  loadImage(fresh, 0, image);
  // The side exists, but the gate needs both images.
  EXPECT_EQ(pm_features(fresh, 0, out, 4), -1);
  EXPECT_EQ(takeError(fresh), "features: NoImages");
  loadImage(fresh, 1, image);
  EXPECT_EQ(pm_features(fresh, 2, out, 4), -1);
  EXPECT_EQ(takeError(fresh), "features: NoImage");
  std::vector<float> planes(4 * 24 * 20);
  EXPECT_EQ(pm_features(fresh, 1, planes.data(), planes.size() - 1), -1);
  EXPECT_EQ(takeError(fresh), "features: BufferTooSmall");
  EXPECT_EQ(pm_features(fresh, 1, planes.data(), planes.size()), 0);
  pm_destroy(fresh);
}

}  // namespace
}  // namespace pm::test
