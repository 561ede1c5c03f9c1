/*
 * Drives the GPU side of overlap moments through a pass of two lanes. createMomentsPass makes a
 * shared zero buffer and one generator buffer per lane. uploadPoses narrows a batch's poses to f32
 * and records `overlap_moments`, which writes `parts` partial rows per pose and sets the lane's
 * stride. queueMomentRows reads those rows into the lane, and laneSums adds a pose's rows in f64.
 * momentsCoefsPass turns the partial rows of one or both directions into coefficient and score
 * buffers on the GPU.
 */
#include "score/moments_pass.h"

#include <algorithm>
#include <new>

#include "score/smi_module.h"

namespace pm {
namespace {

// Rounds up, for example ceilDiv(1000, 256) = 4.
uint64_t ceilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

constexpr uint64_t kCoefBytes = kCoefCount * sizeof(float);
constexpr uint64_t kMomentRowBytes = kMomentRowFloats * sizeof(float);

}  // namespace

// A function-local static shared by every pass, so a change to p1 or p2 retunes all later
// momentsParts calls.
PartSizes& partSizes() {
  static PartSizes sizes;
  return sizes;
}

// Slot 0 signals a failed allocation. An early return leaves the pass partly built, and
// releaseMomentsPass still frees it because gpu is already set.
Error createMomentsPass(MomentsPass& pass, SmiContext& context, Gpu& gpu) {
  pass.context = &context;
  pass.gpu = &gpu;
  pass.zero = gpu.createBuffer(kZeroBufferBytes);
  if (pass.zero.slot == 0) return Error::OutOfMemory;
  gpu.clearBuffer(pass.zero);
  for (MomentsLane& lane : pass.lanes) {
    lane.generators = gpu.createBuffer(kGeneratorBytes);
    if (lane.generators.slot == 0) return Error::OutOfMemory;
  }
  return Error::Ok;
}

void releaseMomentsPass(MomentsPass& pass) {
  // A pass that was never created has no gpu, so there is nothing to free.
  if (!pass.gpu) return;
  Gpu& gpu = *pass.gpu;
  for (MomentsLane& lane : pass.lanes) {
    for (BufferHandle* handle : {&lane.poses, &lane.partials, &lane.tangentRows, &lane.coefs,
                                 &lane.generators, &lane.scores, &lane.selection,
                                 &lane.cellSums, &lane.chunkSums, &lane.latticePacks}) {
      gpu.release(*handle);
    }
    // Clearing rows and parts keeps laneSums from striding over rows of released buffers.
    lane.rows = {};
    lane.tangent = {};
    lane.parts = 0;
  }
  gpu.release(pass.zero);
}

uint32_t momentsParts(uint64_t pixels, uint64_t poses, uint64_t bindingLimit) {
  const PartSizes& sizes = partSizes();
  const uint64_t m = std::max<uint64_t>(poses, 1);
  // The cap allows at most one part per 16384 pixels, kMaxPartsPerPose, and as many parts as the
  // binding limit holds for m poses; example: 1,000,000 pixels gives 62 for the first term. The
  // outer max keeps at least 1 even when one row set exceeds the limit.
  const uint64_t rowsThatFit = bindingLimit / (kMomentRowBytes * m);
  const uint64_t cap = std::max<uint64_t>(
      1, std::min({ceilDiv(pixels, 16384), uint64_t(kMaxPartsPerPose), rowsThatFit}));
  // wanted asks for enough parts to keep each part near 256·p1 pixels, or enough that the whole
  // batch has at least p2 parts.
  const uint64_t wanted = std::max(ceilDiv(pixels, 256ull * sizes.p1), ceilDiv(sizes.p2, m));
  return uint32_t(std::max<uint64_t>(1, std::min(wanted, cap)));
}

Error checkMomentsBatch(uint64_t count) {
  // Poses run along one workgroup dimension ({parts, 1, count}), so count is capped by that
  // dimension's limit.
  return count > kMaxWorkgroupsPerDimension ? Error::DispatchTooLarge : Error::Ok;
}

Error uploadPoses(MomentsPass& pass, uint32_t lane, const SmiFeatureSet& moving,
                  const SmiFeatureSet& fixed, const double* poses, uint64_t count,
                  const MomentsOptions& options) {
  Gpu& gpu = *pass.gpu;
  MomentsLane& l = pass.lanes[lane];
  // A refused batch must not grow the lane: its buffers stay bound by later passes.
  if (Error e = checkMomentsBatch(count); e != Error::Ok) return e;
  // 36 bytes are 9 f32 per pose.
  const uint64_t bytes = 36 * count;
  if (Error e = gpu.ensureBuffer(l.poses, bytes); e != Error::Ok) return e;
  const uint64_t parts =
      momentsParts(uint64_t(fixed.width) * fixed.height, count, gpu.bindingLimit());
  // Sized here as well, so a failure returns an error instead of only setting invalidCommand
  // inside the dispatch.
  if (Error e = gpu.ensureBuffer(l.partials, kMomentRowBytes * parts * count); e != Error::Ok) {
    return e;
  }
  float* host = new (std::nothrow) float[9 * count];
  if (!host) return Error::OutOfMemory;
  for (uint64_t k = 0; k < 9 * count; ++k) host[k] = float(poses[k]);
  gpu.upload(l.poses.slot, host, bytes);
  delete[] host;
  // l.parts is the per-pose stride that queueMomentRows and laneSums use, so it must come from
  // this same count.
  l.parts = overlapMomentsPass(pass, moving, fixed, l.poses, uint32_t(count), options, l.partials);
  return Error::Ok;
}

uint32_t overlapMomentsPass(MomentsPass& pass, const SmiFeatureSet& moving,
                            const SmiFeatureSet& fixed, const BufferHandle& poses, uint32_t count,
                            const MomentsOptions& options, BufferHandle& partials,
                            bool onePoseParts) {
  Gpu& gpu = *pass.gpu;
  const uint64_t pixels = uint64_t(fixed.width) * fixed.height;
  const uint32_t parts = momentsParts(pixels, onePoseParts ? 1 : count, gpu.bindingLimit());
  if (count == 0) return parts;
  if (checkMomentsBatch(count) != Error::Ok) {
    // Refused by the recorder before anything is bound; the next sync reports it.
    smiDispatch(gpu, "overlap_moments", {parts, 1, count}, nullptr, {});
    return parts;
  }
  if (gpu.ensureBuffer(partials, kMomentRowBytes * uint64_t(count) * parts) != Error::Ok) {
    // Nothing to write into: the sync must fail rather than hand out old rows.
    gpu.invalidCommand = true;
    return parts;
  }
  SmiUniform u;
  u.w = fixed.width;
  u.h = fixed.height;
  u.cw = moving.width;
  u.ch = moving.height;
  u.plane = options.perPose;
  u.plane_b = options.options.edgeWeights ? 1 : 0;
  u.gx = options.gx;
  u.gy = options.gy;
  // The lattice is applied on the moving side only with at least two columns.
  u.theme = options.gx >= 2 && options.onMoving ? 1 : 0;
  u.n_keys = count;
  const bool edges = options.options.edgeWeights != 0;
  // An absent lattice binds the zero buffer, so binding 11 is always valid.
  const BufferHandle& lattice = options.lattice.slot ? options.lattice : pass.zero;
  smiDispatch(gpu, "overlap_moments", {parts, 1, count}, &u,
              {bind(16, moving.features), bind(17, fixed.features), bind(3, poses),
               bind(4, partials), bind(11, lattice), bind(12, edges ? moving.edge : moving.features),
               bind(13, edges ? fixed.edge : fixed.features)});
  return parts;
}

void queueMomentRows(MomentsPass& pass, uint32_t lane, uint64_t count) {
  MomentsLane& l = pass.lanes[lane];
  const uint64_t floats = uint64_t(kMomentRowFloats) * l.parts * count;
  // Sized to l.parts rows of kMomentRowFloats per pose. It must follow the upload that set l.parts
  // for this count, or the stride is wrong.
  l.rows.assign(floats, 0.0f);
  pass.gpu->readBack(l.partials.slot, 0, l.rows.data(), floats * sizeof(float));
}

MomentSums laneSums(const MomentsLane& lane, uint64_t index) {
  MomentSums sums;
  // Each of the pose's l.parts rows contributes its first kMomentCount floats, added in f64;
  // example: 3 parts give three rows per pose summed into one MomentSums.
  const float* row = lane.rows.data() + uint64_t(kMomentRowFloats) * lane.parts * index;
  for (uint32_t p = 0; p < lane.parts; ++p, row += kMomentRowFloats) {
    for (int k = 0; k < kMomentCount; ++k) sums[k] += double(row[k]);
  }
  return sums;
}

void momentsCoefsPass(MomentsPass& pass, uint32_t lane0, uint32_t directions, uint64_t poses,
                      uint32_t parts0, uint32_t parts1, int copulaMode, bool exact) {
  Gpu& gpu = *pass.gpu;
  MomentsLane& first = pass.lanes[lane0];
  MomentsLane& second = pass.lanes[1 - lane0];
  // Both lanes' outputs are bound even for one direction.
  for (MomentsLane* lane : {&first, &second}) {
    // The floors of one record and 4 scores keep every binding non-empty when poses is 0.
    if (gpu.ensureBuffer(lane->coefs, std::max<uint64_t>(poses, 1) * kCoefBytes) != Error::Ok ||
        gpu.ensureBuffer(lane->scores, std::max<uint64_t>(poses, 4) * sizeof(float)) != Error::Ok) {
      gpu.invalidCommand = true;
      return;
    }
  }
  SmiUniform u;
  u.w = 1;
  u.h = 1;
  u.n = parts0;
  u.cw = uint32_t(poses);
  // ch = 0 marks one direction.
  u.ch = directions == 2 ? uint32_t(poses) : 0;
  u.plane = exact ? 1 : 0;
  // gx is 2 for E4, 3 for lmax and 0 for plain SMI, and 2 or more selects the copula kernel.
  u.gx = copulaMode == kCopulaE4 ? 2 : copulaMode == kCopulaLmax ? 3 : 0;
  u.n_keys = parts1;
  // With one direction, binding 3 reuses the first lane's rows, so it is never left unbound.
  const BufferHandle& rows1 = directions == 2 ? second.partials : first.partials;
  smiDispatch(gpu, u.gx >= 2 ? "moments_coefs_copula" : "moments_coefs",
              {uint32_t(poses), directions, 1}, &u,
              {bind(1, first.partials), bind(3, rows1), bind(4, first.coefs),
               bind(5, first.scores), bind(14, second.coefs), bind(15, second.scores)});
}

}  // namespace pm
