// The record both search modes fill and pm_search hands to the host.
#pragma once

#include <cstdint>

namespace pm {

struct SearchResult {
  double H[9] = {};          // the pose the search ended with
  double score = 0;          // the best score it reached
  double startScore = 0;     // the score it measured for its starting pose
  uint32_t applied = 0;      // score beats startScore by the improvement rule
  uint32_t count1 = 0;       // sweep: distinct candidates; cloud: pose evaluations
  uint32_t count2 = 0;       // sweep: finalists refined; cloud: seeds
  uint32_t reserved = 0;     // always 0
};
static_assert(sizeof(SearchResult) == 104);

}  // namespace pm
