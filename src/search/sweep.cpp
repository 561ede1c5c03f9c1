/*
 * Runs the sweep search: a planned grid of rotation, scale and shape candidates is correlated on
 * the GPU between the two images' weighted feature stacks, and each candidate's correlation peaks
 * become poses. runSweep checks that the device can hold the plan before any GPU work. It scores
 * the current pose with the spline, then switches the lattice off for everything after. The peaks
 * are thinned to distinct ones, screened briefly in one refineBatch call, and the best are climbed
 * in another. The winner replaces the aligner's pose only when it improves on the starting score;
 * log lines and a "sweep" event report every stage.
 */
#include "search/sweep.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <new>
#include <string>

#include "climb/lie.h"
#include "core/aligner.h"
#include "core/event_log.h"
#include "core/json_writer.h"
#include "fft/maps_stacks.h"
#include "search/batch_score.h"
#include "search/refine.h"

namespace pm {
namespace {

// Rounds of refineBatch for screening every distinct peak, and for climbing the finalists.
constexpr uint32_t kScreenRounds = 4;
constexpr uint32_t kClimbRounds = 25;
// The ladder length used when g_steps is 0.
constexpr uint32_t kDefaultSteps = 7;
// The coarsest canvas sw_grid takes (32, 64, 128 or 256 cells a side).
constexpr uint32_t kSmallestSweepGrid = 32;
// What the distinct rule counts as the same peak.
constexpr uint32_t kNearRotations = 2;
// Two peaks count as one when every index differs by at most these amounts and their shifts lie
// within kNearCells canvas cells.
constexpr uint32_t kNearScales = 2;
constexpr uint32_t kNearShapes = 1;
constexpr double kNearCells = 4.0;
// Room of the parts of the log lines, as the host reads them.
constexpr size_t kShapeTextRoom = 96;
constexpr size_t kFinalistTextRoom = 160;
constexpr size_t kScoreTextRoom = 256;

// Finite values get their shortest positional text; infinities and NaN go through fixedText with
// no decimals.
std::string shortestText(double value) {
  if (!std::isfinite(value)) return fixedText(value, 0);
  char text[kMaxPositionalLength];
  return std::string(text, formatShortestPositional(value, text));
}

// Truncates to `room` bytes, as std::string counts them.
std::string cut(std::string text, size_t room) {
  if (text.size() > room) text.resize(room);
  return text;
}

std::string metricLabel(const Settings& s) {
  switch (s.metric) {
    case Metric::e4:
      return "E4";
    case Metric::lmax:
      return "\u03bbmax";
    case Metric::smi_edge:
      return s.exact ? "exact edge" : "global edge";
    default:
      return s.exact ? "exact" : "global";
  }
}

// "search  90θ -180°…180° × 20σ 0.5–2  1800 maps  128² grid (4.0 px, FFT 256²)  exact  12 peaks"
std::string firstLine(const Aligner& a, const SweepPlan& plan, uint32_t largestPlane,
                      uint64_t distinct) {
  const SweepSettings& s = plan.settings;
  const SweepGrids& g = plan.grids;
  std::string line = "search  " + std::to_string(s.nTheta) + "\u03b8 " + shortestText(s.rotLo) +
                     "\u00b0\u2026" + shortestText(s.rotHi) + "\u00b0 \u00d7 " +
                     std::to_string(s.nSigma) + "\u03c3 " + shortestText(s.smin) + "\u2013" +
                     shortestText(s.smax);
  // Shear and stretch parts appear only when their grids hold more than one value, showing the
  // last grid value; together they are cut to kShapeTextRoom.
  std::string shape;
  if (g.shears.size() > 1) {
    shape += " \u00d7 " + std::to_string(g.shears.size()) + " shear \u00b1" + shortestText(g.shears.back());
  }
  if (g.stretches.size() > 1) {
    shape += " \u00d7 " + std::to_string(g.stretches.size()) + " stretch \u2264" +
             fixedText(g.stretches.back(), 3);
  }
  line += cut(shape, kShapeTextRoom);
  line += "  " + std::to_string(plan.candidates()) + " maps  " + std::to_string(s.grid) +
          "\u00b2 grid (" + fixedText(plan.canvas.cell, 1) + " px, FFT " +
          std::to_string(largestPlane) + "\u00b2)  " + metricLabel(a.settings) + "  " +
          std::to_string(distinct) + " peaks";
  return line;
}

// Clears the lattice's active flag for the sweep's scoring and restores it on
// every way out.
class LatticeOff {
 public:
  // Remembers the flag before clearing it, so the destructor and wasActive report the state at
  // construction.
  explicit LatticeOff(FfdLattice& lattice) : lattice_(lattice), was_(lattice.active) {
    lattice.active = false;
  }
  // Any return from runSweep after construction puts the flag back; an explicit restore() before
  // that writes the same value.
  ~LatticeOff() { restore(); }
  void restore() { lattice_.active = was_; }
  bool wasActive() const { return was_; }

 private:
  FfdLattice& lattice_;
  bool was_;
};

// The correlation stage's work buffers, released on every way out of it, a
// thrown allocation failure that the export boundary catches included.
class SweepWorkRelease {
 public:
  // Holds a reference only; copying is deleted, so one object owns the release.
  explicit SweepWorkRelease(SweepContext& sweep) : sweep_(sweep) {}
  ~SweepWorkRelease() { release(); }
  SweepWorkRelease(const SweepWorkRelease&) = delete;
  SweepWorkRelease& operator=(const SweepWorkRelease&) = delete;
  void release() { releaseSweepWork(sweep_); }

 private:
  SweepContext& sweep_;
};

// The kept result: the current pose and its score.
void keep(const Aligner& a, double was, SearchResult& result) {
  // startScore and the counts are left as the caller set them; only the pose, score and applied
  // flag change.
  std::memcpy(result.H, a.pose, sizeof result.H);
  result.score = was;
  result.applied = 0;
}

// With wrap, the shorter way round counts: n = 90, a = 1, b = 88 gives d = 87 and min(87, 3) = 3.
uint32_t circularDistance(uint32_t a, uint32_t b, uint32_t n, bool wrap) {
  const uint32_t d = a > b ? a - b : b - a;
  return wrap ? std::min(d, n - d) : d;
}

uint32_t distance(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

// Milliseconds since the last lap.
class Stopwatch {
 public:
  // The first lap measures from construction.
  double lap() {
    const auto now = std::chrono::steady_clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - last_).count();
    last_ = now;
    return ms;
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace

void writeSweepEvent(EventLog& log, const SweepPlan& plan, const SweepOutcome& o) {
  // The line is built in log.scratch and appended only when fully formed.
  try {
    log.scratch.clear();
    JsonWriter w(log.scratch);
    const SweepGrids& g = plan.grids;
    w.beginObject().key("kind").text("sweep");
    w.key("thetas").numbers(g.rotations.data(), g.rotations.size());
    w.key("sigmas").numbers(g.scales.data(), g.scales.size());
    w.key("wrap").boolean(g.wrap);
    w.key("best").numbers(o.bestPerAngleScale.data(), o.bestPerAngleScale.size());
    w.key("top").beginArray();
    // Each kept peak appears only as its [iTheta, iSigma] pair.
    for (const SweepPeak& p : o.top) w.beginArray().unsignedInteger(p.iTheta).unsignedInteger(p.iSigma).endArray();
    w.endArray();
    w.key("finalists").beginArray();
    for (uint32_t f : o.finalists) w.unsignedInteger(f);
    w.endArray();
    w.key("result");
    // The result pair is the winner's angle in radians and scale from poseAngleScale.
    if (o.hasResult) {
      w.numbers(o.result, 2);
    } else {
      w.null();
    }
    w.key("cands").beginArray();
    for (const SweepCandidate& c : o.candidates) {
      w.beginObject().key("H").numbers(c.H, 9);
      w.key("score").number(c.score).key("peak").unsignedInteger(c.peak);
      w.key("th").number(c.th).key("s").number(c.s).endObject();
    }
    w.endArray();
    // The host sees 0 when the winner was applied and −1 when the current pose was kept.
    w.key("applied").number(o.applied ? 0 : -1).endObject();
  } catch (const std::bad_alloc&) {
    return;  // the event is dropped; the sweep goes on
  }
  log.appendLine(log.scratch);
}

namespace {

Error planWith(const Aligner& aligner, const SweepSettings& s, SweepPlan& plan) {
  // The pair table is chosen by the score kind and the aligner's feature set.
  const uint32_t index = sweepTableIndex(s.scoreKind, aligner.smi.smiFeatures);
  const SweepTable table = sweepTable(aligner.smi.pairTables[index], index);
  const Gpu& gpu = aligner.gpu;
  const SweepLimits limits{gpu.bindingLimit(), gpu.maxBufferSize, gpu.compactFft};
  const SmiFeatureSet* sets = aligner.featureSets;
  // The plan depends on the current pose and on both feature sets' sizes.
  return planSweep(s, aligner.pose, sets[0].width, sets[0].height, sets[1].width, sets[1].height,
                   table, limits, plan);
}

// What of a sweep the device refused does not fit one binding, and what would:
// fewer candidates for their records, a coarser canvas for their planes.
void explainSweepLimit(Aligner& a, const SweepPlan& refused) {
  const uint64_t limit = a.gpu.bindingLimit();
  const SweepSettings s = sweepSettingsFrom(a.settings);
  const uint64_t candidates = sweepGrids(s).candidateCount();
  // Each candidate's record is the larger of one SweepSampling and kSweepPeaks 8-byte entries;
  // with 64 bytes and a 1,048,576-byte binding, 16,384 candidates fit.
  const uint64_t perCandidate = std::max<uint64_t>(sizeof(SweepSampling), kSweepPeaks * 8);
  if (candidates * perCandidate > limit) {
    a.errorDetail.appendAll({"the records of the sweep's ", std::to_string(candidates),
                             " candidates take ", std::to_string(candidates * perCandidate),
                             " bytes in one buffer binding; this device binds ",
                             std::to_string(limit), ": at most ",
                             std::to_string(limit / perCandidate), " candidates fit"});
    return;
  }
  const uint64_t largest = *std::max_element(std::begin(refused.workBytes), std::end(refused.workBytes));
  std::string fits = "no sw_grid fits";
  // Halves sw_grid until a plan succeeds, so 256 tries 128, 64 and 32; any planning error, not
  // only the device limit, moves on to the next grid.
  for (uint32_t grid = s.grid / 2; grid >= kSmallestSweepGrid; grid /= 2) {
    SweepSettings coarser = s;
    coarser.grid = grid;
    SweepPlan plan;
    if (planWith(a, coarser, plan) == Error::Ok) {
      fits = "sw_grid " + std::to_string(grid) + " fits";
      break;
    }
  }
  a.errorDetail.appendAll({"the sweep's FFT planes at sw_grid ", std::to_string(s.grid), " take ",
                           std::to_string(largest), " bytes in one buffer binding; this device binds ",
                           std::to_string(limit), ": ", fits});
}

}  // namespace

Error planAlignerSweep(const Aligner& aligner, SweepPlan& plan) {
  return planWith(aligner, sweepSettingsFrom(aligner.settings), plan);
}

Error prepareSweep(Aligner& aligner, const SweepPlan& plan) {
  SweepContext& sweep = aligner.sweep;
  // The context is set up once, on the first sweep.
  if (!sweep.ready) initSweepContext(sweep, aligner.gpu, aligner.smi);
  const bool edge = aligner.settings.metric == Metric::smi_edge;
  Error e = Error::Ok;
  // Side 0 then side 1; the loop stops at the first error.
  for (uint32_t side = 0; side < 2 && e == Error::Ok; ++side) {
    SmiFeatureSet& set = aligner.featureSets[side];
    BufferHandle stack;
    e = weightStack(aligner.smi, set, edge, stack);
    if (e == Error::Ok) e = interleaveStack(sweep, side, stack, set.width, set.height);
  }
  if (e == Error::Ok) e = prepareSweepWork(sweep, plan);
  // Partial work is freed here on failure; on success the caller releases it.
  if (e != Error::Ok) releaseSweepWork(sweep);
  return e;
}

// `pairs` holds kSweepPeaks entries per slot of plan.order, while bestScore is indexed by
// candidate number.
std::vector<SweepPeak> sweepPeaks(const SweepPlan& plan, const std::vector<SweepPeakPair>& pairs,
                                  std::vector<float>& bestScore, uint32_t& largestPlane) {
  const SweepCanvas& c = plan.canvas;
  std::vector<SweepPeak> peaks;
  bestScore.assign(plan.candidates(), 0.0f);
  largestPlane = 0;
  for (uint64_t b = 0; b < plan.order.size(); ++b) {
    const uint32_t candidate = plan.order[b];
    const SweepPlanEntry& e = plan.entries[candidate];
    for (uint32_t k = 0; k < kSweepPeaks; ++k) {
      const SweepPeakPair& pair = pairs[b * kSweepPeaks + k];
      // A raw value of 2.5 with a 4.0-pixel cell gives 2.5 · 16 = 40.
      const double score = double(pair.value) * c.cell * c.cell;
      // Non-positive or NaN scores and indices outside the candidate's plane are skipped.
      if (!(score > 0) || uint64_t(pair.index) >= uint64_t(e.nx) * e.ny) continue;
      // Only a valid first pair sets the candidate's best; if it is skipped, the best stays 0.
      if (k == 0) bestScore[candidate] = float(score);
      largestPlane = std::max({largestPlane, e.nx, e.ny});
      int64_t ix = pair.index % e.nx, iy = pair.index / e.nx;
      // Indices past the plane's size minus the window wrap to negative shifts: nx = 256, fwinX =
      // 16 turns ix = 250 into −6.
      if (ix > int64_t(e.nx) - c.fwinX) ix -= e.nx;
      if (iy > int64_t(e.ny) - c.fwinY) iy -= e.ny;
      SweepPeak p;
      p.score = score;
      p.theta = e.theta;
      p.sigma = e.sigma;
      p.planIndex = candidate;
      p.iTheta = e.iTheta, p.iSigma = e.iSigma, p.iShear = e.iShear, p.iStretch = e.iStretch;
      p.shiftX = int32_t(e.winX0 + ix - int64_t(c.fx0));
      p.shiftY = int32_t(e.winY0 + iy - int64_t(c.fy0));
      // Moved by (dx, dy) fixed pixels after the candidate's pose.
      const double dx = -p.shiftX * c.cell, dy = -p.shiftY * c.cell;
      std::memcpy(p.H, e.H, sizeof p.H);
      // Rows 0 and 1 gain dx and dy times row 2, which forms the product of the translation by
      // (dx, dy) with H.
      for (int j = 0; j < 3; ++j) {
        p.H[j] += dx * e.H[6 + j];
        p.H[3 + j] += dy * e.H[6 + j];
      }
      peaks.push_back(p);
    }
  }
  return peaks;
}

// Sorts by score, highest first with ties in input order, then greedily keeps up to `keep` peaks,
// dropping any near an already kept one on all five measures.
std::vector<SweepPeak> distinctPeaks(std::vector<SweepPeak> peaks, uint32_t rotations, bool wrap,
                                     uint32_t keep) {
  std::stable_sort(peaks.begin(), peaks.end(),
                   [](const SweepPeak& a, const SweepPeak& b) { return a.score > b.score; });
  std::vector<SweepPeak> kept;
  for (const SweepPeak& p : peaks) {
    if (kept.size() >= keep) break;
    const bool near = std::any_of(kept.begin(), kept.end(), [&](const SweepPeak& q) {
      return circularDistance(p.iTheta, q.iTheta, rotations, wrap) <= kNearRotations &&
             distance(p.iSigma, q.iSigma) <= kNearScales &&
             distance(p.iShear, q.iShear) <= kNearShapes &&
             distance(p.iStretch, q.iStretch) <= kNearShapes &&
             std::hypot(double(p.shiftX) - q.shiftX, double(p.shiftY) - q.shiftY) <= kNearCells;
    });
    if (!near) kept.push_back(p);
  }
  return kept;
}

// Takes the top `finalists` indices by screened score, then adds any of the first max(first, 1)
// indices missing; scores {5, 9, 7, 1} with 2 give {1, 2, 0}, and 0 finalists give {0}.
std::vector<uint32_t> sweepFinalists(const std::vector<double>& screened, uint32_t finalists) {
  const uint32_t n = uint32_t(screened.size());
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return screened[a] > screened[b]; });
  const uint32_t first = std::min(finalists, n);
  std::vector<uint32_t> out(order.begin(), order.begin() + first);
  for (uint32_t j = 0; j < std::min(std::max(first, 1u), n); ++j) {
    if (std::find(out.begin(), out.end(), j) == out.end()) out.push_back(j);
  }
  return out;
}

// Compares the two poses' local linear maps at (x, y): with m = Ja · Jb⁻¹, the angle is atan2(m10
// − m01, m00 + m11) and the scale is √|det m|. A twice-scaled 90° rotation against the identity
// gives π/2 and 2.
void poseAngleScale(double out[2], const double a[9], const double b[9], double x, double y) {
  const auto jacobian = [&](const double* h, double j[4]) {
    const double w = h[6] * x + h[7] * y + h[8];
    const double u = (h[0] * x + h[1] * y + h[2]) / w;
    const double v = (h[3] * x + h[4] * y + h[5]) / w;
    j[0] = (h[0] - h[6] * u) / w;
    j[1] = (h[1] - h[7] * u) / w;
    j[2] = (h[3] - h[6] * v) / w;
    j[3] = (h[4] - h[7] * v) / w;
  };
  double ja[4], jb[4];
  jacobian(a, ja);
  jacobian(b, jb);
  double det = jb[0] * jb[3] - jb[1] * jb[2];
  // A zero or NaN determinant is replaced by 1e-12 so the inverse stays defined.
  if (det == 0 || std::isnan(det)) det = 1e-12;
  const double inv[4] = {jb[3] / det, -jb[1] / det, -jb[2] / det, jb[0] / det};
  const double m[4] = {ja[0] * inv[0] + ja[1] * inv[2], ja[0] * inv[1] + ja[1] * inv[3],
                       ja[2] * inv[0] + ja[3] * inv[2], ja[2] * inv[1] + ja[3] * inv[3]};
  out[0] = std::atan2(m[2] - m[1], m[0] + m[3]);
  out[1] = std::sqrt(std::fabs(m[0] * m[3] - m[1] * m[2]));
}

Error runSweep(Aligner& a, SearchResult& result, const RoundHooks* hooks, SweepTimings* timings) {
  SweepTimings unused;
  // Timings are optional; the caller's record is reset either way.
  SweepTimings& times = timings ? *timings : unused;
  times = SweepTimings{};
  Stopwatch watch;
  const Settings& settings = a.settings;
  if (settings.metric == Metric::ncc) return Error::SweepNeedsMomentScore;
  // Reset before the first fallible step, so any error leaves an empty result.
  result = SearchResult{};

  // Planned before any GPU work, so that a sweep the device cannot hold is
  // refused at once.
  SweepPlan plan;
  if (Error e = planAlignerSweep(a, plan); e != Error::Ok) {
    if (e == Error::DeviceLimit) explainSweepLimit(a, plan);
    return e;
  }

  // The current pose's score, with the live spline.
  double was = 0;
  // Scored while the lattice is still active, so startScore includes the spline.
  if (Error e = scoreBatch(a.score, a.pose, 1, nullptr, 0, &was); e != Error::Ok) return e;
  result.startScore = was;

  // Everything from here on scores without the spline.
  LatticeOff latticeOff(a.lattice);
  std::vector<SweepPeakPair> pairs;
  uint64_t correlated = 0;
  {
    // The scope frees the correlation buffers before refinement starts, whichever way it exits.
    SweepWorkRelease work(a.sweep);
    if (Error e = prepareSweep(a, plan); e != Error::Ok) return e;
    times.plan = watch.lap();
    // `correlated` falls short of the candidate count when cancelled; the peaks found so far are
    // still used.
    Error e = correlateCandidates(a.sweep, plan, a.cancel, pairs, correlated, hooks);
    work.release();
    times.correlation = watch.lap();
    if (e != Error::Ok) return e;
  }

  SweepOutcome outcome;
  std::vector<float> candidateBest;
  uint32_t largestPlane = 0;
  const SweepSettings& s = plan.settings;
  std::vector<SweepPeak> top =
      distinctPeaks(sweepPeaks(plan, pairs, candidateBest, largestPlane), s.nTheta, s.wrap, s.keep);
  const SweepGrids& g = plan.grids;
  const uint64_t shapes = g.shears.size() * g.stretches.size();
  outcome.bestPerAngleScale.assign(uint64_t(s.nTheta) * s.nSigma, 0.0f);
  // candidateBest lists all shape combinations of one rotation-scale pair together, at ts · shapes
  // + k; this takes their maximum, with 0 as the floor.
  for (uint64_t ts = 0; ts < outcome.bestPerAngleScale.size(); ++ts) {
    for (uint64_t k = 0; k < shapes; ++k) {
      outcome.bestPerAngleScale[ts] = std::max(outcome.bestPerAngleScale[ts], candidateBest[ts * shapes + k]);
    }
  }
  logText(a.events, firstLine(a, plan, largestPlane, top.size()));
  if (correlated < plan.candidates()) {
    logText(a.events, "search  cancelled after " + std::to_string(correlated) + " of " +
                          std::to_string(plan.candidates()) + " maps");
  }
  // count1 is the number of distinct peaks.
  result.count1 = uint32_t(top.size());
  if (top.empty()) {
    logText(a.events, "search  no peak above the overlap floor");
    writeSweepEvent(a.events, plan, outcome);
    keep(a, was, result);
    return Error::Ok;
  }
  // Round 0 reports the number of distinct peaks before any refinement.
  if (hooks && hooks->afterRound) hooks->afterRound(0, top.size());

  // Screen every distinct peak briefly, then climb the finalists.
  const StepLadder ladder = stepLadder(settings.g_a0, settings.g_decay,
                                       settings.g_steps == 0 ? kDefaultSteps : settings.g_steps,
                                       kClimbStepLength);
  // Every group other than homography is refined as affine.
  const PoseGroup group = settings.group == PoseGroup::homography ? PoseGroup::homography
                                                                  : PoseGroup::affine;
  // The fixed image's size is that of feature set 1.
  const double width = a.featureSets[1].width, height = a.featureSets[1].height;
  std::vector<double> poses(9 * top.size());
  for (size_t i = 0; i < top.size(); ++i) std::memcpy(&poses[9 * i], top[i].H, sizeof top[i].H);
  std::vector<RefineCandidate> screened;
  if (Error e = refineBatch(a.score, poses.data(), top.size(), kScreenRounds, group, width, height,
                            ladder.lengths, ladder.count, a.cancel, screened);
      e != Error::Ok) {
    return e;
  }
  times.screen = watch.lap();
  std::vector<double> screenedScores(top.size());
  for (size_t i = 0; i < top.size(); ++i) screenedScores[i] = screened[i].score;
  outcome.finalists = sweepFinalists(screenedScores, s.finalists);
  outcome.top = top;
  // Never empty here, since top holds at least one peak; its front is the best screened peak.
  const uint32_t leader = sweepFinalists(screenedScores, 1).front();
  std::string names;
  // Peaks are named by 1-based numbers in distinct order.
  for (uint32_t f : outcome.finalists) names += (names.empty() ? "#" : " #") + std::to_string(f + 1);
  logText(a.events, "search  screen " + std::to_string(top.size()) + " \u00d7 " +
                        std::to_string(kScreenRounds) + " steps  best nS " +
                        fixedText(screenedScores[leader], 1) + " (peak #" +
                        std::to_string(leader + 1) + ")  finalists " + cut(names, kFinalistTextRoom));

  // Finalists start from their screened poses, not from the raw peaks.
  const size_t nf = outcome.finalists.size();
  poses.assign(9 * nf, 0.0);
  for (size_t i = 0; i < nf; ++i) {
    std::memcpy(&poses[9 * i], screened[outcome.finalists[i]].H, 9 * sizeof(double));
  }
  std::vector<RefineCandidate> climbed;
  if (Error e = refineBatch(a.score, poses.data(), nf, kClimbRounds, group, width, height,
                            ladder.lengths, ladder.count, a.cancel, climbed);
      e != Error::Ok) {
    return e;
  }
  times.climb = watch.lap();
  size_t winner = 0;
  // A strictly higher score is needed to take over, so ties keep the earlier finalist.
  for (size_t i = 1; i < nf; ++i) {
    if (climbed[i].score > climbed[winner].score) winner = i;
  }
  const double best = climbed[winner].score;
  // Angle and scale are measured at ((w0 + 1)/2, (h0 + 1)/2); w0 = 640 gives x = 320.5.
  const double c0x = (plan.w0 + 1.0) / 2, c0y = (plan.h0 + 1.0) / 2;
  poseAngleScale(outcome.result, climbed[winner].H, plan.reference, c0x, c0y);
  outcome.hasResult = true;
  std::string scores;
  for (size_t i = 0; i < nf; ++i) scores += (i ? " / " : "") + fixedText(climbed[i].score, 1);
  logText(a.events, "search  climb " + std::to_string(nf) + " \u00d7 \u226425 GN  nS " +
                        cut(scores, kScoreTextRoom));

  for (size_t i = 0; i < nf; ++i) {
    SweepCandidate c;
    std::memcpy(c.H, climbed[i].H, sizeof c.H);
    c.score = climbed[i].score;
    c.peak = outcome.finalists[i] + 1;
    double angleScale[2];
    poseAngleScale(angleScale, c.H, plan.reference, c0x, c0y);
    c.th = angleScale[0];
    c.s = angleScale[1];
    outcome.candidates.push_back(c);
  }
  // Sorted by score after each candidate has recorded its 1-based peak number; ties keep finalist
  // order.
  std::stable_sort(outcome.candidates.begin(), outcome.candidates.end(),
                   [](const SweepCandidate& p, const SweepCandidate& q) { return p.score > q.score; });
  // A current pose without a score (one sending everything to infinity) scores
  // 0, as pm_score reports it.
  outcome.applied = improves(best, was);
  writeSweepEvent(a.events, plan, outcome);
  // Restored before the pose is written and rescored, so scoreCached and the events see the
  // original lattice state.
  latticeOff.restore();
  result.count2 = uint32_t(nf);

  if (!outcome.applied) {
    logText(a.events, "search done  kept the current pose (nS " + fixedText(was, 1) + " \u2265 " +
                          fixedText(best, 1) + ")");
    keep(a, was, result);
    return Error::Ok;
  }
  std::memcpy(a.pose, climbed[winner].H, sizeof a.pose);
  FfdLattice& lattice = a.lattice;
  // A spline that was active is zeroed, since the new pose was found without it; the lattice stays
  // active.
  if (latticeOff.wasActive()) std::fill(std::begin(lattice.coefficients), std::end(lattice.coefficients), 0.0f);
  std::memcpy(result.H, a.pose, sizeof result.H);
  result.score = best;
  result.applied = 1;
  PoseScore score;
  // An error here returns with the new pose already written.
  if (Error e = scoreCached(a.score, a.pose, score); e != Error::Ok) return e;
  const float* values = lattice.active ? lattice.coefficients : nullptr;
  const size_t count = lattice.active ? lattice.valueCount() : 0;
  trailEvent(a.events, "search", score.score, score.forward, score.hasInverse ? &score.inverse : nullptr,
             a.pose, values, count);
  poseEvent(a.events, a.pose, values, count);
  // The angle is printed in degrees, converted from outcome.result's radians.
  logText(a.events, "search done  nS " + fixedText(best, 1) + " (was " + fixedText(was, 1) +
                        ")  \u03b8 " + fixedText(outcome.result[0] * 180 / std::numbers::pi, 1) + "\u00b0 \u03c3 " +
                        fixedText(outcome.result[1], 3) + (s.relative ? " about H" : "") +
                        "  peak #" + std::to_string(outcome.finalists[winner] + 1) +
                        (latticeOff.wasActive() ? "  spline reset" : ""));
  return Error::Ok;
}

}  // namespace pm
