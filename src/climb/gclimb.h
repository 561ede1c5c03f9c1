// The GPU climb: refines the aligner's pose from where it stands by batches of
// iterations recorded up front and run without the host. Every iteration tries a
// shift hop (setting hop), Gauss-Newton steps on the pose's tangent coordinates
// (a line search along the gradient for the metric e4), a roto-scale hop
// (hop_fm) and, with `ffd` on, the spline step; a candidate replaces the current pose
// only when it beats its score (`improves`). The climb stops itself on the GPU:
// once it is done, the rest of a batch costs only empty dispatches. The host
// waits once per batch, then writes the pose (and the lattice) back and traces
// the batch as event lines.
//
// A batch is a gated batch of the recorder: score and map passes take gated
// slots whose workgroup counts the gate kernel zeroes once the climb is done (or,
// inside a Gauss-Newton block, once a step beat nothing); climb.wgsl kernels are
// single workgroups recorded directly that skip themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "climb/climb_state.h"
#include "climb/lie.h"
#include "climb/spline_stage.h"
#include "core/errors.h"
#include "fft/maps_correlation.h"
#include "gpu/gpu.h"
#include "score/moments_pass.h"

namespace pm {

struct Aligner;

// The exported result (88 bytes).
struct ClimbResult {
  double H[9];
  double score;         // the final score
  uint32_t iterations;  // iterations done
  uint32_t improved;    // a step was taken and the final score beats the start score
};
static_assert(sizeof(ClimbResult) == 88);

inline constexpr uint32_t kBatchIterations = 8;

// A lane's selection buffer: the picked pose, then from byte 256 its coefficients.
inline constexpr uint64_t kSelectionBytes = 672;
inline constexpr uint64_t kSelectionPoseBytes = 9 * sizeof(float);
inline constexpr uint64_t kSelectionCoefOffset = 256;
inline constexpr uint64_t kSelectionCoefBytes = kCoefCount * sizeof(float);

// What a climb reads of the settings, once, at its start.
struct ClimbPlan {
  PoseGroup group = PoseGroup::homography;
  uint32_t nk = 8;
  bool symmetric = true;
  bool hop = true;
  bool hopFm = false;
  bool lineSearch = false;  // metric e4: line search instead of Gauss-Newton
  bool wantMatrix = true;   // e4 has no Gauss-Newton matrix
  bool spline = false;
  int32_t copulaMode = 0;
  bool exact = true;
  uint32_t iterations = 1;  // g_iters, 0 taken as 1
  StepLadder ladder;        // S_AMPS
  StepLadder secondLadder;  // S_SAMPS: one more length
  double a0Setting = 0;     // as stored, for the line-search log line
  MapParams map;
  double rsSmin = 0;
  double rsSmax = 0;
};

// The plan of the aligner's present settings.
ClimbPlan climbPlan(const Aligner& aligner);

// One climb in progress. Its four buffers (and the spline step's three) live for
// the climb; the lanes' pose, score, coefficient, selection, tangent-row and
// spline buffers, the live lattices and the recorder's gated slots stay with the
// aligner.
struct GpuClimb {
  Aligner* aligner = nullptr;
  ClimbPlan plan;
  climb::ClimbUniform base;  // the template every kernel's uniform starts from
  MomentsOptions directions[2];
  uint32_t directionCount = 1;
  BufferHandle state;
  BufferHandle pick;
  BufferHandle canvasPose;
  BufferHandle penalties;
  SplineClimb spline;
  std::vector<float> host;   // the state as last read back
  uint32_t trailHandled = 0;
  uint32_t batches = 0;      // batches synced
  uint32_t slotsPerIteration = 0;
  double startScore = 0;
};

// Reads the settings, makes the buffers, uploads the state and records the first
// stage (the start pose scored, with its gradient).
// InvalidArgument for a pose that is not finite or has no finite inverse.
Error beginClimb(Aligner& aligner, GpuClimb& climb);
// Records up to kBatchIterations iterations as one gated batch (fewer when the
// slot table could not hold them); nothing is submitted.
Error recordBatch(GpuClimb& climb);
// Submits the batch, reads the state (and the live spline) back and, after a
// clean sync only, writes the aligner's pose and lattice, both of this batch;
// then the batch's event lines. `done` once the climb stopped.
Error finishBatch(GpuClimb& climb, bool& done);
// Releases the climb's own buffers (deferred) and leaves gated mode; a second
// call does nothing.
void endClimb(GpuClimb& climb);

// Direction 0 warps the moving features onto the fixed ones, direction 1 the
// fixed onto the moving; each direction has its moments lane.
MomentsLane& climbLane(GpuClimb& c, uint32_t direction);
const SmiFeatureSet& climbMoving(const GpuClimb& c, uint32_t direction);
const SmiFeatureSet& climbFixed(const GpuClimb& c, uint32_t direction);

// Records one stage for the n + 1 candidates a generator wrote: the scored
// directions, the pick, and with `wantGradient` the gradient of the picked pose.
// `lattices` (one per direction) replace the directions' live lattices: the
// spline step scores each candidate with its own.
void climbStage(GpuClimb& c, uint32_t n, climb::StageKind kind, bool wantGradient,
                bool firstStage = false, const MomentsOptions* lattices = nullptr);

// Called between the steps of runClimb, for tests that need to act at a given
// point of a climb.
struct ClimbHooks {
  std::function<void(Aligner&)> beforeSync;               // a batch is recorded
  std::function<void(Aligner&, uint32_t batch)> afterBatch;  // batch (from 1) is written back
};

// What a climb does with a cancel issued before it started: clear it, as it
// belongs to an earlier call, or honour it, as pm_auto's climb does with one
// issued while pm_auto detected and matched.
enum class EarlierCancel : uint8_t { cleared, honoured };

// The whole climb from the aligner's pose (the caller ran the preparation gate):
// batches until the state says done or the cancel byte is 1. A failure leaves
// the pose of the last completed batch.
Error runClimb(Aligner& aligner, ClimbResult& result, const ClimbHooks* hooks = nullptr,
               EarlierCancel earlier = EarlierCancel::cleared);

}  // namespace pm
