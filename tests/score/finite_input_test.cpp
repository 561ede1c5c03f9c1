// Poses and lattices that are not finite are refused with an error, never
// answered with NaN: every score export against NaN, infinite, zero and
// singular poses, and the spline lattice against non-finite values.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fixture.h"

namespace pm::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The flags decide which exports must accept a pose: "zero" and "singular" (second row twice the
// first, so determinant 0) are finite but have no inverse.
struct PoseCase {
  const char* name;
  double pose[9];
  bool finite;      // every entry finite
  bool invertible;  // and its inverse too
};

const PoseCase kPoses[] = {
    {"NaN", {1, 0, kNaN, 0, 1, 0, 0, 0, 1}, false, false},
    {"infinite", {1, 0, 0, 0, kInf, 0, 0, 0, 1}, false, false},
    {"zero", {0, 0, 0, 0, 0, 0, 0, 0, 0}, true, false},
    {"singular", {1, 2, 3, 2, 4, 6, 0, 0, 1}, true, false},
    {"a shift", {1, 0, 1.5, 0, 1, -0.5, 0, 0, 1}, true, true},
};

// One score export at a pose; returns what it returns and checks that what it
// hands out is finite when it succeeds.
struct ExportCase {
  // A case with needsInverse set must refuse every pose that is not invertible; the others refuse
  // only poses with a non-finite entry.
  const char* op;
  bool needsInverse;
  std::function<int32_t(PmAligner*, const double*)> call;
};

// An empty range (count 0) counts as finite.
bool allFinite(const double* values, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

// Only gradient and ffd_gradient need the inverse pose; tile_heat is judged by its status alone,
// and its outputs are not checked.
const ExportCase kExports[] = {
    {"score", false,
     [](PmAligner* h, const double* pose) {
       PmScoreResult r;
       const int32_t status = pm_score(h, pose, &r);
       if (status == 0) {
         EXPECT_TRUE(std::isfinite(r.score) && std::isfinite(r.forward));
       }
       return status;
     }},
    {"gradient", true,
     [](PmAligner* h, const double* pose) {
       PmGradientResult r;
       const int32_t status = pm_gradient(h, pose, 1, &r);
       if (status == 0) {
         EXPECT_TRUE(allFinite(r.gradient, 8) && allFinite(r.matrix, 64));
       }
       return status;
     }},
    {"ffd_gradient", true,
     [](PmAligner* h, const double* pose) {
       double score = 0, values[32];
       // 32 values here match the 32 lattice entries set by the test.
       const int32_t status = pm_ffd_gradient(h, pose, &score, values, 32);
       if (status == 0) {
         EXPECT_TRUE(std::isfinite(score) && allFinite(values, 32));
       }
       return status;
     }},
    {"moments", false,
     [](PmAligner* h, const double* pose) {
       double sums[45];
       const int32_t status = pm_moments(h, pose, sums);
       if (status == 0) {
         EXPECT_TRUE(allFinite(sums, 45));
       }
       return status;
     }},
    {"tile_heat", false,
     [](PmAligner* h, const double* pose) {
       double mean = 0;
       float a[4], b[4];
       return pm_tile_heat(h, pose, 2, 12, &mean, a, b, 4);
     }},
};

TEST(FiniteInput, PosesWithoutAUsableValueAreRefused) {
  PmAligner* handle = sharedHandle();
  // The spline on, so that the spline gradient does its work.
  useSettings(handle, R"({"ffd":true})");
  // A non-zero lattice is set before the pair is loaded, so that the spline gradient has a
  // deformation to differentiate.
  setLattice(handle, std::vector<float>(32, 0.01f));
  loadPair(handle, smoothMoving(), smoothFixed());
  for (const ExportCase& e : kExports) {
    for (const PoseCase& p : kPoses) {
      SCOPED_TRACE(std::string(e.op) + " at " + p.name);
      // Example: "zero" is usable for score and moments (all entries finite) but must be refused
      // by gradient and ffd_gradient.
      const bool usable = e.needsInverse ? p.invertible : p.finite;
      const int32_t status = e.call(handle, p.pose);
      if (usable) {
        EXPECT_EQ(status, 0) << takeError(handle);
      } else {
        EXPECT_EQ(status, -1);
        // The error text is the export's name followed by ": InvalidArgument".
        EXPECT_EQ(takeError(handle), std::string(e.op) + ": InvalidArgument");
      }
    }
  }
  // The handle is shared between tests, so the base settings are restored with the spline off.
  useSettings(handle);
}

TEST(FiniteInput, LatticeValuesMustBeFinite) {
  PmAligner* handle = sharedHandle();
  useSettings(handle, R"({"ffd":true,"ffd_grid":4})");
  std::vector<float> kept(32);
  // Distinct values from 0 to 0.031 let the later comparison catch even one overwritten entry.
  for (size_t i = 0; i < kept.size(); ++i) kept[i] = 0.001f * float(i);
  setLattice(handle, kept);
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    // The first, a middle and the last of the 32 entries, so a check that stops early or starts
    // late would be caught.
    for (size_t at : {size_t(0), size_t(17), size_t(31)}) {
      std::vector<float> values = kept;
      values[at] = bad;
      EXPECT_EQ(pm_set_ffd(handle, values.data(), values.size()), -1);
      EXPECT_EQ(takeError(handle), "set_ffd: InvalidArgument");
      std::vector<float> now(32);
      // Reading the lattice back after each refusal shows that a rejected set leaves nothing
      // partly written.
      ASSERT_EQ(pm_get_ffd(handle, now.data(), now.size()), 32u);
      EXPECT_EQ(now, kept) << "the lattice stays as it was";
    }
  }
  // A zero lattice and the base settings are restored for the next test on the shared handle.
  setLattice(handle, std::vector<float>(32, 0.0f));
  useSettings(handle);
}

}  // namespace
}  // namespace pm::test
