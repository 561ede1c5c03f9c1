// Which plane pairs of two feature stacks make which moment sums, for the dense
// maps that correlate whole stacks at once, and the longest FFT the device runs.
#pragma once

#include <cstdint>

namespace pm {

// Real planes of a five-plane stack [w, w·f0, ..., w·f3]: 0 the weight, 1..4 the
// weighted features, 5..14 the products w·f_i·f_j in upper-triangle order.
// Correlation plane o (the MomentSums order) pairs one moving and one fixed real
// plane. A table lists the produced pairs two per entry, as slot numbers of the
// kept real planes; an odd count ends with (0, 0, kNoPlane).
struct PlanePairTable {
  static constexpr uint32_t kMaxEntries = 23;
  static constexpr uint32_t kNoPlane = 0xFFFFFFFFu;

  uint32_t realPlanes = 0;         // kept real planes per stack: 5, 15, 4 or 10
  uint32_t correlationPlanes = 0;  // 25 or 45
  uint32_t entries = 0;
  uint32_t pairs[kMaxEntries][6] = {};  // (ra1, rb1, o1, ra2, rb2, o2)
  uint32_t realPlaneMask = 0;            // 0: every plane kept, else bit p per kept plane
  uint64_t correlationPlaneMask = 0;     // 0: every plane produced, else bit o per plane
  uint32_t nf = 0;                       // 0: four features; 3: the fourth dropped
  uint8_t flags = 0;                     // bit 0 exact (45 planes), bit 1 fourth dropped
};

// Index of the table for a score: exact + 2·(fourth feature dropped).
constexpr uint32_t pairTableIndex(bool exact, bool dropFourth) {
  return (exact ? 1u : 0u) + (dropFourth ? 2u : 0u);
}

void buildMomentPairTable(PlanePairTable& table, bool exact, bool dropFourth);

// The largest length <= clamp(workgroup storage / 16, 32, 2048) whose prime
// factors are among 2, 3, 5, 7, 11 and 13 (a storage of 527 bytes or less
// starts from 32).
uint32_t largestFftLength(uint32_t maxComputeWorkgroupStorageSize);

}  // namespace pm
