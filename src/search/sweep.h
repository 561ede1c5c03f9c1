// The sweep, the default mode of pm_search: a grid of candidate linear maps about
// a reference pose, each correlated with the fixed image at every shift of a
// coarse canvas on the GPU; the best correlation peaks become poses, the distinct
// ones are screened by a short refinement, the best screened ones climb, and the
// best climbed pose replaces the aligner's pose when it beats the current one.
#pragma once

#include <cstdint>
#include <vector>

#include "core/errors.h"
#include "core/event_log.h"
#include "search/ascent.h"
#include "search/search_result.h"
#include "search/sweep_kernels.h"
#include "search/sweep_plan.h"

namespace pm {

struct Aligner;

// The plan of a sweep with the aligner's settings, pose and feature sets (after
// the preparation gate); host work only. planSweep's errors.
Error planAlignerSweep(const Aligner& aligner, SweepPlan& plan);

// The GPU work before the correlation stage: the context, both feature stacks
// interleaved, the plan's work buffers with the sampling records. DeviceLimit or
// OutOfMemory; on failure the work buffers are released.
Error prepareSweep(Aligner& aligner, const SweepPlan& plan);

// A correlation peak that passed: its candidate and the candidate's pose moved by
// the peak's shift.
struct SweepPeak {
  double score = 0;  // the map value times cell², in fixed pixels
  double theta = 0;
  double sigma = 1;
  double H[9] = {};
  uint32_t planIndex = 0;  // the candidate
  uint32_t iTheta = 0, iSigma = 0, iShear = 0, iStretch = 0;
  int32_t shiftX = 0, shiftY = 0;  // in canvas cells
};

// The peaks read back (kSweepPeaks per batch position) that score above 0 at a
// point of their plane, in batch order; `bestScore` gets each candidate's best
// peak (0 without one) and `largestPlane` the largest plane side among them.
std::vector<SweepPeak> sweepPeaks(const SweepPlan& plan, const std::vector<SweepPeakPair>& pairs,
                                  std::vector<float>& bestScore, uint32_t& largestPlane);

// Sorts the peaks by score, highest first (stable), and keeps at most `keep`
// distinct ones: a peak within 2 rotation steps (counted around the circle when
// `wrap`), 2 scale steps, 1 shear and 1 stretch step and 4 cells of shift of a
// peak kept before it is dropped.
std::vector<SweepPeak> distinctPeaks(std::vector<SweepPeak> peaks, uint32_t rotations, bool wrap,
                                     uint32_t keep);

// The finalists among `screened.size()` screened peaks (indices into them): the
// `finalists` best by screened score (stable), then those of the first
// max(finalists, 1) peaks by sweep score not already in.
std::vector<uint32_t> sweepFinalists(const std::vector<double>& screened, uint32_t finalists);

// The rotation (radians) and scale of pose A relative to pose B at the point
// (x, y): of J_A·J_B⁻¹, J the Jacobians of the two maps there.
void poseAngleScale(double out[2], const double a[9], const double b[9], double x, double y);

// One climbed finalist as the "sweep" event reports it.
struct SweepCandidate {
  double H[9] = {};
  double score = 0;
  uint64_t peak = 0;  // its distinct peak, counted from 1
  double th = 0;      // its rotation (radians) and scale relative to the reference pose
  double s = 0;
};

// What the "sweep" event reports beside the plan's grids.
struct SweepOutcome {
  std::vector<float> bestPerAngleScale;  // per rotation and scale, θ-major
  std::vector<SweepPeak> top;            // the distinct peaks
  std::vector<uint32_t> finalists;       // indices into top
  bool hasResult = false;
  double result[2] = {};                  // the best pose's rotation and scale
  std::vector<SweepCandidate> candidates;  // best first
  bool applied = false;
};

// Appends the "sweep" event: one JSON object whose numbers that are not finite
// are the strings "nan", "inf" and "-inf". Dropped when the log cannot take it.
void writeSweepEvent(EventLog& log, const SweepPlan& plan, const SweepOutcome& outcome);

// Wall-clock milliseconds of a sweep's stages: the plan with the start score,
// the stacks and the work buffers; the correlation stage; the screen; the climb.
struct SweepTimings {
  double plan = 0;
  double correlation = 0;
  double screen = 0;
  double climb = 0;
};

// The sweep after the preparation gate, with the cancel byte cleared.
// SweepNeedsMomentScore under the metric ncc; the plan's, GPU and refinement
// errors otherwise. A cancel ends it early with a normal result. `hooks` are
// told round 0 once the distinct peaks are known (before the screen).
Error runSweep(Aligner& aligner, SearchResult& result, const RoundHooks* hooks = nullptr,
               SweepTimings* timings = nullptr);

}  // namespace pm
