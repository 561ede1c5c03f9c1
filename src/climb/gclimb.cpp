#include "climb/gclimb.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "climb/climb_module.h"
#include "core/aligner.h"
#include "core/event_log.h"
#include "core/json_writer.h"
#include "fft/maps_rs.h"
#include "fft/maps_shift.h"
#include "fft/maps_stacks.h"
#include "gpu/gate.h"
#include "score/gradient.h"
#include "score/smi_module.h"

namespace pm {

using namespace climb;

namespace {

// Poses a lane holds: the largest stage's candidates and the current pose.
constexpr uint32_t kMinLanePoses = 8;
constexpr uint32_t kGnCandidates = 5;
constexpr uint64_t kCanvasPoseBytes = 64;
constexpr uint64_t kPenaltyBytes = 64;
constexpr uint64_t kPickBytes = 16;

// ---- recording ----

// The second lane's buffer, or the first lane's when only one direction is scored.
const BufferHandle& secondOr(GpuClimb& c, BufferHandle MomentsLane::*member) {
  return c.directionCount == 2 ? climbLane(c, 1).*member : climbLane(c, 0).*member;
}

}  // namespace

MomentsLane& climbLane(GpuClimb& c, uint32_t direction) {
  return c.aligner->moments.lanes[direction];
}

const SmiFeatureSet& climbMoving(const GpuClimb& c, uint32_t direction) {
  return c.aligner->featureSets[direction == 0 ? 0 : 1];
}
const SmiFeatureSet& climbFixed(const GpuClimb& c, uint32_t direction) {
  return c.aligner->featureSets[direction == 0 ? 1 : 0];
}

void climbStage(GpuClimb& c, uint32_t n, StageKind kind, bool wantGradient, bool firstStage,
                const MomentsOptions* lattices) {
  Aligner& a = *c.aligner;
  Gpu& gpu = a.gpu;
  MomentsPass& pass = a.moments;
  const MomentsOptions* options = lattices ? lattices : c.directions;
  // The current pose (candidate n) is scored only by a stage that has nothing
  // else to score; otherwise the pick takes its scores from the state. Every pass
  // splits the image into the same parts whatever its pose count, so a pose's
  // sums, and its score, are the same in every pass that scores it.
  const uint32_t scored = n == 0 ? 1 : n;
  uint32_t parts[2] = {0, 0};
  for (uint32_t d = 0; d < c.directionCount; ++d) {
    parts[d] = overlapMomentsPass(pass, climbMoving(c, d), climbFixed(c, d), climbLane(c, d).poses,
                                  scored, options[d], climbLane(c, d).partials, true);
  }
  momentsCoefsPass(pass, 0, c.directionCount, scored, parts[0], parts[1], c.plan.copulaMode,
                   c.plan.exact);

  ClimbUniform select = c.base;
  select.n = n;
  select.kind = kind;
  select.first_stage = firstStage ? 1 : 0;
  select.stored_current = n > 0 ? 1 : 0;
  dispatchClimb(gpu, "climb_select", &select,
                {bind(1, c.state), bind(2, climbLane(c, 0).poses), bind(3, climbLane(c, 1).poses),
                 bind(4, climbLane(c, 0).scores), bind(5, secondOr(c, &MomentsLane::scores)),
                 bind(8, c.pick), bind(9, c.penalties)});
  if (!wantGradient) return;

  // A stage that kept the current pose has its gradient already: inside a
  // Gauss-Newton block the block's gate (a step that beat nothing) says so,
  // elsewhere S_KEPT. A stage of the current pose alone always takes it.
  const uint32_t outerGate = gpu.gateIndex;
  if (kind == KIND_GN) {
    recordGate(gpu);
  } else if (n > 0) {
    recordGate(gpu);
    gpu.gateIndex = S_KEPT;
  }
  SmiUniform gather;
  gather.w = gather.h = 1;
  gather.n = c.directionCount;
  smiDispatch(gpu, "gather_sel", {1, 1, 1}, &gather,
              {bind(1, climbLane(c, 0).coefs), bind(3, climbLane(c, 0).poses), bind(9, c.pick),
               bind(10, secondOr(c, &MomentsLane::coefs)),
               bind(11, secondOr(c, &MomentsLane::poses)), bind(4, climbLane(c, 0).selection),
               bind(5, climbLane(c, 1).selection)});
  uint32_t rows[2] = {0, 0};
  for (uint32_t d = 0; d < c.directionCount; ++d) {
    const BufferHandle& selection = climbLane(c, d).selection;
    PoseBatch batch{&climbMoving(c, d), &climbFixed(c, d), nullptr, 1, c.directions[d]};
    rows[d] = tangentGradPass(pass, d, batch, KernelBinding{3, selection.slot, 0, kSelectionPoseBytes},
                              KernelBinding{10, selection.slot, kSelectionCoefOffset,
                                            kSelectionCoefBytes},
                              1, c.plan.group, c.plan.wantMatrix, climbLane(c, d).tangentRows);
  }
  ClimbUniform combine = c.base;
  combine.np = rows[0];
  combine.np1 = rows[1];
  dispatchClimb(gpu, "climb_combine", &combine,
                {bind(1, c.state), bind(6, climbLane(c, 0).tangentRows),
                 bind(7, secondOr(c, &MomentsLane::tangentRows))});
  gpu.gateIndex = outerGate;
}

namespace {

// The Gauss-Newton block of an iteration: three rounds of candidates and a stage,
// gated by S_GNSTOP so that a step that beats nothing turns off the rest; for e4,
// which has no Gauss-Newton matrix, two line searches along the gradient.
void gnBlock(GpuClimb& c) {
  Gpu& gpu = c.aligner->gpu;
  const KernelBinding state = bind(1, c.state);
  const KernelBinding lane0 = bind(2, climbLane(c, 0).poses);
  const KernelBinding lane1 = bind(3, climbLane(c, 1).poses);
  if (c.plan.lineSearch) {
    const uint32_t count = c.plan.ladder.count;
    for (uint32_t ladder = 0; ladder < 2; ++ladder) {
      ClimbUniform u = c.base;
      u.n = count + ladder;
      u.kind = ladder;
      dispatchClimb(gpu, "ls_cands", &u, {state, lane0, lane1});
      climbStage(c, count + ladder, KIND_LINE_SEARCH, true);
    }
    return;
  }
  gpu.gateIndex = S_GNSTOP;
  for (int round = 0; round < 3; ++round) {
    dispatchClimb(gpu, "gn_cands", &c.base, {state, lane0, lane1});
    climbStage(c, kGnCandidates, KIND_GN, true);
  }
  gpu.gateIndex = kNoGate;
}

// The current pose on the canvas, both feature stacks warped and pasted onto it.
Error canvasStacks(GpuClimb& c, const CanvasBounds& canvas) {
  Aligner& a = *c.aligner;
  ClimbUniform u = c.base;
  u.ox = float(canvas.origin_x);
  u.oy = float(canvas.origin_y);
  dispatchClimb(a.gpu, "hc_canvas", &u, {bind(1, c.state), bind(10, c.canvasPose)});
  return warpStacks(a.smi, a.maps, a.featureSets[0], a.featureSets[1], canvas,
                    bind(3, c.canvasPose), c.plan.map.edge);
}

// A hop's candidate from the map peak just recorded, and its stage.
void hopStage(GpuClimb& c, std::string_view entry, const ClimbUniform& u, StageKind kind) {
  Aligner& a = *c.aligner;
  dispatchClimb(a.gpu, entry, &u,
                {bind(1, c.state), bind(2, climbLane(c, 0).poses), bind(3, climbLane(c, 1).poses),
                 bind(9, a.smi.peak)});
  climbStage(c, 1, kind, true);
}

Error shiftHop(GpuClimb& c, const CanvasBounds& canvas) {
  Aligner& a = *c.aligner;
  if (Error e = canvasStacks(c, canvas); e != Error::Ok) return e;
  ShiftMapLayout layout;
  if (Error e = shiftMapCore(a.smi, a.maps, canvas, c.plan.map, layout); e != Error::Ok) return e;
  ClimbUniform u = c.base;
  u.mx = layout.grid.m;
  u.my = layout.grid.l;
  u.cw = layout.grid.cw;
  u.ch = layout.grid.ch;
  u.fw = canvas.width;
  u.fh = canvas.height;
  hopStage(c, "hop_cand", u, KIND_SHIFT_HOP);
  return Error::Ok;
}

Error rotoScaleHop(GpuClimb& c, const CanvasBounds& canvas, const double centre[2],
                   bool keepsOrientation) {
  Aligner& a = *c.aligner;
  if (Error e = canvasStacks(c, canvas); e != Error::Ok) return e;
  RsMapLayout layout;
  if (Error e = rsMapCore(a.smi, a.maps, canvas, centre[0], centre[1], {}, {}, c.plan.map,
                          a.maps.map, layout);
      e != Error::Ok) {
    return e;
  }
  const uint32_t n = layout.grid.n;
  if (Error e = finishRsMap(a.smi, a.maps, a.maps.map, nullptr, keepsOrientation,
                            layout.grid.polar.dLambda, n, c.plan.rsSmin, c.plan.rsSmax);
      e != Error::Ok) {
    return e;
  }
  ClimbUniform u = c.base;
  u.mx = n;
  u.my = n;
  u.p0 = float(layout.grid.polar.dLambda);
  u.ox = float(centre[0]);
  u.oy = float(centre[1]);
  hopStage(c, "rs_cand", u, KIND_RS_HOP);
  return Error::Ok;
}

// Whether a batch that recorded `recorded` iterations takes another. Every
// gated dispatch of a batch must have its slot: a batch whose next iteration
// would not fit in the table ends early.
bool batchTakesAnother(const GpuClimb& c, uint32_t recorded) {
  const Gpu& gpu = c.aligner->gpu;
  return recorded < kBatchIterations && gpu.slotsUsed + c.slotsPerIteration <= gpu.gatedSlotLimit;
}

// Iteration `iteration` of the batch; the canvas and the roto-scale centre are
// the batch's.
Error recordIteration(GpuClimb& c, const CanvasBounds& canvas, const double centre[2],
                      bool keepsOrientation, uint32_t iteration) {
  Gpu& gpu = c.aligner->gpu;
  const KernelBinding state = bind(1, c.state);
  const uint32_t slotsBefore = gpu.slotsUsed;
  recordGate(gpu);
  dispatchClimb(gpu, "iter_begin", nullptr, {state});
  recordGate(gpu);
  if (c.plan.hop) {
    if (Error e = shiftHop(c, canvas); e != Error::Ok) return e;
  }
  if (!(c.plan.hopFm && !c.plan.hop)) gnBlock(c);
  if (c.plan.hopFm) {
    if (c.plan.hop) {
      dispatchClimb(gpu, "gn_reset", nullptr, {state});
      recordGate(gpu);
    }
    if (Error e = rotoScaleHop(c, canvas, centre, keepsOrientation); e != Error::Ok) return e;
    gnBlock(c);
  }
  if (c.spline.on) recordSplineStage(c);
  c.slotsPerIteration = gpu.slotsUsed - slotsBefore;
  ClimbUniform end = c.base;
  end.next_in_batch = batchTakesAnother(c, iteration + 1) ? 1 : 0;
  dispatchClimb(gpu, "iter_end", &end, {state});
  return Error::Ok;
}

// ---- set-up ----

bool finitePose(const double h[9]) {
  for (int k = 0; k < 9; ++k) {
    if (!std::isfinite(h[k])) return false;
  }
  return true;
}

// The lanes' buffers sized for the largest stage, so that nothing grows while a
// batch is recorded.
Error prepareLanes(GpuClimb& c, uint32_t maxPoses) {
  Aligner& a = *c.aligner;
  Gpu& gpu = a.gpu;
  for (uint32_t d = 0; d < 2; ++d) {
    MomentsLane& l = climbLane(c, d);
    const uint64_t pixels = uint64_t(climbFixed(c, d).width) * climbFixed(c, d).height;
    const uint64_t sizes[] = {36ull * maxPoses,
                              uint64_t(momentsParts(pixels, 1)) * maxPoses *
                                  kMomentRowFloats * sizeof(float),
                              uint64_t(maxPoses) * kCoefCount * sizeof(float),
                              std::max(maxPoses, 4u) * sizeof(float), kSelectionBytes};
    BufferHandle* buffers[] = {&l.poses, &l.partials, &l.coefs, &l.scores, &l.selection};
    // Each is bound whole: ensureBuffer refuses one beyond the binding limit.
    for (size_t k = 0; k < std::size(sizes); ++k) {
      if (Error e = gpu.ensureBuffer(*buffers[k], sizes[k]); e != Error::Ok) return e;
    }
    // Generators of the direction's fixed side, for every gradient of the climb.
    uploadGenerators(a.moments, d, c.plan.group, climbFixed(c, d).width, climbFixed(c, d).height);
  }
  return Error::Ok;
}

void putLadder(std::vector<float>& state, uint32_t at, const StepLadder& ladder) {
  for (uint32_t k = 0; k < ladder.count && k < 16; ++k) state[at + k] = float(ladder.lengths[k]);
}

// ---- event lines ----

// The GPU marks a pose it cannot score (too little overlap) with NO_SCORE, or a
// magnitude beyond it; the host reports that score as pm_score does: 0.
double reportedScore(float score) { return std::fabs(score) < 3.0e38f ? double(score) : 0.0; }

// The shortest decimal that reads back to the same f32, without an exponent.
std::string shortestFloat(float value) {
  if (!std::isfinite(value)) return value != value ? "nan" : value > 0 ? "inf" : "-inf";
  char digits[32];
  double shortest = value;
  for (int precision = 1; precision <= 9; ++precision) {
    std::snprintf(digits, sizeof digits, "%.*e", precision - 1, double(value));
    if (std::strtof(digits, nullptr) == value) {
      shortest = std::strtod(digits, nullptr);
      break;
    }
  }
  char out[kMaxPositionalLength];
  return std::string(out, formatShortestPositional(shortest, out));
}

std::string fixed4(float value) {
  char text[64];
  const int length = std::snprintf(text, sizeof text, "%.4f", double(value));
  return std::string(text, length > 0 ? std::min<size_t>(size_t(length), sizeof text - 1) : 0);
}

std::string trailLabel(const TrailRecord& record) {
  switch (uint32_t(record.kind)) {
    case KIND_SHIFT_HOP:
      return "shift hop";
    case KIND_GN:
      return "GN \u00d7" + shortestFloat(record.factor);
    case KIND_SPLINE:
      return "spline";
    case KIND_RS_HOP:
      return "roto-scale hop";
    case KIND_LINE_SEARCH:
      return "grad \u03b1=" + shortestFloat(record.factor);
    default:
      return "step";
  }
}

void startLines(GpuClimb& c) {
  const ClimbPlan& plan = c.plan;
  std::string line = "ascent ";
  line += plan.group == PoseGroup::homography ? "homography" : "affine";
  line += " score " + fixed4(float(reportedScore(float(c.startScore)))) + " ";
  if (plan.symmetric) line += "mean ";
  if (plan.hop) line += "shift hop+";
  if (plan.hopFm) line += "roto-scale hop+";
  line += plan.lineSearch ? "line search" : "Gauss\u2013Newton";
  if (plan.spline) line += "+spline";
  line += " (GPU)";
  EventLog& log = c.aligner->events;
  logText(log, line);
  if (plan.lineSearch) {
    char a0[kMaxPositionalLength];
    const size_t length = std::isfinite(plan.a0Setting) ? formatShortestPositional(plan.a0Setting, a0) : 0;
    logText(log, "line search \u03b1\u2080=" + std::string(a0, length));
  }
}

void batchLines(GpuClimb& c) {
  Aligner& a = *c.aligner;
  const std::vector<float>& s = c.host;
  if (c.batches == 1) startLines(c);
  const uint32_t records = std::min<uint32_t>(uint32_t(s[S_NREC]), MAX_REC);
  // With the spline on, every record of a batch carries the lattice read back
  // after it.
  const float* cps = c.spline.on ? c.spline.lattice.data() : nullptr;
  const size_t cpsCount = c.spline.on ? c.spline.lattice.size() : 0;
  for (; c.trailHandled < records; ++c.trailHandled) {
    TrailRecord record;
    std::memcpy(&record, s.data() + S_REC + REC * c.trailHandled, sizeof record);
    double pose[9];
    for (int k = 0; k < 9; ++k) pose[k] = record.pose[k];
    const double inverse = record.inverse;
    trailEvent(a.events, trailLabel(record), record.score, record.forward,
               c.plan.symmetric ? &inverse : nullptr, pose, cps, cpsCount);
  }
  poseEvent(a.events, a.pose, cps, cpsCount);
  logText(a.events, "ascent " + std::to_string(uint64_t(s[S_ITER])) + "/" +
                        std::to_string(c.plan.iterations) + " score " +
                        fixed4(float(reportedScore(s[S_CUR]))) +
                        "  stall " + shortestFloat(s[S_STALL]) + "  (" +
                        std::to_string(c.trailHandled) + " steps so far)");
}

}  // namespace

ClimbPlan climbPlan(const Aligner& aligner) {
  const Settings& s = aligner.settings;
  ClimbPlan plan;
  plan.group = s.group == PoseGroup::homography ? PoseGroup::homography : PoseGroup::affine;
  plan.nk = parameterCount(plan.group);
  plan.symmetric = s.symmetric;
  plan.hop = s.hop;
  plan.hopFm = s.hop_fm;
  plan.lineSearch = s.metric == Metric::e4;
  plan.wantMatrix = !plan.lineSearch;
  plan.spline = aligner.lattice.active;
  plan.copulaMode = aligner.score.options.copulaMode;
  plan.exact = aligner.score.options.exact != 0;
  plan.iterations = std::max(s.g_iters, 1u);
  plan.ladder = stepLadder(s.g_a0, s.g_decay, s.g_steps, kClimbStepLength);
  plan.secondLadder = extendedLadder(plan.ladder, s.g_decay);
  plan.a0Setting = s.g_a0;
  plan.map = mapParamsFromSettings(s);
  plan.rsSmin = s.rs_smin;
  plan.rsSmax = s.rs_smax;
  return plan;
}

Error beginClimb(Aligner& a, GpuClimb& c) {
  c = GpuClimb{};
  c.aligner = &a;
  c.plan = climbPlan(a);
  const ClimbPlan& plan = c.plan;
  double inverse[9];
  invert3x3(a.pose, inverse);
  if (!finitePose(a.pose) || !finitePose(inverse)) return Error::InvalidArgument;
  const SmiFeatureSet& moving = a.featureSets[0];
  const SmiFeatureSet& fixed = a.featureSets[1];
  // The hops put both feature stacks on the pose's canvas, one binding each: a
  // canvas the device cannot bind is refused before any work.
  if (plan.hop || plan.hopFm) {
    const CanvasBounds canvas =
        canvasBounds(a.pose, moving.width, moving.height, fixed.width, fixed.height);
    if (Error e = checkCanvasStacks(a.gpu, a.maps, canvas, a.errorDetail); e != Error::Ok) return e;
  }

  ClimbUniform& u = c.base;
  u.nk = plan.nk;
  u.homog = plan.group == PoseGroup::homography ? 1 : 0;
  u.sym = plan.symmetric ? 1 : 0;
  u.hop = plan.hop || plan.hopFm ? 1 : 0;
  u.n_iters = plan.iterations;
  u.rw = float(fixed.width);
  u.rh = float(fixed.height);
  u.lw = float(moving.width);
  u.lh = float(moving.height);
  c.directionCount = plan.symmetric ? 2 : 1;
  c.directions[0] = bindFfdForward(a.score);
  if (plan.symmetric) c.directions[1] = bindFfdInverse(a.score);

  Gpu& gpu = a.gpu;
  Error e = gpu.ensureBuffer(c.state, kStateBytes);
  if (e == Error::Ok) e = gpu.ensureBuffer(c.pick, kPickBytes);
  if (e == Error::Ok) e = gpu.ensureBuffer(c.canvasPose, kCanvasPoseBytes);
  if (e == Error::Ok) e = gpu.ensureBuffer(c.penalties, kPenaltyBytes);
  const uint32_t maxPoses =
      std::max(kMinLanePoses, plan.lineSearch ? plan.secondLadder.count + 1 : 0u);
  if (e == Error::Ok) e = prepareLanes(c, maxPoses);
  if (e == Error::Ok) e = ensureGateBuffers(gpu);
  if (e == Error::Ok) e = beginSpline(c);
  if (e != Error::Ok) return e;

  c.host.assign(kStateFloats, 0.0f);
  for (int k = 0; k < 9; ++k) {
    c.host[S_H + k] = float(a.pose[k]);
    c.host[S_HI + k] = float(inverse[k]);
  }
  putLadder(c.host, S_AMPS, plan.ladder);
  putLadder(c.host, S_SAMPS, plan.secondLadder);
  c.host[S_LAM] = -1.0f;
  gpu.upload(c.state.slot, c.host.data(), kStateBytes);

  dispatchClimb(gpu, "cands_current", nullptr,
                {bind(1, c.state), bind(2, climbLane(c, 0).poses), bind(3, climbLane(c, 1).poses)});
  climbStage(c, 0, KIND_PLAIN, true, true);
  return Error::Ok;
}

Error recordBatch(GpuClimb& c) {
  Aligner& a = *c.aligner;
  Gpu& gpu = a.gpu;
  const SmiFeatureSet& moving = a.featureSets[0];
  const SmiFeatureSet& fixed = a.featureSets[1];
  const CanvasBounds canvas =
      canvasBounds(a.pose, moving.width, moving.height, fixed.width, fixed.height);
  double centre[2];
  rotationCentre(a.pose, moving.width, moving.height, centre);
  const bool keepsOrientation = a.pose[0] * a.pose[4] > a.pose[1] * a.pose[3];

  if (Error e = ensureGateBuffers(gpu); e != Error::Ok) return e;
  enterGatedMode(gpu, c.state, S_DONE);
  for (uint32_t iteration = 0; iteration == 0 || batchTakesAnother(c, iteration); ++iteration) {
    Error e = recordIteration(c, canvas, centre, keepsOrientation, iteration);
    if (e == Error::Ok && gpu.slotsOverflowed > 0) e = Error::DeviceLimit;
    if (e != Error::Ok) {
      // What was recorded runs with its slots uploaded, so that no gated
      // dispatch is ever left with another batch's arguments; its results are
      // never read, and the sync takes what it reports (refused dispatches of
      // the unfinished batch) with it instead of leaving it to the next call.
      (void)gpu.sync();
      leaveGatedMode(gpu);
      return e;
    }
  }
  return Error::Ok;
}

Error finishBatch(GpuClimb& c, bool& done) {
  Aligner& a = *c.aligner;
  Gpu& gpu = a.gpu;
  done = false;
  // The flush uploads the slots recorded since the last upload while gated mode
  // is still on.
  if (gpu.gated) gpu.flush();
  leaveGatedMode(gpu);
  std::vector<float> state(kStateFloats, 0.0f);
  gpu.readBack(c.state.slot, 0, state.data(), kStateBytes);
  std::vector<float> lattice(c.spline.parameters, 0.0f);
  if (c.spline.on) {
    gpu.readBack(a.score.forwardLattice.slot, 0, lattice.data(), lattice.size() * sizeof(float));
  }
  if (Error e = gpu.sync(); e != Error::Ok) return e;

  // Only a clean sync changes what the aligner holds: the pose and the lattice
  // always come from one batch.
  c.host.swap(state);
  if (c.spline.on) {
    c.spline.lattice.swap(lattice);
    std::copy(c.spline.lattice.begin(), c.spline.lattice.end(), a.lattice.coefficients);
  }
  c.batches += 1;
  if (c.batches == 1) c.startScore = c.host[S_START];
  for (int k = 0; k < 9; ++k) a.pose[k] = c.host[S_H + k];
  batchLines(c);
  done = c.host[S_DONE] > 0.5f;
  return Error::Ok;
}

void endClimb(GpuClimb& c) {
  if (!c.aligner) return;
  Gpu& gpu = c.aligner->gpu;
  // A batch left unfinished keeps its slot counts: its recorded work still
  // goes up with its own slots at the next flush.
  if (gpu.gateFlags.slot == c.state.slot) leaveGatedMode(gpu);
  for (BufferHandle* buffer : {&c.state, &c.pick, &c.canvasPose, &c.penalties}) {
    gpu.release(*buffer);
  }
  endSpline(c);
  c.aligner = nullptr;
}

namespace {

// Ends the climb on every way out of runClimb, a thrown allocation failure
// that the export boundary catches included.
class ClimbEnd {
 public:
  explicit ClimbEnd(GpuClimb& climb) : climb_(climb) {}
  ~ClimbEnd() { endClimb(climb_); }
  ClimbEnd(const ClimbEnd&) = delete;
  ClimbEnd& operator=(const ClimbEnd&) = delete;

 private:
  GpuClimb& climb_;
};

}  // namespace

Error runClimb(Aligner& a, ClimbResult& result, const ClimbHooks* hooks, EarlierCancel earlier) {
  GpuClimb c;
  ClimbEnd end(c);
  Error e = beginClimb(a, c);
  if (e == Error::Ok && earlier == EarlierCancel::cleared) a.cancel.store(0);
  bool cancelled = false;
  while (e == Error::Ok) {
    e = recordBatch(c);
    if (e != Error::Ok) break;
    if (hooks && hooks->beforeSync) hooks->beforeSync(a);
    bool done = false;
    e = finishBatch(c, done);
    if (e != Error::Ok) break;
    if (hooks && hooks->afterBatch) hooks->afterBatch(a, c.batches);
    if (done) break;
    if (a.cancel.load() == 1) {
      cancelled = true;
      break;
    }
  }
  endClimb(c);
  if (e != Error::Ok) return e;

  const std::vector<float>& s = c.host;
  const double score = reportedScore(s[S_CUR]);
  if (cancelled) logText(a.events, "ascent stopped  score " + fixed4(float(score)));
  logText(a.events, "ascent done  score " + fixed4(float(score)));
  std::copy(a.pose, a.pose + 9, result.H);
  result.score = score;
  result.iterations = uint32_t(s[S_ITER]);
  // Any scored pose beats a start without a score.
  result.improved = s[S_NREC] > 0.5f && double(s[S_CUR]) > c.startScore ? 1 : 0;
  return Error::Ok;
}

}  // namespace pm
