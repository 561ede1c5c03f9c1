/*
 * Scores a pose tile by tile. It first prepares the aligner's features. One tile_moments dispatch
 * over an n x n x 2 grid then writes the fixed image's tile scores, followed by the moving
 * image's, into the aligner's tileHeat buffer. Both grids are read back after a single sync and
 * averaged into `mean`. The buffer is sized once for the largest grid of 16 x 16 tiles in both
 * directions.
 */
#include "score/tile_heat.h"

#include <algorithm>
#include <cmath>

#include "core/aligner.h"
#include "image/prepare.h"
#include "score/smi_module.h"

namespace pm {

Error tileHeat(Aligner& aligner, const double pose[9], uint32_t tiles, uint32_t minCount,
               double& mean, float* fixedTiles, float* movingTiles, uint64_t count) {
  double h[9];
  std::copy(pose, pose + 9, h);
  if (Error e = ensurePrepared(aligner); e != Error::Ok) return e;
  // Tile counts are held to the range 2..16, so tiles=0 gives a 2x2 grid and tiles=40 gives 16x16.
  // The upper bound keeps 2·n²·4 bytes within kTileHeatBytes: 2·256·4 = 2048.
  const uint32_t n = std::clamp(tiles, 2u, 16u);
  const uint64_t cells = uint64_t(n) * n;
  // The capacity is checked against n² after clamping, so a 3x3 request needs 9 floats in each
  // output array.
  if (count < cells) return Error::BufferTooSmall;
  Gpu& gpu = aligner.gpu;
  if (Error e = gpu.ensureBuffer(aligner.tileHeat, kTileHeatBytes); e != Error::Ok) return e;

  const SmiFeatureSet& moving = aligner.featureSets[0];
  const SmiFeatureSet& fixed = aligner.featureSets[1];
  SmiUniform u;
  u.w = fixed.width;
  u.h = fixed.height;
  u.cw = moving.width;
  u.ch = moving.height;
  u.min_n = minCount;
  u.gx = n;
  u.n_keys = 1;
  // The pose travels in the upload arena; both arenas are made room for first so
  // that neither write flushes the other's.
  float h32[12] = {};
  // The array holds twelve floats: the nine pose entries, then three zeros, 48 bytes in all.
  for (int k = 0; k < 9; ++k) h32[k] = float(h[k]);
  gpu.reserveArenas(1, sizeof h32);
  const uint64_t offset = gpu.stageUpload(h32, sizeof h32);
  smiDispatch(gpu, "tile_moments", {n, n, 2}, &u,
              {bind(16, moving.features), bind(17, fixed.features),
               KernelBinding{3, gpu.uploads.slot, offset, sizeof h32}, bind(4, aligner.tileHeat)});
  gpu.readBack(aligner.tileHeat.slot, 0, fixedTiles, cells * sizeof(float));
  // The moving grid starts n² floats into the buffer, directly after the fixed grid.
  gpu.readBack(aligner.tileHeat.slot, cells * sizeof(float), movingTiles, cells * sizeof(float));
  if (Error e = gpu.sync(); e != Error::Ok) return e;

  double sumFixed = 0, sumMoving = 0;
  for (uint64_t k = 0; k < cells; ++k) {
    sumFixed += fixedTiles[k];
    sumMoving += movingTiles[k];
  }
  // This is the mean of the two grid means; since both grids are the same size, it equals the mean
  // over all 2n² tiles.
  mean = (sumFixed / double(cells) + sumMoving / double(cells)) * 0.5;
  if (!std::isfinite(mean)) mean = 0;
  return Error::Ok;
}

}  // namespace pm
