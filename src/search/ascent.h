// What the search's ascents share: the unit direction of a gradient, the
// damped Gauss-Newton step, and the hook tests use to act between rounds.
#pragma once

#include <cstdint>
#include <functional>

namespace pm {

// The Euclidean norm taken with scaling by the largest magnitude: infinite when
// an entry is infinite, else NaN when one is NaN.
double scaledNorm(const double* v, uint32_t n);

// A gradient's direction: g/|g| when |g| ≥ 1e-18, else g itself; `norm` is the
// scaled norm of that direction (about 1, or tiny, or not finite).
struct AscentDirection {
  double d[8] = {};
  double norm = 0;
};
AscentDirection ascentDirection(const double* g, uint32_t nk);

// Solves (A + 1e-4·diag(max(A_ii, 1e-12)))·δ = g/2 for the nk x nk matrix A
// (row-major) by Gauss-Jordan elimination with partial pivoting. False when a
// pivot is below 1e-300 or not finite, or δ is not finite.
bool gaussNewtonStep(const double* matrix, const double* g, uint32_t nk, double delta[8]);

// Called after each round of an ascent (rounds counted from 1; the cloud also
// calls it with round 0 once its seeds are scored) with the number of
// candidates still live; and, for tests, after each batch of the sweep's
// correlation maps is read back.
struct RoundHooks {
  std::function<void(uint32_t round, uint64_t live)> afterRound;
  std::function<void()> afterMapBatch;
};

}  // namespace pm
