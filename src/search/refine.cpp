/*
 * Refines a batch of poses by alternating two batched GPU passes per round, a gradient pass and a
 * trial-scoring pass, over the candidates still moving. Candidates live in one vector kept in
 * input order, and the live list holds their indices. Each round gets each live pose's score,
 * gradient and optional Gauss-Newton matrix, builds trials with addTrial along the unit ascent
 * direction and along the clamped Gauss-Newton step, and scores them all together. Each trial
 * carries its candidate's index back, so a candidate can adopt any trial that beats its score.
 * Candidates that adopt none leave the live list.
 */
#include "search/refine.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "climb/lie.h"
#include "score/gradient.h"
#include "search/batch_score.h"

namespace pm {
namespace {

constexpr double kGaussNewtonFactors[] = {0.5, 1, 2, 4, 8};
// The longest tangent step a Gauss-Newton trial takes.
constexpr double kMaxGaussNewtonStep = 0.25;

// A trial pose tagged with the candidate it came from, so the batched scores can be routed back to
// that candidate.
struct Trial {
  uint64_t candidate = 0;
  double H[9] = {};
};

// Multiplies the first kTangentSize entries of `step` by `length` and composes that tangent vector
// onto `pose` in the group's coordinates.
void addTrial(std::vector<Trial>& trials, uint64_t candidate, const double pose[9],
              const double* step, double length, PoseGroup group, double width, double height) {
  double x[kTangentSize] = {};
  for (uint32_t i = 0; i < kTangentSize; ++i) x[i] = length * step[i];
  Trial trial;
  trial.candidate = candidate;
  composeN(trial.H, pose, x, group, width, height);
  trials.push_back(trial);
}

}  // namespace

Error refineBatch(ScoreContext& context, const double* poses, uint64_t n, uint32_t rounds,
                  PoseGroup group, double width, double height, const double* ladder,
                  uint32_t ladderCount, const std::atomic<uint8_t>& cancel,
                  std::vector<RefineCandidate>& out, const RoundHooks* hooks) {
  // Cleared first, so every early error return below leaves `out` empty; it is filled only by the
  // final move.
  out.clear();
  // The round counter is compared with the limit after a round: 0 rounds would
  // never stop.
  rounds = std::max(rounds, 1u);
  const uint32_t nk = parameterCount(group);
  std::vector<RefineCandidate> candidates(n);
  for (uint64_t c = 0; c < n; ++c) {
    std::memcpy(candidates[c].H, poses + 9 * c, sizeof candidates[c].H);
    // A candidate keeps this −∞ only when the run is cancelled before its first gradient pass.
    candidates[c].score = -std::numeric_limits<double>::infinity();
  }
  // Indices into `candidates` of those still moving; erase_if keeps their order.
  std::vector<uint64_t> live(n);
  for (uint64_t c = 0; c < n; ++c) live[c] = c;
  std::vector<double> livePoses;
  std::vector<GradientRecord> records;
  std::vector<Trial> trials;
  std::vector<double> trialPoses, trialScores;
  std::vector<uint8_t> moved(n);

  for (uint32_t round = 0; round < rounds; ++round) {
    if (cancel.load() != 0 || live.empty()) break;
    livePoses.resize(9 * live.size());
    for (size_t i = 0; i < live.size(); ++i) {
      std::memcpy(livePoses.data() + 9 * i, candidates[live[i]].H, 9 * sizeof(double));
    }
    const MomentsOptions forward = bindFfdForward(context);
    MomentsOptions inverse;
    const bool symmetric = context.options.symmetric != 0;
    if (symmetric) inverse = bindFfdInverse(context);
    records.assign(live.size(), GradientRecord{});
    // records[i] belongs to live[i]; an error returns at once with `out` still empty.
    if (Error e = poseGradient(context, livePoses.data(), live.size(), group, true, forward,
                               symmetric ? &inverse : nullptr, records.data(), true);
        e != Error::Ok) {
      return e;
    }

    trials.clear();
    for (size_t i = 0; i < live.size(); ++i) {
      RefineCandidate& candidate = candidates[live[i]];
      const GradientRecord& record = records[i];
      // The freshly measured score replaces the last trial score, so this round's trials must beat
      // it.
      candidate.score = record.score;
      const AscentDirection direction = ascentDirection(record.gradient, nk);
      // A near-zero gradient adds no line-search trials, but the candidate can still move by
      // Gauss-Newton.
      if (direction.norm > 1e-12) {
        for (uint32_t l = 0; l < ladderCount; ++l) {
          addTrial(trials, live[i], candidate.H, direction.d, ladder[l], group, width, height);
        }
      }
      double delta[8];
      if (!record.hasMatrix || !gaussNewtonStep(record.matrix, record.gradient, nk, delta)) {
        continue;
      }
      const double length = scaledNorm(delta, nk);
      for (double mu : kGaussNewtonFactors) {
        // When the step's length is 0, every factor passes the test, so no division by zero
        // happens.
        const double t = length * mu <= kMaxGaussNewtonStep ? mu : kMaxGaussNewtonStep / length;
        addTrial(trials, live[i], candidate.H, delta, t, group, width, height);
      }
    }
    // With no trial from any candidate nothing can move, so the scores from this gradient pass are
    // final.
    if (trials.empty()) break;

    trialPoses.resize(9 * trials.size());
    trialScores.assign(trials.size(), 0.0);
    for (size_t t = 0; t < trials.size(); ++t) {
      std::memcpy(trialPoses.data() + 9 * t, trials[t].H, 9 * sizeof(double));
    }
    if (Error e = scoreBatch(context, trialPoses.data(), trials.size(), nullptr, 0,
                             trialScores.data());
        e != Error::Ok) {
      return e;
    }
    std::fill(moved.begin(), moved.end(), 0);
    // Trials are visited in order, and each improving one is adopted; a later trial of the same
    // candidate must beat the score already adopted.
    for (size_t t = 0; t < trials.size(); ++t) {
      RefineCandidate& candidate = candidates[trials[t].candidate];
      if (!improves(trialScores[t], candidate.score)) continue;
      std::memcpy(candidate.H, trials[t].H, sizeof candidate.H);
      candidate.score = trialScores[t];
      moved[trials[t].candidate] = 1;
    }
    // A candidate with no improving trial leaves for good, keeping its last pose and score.
    std::erase_if(live, [&](uint64_t c) { return !moved[c]; });
    // The hook gets the 1-based number of finished rounds and the live count.
    if (hooks && hooks->afterRound) hooks->afterRound(round + 1, live.size());
  }
  out = std::move(candidates);
  return Error::Ok;
}

}  // namespace pm
