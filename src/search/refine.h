// Refining many candidate poses at once by local ascent of the score. All live
// candidates advance together in rounds: one gradient pass gives each its
// score, tangent gradient and Gauss-Newton matrix; each proposes line-search
// trials along its unit gradient (one per ladder length) and five damped
// Gauss-Newton trials; one scoring pass scores every trial of the round; a
// candidate takes its improving trials, and one that did not move leaves the
// live set. The GPU work per round is two passes, whatever the candidate count.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/errors.h"
#include "core/settings.h"
#include "score/score.h"
#include "search/ascent.h"

namespace pm {

struct RefineCandidate {
  double H[9] = {};
  double score = 0;  // the last score measured for H; −∞ until measured
};

// Refines `n` poses (9 f64 each) for at most `rounds` rounds (below 1 counts as
// 1) in the group's tangent coordinates; `width` and `height` are the fixed
// image's. `ladder` holds the line search's step lengths in the order tried.
// The cancel byte is read at the start of every round; a cancelled run hands
// back what it has. `out` gets one candidate per pose, in input order; on an
// error it is left empty.
Error refineBatch(ScoreContext& context, const double* poses, uint64_t n, uint32_t rounds,
                  PoseGroup group, double width, double height, const double* ladder,
                  uint32_t ladderCount, const std::atomic<uint8_t>& cancel,
                  std::vector<RefineCandidate>& out, const RoundHooks* hooks = nullptr);

}  // namespace pm
