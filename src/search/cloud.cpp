/*
 * Runs the seed-cloud climb. cloudPlan reads the settings into a plan. drawSeeds scatters seeds
 * uniformly in a tangent box around the reference pose, with seed 0 placed on the reference
 * itself. runCloud scores every seed in one batch, then runs up to plan.rounds rounds of
 * cloudRound. Each round takes gradients of the live seeds and tries every rung of a step ladder
 * along the normalised gradient. It keeps each seed's best trial and retires seeds that diverge,
 * go flat or stall. The Cloud struct carries the seeds, their per-seed lattices and the running
 * best, which is written into the aligner and traced to the event log whenever it rises.
 */
#include "search/cloud.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/aligner.h"
#include "core/event_log.h"
#include "core/json_writer.h"
#include "score/gradient.h"
#include "search/batch_score.h"

namespace pm {
namespace {

constexpr double kDefaultHalfWidth = 0.01;
constexpr double kDefaultPerspectiveHalfWidth = 1e-4;
// This is the step length handed to stepLadder when building the plan's ladder.
constexpr double kCloudStepLength = 1.0;
constexpr uint32_t kCloudDefaultSteps = 4;

// A box half-width as set: 0 or not finite stands for the default, anything
// else is at least `floor`.
double halfWidth(double value, double fallback, double floor) {
  // A value of 0 or NaN gives the fallback, such as 0.01 for a translation. Any value below the
  // floor, negative ones included, becomes the floor, so 1e-9 becomes 1e-6.
  if (value == 0 || !std::isfinite(value)) return fallback;
  return std::max(value, floor);
}

double countOr(uint32_t value, uint32_t zeroMeans, uint32_t most) {
  // A value of 0 stands for `zeroMeans`; any other value is capped at `most`.
  return value == 0 ? zeroMeans : std::min(value, most);
}

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

// The cloud in progress.
struct Cloud {
  Cloud(Aligner& a, const CloudPlan& p) : aligner(a), plan(p) {}

  Aligner& aligner;
  const CloudPlan& plan;
  std::vector<CloudSeed> seeds;
  std::vector<float> lattices;  // plan.latticeValues per seed
  double best = kMinusInfinity;
  double bestPose[9] = {};
  std::vector<float> bestLattice;
  // This is the best score last written into the aligner. A round writes and traces only when
  // `best` improves on it.
  double lastWritten = kMinusInfinity;
  uint64_t evaluations = 0;

  // Returns the seed's lattice slice; seeds are laid out contiguously, latticeValues floats each.
  float* latticeOf(uint64_t seed) { return lattices.data() + seed * plan.latticeValues; }

  void takeBest(uint64_t seed) {
    best = seeds[seed].score;
    std::memcpy(bestPose, seeds[seed].H, sizeof bestPose);
    if (plan.latticeValues) {
      // bestLattice must already hold latticeValues floats; runCloud sizes it before the first
      // takeBest.
      std::copy(latticeOf(seed), latticeOf(seed) + plan.latticeValues, bestLattice.begin());
    }
  }

  // The best pose (and lattice) become the aligner's.
  void writeBest() {
    std::memcpy(aligner.pose, bestPose, sizeof bestPose);
    if (plan.latticeValues) {
      // The aligner's coefficient array must hold at least latticeValues floats.
      std::copy(bestLattice.begin(), bestLattice.end(), aligner.lattice.coefficients);
    }
  }

  // A trail event of the aligner's pose under `label`, then a pose event.
  Error traceBest(const std::string& label) {
    PoseScore score;
    // This scores the aligner's current pose, so writeBest must run first for the trace to show
    // the best.
    if (Error e = scoreCached(aligner.score, aligner.pose, score); e != Error::Ok) return e;
    const FfdLattice& lattice = aligner.lattice;
    // An inactive lattice contributes no values to either event.
    const float* values = lattice.active ? lattice.coefficients : nullptr;
    const size_t count = lattice.active ? lattice.valueCount() : 0;
    trailEvent(aligner.events, label, score.score, score.forward,
               score.hasInverse ? &score.inverse : nullptr, aligner.pose, values, count);
    poseEvent(aligner.events, aligner.pose, values, count);
    return Error::Ok;
  }
};

std::string startLine(const Cloud& c) {
  const CloudPlan& plan = c.plan;
  // Builds the opening log line from the plan: seed and round counts, the score kind, whether
  // lattices climb too, the start point, and the seeds' best score.
  std::string line = "climb  " + std::to_string(plan.seeds) + " seeds \u00d7 " +
                     std::to_string(plan.rounds) + " steps  ";
  line += plan.symmetric ? "mean SMI  " : "SMI  ";
  if (plan.latticeValues) line += "H+\u03c6  ";
  line += plan.aroundPose ? "around H\u2080" : "from I";
  return line + "  nS " + fixedText(c.best, 1);
}

std::string doneLine(const Cloud& c) {
  uint64_t counts[4] = {};
  // Seeds are counted by the numeric value of their retire reason, which indexes four slots; slots
  // 1 to 3 are printed as diverged, flat and stall.
  for (const CloudSeed& seed : c.seeds) counts[uint8_t(seed.retired)] += 1;
  std::string line = "climb done  nS " + fixedText(c.best, 4) + "  " +
                     std::to_string(c.evaluations) + " evals  " + std::to_string(counts[1]) +
                     " diverged, " + std::to_string(counts[2]) + " flat, " +
                     std::to_string(counts[3]) + " stall";
  if (c.plan.latticeValues) {
    double largest = 0;
    for (float v : c.bestLattice) {
      // Reports the largest lattice magnitude of the best seed, skipping NaN values.
      if (!std::isnan(v)) largest = std::max(largest, std::fabs(double(v)));
    }
    line += "  \u03c6 " + scientificText(largest, 2);
  }
  return line;
}

// Gradients of the live seeds: pose gradients, and with per-seed lattices the
// lattice gradients (the mean of both directions under symmetric options).
Error liveGradients(Cloud& c, const std::vector<uint64_t>& live, std::vector<GradientRecord>& records,
                    std::vector<double>& latticeGradients) {
  Aligner& a = c.aligner;
  ScoreContext& context = a.score;
  const CloudPlan& plan = c.plan;
  const uint64_t count = live.size();
  std::vector<double> poses(9 * count);
  for (uint64_t i = 0; i < count; ++i) std::memcpy(&poses[9 * i], c.seeds[live[i]].H, 9 * sizeof(double));
  records.assign(count, GradientRecord{});
  latticeGradients.assign(count * plan.latticeValues, 0.0);

  // Without per-seed lattices, the live lattice is bound and poseGradient's last argument is true.
  // With per-seed lattices that argument is false, and the lattice gradients come from separate
  // ffdGradPass calls.
  if (!plan.latticeValues) {
    const MomentsOptions forward = bindFfdForward(context);
    MomentsOptions inverse;
    if (plan.symmetric) inverse = bindFfdInverse(context);
    return poseGradient(context, poses.data(), count, plan.group, false, forward,
                        plan.symmetric ? &inverse : nullptr, records.data(), true);
  }

  std::vector<float> lattices(count * plan.latticeValues);
  for (uint64_t i = 0; i < count; ++i) {
    std::copy(c.latticeOf(live[i]), c.latticeOf(live[i]) + plan.latticeValues,
              lattices.begin() + i * plan.latticeValues);
  }
  MomentsOptions forward, inverse;
  // Overwrites the context's two list buffers with the live seeds' lattices, forward and negated,
  // in live order.
  if (Error e = uploadLatticePair(context, lattices.data(), lattices.size(), forward, inverse);
      e != Error::Ok) {
    return e;
  }
  if (Error e = poseGradient(context, poses.data(), count, plan.group, false, forward,
                             plan.symmetric ? &inverse : nullptr, records.data(), false);
      e != Error::Ok) {
    return e;
  }
  const SmiFeatureSet& moving = *context.sets[0];
  const SmiFeatureSet& fixed = *context.sets[1];
  std::vector<double> scores(count);
  // ffdGradPass also writes scores; this call and the inverse one share the vector and nothing
  // reads it afterwards.
  if (Error e = ffdGradPass(*context.pass, moving, fixed, poses.data(), count, forward,
                            scores.data(), latticeGradients.data());
      e != Error::Ok) {
    return e;
  }
  if (!plan.symmetric) return Error::Ok;
  std::vector<double> inversePoses(9 * count);
  // The inverse pass uses the inverted poses, swaps the image roles, and reads the negated lattice
  // list.
  for (uint64_t i = 0; i < count; ++i) invert3x3(&poses[9 * i], &inversePoses[9 * i]);
  std::vector<double> inverseGradients(latticeGradients.size());
  if (Error e = ffdGradPass(*context.pass, fixed, moving, inversePoses.data(), count, inverse,
                            scores.data(), inverseGradients.data());
      e != Error::Ok) {
    return e;
  }
  auto orZero = [](double v) { return std::isnan(v) ? 0.0 : v; };
  for (size_t k = 0; k < latticeGradients.size(); ++k) {
    // Inverse gradients enter with a minus sign because that direction reads the negated lattice.
    // NaN counts as 0, so 0.2 and -0.4 give 0.5·(0.2 + 0.4) = 0.3.
    latticeGradients[k] = 0.5 * (orZero(latticeGradients[k]) - orZero(inverseGradients[k]));
  }
  return Error::Ok;
}

struct CloudTrial {
  uint64_t seed = 0;
  double H[9] = {};
};

uint64_t aliveCount(const Cloud& c) {
  return uint64_t(std::count_if(c.seeds.begin(), c.seeds.end(), [](const CloudSeed& s) {
    return s.retired == RetireReason::alive;
  }));
}

// One round; `stop` when the cloud ends with it.
Error cloudRound(Cloud& c, uint32_t round, bool& stop) {
  Aligner& a = c.aligner;
  const CloudPlan& plan = c.plan;
  const uint32_t np = plan.latticeValues;
  stop = true;
  // On cancellation the round returns Ok with `stop` still true, so the cloud ends without an
  // error.
  if (a.cancel.load() != 0) return Error::Ok;
  std::vector<uint64_t> live;
  for (uint64_t s = 0; s < c.seeds.size(); ++s) {
    if (c.seeds[s].retired == RetireReason::alive) live.push_back(s);
  }
  if (live.empty()) return Error::Ok;

  std::vector<GradientRecord> records;
  std::vector<double> latticeGradients;
  if (Error e = liveGradients(c, live, records, latticeGradients); e != Error::Ok) return e;

  std::vector<CloudTrial> trials;
  std::vector<float> trialLattices;
  // This holds the index of each live seed's first trial; a seed's ladder.count trials are
  // contiguous from there.
  std::vector<size_t> firstTrial(live.size(), 0);
  for (size_t i = 0; i < live.size(); ++i) {
    CloudSeed& seed = c.seeds[live[i]];
    const GradientRecord& record = records[i];
    firstTrial[i] = trials.size();
    // A seed is diverged when its score is not finite or falls below a quarter of its starting
    // score, floored at 1. For example, start 0.4 retires below 0.25 and start 3 retires below
    // 0.75.
    if (!std::isfinite(record.score) || record.score < 0.25 * std::max(seed.startScore, 1.0)) {
      seed.retired = RetireReason::diverged;
      continue;
    }
    const AscentDirection direction = ascentDirection(record.gradient, plan.nk);
    const double* gc = latticeGradients.data() + i * np;
    const double gcNorm = np ? scaledNorm(gc, np) : 0.0;
    // A seed is flat only when both the pose direction and the lattice gradient are below 1e-12.
    if (direction.norm < 1e-12 && gcNorm < 1e-12) {
      seed.retired = RetireReason::flat;
      continue;
    }
    // The lattice moves only when its own gradient is non-negligible; otherwise every trial copies
    // the seed's lattice unchanged.
    const bool movesLattice = np && gcNorm >= 1e-12;
    for (uint32_t l = 0; l < plan.ladder.count; ++l) {
      const double length = plan.ladder.lengths[l];
      CloudTrial trial;
      trial.seed = live[i];
      // The tangent step is x = length·d/|d|, so it has exactly the rung's length. A flat pose
      // gradient alongside a live lattice gradient keeps the pose as it is.
      if (direction.norm >= 1e-12) {
        double x[kTangentSize] = {};
        for (uint32_t k = 0; k < plan.nk; ++k) x[k] = length * direction.d[k] / direction.norm;
        // The step is composed on the seed's pose using the fixed image's size, the same size
        // drawSeeds uses.
        composeN(trial.H, seed.H, x, plan.group, a.featureSets[1].width, a.featureSets[1].height);
      } else {
        std::memcpy(trial.H, seed.H, sizeof trial.H);
      }
      trials.push_back(trial);
      const float* own = c.latticeOf(live[i]);
      for (uint32_t k = 0; k < np; ++k) {
        // The lattice steps by the rung's length along the unit lattice gradient.
        const double step = movesLattice ? length * gc[k] / gcNorm : 0.0;
        trialLattices.push_back(float(double(own[k]) + step));
      }
    }
  }
  // Counts the gradient evaluations of every live seed, including those retired this round, plus
  // every trial.
  c.evaluations += live.size() + trials.size();
  // When every live seed retired this round, `stop` stays true.
  if (trials.empty()) return Error::Ok;

  std::vector<double> poses(9 * trials.size()), scores(trials.size());
  for (size_t t = 0; t < trials.size(); ++t) std::memcpy(&poses[9 * t], trials[t].H, 9 * sizeof(double));
  // Each trial is scored with its own lattice when lattices climb; the live lattice is used
  // otherwise.
  if (Error e = scoreBatch(a.score, poses.data(), trials.size(), np ? trialLattices.data() : nullptr,
                           trialLattices.size(), scores.data());
      e != Error::Ok) {
    return e;
  }

  bool anyMoved = false;
  for (size_t i = 0; i < live.size(); ++i) {
    CloudSeed& seed = c.seeds[live[i]];
    // Seeds retired before their trials were built are skipped, so their firstTrial entry is never
    // read.
    if (seed.retired != RetireReason::alive) continue;
    const size_t first = firstTrial[i];
    size_t pick = first;
    // Picks the best rung; the strict comparison lets ties go to the earlier rung.
    for (size_t t = first + 1; t < first + plan.ladder.count; ++t) {
      if (scores[t] > scores[pick]) pick = t;
    }
    // A seed whose best rung does not improve on its own score retires as stalled.
    if (!improves(scores[pick], seed.score)) {
      seed.retired = RetireReason::stall;
      continue;
    }
    anyMoved = true;
    std::memcpy(seed.H, trials[pick].H, sizeof seed.H);
    seed.score = scores[pick];
    // With no lattice np is 0, and this copies nothing.
    std::copy(trialLattices.begin() + pick * np, trialLattices.begin() + (pick + 1) * np,
              c.latticeOf(live[i]));
    if (improves(seed.score, c.best)) c.takeBest(live[i]);
  }
  const uint64_t alive = aliveCount(c);
  // When no seed moved, `stop` stays true and nothing is written or logged for this round.
  if (!anyMoved) return Error::Ok;

  if (improves(c.best, c.lastWritten)) {
    c.writeBest();
    // Labels count from "climb 1"; runCloud traces the seeded state as "climb 0".
    if (Error e = c.traceBest("climb " + std::to_string(round + 1)); e != Error::Ok) return e;
    c.lastWritten = c.best;
  }
  if (Error e = writeSwarmEvent(a.events, c.seeds.data(), c.seeds.size()); e != Error::Ok) return e;
  logText(a.events, "climb " + std::to_string(round + 1) + "/" + std::to_string(plan.rounds) +
                        "  nS " + fixedText(c.best, 1) + "  live " + std::to_string(alive));
  stop = false;
  return Error::Ok;
}

}  // namespace

// Adds the increment to the 32-bit state and mixes it with unsigned arithmetic, which wraps modulo
// 2^32. Dividing by 2^32 gives a value in [0, 1).
double Mulberry32::next() {
  state += 0x6D2B79F5u;
  uint32_t z = (state ^ (state >> 15)) * (state | 1u);
  z ^= z + (z ^ (z >> 7)) * (z | 61u);
  return double(z ^ (z >> 14)) / 4294967296.0;
}

CloudPlan cloudPlan(const Aligner& aligner) {
  const Settings& s = aligner.settings;
  const FfdLattice& lattice = aligner.lattice;
  CloudPlan plan;
  double tx, th, sg, sh, p;
  if (s.hho_auto) {
    plan.seeds = 100;
    plan.rounds = 20;
    tx = th = sg = sh = kDefaultHalfWidth;
    p = kDefaultPerspectiveHalfWidth;
    // phi is 0.1 over (side - 1), rounded to four decimals, with sides below 2 counted as 2. For
    // example, side 5 gives 0.025 and side 2 gives 0.1.
    plan.phi = std::round(1e4 * 0.1 / (std::max(lattice.side, 2u) - 1)) / 1e4;
  } else {
    plan.seeds = uint32_t(countOr(s.hho_n, 100, kMaxCloudSeeds));
    plan.rounds = uint32_t(countOr(s.hho_t, 20, kMaxCloudRounds));
    tx = halfWidth(s.hho_tx, kDefaultHalfWidth, 1e-6);
    th = halfWidth(s.hho_th, kDefaultHalfWidth, 1e-6);
    sg = halfWidth(s.hho_sg, kDefaultHalfWidth, 1e-6);
    sh = halfWidth(s.hho_sh, kDefaultHalfWidth, 1e-6);
    p = halfWidth(s.hho_p, kDefaultPerspectiveHalfWidth, 1e-8);
    // NaN (and an infinite jitter, which would leave no finite lattice) is none.
    plan.phi = std::isfinite(s.hho_phi) ? std::max(s.hho_phi, 0.0) : 0.0;
  }
  // Half-widths are indexed by tangent coordinate: tx for the first two, then th, sg, sh twice,
  // and p for the last two. Only the first nk entries are read.
  const double box[8] = {tx, tx, th, sg, sh, sh, p, p};
  std::copy(box, box + 8, plan.box);
  // A zero generator seed becomes 1.
  plan.generatorState = s.hho_seed == 0 ? 1 : s.hho_seed;
  plan.aroundPose = s.hho_rel;
  plan.ladder = stepLadder(s.g_a0, s.g_decay, s.g_steps == 0 ? kCloudDefaultSteps : s.g_steps,
                           kCloudStepLength);
  // Any group other than homography climbs as affine.
  plan.group = s.group == PoseGroup::homography ? PoseGroup::homography : PoseGroup::affine;
  plan.nk = parameterCount(plan.group);
  plan.symmetric = aligner.score.options.symmetric != 0;
  // Seeds carry their own lattices only when the ffd setting is on and the lattice is active.
  plan.latticeValues = s.ffd && lattice.active ? lattice.valueCount() : 0;
  return plan;
}

void drawSeeds(const CloudPlan& plan, const double reference[9], const float* lattice,
               double fixedWidth, double fixedHeight, std::vector<CloudSeed>& seeds,
               std::vector<float>& lattices) {
  const uint32_t np = plan.latticeValues;
  Mulberry32 random{plan.generatorState};
  seeds.assign(plan.seeds, CloudSeed{});
  lattices.assign(uint64_t(plan.seeds) * np, 0.0f);
  for (uint32_t i = 0; i < plan.seeds; ++i) {
    double xi[kTangentSize] = {};
    // Seed 0 keeps a zero tangent and the unjittered lattice, so it starts exactly at the
    // reference.
    if (i > 0) {
      for (uint32_t j = 0; j < plan.nk; ++j) {
        const double w = plan.box[j];
        // Each draw is uniform in [-w, w); for example, w=0.01 with a draw of 0.75 gives 0.005.
        xi[j] = -w + random.next() * (w - (-w));
      }
    }
    float* own = lattices.data() + uint64_t(i) * np;
    for (uint32_t k = 0; k < np; ++k) {
      double value = lattice[k];
      // Draws interleave per seed, nk pose values then np lattice values. Changing nk, np or phi
      // therefore shifts every later seed for the same generator state.
      if (i > 0 && plan.phi > 0) value += plan.phi * (2 * random.next() - 1);
      own[k] = float(value);
    }
    CloudSeed& seed = seeds[i];
    composeN(seed.H, reference, xi, plan.group, fixedWidth, fixedHeight);
    // The score stays at minus infinity until runCloud scores the batch.
    seed.score = kMinusInfinity;
  }
}

Error writeSwarmEvent(EventLog& log, const CloudSeed* seeds, uint64_t n) {
  // The JSON is built in the log's scratch string. An exception while building it is reported as
  // OutOfMemory, and in that case no line is appended.
  try {
    log.scratch.clear();
    JsonWriter writer(log.scratch);
    writer.beginObject().key("kind").text("swarm").key("scores").beginArray();
    for (uint64_t s = 0; s < n; ++s) {
      // Non-finite scores, such as those of unscored seeds, are written as null.
      if (std::isfinite(seeds[s].score)) {
        writer.number(seeds[s].score);
      } else {
        writer.null();
      }
    }
    writer.endArray().endObject();
  } catch (const std::exception&) {
    return Error::OutOfMemory;
  }
  log.appendLine(log.scratch);
  return Error::Ok;
}

Error runCloud(Aligner& a, SearchResult& result, const RoundHooks* hooks) {
  const CloudPlan plan = cloudPlan(a);
  static const double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const double* reference = plan.aroundPose ? a.pose : kIdentity;
  // A reference pose that is not invertible stops the climb before any seed is drawn.
  if (!poseInvertible(reference)) return Error::InvalidArgument;

  Cloud c(a, plan);
  drawSeeds(plan, reference, a.lattice.coefficients, a.featureSets[1].width,
            a.featureSets[1].height, c.seeds, c.lattices);
  // This sizes bestLattice for takeBest from the aligner's current coefficients.
  c.bestLattice.assign(a.lattice.coefficients, a.lattice.coefficients + plan.latticeValues);
  // The evaluation count starts with one scoring per seed.
  c.evaluations = plan.seeds;

  std::vector<double> poses(9 * plan.seeds), scores(plan.seeds);
  for (uint32_t s = 0; s < plan.seeds; ++s) std::memcpy(&poses[9 * s], c.seeds[s].H, 9 * sizeof(double));
  if (Error e = scoreBatch(a.score, poses.data(), plan.seeds,
                           plan.latticeValues ? c.lattices.data() : nullptr, c.lattices.size(),
                           scores.data());
      e != Error::Ok) {
    return e;
  }
  for (uint32_t s = 0; s < plan.seeds; ++s) {
    CloudSeed& seed = c.seeds[s];
    // NaN scores count as 0, while infinite scores are kept. startScore anchors the divergence
    // test of later rounds.
    seed.score = seed.startScore = std::isnan(scores[s]) ? 0.0 : scores[s];
    // Seed 0 is always taken first, so best and bestPose are set even when no later seed scores
    // higher.
    if (s == 0 || seed.score > c.best) c.takeBest(s);
  }
  logText(a.events, startLine(c));
  // The best seed is written before tracing, because traceBest scores the aligner's pose.
  c.writeBest();
  c.lastWritten = c.best;
  if (Error e = c.traceBest("climb 0"); e != Error::Ok) return e;
  if (Error e = writeSwarmEvent(a.events, c.seeds.data(), c.seeds.size()); e != Error::Ok) return e;
  // This hook fires once for round 0, with every seed live.
  if (hooks && hooks->afterRound) hooks->afterRound(0, plan.seeds);

  for (uint32_t round = 0; round < plan.rounds; ++round) {
    bool stop = true;
    if (Error e = cloudRound(c, round, stop); e != Error::Ok) return e;
    // The loop ends on cancellation, when no seed is left or none moved.
    if (stop) break;
    if (hooks && hooks->afterRound) hooks->afterRound(round + 1, aliveCount(c));
  }

  c.writeBest();
  logText(a.events, doneLine(c));
  std::memcpy(result.H, c.bestPose, sizeof result.H);
  result.score = c.best;
  // This is seed 0's score, the unperturbed reference with the unjittered lattice.
  result.startScore = c.seeds[0].startScore;
  result.applied = improves(c.best, result.startScore) ? 1 : 0;
  // The evaluation count is clamped so it fits 32 bits.
  result.count1 = uint32_t(std::min<uint64_t>(c.evaluations, UINT32_MAX));
  result.count2 = plan.seeds;
  result.reserved = 0;
  return Error::Ok;
}

}  // namespace pm
