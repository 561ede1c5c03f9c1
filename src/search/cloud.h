// The cloud search: a seeded swarm of poses drawn in a box of tangent steps
// around a reference pose (the current pose, or the identity), each seed
// optionally with its own jittered copy of the spline lattice. All seeds are
// scored in one batch; then, round after round, every live seed proposes one
// trial per ladder length along its unit gradient, all trials are scored in one
// batch, and each seed moves to its best trial when that improves it; seeds
// that diverge, lie flat or stall retire. The best seed ever seen is written to
// the aligner's pose (and lattice) after the first scoring, whenever it
// improves, and at the end, with "log", "trail", "pose" and "swarm" events.
#pragma once

#include <cstdint>
#include <vector>

#include "climb/lie.h"
#include "core/errors.h"
#include "core/settings.h"
#include "search/ascent.h"
#include "search/search_result.h"

namespace pm {

struct Aligner;
struct EventLog;

inline constexpr uint32_t kMaxCloudSeeds = 256;
inline constexpr uint32_t kMaxCloudRounds = 80;

// What a cloud reads of the settings, with their defaults and clamps.
struct CloudPlan {
  uint32_t seeds = 100;
  uint32_t rounds = 20;
  double box[8] = {};  // half-widths of tx ty th sg al ga px py
  double phi = 0;      // lattice jitter
  uint32_t generatorState = 1;
  bool aroundPose = true;  // around the current pose, else from the identity
  StepLadder ladder;
  PoseGroup group = PoseGroup::homography;
  uint32_t nk = 8;
  bool symmetric = true;
  uint32_t latticeValues = 0;  // per seed; 0 without per-seed lattices
};
CloudPlan cloudPlan(const Aligner& aligner);

// The published mulberry32 generator: draws in [0, 1).
struct Mulberry32 {
  uint32_t state = 1;
  double next();
};

enum class RetireReason : uint8_t { alive = 0, diverged = 1, flat = 2, stall = 3 };

struct CloudSeed {
  double H[9] = {};
  double score = 0;
  double startScore = 0;
  RetireReason retired = RetireReason::alive;
};

// The seed poses and (with per-seed lattices) their lattices, seed i's at
// i·latticeValues, drawn from `reference` and the aligner's lattice values.
void drawSeeds(const CloudPlan& plan, const double reference[9], const float* lattice,
               double fixedWidth, double fixedHeight, std::vector<CloudSeed>& seeds,
               std::vector<float>& lattices);

// Appends {"kind":"swarm","scores":[...]}: every seed's score in seed order,
// null when it is not finite. OutOfMemory when the line cannot be formed.
Error writeSwarmEvent(EventLog& log, const CloudSeed* seeds, uint64_t n);

// The whole cloud (the caller ran the preparation gate and cleared the cancel
// byte). A failure leaves the pose and lattice last written.
Error runCloud(Aligner& aligner, SearchResult& result, const RoundHooks* hooks = nullptr);

}  // namespace pm
