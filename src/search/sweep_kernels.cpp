#include "search/sweep_kernels.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string>

#include "core/shaders.h"
#include "fft/maps_module.h"
#include "search/sweep_gen.h"

namespace pm {
namespace {

constexpr uint32_t kInterleavedBytes = 32;  // two vec4 f32 per pixel

KernelBinding bindWhole(uint32_t binding, const BufferHandle& buffer) {
  return KernelBinding{binding, buffer.slot, 0, 0};
}

// Both axes of `planes` complex planes of the plan's size, in place.
Error transform(Gpu& gpu, const Bfft2Plan& fft, const BufferHandle& data, uint32_t direction,
                uint32_t planes) {
  for (uint32_t axis : {kRows, kColumns}) {
    if (Error e = dispatchBfft2Pass(fft, gpu, data, direction, planes, axis); e != Error::Ok) {
      return e;
    }
  }
  return Error::Ok;
}

// 8 x 8 tiles over an nx x ny plane, `depth` images deep.
WorkgroupCounts planeTiles(uint32_t nx, uint32_t ny, uint32_t depth) {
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
  const uint32_t index = tableIndex % kSweepTables, kind = scoreKind % kSweepKinds;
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
  if (Error e = gpu.ensureBuffer(sweep.stacks[side], kInterleavedBytes * pixels); e != Error::Ok) {
    return e;
  }
  SweepUniform u;
  u.src_w = w;
  u.src_h = h;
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
  u.exact = plan.settings.scoreKind;
  u.fx0 = c.fx0;
  u.fy0 = c.fy0;
  u.grid = c.grid;
  return u;
}

Error prepareSweepWork(SweepContext& sweep, const SweepPlan& plan) {
  Gpu& gpu = *sweep.gpu;
  for (uint32_t i = 0; i < kSweepWorkBuffers; ++i) {
    if (Error e = gpu.ensureBuffer(sweep.work[i], plan.workBytes[i]); e != Error::Ok) return e;
  }
  gpu.upload(sweep.work[kWorkSampling].slot, plan.samplings.data(),
             plan.samplings.size() * sizeof(SweepSampling));
  gpu.upload(sweep.work[kWorkFixedSampling].slot, &plan.fixedSampling, sizeof(SweepSampling));
  return Error::Ok;
}

void packSweepImages(SweepContext& sweep, const SweepPlan& plan, uint32_t nx, uint32_t ny,
                     uint32_t side, uint32_t first, uint32_t count, const BufferHandle& planes) {
  SweepUniform u = sweepUniform(plan, nx, ny);
  if (side == 1) {
    u.win_x = plan.canvas.fwinX;
    u.win_y = plan.canvas.fwinY;
  } else {
    // Each moving window as wide as the plane holds without a lag wrapping.
    u.win_x = nx - plan.canvas.fwinX + 1;
    u.win_y = ny - plan.canvas.fwinY + 1;
  }
  u.src_w = sweep.stackSize[side][0];
  u.src_h = sweep.stackSize[side][1];
  u.cand0 = first;
  const BufferHandle& records = sweep.work[side == 1 ? kWorkFixedSampling : kWorkSampling];
  dispatchSweepTable(*sweep.gpu, plan, "pack_sweep", planeTiles(nx, ny, count), u,
                {bindWhole(5, sweep.stacks[side]), bindWhole(3, records), bindWhole(4, planes)});
}

Error recordFixedSpectra(SweepContext& sweep, const SweepPlan& plan, const Bfft2Plan& fft) {
  const BufferHandle& spectra = sweep.work[kWorkFixedSpectra];
  packSweepImages(sweep, plan, fft.width, fft.height, 1, 0, 1, spectra);
  return transform(*sweep.gpu, fft, spectra, kForward, plan.table.complexPlanes);
}

Error recordSweepBatch(SweepContext& sweep, const SweepPlan& plan, const Bfft2Plan& fft,
                       uint32_t first, uint32_t count) {
  Gpu& gpu = *sweep.gpu;
  const SweepTable& t = plan.table;
  const BufferHandle* work = sweep.work;
  SweepUniform u = sweepUniform(plan, fft.width, fft.height);
  u.cand0 = first;
  const WorkgroupCounts flat = Gpu::flat(u.nx * u.ny);
  packSweepImages(sweep, plan, u.nx, u.ny, 0, first, count, work[kWorkMovingSpectra]);
  if (Error e = transform(gpu, fft, work[kWorkMovingSpectra], kForward, count * t.complexPlanes);
      e != Error::Ok) {
    return e;
  }
  // Points of the half plane with their mirror points.
  const WorkgroupCounts half = Gpu::flat((u.ny / 2 + 1) * u.nx);
  dispatchSweepTable(gpu, plan, "cmul_sweep", {half.x, half.y, count}, u,
                     {bindWhole(1, work[kWorkMovingSpectra]), bindWhole(2, work[kWorkFixedSpectra]),
                      bindWhole(4, work[kWorkCorrelation])});
  if (Error e = transform(gpu, fft, work[kWorkCorrelation], kInverse, count * t.outputs);
      e != Error::Ok) {
    return e;
  }
  dispatchSweepTable(gpu, plan, "combine_sweep", {flat.x, flat.y, count}, u,
                     {bindWhole(1, work[kWorkCorrelation]), bindWhole(3, work[kWorkSampling]),
                      bindWhole(4, work[kWorkScores])});
  dispatchSweep(gpu, "peaks_sweep", {count, 1, 1}, u,
                {bindWhole(1, work[kWorkScores]), bindWhole(8, work[kWorkPeaks])});
  return Error::Ok;
}

Error correlateCandidates(SweepContext& sweep, const SweepPlan& plan,
                          const std::atomic<uint8_t>& cancel, std::vector<SweepPeakPair>& peaks,
                          uint64_t& done, const RoundHooks* hooks) {
  Gpu& gpu = *sweep.gpu;
  done = 0;
  peaks.assign(plan.candidates() * kSweepPeaks, SweepPeakPair{0, 0xFFFFFFFFu});
  for (const SweepGroup& group : plan.groups) {
    const Bfft2Plan* fft = nullptr;
    if (Error e = getFftPlan(sweep.plans, gpu, group.nx, group.ny, fft); e != Error::Ok) return e;
    if (Error e = recordFixedSpectra(sweep, plan, *fft); e != Error::Ok) {
      gpu.sync();
      return e;
    }
    for (uint32_t first = group.first; first < group.first + group.count; first += group.batch) {
      const uint32_t count = std::min(group.batch, group.first + group.count - first);
      if (Error e = recordSweepBatch(sweep, plan, *fft, first, count); e != Error::Ok) {
        // What was recorded runs now, so that no later call reports it.
        gpu.sync();
        return e;
      }
      // One submission per batch, so that a cancel is seen within one batch's time.
      const uint64_t bytes = uint64_t(count) * kSweepPeaks * sizeof(SweepPeakPair);
      gpu.readBack(sweep.work[kWorkPeaks].slot, uint64_t(first) * kSweepPeaks * sizeof(SweepPeakPair),
                   &peaks[uint64_t(first) * kSweepPeaks], bytes);
      if (Error e = gpu.sync(); e != Error::Ok) return e;
      done += count;
      if (hooks && hooks->afterMapBatch) hooks->afterMapBatch();
      if (cancel.load() != 0) return Error::Ok;
    }
  }
  return Error::Ok;
}

}  // namespace pm
