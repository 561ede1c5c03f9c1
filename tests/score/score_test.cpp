// pm_score against the host formulas of the moment sums, its symmetry under
// exchanging the images, the score cache, and the ncc score.
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "fixture.h"
#include "image/images.h"
#include "score/moments.h"

namespace pm::test {
namespace {

void shiftedRotation(double radians, double tx, double ty, double out[9]) {
  const double c = std::cos(radians), s = std::sin(radians);
  const double h[9] = {c, -s, tx, s, c, ty, 0, 0, 1};
  std::memcpy(out, h, sizeof h);
}

struct MetricCase {
  const char* name;
  const char* settings;
};

const MetricCase kMomentMetrics[] = {
    {"smi global", R"({"metric":"smi","exact":false})"},
    {"smi exact", R"({"metric":"smi","exact":true})"},
    {"smi_edge", R"({"metric":"smi_edge"})"},
    {"e4", R"({"metric":"e4"})"},
    {"lmax", R"({"metric":"lmax"})"},
};

double hostScore(const std::string& metric, const double sums[45]) {
  MomentSums s;
  std::memcpy(s.v, sums, sizeof s.v);
  if (metric == "e4") return copulaScore(s, kCopulaE4);
  if (metric == "lmax") return copulaScore(s, kCopulaLmax);
  return scoreFromMoments(s, metric != "smi global").score;
}

TEST(Score, EqualsTheHostScoreOfTheMoments) {
  PmAligner* handle = sharedHandle();
  double pose[9];
  shiftedRotation(0.04, 1.5, -0.7, pose);
  for (const MetricCase& m : kMomentMetrics) {
    SCOPED_TRACE(m.name);
    useSettings(handle, m.settings);
    configure(handle, R"({"symmetric":false})");
    loadPair(handle, smoothMoving(), smoothFixed());
    double sums[45];
    ASSERT_EQ(pm_moments(handle, pose, sums), 0);
    PmScoreResult r;
    ASSERT_EQ(pm_score(handle, pose, &r), 0) << takeError(handle);
    const double expected = hostScore(m.name, sums);
    EXPECT_GT(expected, 1.0);
    EXPECT_NEAR(r.forward, expected, 1e-9 * expected);
    EXPECT_EQ(r.score, r.forward);
    EXPECT_TRUE(std::isnan(r.inverse));
  }
}

TEST(Score, SymmetricUnderExchangingTheImages) {
  PmAligner* handle = sharedHandle();
  double pose[9], inverse[9];
  shiftedRotation(-0.06, 2.0, 1.1, pose);
  invert3x3(pose, inverse);
  for (const MetricCase& m : kMomentMetrics) {
    SCOPED_TRACE(m.name);
    useSettings(handle, m.settings);
    loadPair(handle, smoothMoving(), smoothFixed());
    PmScoreResult ab, ba;
    ASSERT_EQ(pm_score(handle, pose, &ab), 0);
    pm_swap(handle);
    ASSERT_EQ(pm_score(handle, inverse, &ba), 0);
    // The two directions trade places; the poses agree to f64 rounding, the
    // sums to f32 rounding of the sample positions.
    EXPECT_NEAR(ba.score, ab.score, 1e-5 * ab.score);
    EXPECT_NEAR(ba.forward, ab.inverse, 1e-5 * ab.score);
    EXPECT_NEAR(ba.inverse, ab.forward, 1e-5 * ab.score);
  }
}

TEST(Score, TooLittleOverlapScoresZero) {
  PmAligner* handle = sharedHandle();
  useSettings(handle);
  loadPair(handle, smoothMoving(), smoothFixed());
  const double apart[9] = {1, 0, 300, 0, 1, 0, 0, 0, 1};
  PmScoreResult r;
  ASSERT_EQ(pm_score(handle, apart, &r), 0);
  EXPECT_EQ(r.score, 0.0);
  EXPECT_EQ(r.forward, 0.0);
  EXPECT_EQ(r.inverse, 0.0);
}

TEST(Score, ExportErrors) {
  PmAligner* fresh = createHandle();
  ASSERT_NE(fresh, nullptr);
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  PmScoreResult r{1, 2, 3};
  EXPECT_EQ(pm_score(fresh, identity, &r), -1);
  EXPECT_EQ(takeError(fresh), "score: NoImages");
  EXPECT_EQ(r.score, 1.0);
  EXPECT_EQ(pm_score(fresh, identity, nullptr), -1);
  EXPECT_EQ(takeError(fresh), "score: InvalidArgument");
  pm_destroy(fresh);
}

// Whether the last scoring stored a new cache entry, i.e. was computed.
struct CacheWatch {
  Aligner& aligner;
  uint64_t next;
  explicit CacheWatch(PmAligner* handle)
      : aligner(*reinterpret_cast<Aligner*>(handle)), next(aligner.score.cache.next) {}
  bool computed() {
    const bool changed = aligner.score.cache.next != next;
    next = aligner.score.cache.next;
    return changed;
  }
};

TEST(ScoreCache, RepeatsRunNoGpuWork) {
  PmAligner* handle = sharedHandle();
  useSettings(handle);
  loadPair(handle, smoothMoving(), smoothFixed());
  double pose[9];
  shiftedRotation(0.02, 0.3, 0.2, pose);
  PmScoreResult first, again;
  ASSERT_EQ(pm_score(handle, pose, &first), 0);
  dispatchesSinceLast(handle);
  ASSERT_EQ(pm_score(handle, pose, &again), 0);
  uint32_t counts[4];
  pm_gpu_counts(handle, counts);
  for (uint32_t c : counts) EXPECT_EQ(c, 0u);
  EXPECT_EQ(std::memcmp(&first, &again, sizeof first), 0);

  // A gradient stores its scores: the score that follows is a hit.
  PmGradientResult g;
  const double other[9] = {1, 0, 0.6, 0, 1, -0.4, 0, 0, 1};
  ASSERT_EQ(pm_gradient(handle, other, 0, &g), 0);
  dispatchesSinceLast(handle);
  ASSERT_EQ(pm_score(handle, other, &again), 0);
  EXPECT_EQ(dispatchesSinceLast(handle), 0u);
  EXPECT_NEAR(again.score, g.score, 1e-12 * g.score);
}

TEST(ScoreCache, EverySettingInTheKeyRecomputes) {
  PmAligner* handle = sharedHandle();
  double pose[9];
  shiftedRotation(0.03, -0.8, 0.5, pose);
  struct Change {
    const char* name;
    const char* before;
    const char* after;
  };
  const Change changes[] = {
      {"metric", "{}", R"({"metric":"smi_edge"})"},
      {"exact", "{}", R"({"exact":false})"},
      {"symmetric", "{}", R"({"symmetric":false})"},
      {"smi_features", "{}", R"({"smi_features":"cubic"})"},
      {"lattice switched on", "{}", R"({"ffd":true})"},
      {"lattice on the other image", R"({"ffd":true})", R"({"ffd_source":true})"},
  };
  std::vector<float> lattice(32, 0.0f);
  lattice[10] = 0.01f;
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    useSettings(handle, change.before);
    loadPair(handle, smoothMoving(), smoothFixed());
    setLattice(handle, lattice);
    CacheWatch cache(handle);
    PmScoreResult before, after;
    ASSERT_EQ(pm_score(handle, pose, &before), 0);
    ASSERT_EQ(pm_score(handle, pose, &after), 0);
    cache.computed();
    configure(handle, change.after);
    ASSERT_EQ(pm_score(handle, pose, &after), 0);
    EXPECT_TRUE(cache.computed());
    EXPECT_NE(after.score, before.score);
  }

  // The live lattice's values are part of the key while it is in use, and a
  // lattice of values at most 1e-12 counts as none.
  useSettings(handle, R"({"ffd":true})");
  loadPair(handle, smoothMoving(), smoothFixed());
  setLattice(handle, std::vector<float>(32, 0.0f));
  CacheWatch cache(handle);
  PmScoreResult none, tiny, moved;
  ASSERT_EQ(pm_score(handle, pose, &none), 0);
  cache.computed();
  std::vector<float> values(32, 0.0f);
  values[7] = 1e-13f;
  setLattice(handle, values);
  ASSERT_EQ(pm_score(handle, pose, &tiny), 0);
  EXPECT_FALSE(cache.computed());
  values[7] = 0.02f;
  setLattice(handle, values);
  ASSERT_EQ(pm_score(handle, pose, &moved), 0);
  EXPECT_TRUE(cache.computed());
  EXPECT_NE(moved.score, none.score);
}

// A new image of the same size may get the buffer slots of an earlier one; the
// cached score of the earlier image must never be handed out for it.
TEST(ScoreCache, ReloadedImagesOfTheSameSizeAreScoredAnew) {
  PmAligner* handle = sharedHandle();
  useSettings(handle);
  double pose[9];
  shiftedRotation(0.01, 0.4, 0.1, pose);
  const Image fixedVariants[2] = {smoothFixed(), smoothImage(smoothFixed().w, smoothFixed().h, 0, 2.2)};
  loadImage(handle, 0, smoothMoving());
  double expected[2];
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const int v = round % 2;
    loadImage(handle, 1, fixedVariants[v]);
    CacheWatch cache(handle);
    PmScoreResult r;
    ASSERT_EQ(pm_score(handle, pose, &r), 0);
    EXPECT_TRUE(cache.computed());
    if (round < 2) {
      expected[v] = r.score;
    } else {
      EXPECT_NEAR(r.score, expected[v], 1e-12 * expected[v]);
    }
  }
  EXPECT_NE(expected[0], expected[1]);
}

TEST(ScoreCache, RingOverwritesTheOldestFirst) {
  PmAligner* handle = sharedHandle();
  useSettings(handle, R"({"symmetric":false})");
  loadPair(handle, smoothMoving(), smoothFixed());
  Aligner& aligner = *reinterpret_cast<Aligner*>(handle);
  aligner.score.cache = ScoreCache{};
  std::vector<std::array<double, 9>> poses(33);
  for (int i = 0; i < 33; ++i) {
    shiftedRotation(0.001 * i, 0.05 * i, 0, poses[i].data());
    PmScoreResult r;
    ASSERT_EQ(pm_score(handle, poses[i].data(), &r), 0);
  }
  EXPECT_EQ(aligner.score.cache.count, 32u);
  EXPECT_EQ(aligner.score.cache.next, 1u);
  dispatchesSinceLast(handle);
  for (int i = 1; i < 33; ++i) {
    PmScoreResult r;
    ASSERT_EQ(pm_score(handle, poses[i].data(), &r), 0);
  }
  EXPECT_EQ(dispatchesSinceLast(handle), 0u);
  // Pose 0 went first; scoring it again takes the next slot, pose 1's.
  PmScoreResult r;
  ASSERT_EQ(pm_score(handle, poses[0].data(), &r), 0);
  EXPECT_GT(dispatchesSinceLast(handle), 0u);
  EXPECT_EQ(aligner.score.cache.next, 2u);
  ASSERT_EQ(pm_score(handle, poses[1].data(), &r), 0);
  EXPECT_GT(dispatchesSinceLast(handle), 0u);
}

// NCC of the two canvas planes from pm_overlay, in f64, the sums taken about the
// planes' means so that a large intensity offset cancels nothing.
double referenceNcc(const std::vector<float>& a, const std::vector<float>& b) {
  const double n = double(a.size());
  double meanA = 0, meanB = 0;
  for (size_t i = 0; i < a.size(); ++i) meanA += a[i], meanB += b[i];
  meanA /= n, meanB /= n;
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double ca = a[i] - meanA, cb = b[i] - meanB;
    sa += ca;
    sb += cb;
    saa += ca * ca;
    sbb += cb * cb;
    sab += ca * cb;
  }
  const double va = saa - sa * sa / n, vb = sbb - sb * sb / n;
  return (sab - sa * sb / n) / std::sqrt(std::max(std::max(va, 0.0) * std::max(vb, 0.0), 1e-24));
}

TEST(NccScore, MatchesTheCanvasReferenceAndIsNeverCached) {
  PmAligner* handle = sharedHandle();
  useSettings(handle, R"({"metric":"ncc"})");
  loadPair(handle, smoothMoving(), smoothFixed());
  double pose[9];
  shiftedRotation(0.05, -3.0, 2.0, pose);
  PmCanvasGeometry g;
  ASSERT_EQ(pm_canvas(handle, pose, 0, &g), 0);
  std::vector<float> warped(uint64_t(g.width) * g.height), pasted(warped.size());
  ASSERT_EQ(pm_overlay(handle, pose, 0, &g, warped.data(), pasted.data(), warped.size()), 0);
  PmScoreResult r;
  ASSERT_EQ(pm_score(handle, pose, &r), 0) << takeError(handle);
  // f32 sums of a few thousand canvas values, normalised in f64.
  EXPECT_NEAR(r.score, referenceNcc(warped, pasted), 1e-5);
  EXPECT_EQ(r.forward, r.score);
  EXPECT_TRUE(std::isnan(r.inverse));
  dispatchesSinceLast(handle);
  ASSERT_EQ(pm_score(handle, pose, &r), 0);
  EXPECT_GT(dispatchesSinceLast(handle), 0u);

  // One image against itself, aligned: the canvases agree.
  loadPair(handle, smoothMoving(), smoothMoving());
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  ASSERT_EQ(pm_score(handle, identity, &r), 0);
  EXPECT_NEAR(r.score, 1.0, 1e-5);

  // Two blank canvases: no variance, score 0.
  const Image blank = constantImage(32, 24, 0.0f);
  loadPair(handle, blank, blank);
  ASSERT_EQ(pm_score(handle, identity, &r), 0);
  EXPECT_EQ(r.score, 0.0);
}

// Raw sensor data sits far from zero: an offset of tens of thousands of grey
// levels must not swamp a contrast of one or ten. The reference takes the canvas
// planes the score read; equalisation is off, so that they are the images as
// stored.
TEST(NccScore, HoldsUnderLargeIntensityOffsets) {
  PmAligner* handle = sharedHandle();
  Aligner& aligner = sharedAligner();
  useSettings(handle, R"({"metric":"ncc","clahe":false})");
  struct Case {
    uint32_t size;
    float gain, offset;
  };
  const Case cases[] = {
      {64, 1, 0},   {64, 1, 1000},    {64, 1, 30000},   {128, 0.1f, 1000},
      {256, 10, 0}, {256, 10, 30000}, {256, 1000, 30000},
  };
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.size << " px, gain " << c.gain << ", offset " << c.offset);
    const Image moving = affineOf(smoothImage(c.size, c.size, 0, 0.0), c.gain, c.offset);
    const Image fixed = affineOf(smoothImage(c.size, c.size, 0, 0.5), c.gain, c.offset);
    loadPair(handle, moving, fixed);
    PmScoreResult r;
    ASSERT_EQ(pm_score(handle, identity, &r), 0) << takeError(handle);
    const uint64_t n = uint64_t(c.size) * c.size;
    const std::vector<float> warped = readBuffer(aligner, aligner.ncc.canvasCopies[0], n);
    const std::vector<float> pasted = readBuffer(aligner, aligner.ncc.canvasCopies[1], n);
    // The load maps data outside [0, 1] onto it; NCC does not see the difference.
    std::vector<float> stored;
    ASSERT_EQ(unitRangePixels(fixed.px.data(), n, stored), Error::Ok);
    ASSERT_EQ(pasted, stored.empty() ? fixed.px : stored);
    const double expected = referenceNcc(warped, pasted);
    ASSERT_GT(expected, 0.5);  // a genuine, partial correlation
    ASSERT_LT(expected, 0.99);
    EXPECT_NEAR(r.score, expected, 1e-5);
  }
}

}  // namespace
}  // namespace pm::test
