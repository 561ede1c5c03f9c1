/*
 * Sizes, allocates and records the GPU work for one pyramid level. One size table, workSizes,
 * feeds the device-limit check, the byte total and both allocators, so checkWorkBuffers,
 * fitWorkBuffers and ensureRingPlanes agree on every buffer. posPyramid lists the level sides and
 * scales. The recording functions share the PosGift's work buffers in sequence:
 * recordPhaseCongruency writes cs and en, recordChannelNorms reads cs and rewrites en, and
 * recordDescriptors builds its ring maps from en. Nothing runs here; each call only appends
 * dispatches or copies.
 */
#include "features/pos/pos_level.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "features/detect.h"
#include "features/pos/pos_rings.h"
#include "fft/maps_grid.h"
#include "image/engine.h"

namespace pm {
namespace {

// The +infinity and 0 bit patterns the extremes start from.
constexpr uint32_t kEmptyExtrema[4] = {0x7F800000u, 0, 0, 0};
// The side of pg_orient's tiles (ORIENT_TILE).
constexpr uint32_t kOrientTile = 64;
// Power iterations of the spectral norms (POWER_ROUNDS in the kernels).
constexpr uint32_t kPowerRounds = 20;
// Keypoints handled per workgroup by the description kernels.
constexpr uint32_t kDescribeGroup = 64;

// Rounds the quotient up in 64 bits, then narrows to 32: ceilDiv(130, 64) is 3.
uint32_t ceilDiv(uint64_t a, uint64_t b) { return uint32_t((a + b - 1) / b); }

// Work buffer sizes in bytes for P pixels and transform side N.
struct WorkSizes {
  // spectrum is one N x N grid at 8 bytes a cell, planes is NS such grids, channels holds 4 bytes
  // per pixel per orientation, ringMaps multiplies that by NRING in released mode, plane is 4
  // bytes per pixel, and vectors is 12 bytes per transform index per orientation.
  uint64_t spectrum, planes, channels, ringMaps, plane, vectors;
};

WorkSizes workSizes(const PosGift& pg, uint64_t pixels, uint32_t transform) {
  const PosGiftStructure& s = pg.structure;
  // For transform 1024 one grid is 1024 * 1024 * 8 = 8 MiB, so planes with NS = 4 need 32 MiB.
  const uint64_t grid = uint64_t(transform) * transform * 8;
  // Only released mode keeps all NRING ring maps of every orientation at once. Other modes size
  // the ring maps for a single ring.
  const bool released = pg.settings.rotationMode == PosRotationMode::released;
  return WorkSizes{
      grid,
      grid * s.NS,
      4 * pixels * s.NO,
      4 * pixels * s.NO * (released ? s.NRING : 1),
      4 * pixels,
      12ull * transform * s.NO,
  };
}

using WorkBuffer = std::pair<BufferHandle PosGift::*, uint64_t>;

// Every work buffer with its size but the unstaged ring maps (ringMaps grows them).
std::array<WorkBuffer, 11> workBuffers(const WorkSizes& s) {
  // cs, en and wt take the channel size, while pc, resize, turn, level0 and ori2b take the
  // single-plane size. ensureRingPlanes picks cs and wt out of this list.
  return {{
      {&PosGift::spec, s.spectrum}, {&PosGift::planes, s.planes}, {&PosGift::cs, s.channels},
      {&PosGift::en, s.channels},   {&PosGift::wt, s.channels},   {&PosGift::pc, s.plane},
      {&PosGift::vecs, s.vectors},  {&PosGift::resize, s.plane},  {&PosGift::turn, s.plane},
      {&PosGift::level0, s.plane},  {&PosGift::ori2b, s.plane},
  }};
}

}  // namespace

uint32_t posTransformLength(uint32_t w, uint32_t h, bool compact) {
  // The 1u keeps a 0 x 0 level from asking for a zero-length transform.
  return smoothAtLeast(std::max({w, h, 1u}), compact);
}

// The epsilon absorbs floating-point noise so exact results do not round up: n = 9 gives 6, not 7,
// while n = 10 gives ceil(6.67) = 7. halfSide turns 9 into 5 and 10 into 5.
uint32_t twoThirdsSide(uint32_t n) { return uint32_t(std::ceil(2.0 * n / 3.0 - 1e-9)); }
uint32_t halfSide(uint32_t n) { return uint32_t(std::ceil(n * 0.5 - 1e-9)); }

std::vector<PosPyramidLevel> posPyramid(uint32_t w, uint32_t h, uint32_t octaves) {
  std::vector<PosPyramidLevel> levels;
  // Each intermediate side is halved from the previous intermediate level, not taken as two thirds
  // of the current main level. For 1000 x 1000 with 3 octaves the sides are 1000, 667, 500, 334,
  // 250 and 167, at scales 1, 1.5, 2, 3, 4 and 6.
  uint32_t mw = w, mh = h, iw = twoThirdsSide(w), ih = twoThirdsSide(h);
  for (uint32_t m = 0;; ++m) {
    const double scale = std::ldexp(1.0, int(m));
    levels.push_back({mw, mh, scale, false});
    levels.push_back({iw, ih, 1.5 * scale, true});
    // The test runs after both pushes, so octaves of 0 or 1 still give two levels.
    if (m + 1 >= octaves) break;
    mw = halfSide(mw);
    mh = halfSide(mh);
    iw = halfSide(iw);
    ih = halfSide(ih);
    // A main level below kMinLevelSide ends the pyramid without being added.
    if (std::min(mw, mh) < kMinLevelSide) break;
    // When only the intermediate level becomes too small, the halved main level is still added at
    // scale 2^(m+1), and the pyramid ends there.
    if (std::min(iw, ih) < kMinLevelSide) {
      levels.push_back({mw, mh, 2 * scale, false});
      break;
    }
  }
  return levels;
}

bool levelDescribable(uint32_t w, uint32_t h, double outerRadius) {
  // The comparison is strict: an outer radius of 10 gives a describable side of 24, so the shorter
  // side must be at least 25.
  return double(std::min(w, h)) > describableSide(outerRadius);
}

double describableSide(double outerRadius) { return 2 * (outerRadius + 1) + 2; }

uint64_t largestWorkBuffer(const PosGift& pg, uint64_t pixels, uint32_t transform) {
  const WorkSizes s = workSizes(pg, pixels, transform);
  // The planes are the largest transform batch; the FFT's scratch matches them.
  return std::max({s.spectrum, s.planes, s.channels, s.ringMaps, s.plane, s.vectors});
}

uint64_t workBufferBytes(const PosGift& pg, uint64_t pixels, uint32_t transform) {
  uint64_t total = 0;
  for (const auto& [member, bytes] : workBuffers(workSizes(pg, pixels, transform))) total += bytes;
  return total;
}

Error checkWorkBuffers(const PosGift& pg, uint64_t pixels, uint32_t transform) {
  // Only the single largest buffer is compared with the per-binding limit. The sum of all buffers
  // is not checked here.
  return largestWorkBuffer(pg, pixels, transform) > pg.gpu->bindingLimit() ? Error::DeviceLimit
                                                                       : Error::Ok;
}

uint32_t largestFittingSide(const PosGift& pg, bool compact) {
  // The buffers grow with the side: the last side that fits, by bisection.
  const auto fits = [&](uint32_t side) {
    return checkWorkBuffers(pg, uint64_t(side) * side, posTransformLength(side, side, compact)) ==
           Error::Ok;
  };
  // lo is the largest side known to fit, and hi the largest side still possible. Rounding mid up
  // makes every fit strictly raise lo, so the loop ends. The search relies on buffer sizes growing
  // with the side. When side 1 does not fit, the result is 0, and fits(0) is never called.
  uint32_t lo = 0, hi = 65536;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo + 1) / 2;
    if (fits(mid)) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

Error ensureWorkBuffers(PosGift& pg, uint32_t w, uint32_t h, uint32_t n) {
  const uint64_t pixels = uint64_t(w) * h;
  // A non-zero spec slot is taken to mean the work buffers exist. Capacities only grow: after a
  // 4000-pixel image, a 1000-pixel one reuses the larger buffers.
  if (pixels <= pg.pixelCapacity && n <= pg.fftCapacity && pg.spec.slot != 0) return Error::Ok;
  return fitWorkBuffers(pg, std::max(pixels, pg.pixelCapacity), std::max(n, pg.fftCapacity));
}

Error ensureRingPlanes(PosGift& pg, uint64_t pixels) {
  // Sizes come from the larger of the request and the held capacity, with the current fftCapacity.
  // pixelCapacity is not updated here.
  const WorkSizes s = workSizes(pg, std::max(pixels, pg.pixelCapacity), pg.fftCapacity);
  for (const auto& [member, bytes] : workBuffers(s)) {
    if (member != &PosGift::cs && member != &PosGift::wt) continue;
    // Only cs and wt whose slots are empty are made. Existing buffers keep their size.
    if ((pg.*member).slot != 0) continue;
    if (Error error = makeBindableBuffer(*pg.gpu, bytes, pg.*member); error != Error::Ok) return error;
  }
  return Error::Ok;
}

Error fitWorkBuffers(PosGift& pg, uint64_t capacity, uint32_t transform) {
  // sized means the same capacities are requested again. In that case only buffers whose slot was
  // emptied are remade below.
  const bool sized = capacity == pg.pixelCapacity && transform == pg.fftCapacity;
  if (sized && pg.spec.slot != 0) return Error::Ok;
  // The limit check runs before anything is released, so a request that is too large leaves the
  // current buffers in place.
  if (Error error = checkWorkBuffers(pg, capacity, transform); error != Error::Ok) return error;
  // Of the same sizes, only the buffers a finished detection discarded are made.
  if (!sized) releaseWorkBuffers(pg);
  for (const auto& [member, bytes] : workBuffers(workSizes(pg, capacity, transform))) {
    if ((pg.*member).slot != 0) continue;
    if (Error error = makeBindableBuffer(*pg.gpu, bytes, pg.*member); error != Error::Ok) {
      // A failure partway releases every buffer and leaves the capacities unchanged. Because
      // spec's slot is then 0, a later ensureWorkBuffers tries again.
      releaseWorkBuffers(pg);
      return error;
    }
  }
  pg.pixelCapacity = capacity;
  pg.fftCapacity = transform;
  return Error::Ok;
}

void recordResize(PosGift& pg, const BufferHandle& source, uint32_t srcW, uint32_t srcH,
                  const BufferHandle& destination, uint32_t w, uint32_t h, uint32_t axis,
                  float rscale) {
  PgUniform u;
  u.w = w;
  u.h = h;
  u.sw = srcW;
  u.sh = srcH;
  u.axis = axis;
  // One pass resamples along a single axis, so a full 2D resize takes two calls, one with axis 0
  // and one with axis 1.
  u.rscale = rscale;
  dispatchPg(pg, "pg_resize", tiles8(w, h), u,
             {bindBuffer(kPgImage, source), bindBuffer(kPgDst, destination)});
}

void recordTurn(PosGift& pg, uint32_t w, uint32_t h, double degrees) {
  PgUniform u;
  u.w = w;
  u.h = h;
  // cos and sin are computed in double on the CPU from degrees converted to radians, then narrowed
  // to f32 for the kernel.
  u.cth = float(std::cos(degrees * M_PI / 180));
  u.sth = float(std::sin(degrees * M_PI / 180));
  dispatchPg(pg, "pg_rotate", tiles8(w, h), u,
             {bindBuffer(kPgImage, pg.level0), bindBuffer(kPgDst, pg.turn)});
  // pg_rotate writes into the turn scratch buffer, and this copy moves the result back so later
  // passes keep reading level0.
  pg.gpu->copyBuffer(pg.turn, pg.level0, 4ull * w * h);
}

Error recordPhaseCongruency(PosGift& pg, const BufferHandle& image, uint32_t w, uint32_t h,
                            const FftPlan& plan, const BufferHandle& featureMap) {
  Gpu& gpu = *pg.gpu;
  const PosGiftStructure& s = pg.structure;
  const uint32_t n = plan.n;
  PgUniform u;
  u.w = w;
  u.h = h;
  u.nn = n;
  // The level is padded into the n x n spectrum buffer and transformed forward once. Every
  // orientation then filters this same spectrum.
  dispatchPg(pg, "pg_pad", tiles8(n, n), u, {bindBuffer(kPgImage, image), bindBuffer(kPgSpec, pg.spec)});
  if (Error error = runFft2(plan, gpu, pg.spec, kForward, 1); error != Error::Ok) return error;
  // hist is cleared once, before the loop, so pg_orient accumulates into it across all
  // orientations before pg_tau reads it.
  gpu.clearBuffer(pg.hist);
  const WorkgroupCounts spectrumTiles = tiles8(n, n);
  for (uint32_t o = 0; o < s.NO; ++o) {
    u.o = o;
    dispatchPg(pg, "pg_filter", spectrumTiles, u,
               {bindBuffer(kPgSpec, pg.spec), bindBuffer(kPgPlanes, pg.planes)});
    // All NS scale planes of orientation o go back through one batched inverse transform. On error
    // the function returns with the earlier dispatches already recorded.
    if (Error error = runFft2(plan, gpu, pg.planes, kInverse, s.NS); error != Error::Ok) {
      return error;
    }
    // Tiles cover the level, not the padded transform: w = 1000 gives ceilDiv(1000, 64) = 16
    // groups across.
    dispatchPg(pg, "pg_orient", WorkgroupCounts{ceilDiv(w, kOrientTile), ceilDiv(h, kOrientTile), 1}, u,
               {bindBuffer(kPgPlanes, pg.planes), bindBuffer(kPgCs, pg.cs), bindBuffer(kPgEn, pg.en),
                bindBuffer(kPgWt, pg.wt), bindBuffer(kPgHist, pg.hist)});
  }
  // pg_tau runs one workgroup per orientation, reading the finished histogram into tv.
  dispatchPg(pg, "pg_tau", WorkgroupCounts{s.NO, 1, 1}, u,
             {bindBuffer(kPgHist, pg.hist), bindBuffer(kPgTv, pg.tv)});
  // mm must be reset on every call because pg_pcsum folds each pixel's extremes into it. pg_fmap
  // then uses those extremes to normalise pc into featureMap.
  gpu.upload(pg.mm.slot, kEmptyExtrema, sizeof kEmptyExtrema);
  dispatchPg(pg, "pg_pcsum", tiles8(w, h), u,
             {bindBuffer(kPgWt, pg.wt), bindBuffer(kPgEn, pg.en), bindBuffer(kPgTv, pg.tv),
              bindBuffer(kPgPc, pg.pc), bindBuffer(kPgMm, pg.mm)});
  dispatchPg(pg, "pg_fmap", tiles8(w, h), u,
             {bindBuffer(kPgPc, pg.pc), bindBuffer(kPgMm, pg.mm), bindBuffer(kPgFmap, featureMap)});
  return Error::Ok;
}

void recordChannelNorms(PosGift& pg, uint32_t w, uint32_t h, uint64_t parallelFrom) {
  const uint32_t no = pg.structure.NO;
  PgUniform u;
  u.w = w;
  u.h = h;
  u.maxd = pg.fftCapacity;
  // The comparison is strict: a 512 x 512 level has exactly 262144 pixels and takes the spread
  // path.
  if (uint64_t(w) * h < parallelFrom) {
    // pg_power runs all rounds inside one workgroup per orientation.
    dispatchPg(pg, "pg_power", WorkgroupCounts{no, 1, 1}, u,
               {bindBuffer(kPgCs4, pg.cs), bindBuffer(kPgVecs, pg.vecs), bindBuffer(kPgSig, pg.sig)});
  } else {
    for (uint32_t round = 0; round < kPowerRounds; ++round) {
      // u.iteration tells the kernels which of the kPowerRounds rounds is running.
      u.iteration = round;
      dispatchPg(pg, "pg_power_rows", WorkgroupCounts{ceilDiv(h, 64), no, 1}, u,
                 {bindBuffer(kPgCs4, pg.cs), bindBuffer(kPgVecs, pg.vecs)});
      // Each column group covers 4 * 64 = 256 columns: w = 1000 gives 4 groups.
      dispatchPg(pg, "pg_power_columns", WorkgroupCounts{ceilDiv(w, 4 * 64), no, 1}, u,
                 {bindBuffer(kPgCs4, pg.cs), bindBuffer(kPgVecs, pg.vecs)});
      dispatchPg(pg, "pg_power_norm", WorkgroupCounts{no, 1, 1}, u,
                 {bindBuffer(kPgVecs, pg.vecs), bindBuffer(kPgSig, pg.sig)});
    }
  }
  // Both paths leave sig for pg_rangenorm, which rewrites en from cs and sig.
  dispatchPg(pg, "pg_rangenorm", tiles8(w, h), u,
             {bindBuffer(kPgCs, pg.cs), bindBuffer(kPgSig, pg.sig), bindBuffer(kPgEn, pg.en)});
}

Error recordDescriptors(PosGift& pg, const SideBufferSet& side, const LevelKeypoints& level,
                        uint32_t w, uint32_t h) {
  const double base = pg.settings.p1;
  BufferHandle offsets;
  // The ring offsets are built for the detection's base radius p1.
  if (Error error = ringOffsets(pg, base, offsets); error != Error::Ok) return error;
  // A level with no keypoints still dispatches one group: maxPoints 0 becomes 1, and ceilDiv(1,
  // 64) is 1.
  const uint32_t groups = ceilDiv(std::max(level.maxPoints, 1u), kDescribeGroup);
  PgUniform words;
  words.w = w;
  words.h = h;
  words.kp_offset = 0xFFFFFFFFu;  // the level starts at the side's running offset
  words.kp_room = side.capacity;
  words.scale = level.scale;
  // Bound when dispatched: making the ring maps may grow the ring-map buffer.
  const bool staged = pg.settings.rotationMode != PosRotationMode::released;
  auto describe = [&](std::string_view entry) {
    dispatchPg(pg, entry, WorkgroupCounts{groups, 1, 1}, words,
               {bindBuffer(kPgGm, ringMapPlanes(pg, staged)), bindBuffer(kPgOffs, offsets),
                bindBuffer(kPgKps, level.keypoints), bindBuffer(kPgDes, side.des),
                bindBuffer(kPgOri, side.ori), bindBuffer(kPgDesq, side.desq),
                bindBuffer(kPgDsc, side.dsc), bindBuffer(kPgCnt, level.counters)});
  };

  if (staged) {
    // Staged mode hands ringMaps the keypoints, descriptors, counters and uniform words, then
    // finishes with a single pg_describe.
    words.mode = 4;
    words.dflags = kPgStaged;
    const StagedSampling staged{level.keypoints, side.des, level.counters, words, groups, std::nullopt};
    if (Error error = ringMaps(pg, pg.en, w, h, base, 0, &staged); error != Error::Ok) return error;
    describe("pg_describe");
    return Error::Ok;
  }

  // Released mode builds its ring maps without staging, then computes Sobel orientations into
  // ori2b before choosing orientations per keypoint.
  if (Error error = ringMaps(pg, pg.en, w, h, base, 0, nullptr); error != Error::Ok) return error;
  dispatchPg(pg, "pg_sobel", tiles8(w, h), words,
             {bindBuffer(kPgPc, pg.pc), bindBuffer(kPgMm, pg.mm), bindBuffer(kPgWt, pg.wt),
              bindBuffer(kPgOri2b, pg.ori2b)});
  // The keypoint grid is at most 32768 wide, and the remainder goes into rows: 100000 keypoints
  // give 32768 across and ceilDiv(100000, 32768) = 4 rows.
  const uint32_t across = std::min(std::max(level.maxPoints, 1u), 32768u);
  words.mode = 3;
  dispatchPg(pg, "pg_orient_robust",
             WorkgroupCounts{across, ceilDiv(std::max(level.maxPoints, 1u), across), 1}, words,
             {bindBuffer(kPgKps, level.keypoints), bindBuffer(kPgCnt, level.counters),
              bindBuffer(kPgOri, side.ori), bindBuffer(kPgWt, pg.wt), bindBuffer(kPgOri2b, pg.ori2b)});
  // A single workgroup compacts the orientations pg_orient_robust wrote, using the counters,
  // before describing.
  dispatchPg(pg, "pg_compact_robust", WorkgroupCounts{1, 1, 1}, words,
             {bindBuffer(kPgCnt, level.counters), bindBuffer(kPgOri, side.ori)});
  words.mode = 0;
  describe("pg_describe_robust");
  return Error::Ok;
}

}  // namespace pm
