// Scoring many poses at once for the search: one pass of the score machinery for
// a whole batch (both directions under symmetric options), optionally with one
// spline lattice per pose, and the lattice lists the search binds for its
// gradient passes.
#pragma once

#include <cstdint>

#include "core/errors.h"
#include "score/score.h"

namespace pm {

// Scores `n` poses (9 f64 each) into `scores`. `lattices` (optional) holds one
// lattice of 2·K·K values per pose, in pose order (`latticeValues` = n·2·K·K);
// it is honoured while the aligner's lattice is active, and without it every
// pose is scored with the live lattice (or none). Symmetric options give the
// mean of both directions, a non-finite direction counting as 0; one direction
// gives the forward score as the pass gives it. Without a list every pose is
// recorded in the score cache (a non-finite score as 0), so that scoreCached
// finds it; on an error nothing is recorded.
Error scoreBatch(ScoreContext& context, const double* poses, uint64_t n, const float* lattices,
                 uint64_t latticeValues, double* scores);

// Uploads `count` lattice values (2·K·K per pose) and their negation into the
// score context's two list buffers and binds them: `forward` with the aligner's
// lattice side and on-moving flag, `inverse` with the flag turned over.
Error uploadLatticePair(ScoreContext& context, const float* values, uint64_t count,
                        MomentsOptions& forward, MomentsOptions& inverse);

}  // namespace pm
