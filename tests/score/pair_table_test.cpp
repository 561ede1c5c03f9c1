// The plane-pair tables of the dense maps (which plane pairs of two stacks make
// which moment sums) and the longest FFT length a device's workgroup storage
// allows.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "score/pair_table.h"

namespace pm {
namespace {

// The produced (moving slot, fixed slot, correlation plane) triples in order.
struct Triple {
  uint32_t a, b, o;
  bool operator==(const Triple&) const = default;
};

std::vector<Triple> produced(const PlanePairTable& t) {
  std::vector<Triple> out;
  for (uint32_t e = 0; e < t.entries; ++e) {
    for (int half = 0; half < 2; ++half) {
      const uint32_t* p = &t.pairs[e][3 * half];
      if (p[2] != PlanePairTable::kNoPlane) out.push_back({p[0], p[1], p[2]});
    }
  }
  return out;
}

TEST(PlanePairTables, FourTables) {
  struct Expected {
    bool exact, drop;
    uint32_t realPlanes, correlationPlanes, pairs, entries, realMask;
    uint64_t correlationMask;
    uint32_t nf;
  };
  const Expected tables[] = {
      {false, false, 5, 25, 25, 13, 0, 0, 0},
      {true, false, 15, 45, 45, 23, 0, 0, 0},
      {false, true, 4, 25, 16, 8, 0xF, 0xEEEEF, 3},
      {true, true, 10, 45, 28, 14, 0x16EF, 0x5B96E0EEEEFull, 3},
  };
  for (const Expected& x : tables) {
    SCOPED_TRACE(pairTableIndex(x.exact, x.drop));
    PlanePairTable t;
    buildMomentPairTable(t, x.exact, x.drop);
    EXPECT_EQ(t.realPlanes, x.realPlanes);
    EXPECT_EQ(t.correlationPlanes, x.correlationPlanes);
    EXPECT_EQ(t.entries, x.entries);
    EXPECT_EQ(produced(t).size(), x.pairs);
    EXPECT_EQ(t.realPlaneMask, x.realMask);
    EXPECT_EQ(t.correlationPlaneMask, x.correlationMask);
    EXPECT_EQ(t.nf, x.nf);
    EXPECT_EQ(t.flags, pairTableIndex(x.exact, x.drop));
    // Planes in increasing order, each slot inside the kept planes.
    const std::vector<Triple> triples = produced(t);
    for (size_t k = 0; k < triples.size(); ++k) {
      EXPECT_LT(triples[k].a, t.realPlanes);
      EXPECT_LT(triples[k].b, t.realPlanes);
      if (k) {
        EXPECT_LT(triples[k - 1].o, triples[k].o);
      }
    }
  }
}

TEST(PlanePairTables, EntriesOfTheFirstAndLastTables) {
  PlanePairTable t0;
  buildMomentPairTable(t0, false, false);
  // An odd count closes with an empty second half.
  const uint32_t last[6] = {4, 4, 24, 0, 0, PlanePairTable::kNoPlane};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(t0.pairs[12][k], last[k]);

  PlanePairTable t3;
  buildMomentPairTable(t3, true, true);
  const std::vector<Triple> triples = produced(t3);
  const std::vector<Triple> first = {{0, 0, 0}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3},
                                     {0, 1, 5}, {0, 2, 6}, {0, 3, 7}, {1, 1, 9}};
  EXPECT_EQ(std::vector<Triple>(triples.begin(), triples.begin() + 8), first);
  // Σa₁a₁ (real plane 9, w·f₁·f₁) sits in slot 7 once the fourth feature's
  // planes are dropped.
  bool found = false;
  for (const Triple& x : triples) {
    if (x.o == 29) {
      EXPECT_EQ(x, (Triple{7, 0, 29}));
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST(PlanePairTables, LargestFftLength) {
  struct Case {
    uint32_t storage, length;
  };
  for (Case c : {Case{0, 32}, Case{527, 32}, Case{528, 33}, Case{16384, 1024}, Case{20000, 1250},
                 Case{32768, 2048}, Case{65536, 2048}, Case{16 * 1021, 1014}}) {
    EXPECT_EQ(largestFftLength(c.storage), c.length) << c.storage;
  }
}

}  // namespace
}  // namespace pm
