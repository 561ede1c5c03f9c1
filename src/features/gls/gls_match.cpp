/*
 * Matches side A's keypoints against side B's on the GPU and fits a pose, either over all
 * keypoints at once or per pair of pyramid levels. matchAndFit resets the slices in Params, the
 * counters and match_j, then takes one of two paths. The global path runs one screened search and
 * refits on the host after a read-back. The per-level path records a search and an FSC for each
 * level pair, pools their inliers, then fits the pool. matchScreened sizes the candidate buffer
 * from screenedGrid and records a first pass, then a pick pass. Params is shared state: every
 * dispatch reads its slices, grid sizes and seed from it.
 */
#include "features/gls/gls_match.h"

#include <algorithm>
#include <cmath>

#include "image/engine.h"

namespace pm {
namespace {

// The value clearMatches writes for every query of match_j, so a query the pick leaves alone reads
// as unmatched.
constexpr uint32_t kNoMatch = 0xFFFFFFFFu;
// Queries and entries per first-pass block.
constexpr uint32_t kBlock = 64;
// Candidate records the first pass aims at for one direction.
constexpr uint32_t kCandidateRecords = 1u << 21;
// Rounds the quotient up, e.g. ceilDiv(130, 64) = 3.
uint32_t ceilDiv(uint32_t n, uint32_t d) { return (n + d - 1) / d; }

void dispatchMatcher(Engine& engine, const MatcherPipeline& pipeline, std::string_view entry,
                     WorkgroupCounts groups, std::initializer_list<KernelBinding> bindings) {
  // An empty MatcherPipeline falls back to the Engine's own build of the kernel.
  const uint32_t id = pipeline ? pipeline(entry) : glsPipeline(engine, entry, false);
  // The whole Params struct is the uniform, so a kernel sees every Params field as it stands when
  // this is recorded.
  dispatchWithUniform(*engine.gpu, id, groups, &engine.params, sizeof engine.params, bindings);
}

// The keypoints of a level that lie within the side's count.
uint32_t levelCount(const LevelRecord& level, uint32_t count) {
  // Clamps a level to the side's count, e.g. first 100, count 50 and side count 120 give 20; a
  // level starting at or past the count gives 0.
  return level.first < count ? std::min(level.count, count - level.first) : 0;
}

// The nearest neighbours of the Params slices, mutual ones only when asked.
Error matchSlices(Engine& engine, bool mutual) {
  if (Error error = matchScreened(engine, MatchDirection::forward); error != Error::Ok) {
    return error;
  }
  // The reverse search into match_rev runs only for mutual matching; keep_mutual then drops
  // forward matches it does not return.
  if (!mutual) return Error::Ok;
  if (Error error = matchScreened(engine, MatchDirection::reverse); error != Error::Ok) {
    return error;
  }
  // Must come after both searches, since it reads match_j and match_rev.
  recordKeepMutual(engine);
  return Error::Ok;
}

// What a global fit reads back: both sides' keypoints and the forward matches.
struct GlobalMatches {
  std::vector<Kp> a, b;
  std::vector<uint32_t> match;
  PairPoints pairs;  // the live queries with a live match, in query order
};

Error readGlobalMatches(Engine& engine, uint32_t countA, uint32_t countB, GlobalMatches& out) {
  Gpu& gpu = *engine.gpu;
  out.a.resize(countA);
  out.b.resize(countB);
  out.match.resize(countA);
  gpu.readBack(engine.kps.slot, 0, out.a.data(), countA * sizeof(Kp));
  gpu.readBack(engine.kps_b.slot, 0, out.b.data(), countB * sizeof(Kp));
  gpu.readBack(engine.match_j.slot, 0, out.match.data(), countA * sizeof(uint32_t));
  // The keypoints and matches are only valid after this sync.
  if (Error error = gpu.sync(); error != Error::Ok) return error;
  for (uint32_t q = 0; q < countA; ++q) {
    const uint32_t j = out.match[q];
    // Keeps a pair only when the match index is inside side B and both scores are positive; a NaN
    // score also fails !(score > 0).
    if (j >= countB || !(out.a[q].score > 0) || !(out.b[j].score > 0)) continue;
    out.pairs.add(q, j, out.a[q].x, out.a[q].y, out.b[j].x, out.b[j].y);
  }
  return Error::Ok;
}

// Global lofsc: the FSC over every match, refitted on the host.
Error fitGlobalLofsc(Engine& engine, uint32_t countA, uint32_t countB,
                     const GlsMatchOptions& options, GlsMatchOutcome& outcome) {
  fscDraw(engine, countA, options.trials);
  dispatchFscReduce(engine);
  double winner[9];
  uint32_t best = 0;
  // The FSC winner arrives as 9 values with its support in `best`.
  if (Error error = readFscWinner(engine, winner, best); error != Error::Ok) return error;
  GlobalMatches matches;
  if (Error error = readGlobalMatches(engine, countA, countB, matches); error != Error::Ok) {
    return error;
  }
  outcome.correspondences = uint32_t(matches.pairs.size());
  std::copy(winner, winner + 9, outcome.H);
  // Below 3 pairs the FSC winner stands unrefined, with inliers 0 and fitted false.
  if (matches.pairs.size() < 3) return Error::Ok;
  // Floored at 1e-8 so a zero inlier2 still gives a positive threshold.
  const double threshold = std::max(double(engine.params.inlier2), 1e-8);
  refitAffine(winner, matches.pairs, threshold, double(engine.params.scale_lo),
              double(engine.params.scale_hi), outcome.H);
  outcome.inliers = countInliers(outcome.H, matches.pairs, threshold);
  // A fit also needs nonzero FSC support, not only supportedFit.
  outcome.fitted = best > 0 && supportedFit(outcome.H, outcome.inliers, options.fit);
  storeFit(engine, outcome.H);
  // outcome.H is replaced by the value read back from the stored fit, so it carries the storage's
  // precision.
  return readFit(engine, outcome.H);
}

// Global prosac or magsac: every match, sampled in the order of its descriptor
// similarity.
Error fitGlobalRobust(Engine& engine, uint32_t countA, uint32_t countB,
                      const GlsMatchOptions& options, GlsMatchOutcome& outcome) {
  GlobalMatches matches;
  std::vector<float> desA, desB;
  const uint64_t dim = engine.desDim;
  desA.resize(countA * dim);
  desB.resize(countB * dim);
  // desA and desB are read only after readGlobalMatches has synced the GPU.
  engine.gpu->readBack(engine.des.slot, 0, desA.data(), desA.size() * sizeof(float));
  engine.gpu->readBack(engine.des_b.slot, 0, desB.data(), desB.size() * sizeof(float));
  if (Error error = readGlobalMatches(engine, countA, countB, matches); error != Error::Ok) {
    return error;
  }
  // Scores follow the pairs' query order; fitPairsRobustly gets them as the ordering for its
  // sampling.
  std::vector<double> scores(matches.pairs.size());
  for (size_t k = 0; k < scores.size(); ++k) {
    scores[k] = descriptorSimilarity(&desA[matches.pairs.a[k] * dim],
                                     &desB[matches.pairs.b[k] * dim], uint32_t(dim));
  }
  outcome.correspondences = uint32_t(matches.pairs.size());
  const RobustResult robust =
      fitPairsRobustly(engine, matches.pairs, scores.data(), options.fit, options.trials);
  if (robust.error != Error::Ok) return robust.error;
  outcome.inliers = robust.inliers;
  outcome.fitted = robust.fitted && supportedFit(robust.H, robust.inliers, options.fit);
  storeFit(engine, robust.H);
  return readFit(engine, outcome.H);
}

Error matchGlobally(Engine& engine, uint32_t countA, uint32_t countB,
                    const GlsMatchOptions& options, GlsMatchOutcome& outcome) {
  // With an empty side no search is recorded, and match_j keeps the kNoMatch values from
  // clearMatches.
  if (countA > 0 && countB > 0) {
    if (Error error = matchSlices(engine, options.mutual); error != Error::Ok) return error;
  }
  if (options.fit.method != MatchMethod::lofsc) {
    return fitGlobalRobust(engine, countA, countB, options, outcome);
  }
  // lofsc needs at least 3 keypoints on each side; otherwise the identity H set by matchAndFit is
  // stored.
  if (countA < 3 || countB < 3) {
    storeFit(engine, outcome.H);
    return Error::Ok;
  }
  return fitGlobalLofsc(engine, countA, countB, options, outcome);
}

// Every pair of levels with at least 3 keypoints each, A's levels outside: the
// matches, their FSC and the pooling of its inliers, recorded in one stream.
Error matchLevelPairs(Engine& engine, uint32_t countA, uint32_t countB,
                      const GlsMatchOptions& options, const std::vector<LevelRecord>& levelsA,
                      const std::vector<LevelRecord>& levelsB) {
  Params& p = engine.params;
  // Pair k gets seed seed0 + k * kPairSeedStep, so each pair's FSC draws differ but repeat from
  // run to run.
  const uint32_t seed0 = p.seed;
  uint32_t pairs = 0;
  for (const LevelRecord& levelA : levelsA) {
    const uint32_t na = levelCount(levelA, countA);
    if (na < 3) continue;
    for (const LevelRecord& levelB : levelsB) {
      const uint32_t nb = levelCount(levelB, countB);
      if (nb < 3) continue;
      // Points the searches at this pair's slices; matchScreened and the FSC read them from
      // Params.
      p.n_query = na;
      p.q_offset = levelA.first;
      p.n_db = nb;
      p.db_offset = levelB.first;
      p.seed = pairs * kPairSeedStep + seed0;
      if (Error error = matchSlices(engine, options.mutual); error != Error::Ok) return error;
      recordLevelPairFsc(engine, na, options.trials);
      ++pairs;
    }
  }
  // Restores whole-side slices and the seed so later dispatches do not see the last pair.
  p.seed = seed0;
  p.q_offset = 0;
  p.db_offset = 0;
  p.n_query = countA;
  p.n_db = countB;
  return Error::Ok;
}

// Bytes of the candidate records of one direction of the search.
uint64_t candidateBytes(uint32_t q, uint32_t e) {
  const ScreenedGrid grid = screenedGrid(q, e);
  // 16 bytes per record. E.g. q = 1000, e = 5000 gives rows 10 and per 8, so 1000 * 10 * 8 * 16 =
  // 1,280,000 bytes.
  return uint64_t(q) * grid.rows * grid.per * 16;
}

// The largest candidate buffer the searches of a match record.
uint64_t candidateBytesOfMatch(uint32_t countA, uint32_t countB, const GlsMatchOptions& options,
                               const std::vector<LevelRecord>& levelsA,
                               const std::vector<LevelRecord>& levelsB) {
  auto both = [&](uint32_t na, uint32_t nb) {
    const uint64_t forward = candidateBytes(na, nb);
    return options.mutual ? std::max(forward, candidateBytes(nb, na)) : forward;
  };
  // The same condition matchAndFit uses to go global.
  if (!options.perOctave || levelsA.empty() || levelsB.empty()) return both(countA, countB);
  uint64_t bytes = 0;
  for (const LevelRecord& levelA : levelsA) {
    const uint32_t na = levelCount(levelA, countA);
    for (const LevelRecord& levelB : levelsB) {
      const uint32_t nb = levelCount(levelB, countB);
      // Only pairs matchLevelPairs would search count toward the maximum.
      if (na >= 3 && nb >= 3) bytes = std::max(bytes, both(na, nb));
    }
  }
  return bytes;
}

}  // namespace

void clearMatches(Engine& engine) {
  // kMaxCorrespondences entries cover any query count, since matchAndFit caps the counts there.
  const std::vector<uint32_t> unmatched(kMaxCorrespondences, kNoMatch);
  engine.gpu->upload(engine.match_j.slot, unmatched.data(), unmatched.size() * sizeof(uint32_t));
}

Error reserveCandidates(Engine& engine, uint32_t countA, uint32_t countB,
                        const GlsMatchOptions& options, const std::vector<LevelRecord>& levelsA,
                        const std::vector<LevelRecord>& levelsB) {
  // Caps as matchAndFit does, so the sizes reserved are those it will search.
  countA = std::min(countA, kMaxCorrespondences);
  countB = std::min(countB, kMaxCorrespondences);
  const uint64_t bytes = candidateBytesOfMatch(countA, countB, options, levelsA, levelsB);
  // Bytes is 0 when a side is empty or no level pair qualifies; then nothing is grown.
  if (bytes > 0) {
    if (Error error = growBindableBuffer(*engine.gpu, bytes, engine.nn_part); error != Error::Ok) {
      return error;
    }
  }
  // Every level pair pools at most one pair per query.
  uint64_t queries = 0, entryLevels = 0;
  if (options.perOctave) {
    for (const LevelRecord& level : levelsA) {
      if (levelCount(level, countA) >= 3) queries += levelCount(level, countA);
    }
    for (const LevelRecord& level : levelsB) entryLevels += levelCount(level, countB) >= 3;
  }
  return reservePool(engine, queries * entryLevels);
}

uint64_t firstPassWorkgroupBytes(uint32_t nq_kc) {
  // Queries and entries as packed words, and the candidates merged per query
  // from 8 columns.
  return 2ull * kBlock * nq_kc * 4 + uint64_t(kBlock) * 8 * 16;
}

ScreenedGrid screenedGrid(uint32_t q, uint32_t e) {
  ScreenedGrid g;
  if (q == 0 || e == 0) return g;
  // d is the candidate records each query may use within the 2^21 budget.
  const uint32_t d = kCandidateRecords / q;
  // About one chunk per 512 entries, at most 64 and at most d; e = 5000 with q = 1000 gives 10.
  g.chunks = std::max(1u, std::min({(e + 511) >> 9, d, 64u}));
  const uint32_t perChunk = ceilDiv(e, g.chunks);
  g.blocks = ceilDiv(perChunk, kBlock);
  g.nn_chunk = g.blocks * kBlock;
  g.rows = ceilDiv(e, g.nn_chunk);
  // Splits a chunk's blocks further while rows times sub-rows stays within d.
  g.subrows = std::max(1u, std::min(g.blocks, d / g.rows));
  g.nn_sub = ceilDiv(g.blocks, g.subrows) * kBlock;
  // per can fall below subrows when blocks do not split evenly, e.g. 8 blocks in 3 sub-rows give
  // nn_sub 192 and per ceil(512 / 192) = 3.
  g.per = ceilDiv(g.nn_chunk, g.nn_sub);
  return g;
}

Error matchScreened(Engine& engine, MatchDirection direction, MatchPick pick,
                    const MatcherPipeline& pipeline) {
  Params& p = engine.params;
  const bool reverse = direction == MatchDirection::reverse;
  // The reverse search swaps the roles of the two slices.
  const uint32_t q = reverse ? p.n_db : p.n_query;
  const uint32_t e = reverse ? p.n_query : p.n_db;
  if (q == 0 || e == 0) return Error::Ok;
  const ScreenedGrid grid = screenedGrid(q, e);
  // Grows the buffer for each search anyway; reserveCandidates only makes sure this cannot fail
  // partway through a match.
  if (Error error = growBindableBuffer(*engine.gpu, candidateBytes(q, e), engine.nn_part);
      error != Error::Ok) {
    return error;
  }
  // The kernels read the chunk sizes from Params through the uniform.
  p.nn_chunk = grid.nn_chunk;
  p.nn_sub = grid.nn_sub;
  const uint32_t groups = ceilDiv(q, kBlock);
  // First pass: one workgroup per 64 queries along x, one per chunk sub-row along y, writing
  // candidates to nn_part.
  dispatchMatcher(engine, pipeline, reverse ? "match_nnq_rev" : "match_nnq",
                  {groups, grid.rows * grid.per, 1},
                  {bindBuffer(7, engine.kps), bindBuffer(12, engine.kps_b),
                   bindBuffer(20, engine.desq), bindBuffer(21, engine.desq_b),
                   bindBuffer(22, engine.dsc), bindBuffer(31, engine.dsc_b),
                   bindBuffer(29, engine.nn_part)});
  // The pick pass reduces each query's candidates in nn_part to one, with the f32 descriptors
  // bound for re-ranking.
  if (reverse) {
    dispatchMatcher(engine, pipeline, "match_nnq_rev_pick", {groups, 1, 1},
                    {bindBuffer(8, engine.des), bindBuffer(13, engine.des_b),
                     bindBuffer(23, engine.match_rev), bindBuffer(29, engine.nn_part)});
  } else {
    dispatchMatcher(engine, pipeline,
                    pick == MatchPick::ratio ? "match_nnq_pick_ratio" : "match_nnq_pick",
                    {groups, 1, 1},
                    {bindBuffer(7, engine.kps), bindBuffer(8, engine.des),
                     bindBuffer(13, engine.des_b), bindBuffer(14, engine.match_j),
                     bindBuffer(29, engine.nn_part)});
  }
  return Error::Ok;
}

void recordKeepMutual(Engine& engine, const MatcherPipeline& pipeline) {
  // max with 1 keeps the dispatch at one workgroup or more when n_query is 0.
  dispatchMatcher(engine, pipeline, "keep_mutual", {std::max(ceilDiv(engine.params.n_query, kBlock), 1u), 1, 1},
                  {bindBuffer(14, engine.match_j), bindBuffer(23, engine.match_rev)});
}

void recordAppendCorr(Engine& engine, const MatcherPipeline& pipeline) {
  dispatchMatcher(engine, pipeline, "append_corr",
                  {std::max(ceilDiv(engine.params.n_query, kBlock), 1u), 1, 1},
                  {bindBuffer(7, engine.kps), bindBuffer(9, engine.counters),
                   bindBuffer(12, engine.kps_b), bindBuffer(14, engine.match_j),
                   bindBuffer(28, engine.corr)});
}

float descriptorSimilarity(const float* a, const float* b, uint32_t dim) {
  double sum = 0;
  // Each product is rounded in float before it is widened and added.
  for (uint32_t k = 0; k < dim; ++k) sum += double(a[k] * b[k]);
  return float(sum);
}

Error matchAndFit(Engine& engine, uint32_t countA, uint32_t countB, ImageSize a, ImageSize b,
                  const GlsMatchOptions& options, const std::vector<LevelRecord>& levelsA,
                  const std::vector<LevelRecord>& levelsB, GlsMatchOutcome& outcome) {
  Gpu& gpu = *engine.gpu;
  outcome = GlsMatchOutcome{};
  countA = std::min(countA, kMaxCorrespondences);
  countB = std::min(countB, kMaxCorrespondences);
  const uint32_t trials = std::min(options.trials, kMaxFscTrials);
  GlsMatchOptions capped = options;
  capped.trials = trials;
  Params& p = engine.params;
  p.n_query = countA;
  p.n_db = countB;
  p.q_offset = 0;
  p.db_offset = 0;
  p.w = b.w;
  p.h = b.h;
  p.src_w = a.w;
  p.src_h = a.h;
  p.n_trials = trials;
  gpu.clearBuffer(engine.counters);
  engine.pooledCorrespondences = 0;
  clearMatches(engine);

  if (!options.perOctave || levelsA.empty() || levelsB.empty()) {
    return matchGlobally(engine, countA, countB, capped, outcome);
  }
  if (Error error = matchLevelPairs(engine, countA, countB, capped, levelsA, levelsB);
      error != Error::Ok) {
    return error;
  }
  CorrespondenceFit fit;
  if (Error error = fitCorrespondences(engine, countA, countB, capped.fit, trials, fit);
      error != Error::Ok) {
    return error;
  }
  outcome.inliers = fit.partners;
  outcome.correspondences = fit.pooled;
  outcome.fitted = fit.fitted;
  return readFit(engine, outcome.H);
}

}  // namespace pm
