// The spline step's regularised solve: the bending energy R the host builds, the
// banded Cholesky solve of ffd_solve against a dense f64 solve of the same damped
// system, the bending weight λ, and the packs and penalties of ffd_gn_cands; a
// system that cannot be solved moves nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fixture.h"
#include "reference.h"

namespace pm::test {
namespace {

using namespace climb;

// cᵀRc of a lattice whose components are given per lattice point (i, j).
template <class Field>
double energyOf(uint32_t side, uint32_t w, uint32_t h, Field field) {
  const uint32_t np = 2 * side * side;
  std::vector<double> r(size_t(np) * np, 0.0);
  bendingEnergy(side, w, h, r.data());
  std::vector<double> c(np);
  for (uint32_t j = 0; j < side; ++j) {
    for (uint32_t i = 0; i < side; ++i) field(i, j, c[2 * (j * side + i)], c[2 * (j * side + i) + 1]);
  }
  double e = 0;
  for (uint32_t p = 0; p < np; ++p) {
    for (uint32_t q = 0; q < np; ++q) e += c[p] * r[size_t(p) * np + q] * c[q];
  }
  return e;
}

TEST(SplineBending, EnergyOfKnownFields) {
  const uint32_t w = 120, h = 90;
  for (uint32_t side : {3u, 5u, 8u}) {
    SCOPED_TRACE("K " + std::to_string(side));
    const double hx = (w - 1.0) / (side - 1), hy = (h - 1.0) / (side - 1);
    // A constant shift and a linear field bend nothing.
    EXPECT_NEAR(energyOf(side, w, h, [](uint32_t, uint32_t, double& x, double& y) {
                  x = 0.3, y = -0.2;
                }),
                0, 1e-9);
    EXPECT_NEAR(energyOf(side, w, h, [&](uint32_t i, uint32_t j, double& x, double& y) {
                  x = 0.01 * i * hx - 0.02 * j * hy, y = 0.005 * i * hx + 0.03 * j * hy + 0.1;
                }),
                0, 1e-6);
    // A quadratic field (half-image units over pixels): second differences at
    // the K(K − 2) interior points of each direction and one cross difference per
    // cell, each times the cell's area, in pixels.
    const double ax = 2e-5, bx = -3e-5, cx = 1e-5;  // x component: ax·x² + bx·x·y + cx·y²
    const double ay = -1e-5, by = 2e-5, cy = 4e-5;
    const double energy = energyOf(side, w, h, [&](uint32_t i, uint32_t j, double& x, double& y) {
      const double px = i * hx, py = j * hy;
      x = ax * px * px + bx * px * py + cx * py * py;
      y = ay * px * px + by * px * py + cy * py * py;
    });
    const double interior = double(side) * (side - 2), cells = double(side - 1) * (side - 1);
    auto component = [&](double s, double a, double b, double c) {
      return s * s * hx * hy * (interior * 4 * a * a + interior * 4 * c * c + cells * 2 * b * b);
    };
    const double expected = component(w / 2.0, ax, bx, cx) + component(h / 2.0, ay, by, cy);
    EXPECT_NEAR(energy, expected, 1e-9 * expected);
  }
  // K = 2 has no interior point: per component R = e·ddᵀ, d = (1, −1, −1, 1) over
  // the four corners, e = 2·s²·hx·hy/(hx²·hy²).
  std::vector<double> r(64, 0.0);
  bendingEnergy(2, w, h, r.data());
  const double hx = w - 1.0, hy = h - 1.0;
  const double d[4] = {1, -1, -1, 1};
  for (uint32_t component = 0; component < 2; ++component) {
    const double s = (component == 0 ? w : h) / 2.0;
    const double e = 2 * s * s * hx * hy / (hx * hx * hy * hy);
    for (uint32_t p = 0; p < 4; ++p) {
      for (uint32_t q = 0; q < 4; ++q) {
        EXPECT_NEAR(r[(2 * p + component) * 8 + 2 * q + component], e * d[p] * d[q], 1e-12 * e);
        EXPECT_EQ(r[(2 * p + component) * 8 + 2 * q + 1 - component], 0.0);
      }
    }
  }
}

TEST(SplineBending, StepCapAndWeightFactor) {
  EXPECT_DOUBLE_EQ(splineStepCap(2), 0.4);
  EXPECT_DOUBLE_EQ(splineStepCap(4), 0.4 / 3);
  EXPECT_DOUBLE_EQ(splineStepCap(16), 0.4 / 15);
  // p1 for a 128-pixel square at the default stiffness.
  const double expected = 127.0 * 127 * std::pow(0.15, 4) /
                          (128 * 0.22979087931468883 * 0.5 * 128 * 0.5 * std::pow(2 * M_PI, 4));
  EXPECT_NEAR(splineBendingFactor(128, 128, 0.15), expected, 1e-15 * expected);
  EXPECT_EQ(splineChunks(128 * 128, 2), 2u);   // 4,096 pixels a cell
  EXPECT_EQ(splineChunks(4 * 2048, 2), 1u);    // 2,048
  EXPECT_EQ(splineChunks(4 * 2049, 2), 2u);    // 2,049
  EXPECT_EQ(splineChunks(4096ull * 4096, 2), 64u);
}

// What one solve and its candidates leave: the state, the packs both ways and
// the penalties.
struct SolveResult {
  std::vector<float> state, packs, negated, penalties, bending;
};

SolveResult solveAndPack(ManualClimb& manual) {
  GpuClimb& climb = manual.climb;
  const uint32_t np = climb.spline.parameters;
  recordSplineSolve(climb);
  recordSplineCandidates(climb);
  const std::vector<float>& state = manual.read(climb.state, kStateFloats);
  const std::vector<float>& packs =
      manual.read(manual.aligner.moments.lanes[0].latticePacks, kSplinePacks * np);
  const std::vector<float>& negated =
      manual.read(manual.aligner.moments.lanes[1].latticePacks, kSplinePacks * np);
  const std::vector<float>& penalties = manual.read(climb.penalties, 16);
  const std::vector<float>& bending = manual.read(climb.spline.bending, uint64_t(np) * np);
  manual.sync();
  return SolveResult{state, packs, negated, penalties, bending};
}

// The packs c + μ·scale·δ (μ = 0.5 … 16, the longest step's largest change at
// most p0), c itself as pack 6, negated copies, and penalties λ·pᵀRp.
void expectPacks(const SolveResult& r, const std::vector<float>& c, double stepCap) {
  const uint32_t np = uint32_t(c.size());
  const bool solved = r.state[S_FOK] > 0.5f;
  double largest = 0;
  for (uint32_t i = 0; i < np && solved; ++i) largest = std::max(largest, std::fabs(double(r.state[S_FD + i])));
  const double scale = 16 * largest > stepCap ? stepCap / (16 * largest) : 1.0;
  const double lambda = std::max(double(r.state[S_LAM]), 0.0);
  double moved = 0;
  for (uint32_t t = 0; t < kSplinePacks; ++t) {
    const double mu = t < kSplineLengths && solved ? 0.5 * (1 << t) : 0.0;
    EXPECT_EQ(r.state[S_MU + t], float(mu)) << t;
    double penalty = 0;
    std::vector<double> p(np);
    for (uint32_t i = 0; i < np; ++i) {
      const double delta = solved ? r.state[S_FD + i] : 0.0;
      p[i] = c[i] + mu * scale * delta;
      EXPECT_NEAR(r.packs[t * np + i], p[i], 1e-6 * (std::fabs(p[i]) + stepCap)) << t << ", " << i;
      EXPECT_EQ(r.negated[t * np + i], -r.packs[t * np + i]);
      if (t == kSplineLengths - 1) moved = std::max(moved, std::fabs(double(r.packs[t * np + i]) - c[i]));
    }
    for (uint32_t i = 0; i < np; ++i) {
      for (uint32_t j = 0; j < np; ++j) penalty += p[i] * r.bending[size_t(i) * np + j] * p[j];
    }
    EXPECT_NEAR(r.penalties[t], lambda * penalty, 1e-4 * lambda * penalty + 1e-12) << t;
  }
  // No control point moves more than p0 in one step.
  EXPECT_LE(moved, stepCap * (1 + 1e-5));
  if (solved && 16 * largest > stepCap) {
    EXPECT_NEAR(moved, stepCap, 1e-5 * stepCap);
  }
}

void loadClimbPair(PmAligner* handle, uint32_t side, const std::string& settings,
                   const std::vector<float>& lattice) {
  useSplineSettings(handle, settings);
  double truth[9];
  similarity(4, 1.03, 3, -2, 0.5 * (side + 1), 0.5 * (side + 1), truth);
  loadPair(handle, fieldImage(side, side, truth), fieldImage(side, side, kIdentity));
  double start[9];
  similarity(3, 1.01, 2, -1, 0.5 * (side + 1), 0.5 * (side + 1), start);
  pm_set_pose(handle, start);
  setLattice(handle, lattice);
}

TEST(SplineSolve, BandedCholeskyEqualsADenseSolve) {
  PmAligner* handle = sharedHandle();
  const struct {
    uint32_t side;
    bool symmetric;
  } cases[] = {{2, false}, {7, true}, {16, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("K " + std::to_string(c.side));
    const std::vector<float> lattice = randomLattice(c.side, 0.01, 3 * c.side);
    loadClimbPair(handle, 128,
                  R"({"ffd_grid":)" + std::to_string(c.side) + R"(,"symmetric":)" +
                      (c.symmetric ? "true" : "false") + "}",
                  lattice);
    ManualClimb manual(handle);
    GpuClimb& climb = manual.climb;
    const uint32_t np = climb.spline.parameters;
    EXPECT_EQ(splineBand(c.side), 2 * (3 * c.side + 3) + 1);
    for (uint32_t d = 0; d < climb.directionCount; ++d) recordSplineCells(climb, d);
    recordSplineAssemble(climb);
    const std::vector<float>& assembled = manual.read(climb.spline.assembled, np + uint64_t(np) * np);
    const SolveResult r = solveAndPack(manual);
    ASSERT_GT(r.state[S_FOK], 0.5f);

    // λ = p1·trace(A) at the first solve.
    double trace = 0;
    for (uint32_t i = 0; i < np; ++i) trace += assembled[np + size_t(i) * np + i];
    ASSERT_GT(trace, 0);
    EXPECT_NEAR(r.state[S_LAM], climb.spline.uniform.p1 * trace, 1e-5 * climb.spline.uniform.p1 * trace);

    // The same damped system solved densely in f64.
    const double lambda = r.state[S_LAM];
    std::vector<double> m(size_t(np) * np), b(np);
    for (uint32_t i = 0; i < np; ++i) {
      double rc = 0;
      for (uint32_t j = 0; j < np; ++j) {
        const size_t at = size_t(i) * np + j;
        m[at] = assembled[np + at] + lambda * r.bending[at];
        rc += r.bending[at] * lattice[j];
      }
      b[i] = 0.5 * assembled[i] - lambda * rc;
    }
    double diagonal = 0;
    for (uint32_t i = 0; i < np; ++i) diagonal += std::fabs(m[size_t(i) * np + i]);
    for (uint32_t i = 0; i < np; ++i) {
      double& mii = m[size_t(i) * np + i];
      mii = mii * 1.01 + 1e-3 * diagonal / np + 1e-20;
    }
    const std::vector<double> delta = denseSolve(m, b, np);
    double largest = 0;
    for (double v : delta) largest = std::max(largest, std::fabs(v));
    ASSERT_GT(largest, 0);
    for (uint32_t i = 0; i < np; ++i) {
      // f32 factorisation of a system damped to a condition of about 1e3.
      EXPECT_NEAR(r.state[S_FD + i], delta[i], 2e-3 * largest) << i;
    }
    expectPacks(r, lattice, splineStepCap(c.side));
  }
  useClimbSettings(handle);
}

// A system uploaded in place of the assembled one.
void uploadSystem(ManualClimb& manual, const std::vector<float>& system) {
  manual.aligner.gpu.upload(manual.climb.spline.assembled.slot, system.data(),
                            system.size() * sizeof(float));
}

TEST(SplineSolve, ZeroTraceLeavesTheStepUnregularised) {
  PmAligner* handle = sharedHandle();
  const uint32_t side = 4;
  const std::vector<float> lattice = randomLattice(side, 0.01, 11);
  loadClimbPair(handle, 96, R"({"ffd_grid":4})", lattice);
  ManualClimb manual(handle);
  const uint32_t np = manual.climb.spline.parameters;
  std::vector<float> system(np + size_t(np) * np, 0.0f);
  for (uint32_t i = 0; i < np; ++i) system[i] = 0.1f * float(int(i % 7) - 3);
  uploadSystem(manual, system);
  const SolveResult first = solveAndPack(manual);
  EXPECT_EQ(first.state[S_LAM], 0.0f) << "a zero trace gives λ = 0";
  EXPECT_GT(first.state[S_FOK], 0.5f);
  expectPacks(first, lattice, splineStepCap(side));

  // λ stays for the climb: a later system with a trace changes nothing.
  for (uint32_t i = 0; i < np; ++i) system[np + size_t(i) * np + i] = 1000.0f;
  uploadSystem(manual, system);
  const SolveResult second = solveAndPack(manual);
  EXPECT_EQ(second.state[S_LAM], 0.0f);
  for (uint32_t i = 0; i < np; ++i) {
    // (1,000·1.01 + 1e-3·1,000)·δ = ½g with λ = 0.
    EXPECT_NEAR(second.state[S_FD + i], 0.5 * system[i] / 1011.0, 1e-6) << i;
  }
  useClimbSettings(handle);
}

TEST(SplineSolve, SystemThatCannotBeSolvedMovesNothing) {
  PmAligner* handle = sharedHandle();
  const uint32_t side = 3;
  const std::vector<float> lattice = randomLattice(side, 0.01, 5);
  loadClimbPair(handle, 96, R"({"ffd_grid":3})", lattice);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* name;
    uint32_t at;  // index into the system (gradient, then matrix)
    float value;
  } cases[] = {
      {"NaN on the diagonal", 18 + 3 * 18 + 3, nan},
      {"infinite off the diagonal", 18 + 2 * 18 + 5, inf},
      {"infinite gradient", 4, inf},
      {"negative diagonal", 18 + 0, -5.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClimb manual(handle);
    const uint32_t np = manual.climb.spline.parameters;
    ASSERT_EQ(np, 18u);
    std::vector<float> system(np + size_t(np) * np, 0.0f);
    for (uint32_t i = 0; i < np; ++i) {
      system[i] = 0.5f;
      system[np + size_t(i) * np + i] = 2.0f;
    }
    system[c.at] = c.value;
    if (c.at >= np) system[np + (c.at - np) % np * np + (c.at - np) / np] = c.value;  // symmetric
    uploadSystem(manual, system);
    const SolveResult r = solveAndPack(manual);
    EXPECT_EQ(r.state[S_FOK], 0.0f);
    expectPacks(r, lattice, splineStepCap(side));
    for (uint32_t t = 0; t < kSplinePacks; ++t) {
      for (uint32_t i = 0; i < np; ++i) EXPECT_EQ(r.packs[t * np + i], lattice[i]) << t;
    }
  }
  useClimbSettings(handle);
}

}  // namespace
}  // namespace pm::test
