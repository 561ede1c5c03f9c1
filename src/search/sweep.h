// The sweep, the default mode of pm_search: a grid of candidate linear maps about
// a reference pose, each correlated with the fixed image at every shift of a
// coarse canvas on the GPU; the best correlation peaks become poses, the distinct
// ones are screened by a short refinement, the best screened ones climb, and the
// best climbed pose replaces the aligner's pose when it beats the current one.
#pragma once

#include "core/errors.h"
#include "search/sweep_plan.h"

namespace pm {

struct Aligner;

// Everything before the correlation stage, for a sweep with the aligner's
// settings and pose (after the preparation gate): the context, both feature
// stacks interleaved, the plan and its work buffers with the sampling records.
// The plan's errors; on failure the work buffers are released.
Error prepareSweep(Aligner& aligner, SweepPlan& plan);

}  // namespace pm
