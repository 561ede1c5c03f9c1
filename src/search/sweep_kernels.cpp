/*
 * Builds and records the sweep's GPU kernels. Shader sources come in three families cached in
 * statics: one shared module, one per plane-pair table and score kind, and line-transform modules
 * also keyed by line length; each dispatch label names its family and key. The interleaved stacks
 * and work buffers come first (interleaveStack, prepareSweepWork). correlateCandidates then walks
 * the plan's groups, records each group's fixed spectra once per FFT size, records each batch's
 * steps in kSweepSteps order and reads that batch's peaks back.
 */
#include "search/sweep_kernels.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <string>

#include "core/shaders.h"
#include "fft/maps_module.h"
#include "search/sweep_gen.h"
#include "search/sweep_lines_gen.h"

namespace pm {
namespace {

constexpr uint32_t kInterleavedBytes = 32;  // two vec4 f32 per pixel

KernelBinding bindWhole(uint32_t binding, const BufferHandle& buffer) {
  return KernelBinding{binding, buffer.slot, 0, 0};
}

// 8 x 8 tiles over an nx x ny plane, `depth` images deep.
WorkgroupCounts planeTiles(uint32_t nx, uint32_t ny, uint32_t depth) {
  // Rounds up on both axes: a 100 x 60 plane gives 13 x 8 tiles per image.
  return {(nx + 7) / 8, (ny + 7) / 8, depth};
}

// One kernel of `module`, labelled "sweep/<entry><labelSuffix>".
void dispatchSweepModule(Gpu& gpu, std::string_view module, std::string_view source,
                         std::string_view entry, const std::string& labelSuffix,
                         WorkgroupCounts groups, const SweepUniform& uniform,
                         std::initializer_list<KernelBinding> bindings) {
  std::string label = "sweep/";
  label += entry;
  label += labelSuffix;
  const uint32_t id = kernelPipeline(gpu, label, module, source, entry);
  dispatchWithUniform(gpu, id, groups, &uniform, sizeof uniform, bindings);
}

}  // namespace

std::string_view sweepSource() {
  // Built once; every part is embedded and never changes.
  static const std::string source = withPlaneCorrelation(
      std::string(embeddedShader(kSweepSharedFile)) + "\n" + std::string(embeddedShader(kSweepModuleFile)));
  return source;
}

std::string_view sweepTableSource(uint32_t tableIndex, uint32_t scoreKind) {
  // Each pair of table and kind is built the first time a sweep asks for it.
  constexpr uint32_t kSources = kSweepTables * kSweepKinds;
  static std::array<std::once_flag, kSources> built;
  static std::array<std::string, kSources> sources;
  // Both inputs are reduced modulo the array sizes, so any value maps into the cache; bits 0 and 1
  // of the table index select buildMomentPairTable's two flags.
  const uint32_t index = tableIndex % kSweepTables, kind = scoreKind % kSweepKinds;
  // Slot k = index·kSweepKinds + kind has its own once_flag, so different pairs build
  // independently while a repeat call for one pair waits on its first build.
  const uint32_t k = index * kSweepKinds + kind;
  std::call_once(built[k], [&] {
    PlanePairTable table;
    buildMomentPairTable(table, (index & 1) != 0, (index & 2) != 0);
    sources[k] = withPlaneCorrelation(sweepTableHeader(table, kind) + "\n" +
                                      std::string(embeddedShader(kSweepSharedFile)) + "\n" +
                                      std::string(embeddedShader(kSweepTableFile)));
  });
  return sources[k];
}

namespace {

// The kernels that transform whole lines, one module per line length.
enum class LineModule : uint32_t { SpectraRows, SpectraColumns, CorrelationColumns, RowsScores };

// The module of one kind, plane-pair table, score kind and line length, built the
// first time a sweep asks for it.
std::string_view lineSource(LineModule module, uint32_t tableIndex, uint32_t scoreKind, uint32_t length) {
  // All line modules share one map under one mutex; std::map nodes do not move on insert, so a
  // returned view stays valid after the lock is dropped.
  static std::mutex guard;
  static std::map<std::array<uint32_t, 4>, std::string> sources;
  const uint32_t index = tableIndex % kSweepTables, kind = scoreKind % kSweepKinds;
  std::lock_guard<std::mutex> lock(guard);
  std::string& source = sources[{uint32_t(module), index, kind, length}];
  // An empty string marks a key not built yet, since operator[] has just inserted it.
  if (!source.empty()) return source;
  PlanePairTable table;
  buildMomentPairTable(table, (index & 1) != 0, (index & 2) != 0);
  std::string text(embeddedShader(kSweepSharedFile));
  text += '\n';
  switch (module) {
    case LineModule::SpectraRows:
    case LineModule::SpectraColumns:
      // Spectra modules take direction 0 for rows and 1 for columns and use neither the table nor
      // the kind.
      text += sweepSpectraText(length, module == LineModule::SpectraRows ? 0 : 1);
      break;
    case LineModule::CorrelationColumns:
      text += sweepColumnsConstants(table, length);
      text += embeddedShader(kSweepColumnsFile);
      text += sweepColumnsEntry(length);
      break;
    case LineModule::RowsScores:
      text += sweepRowsConstants(table, kind, length);
      text += embeddedShader(kSweepRowsFile);
      text += sweepRowsEntry(table, length);
      break;
  }
  source = withPlaneCorrelation(text);
  return source;
}

// One kernel of a line module, labelled "sweep/<entry>/<table><kind>/<length>".
void dispatchLines(Gpu& gpu, const SweepPlan& plan, LineModule module, std::string_view entry,
                   uint32_t length, WorkgroupCounts groups, const SweepUniform& uniform,
                   std::initializer_list<KernelBinding> bindings) {
  static constexpr std::string_view kFiles[] = {"sweep_spectra", "sweep_spectra", "sweep_columns.wgsl",
                                                "sweep_rows.wgsl"};
  // The transforms of packed planes follow no table, the output spectra no score kind.
  const uint32_t index = module < LineModule::CorrelationColumns ? 0 : plan.table.index;
  const uint32_t kind = module < LineModule::RowsScores ? 0 : plan.settings.scoreKind;
  dispatchSweepModule(gpu, kFiles[uint32_t(module)], lineSource(module, index, kind, length), entry,
                      "/" + std::to_string(index) + std::to_string(kind) + "/" + std::to_string(length),
                      groups, uniform, bindings);
}

// The forward transform of `planes` packed planes of the FFT plan's size whose
// data ends at (endX, endY): rows below endY, then, with `columns`, every column.
void recordSpectra(Gpu& gpu, const SweepPlan& plan, const Bfft2Plan& fft, uint32_t planes,
                   uint32_t endX, uint32_t endY, const BufferHandle& data, bool columns) {
  const uint32_t nx = fft.width, ny = fft.height;
  SweepUniform u = sweepUniform(plan, nx, ny);
  u.win_x = endX;
  u.win_y = endY;
  // Row groups cover only the rows below endY, sweepLineLanes rows each, with one grid row per
  // plane; the columns, when asked for, run across the full width, since each transformed row
  // fills every column.
  const uint32_t rowLanes = sweepLineLanes(nx, false), columnLanes = sweepLineLanes(ny, false);
  dispatchLines(gpu, plan, LineModule::SpectraRows, "spectra_rows", nx,
                {(endY + rowLanes - 1) / rowLanes, planes, 1}, u,
                {bindWhole(4, data), bindWhole(7, fft.twiddles[kRows][kForward])});
  if (!columns) return;
  dispatchLines(gpu, plan, LineModule::SpectraColumns, "spectra_columns", ny,
                {(nx + columnLanes - 1) / columnLanes, planes, 1}, u,
                {bindWhole(4, data), bindWhole(7, fft.twiddles[kColumns][kForward])});
}

}  // namespace

void dispatchSweep(Gpu& gpu, std::string_view entry, WorkgroupCounts groups,
                   const SweepUniform& uniform, std::initializer_list<KernelBinding> bindings) {
  dispatchSweepModule(gpu, "sweep.wgsl", sweepSource(), entry, "", groups, uniform, bindings);
}

void dispatchSweepTable(Gpu& gpu, const SweepPlan& plan, std::string_view entry,
                        WorkgroupCounts groups, const SweepUniform& uniform,
                        std::initializer_list<KernelBinding> bindings) {
  const uint32_t index = plan.table.index, kind = plan.settings.scoreKind;
  dispatchSweepModule(gpu, "sweep_table.wgsl", sweepTableSource(index, kind), entry,
                      "/" + std::to_string(index) + std::to_string(kind), groups, uniform,
                      bindings);
}

Error interleaveStack(SweepContext& sweep, uint32_t side, const BufferHandle& stack, uint32_t w,
                      uint32_t h) {
  Gpu& gpu = *sweep.gpu;
  const uint64_t pixels = uint64_t(w) * h;
  // Grows the side's stack to 32 bytes a pixel; on failure nothing is dispatched and the recorded
  // size stays as it was.
  if (Error e = gpu.ensureBuffer(sweep.stacks[side], kInterleavedBytes * pixels); e != Error::Ok) {
    return e;
  }
  SweepUniform u;
  u.src_w = w;
  u.src_h = h;
  // One invocation per pixel; the width and height are stored so that packSweepImages can read the
  // stack's size from the context.
  dispatchSweep(gpu, "interleave", Gpu::flat(uint32_t(pixels)), u,
                {bindWhole(1, stack), bindWhole(6, sweep.stacks[side])});
  sweep.stackSize[side][0] = w;
  sweep.stackSize[side][1] = h;
  return Error::Ok;
}

SweepUniform sweepUniform(const SweepPlan& plan, uint32_t nx, uint32_t ny) {
  const SweepTable& t = plan.table;
  const SweepCanvas& c = plan.canvas;
  SweepUniform u;
  u.nx = nx;
  u.ny = ny;
  u.n_real = t.realPlanes;
  u.n_cplx = t.complexPlanes;
  u.n_out = t.outputs;
  u.n_corr = t.correlations;
  u.p0 = t.realMask;
  u.p1 = t.corrMaskLow;
  u.p2 = t.corrMaskHigh;
  u.min_n = plan.minCells;
  u.ox = float(c.ox);
  u.oy = float(c.oy);
  u.cell = float(c.cell);
  // The uniform's exact field carries the score kind.
  u.exact = plan.settings.scoreKind;
  u.fx0 = c.fx0;
  u.fy0 = c.fy0;
  u.grid = c.grid;
  u.fwin_x = c.fwinX;
  u.fwin_y = c.fwinY;
  return u;
}

Error prepareSweepWork(SweepContext& sweep, const SweepPlan& plan) {
  Gpu& gpu = *sweep.gpu;
  // Stops at the first buffer that cannot be sized, and those sized before it stay allocated;
  // after all seven, each candidate's sampling record and the single fixed record are uploaded.
  for (uint32_t i = 0; i < kSweepWorkBuffers; ++i) {
    if (Error e = gpu.ensureBuffer(sweep.work[i], plan.workBytes[i]); e != Error::Ok) return e;
  }
  gpu.upload(sweep.work[kWorkSampling].slot, plan.samplings.data(),
             plan.samplings.size() * sizeof(SweepSampling));
  gpu.upload(sweep.work[kWorkFixedSampling].slot, &plan.fixedSampling, sizeof(SweepSampling));
  return Error::Ok;
}

void packSweepImages(SweepContext& sweep, const SweepPlan& plan, uint32_t nx, uint32_t ny,
                     uint32_t side, uint32_t first, uint32_t count, const BufferHandle& planes,
                     uint32_t endX, uint32_t endY) {
  SweepUniform u = sweepUniform(plan, nx, ny);
  if (side == 1) {
    u.win_x = plan.canvas.fwinX;
    u.win_y = plan.canvas.fwinY;
  } else {
    // Each moving window as wide as the plane holds without a lag wrapping.
    u.win_x = nx - plan.canvas.fwinX + 1;
    // For example, nx 256 with a fixed window 64 wide gives moving windows 193 wide.
    u.win_y = ny - plan.canvas.fwinY + 1;
  }
  u.src_w = sweep.stackSize[side][0];
  u.src_h = sweep.stackSize[side][1];
  u.cand0 = first;
  const BufferHandle& records = sweep.work[side == 1 ? kWorkFixedSampling : kWorkSampling];
  // Tiles reach only up to the end point, count images deep, starting at candidate first.
  dispatchSweepTable(*sweep.gpu, plan, "pack_sweep", planeTiles(std::min(nx, endX), std::min(ny, endY), count), u,
                {bindWhole(5, sweep.stacks[side]), bindWhole(3, records), bindWhole(4, planes)});
}

Error recordFixedSpectra(SweepContext& sweep, const SweepPlan& plan, const Bfft2Plan& fft) {
  const BufferHandle& spectra = sweep.work[kWorkFixedSpectra];
  // Packs the fixed image into the fixed-spectra buffer, transforms its rows below the fixed
  // window's bottom and then every column, and unpacks it in place with one invocation per
  // spectrum point; it returns Ok in every case.
  packSweepImages(sweep, plan, fft.width, fft.height, 1, 0, 1, spectra);
  recordSpectra(*sweep.gpu, plan, fft, plan.table.complexPlanes, plan.canvas.fwinX, plan.canvas.fwinY,
                spectra, true);
  const SweepUniform u = sweepUniform(plan, fft.width, fft.height);
  dispatchSweep(*sweep.gpu, "unpack_fixed", Gpu::flat(fft.width * fft.height), u, {bindWhole(4, spectra)});
  return Error::Ok;
}

Error recordSweepStep(SweepContext& sweep, const SweepPlan& plan, const Bfft2Plan& fft,
                      uint32_t first, uint32_t count, SweepStep step) {
  Gpu& gpu = *sweep.gpu;
  const SweepTable& t = plan.table;
  const BufferHandle* work = sweep.work;
  SweepUniform u = sweepUniform(plan, fft.width, fft.height);
  u.cand0 = first;
  // The batch's spans are the largest over its candidates (looked up through plan.order), so one
  // dispatch covers every candidate's data.
  for (uint32_t b = first; b < first + count; ++b) {
    const SweepPlanEntry& e = plan.entries[plan.order[b]];
    u.span_x = std::max(u.span_x, e.spanX);
    u.span_y = std::max(u.span_y, e.spanY);
  }
  switch (step) {
    case SweepStep::Pack:
      // Only the points that the spectra read: the rest of each plane is 0.
      packSweepImages(sweep, plan, u.nx, u.ny, 0, first, count, work[kWorkMovingSpectra], u.span_x,
                      u.span_y);
      return Error::Ok;
    case SweepStep::Spectra:
      // Their columns are transformed by corr_columns.
      recordSpectra(gpu, plan, fft, count * t.complexPlanes, u.span_x, u.span_y, work[kWorkMovingSpectra],
                    false);
      return Error::Ok;
    case SweepStep::CorrelationColumns:
      // Columns up to the middle one, each with its mirror column.
      dispatchLines(gpu, plan, LineModule::CorrelationColumns, "corr_columns", u.ny,
                    {(u.nx / 2 + sweepLineLanes(u.ny, true)) / sweepLineLanes(u.ny, true), count, 1}, u,
                    {bindWhole(1, work[kWorkMovingSpectra]), bindWhole(2, work[kWorkFixedSpectra]),
                     bindWhole(4, work[kWorkCorrelation]), bindWhole(7, fft.twiddles[kColumns][kInverse])});
      return Error::Ok;
    case SweepStep::RowsScores:
      // One group per row for each candidate in the batch.
      dispatchLines(gpu, plan, LineModule::RowsScores, "rows_scores", u.nx, {u.ny, count, 1}, u,
                    {bindWhole(1, work[kWorkCorrelation]), bindWhole(7, fft.twiddles[kRows][kInverse]),
                     bindWhole(3, work[kWorkSampling]), bindWhole(4, work[kWorkScores])});
      return Error::Ok;
    case SweepStep::Peaks:
      // One group per candidate; the readback takes kSweepPeaks pairs per candidate from the peaks
      // buffer.
      dispatchSweep(gpu, "peaks_sweep", {count, 1, 1}, u,
                    {bindWhole(1, work[kWorkScores]), bindWhole(8, work[kWorkPeaks])});
      return Error::Ok;
  }
  // Reached only by a step value outside the enum.
  return Error::InvalidArgument;
}

Error recordSweepBatch(SweepContext& sweep, const SweepPlan& plan, const Bfft2Plan& fft,
                       uint32_t first, uint32_t count) {
  // Steps run in kSweepSteps order; the first failing step stops the batch, and the steps before
  // it stay recorded.
  for (SweepStep step : kSweepSteps) {
    if (Error e = recordSweepStep(sweep, plan, fft, first, count, step); e != Error::Ok) return e;
  }
  return Error::Ok;
}

Error correlateCandidates(SweepContext& sweep, const SweepPlan& plan,
                          const std::atomic<uint8_t>& cancel, std::vector<SweepPeakPair>& peaks,
                          uint64_t& done, const RoundHooks* hooks) {
  Gpu& gpu = *sweep.gpu;
  done = 0;
  // Every candidate's kSweepPeaks slots start at the same fill value, so the slots of candidates
  // not reached before a cancel or an error still hold it.
  peaks.assign(plan.candidates() * kSweepPeaks, SweepPeakPair{0, 0xFFFFFFFFu});
  for (const SweepGroup& group : plan.groups) {
    const Bfft2Plan* fft = nullptr;
    // Groups differ in plane size, so each fetches its own FFT plan and records the fixed spectra
    // again into the shared buffer before its batches.
    if (Error e = getFftPlan(sweep.plans, gpu, group.nx, group.ny, fft); e != Error::Ok) return e;
    if (Error e = recordFixedSpectra(sweep, plan, *fft); e != Error::Ok) {
      gpu.sync();
      return e;
    }
    for (uint32_t first = group.first; first < group.first + group.count; first += group.batch) {
      // The last batch takes the remainder: 10 candidates in batches of 4 run as 4, 4 and 2.
      const uint32_t count = std::min(group.batch, group.first + group.count - first);
      if (Error e = recordSweepBatch(sweep, plan, *fft, first, count); e != Error::Ok) {
        // What was recorded runs now, so that no later call reports it.
        gpu.sync();
        return e;
      }
      // One submission per batch, so that a cancel is seen within one batch's time.
      const uint64_t bytes = uint64_t(count) * kSweepPeaks * sizeof(SweepPeakPair);
      // Reads back only this batch's peaks, at the same offset in the device buffer and in the
      // host vector.
      gpu.readBack(sweep.work[kWorkPeaks].slot, uint64_t(first) * kSweepPeaks * sizeof(SweepPeakPair),
                   &peaks[uint64_t(first) * kSweepPeaks], bytes);
      if (Error e = gpu.sync(); e != Error::Ok) return e;
      done += count;
      if (hooks && hooks->afterMapBatch) hooks->afterMapBatch();
      // A cancel returns Ok with done below plan.candidates(), so only done tells a partial run
      // from a full one.
      if (cancel.load() != 0) return Error::Ok;
    }
  }
  return Error::Ok;
}

}  // namespace pm
