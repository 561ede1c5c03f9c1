/*
 * Builds the roto-scale map of a pose and reads it back. rsMap validates the pose and centre, puts
 * both feature stacks on the pose's canvas, and rsMapCore resamples each stack onto a log-polar
 * grid about the centre, packs it into spectra and correlates the two into the workspace's map.
 * With `symmetric`, the same is done for the inverse pose about the mapped centre, with the
 * forward radii, into the inverse map. finishRsMap then combines and masks the maps and records
 * the peak. rsMap reads back the peak record and, only when some cell was scored, each requested
 * array, turning the peak's column into a rotation and its row into a log-scale.
 */
#include "fft/maps_rs.h"

#include <cmath>
#include <utility>

#include "core/aligner.h"
#include "core/pose.h"
#include "fft/maps_module.h"
#include "fft/maps_shift.h"
#include "fft/maps_stacks.h"
#include "image/engine.h"
#include "image/prepare.h"

namespace pm {
namespace {

// The least overlap weight a lag needs before correlatePlanes scores it.
constexpr uint32_t kMinOverlapCells = 12;
constexpr double kTwoPi = 6.283185307179586;
// The log-scale bound used on a side whose rs setting is not positive.
constexpr double kDefaultScaleRange = 1.6094379124341003;  // ln 5
// Projective denominators smaller than this in magnitude are replaced by it.
constexpr double kMinDenominator = 1e-8;

// The fixed image's point (x, y) in the moving image's pixels under the inverse.
void mapPoint(const double H[9], double x, double y, double out[2]) {
  // A denominator near zero becomes +1e-8 whatever its sign, so d = -1e-9 turns into +1e-8 and the
  // point is sent far out instead of producing inf or NaN.
  double d = H[6] * x + H[7] * y + H[8];
  if (std::fabs(d) < kMinDenominator) d = kMinDenominator;
  out[0] = (H[0] * x + H[1] * y + H[2]) / d;
  out[1] = (H[3] * x + H[4] * y + H[5]) / d;
}

// True when the upper-left 2x2 block has a positive determinant; a mirror such as pose[0] = -1,
// pose[4] = 1 gives -1 > 0, false.
bool keepsOrientation(const double pose[9]) { return pose[0] * pose[4] > pose[1] * pose[3]; }

// The log-scales a roto-scale map keeps: [ln rs_smin, ln rs_smax], ln 5 either
// side for a setting that is not positive.
struct ScaleRange {
  double lo, hi;
};
// The clamps keep the logs finite and hi above 0: rsSmin = 0.5 gives lo = ln 0.5 ≈ -0.693, and
// rsSmax = 1 becomes ln 1.000001. A setting of 0 or NaN gives ∓ln 5.
ScaleRange scaleRange(double rsSmin, double rsSmax) {
  return {rsSmin > 0 ? std::log(std::max(rsSmin, 1e-6)) : -kDefaultScaleRange,
          rsSmax > 0 ? std::log(std::max(rsSmax, 1.000001)) : kDefaultScaleRange};
}

}  // namespace

Error rsMapCore(SmiContext& smi, MapWorkspace& maps, const CanvasBounds& canvas, double centreX,
                double centreY, OptionalRadius r0, OptionalRadius r1, const MapParams& params,
                BufferHandle& map, RsMapLayout& layout) {
  Gpu& gpu = *smi.gpu;
  const uint32_t tableIndex = mapTableIndex(params, smi.smiFeatures);
  const PlanePairTable& table = smi.pairTables[tableIndex];
  // Converts the 1-based reference-image centre to 0-based canvas pixels: centreX = 101 with
  // origin_x = -20 gives cx = 101 - 1 + 20 = 120.
  const double cx = centreX - 1 - canvas.origin_x;
  const double cy = centreY - 1 - canvas.origin_y;
  const RsGrid grid = rsMapGrid(canvas.width, canvas.height, cx, cy, r0, r1, params.map_res,
                                table.correlationPlanes, mapLimitsOf(gpu, smi));
  layout = RsMapLayout{grid, cx, cy, canvas, params.usesCalibrated()};
  // The log-polar samples are n angles by nLambda log-radii, packed into an n x n transform.
  const uint32_t n = grid.n;

  const Bfft2Plan* plan = nullptr;
  if (Error e = getFftPlan(maps.plans, gpu, n, n, plan, true); e != Error::Ok) return e;
  if (Error e = ensureMapBuffers(gpu, maps, n, n, table); e != Error::Ok) return e;
  // Each log-polar stack needs 20 bytes a sample, five f32 planes.
  const uint64_t samples = uint64_t(n) * grid.nLambda;
  for (BufferHandle* stack : {&maps.movingLogPolar, &maps.fixedLogPolar}) {
    if (Error e = growBindableBuffer(gpu, 20 * samples, *stack); e != Error::Ok) return e;
  }
  if (Error e = growBindableBuffer(gpu, 4ull * n * n, map); e != Error::Ok) return e;

  // The uniform carries the stored canvas size and step, the grid shape, the polar grid's mean and
  // spread, and the centre in 0-based canvas pixels (in scale and ridge).
  const CanvasStorage storage = canvasStorage(maps, canvas);
  SmiUniform sampling;
  sampling.w = storage.width;
  sampling.h = storage.height;
  sampling.plane = storage.step;
  sampling.n = n;
  sampling.cw = grid.nLambda;
  sampling.ch = 1;
  sampling.mean = float(grid.polar.mean);
  sampling.stdv = float(grid.polar.spread);
  sampling.scale = float(cx);
  sampling.ridge = float(cy);
  const LogPolarParams& logPolar = grid.polar;
  const struct {
    const BufferHandle& canvasStack;
    const BufferHandle& logPolarStack;
    const BufferHandle& spectra;
  } sides[] = {{maps.fixedCanvas, maps.fixedLogPolar, maps.fixedSpectrum},
               {maps.movingCanvas, maps.movingLogPolar, maps.movingSpectrum}};
  // Fixed side first, then moving. Both sides go through the same resampling and packing into
  // their own spectra.
  for (const auto& side : sides) {
    mapsDispatch(gpu, "spatial_logpolar", tiles8x8(n, grid.nLambda), &sampling,
                 {bind(1, side.canvasStack), bind(4, side.logPolarStack)});
    // One source sample per cell: the resampling copies.
    if (Error e = packStacks(gpu, maps, side.logPolarStack, n, grid.nLambda, n, n, n,
                             grid.nLambda, side.spectra, table, *plan, logPolar);
        e != Error::Ok) {
      return e;
    }
  }
  // Unlike the shift map, the weight is 1.0 and the log-polar parameters are passed in place of
  // plain ones.
  return correlatePlanes(smi, maps, n, n, tableIndex, params, kMinOverlapCells, logPolar, 1.0,
                         map, *plan);
}

// A row y stands for log-scale -signedLag(y, n)·dLambda. For n = 8 and dLambda = 0.5, row 1 gives
// -0.5, row 7 gives +0.5 and row 4 gives -2.0, which lies outside the default ±1.609.
bool anyScaleRowKept(uint32_t n, double dLambda, double rsSmin, double rsSmax) {
  const ScaleRange range = scaleRange(rsSmin, rsSmax);
  // The kernel's test, in its f32 arithmetic.
  const float lo = float(range.lo), hi = float(range.hi), step = float(dLambda);
  for (uint32_t y = 0; y < n; ++y) {
    const float s = -float(signedLag(y, n)) * step;
    // The negated test keeps a row that lies exactly on a bound.
    if (!(s < lo || s > hi)) return true;
  }
  return false;
}

Error finishRsMap(SmiContext& smi, MapWorkspace& maps, const BufferHandle& forward,
                  const BufferHandle* inverse, bool keeps, double dLambda, uint32_t n,
                  double rsSmin, double rsSmax) {
  Gpu& gpu = *smi.gpu;
  // Settings whose scale range misses every row leave nothing to score.
  if (!anyScaleRowKept(n, dLambda, rsSmin, rsSmax)) return Error::InvalidArgument;
  if (Error e = growBindableBuffer(gpu, 4ull * n * n, maps.finalMap); e != Error::Ok) return e;
  const ScaleRange range = scaleRange(rsSmin, rsSmax);
  const double lo = range.lo, hi = range.hi;
  SmiUniform u;
  u.w = u.h = u.n = n;
  // plane_b flags whether there is an inverse map; mean, stdv and scale carry dLambda and the
  // log-scale bounds; gx flags whether the pose keeps orientation.
  u.plane_b = inverse ? 1 : 0;
  u.mean = float(dLambda);
  u.stdv = float(lo);
  u.scale = float(hi);
  u.gx = keeps ? 1 : 0;
  u.gy = 0;
  mapsDispatch(gpu, "rs_finish", Gpu::flat(n * n), &u,
               {bind(1, forward), bind(2, inverse ? *inverse : forward), bind(4, maps.finalMap)});
  findMapPeak(smi, maps.finalMap, n, n);
  return Error::Ok;
}

Error rsMap(Aligner& aligner, const double pose[9], const double* centre, bool symmetric,
            PmRsMapResult& result, float* finalMap, float* forward, float* inverse) {
  if (Error e = checkPose(pose); e != Error::Ok) return e;
  // The centre is optional; when it is given, both coordinates must be finite.
  if (centre && !(std::isfinite(centre[0]) && std::isfinite(centre[1]))) {
    return Error::InvalidArgument;
  }
  if (Error e = ensurePrepared(aligner); e != Error::Ok) return e;
  const MapParams params = mapParamsFromSettings(aligner.settings);
  SmiFeatureSet& moving = aligner.featureSets[0];
  SmiFeatureSet& fixed = aligner.featureSets[1];
  double c[2];
  if (centre) {
    c[0] = centre[0];
    c[1] = centre[1];
  } else {
    // With no centre given, the mean of the moving image's four mapped corners is used.
    rotationCentre(pose, moving.width, moving.height, c);
  }
  double inversePose[9];
  invert3x3(pose, inversePose);
  const CanvasBounds bounds =
      canvasBounds(pose, moving.width, moving.height, fixed.width, fixed.height);
  const CanvasBounds inverseBounds =
      canvasBounds(inversePose, fixed.width, fixed.height, moving.width, moving.height);
  // Both overlap tests come before any GPU work; a symmetric map also needs the inverse pose to
  // leave the fixed image on its own canvas.
  if (!(footprintOnCanvas(pose, moving.width, moving.height, bounds) > 0) ||
      (symmetric &&
       !(footprintOnCanvas(inversePose, fixed.width, fixed.height, inverseBounds) > 0))) {
    return Error::NoOverlap;
  }

  SmiContext& smi = aligner.smi;
  MapWorkspace& maps = aligner.maps;
  CanvasBounds canvas;
  if (Error e = stackOnCanvas(smi, maps, moving, fixed, pose, params.edge, canvas);
      e != Error::Ok) {
    return e;
  }
  RsMapLayout layout;
  // Empty radii let the grid choose r0 and r1; the forward map goes into maps.map.
  if (Error e = rsMapCore(smi, maps, canvas, c[0], c[1], {}, {}, params, maps.map, layout);
      e != Error::Ok) {
    return e;
  }
  const uint32_t n = layout.grid.n;
  if (symmetric) {
    double mapped[2];
    // The centre in the moving image's pixels, so the inverse map turns about the same point.
    mapPoint(inversePose, c[0], c[1], mapped);
    // Overwrites the canvas stacks and `canvas`, which is safe here only because the forward map
    // was recorded first.
    if (Error e = stackOnCanvas(smi, maps, fixed, moving, inversePose, params.edge, canvas);
        e != Error::Ok) {
      return e;
    }
    RsMapLayout inverseLayout;
    // Marked as given, the forward radii make both grids cover the same log-radii, so their rows
    // correspond.
    if (Error e = rsMapCore(smi, maps, canvas, mapped[0], mapped[1], {layout.grid.r0, true},
                            {layout.grid.r1, true}, params, maps.inverseMap, inverseLayout);
        e != Error::Ok) {
      return e;
    }
    // Maps of different sizes cannot be combined cell by cell.
    if (inverseLayout.grid.n != n) return Error::GridMismatch;
  }
  if (Error e = finishRsMap(smi, maps, maps.map, symmetric ? &maps.inverseMap : nullptr,
                            keepsOrientation(pose), layout.grid.polar.dLambda, n,
                            aligner.settings.rs_smin, aligner.settings.rs_smax);
      e != Error::Ok) {
    return e;
  }

  Gpu& gpu = aligner.gpu;
  MapPeakRecord& record = maps.peakRecord;
  // Reads the context's 16-byte peak block into the record, from its peak field on.
  gpu.readBack(smi.peak.slot, 0, &record.peak, 16);
  if (Error e = gpu.sync(); e != Error::Ok) return e;
  const uint64_t cells = uint64_t(n) * n;
  // No angle and scale with the overlap a score needs; the caller's arrays are
  // read only once the call has an answer.
  if (record.index >= cells) return Error::NoOverlap;
  const std::pair<float*, const BufferHandle*> arrays[] = {
      {finalMap, &maps.finalMap},
      {forward, &maps.map},
      {symmetric ? inverse : nullptr, &maps.inverseMap},
  };
  bool anyArray = false;
  for (const auto& [array, buffer] : arrays) {
    if (!array) continue;
    gpu.readBack(buffer->slot, 0, array, 4 * cells);
    anyArray = true;
  }
  // One sync covers every array read.
  if (anyArray) {
    if (Error e = gpu.sync(); e != Error::Ok) return e;
    for (const auto& [array, buffer] : arrays) zeroUnscoredCells(array, cells);
  }

  result = PmRsMapResult{};
  result.n = result.n_theta = n;
  result.n_lambda = layout.grid.nLambda;
  result.dlambda = layout.grid.polar.dLambda;
  result.r0 = layout.grid.r0;
  result.r1 = layout.grid.r1;
  result.centre_x = c[0];
  result.centre_y = c[1];
  result.peak_index = record.index;
  // Rotation is 2π·(-signedLag(column))/n: for n = 64, column 4 gives -0.393 rad and column 60
  // gives +0.393 rad.
  result.rotation = kTwoPi * double(-signedLag(record.index % n, n)) / n;
  // The row gives the log-scale the same way; each row is dLambda apart.
  result.log_scale = layout.grid.polar.dLambda * double(-signedLag(record.index / n, n));
  result.peak = record.peak;
  result.zero_lag = scoredCell(record.zeroLag);
  result.symmetric = symmetric ? 1 : 0;
  result.calibrated = layout.calibrated ? 1 : 0;
  return Error::Ok;
}

}  // namespace pm
