// The screened nearest-neighbour search on synthetic descriptor sets written
// into the Engine: the first pass against its definition, the picks and the
// ratio test against a brute-force f64 search, the mutual check, slices, and the
// level pairs of a per-level match.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "features/fit/fsc.h"
#include "image/engine.h"
#include "match/fixture.h"

namespace pm {
namespace {

using test::DescriptorSet;
using test::kNone;

// Queries planted between two entries: query i is the histogram of entry
// near[i] plus a smaller share of entry second[i] plus noise, so that its nearest
// and second-nearest entries are known. Entry 1 duplicates entry 0 and query 0
// lies near both (equal best and second). Every 37th entry and every 41st query
// is dead. Entry positions are random; a query sits at the position `map` sends
// its nearest entry's back to (1-based pixels, map from A to B).
struct PlantedSets {
  DescriptorSet a, b;
  std::vector<uint32_t> near, second;
};

PlantedSets plantedSets(uint32_t nA, uint32_t nB, uint32_t seed, const double map[6] = nullptr) {
  const uint32_t dim = test::sharedAligner().engine.desDim;
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> place(10, 250), share(0.25, 0.7), noise(0, 3);
  PlantedSets s;
  std::vector<uint32_t> first;
  for (uint32_t j = 0; j < nB; ++j) {
    const std::vector<uint32_t> h = j == 1 ? s.b.counts[0] : test::randomHistogram(random, dim);
    const float score = j % 37 == 36 ? 0.0f : 1.0f;
    s.b.add(Kp{float(place(random)), float(place(random)), score, 1}, h);
  }
  std::uniform_int_distribution<uint32_t> pick(2, nB - 1);
  for (uint32_t i = 0; i < nA; ++i) {
    uint32_t n1 = i == 0 ? 0 : pick(random), n2 = i == 0 ? 1 : pick(random);
    while (n1 % 37 == 36) n1 = pick(random);
    while (n2 == n1 || n2 % 37 == 36) n2 = pick(random);
    const double beta = i == 0 ? 0 : share(random);
    std::vector<uint32_t> h(dim);
    for (uint32_t k = 0; k < dim; ++k) {
      h[k] = uint32_t(std::lround(s.b.counts[n1][k] + beta * s.b.counts[n2][k] + noise(random)));
    }
    double x = s.b.kps[n1].x, y = s.b.kps[n1].y;
    if (map) {
      // Invert the map for the query's position.
      const double det = map[0] * map[4] - map[1] * map[3];
      const double u = x - map[2], v = y - map[5];
      x = (map[4] * u - map[1] * v) / det;
      y = (-map[3] * u + map[0] * v) / det;
    }
    const float score = i % 41 == 40 ? 0.0f : 1.0f;
    s.a.add(Kp{float(x), float(y), score, 1}, h);
    s.near.push_back(n1);
    s.second.push_back(n2);
  }
  return s;
}

// The entries of `entries` in order of exact similarity to query i, best first.
std::vector<std::pair<double, uint32_t>> bruteForce(const DescriptorSet& queries, uint32_t i,
                                                    const DescriptorSet& entries) {
  std::vector<std::pair<double, uint32_t>> ranked;
  for (uint32_t j = 0; j < entries.size(); ++j) {
    if (entries.kps[j].score > 0) ranked.push_back({test::similarity(queries, i, entries, j), j});
  }
  std::sort(ranked.begin(), ranked.end(), [](auto x, auto y) {
    return x.first != y.first ? x.first > y.first : x.second < y.second;
  });
  return ranked;
}

class Matching : public ::testing::Test {
 protected:
  void SetUp() override {
    aligner = &test::sharedAligner();
    engine = &aligner->engine;
  }

  void load(const PlantedSets& s) {
    test::uploadSet(*aligner, 0, s.a);
    test::uploadSet(*aligner, 1, s.b);
    setSlices(0, s.a.size(), 0, s.b.size());
  }

  void setSlices(uint32_t qOffset, uint32_t nQuery, uint32_t dbOffset, uint32_t nDb) {
    Params& p = engine->params;
    p.q_offset = qOffset;
    p.n_query = nQuery;
    p.db_offset = dbOffset;
    p.n_db = nDb;
  }

  void fillWords(const BufferHandle& buffer, uint32_t value) {
    const std::vector<uint32_t> words(65536, value);
    aligner->gpu.upload(buffer.slot, words.data(), words.size() * 4);
  }

  std::vector<uint32_t> words(const BufferHandle& buffer, uint64_t n) {
    return test::readWords(*aligner, buffer, n);
  }

  Aligner* aligner = nullptr;
  Engine* engine = nullptr;
};

TEST(ScreenedGrid, WorkedExampleAndCoverage) {
  const ScreenedGrid g = screenedGrid(500, 1000);
  EXPECT_EQ(g.chunks, 2u);
  EXPECT_EQ(g.nn_chunk, 512u);
  EXPECT_EQ(g.blocks, 8u);
  EXPECT_EQ(g.rows, 2u);
  EXPECT_EQ(g.subrows, 8u);
  EXPECT_EQ(g.nn_sub, 64u);
  EXPECT_EQ(g.per, 8u);
  // Every entry lies in exactly one sub-row, and the records stay near 2^21.
  const uint32_t sizes[] = {1, 3, 63, 64, 65, 511, 513, 4000, 65536};
  for (uint32_t q : sizes) {
    for (uint32_t e : sizes) {
      const ScreenedGrid c = screenedGrid(q, e);
      SCOPED_TRACE(std::to_string(q) + " x " + std::to_string(e));
      EXPECT_GE(uint64_t(c.rows) * c.nn_chunk, e);
      EXPECT_LT(uint64_t(c.rows - 1) * c.nn_chunk, e);
      EXPECT_EQ(c.nn_chunk % 64, 0u);
      EXPECT_GE(uint64_t(c.per) * c.nn_sub, c.nn_chunk);
      EXPECT_LE(uint64_t(q) * c.rows * c.per, std::max<uint64_t>(1u << 21, 64ull * q));
      EXPECT_LT(c.rows * c.per, 65536u);
    }
  }
  EXPECT_EQ(screenedGrid(0, 10).rows, 0u);
}

TEST_F(Matching, NearestAndSecondAgreeWithBruteForce) {
  // 700 entries make two chunks of six sub-rows each.
  const PlantedSets s = plantedSets(300, 700, 7);
  load(s);
  ASSERT_EQ(matchScreened(*engine, MatchDirection::forward), Error::Ok);
  const test::ScreenedReference ref = test::screenedReference(s.a, s.b);
  ASSERT_EQ(ref.grid.rows * ref.grid.per, 12u);
  const uint32_t records = ref.grid.rows * ref.grid.per;
  std::vector<uint32_t> part = words(engine->nn_part, uint64_t(s.a.size()) * records * 4);
  const std::vector<uint32_t> match = words(engine->match_j, s.a.size());

  // The first pass is exact integer arithmetic: its records equal the definition.
  for (uint32_t i = 0; i < s.a.size(); ++i) {
    for (uint32_t y = 0; y < records; ++y) {
      const size_t r = (size_t(i) * records + y);
      ASSERT_EQ(part[4 * r], ref.firstPass[r][0]) << "query " << i << " sub-row " << y;
      ASSERT_EQ(part[4 * r + 1], ref.firstPass[r][1]) << "query " << i << " sub-row " << y;
    }
  }
  for (uint32_t i = 0; i < s.a.size(); ++i) {
    if (!(s.a.kps[i].score > 0)) {
      EXPECT_EQ(match[i], kNone) << "a dead query stays unmatched";
      continue;
    }
    const auto ranked = bruteForce(s.a, i, s.b);
    // The planted nearest entry is the brute-force one, and the brute-force nearest
    // and second-nearest are both among the screened candidates.
    EXPECT_EQ(ranked[0].second, s.near[i]) << i;
    const auto& candidates = ref.candidates[i];
    for (uint32_t k : {0, 1}) {
      EXPECT_TRUE(std::any_of(candidates.begin(), candidates.end(),
                              [&](auto c) { return c.first == ranked[k].second; }))
          << "query " << i << " misses its " << (k ? "second" : "nearest") << " entry";
    }
    // Entries 0 and 1 are equal: the lower slot wins.
    EXPECT_EQ(match[i], ranked[0].second) << i;
  }
}

TEST_F(Matching, RatioPickComparesWithTheTrueSecond) {
  const PlantedSets s = plantedSets(300, 700, 11);
  load(s);
  // d1 / d2 of every live query from the brute force, and its median.
  std::vector<double> d1(s.a.size(), 0), d2(s.a.size(), 0), ratios;
  for (uint32_t i = 0; i < s.a.size(); ++i) {
    if (!(s.a.kps[i].score > 0)) continue;
    const auto ranked = bruteForce(s.a, i, s.b);
    d1[i] = std::max(2 - 2 * ranked[0].first, 0.0);
    d2[i] = std::max(2 - 2 * ranked[1].first, 0.0);
    ratios.push_back(d1[i] / d2[i]);
  }
  std::vector<double> sorted = ratios;
  std::sort(sorted.begin(), sorted.end());
  std::vector<double> sortedD1 = d1;
  std::sort(sortedD1.begin(), sortedD1.end());
  struct Case {
    double ratio, maxSsd;
  } cases[] = {{sorted[sorted.size() / 2], 4}, {0.999, sortedD1[sortedD1.size() / 2]}};
  for (const Case& c : cases) {
    engine->params.ratio = float(c.ratio);
    engine->params.max_ssd = float(c.maxSsd);
    fillWords(engine->match_j, 12345);
    ASSERT_EQ(matchScreened(*engine, MatchDirection::forward, MatchPick::ratio), Error::Ok);
    const std::vector<uint32_t> match = words(engine->match_j, s.a.size());
    uint32_t kept = 0, refused = 0;
    for (uint32_t i = 0; i < s.a.size(); ++i) {
      if (!(s.a.kps[i].score > 0)) {
        EXPECT_EQ(match[i], kNone);
        continue;
      }
      // Decisions within f32 rounding of a threshold may go either way.
      if (std::abs(d1[i] - c.ratio * d2[i]) < 1e-4 || std::abs(d1[i] - c.maxSsd) < 1e-4) continue;
      const bool keep = d1[i] < c.maxSsd && d1[i] < c.ratio * d2[i];
      EXPECT_EQ(match[i], keep ? s.near[i] : kNone) << "query " << i << " ratio " << c.ratio;
      (keep ? kept : refused) += 1;
    }
    EXPECT_GT(kept, 50u);
    EXPECT_GT(refused, 50u);
    // Query 0's best and second are equal entries: refused for any ratio below 1.
    EXPECT_EQ(match[0], kNone);
  }
}

TEST_F(Matching, MutualCheckKeepsExactlyTheMutualPairs) {
  const PlantedSets s = plantedSets(300, 700, 13);
  load(s);
  ASSERT_EQ(matchScreened(*engine, MatchDirection::forward), Error::Ok);
  const std::vector<uint32_t> forward = words(engine->match_j, s.a.size());
  ASSERT_EQ(matchScreened(*engine, MatchDirection::reverse), Error::Ok);
  const std::vector<uint32_t> reverse = words(engine->match_rev, s.b.size());
  recordKeepMutual(*engine);
  const std::vector<uint32_t> mutual = words(engine->match_j, s.a.size());

  // The reverse search follows its definition too (near ties may go either way).
  const test::ScreenedReference ref = test::screenedReference(s.b, s.a);
  for (uint32_t j = 0; j < s.b.size(); ++j) {
    const auto& candidates = ref.candidates[j];
    ASSERT_FALSE(candidates.empty());
    const auto best = std::max_element(candidates.begin(), candidates.end(), [](auto x, auto y) {
      return x.second != y.second ? x.second < y.second : x.first > y.first;
    });
    double reached = -1;
    for (auto c : candidates) {
      if (c.first == reverse[j]) reached = c.second;
    }
    EXPECT_GT(reached, best->second - 1e-6) << "entry " << j;
  }
  uint32_t kept = 0;
  for (uint32_t i = 0; i < s.a.size(); ++i) {
    const bool isMutual = forward[i] != kNone && reverse[forward[i]] == i;
    EXPECT_EQ(mutual[i], isMutual ? forward[i] : kNone) << i;
    kept += isMutual;
  }
  EXPECT_GT(kept, 100u);
  EXPECT_LT(kept, 300u);
}

TEST_F(Matching, SlicesBoundQueriesAndEntries) {
  const PlantedSets s = plantedSets(300, 700, 17);
  load(s);
  fillWords(engine->match_j, 0xAAAAAAAAu);
  setSlices(50, 100, 300, 200);
  ASSERT_EQ(matchScreened(*engine, MatchDirection::forward), Error::Ok);
  std::vector<uint32_t> match = words(engine->match_j, s.a.size());
  for (uint32_t i = 0; i < s.a.size(); ++i) {
    if (i < 50 || i >= 150) {
      EXPECT_EQ(match[i], 0xAAAAAAAAu) << "query " << i << " lies outside the slice";
    } else if (s.a.kps[i].score > 0) {
      EXPECT_GE(match[i], 300u);
      EXPECT_LT(match[i], 500u);
    }
  }
  // An empty database slice records nothing: the matches stay as they were.
  uint32_t counts[4];
  pm_gpu_counts(test::sharedHandle(), counts);
  setSlices(0, 300, 0, 0);
  ASSERT_EQ(matchScreened(*engine, MatchDirection::forward), Error::Ok);
  pm_gpu_counts(test::sharedHandle(), counts);
  EXPECT_EQ(counts[0], 0u);
  EXPECT_EQ(words(engine->match_j, s.a.size()), match);
}

TEST_F(Matching, LevelsWithFewerThanThreeKeypointsTakePartInNoPair) {
  // Every planted match follows one similarity, so every query of a level pair
  // that runs finds its partner.
  const double turn = 10 * M_PI / 180, scale = 1.1;
  const double map[6] = {scale * std::cos(turn), -scale * std::sin(turn), 12,
                         scale * std::sin(turn), scale * std::cos(turn), -7};
  const PlantedSets s = plantedSets(300, 700, 19, map);
  load(s);
  Params& p = engine->params;
  p.inlier2 = 4;
  p.seed = 3;
  p.scale_lo = 0.2f;
  p.scale_hi = 5;
  const std::vector<LevelRecord> levelsA = {{1, 0, 2}, {1.5, 2, 148}, {2, 150, 150}};
  const std::vector<LevelRecord> levelsB = {{1, 0, 2}, {1.5, 2, 698}};
  GlsMatchOptions options;
  options.trials = 500;
  GlsMatchOutcome outcome;
  ASSERT_EQ(reserveCandidates(*engine, 300, 700, options, levelsA, levelsB), Error::Ok);
  ASSERT_EQ(matchAndFit(*engine, 300, 700, {256, 256}, {256, 256}, options, levelsA, levelsB,
                        outcome),
            Error::Ok);
  ASSERT_TRUE(outcome.fitted);
  const std::vector<uint32_t> match = words(engine->match_j, 300);
  EXPECT_EQ(match[0], kNone);
  EXPECT_EQ(match[1], kNone);
  uint32_t planted = 0;
  for (uint32_t i = 2; i < 300; ++i) {
    EXPECT_TRUE(match[i] == kNone || match[i] >= 2) << "partner in a level of two keypoints";
    planted += match[i] == s.near[i] && s.near[i] >= 2;
  }
  EXPECT_GT(planted, 250u);
  const double truth[9] = {map[0], map[1], map[2], map[3], map[4], map[5], 0, 0, 1};
  EXPECT_LT(test::meanCornerError(outcome.H, truth, 256, 256), 0.5);
}

}  // namespace
}  // namespace pm
