// How every caller obtains the score of poses: scorePoses runs the moments pass of
// one or two directions and turns each pose's sums into a CoefRecord; scoreCached
// scores one pose (both directions when `symmetric` is on) through a small ring
// of recent results; scorePose adds the ncc metric.
#pragma once

#include <cstdint>

#include "core/errors.h"
#include "core/pose.h"
#include "score/moments_pass.h"

namespace pm {

struct Aligner;
struct Settings;

// One direction of a scoring or gradient request.
struct PoseBatch {
  const SmiFeatureSet* moving = nullptr;
  const SmiFeatureSet* fixed = nullptr;
  const double* poses = nullptr;  // 9 f64 each, row-major
  uint64_t count = 0;
  MomentsOptions options;
};

struct ScoreCacheEntry {
  double pose[9] = {};
  uint64_t key = 0;
  double forward = 0;
  double inverse = 0;
  bool hasInverse = false;
};

inline constexpr uint32_t kScoreCacheSlots = 32;

// A ring of recent scores: slots at or beyond `count` are never read.
struct ScoreCache {
  ScoreCacheEntry slots[kScoreCacheSlots];
  uint64_t count = 0;
  uint64_t next = 0;

  // Writes at `next`, advances it and raises the count up to the capacity.
  void store(const ScoreCacheEntry& entry);
};

struct ScoreContext {
  MomentsPass* pass = nullptr;
  SmiFeatureSet* sets[2] = {nullptr, nullptr};
  FfdLattice* lattice = nullptr;
  BufferHandle forwardLattice;  // the live lattice, made on first use
  BufferHandle inverseLattice;  // its negation
  // A list of lattices and its negated copy, made and grown by the search.
  BufferHandle searchLattices;
  BufferHandle searchLatticesNegated;
  ScoreCache cache;
  ScoreOptions options;
};

inline constexpr uint64_t kLatticeBufferBytes = 2048;

// A score as the host keeps it: an undefined one is 0, never NaN or infinite.
double finiteOrZero(double score);

// The score of one pose: the forward direction and, when computed, the inverse;
// `score` is their mean, or the forward score alone.
struct PoseScore {
  double forward = 0;
  double inverse = 0;
  bool hasInverse = false;
  double score = 0;
};

void initScoreContext(ScoreContext& context, MomentsPass& pass, SmiFeatureSet sets[2],
                      FfdLattice& lattice);
void releaseScoreContext(ScoreContext& context);

// The score options a settings record asks for.
ScoreOptions scoreOptionsFor(const Settings& settings);

// Scores every pose of one or two batches (lanes 0 and 1) with one sync; `records`
// holds one array per batch. Copula coefficients are left 0 with `scoresOnly`.
Error scorePoses(MomentsPass& pass, const PoseBatch* batches, uint32_t batchCount,
                 bool scoresOnly, CoefRecord* const* records);
// The same, keeping only the scores.
Error coefRecords(MomentsPass& pass, const PoseBatch* batches, uint32_t batchCount,
                  double* const* scores);

// The identity of what a cached score depends on: the score options, both feature
// sets (their builds and sizes) and the live lattice when it is active and nonzero.
uint64_t scoreCacheKey(const ScoreContext& context);

// Whether the live lattice takes part in scoring: active, with some value above
// 1e-12 in magnitude.
bool latticeInUse(const FfdLattice& lattice);

// The forward direction's options with the live lattice uploaded (when in use).
MomentsOptions bindFfdForward(ScoreContext& context);
// The inverse direction's: the lattice negated, on the other image.
MomentsOptions bindFfdInverse(ScoreContext& context);

// The active lattice bound for a run that changes it on the GPU (the climb's
// spline step): uploaded into the forward or, negated and on the other image,
// the inverse live-lattice buffer even while every value is zero.
Error bindLiveLattice(ScoreContext& context, bool inverse, MomentsOptions& out);

Error scoreCached(ScoreContext& context, const double pose[9], PoseScore& out);

// The score pm_score reports, after the preparation gate.
Error scorePose(Aligner& aligner, const double pose[9], PoseScore& out);

}  // namespace pm
