/*
 * Records POS-GIFT dispatches over lists of points: descriptors shifted by whole directions,
 * picked keypoints gathered into a compact set, and fresh descriptors of any points on ring maps.
 * Each launches one thread per point in groups of kGroup and only records work; nothing here waits
 * for the GPU. describeAt prepares the ring offsets and work planes, has ringMaps sample at the
 * given points, then runs pg_describe over the same points.
 */
#include "features/pos/pos_describe.h"

#include <algorithm>

#include "features/pos/pos_level.h"
#include "features/pos/pos_rings.h"
#include "image/engine.h"

namespace pm {
namespace {

constexpr uint32_t kGroup = 64;

// Rounds up and never returns fewer than one group, e.g. 130 points give 3 groups and 0 points
// give 1.
WorkgroupCounts pointGroups(uint32_t n) { return WorkgroupCounts{std::max((n + kGroup - 1) / kGroup, 1u), 1, 1}; }

}  // namespace

void recordShift(PosGift& pg, const SideBufferSet& source, uint32_t n, uint32_t shift,
                 const SideBufferSet& target) {
  // An empty list records no dispatch.
  if (n == 0) return;
  PgUniform words;
  words.n_kp = n;
  words.ma = shift;
  dispatchPg(pg, "pg_shift", pointGroups(n), words,
             {bindBuffer(kPgDesb, source.des), bindBuffer(kPgDes, target.des),
              bindBuffer(kPgDesq, target.desq), bindBuffer(kPgDsc, target.dsc)});
}

void recordGather(PosGift& pg, const BufferHandle& keypoints, const BufferHandle& descriptors,
                  const BufferHandle& picks, uint32_t n, const BufferHandle& targetKeypoints,
                  const SideBufferSet& target) {
  // As in recordShift, no dispatch for an empty pick list.
  if (n == 0) return;
  PgUniform words;
  words.n_kp = n;
  dispatchPg(pg, "pg_gather", pointGroups(n), words,
             {bindBuffer(kPgKpb, keypoints), bindBuffer(kPgDesb, descriptors),
              bindBuffer(kPgPicks, picks), bindBuffer(kPgKps, targetKeypoints),
              bindBuffer(kPgDes, target.des), bindBuffer(kPgDesq, target.desq),
              bindBuffer(kPgDsc, target.dsc)});
}

Error describeAt(PosGift& pg, const BufferHandle& channels, uint32_t w, uint32_t h, double radius,
                 uint32_t ma, const BufferHandle& points, uint32_t n, const DescriptorTarget& target,
                 bool unitPoints) {
  BufferHandle offsets;
  // The offset table is made before the empty-list check, so even a zero-point call can fail with
  // OutOfMemory.
  if (Error error = ringOffsets(pg, radius, offsets); error != Error::Ok) return error;
  if (n == 0) return Error::Ok;
  // Two planes of w * h values are needed, e.g. 640 x 480 gives 307200 entries per plane.
  if (Error error = ensureRingPlanes(pg, uint64_t(w) * h); error != Error::Ok) return error;
  PgUniform words;
  words.w = w;
  words.h = h;
  words.n_kp = n;
  words.kp_offset = 0;
  words.kp_room = n;  // the target holds the n points
  words.mode = 1;
  words.ma = ma;
  words.scale = 1.0f;
  words.dflags = kPgStaged | (unitPoints ? kPgUnitPoints : 0);
  const Engine& engine = *pg.engine;
  // ringMaps gets the same points, target, counters, uniform words and group count, so the maps it
  // records serve exactly these n points.
  const StagedSampling staged{points, target.des, engine.counters, words, pointGroups(n).x, n};
  if (Error error = ringMaps(pg, channels, w, h, radius, 1, &staged); error != Error::Ok) {
    return error;
  }
  // Recorded after ringMaps because pg_describe reads the planes ringMaps fills.
  dispatchPg(pg, "pg_describe", pointGroups(n), words,
             {bindBuffer(kPgGm, ringMapPlanes(pg, true)), bindBuffer(kPgOffs, offsets),
              bindBuffer(kPgKps, points), bindBuffer(kPgDes, target.des), bindBuffer(kPgOri, target.ori),
              bindBuffer(kPgDesq, target.desq), bindBuffer(kPgDsc, target.dsc),
              bindBuffer(kPgCnt, engine.counters)});
  return Error::Ok;
}

}  // namespace pm
