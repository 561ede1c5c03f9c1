// The dense-map exports: pm_shift_map, pm_shift_map_set and pm_rs_map.
#include "core/exports.h"
#include "fft/maps_ncc.h"
#include "fft/maps_rs.h"
#include "fft/maps_shift.h"

namespace {

// Flag bits of pm_shift_map: bit 0 selects exact SMI, bit 1 calibrated; other bits are not read.
constexpr uint32_t kExactFlag = 1;
constexpr uint32_t kCalibratedFlag = 2;
// Size 0 becomes this side, so pm_shift_map never asks for the automatic grid that map_res 0
// selects.
constexpr uint32_t kDefaultMapSize = 1024;

// Pins the sizes of the C result structs, so a layout change fails to compile instead of
// corrupting callers' memory.
static_assert(sizeof(PmShiftMapResult) == 88);
static_assert(sizeof(PmRsMapResult) == 96);

}  // namespace

extern "C" {

// Kind and edge come from the settings; overlap, side, exact and calibrated are overridden by the
// arguments.
PM_API int32_t pm_shift_map(PmAligner* handle, const double pose[9], uint32_t flags,
                            uint32_t size, PmShiftMapResult* out, float* map, uint64_t capacity) {
  return pm::runExport(handle, "shift_map", [&](pm::Aligner& aligner) {
    if (!out) return pm::Error::InvalidArgument;
    pm::MapParams params = pm::mapParamsFromSettings(aligner.settings);
    params.min_overlap = 0.0;
    params.map_res = size != 0 ? size : kDefaultMapSize;
    params.exact = (flags & kExactFlag) != 0;
    params.calibrated = (flags & kCalibratedFlag) != 0;
    PmShiftMapResult result;
    const pm::Error error = pm::shiftMap(aligner, pose, params, map, capacity, result);
    // The result is built locally, so `out` is written only on success and is left untouched on
    // any error.
    if (error == pm::Error::Ok) *out = result;
    return error;
  });
}

PM_API int32_t pm_shift_map_set(PmAligner* handle, const double pose[9], PmShiftMapResult* out,
                                float* map, uint64_t capacity) {
  // The NCC metric takes its own path without map parameters; every other metric uses the settings
  // unchanged, including their overlap and side.
  return pm::runExport(handle, "shift_map", [&](pm::Aligner& aligner) {
    if (!out) return pm::Error::InvalidArgument;
    PmShiftMapResult result;
    const pm::Error error =
        aligner.settings.metric == pm::Metric::ncc
            ? pm::nccShiftMap(aligner, pose, map, capacity, result)
            : pm::shiftMap(aligner, pose, pm::mapParamsFromSettings(aligner.settings), map,
                           capacity, result);
    if (error == pm::Error::Ok) *out = result;
    return error;
  });
}

// Any nonzero `symmetric` counts as true; the three map pointers pass through to rsMap as given.
PM_API int32_t pm_rs_map(PmAligner* handle, const double pose[9], const double centre[2],
                         uint32_t symmetric, PmRsMapResult* out, float* final_map, float* forward,
                         float* inverse) {
  return pm::runExport(handle, "rs_map", [&](pm::Aligner& aligner) {
    if (!out) return pm::Error::InvalidArgument;
    PmRsMapResult result;
    const pm::Error error =
        pm::rsMap(aligner, pose, centre, symmetric != 0, result, final_map, forward, inverse);
    if (error == pm::Error::Ok) *out = result;
    return error;
  });
}

}  // extern "C"
