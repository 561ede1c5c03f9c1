// Where two images agree under a pose: each image cut into an n x n grid of
// tiles, every tile scored with the plain global SMI of its own overlap, in both
// directions, without taper, edge weights or spline.
#pragma once

#include <cstdint>

#include "core/errors.h"

namespace pm {

struct Aligner;

inline constexpr uint64_t kTileHeatBytes = 2048;  // 2 directions x 16 x 16 tiles

// `fixedTiles` receives the fixed image's n² tiles, `movingTiles` the moving
// image's, each row-major by tile (n = clamp(tiles, 2, 16)); `count` is each
// array's capacity. `mean` is the mean over both grids, 0 when not finite.
Error tileHeat(Aligner& aligner, const double pose[9], uint32_t tiles, uint32_t minCount,
               double& mean, float* fixedTiles, float* movingTiles, uint64_t count);

}  // namespace pm
