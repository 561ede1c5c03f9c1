/*
 * Plans and records one-pass batched 2D FFTs on the GPU. planBfft2 shapes both axes for the
 * workgroup storage and current tuning, compiles a pipeline per axis and direction (plus optional
 * rows-from-input and extracting inverse-column variants) and uploads four twiddle tables. Both
 * dispatch functions check the buffers, size a two-dimensional workgroup grid through passGrid,
 * push a uniform block and record one dispatch. getFftPlan keeps plans by size, and releasing a
 * plan frees only its twiddle tables.
 */
#include "fft/bfft2.h"

#include <algorithm>

#include "fft/fft_limits.h"
#include "fft/plan_cache.h"

namespace pm {
namespace {

// The uniform block of every one-pass module.
struct Bfft2Uniform {
  uint32_t nLines;
  uint32_t gridX;
  uint32_t axis;
  uint32_t pad;
};
// The block is uploaded byte for byte, so its size must stay exactly 16 bytes, with pad filling
// the last word.
static_assert(sizeof(Bfft2Uniform) == 16);

// The uniform block of an extracting module.
struct Bfft2ExtractUniform {
  // The pass block comes first, so its fields keep the same offsets as in the one-pass modules.
  Bfft2Uniform pass;
  uint32_t first;
  uint32_t logPolar;
  float dLambda;
  float dTheta;
};
static_assert(sizeof(Bfft2ExtractUniform) == 32);

// At most this many workgroups along x; the rest spill into y rows.
constexpr uint32_t kBfft2GridWidth = 32768;

// The workgroups of one pass over `batch` grids and its uniform block.
struct PassGrid {
  WorkgroupCounts groups;
  Bfft2Uniform uniform;
};

Error passGrid(const Bfft2Plan& plan, uint32_t batch, uint32_t axis, PassGrid& pass) {
  // Rows are transformed one line per row, so the rows axis has `height` lines and the columns
  // axis `width`.
  const uint32_t lines = axis == kRows ? plan.height : plan.width;
  const uint32_t lpw = plan.linesPerWorkgroup[axis];
  const uint64_t nLines = uint64_t{batch} * lines;
  const uint64_t groups = nLines / lpw;
  const uint32_t gridX = static_cast<uint32_t>(std::min<uint64_t>(groups, kBfft2GridWidth));
  // Example: 100000 groups give gridX 32768 and gridY 4, that is 131072 slots covering all groups;
  // 16384 groups give gridX 16384 and gridY 1.
  const uint64_t gridY = (groups + gridX - 1) / gridX;
  if (gridY > kMaxWorkgroupsPerDimension) return Error::DeviceLimit;
  pass.groups = {gridX, static_cast<uint32_t>(gridY), 1};
  pass.uniform = {static_cast<uint32_t>(nLines), gridX, axis, 0};
  return Error::Ok;
}

}  // namespace

uint32_t fftWorkgroupStorage(const Gpu& gpu, uint32_t requested) {
  const uint32_t device = gpu.maxComputeWorkgroupStorageSize;
  return requested == 0 ? device : std::min(requested, device);
}

Error makeTwiddles(Gpu& gpu, uint32_t length, bool inverse, BufferHandle& table) {
  const std::vector<float> values = twiddleTable(length, inverse);
  const uint64_t bytes = values.size() * sizeof(float);
  // The buffer is at least 16 bytes, so a very short table still gets one.
  table = gpu.createBuffer(std::max<uint64_t>(bytes, 16));
  // Slot 0 is how a failed buffer creation shows.
  if (table.slot == 0) return Error::OutOfMemory;
  gpu.upload(table.slot, values.data(), bytes);
  return Error::Ok;
}

Error planBfft2(Gpu& gpu, uint32_t width, uint32_t height, Bfft2Plan& plan,
                uint32_t workgroupStorage, bool separateInputRows, bool extractingColumns) {
  // Cleared first so a failure leaves the caller an empty plan.
  plan = {};
  // Read once, so every label and module of this plan uses the same merge radix.
  const FftTuning tuning = currentFftTuning();
  Bfft2AxisShape shapes[2];
  Error error = shapeBfft2(width, height, fftWorkgroupStorage(gpu, workgroupStorage), tuning,
                           shapes);
  if (error != Error::Ok) return error;

  // Built in a local and copied out only on success.
  Bfft2Plan built;
  built.width = width;
  built.height = height;
  for (uint32_t axis : {kRows, kColumns}) {
    built.linesPerWorkgroup[axis] = shapes[axis].linesPerWorkgroup;
    for (uint32_t direction : {kForward, kInverse}) {
      const bool inverse = direction == kInverse;
      // The extracting module takes the in-place inverse columns' place, so
      // pipelines[kColumns][kInverse] stays 0.
      if (inverse && axis == kColumns && extractingColumns) {
        error = gpu.pipeline(
            bfft2Label(shapes[axis], axis, inverse, tuning.mergeRadix, false, true),
            emitBfft2Module(width, height, axis, shapes[axis], inverse, false, true), "main",
            built.inverseColumnsExtracting, kOwnModule);
        // This break only leaves the direction loop; the check after the twiddles stops the axis
        // loop.
        if (error != Error::Ok) break;
        continue;
      }
      const std::string text = emitBfft2Module(width, height, axis, shapes[axis], inverse);
      const std::string label = bfft2Label(shapes[axis], axis, inverse, tuning.mergeRadix);
      error = gpu.pipeline(label, text, "main", built.pipelines[axis][direction], kOwnModule);
      if (error != Error::Ok) break;
      if (axis == kRows && separateInputRows) {
        error = gpu.pipeline(bfft2Label(shapes[axis], axis, inverse, tuning.mergeRadix, true),
                             emitBfft2Module(width, height, axis, shapes[axis], inverse, true),
                             "main", built.rowsFromInput[direction], kOwnModule);
        if (error != Error::Ok) break;
      }
    }
    // Checking first means a pipeline failure skips the twiddle uploads.
    for (uint32_t direction : {kForward, kInverse}) {
      if (error != Error::Ok) break;
      error = makeTwiddles(gpu, shapes[axis].length, direction == kInverse,
                           built.twiddles[axis][direction]);
    }
    if (error != Error::Ok) break;
  }
  if (error != Error::Ok) {
    // Frees the twiddle tables made so far. Pipelines stay in the recorder's label map for reuse.
    releaseBfft2Plan(built, gpu);
    return error;
  }
  plan = built;
  return Error::Ok;
}

void releaseBfft2Plan(Bfft2Plan& plan, Gpu& gpu) {
  for (auto& axis : plan.twiddles) {
    for (BufferHandle& table : axis) gpu.release(table);
  }
  plan = {};
}

Error dispatchBfft2Pass(const Bfft2Plan& plan, Gpu& gpu, const BufferHandle& data,
                        uint32_t direction, uint32_t batch, uint32_t axis,
                        const BufferHandle* input) {
  // Width 0 marks a default or released plan.
  if (plan.width == 0) return Error::InvalidArgument;
  const uint64_t gridElements = uint64_t{plan.width} * plan.height;
  if (Error error = checkFftBuffer(gpu, data, gridElements, batch); error != Error::Ok) {
    return error;
  }
  if (input) {
    // Input is read by the rows-from-input module only, must exist in the plan, and must be a
    // different buffer from `data`.
    if (axis != kRows || plan.rowsFromInput[direction] == 0 || input->slot == data.slot) {
      return Error::InvalidArgument;
    }
    if (Error error = checkFftBuffer(gpu, *input, gridElements, batch); error != Error::Ok) {
      return error;
    }
  }
  // Catches in-place passes the plan lacks, for example inverse columns of an extracting plan.
  if (!input && plan.pipelines[axis][direction] == 0) return Error::InvalidArgument;
  PassGrid pass;
  if (Error error = passGrid(plan, batch, axis, pass); error != Error::Ok) return error;
  // The block lands in the shared uniform buffer at `offset`, which binding 2 points to.
  const uint64_t offset = gpu.pushUniform(&pass.uniform, sizeof pass.uniform);
  const KernelBinding data0{0, data.slot, 0, 0};
  const KernelBinding twiddles{1, plan.twiddles[axis][direction].slot, 0, 0};
  const KernelBinding block{2, gpu.uniforms.slot, offset, sizeof pass.uniform};
  if (input) {
    gpu.dispatch(plan.rowsFromInput[direction], pass.groups,
                 {data0, twiddles, block, KernelBinding{3, input->slot, 0, 0}});
  } else {
    gpu.dispatch(plan.pipelines[axis][direction], pass.groups, {data0, twiddles, block});
  }
  return Error::Ok;
}

Error dispatchBfft2ExtractingColumns(const Bfft2Plan& plan, Gpu& gpu, const BufferHandle& data,
                                     uint32_t batch, const PairExtraction& extraction) {
  if (plan.width == 0 || plan.inverseColumnsExtracting == 0) return Error::InvalidArgument;
  const uint64_t gridElements = uint64_t{plan.width} * plan.height;
  if (Error error = checkFftBuffer(gpu, data, gridElements, batch); error != Error::Ok) {
    return error;
  }
  PassGrid pass;
  if (Error error = passGrid(plan, batch, kColumns, pass); error != Error::Ok) return error;
  // Extraction fields follow the pass block: `first` selects pair-list entries, and logPolar
  // becomes 0 or 1.
  const Bfft2ExtractUniform uniform{pass.uniform, extraction.first,
                                    extraction.logPolar ? 1u : 0u, extraction.dLambda,
                                    extraction.dTheta};
  const uint64_t offset = gpu.pushUniform(&uniform, sizeof uniform);
  // Bindings 0 to 2 match the one-pass layout; planes and pairs take 4 and 5.
  gpu.dispatch(plan.inverseColumnsExtracting, pass.groups,
               {KernelBinding{0, data.slot, 0, 0},
                KernelBinding{1, plan.twiddles[kColumns][kInverse].slot, 0, 0},
                KernelBinding{2, gpu.uniforms.slot, offset, sizeof uniform},
                KernelBinding{4, extraction.planes.slot, 0, 0},
                KernelBinding{5, extraction.pairs.slot, 0, 0}});
  return Error::Ok;
}

Error getFftPlan(Bfft2PlanCache& cache, Gpu& gpu, uint32_t width, uint32_t height,
                 const Bfft2Plan*& plan, bool extractingColumns) {
  // Keyed by width << 32 | height; the lambda plans with the device's full storage and without
  // input rows.
  return findOrPlan(
      cache.plans, (uint64_t{width} << 32) | height,
      [&](Bfft2Plan& built) {
        return planBfft2(gpu, width, height, built, 0, false, extractingColumns);
      },
      [&](Bfft2Plan& built) { releaseBfft2Plan(built, gpu); }, plan);
}

void releaseBfft2PlanCache(Bfft2PlanCache& cache, Gpu& gpu) {
  // Frees every plan's twiddles before dropping the entries, so no table outlives the map.
  for (auto& [key, plan] : cache.plans) releaseBfft2Plan(plan, gpu);
  cache.plans.clear();
}

}  // namespace pm
