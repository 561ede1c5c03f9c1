/*
 * Fits a pose to the correspondences pooled between side A's and side B's keypoints, then
 * publishes it: the fit goes to the `affine` buffer and each A slot's partner, or kNoPartner, goes
 * to `match_j`. With the lofsc method the GPU draws and counts FSC trials (zero_pack, pack_corr,
 * the counting passes, fsc_reduce), and the host reads the winner back and refits it as an affine
 * map. Any other method runs the host's robust fit. Both results are tightened and then paired
 * greedily. `cachedFit` mirrors `affine`: storeFit and readFit set `cachedFitValid`, and each
 * dispatch that binds `affine` for a write clears it.
 */
#include "features/fit/fsc.h"

#include <algorithm>
#include <cmath>

#include "features/detect.h"
#include "features/solvers.h"
#include "image/engine.h"

namespace pm {
namespace {

// Marks an A slot in `match_j` that has no partner within the fit's reach.
constexpr uint32_t kNoPartner = 0xFFFFFFFFu;
constexpr double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
// Refits at the tightest distance until the pairs within it stop changing.
constexpr int kTightestRefits = 4;

// One pooled correspondence as `corr` holds it.
struct CorrRecord {
  uint32_t q;  // A slot
  uint32_t d;  // B slot
};
static_assert(sizeof(CorrRecord) == 8);

// Rounds up, with at least one group: n = 130 in groups of 64 gives 3, and n = 0 still gives 1.
uint32_t groupsOf(uint64_t n, uint32_t size) {
  return uint32_t(std::max<uint64_t>((n + size - 1) / size, 1));
}

// Kernels that read no Params bind no uniform block.
void dispatchBare(Engine& engine, std::string_view entry, WorkgroupCounts groups,
                  std::initializer_list<KernelBinding> bindings) {
  dispatchWithUniform(*engine.gpu, glsPipeline(engine, entry, false), groups, nullptr, 0,
                      bindings);
}

// pack_fsc or pack_corr for n pairs and the Params' n_trials: both pack and
// draw through the same functions, which read the slice's matches or the pool.
void dispatchPackAndDraw(Engine& engine, std::string_view entry, uint32_t n) {
  // One invocation for each pair or each trial, whichever is more: 50 pairs with 1000 trials give
  // 1000 invocations, so 16 workgroups.
  const uint32_t invocations = std::max(n, std::min(engine.params.n_trials, kMaxFscTrials));
  dispatchGls(engine, entry, false, engine.params, {groupsOf(invocations, 64), 1, 1},
              {bindBuffer(7, engine.kps), bindBuffer(9, engine.counters),
               bindBuffer(12, engine.kps_b), bindBuffer(14, engine.match_j),
               bindBuffer(15, engine.trials), bindBuffer(28, engine.corr),
               bindBuffer(30, engine.fsc_xy), bindBuffer(33, engine.fsc_list),
               bindBuffer(39, engine.fsc_pre)});
}

// The counting passes (fsc_pretest, then fsc_trial, unless others are named)
// for the Params' n_trials: a counting workgroup for every kFscGroup drawn
// trials, as the reductions expect.
void dispatchFscCount(Engine& engine,
                      std::initializer_list<std::string_view> passes = {"fsc_pretest",
                                                                       "fsc_trial"}) {
  // Each pass uses the same count of trials, capped at kMaxFscTrials as the trial buffers are
  // sized.
  const uint32_t trials = std::min(engine.params.n_trials, kMaxFscTrials);
  // Every pass counts through one function, which reads either list and
  // either set of pairs.
  const WorkgroupCounts groups{groupsOf(trials, kFscGroup), 1, 1};
  for (const std::string_view entry : passes) {
    dispatchGls(engine, entry, false, engine.params, groups,
                {bindBuffer(9, engine.counters), bindBuffer(15, engine.trials),
                 bindBuffer(30, engine.fsc_xy), bindBuffer(33, engine.fsc_list),
                 bindBuffer(38, engine.fsc_keep), bindBuffer(39, engine.fsc_pre)});
  }
}

RobustOptions robustOptions(const Engine& engine, const FitOptions& options, uint32_t trials) {
  RobustOptions robust;
  // Params keeps the squared distance; the robust fit takes the distance itself.
  robust.threshold = std::sqrt(double(engine.params.inlier2));
  robust.scale_lo = double(engine.params.scale_lo);
  robust.scale_hi = double(engine.params.scale_hi);
  robust.limits = options.limits;
  robust.check = options.check;
  robust.max_iterations = int32_t(std::min(trials, kMaxRobustIterations));
  robust.seed = engine.params.seed;
  robust.magsac = options.method == MatchMethod::magsac;
  // A lofsc fit is always affine, whatever the homography option says.
  robust.homography = options.homography && options.method != MatchMethod::lofsc;
  return robust;
}

}  // namespace

// 10 requested trials become 32, and 10^6 become kMaxFscTrials.
uint32_t fscTrialCount(uint32_t n_trials) { return std::clamp(n_trials, 32u, kMaxFscTrials); }

bool usableInlierDistance(double inlierPx) {
  // Params stores the square as a float, so a distance whose square overflows a float is refused:
  // 1e20 px squares to infinity.
  return inlierPx > 0 && std::isfinite(float(inlierPx * inlierPx));
}

uint32_t minimalPairs(const FitOptions& options) {
  // The size of a minimal sample: 4 pairs for a homography, 3 for an affine map, and always 3 for
  // lofsc.
  return options.homography && options.method != MatchMethod::lofsc ? 4 : 3;
}

bool supportedFit(const double H[9], uint32_t inliers, const FitOptions& options) {
  // The inliers must exceed the minimal sample: an affine fit with 4 partners is supported, one
  // with 3 is not.
  return std::all_of(H, H + 9, [](double v) { return std::isfinite(v); }) &&
         inliers > minimalPairs(options);
}

// The six arrays grow together, so index i names the same pair in each.
void PairPoints::add(uint32_t slotA, uint32_t slotB, double x, double y, double u, double v) {
  a.push_back(slotA);
  b.push_back(slotB);
  sourceX.push_back(x);
  sourceY.push_back(y);
  targetX.push_back(u);
  targetY.push_back(v);
}

PairSet PairPoints::view() const {
  return PairSet{sourceX.data(), sourceY.data(), targetX.data(), targetY.data(), size()};
}

uint32_t countInliers(const double H[9], const PairPoints& pairs, double inlier2) {
  std::vector<double> errors(pairs.size());
  transferErrors(H, pairs.view(), errors.data());
  // Strictly below: a pair exactly at the distance is no inlier.
  return uint32_t(std::count_if(errors.begin(), errors.end(), [&](double e) { return e < inlier2; }));
}

namespace {

// The pairs whose squared transfer error under H is below `distance2`, as the
// solvers' point lists; false when fewer than `least` are.
bool pairsWithin(const double H[9], const PairPoints& pairs, double distance2, size_t least,
                 std::vector<double>& source, std::vector<double>& target) {
  std::vector<double> errors(pairs.size());
  transferErrors(H, pairs.view(), errors.data());
  source.clear();
  target.clear();
  for (size_t i = 0; i < pairs.size(); ++i) {
    // The negated test also drops NaN errors, which no `<` comparison accepts.
    if (!(errors[i] < distance2)) continue;
    source.insert(source.end(), {pairs.sourceX[i], pairs.sourceY[i]});
    target.insert(target.end(), {pairs.targetX[i], pairs.targetY[i]});
  }
  // Two coordinates per pair, so the pair count is half the list's length.
  return source.size() / 2 >= least;
}

bool finitePose(const double H[9]) {
  return std::all_of(H, H + 9, [](double v) { return std::isfinite(v); });
}

// The model of a fit through the listed points: a homography or an affine map.
void fitModel(const std::vector<double>& source, const std::vector<double>& target,
              bool homography, double H[9]) {
  if (homography) {
    homographyDlt(source.data(), source.size() / 2, target.data(), nullptr, H);
  } else {
    affineLsq(source.data(), source.size() / 2, target.data(), nullptr, H);
  }
}

}  // namespace

// Each round quarters the squared distance, down to tightest2, and refits to the pairs within it.
// It stops when fewer than `least` pairs remain, when a refit is not finite, when the refit equals
// H at the tightest distance, or after kTightestRefits rounds there. With inlier2 = 16 and
// tightest2 = 0.25 the distances are 4, 1 and then 0.25 up to four times. H keeps the last finite
// refit.
void tightenFit(const PairPoints& pairs, double inlier2, bool homography, double H[9]) {
  // Quartering an infinite distance would never reach the tightest one.
  if (!std::isfinite(inlier2)) return;
  const double tightest2 = std::min(inlier2, kKeypointPrecisionPx * kKeypointPrecisionPx);
  // A tight fit needs twice a minimal sample, so that no handful of pairs decides it.
  const size_t least = homography ? 8 : 6;
  std::vector<double> source, target;
  double distance2 = inlier2;
  int refitsAtTightest = 0;
  while (refitsAtTightest < kTightestRefits) {
    distance2 = std::max(distance2 / 4, tightest2);
    if (distance2 == tightest2) ++refitsAtTightest;
    if (!pairsWithin(H, pairs, distance2, least, source, target)) return;
    double refit[9];
    fitModel(source, target, homography, refit);
    if (!finitePose(refit)) return;
    // Exact equality: the pairs within the distance no longer move the fit.
    const bool settled = std::equal(refit, refit + 9, H);
    std::copy(refit, refit + 9, H);
    if (settled && distance2 == tightest2) return;
  }
}

void refitAffine(const double fsc[9], const PairPoints& pairs, double inlier2, double scaleLo,
                 double scaleHi, double H[9]) {
  std::vector<double> source, target;
  // Fewer than 3 pairs within the winner's distance leave the FSC winner itself.
  if (!pairsWithin(fsc, pairs, inlier2, 3, source, target)) {
    std::copy(fsc, fsc + 9, H);
    return;
  }
  fitModel(source, target, false, H);
  tightenFit(pairs, inlier2, false, H);
  // The range of fsc_hyps: an orientation-keeping map of plausible scale.
  const double det = H[0] * H[4] - H[1] * H[3];
  // A reflection (det <= 0) or a scale outside [scaleLo, scaleHi] falls back to the winner: det 4
  // means scale 2.
  if (!(det > 0 && std::sqrt(det) >= scaleLo && std::sqrt(det) <= scaleHi)) std::copy(fsc, fsc + 9, H);
}

// Pairs are taken in ascending error, and the stable sort keeps pool order among ties. Each A slot
// takes its first pair below inlier2, so later pairs for that slot are skipped. `partners` has at
// least one entry even when countA is 0.
uint32_t assignPartners(const double H[9], const PairPoints& pairs, double inlier2,
                        uint32_t countA, std::vector<uint32_t>& partners) {
  std::vector<double> errors(pairs.size());
  transferErrors(H, pairs.view(), errors.data());
  std::vector<uint32_t> order(pairs.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t x, uint32_t y) { return errors[x] < errors[y]; });
  partners.assign(std::max<uint32_t>(countA, 1), kNoPartner);
  uint32_t assigned = 0;
  for (uint32_t i : order) {
    // Sorted order lets the first error at or beyond the distance end the scan.
    if (!(errors[i] < inlier2)) break;
    const uint32_t slot = pairs.a[i];
    if (slot >= countA || partners[slot] != kNoPartner) continue;
    partners[slot] = pairs.b[i];
    ++assigned;
  }
  return assigned;
}

// Reads the winner's nine floats from `affine` and its count from the counters' word at byte 4, in
// one sync.
Error readFscWinner(Engine& engine, double H[9], uint32_t& count) {
  Gpu& gpu = *engine.gpu;
  engine.fitWords.assign(9, 0.0f);
  uint32_t best = 0;
  gpu.readBack(engine.affine.slot, 0, engine.fitWords.data(), 36);
  gpu.readBack(engine.counters.slot, 4, &best, 4);
  if (Error error = gpu.sync(); error != Error::Ok) return error;
  for (int i = 0; i < 9; ++i) H[i] = double(engine.fitWords[i]);
  count = best;
  return Error::Ok;
}

// Clears the pack counters first, then packs and draws, then runs both counting passes; the
// reduction to a winner is left to dispatchFscReduce.
void fscDraw(Engine& engine, uint32_t n, uint32_t trials) {
  engine.params.n_trials = std::min(trials, kMaxFscTrials);
  dispatchBare(engine, "zero_pack", {1, 1, 1}, {bindBuffer(9, engine.counters)});
  dispatchPackAndDraw(engine, "pack_fsc", n);
  dispatchFscCount(engine);
}

// Packs onto the counters as they stand (no zero_pack) and counts in the one combined pass.
// fsc_keep_corr then binds `affine` and appends to `corr`, so the cached fit can no longer be
// trusted.
void recordLevelPairFsc(Engine& engine, uint32_t n, uint32_t trials) {
  engine.params.n_trials = std::min(trials, kMaxFscTrials);
  dispatchPackAndDraw(engine, "pack_fsc", n);
  dispatchFscCount(engine, {"fsc_pretest_trial"});
  dispatchGls(engine, "fsc_keep_corr", false, engine.params, {groupsOf(n, 64), 1, 1},
              {bindBuffer(7, engine.kps), bindBuffer(9, engine.counters),
               bindBuffer(12, engine.kps_b), bindBuffer(14, engine.match_j),
               bindBuffer(15, engine.trials), bindBuffer(16, engine.affine),
               bindBuffer(28, engine.corr)});
  engine.cachedFitValid = false;
}

void dispatchFscReduce(Engine& engine) {
  dispatchGls(engine, "fsc_reduce", false, engine.params, {1, 1, 1},
              {bindBuffer(9, engine.counters), bindBuffer(15, engine.trials),
               bindBuffer(16, engine.affine)});
  // fsc_reduce writes the winner into `affine`, so the cache is stale until readFit or storeFit.
  engine.cachedFitValid = false;
}

void dispatchKeepCorr(Engine& engine, uint32_t n) {
  dispatchGls(engine, "keep_corr", false, engine.params, {groupsOf(n, 64), 1, 1},
              {bindBuffer(7, engine.kps), bindBuffer(9, engine.counters),
               bindBuffer(12, engine.kps_b), bindBuffer(14, engine.match_j),
               bindBuffer(16, engine.affine), bindBuffer(28, engine.corr)});
}

Error reservePool(Engine& engine, uint64_t appends) {
  // Never less than kMaxCorrespondences records, so a later fit can store a full pool.
  const uint64_t records = std::max<uint64_t>(appends, kMaxCorrespondences);
  return growBindableBuffer(*engine.gpu, records * sizeof(CorrRecord), engine.corr);
}

void storeFit(Engine& engine, const double H[9]) {
  for (int i = 0; i < 9; ++i) engine.cachedFit[i] = float(H[i]);
  // Stored as floats, the form readFit reads back, so cache and buffer agree.
  engine.gpu->upload(engine.affine.slot, engine.cachedFit, sizeof engine.cachedFit);
  engine.cachedFitValid = true;
}

Error readFit(Engine& engine, double H[9]) {
  // A GPU read happens only when a dispatch has written `affine` since the last store or read.
  if (!engine.cachedFitValid) {
    engine.fitWords.assign(9, 0.0f);
    engine.gpu->readBack(engine.affine.slot, 0, engine.fitWords.data(), 36);
    if (Error error = engine.gpu->sync(); error != Error::Ok) return error;
    std::copy(engine.fitWords.begin(), engine.fitWords.end(), engine.cachedFit);
    engine.cachedFitValid = true;
  }
  for (int i = 0; i < 9; ++i) H[i] = double(engine.cachedFit[i]);
  return Error::Ok;
}

Error fitCorrespondences(Engine& engine, uint32_t countA, uint32_t countB,
                         const FitOptions& options, uint32_t trials, CorrespondenceFit& fit) {
  Gpu& gpu = *engine.gpu;
  fit = CorrespondenceFit{};
  trials = std::min(trials, kMaxFscTrials);
  countA = std::min(countA, kMaxCorrespondences);
  countB = std::min(countB, kMaxCorrespondences);
  uint32_t head[4] = {};
  // Word 3 of the counters holds the number of pool appends.
  gpu.readBack(engine.counters.slot, 0, head, sizeof head);
  if (Error error = gpu.sync(); error != Error::Ok) return error;
  // The pool holds every append when it was reserved for the match (reservePool).
  const uint32_t stored = uint32_t(std::min<uint64_t>(head[3], engine.corr.size / sizeof(CorrRecord)));
  std::vector<CorrRecord> pool(stored);
  std::vector<Kp> a(countA), b(countB);
  if (stored > 0) gpu.readBack(engine.corr.slot, 0, pool.data(), pool.size() * sizeof(CorrRecord));
  if (countA > 0) gpu.readBack(engine.kps.slot, 0, a.data(), a.size() * sizeof(Kp));
  if (countB > 0) gpu.readBack(engine.kps_b.slot, 0, b.data(), b.size() * sizeof(Kp));
  if (Error error = gpu.sync(); error != Error::Ok) return error;

  // Sorted, the pool no longer depends on the order of the atomic appends; a
  // pool beyond what a fit takes keeps its first pairs in that order.
  std::vector<CorrRecord> kept;
  for (const CorrRecord& c : pool) {
    // Records whose slots lie beyond the clamped keypoint counts are dropped before sorting.
    if (c.q < countA && c.d < countB) kept.push_back(c);
  }
  std::sort(kept.begin(), kept.end(), [](const CorrRecord& x, const CorrRecord& y) {
    return x.q != y.q ? x.q < y.q : x.d < y.d;
  });
  if (kept.size() > kMaxCorrespondences) kept.resize(kMaxCorrespondences);
  // Reports the appends, capped at kMaxCorrespondences, not the pairs kept after filtering.
  engine.pooledCorrespondences = uint32_t(std::min<uint64_t>(head[3], kMaxCorrespondences));
  fit.pooled = engine.pooledCorrespondences;

  std::vector<uint32_t> partners;
  const double inlier2 = double(engine.params.inlier2);
  double H[9];
  std::copy(kIdentity, kIdentity + 9, H);
  bool fitted = false;
  // Fewer than 3 pairs leave the identity, unfitted, and no partners.
  if (kept.size() >= 3) {
    // The sorted pool goes back to `corr`, so pack_corr draws from the same order as the host's
    // pairs.
    gpu.upload(engine.corr.slot, kept.data(), kept.size() * sizeof(CorrRecord));
    PairPoints pairs;
    for (const CorrRecord& c : kept) pairs.add(c.q, c.d, a[c.q].x, a[c.q].y, b[c.d].x, b[c.d].y);
    if (options.method == MatchMethod::lofsc) {
      Params& p = engine.params;
      // The query list is the pool itself, read from its start.
      p.n_query = uint32_t(kept.size());
      p.n_db = countB;
      p.q_offset = 0;
      p.db_offset = 0;
      p.n_trials = trials;
      dispatchBare(engine, "zero_pack", {1, 1, 1}, {bindBuffer(9, engine.counters)});
      dispatchPackAndDraw(engine, "pack_corr", uint32_t(kept.size()));
      dispatchFscCount(engine);
      dispatchFscReduce(engine);
      double winner[9];
      uint32_t best = 0;
      if (Error error = readFscWinner(engine, winner, best); error != Error::Ok) return error;
      refitAffine(winner, pairs, inlier2, double(p.scale_lo), double(p.scale_hi), H);
      // The winner counts as a fit only when its trial scored some count.
      fitted = best > 0;
    } else {
      const RobustResult robust = fitPairsRobustly(engine, pairs, nullptr, options, trials);
      if (robust.error != Error::Ok) return robust.error;
      std::copy(robust.H, robust.H + 9, H);
      fitted = robust.fitted;
    }
    fit.partners = assignPartners(H, pairs, inlier2, countA, partners);
    // A fit that is not finite, or whose partners do not exceed a minimal sample, is refused.
    fit.fitted = fitted && supportedFit(H, fit.partners, options);
  }
  if (!fit.fitted) {
    // No pose, so no partners within its reach.
    partners.assign(std::max<uint32_t>(countA, 1), kNoPartner);
    fit.partners = 0;
  }
  // Both the partners and the pose are always uploaded, even when they are all kNoPartner and the
  // identity.
  gpu.upload(engine.match_j.slot, partners.data(), partners.size() * sizeof(uint32_t));
  storeFit(engine, H);
  return Error::Ok;
}

RobustResult fitPairsRobustly(const Engine& engine, const PairPoints& pairs, const double* scores,
                              const FitOptions& options, uint32_t trials) {
  const RobustOptions robust = robustOptions(engine, options, trials);
  // Scores are passed as one per pair, or none at all.
  RobustResult result = robustFit(pairs.view(), scores, scores ? pairs.size() : 0, robust);
  if (result.error != Error::Ok || !result.fitted) return result;
  const double inlier2 = double(engine.params.inlier2);
  // The robust result is tightened, and its inliers are recounted at the full inlier2 under the
  // tightened pose.
  tightenFit(pairs, inlier2, robust.homography, result.H);
  result.inliers = countInliers(result.H, pairs, inlier2);
  return result;
}

}  // namespace pm
