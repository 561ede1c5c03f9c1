/*
 * Builds the ring geometry of POS-GIFT descriptors and the GPU passes that sample those rings
 * around keypoints. ringGeometry grows the radii from a base radius and gives each ring a blur
 * window. ringOffsets uploads a table of per-direction offsets for each base radius and caches it
 * in the PosGift. ringMaps blurs the channel planes for each ring in turn. In staged mode, it
 * either samples windows around the keypoints directly or samples the blurred planes, as
 * samplesWindows' cost estimate decides.
 */
#include "features/pos/pos_rings.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "image/engine.h"

namespace pm {
namespace {

// A tap of the whole-plane blurs costs about three of a window's (measured: the
// planes are written and read back once per pass).
constexpr double kPlaneTapCost = 3;
// Taps in the kernels' weight table (GW_MAX): longer windows take the planes.
constexpr uint32_t kWindowTableTaps = 512;

// The exact bit pattern is the cache key, so radii that differ in any bit, or 0.0 and -0.0, get
// separate tables.
uint64_t radiusKey(double base) {
  uint64_t bits;
  std::memcpy(&bits, &base, sizeof bits);
  return bits;
}

}  // namespace

// Halves round away from zero: 2.5 gives 3, and -2.5 gives -3.
double roundAway(double v) { return std::copysign(std::floor(std::fabs(v) + 0.5), v); }

bool samplesWindows(std::optional<uint32_t> points, uint32_t jobs, uint32_t window, uint32_t w,
                    uint32_t h) {
  if (window > kWindowTableTaps) return false;
  if (!points) return true;
  // Example: 1000 points, 9 jobs and a window of 10 give 900,000 taps. The planes of a 640 x 480
  // image cost 3 × 6,144,000, so windows are chosen.
  const double windowTaps = double(*points) * jobs * window * window;
  const double planeTaps = 2.0 * w * h * window;
  return windowTaps <= kPlaneTapCost * planeTaps;
}

RingGeometry ringGeometry(double base, uint32_t rings) {
  RingGeometry g;
  g.rings = std::min(rings, kMaxRings);
  double r = base;
  for (uint32_t j = 0; j < g.rings; ++j) {
    // Each step adds j times the base: a base of 4 gives 4, 8, 16 and 28. The -1e-9 keeps exact
    // halves from rounding up, so the windows are 2, 4, 8 and 14.
    if (j > 0) r += j * base;
    g.radius[j] = r;
    g.window[j] = uint32_t(std::ceil(r / 2 - 1e-9));
  }
  return g;
}

double describedRadius(double base, uint32_t rings) {
  const RingGeometry g = ringGeometry(base, rings);
  // Zero when there are no rings.
  return g.rings ? g.outer() + 0.5 * g.window[g.rings - 1] : 0;
}

std::vector<int32_t> ringOffsetTable(double base, uint32_t rings, uint32_t directions) {
  const RingGeometry g = ringGeometry(base, rings);
  std::vector<int32_t> table;
  table.reserve(2 * size_t(g.rings) * directions);
  for (uint32_t j = 0; j < g.rings; ++j) {
    for (uint32_t a = 0; a < directions; ++a) {
      const double theta = double(a) / directions * 2 * M_PI;
      // Per ring, then per direction, two ints: the negated, rounded cosine and sine offsets. For
      // example, radius 8 at direction 0 gives (-8, 0).
      table.push_back(int32_t(-roundAway(g.radius[j] * std::cos(theta))));
      table.push_back(int32_t(-roundAway(g.radius[j] * std::sin(theta))));
    }
  }
  return table;
}

Error ringOffsets(PosGift& pg, double base, BufferHandle& table) {
  const uint64_t key = radiusKey(base);
  auto found = pg.ringTables.find(key);
  if (found != pg.ringTables.end()) {
    table = found->second;
    return Error::Ok;
  }
  try {
    const std::vector<int32_t> offsets = ringOffsetTable(base, pg.structure.NRING, pg.structure.NDIR);
    BufferHandle made = pg.gpu->createBuffer(4 * offsets.size());
    // Slot 0 means creation failed.
    if (made.slot == 0) return Error::OutOfMemory;
    pg.gpu->upload(made.slot, offsets.data(), 4 * offsets.size());
    try {
      pg.ringTables.emplace(key, made);
    } catch (const std::bad_alloc&) {
      // Released when the map cannot take it, so no table is left without a cache entry.
      pg.gpu->release(made);
      return Error::OutOfMemory;
    }
    table = made;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return Error::Ok;
}

const BufferHandle& ringMapPlanes(const PosGift& pg, bool staged) { return staged ? pg.wt : pg.gm; }

Error ringMaps(PosGift& pg, const BufferHandle& channels, uint32_t w, uint32_t h, double base,
               uint32_t mode, const StagedSampling* staged) {
  const PosGiftStructure& s = pg.structure;
  const RingGeometry geometry = ringGeometry(base, s.NRING);
  const uint64_t ringBytes = 4ull * s.NO * pg.pixelCapacity;
  if (!staged) {
    // Only the unstaged path needs all NRING ring planes of NO channels at once.
    if (Error error = growBindableBuffer(*pg.gpu, ringBytes * s.NRING, pg.gm); error != Error::Ok) {
      return error;
    }
  }
  const BufferHandle& ringPlanes = ringMapPlanes(pg, staged != nullptr);
  BufferHandle offsets;
  if (staged) {
    if (Error error = ringOffsets(pg, base, offsets); error != Error::Ok) return error;
  }
  for (uint32_t ring = 0; ring < s.NRING; ++ring) {
    // Ring 0 has one job more than the others.
    const uint32_t jobs = s.NDIR + (ring == 0 ? 1 : 0);
    if (staged && samplesWindows(staged->points, jobs, geometry.window[ring], w, h)) {
      PgUniform words = staged->words;
      words.ring = ring;
      words.hsize = geometry.window[ring];
      words.dflags |= kPgStaged;
      dispatchPg(pg, "pg_sample_window", WorkgroupCounts{staged->groups, 1, s.NDIR + 1}, words,
                 {bindBuffer(kPgCs, channels), bindBuffer(kPgOffs, offsets),
                  bindBuffer(kPgKps, staged->keypoints), bindBuffer(kPgDes, staged->descriptors),
                  bindBuffer(kPgCnt, staged->counters)});
      continue;
    }
    PgUniform blur;
    blur.w = w;
    blur.h = h;
    blur.hsize = geometry.window[ring];
    // In staged mode, every ring is written to plane slot 0 and sampled right after, before the
    // next ring overwrites it.
    blur.ring = staged ? 0 : ring;
    blur.mode = mode;
    // Every channel in one dispatch: z is the channel.
    WorkgroupCounts tiles = tiles8(w, h);
    tiles.z = s.NO;
    dispatchPg(pg, "pg_gauss_h", tiles, blur,
               {bindBuffer(kPgCs, channels), bindBuffer(kPgDst, pg.cs)});
    dispatchPg(pg, "pg_gauss_v", tiles, blur,
               {bindBuffer(kPgSrc, pg.cs), bindBuffer(kPgGm, ringPlanes)});
    if (staged) {
      PgUniform words = staged->words;
      words.ring = ring;
      words.dflags |= kPgStaged;
      dispatchPg(pg, "pg_sample", WorkgroupCounts{staged->groups, 1, 1}, words,
                 {bindBuffer(kPgGm, ringPlanes), bindBuffer(kPgOffs, offsets),
                  bindBuffer(kPgKps, staged->keypoints), bindBuffer(kPgDes, staged->descriptors),
                  bindBuffer(kPgCnt, staged->counters)});
    }
  }
  return Error::Ok;
}

}  // namespace pm
