// Plane correlation: a dense map scores one similarity value for every lag of one
// five-plane stack against another on an m x l grid. Every score is a function of
// moment sums, and each sum over all lags at once is the circular
// cross-correlation of one real plane of the moving stack with one of the fixed
// stack; the plane-pair tables say which pairs make which sums. Each step only
// records work; results are valid after the caller's sync.
//
// Calling order of a map: ensureMapBuffers; packStacks of the fixed stack into the
// fixed spectrum; packStacks of the moving stack into the moving spectrum;
// correlatePlanes; findMapPeak. The plan is one with extracting columns
// (getFftPlan with extractingColumns).
#pragma once

#include <cstdint>

#include "core/errors.h"
#include "fft/bfft2.h"
#include "fft/maps_grid.h"
#include "fft/maps_workspace.h"
#include "score/features.h"
#include "score/pair_table.h"

namespace pm {

enum class MapScore : uint32_t { smi = 0, e4 = 1, lmax = 2 };

// Parameters of a dense map, from the settings or from the caller.
struct MapParams {
  double min_overlap = 0;  // minimum overlap as a fraction of the cells (0: none)
  MapScore kind = MapScore::smi;
  uint32_t map_res = 0;  // requested map side; 0: the automatic grid
  bool exact = false;        // exact (locally whitened) SMI
  bool calibrated = false;   // calibrated score, effective for exact SMI only
  bool edge = false;         // edge weights (metric smi_edge)

  bool usesCalibrated() const { return kind == MapScore::smi && exact && calibrated; }
};

// Index of the pair table a map uses: SMI picks by exact and by the fourth
// feature dropped (smi_features three, value 1); e4 uses table 0, lmax table 1.
uint32_t mapTableIndex(const MapParams& params, int32_t smiFeatures);

// Grows both spectra, the product and the correlation-plane buffers for an
// m x l grid and the table. DeviceLimit beyond one binding, OutOfMemory.
Error ensureMapBuffers(Gpu& gpu, MapWorkspace& maps, uint32_t m, uint32_t l,
                       const PlanePairTable& table);

// Resamples `stack` (five planes of srcW x srcH f32) onto the cw x ch cells of the
// grid, packs the table's kept real planes two per complex plane into `spectra`
// and transforms them forward.
Error packStacks(Gpu& gpu, MapWorkspace& maps, const BufferHandle& stack, uint32_t srcW,
                 uint32_t srcH, uint32_t m, uint32_t l, uint32_t cw, uint32_t ch,
                 const BufferHandle& spectra, const PlanePairTable& table, const Bfft2Plan& plan,
                 const LogPolarParams& logPolar);

// Correlates the table's pairs of the two spectra (every pair in one batch when
// one binding holds their products, else in batches as large as it does; the
// last inverse pass writes the correlation planes) and combines the correlation planes into the per-lag score in `map` (m·l f32). A
// lag below min_n (and, uncalibrated, below 8 % of the zero-lag overlap) has no
// score: its cell holds kNoCell; `scale` converts the correlation area from
// pixels² to grid cells.
Error correlatePlanes(SmiContext& smi, MapWorkspace& maps, uint32_t m, uint32_t l,
                      uint32_t tableIndex, const MapParams& params, uint32_t min_n,
                      const LogPolarParams& logPolar, double scale, const BufferHandle& map,
                      const Bfft2Plan& plan);

// Records the search of the map's largest value (ties to the smaller index; NaN
// and kNoCell never win) into the context's peak buffer: f32 value, u32 index
// (kNoPeak when no cell has a score), f32 value of cell 0.
void findMapPeak(SmiContext& smi, const BufferHandle& map, uint32_t m, uint32_t l);

inline constexpr uint32_t kNoPeak = 0xFFFFFFFFu;
// The value of a map cell that has no score (too little overlap, or a roto-scale
// row outside the scale range); hosts see it as 0.
inline constexpr float kNoCell = -3.4e38f;

// A cell's value as a host sees it: kNoCell becomes 0.
inline float scoredCell(float value) { return value <= kNoCell ? 0.0f : value; }
// Replaces every kNoCell of a map read back by 0.
void zeroUnscoredCells(float* map, uint64_t cells);

}  // namespace pm
