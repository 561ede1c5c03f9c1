// The GPU FSC and the fit of a correspondence pool on planted point pairs
// written into the Engine: the winner recovers a planted affine, degenerate and
// mirrored triples never become hypotheses, equal counts go to the lower trial,
// runs repeat exactly, the trial count is capped, and the pool fit with each
// method gives the pose and one partner per keypoint within the inlier distance;
// a fit tightened on its own pairs keeps to the repeats among inward near misses;
// the folded passes of a stream of level pairs keep what the separate ones do.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <tuple>

#include "features/fit/fsc.h"
#include "features/solvers.h"
#include "image/engine.h"
#include "match/fixture.h"

namespace pm {
namespace {

using test::kNone;

struct Point {
  double x, y;
};

Point applyAffine(const double m[6], Point p) {
  return {m[0] * p.x + m[1] * p.y + m[2], m[3] * p.x + m[4] * p.y + m[5]};
}

// What one FSC run leaves behind.
struct FscRun {
  double H[9];
  uint32_t winnerCount = 0;
  uint32_t listed = 0;
  std::vector<uint32_t> list;  // the listed trials, as the GPU appended them
  uint32_t kept = 0;
  std::vector<uint32_t> keep;  // the trials the pre-test kept, counted in full
  struct Trial {
    uint32_t n_inl, pad;
    float a, b, tx, c, d, ty;
  };
  std::vector<Trial> trials;
};

class Fsc : public ::testing::Test {
 protected:
  void SetUp() override {
    aligner = &test::sharedAligner();
    engine = &aligner->engine;
    Params& p = engine->params;
    p.inlier2 = 25;
    p.scale_lo = 0.2f;
    p.scale_hi = 5;
    p.seed = 77;
  }

  // A slot i at a[i], B slot i at b[i]; A slot i matched to B slot i unless
  // `unmatched` holds it.
  void loadPairs(const std::vector<Point>& a, const std::vector<Point>& b,
                 const std::set<uint32_t>& unmatched = {}) {
    std::vector<Kp> ka, kb;
    std::vector<uint32_t> match(65536, kNone);
    for (uint32_t i = 0; i < a.size(); ++i) {
      ka.push_back(Kp{float(a[i].x), float(a[i].y), 1, 1});
      kb.push_back(Kp{float(b[i].x), float(b[i].y), 1, 1});
      if (!unmatched.count(i)) match[i] = i;
    }
    Gpu& gpu = aligner->gpu;
    gpu.upload(engine->kps.slot, ka.data(), ka.size() * sizeof(Kp));
    gpu.upload(engine->kps_b.slot, kb.data(), kb.size() * sizeof(Kp));
    gpu.upload(engine->match_j.slot, match.data(), match.size() * 4);
    Params& p = engine->params;
    p.q_offset = 0;
    p.db_offset = 0;
    p.n_query = uint32_t(a.size());
    p.n_db = uint32_t(b.size());
    count = uint32_t(a.size());
  }

  FscRun run(uint32_t trials) {
    FscRun out;
    fscDraw(*engine, count, trials);
    dispatchFscReduce(*engine);
    EXPECT_EQ(readFscWinner(*engine, out.H, out.winnerCount), Error::Ok);
    const std::vector<uint32_t> counters = test::readWords(*aligner, engine->counters, 6);
    out.listed = counters[4];
    out.list = test::readWords(*aligner, engine->fsc_list, out.listed);
    out.kept = counters[5];
    out.keep = test::readWords(*aligner, engine->fsc_keep, out.kept);
    out.trials.resize(kMaxFscTrials);
    aligner->gpu.readBack(engine->trials.slot, 0, out.trials.data(), out.trials.size() * 32);
    EXPECT_EQ(aligner->gpu.sync(), Error::Ok);
    return out;
  }

  // The A slots keep_corr pools after a run.
  std::set<uint32_t> pooled() {
    aligner->gpu.clearBuffer(engine->counters, 12, 4);
    dispatchKeepCorr(*engine, count);
    const uint32_t n = test::readWords(*aligner, engine->counters, 4)[3];
    const std::vector<uint32_t> corr = test::readWords(*aligner, engine->corr, 2 * n);
    std::set<uint32_t> slots;
    for (uint32_t k = 0; k < n; ++k) {
      EXPECT_EQ(corr[2 * k], corr[2 * k + 1]) << "pooled with its own match";
      slots.insert(corr[2 * k]);
    }
    return slots;
  }

  Aligner* aligner = nullptr;
  Engine* engine = nullptr;
  uint32_t count = 0;
};

// 40 inliers of `map`, then 20 outliers at least 30 px from where it sends them.
void plantAffine(const double map[6], uint32_t seed, std::vector<Point>& a, std::vector<Point>& b) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> place(5, 250);
  for (uint32_t i = 0; i < 60; ++i) {
    const Point p{place(random), place(random)};
    Point q = applyAffine(map, p);
    while (i >= 40 && std::hypot(q.x - applyAffine(map, p).x, q.y - applyAffine(map, p).y) < 30) {
      q = Point{place(random), place(random)};
    }
    a.push_back(p);
    b.push_back(q);
  }
}

TEST_F(Fsc, WinnerRecoversAPlantedAffine) {
  const double map[6] = {1.1, 0.2, 15, -0.15, 0.95, -8};
  std::vector<Point> a, b;
  plantAffine(map, 5, a, b);
  loadPairs(a, b);
  const FscRun r = run(2000);
  EXPECT_EQ(r.winnerCount, 40u);
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(r.H[k], map[k], 1e-3 * std::max(1.0, std::abs(map[k]))) << k;
  EXPECT_EQ(r.H[6], 0);
  EXPECT_EQ(r.H[7], 0);
  EXPECT_EQ(r.H[8], 1);
  std::set<uint32_t> inliers;
  for (uint32_t i = 0; i < 40; ++i) inliers.insert(i);
  EXPECT_EQ(pooled(), inliers);
}

TEST_F(Fsc, DegenerateAndMirroredTriplesNeverBecomeHypotheses) {
  struct Case {
    const char* name;
    std::vector<Point> a, b;
    std::set<uint32_t> unmatched;
  };
  std::vector<Case> cases(3);
  for (uint32_t i = 0; i < 30; ++i) {
    // Integer points on one line: every determinant is exactly 0 in f32.
    const Point onLine{double(5 + 7 * i), double(2 * (5 + 7 * i) + 3)};
    cases[0].a.push_back(onLine);
    cases[0].b.push_back(Point{onLine.x + 4, onLine.y - 2});
    // A mirror image: every hypothesis turns the orientation over.
    const Point p{double(10 + (37 * i) % 200), double(20 + (53 * i) % 210)};
    cases[1].a.push_back(p);
    cases[1].b.push_back(Point{300 - p.x, p.y + 5});
    cases[2].a.push_back(p);
    cases[2].b.push_back(Point{p.x + 3, p.y});
    cases[2].unmatched.insert(i);
  }
  cases[0].name = "collinear";
  cases[1].name = "mirrored";
  cases[2].name = "no match passes the test";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loadPairs(c.a, c.b, c.unmatched);
    const FscRun r = run(3000);
    EXPECT_EQ(r.listed, 0u);
    EXPECT_EQ(r.winnerCount, 0u);
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_TRUE(std::equal(r.H, r.H + 9, identity));
    EXPECT_TRUE(pooled().empty());
  }
}

TEST_F(Fsc, EqualCountsGoToTheLowerTrialIndex) {
  // Two groups of 20 pairs under two maps far apart: many trials tie at 20.
  const double first[6] = {1, 0, 5, 0, 1, 3};
  const double second[6] = {0.9, -0.3, 60, 0.3, 0.9, -40};
  std::mt19937 random(9);
  std::uniform_real_distribution<double> place(5, 250);
  std::vector<Point> a, b;
  for (uint32_t i = 0; i < 40; ++i) {
    a.push_back(Point{place(random), place(random)});
    b.push_back(applyAffine(i < 20 ? first : second, a.back()));
  }
  loadPairs(a, b);
  const FscRun r = run(3000);
  ASSERT_GT(r.listed, 2 * kFscGroup) << "the test needs several counting workgroups";
  ASSERT_EQ(r.kept, r.listed) << "too few pairs for the pre-test: every trial is counted";
  // Every counting workgroup's best, and the winner, by (count, lower trial).
  auto better = [&](uint32_t t, uint32_t u) {
    if (u == kNone) return r.trials[t].n_inl > 0;
    return r.trials[t].n_inl > r.trials[u].n_inl ||
           (r.trials[t].n_inl == r.trials[u].n_inl && t < u);
  };
  uint32_t winner = kNone, atTop = 0;
  for (uint32_t g = 0; g * kFscGroup < r.kept; ++g) {
    uint32_t best = kNone;
    for (uint32_t k = g * kFscGroup; k < std::min(r.kept, (g + 1) * kFscGroup); ++k) {
      if (better(r.keep[k], best)) best = r.keep[k];
    }
    EXPECT_EQ(r.trials[g * kFscGroup].pad, best) << "counting workgroup " << g;
    if (best != kNone && better(best, winner)) winner = best;
  }
  for (uint32_t k = 0; k < r.listed; ++k) atTop += r.trials[r.list[k]].n_inl == r.winnerCount;
  EXPECT_GT(atTop, 10u) << "the test needs ties";
  ASSERT_NE(winner, kNone);
  EXPECT_EQ(r.winnerCount, r.trials[winner].n_inl);
  const FscRun::Trial& w = r.trials[winner];
  const float coefficients[6] = {w.a, w.b, w.tx, w.c, w.d, w.ty};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(float(r.H[k]), coefficients[k]) << k;
}

TEST_F(Fsc, RunsRepeatAndTheTrialCountIsCapped) {
  const double map[6] = {0.8, 0.3, 20, -0.3, 0.8, 40};
  std::vector<Point> a, b;
  plantAffine(map, 21, a, b);
  loadPairs(a, b);
  // The listed trials as a set: their order depends on the schedule.
  auto listedSet = [](const FscRun& r) {
    std::vector<std::tuple<uint32_t, uint32_t, float, float, float>> set;
    for (uint32_t k = 0; k < r.listed; ++k) {
      const FscRun::Trial& t = r.trials[r.list[k]];
      set.push_back({r.list[k], t.n_inl, t.a, t.tx, t.ty});
    }
    std::sort(set.begin(), set.end());
    return set;
  };
  const FscRun once = run(5000), again = run(5000);
  EXPECT_EQ(listedSet(once), listedSet(again));
  EXPECT_EQ(std::memcmp(once.H, again.H, sizeof once.H), 0);
  engine->params.seed = 78;
  EXPECT_NE(listedSet(run(5000)), listedSet(once)) << "another seed draws other trials";

  const FscRun capped = run(500000), full = run(kMaxFscTrials);
  EXPECT_EQ(engine->params.n_trials, kMaxFscTrials);
  EXPECT_LE(capped.listed, kMaxFscTrials);
  EXPECT_EQ(listedSet(capped), listedSet(full));
  EXPECT_EQ(std::memcmp(capped.H, full.H, sizeof full.H), 0);
}

TEST_F(Fsc, ThePretestCountsInFullOnlyTrialsThatCanWin) {
  // 600 pairs, a quarter of them inliers of a planted map: enough pairs for the
  // pre-test. It keeps few trials, and the winner is the best of every listed
  // trial, each counted on the host against every pair.
  const double map[6] = {1.05, -0.25, 30, 0.25, 1.05, -20};
  std::mt19937 random(31);
  std::uniform_real_distribution<double> place(5, 900);
  std::vector<Point> a, b;
  for (uint32_t i = 0; i < 600; ++i) {
    const Point p{place(random), place(random)};
    Point q = applyAffine(map, p);
    if (i % 4 != 0) {
      while (std::hypot(q.x - applyAffine(map, p).x, q.y - applyAffine(map, p).y) < 30) {
        q = Point{place(random), place(random)};
      }
    }
    a.push_back(p);
    b.push_back(q);
  }
  loadPairs(a, b);
  const FscRun r = run(20000);
  ASSERT_GT(r.listed, 5000u);
  EXPECT_LT(r.kept, r.listed / 4) << "the pre-test drops most trials";
  EXPECT_GT(r.kept, 0u);
  uint32_t best = 0;
  for (uint32_t k = 0; k < r.listed; ++k) {
    const FscRun::Trial& t = r.trials[r.list[k]];
    uint32_t inliers = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      const float dx = t.a * float(a[i].x) + t.b * float(a[i].y) + t.tx - float(b[i].x);
      const float dy = t.c * float(a[i].x) + t.d * float(a[i].y) + t.ty - float(b[i].y);
      inliers += dx * dx + dy * dy < 25.0f;
    }
    best = std::max(best, inliers);
  }
  EXPECT_EQ(best, 150u);
  EXPECT_EQ(r.winnerCount, best);
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(r.H[k], map[k], 1e-3 * std::max(1.0, std::abs(map[k]))) << k;
}

// What a stream of level-pair draws leaves: the last winner's map and count,
// the draw counters and the pool, sorted (appends land in any order).
struct LevelPairsRun {
  std::vector<uint32_t> inliers;  // of every trial of the last draw
  std::vector<uint32_t> affineBits;
  std::vector<uint32_t> counters;  // [0, 6)
  std::vector<std::pair<uint32_t, uint32_t>> pool;
};

// One level pair: n queries from `offset`, drawn with `seed`.
struct LevelPair {
  uint32_t offset, n, seed;
};

class FscLevelPairs : public Fsc {
 protected:
  // The pairs one after another as a match records them, from cleared
  // counters: folded (recordLevelPairFsc) or as separate draw, reduce and
  // keep_corr passes.
  LevelPairsRun runPairs(const std::vector<LevelPair>& pairs, uint32_t trials, bool folded) {
    Gpu& gpu = aligner->gpu;
    Params& p = engine->params;
    gpu.clearBuffer(engine->counters);
    // What an earlier draw of more trials may leave in the workgroups' best
    // slots: the last trial, with more inliers than any pair here.
    const FscRun::Trial stale{1000000, kMaxFscTrials - 1, 2, 0, 50, 0, 2, 50};
    const std::vector<FscRun::Trial> earlier(kMaxFscTrials, stale);
    gpu.upload(engine->trials.slot, earlier.data(), earlier.size() * sizeof stale);
    for (const LevelPair& pair : pairs) {
      p.q_offset = pair.offset;
      p.n_query = pair.n;
      p.seed = pair.seed;
      if (folded) {
        recordLevelPairFsc(*engine, pair.n, trials);
      } else {
        fscDraw(*engine, pair.n, trials);
        dispatchFscReduce(*engine);
        dispatchKeepCorr(*engine, pair.n);
      }
    }
    LevelPairsRun out;
    std::vector<FscRun::Trial> drawn(trials);
    gpu.readBack(engine->trials.slot, 0, drawn.data(), drawn.size() * sizeof(FscRun::Trial));
    EXPECT_EQ(gpu.sync(), Error::Ok);
    for (const FscRun::Trial& t : drawn) out.inliers.push_back(t.n_inl);
    out.affineBits = test::readWords(*aligner, engine->affine, 9);
    out.counters = test::readWords(*aligner, engine->counters, 6);
    const std::vector<uint32_t> corr = test::readWords(*aligner, engine->corr, 2 * out.counters[3]);
    for (uint32_t k = 0; k < out.counters[3]; ++k) {
      out.pool.push_back({corr[2 * k], corr[2 * k + 1]});
    }
    std::sort(out.pool.begin(), out.pool.end());
    return out;
  }
};

TEST_F(FscLevelPairs, FoldedPassesKeepWhatTheSeparatePassesKeep) {
  // Pairs 0-39 inliers of the map, 40-59 outliers; 60-89 collinear, so that
  // no triple of them is a hypothesis; 90-689 a quarter inliers of the map,
  // enough pairs for the pre-test.
  const double map[6] = {1.1, 0.2, 15, -0.15, 0.95, -8};
  std::vector<Point> a, b;
  plantAffine(map, 5, a, b);
  for (uint32_t i = 0; i < 30; ++i) {
    const Point onLine{double(5 + 7 * i), double(2 * (5 + 7 * i) + 3)};
    a.push_back(onLine);
    b.push_back(Point{onLine.x + 4, onLine.y - 2});
  }
  std::mt19937 random(31);
  std::uniform_real_distribution<double> place(5, 900);
  for (uint32_t i = 0; i < 600; ++i) {
    const Point p{place(random), place(random)};
    a.push_back(p);
    b.push_back(i % 4 == 0 ? applyAffine(map, p) : Point{place(random), place(random)});
  }
  loadPairs(a, b);
  struct Case {
    const char* name;
    std::vector<LevelPair> pairs;
    uint32_t trials;
    uint32_t winnerCount;  // of the last pair
  } cases[] = {
      {"one pair", {{0, 60, 77}}, 2000, 40},
      {"a pair without hypotheses last", {{0, 60, 77}, {60, 30, 78}}, 2000, 0},
      {"pairs of the pre-test, then few pairs", {{90, 600, 3}, {0, 60, 4}, {10, 50, 5}}, 20000, 30},
      // 98 counting workgroups: more than the folded reduction has invocations.
      {"every trial the buffers hold", {{0, 60, 9}, {90, 600, 10}}, kMaxFscTrials, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LevelPairsRun separate = runPairs(c.pairs, c.trials, false);
    const LevelPairsRun folded = runPairs(c.pairs, c.trials, true);
    EXPECT_EQ(separate.counters[1], c.winnerCount);
    EXPECT_TRUE(folded.inliers == separate.inliers) << "every kept trial counted alike";
    EXPECT_EQ(folded.affineBits, separate.affineBits);
    EXPECT_EQ(folded.counters[1], separate.counters[1]);
    EXPECT_EQ(folded.counters[3], separate.counters[3]);
    EXPECT_EQ(folded.pool, separate.pool);
    for (uint32_t k : {2, 4, 5}) EXPECT_EQ(folded.counters[k], 0u) << "counter " << k;
    EXPECT_FALSE(engine->cachedFitValid);
  }
}

class PoolFit : public Fsc {
 protected:
  // Writes a pool of correspondences (A slot, B slot) and its count.
  void loadPool(const std::vector<std::array<uint32_t, 2>>& pool) {
    Gpu& gpu = aligner->gpu;
    gpu.upload(engine->corr.slot, pool.data(), pool.size() * 8);
    const uint32_t head[4] = {0, 0, 0, uint32_t(pool.size())};
    gpu.upload(engine->counters.slot, head, sizeof head);
  }
};

TEST_F(PoolFit, EveryMethodGivesThePoseAndOnePartnerWithinReach) {
  // 60 A and 60 B keypoints; the pool pairs each A slot with its planted B slot
  // and, for the first 40, with a wrong one as well.
  const double map[6] = {1.05, -0.25, 12, 0.25, 1.05, -6};
  std::vector<Point> a, b;
  plantAffine(map, 31, a, b);
  loadPairs(a, b);
  std::vector<std::array<uint32_t, 2>> pool;
  for (uint32_t i = 0; i < 60; ++i) {
    pool.push_back({i, i});
    if (i < 40) pool.push_back({i, (i + 17) % 60});
  }
  std::reverse(pool.begin(), pool.end());
  struct Case {
    MatchMethod method;
    bool homography;
  } cases[] = {{MatchMethod::lofsc, true}, {MatchMethod::prosac, false},
               {MatchMethod::magsac, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.method));
    loadPool(pool);
    FitOptions options;
    options.method = c.method;
    options.homography = c.homography;
    options.limits = makeFitLimits(256, 256, 0.2, 5, 5, 3);
    CorrespondenceFit fit;
    ASSERT_EQ(fitCorrespondences(*engine, 60, 60, options, 1000, fit), Error::Ok);
    EXPECT_TRUE(fit.fitted);
    EXPECT_EQ(fit.pooled, 100u);
    EXPECT_EQ(fit.partners, 40u);
    double H[9];
    ASSERT_EQ(readFit(*engine, H), Error::Ok);
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(H[k] / H[8], map[k], 1e-3 * std::max(1.0, std::abs(map[k])));
    if (c.method == MatchMethod::lofsc) {
      EXPECT_EQ(H[6], 0);
      EXPECT_EQ(H[7], 0);
      EXPECT_EQ(H[8], 1);
    }
    // The pose on the GPU is the f64 fit rounded to f32.
    engine->cachedFitValid = false;
    double stored[9];
    ASSERT_EQ(readFit(*engine, stored), Error::Ok);
    EXPECT_EQ(std::memcmp(stored, H, sizeof H), 0);
    const std::vector<uint32_t> partners = test::readWords(*aligner, engine->match_j, 60);
    for (uint32_t i = 0; i < 60; ++i) EXPECT_EQ(partners[i], i < 40 ? i : kNone) << i;
  }
}

TEST_F(PoolFit, TooSmallAPoolIsNoFit) {
  const double map[6] = {1, 0, 3, 0, 1, 4};
  std::vector<Point> a, b;
  plantAffine(map, 41, a, b);
  loadPairs(a, b);
  for (const auto& pool : {std::vector<std::array<uint32_t, 2>>{{0, 0}, {1, 1}},
                           // Three entries, but one names a B slot beyond the count.
                           std::vector<std::array<uint32_t, 2>>{{0, 0}, {1, 1}, {2, 61}}}) {
    loadPool(pool);
    CorrespondenceFit fit;
    ASSERT_EQ(fitCorrespondences(*engine, 60, 60, FitOptions{}, 500, fit), Error::Ok);
    EXPECT_FALSE(fit.fitted);
    EXPECT_EQ(fit.partners, 0u);
    EXPECT_EQ(fit.pooled, pool.size());
    double H[9];
    ASSERT_EQ(readFit(*engine, H), Error::Ok);
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_TRUE(std::equal(H, H + 9, identity));
    const std::vector<uint32_t> partners = test::readWords(*aligner, engine->match_j, 60);
    EXPECT_TRUE(std::all_of(partners.begin(), partners.end(), [](uint32_t p) { return p == kNone; }));
  }
}


// Pairs on a grid over a 256 px image under `map`: every other one a repeat
// within 0.5 px of its partner, the rest near misses 3-9 px from theirs, all
// toward the middle of the image, as keypoints near the other image's borders
// are matched.
PairPoints pairsWithInwardNearMisses(const double map[6]) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> jitter(-0.5, 0.5), miss(3, 9);
  const Point middle = applyAffine(map, {128, 128});
  PairPoints pairs;
  uint32_t slot = 0;
  for (double y = 8; y < 256; y += 12) {
    for (double x = 8; x < 256; x += 12, ++slot) {
      const Point target = applyAffine(map, {x, y});
      if (slot % 2 == 0) {
        pairs.add(slot, slot, x, y, target.x + jitter(random), target.y + jitter(random));
        continue;
      }
      const double dx = middle.x - target.x, dy = middle.y - target.y;
      const double d = miss(random) / std::max(std::hypot(dx, dy), 1e-9);
      pairs.add(slot, slot, x, y, target.x + d * dx, target.y + d * dy);
    }
  }
  return pairs;
}

TEST(TightenFit, KeepsToTheRepeatsAmongNearMisses) {
  const double map[6] = {1.1, -0.2, 5, 0.2, 1.1, -7};
  const double truth[9] = {map[0], map[1], map[2], map[3], map[4], map[5], 0, 0, 1};
  const PairPoints pairs = pairsWithInwardNearMisses(map);
  const double inlier2 = 10 * 10;
  // A fit of every pair is shrunk by several px.
  std::vector<double> source, target;
  for (size_t i = 0; i < pairs.size(); ++i) {
    source.insert(source.end(), {pairs.sourceX[i], pairs.sourceY[i]});
    target.insert(target.end(), {pairs.targetX[i], pairs.targetY[i]});
  }
  double everyPair[9];
  affineLsq(source.data(), pairs.size(), target.data(), nullptr, everyPair);
  EXPECT_GT(test::meanCornerError(everyPair, truth, 256, 256), 3.0);
  // The refit from the hypothesis and a homography tightened from the shrunk fit.
  double refitted[9], tightened[9];
  refitAffine(truth, pairs, inlier2, 0.2, 5, refitted);
  std::copy(everyPair, everyPair + 9, tightened);
  tightenFit(pairs, inlier2, true, tightened);
  EXPECT_LT(test::meanCornerError(refitted, truth, 256, 256), 0.3);
  EXPECT_LT(test::meanCornerError(tightened, truth, 256, 256), 0.3);
  // Fewer pairs than twice a minimal sample within reach: the pose stays.
  PairPoints few;
  for (uint32_t i = 0; i < 5; ++i) {
    const Point at{20.0 + 40 * i, 30.0 + 17 * i * i};
    const Point partner = applyAffine(map, at);
    few.add(i, i, at.x, at.y, partner.x + 0.3, partner.y);
  }
  double H[9];
  std::copy(truth, truth + 9, H);
  tightenFit(few, inlier2, false, H);
  EXPECT_TRUE(std::equal(H, H + 9, truth));
  // An infinite distance cannot be quartered down to the tightest: the pose
  // stays, and the call returns.
  std::copy(everyPair, everyPair + 9, H);
  tightenFit(pairs, std::numeric_limits<double>::infinity(), false, H);
  EXPECT_TRUE(std::equal(H, H + 9, everyPair));
}

// An inlier distance wide enough to hold many wrong pairs (here matched to a
// crowded middle of the other image): the least-squares refit over them shrinks
// toward their middle until it leaves the range the FSC's hypotheses come from,
// and the FSC's map stands.
TEST(RefitAffine, KeepsTheFscMapWhenTheRefitLeavesItsRange) {
  const double map[6] = {1.03, -0.37, 40, 0.37, 1.03, -30};
  const double truth[9] = {map[0], map[1], map[2], map[3], map[4], map[5], 0, 0, 1};
  std::mt19937 random(11);
  std::uniform_real_distribution<double> anywhere(0, 256);
  std::normal_distribution<double> crowd(0, 15);
  const Point middle = applyAffine(map, {128, 128});
  PairPoints pairs;
  for (uint32_t i = 0; i < 330; ++i) {
    const Point at{anywhere(random), anywhere(random)};
    const Point partner =
        i < 30 ? applyAffine(map, at) : Point{middle.x + crowd(random), middle.y + crowd(random)};
    pairs.add(i, i, at.x, at.y, partner.x, partner.y);
  }
  const double inlier2 = 120 * 120;
  std::vector<double> source, target;
  double everyPair[9];
  for (size_t i = 0; i < pairs.size(); ++i) {
    const double dx = applyAffine(map, {pairs.sourceX[i], pairs.sourceY[i]}).x - pairs.targetX[i];
    const double dy = applyAffine(map, {pairs.sourceX[i], pairs.sourceY[i]}).y - pairs.targetY[i];
    if (dx * dx + dy * dy >= inlier2) continue;
    source.insert(source.end(), {pairs.sourceX[i], pairs.sourceY[i]});
    target.insert(target.end(), {pairs.targetX[i], pairs.targetY[i]});
  }
  affineLsq(source.data(), source.size() / 2, target.data(), nullptr, everyPair);
  const auto scaleOf = [](const double h[9]) { return std::sqrt(h[0] * h[4] - h[1] * h[3]); };
  EXPECT_LT(scaleOf(everyPair), 0.5) << "the refit of every pair within reach shrinks";
  // Tightened from there it shrinks further: taken in a range that holds it,
  // refused in the FSC's.
  double H[9];
  refitAffine(truth, pairs, inlier2, 1e-3, 5, H);
  EXPECT_LT(scaleOf(H), 0.2);
  refitAffine(truth, pairs, inlier2, 0.2, 5, H);
  EXPECT_TRUE(std::equal(H, H + 9, truth));
}

}  // namespace
}  // namespace pm
