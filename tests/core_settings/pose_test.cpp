// The 3x3 inverse and the lattice's share of the derived settings.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/pose.h"
#include "core/settings.h"

namespace pm {
namespace {

void multiply(const double a[9], const double b[9], double out[9]) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      out[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
}

TEST(Invert3x3, StatedCases) {
  const struct {
    const char* name;
    double a[9];
    double inverse[9];
  } cases[] = {
      {"rotation by 90 degrees", {0, -1, 0, 1, 0, 0, 0, 0, 1}, {0, 1, 0, -1, 0, 0, 0, 0, 1}},
      {"scale and translation", {2, 0, 5, 0, 2, 7, 0, 0, 1}, {0.5, 0, -2.5, 0, 0.5, -3.5, 0, 0, 1}},
      // det 1e-21 is floored to 1e-18: 1e4*I, then one refinement step.
      {"tiny determinant", {1e-7, 0, 0, 0, 1e-7, 0, 0, 0, 1e-7}, {19990, 0, 0, 0, 19990, 0, 0, 0, 19990}},
  };
  for (const auto& c : cases) {
    double x[9];
    invert3x3(c.a, x);
    // Exact answers up to a few ulps of entries as large as 2e4.
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(x[k], c.inverse[k], 1e-9) << c.name << " entry " << k;
  }
}

TEST(Invert3x3, SingularOrNaNGivesNaN) {
  const double singular[9] = {1, 2, 3, 2, 4, 6, 0, 0, 1};
  const double withNaN[9] = {1, 0, 0, 0, NAN, 0, 0, 0, 1};
  for (const double* a : {singular, withNaN}) {
    double x[9];
    invert3x3(a, x);
    bool anyNaN = false;
    for (double v : x) anyNaN |= std::isnan(v);
    EXPECT_TRUE(anyNaN);
  }
}

// Random well-conditioned poses: A*X is the identity to f64 accuracy, and
// writing the result over the input gives the same answer.
TEST(Invert3x3, RandomPosesAgainstIdentity) {
  std::mt19937_64 random(3);
  std::uniform_real_distribution<double> entry(-2, 2);
  for (int i = 0; i < 10000; ++i) {
    double a[9];
    for (double& v : a) v = entry(random);
    a[0] += 4, a[4] += 4, a[8] += 4;  // keeps the matrix away from singular
    double x[9], product[9];
    invert3x3(a, x);
    multiply(a, x, product);
    // Small, well-conditioned matrices: after the refinement step A*X is I to
    // within a few hundred ulps.
    for (int k = 0; k < 9; ++k) ASSERT_NEAR(product[k], k % 4 == 0 ? 1 : 0, 1e-13);
    double inPlace[9];
    std::copy(a, a + 9, inPlace);
    invert3x3(inPlace, inPlace);
    for (int k = 0; k < 9; ++k) ASSERT_EQ(inPlace[k], x[k]);
  }
}

TEST(Lattice, SideFollowsFfdGrid) {
  const struct {
    uint32_t grid, side;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {4, 4}, {16, 16}, {17, 16}, {40, 16}, {4294967295u, 16}};
  for (const auto& c : cases) EXPECT_EQ(latticeSideFor(c.grid), c.side) << c.grid;
}

TEST(Lattice, NewSideZeroesEveryCoefficientSameSideKeepsThem) {
  FfdLattice lattice;
  Settings settings;
  std::fill(std::begin(lattice.coefficients), std::end(lattice.coefficients), 0.5f);
  deriveLattice(settings, lattice);  // side 4 again: kept
  EXPECT_EQ(lattice.side, 4u);
  EXPECT_EQ(lattice.coefficients[511], 0.5f);

  settings.ffd_grid = 5;
  settings.ffd = true;
  settings.ffd_source = true;
  deriveLattice(settings, lattice);
  EXPECT_EQ(lattice.side, 5u);
  EXPECT_EQ(lattice.valueCount(), 50u);
  EXPECT_TRUE(lattice.active);
  EXPECT_TRUE(lattice.onMoving);
  for (float v : lattice.coefficients) ASSERT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace pm
