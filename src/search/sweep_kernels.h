// The sweep's GPU stage (sweep.wgsl): the feature stacks interleaved once per
// image, then for every plane size the fixed image's spectra and, batch by
// batch, the candidates' sampled windows, their spectra, the correlation planes
// of the moment sums, the per-shift score maps and each map's four best local
// maxima. Pipelines are labelled "sweep/<entry>".
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "fft/bfft2.h"
#include "gpu/gpu.h"
#include "search/ascent.h"
#include "search/sweep_context.h"
#include "search/sweep_plan.h"

namespace pm {

inline constexpr std::string_view kSweepModuleFile = "sweep/sweep.wgsl";
inline constexpr std::string_view kSweepSharedFile = "sweep/sweep_shared.wgsl";
inline constexpr std::string_view kSweepTableFile = "sweep/sweep_table.wgsl";
inline constexpr std::string_view kSweepColumnsFile = "sweep/sweep_columns.wgsl";
inline constexpr std::string_view kSweepRowsFile = "sweep/sweep_rows.wgsl";
inline constexpr uint32_t kSweepTables = 4;  // plane-pair tables
inline constexpr uint32_t kSweepKinds = 4;   // score kinds

// The uniform block of every sweep kernel (112 bytes).
struct SweepUniform {
  uint32_t nx = 0;     // plane width
  uint32_t win_x = 0;  // width of the packed window in cells
  uint32_t n_real = 0;
  uint32_t n_cplx = 0;
  uint32_t n_out = 0;
  uint32_t src_w = 0;  // size of the stack being sampled
  uint32_t src_h = 0;
  uint32_t min_n = 12;
  float ox = 0;  // canvas origin, fixed 1-based pixels
  float oy = 0;
  float cell = 1;
  float ridge = 1e-4f;
  uint32_t exact = 0;  // score kind: 0 global, 1 exact, 2 E4, 3 λmax
  uint32_t cand0 = 0;  // batch position of the batch's first candidate
  uint32_t n_peak = kSweepPeaks;
  uint32_t n_corr = 0;
  uint32_t ny = 0;
  uint32_t win_y = 0;
  uint32_t fx0 = 0;
  uint32_t fy0 = 0;
  uint32_t grid = 0;
  uint32_t p0 = 0;  // real-plane mask, 0 for every plane
  uint32_t p1 = 0;  // made correlations 0..31
  uint32_t p2 = 0;  // and 32..44
  // The largest spanX and spanY of the batch's candidates and the fixed window's
  // size: lags from span on up to the fixed window's negative ones have no overlap.
  uint32_t span_x = 0;
  uint32_t span_y = 0;
  uint32_t fwin_x = 0;
  uint32_t fwin_y = 0;
};
static_assert(sizeof(SweepUniform) == 112);

// One peak as read back: the score map's value and the point's index in the
// candidate's plane (0xFFFFFFFF for none).
struct SweepPeakPair {
  float value = 0;
  uint32_t index = 0xFFFFFFFFu;
};
static_assert(sizeof(SweepPeakPair) == 8);

// The kernels that follow no table (interleave, peaks_sweep): sweep.wgsl after
// the shared declarations, with the plane-correlation helpers and the copula
// functions.
std::string_view sweepSource();

// The kernels of one plane-pair table and score kind (pack_sweep, cmul_sweep,
// combine_sweep): the table's constants and unrolled functions, the shared
// declarations, sweep_table.wgsl, the plane-correlation helpers and the copula
// functions.
std::string_view sweepTableSource(uint32_t tableIndex, uint32_t scoreKind);

// One kernel call with the uniform at binding 0. A pipeline that cannot be built
// writes the kernel-error line; the refused dispatch makes the next sync report
// PipelineFailed.
void dispatchSweep(Gpu& gpu, std::string_view entry, WorkgroupCounts groups,
                   const SweepUniform& uniform, std::initializer_list<KernelBinding> bindings);

// The same for a kernel of the plan's table and score kind, labelled
// "sweep/<entry>/<table><kind>".
void dispatchSweepTable(Gpu& gpu, const SweepPlan& plan, std::string_view entry,
                        WorkgroupCounts groups, const SweepUniform& uniform,
                        std::initializer_list<KernelBinding> bindings);

// Interleaves a plane-major five-plane stack of w x h pixels into stack `side`
// (0 moving, 1 fixed) of the context. DeviceLimit or OutOfMemory.
Error interleaveStack(SweepContext& sweep, uint32_t side, const BufferHandle& stack, uint32_t w,
                      uint32_t h);

// The uniform shared by the plan's kernels for one plane size.
SweepUniform sweepUniform(const SweepPlan& plan, uint32_t nx, uint32_t ny);

// Grows the work buffers to the plan's sizes and uploads the sampling records.
// DeviceLimit or OutOfMemory.
Error prepareSweepWork(SweepContext& sweep, const SweepPlan& plan);

// Records the sampling of images onto nx x ny planes, real slots two per complex
// plane, into `planes`: side 1 the fixed image, side 0 the candidates at batch
// positions first .. first + count − 1. Only the points below (endX, endY) are
// written.
void packSweepImages(SweepContext& sweep, const SweepPlan& plan, uint32_t nx, uint32_t ny,
                     uint32_t side, uint32_t first, uint32_t count, const BufferHandle& planes,
                     uint32_t endX = UINT32_MAX, uint32_t endY = UINT32_MAX);

// Records the fixed image's spectra for one plane size.
Error recordFixedSpectra(SweepContext& sweep, const SweepPlan& plan, const Bfft2Plan& fft);

// The steps of a batch in the order they run: the candidates' windows sampled
// into packed planes; their spectra along the rows; the correlation planes along
// the columns (the spectra's columns forward, the products, the columns back);
// the rows back with the score maps; their peaks.
enum class SweepStep : uint32_t {
  Pack,
  Spectra,
  CorrelationColumns,
  RowsScores,
  Peaks,
};
inline constexpr SweepStep kSweepSteps[] = {SweepStep::Pack, SweepStep::Spectra, SweepStep::CorrelationColumns,
                                            SweepStep::RowsScores, SweepStep::Peaks};

// Records one step for batch positions first .. first + count − 1 of one group.
Error recordSweepStep(SweepContext& sweep, const SweepPlan& plan, const Bfft2Plan& fft,
                      uint32_t first, uint32_t count, SweepStep step);

// Records batch positions first .. first + count − 1 of one group: every step.
Error recordSweepBatch(SweepContext& sweep, const SweepPlan& plan, const Bfft2Plan& fft,
                       uint32_t first, uint32_t count);

// Runs the whole stage after prepareSweepWork: every group's plan (cached in the
// context) and batches, each batch submitted and its peaks read back into `peaks`
// (kSweepPeaks per batch position), the cancel byte tested after each. `done`
// counts the batch positions whose peaks arrived; a cancel leaves the rest at
// (0, none). The work buffers stay for the caller to release.
Error correlateCandidates(SweepContext& sweep, const SweepPlan& plan,
                          const std::atomic<uint8_t>& cancel, std::vector<SweepPeakPair>& peaks,
                          uint64_t& done, const RoundHooks* hooks = nullptr);

}  // namespace pm
