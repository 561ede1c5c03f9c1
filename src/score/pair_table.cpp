/*
 * Builds the table that tells the dense-map kernels which real plane of the moving stack and which
 * of the fixed stack to correlate for each moment sum. It also finds the longest FFT length that
 * the workgroup storage allows. buildMomentPairTable walks the correlation planes in MomentSums
 * order and gets each one's two real planes from planesOf. It skips a pair when the fourth feature
 * is dropped and either plane carries it. The kept real planes are renumbered into consecutive
 * slots.
 */
#include "score/pair_table.h"

#include <algorithm>

namespace pm {
namespace {

// The (moving, fixed) real planes of correlation plane o.
void planesOf(uint32_t o, uint32_t& moving, uint32_t& fixed) {
  if (o == 0) {
    moving = fixed = 0;
  } else if (o < 5) {
    moving = o;
    fixed = 0;
  } else if (o < 9) {
    moving = 0;
    fixed = o - 4;
  } else if (o < 25) {
    // Planes 9..24 are the 16 products of moving w·f_i with fixed w·f_j. For example, o = 14 gives
    // 1 + 5/4 = 2 and 1 + 5%4 = 2, so moving plane 2 is paired with fixed plane 2.
    moving = 1 + (o - 9) / 4;
    fixed = 1 + (o - 9) % 4;
  } else if (o < 35) {
    // Planes 25..34 pair the ten moving products with the fixed weight, and planes 35..44 pair the
    // ten fixed products with the moving weight.
    moving = 5 + (o - 25);
    fixed = 0;
  } else {
    moving = 0;
    fixed = 5 + (o - 35);
  }
}

// Real planes that carry the fourth feature: f3 and every product with it.
bool carriesFourth(uint32_t plane) {
  return plane == 4 || plane == 8 || plane == 11 || plane == 13 || plane == 14;
}

// True when n has no prime factor above 13. For example, 1,000 = 2³·5³ is smooth, but 34 = 2·17 is
// not.
bool smooth(uint32_t n) {
  for (uint32_t p : {2u, 3u, 5u, 7u, 11u, 13u}) {
    while (n % p == 0) n /= p;
  }
  return n == 1;
}

}  // namespace

void buildMomentPairTable(PlanePairTable& table, bool exact, bool dropFourth) {
  table = PlanePairTable{};
  table.correlationPlanes = exact ? 45 : 25;
  const uint32_t stackPlanes = exact ? 15 : 5;

  // slot[p] is the index of real plane p among the kept planes. With exact and dropFourth, planes
  // 4, 8, 11, 13 and 14 get kNoPlane and the other ten are numbered 0..9.
  uint32_t slot[15];
  uint32_t kept = 0;
  for (uint32_t p = 0; p < stackPlanes; ++p) {
    if (dropFourth && carriesFourth(p)) {
      slot[p] = PlanePairTable::kNoPlane;
      continue;
    }
    slot[p] = kept++;
    // Without dropFourth both masks stay 0, which the table reads as every plane kept.
    if (dropFourth) table.realPlaneMask |= 1u << p;
  }
  table.realPlanes = kept;

  uint32_t produced = 0;
  for (uint32_t o = 0; o < table.correlationPlanes; ++o) {
    uint32_t moving, fixed;
    planesOf(o, moving, fixed);
    if (slot[moving] == PlanePairTable::kNoPlane || slot[fixed] == PlanePairTable::kNoPlane) {
      continue;
    }
    // Pair k goes into entry k/2: the first half for an even k, the second half for an odd k. For
    // example, the fifth pair (k = 4) fills pairs[2][0..2].
    uint32_t* half = &table.pairs[produced / 2][3 * (produced % 2)];
    half[0] = slot[moving];
    half[1] = slot[fixed];
    half[2] = o;
    if (dropFourth) table.correlationPlaneMask |= uint64_t(1) << o;
    ++produced;
  }
  if (produced % 2) {
    uint32_t* half = &table.pairs[produced / 2][3];
    half[0] = 0;
    half[1] = 0;
    half[2] = PlanePairTable::kNoPlane;
  }
  // The count rounds up. With exact and no drop, all 45 planes are produced, giving 23 entries
  // with the last one padded; 23 is exactly kMaxEntries.
  table.entries = (produced + 1) / 2;
  table.nf = dropFourth ? 3 : 0;
  table.flags = uint8_t((exact ? 1 : 0) | (dropFourth ? 2 : 0));
}

uint32_t largestFftLength(uint32_t maxComputeWorkgroupStorageSize) {
  uint32_t n = maxComputeWorkgroupStorageSize > 527 ? maxComputeWorkgroupStorageSize / 16 : 32;
  n = std::min(n, 2048u);
  while (n > 31 && !smooth(n)) --n;
  return n <= 31 ? 32 : n;
}

}  // namespace pm
