// The spline step's sums on the GPU against f64 sums over the same per-pixel
// terms: ffd_cells (and ffd_cells_sum on an image that needs chunks) per lattice
// cell, and ffd_assemble against an assembly done per pair of control points
// straight from the pixels, which is banded: points more than 3 lattice steps
// apart share no pixel and their entries are zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "fixture.h"
#include "reference.h"

namespace pm::test {
namespace {

// One spline configuration: `side` is the lattice side K, `symmetric` runs both directions,
// `onMoving` puts the lattice on the moving image, and `metric` is the metric's settings name.
struct CellCase {
  const char* name;
  uint32_t side;
  bool symmetric;
  bool onMoving;
  const char* metric;
};

// f32 sums of a few thousand terms against f64: relative to the terms'
// magnitudes, plus what pixels on a knot may add to either side.
constexpr double kRelative = 2e-4;

// Compares `gpu[offset + k]` with `values[k]`. The tolerance is kRelative times that value's
// magnitude, plus its slack, plus 1e-7 of the largest magnitude. For example, magnitude 100, slack
// 0 and largest 1000 give 0.02 + 0.0001 = 0.0201. Only the first five failures are printed, but
// all are counted.
void expectClose(const std::vector<float>& gpu, const std::vector<double>& values,
                 const std::vector<double>& magnitudes, const std::vector<double>& slack,
                 size_t offset, const std::string& what) {
  double largest = 0;
  for (double m : magnitudes) largest = std::max(largest, m);
  // A zero largest magnitude means no pixel contributed, so the comparison would prove nothing.
  ASSERT_GT(largest, 0) << what << ": no pixel counted";
  size_t failures = 0;
  for (size_t k = 0; k < values.size(); ++k) {
    const double tolerance = kRelative * magnitudes[k] + slack[k] + 1e-7 * largest;
    const double error = std::fabs(double(gpu[offset + k]) - values[k]);
    // Written as a negated `<=` so that a NaN error also fails.
    if (!(error <= tolerance) && ++failures <= 5) {
      ADD_FAILURE() << what << " value " << k << ": gpu " << gpu[offset + k] << " f64 " << values[k]
                    << " (magnitude " << magnitudes[k] << ", slack " << slack[k] << ")";
    }
  }
  EXPECT_EQ(failures, 0u) << what;
}

TEST(SplineSums, CellsAndAssemblyAgainstF64) {
  PmAligner* handle = sharedHandle();
  const uint32_t side = 128;
  double truth[9];
  similarity(4, 1.03, 3, -2, 64.5, 64.5, truth);
  // Perspective terms make the true pose a homography rather than a similarity; the start pose
  // below differs from it in every part.
  truth[6] = 1e-4;
  truth[7] = -8e-5;
  const Image moving = fieldImage(side, side, truth);
  const Image fixed = fieldImage(side, side, kIdentity);
  double start[9];
  similarity(3, 1.01, 2, -1, 64.5, 64.5, start);
  start[6] = 5e-5;

  // Side 2 is small enough that the image must be split into chunks (checked below). Side 7 is the
  // only case with control-point pairs more than 3 steps apart in both rows and columns.
  const CellCase cases[] = {
      {"K 2, symmetric, on the fixed image (chunks)", 2, true, false, "smi"},
      {"K 4, one-way, on the moving image", 4, false, true, "smi"},
      {"K 4, symmetric, on the fixed image, lmax", 4, true, false, "lmax"},
      {"K 7, symmetric, on the moving image, smi_edge", 7, true, true, "smi_edge"},
  };
  for (const CellCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds, for the second case,
    // {"ffd_grid":4,"symmetric":false,"ffd_source":true,"metric":"smi"}.
    useSplineSettings(handle, std::string(R"({"ffd_grid":)") + std::to_string(c.side) +
                                  R"(,"symmetric":)" + (c.symmetric ? "true" : "false") +
                                  R"(,"ffd_source":)" + (c.onMoving ? "true" : "false") +
                                  R"(,"metric":")" + c.metric + R"("})");
    loadPair(handle, moving, fixed);
    pm_set_pose(handle, start);
    // Seed 7 + side gives each case its own lattice, repeatable between runs.
    const std::vector<float> lattice = randomLattice(c.side, 0.02, 7 + c.side);
    setLattice(handle, lattice);
    const bool edges = std::string(c.metric) == "smi_edge";
    const std::vector<float> features[2] = {readFeatures(handle, 0), readFeatures(handle, 1)};
    std::vector<float> edgePlanes[2];
    if (edges) {
      edgePlanes[0] = readEdgePlane(handle, 0);
      edgePlanes[1] = readEdgePlane(handle, 1);
    }

    ManualClimb manual(handle);
    GpuClimb& climb = manual.climb;
    ASSERT_TRUE(climb.spline.on);
    if (c.side == 2) {
      EXPECT_GT(climb.spline.chunks[0], 1u) << "the image needs chunks";
    }
    const uint32_t directions = c.symmetric ? 2 : 1;
    // K² cells of kSplineCellFloats each; for K = 4 that is 16 of them.
    const uint64_t cellFloats = uint64_t(c.side) * c.side * kSplineCellFloats;
    const uint32_t np = climb.spline.parameters;
    std::vector<float>* sums[2] = {};
    std::vector<float>* selection[2] = {};
    // Every direction's cells are recorded before the assembly, all read-backs are queued, and one
    // sync then makes every queued vector valid.
    for (uint32_t d = 0; d < directions; ++d) recordSplineCells(climb, d);
    recordSplineAssemble(climb);
    for (uint32_t d = 0; d < directions; ++d) {
      sums[d] = &manual.read(manual.aligner.moments.lanes[d].cellSums, cellFloats);
      // The selection buffer holds the pose in its first floats (9 used) and the 102 coefficients
      // from offset 64.
      selection[d] = &manual.read(manual.aligner.moments.lanes[d].selection, 64 + 102);
    }
    // The assembled buffer is np right-hand-side values followed by the np×np matrix, row-major.
    const std::vector<float>& assembled = manual.read(climb.spline.assembled, np + uint64_t(np) * np);
    manual.sync();

    Assembled reference;
    for (uint32_t d = 0; d < directions; ++d) {
      SCOPED_TRACE("direction " + std::to_string(d));
      DirectionInputs in;
      in.warped = features[d];
      in.scanned = features[1 - d];
      if (edges) {
        in.warpedEdge = edgePlanes[d];
        in.scannedEdge = edgePlanes[1 - d];
      }
      in.warpedWidth = in.warpedHeight = in.scannedWidth = in.scannedHeight = side;
      for (int k = 0; k < 9; ++k) in.pose[k] = (*selection[d])[k];
      for (int k = 0; k < 102; ++k) in.coefs[k] = (*selection[d])[64 + k];
      in.lattice = lattice;
      if (d == 1) {
        // The reverse direction deforms by the negated lattice.
        for (float& v : in.lattice) v = -v;
      }
      in.side = c.side;
      // The lattice lies on the warped image when it is on the moving image in direction 0, or on
      // the fixed image in direction 1.
      in.onWarped = c.onMoving == (d == 0);
      const CellSums cells = referenceCellSums(in);
      expectClose(*sums[d], cells.values, cells.magnitudes, cells.slack, 0, "cell sums");
      // Symmetric directions each weigh 0.5, so the reference is their average.
      addAssembled(in, c.symmetric ? 0.5 : 1.0, d == 1, reference);
    }
    expectClose(assembled, reference.values, reference.magnitudes, reference.slack, 0,
                "assembled system");
    // Banded: pairs more than 3 lattice steps apart are exactly zero.
    size_t outside = 0;
    const int k = int(c.side);
    for (uint32_t row = 0; row < np; ++row) {
      for (uint32_t column = 0; column < np; ++column) {
        // Two parameters (x, y) per control point; point p sits at lattice column p % K, row p /
        // K. For K = 7, parameter 8 is point 4 at (4, 0), four columns from point 0, so it is
        // outside the band.
        const int pk = int(row / 2), pl = int(column / 2);
        if (std::abs(pk % k - pl % k) <= 3 && std::abs(pk / k - pl / k) <= 3) continue;
        ++outside;
        EXPECT_EQ(assembled[np + uint64_t(row) * np + column], 0.0f) << row << ", " << column;
      }
    }
    if (c.side == 7) {
      EXPECT_GT(outside, 0u);
    }
  }
  // Restores the climb settings on the shared handle for later tests.
  useClimbSettings(handle);
}

}  // namespace
}  // namespace pm::test
