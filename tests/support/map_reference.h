// Independent f64 references of the scores of every lag (dense maps, sweep): the
// moment sums of every lag of two five-plane stacks by direct summation, and the
// per-lag score rule.
#pragma once

#include <cstdint>
#include <vector>

#include "score/moments.h"

namespace pm::test {

// A premultiplied five-plane stack [w, w·f0, ..., w·f3], plane-major, as f32
// values the GPU holds.
struct Stack {
  uint32_t w = 0;
  uint32_t h = 0;
  std::vector<float> planes;
};

// The stack of four feature planes under a weight plane (empty: weight 1),
// products rounded to f32 as the GPU forms them.
Stack weightedStack(const std::vector<float>& features, const std::vector<float>& weight,
                    uint32_t w, uint32_t h);

// Real plane r of a stack sample s (5 values): s_r for r < 5, else
// s_(1+i)·s_(1+j)/s_0 for the r−5-th pair i <= j (0 where s_0 <= 1e-6).
double realPlane(const double s[5], int r);
// The moving (a) and fixed (b) real plane of correlation plane o.
void planesOf(int o, int& a, int& b);

// The 45 sums of every lag of an m x l map (cell y·m + x holds the lag of signed
// column and row): moving stack displaced by the lag against the fixed stack,
// both zero outside their w x h pixels, real planes 5..14 formed as
// s_i·s_j/s_0 (0 where s_0 <= 1e-6).
std::vector<MomentSums> lagSums(const Stack& moving, const Stack& fixed, uint32_t m, uint32_t l);

enum class CellRule { global, exact, e4, lmax };

struct CellParams {
  CellRule rule = CellRule::global;
  bool calibrated = false;  // exact only
  uint32_t features = 4;    // 3 with the fourth feature dropped
  double minN = 12;
  double area = 1;  // correlation area in cells
  double ridge = kRidgeFactor;
};

// The floor below which a lag scores 0 (calibrated: minN alone).
double overlapFloor(const CellParams& params, double zeroLagN);

// The score of one lag's sums (0 below the floor), as the map rule defines it.
double cellScore(const MomentSums& sums, double zeroLagN, const CellParams& params);

}  // namespace pm::test
