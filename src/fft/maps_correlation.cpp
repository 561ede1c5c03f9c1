/*
 * Records the device work of a dense plane-correlation map. The stages run in this order: buffer
 * growth, a resample-and-pack of each stack followed by a forward transform, then batched pair
 * products. The products go through inverse row passes and a column pass that extracts correlation
 * planes, a combine kernel turns those planes into per-lag scores, and a two-stage peak search
 * finds the best lag. State passes between calls through MapWorkspace and SmiContext buffers. The
 * pair table sizes the spectra and the product and sets the batching, so ensureMapBuffers,
 * packStacks and correlatePlanes must all be given the same table. Nothing here is read back.
 */
#include "fft/maps_correlation.h"

#include <algorithm>

#include "core/settings.h"
#include "fft/maps_module.h"
#include "image/engine.h"

namespace pm {
namespace {

// The grid rules keep this many product planes within one binding.
constexpr uint32_t kMinProductPlanes = 8;
// Workgroup count of the first argmax stage. Its partial results go to peakPartials, and a single
// group then reduces them.
constexpr uint32_t kPeakGroups = 64;

// The score code of the combine kernel: 0 global SMI, 1 exact SMI, 2 e4, 3 lmax.
uint32_t scoreCode(const MapParams& params) {
  // Any kind other than e4 and lmax is scored as SMI, global or exact by the exact flag.
  switch (params.kind) {
    case MapScore::e4:
      return 2;
    case MapScore::lmax:
      return 3;
    default:
      return params.exact ? 1 : 0;
  }
}

// Both axes of a batch of complex planes, in place.
Error transform(Gpu& gpu, const Bfft2Plan& plan, const BufferHandle& data, uint32_t direction,
                uint32_t batch) {
  // Rows first, then columns. The first failing pass is returned, and passes already recorded stay
  // recorded.
  for (uint32_t axis : {kRows, kColumns}) {
    if (Error e = dispatchBfft2Pass(plan, gpu, data, direction, batch, axis); e != Error::Ok) {
      return e;
    }
  }
  return Error::Ok;
}

// Only the grid width and height are set; every other uniform field keeps its SmiUniform default.
SmiUniform gridBlock(uint32_t m, uint32_t l) {
  SmiUniform u;
  u.w = m;
  u.h = l;
  return u;
}

// Product planes of one batch: every entry of the table when one binding holds
// them (each cell then reads its spectra once per map), else as many as it does.
uint32_t productPlanes(const Gpu& gpu, uint64_t cells, const PlanePairTable& table) {
  // Each product plane costs 8 bytes per cell. The max with 1 keeps zero cells from dividing by
  // zero. The result is never below 8, and never above the table's entry count unless that count
  // is under 8. Example: a 134217728-byte binding and 512 x 512 cells give fit 134217728 / 2097152
  // = 64. A 20-entry table is then one batch of 20, and a 100-entry table runs as 64 + 36.
  const uint64_t fit = gpu.maxStorageBufferBindingSize / std::max<uint64_t>(8 * cells, 1);
  return uint32_t(std::clamp<uint64_t>(fit, kMinProductPlanes,
                                       std::max(table.entries, kMinProductPlanes)));
}

}  // namespace

// SMI defers to pairTableIndex with the exact flag and whether the features setting is the
// three-feature value.
uint32_t mapTableIndex(const MapParams& params, int32_t smiFeatures) {
  switch (params.kind) {
    case MapScore::e4:
      return 0;
    case MapScore::lmax:
      return 1;
    default:
      return pairTableIndex(params.exact, smiFeatures == int32_t(SmiFeatures::three));
  }
}

// Two real planes share one complex plane, so 5 real planes need (5 + 1) / 2 = 3 complex planes
// per spectrum. Spectra and product cost 8 bytes per complex cell, and correlation planes 4 bytes
// per f32 cell.
Error ensureMapBuffers(Gpu& gpu, MapWorkspace& maps, uint32_t m, uint32_t l,
                       const PlanePairTable& table) {
  const uint64_t cells = uint64_t(m) * l;
  const uint64_t complexPlanes = (table.realPlanes + 1) / 2;
  const struct {
    BufferHandle* buffer;
    uint64_t bytes;
  } grown[] = {{&maps.fixedSpectrum, 8 * complexPlanes * cells},
               {&maps.movingSpectrum, 8 * complexPlanes * cells},
               {&maps.product, 8ull * productPlanes(gpu, cells, table) * cells},
               {&maps.correlationPlanes, 4ull * table.correlationPlanes * cells}};
  // Stops at the first failure; buffers grown before it stay grown.
  for (const auto& g : grown) {
    if (Error e = growBindableBuffer(gpu, g.bytes, *g.buffer); e != Error::Ok) return e;
  }
  return Error::Ok;
}

Error packStacks(Gpu& gpu, MapWorkspace& maps, const BufferHandle& stack, uint32_t srcW,
                 uint32_t srcH, uint32_t m, uint32_t l, uint32_t cw, uint32_t ch,
                 const BufferHandle& spectra, const PlanePairTable& table, const Bfft2Plan& plan,
                 const LogPolarParams& logPolar) {
  const uint64_t cells = uint64_t(m) * l;
  // 20 bytes per cell holds the five resampled f32 planes.
  if (Error e = growBindableBuffer(gpu, 20 * cells, maps.resample); e != Error::Ok) return e;
  // Uniform fields are reused for this kernel pair: gx carries the kept-plane mask, theme the
  // log-polar switch, and n_keys the real-plane count.
  SmiUniform u = gridBlock(srcW, srcH);
  u.n = m;
  u.gy = l;
  u.cw = cw;
  u.ch = ch;
  u.mean = logPolar.on ? float(logPolar.mean) : 0.0f;
  u.stdv = logPolar.on ? float(logPolar.spread) : 1.0f;
  u.gx = table.realPlaneMask;
  u.theme = logPolar.on ? 1 : 0;
  u.n_keys = table.realPlanes;
  const uint32_t complexPlanes = (table.realPlanes + 1) / 2;
  // pack_pair reads what pack_resample wrote, so this order is required. The first covers the cw x
  // ch cells, the second the m x l grid, one layer per complex plane.
  mapsDispatch(gpu, "pack_resample", tiles8x8(cw, ch), &u,
               {bind(1, stack), bind(4, maps.resample)});
  mapsDispatch(gpu, "pack_pair", tiles8x8(m, l, complexPlanes), &u,
               {bind(3, maps.resample), bind(4, spectra)});
  // Only the packed complex planes are transformed, not the whole buffer.
  return transform(gpu, plan, spectra, kForward, complexPlanes);
}

Error correlatePlanes(SmiContext& smi, MapWorkspace& maps, uint32_t m, uint32_t l,
                      uint32_t tableIndex, const MapParams& params, uint32_t min_n,
                      const LogPolarParams& logPolar, double scale, const BufferHandle& map,
                      const Bfft2Plan& plan) {
  Gpu& gpu = *smi.gpu;
  const PlanePairTable& table = smi.pairTables[tableIndex];
  const BufferHandle& pairList = smi.pairLists[tableIndex];
  const uint32_t cells = m * l;
  const WorkgroupCounts flat = Gpu::flat(cells);
  const uint32_t planes = productPlanes(gpu, cells, table);
  // Example: 20 entries with 8 planes per batch run from first 0, 8 and 16 with batches of 8, 8
  // and 4.
  for (uint32_t first = 0; first < table.entries; first += planes) {
    const uint32_t batch = std::min(table.entries - first, planes);
    SmiUniform pair = gridBlock(m, l);
    // plane tells cmul_pair where in the pair list this batch starts, and plane_b how many pairs
    // it forms.
    pair.plane = first;
    pair.plane_b = batch;
    pair.n_keys = table.realPlanes;
    mapsDispatch(gpu, "cmul_pair", flat, &pair,
                 {bind(1, maps.movingSpectrum), bind(2, maps.fixedSpectrum), bind(6, pairList),
                  bind(4, maps.product)});
    // Only the row pass is inverted here; the column inverse is the extracting pass below.
    if (Error e = dispatchBfft2Pass(plan, gpu, maps.product, kInverse, batch, kRows);
        e != Error::Ok) {
      return e;
    }
    // The last pass writes the correlation planes itself.
    const PairExtraction extraction{maps.correlationPlanes,
                                    pairList,
                                    first,
                                    logPolar.on,
                                    logPolar.on ? float(logPolar.dLambda) : 0.0f,
                                    logPolar.on ? float(logPolar.dTheta) : 1.0f};
    if (Error e = dispatchBfft2ExtractingColumns(plan, gpu, maps.product, batch, extraction);
        e != Error::Ok) {
      return e;
    }
  }
  // Runs once, after every batch has written its correlation planes.
  SmiUniform combine = gridBlock(m, l);
  combine.plane = 0;  // the correlation area is the area buffer's first word
  combine.min_n = min_n;
  combine.scale = float(scale);
  combine.gx = scoreCode(params);
  combine.theme = params.usesCalibrated() ? 1 : 0;
  combine.n_keys = table.nf;
  mapsDispatch(gpu, "combine_p", Gpu::flat(cells), &combine,
               {bind(1, maps.correlationPlanes), bind(3, smi.area), bind(4, map)});
  return Error::Ok;
}

// A null map means nothing was read back, so there is nothing to rewrite.
void zeroUnscoredCells(float* map, uint64_t cells) {
  if (!map) return;
  for (uint64_t i = 0; i < cells; ++i) map[i] = scoredCell(map[i]);
}

// argmax_part writes per-group partials and argmax_finish reduces them in one group into the peak
// buffer. The value is valid only after the caller's sync.
void findMapPeak(SmiContext& smi, const BufferHandle& map, uint32_t m, uint32_t l) {
  Gpu& gpu = *smi.gpu;
  const SmiUniform u = gridBlock(m, l);
  mapsDispatch(gpu, "argmax_part", {kPeakGroups, 1, 1}, &u,
               {bind(1, map), bind(5, smi.peakPartials)});
  mapsDispatch(gpu, "argmax_finish", {1, 1, 1}, nullptr,
               {bind(7, smi.peakPartials), bind(1, map), bind(5, smi.peak)});
}

}  // namespace pm
