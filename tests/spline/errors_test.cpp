// The spline climb's edges: lattice sides at and beyond their clamps, lattices
// the export refuses, a climb cancelled or failing between batches (the pose and
// the lattice always of one completed batch), and the two kernels the gate turns
// off, which must never change the live spline of a climb that is done.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fixture.h"
#include "gpu/device.h"

namespace pm::test {
namespace {

using namespace climb;

void loadMovingPair(PmAligner* handle, uint32_t side) {
  Deformation d{};
  similarity(3, 1.02, 2, -1, 0.5 * (side + 1), 0.5 * (side + 1), d.affine);
  d.amplitude = 2.5;
  d.wavelength = 0.8 * side;
  loadPair(handle, deformedImage(side, side, d), fieldImage(side, side, kIdentity));
}

TEST(SplineErrors, LatticeSideAtAndBeyondItsClamps) {
  PmAligner* handle = sharedHandle();
  const struct {
    uint32_t grid;
    uint32_t side;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {16, 16}, {17, 16}, {1000, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE("ffd_grid " + std::to_string(c.grid));
    useSplineSettings(handle, R"({"g_iters":1,"ffd_grid":)" + std::to_string(c.grid) + "}");
    EXPECT_EQ(pm_get_ffd(handle, nullptr, 0), 2u * c.side * c.side);
    loadMovingPair(handle, 64);
    pm_set_pose(handle, kIdentity);
    setLattice(handle, std::vector<float>(2 * c.side * c.side, 0.0f));
    PmClimbResult result{};
    ASSERT_EQ(pm_climb(handle, &result), 0) << takeError(handle);
    EXPECT_EQ(result.iterations, 1u);
    // One spline step from a zero lattice: no point moves more than p0.
    const std::vector<float> lattice = getLattice(handle);
    ASSERT_EQ(lattice.size(), 2u * c.side * c.side);
    double moved = 0;
    for (float v : lattice) {
      ASSERT_TRUE(std::isfinite(v));
      moved = std::max(moved, std::fabs(double(v)));
    }
    EXPECT_LE(moved, splineStepCap(c.side) * (1 + 1e-5));
    drainEvents(handle);
  }
  // A side the settings cannot hold is refused and changes nothing.
  EXPECT_EQ(pm_configure(handle, R"({"ffd_grid":-3})", 15), -1);
  EXPECT_FALSE(takeError(handle).empty());
  EXPECT_EQ(pm_get_ffd(handle, nullptr, 0), 2u * 16 * 16);
  useClimbSettings(handle);
}

TEST(SplineErrors, RefusedLatticeLeavesTheOldOne) {
  PmAligner* handle = sharedHandle();
  useSplineSettings(handle, R"({"ffd_grid":3})");
  const std::vector<float> kept = randomLattice(3, 0.01, 1);
  setLattice(handle, kept);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (float bad : {nan, inf, -inf}) {
    std::vector<float> values = kept;
    values[5] = bad;
    EXPECT_EQ(pm_set_ffd(handle, values.data(), values.size()), -1);
    EXPECT_FALSE(takeError(handle).empty());
    EXPECT_EQ(getLattice(handle), kept);
  }
  // Wrong counts as well.
  EXPECT_EQ(pm_set_ffd(handle, kept.data(), kept.size() - 1), -1);
  EXPECT_EQ(takeError(handle), "set_ffd: BadControlPoints");
  EXPECT_EQ(getLattice(handle), kept);
  useClimbSettings(handle);
}

// The pose and lattice the aligner holds, to compare after a batch.
struct Answer {
  double pose[9];
  std::vector<float> lattice;
  bool operator==(const Answer& other) const {
    return std::equal(pose, pose + 9, other.pose) && lattice == other.lattice;
  }
};

Answer answerOf(const Aligner& a) {
  Answer out;
  std::copy(a.pose, a.pose + 9, out.pose);
  out.lattice.assign(a.lattice.coefficients, a.lattice.coefficients + a.lattice.valueCount());
  return out;
}

// A climb of two batches that moves pose and lattice in each.
void startMovingClimb(PmAligner* handle) {
  useSplineSettings(handle, R"({"ffd_grid":5,"g_iters":9})");
  loadMovingPair(handle, 96);
  pm_set_pose(handle, kIdentity);
  setLattice(handle, std::vector<float>(50, 0.0f));
  ASSERT_EQ(ensurePrepared(*alignerOf(handle)), Error::Ok);
  drainEvents(handle);
}

// Runs that climb with `afterFirst` called once the first batch is written back
// and `beforeLaterSync` before the sync of every later batch; `first` receives
// the pose and lattice of the first batch.
Error climbPastFirstBatch(PmAligner* handle, const std::function<void(Aligner&)>& afterFirst,
                          const std::function<void(Aligner&)>& beforeLaterSync, Answer& first) {
  startMovingClimb(handle);
  ClimbHooks hooks;
  hooks.afterBatch = [&](Aligner& a, uint32_t batch) {
    if (batch != 1) return;
    first = answerOf(a);
    if (afterFirst) afterFirst(a);
  };
  hooks.beforeSync = [&](Aligner& a) {
    if (!first.lattice.empty() && beforeLaterSync) beforeLaterSync(a);
  };
  ClimbResult result;
  return runClimb(*alignerOf(handle), result, &hooks);
}

TEST(SplineErrors, CancelledClimbKeepsOneBatchsPoseAndLattice) {
  PmAligner* handle = sharedHandle();
  Answer first;
  ASSERT_EQ(climbPastFirstBatch(handle, [&](Aligner&) { pm_cancel(handle); }, nullptr, first),
            Error::Ok);
  Aligner& aligner = *alignerOf(handle);
  EXPECT_TRUE(answerOf(aligner) == first);
  EXPECT_TRUE(std::any_of(first.lattice.begin(), first.lattice.end(), [](float v) { return v != 0; }));
  const std::string events = drainEvents(handle);
  EXPECT_NE(events.find("ascent stopped"), std::string::npos);
  EXPECT_NE(events.find(R"("text":"ascent 8/9 score )"), std::string::npos);
  EXPECT_EQ(getLattice(handle), first.lattice);
  useClimbSettings(handle);
}

// A batch whose sync fails after its read-backs landed: the lattice of that
// batch must not be kept with the pose of the one before.
TEST(SplineErrors, FailedBatchKeepsTheLastCompletedOne) {
  PmAligner* handle = sharedHandle();
  Answer first;
  EXPECT_EQ(climbPastFirstBatch(handle, nullptr, [](Aligner& a) { a.gpu.invalidCommand = true; }, first),
            Error::GpuError);
  Aligner& aligner = *alignerOf(handle);
  EXPECT_TRUE(answerOf(aligner) == first);
  EXPECT_FALSE(aligner.gpu.gated);

  // The same through the export: the start pose and lattice stay.
  const Answer start = answerOf(aligner);
  const uint32_t kept = aligner.gpu.labels.at("climb/ffd_apply");
  aligner.gpu.labels["climb/ffd_apply"] = kFailedPipeline;
  PmClimbResult exported{};
  EXPECT_EQ(pm_climb(handle, &exported), -1);
  EXPECT_EQ(takeError(handle), "climb: PipelineFailed");
  EXPECT_TRUE(answerOf(aligner) == start);
  aligner.gpu.labels["climb/ffd_apply"] = kept;
  drainEvents(handle);
  useClimbSettings(handle);
}

// Once the climb is done, ffd_assemble and ffd_apply change nothing, whether a
// batch records them gated or they are recorded directly: a stale pick must not
// become the live spline.
TEST(SplineErrors, DoneClimbKeepsItsSpline) {
  PmAligner* handle = sharedHandle();
  startMovingClimb(handle);
  configure(handle, R"({"g_iters":2})");
  Aligner& aligner = *alignerOf(handle);
  GpuClimb climb;
  ASSERT_EQ(beginClimb(aligner, climb), Error::Ok);
  bool done = false;
  while (!done) {
    ASSERT_EQ(recordBatch(climb), Error::Ok);
    ASSERT_EQ(finishBatch(climb, done), Error::Ok);
  }
  const uint32_t np = climb.spline.parameters;
  const std::vector<float> live = readBuffer(aligner, aligner.score.forwardLattice, np);
  // A pick of pack 0, packs unlike the live spline, a marked system.
  const std::vector<float> assembled(np, 7.0f);
  aligner.gpu.upload(climb.spline.assembled.slot, assembled.data(), np * sizeof(float));
  const float pick[4] = {0, 0, 0, 0};
  aligner.gpu.upload(climb.pick.slot, pick, sizeof pick);
  const std::vector<float> packs(kSplinePacks * np, 0.25f);
  aligner.gpu.upload(aligner.moments.lanes[0].latticePacks.slot, packs.data(), packs.size() * sizeof(float));

  ASSERT_EQ(recordBatch(climb), Error::Ok);  // gated
  ASSERT_EQ(finishBatch(climb, done), Error::Ok);
  recordSplineStage(climb);  // outside gated mode: direct dispatches
  EXPECT_EQ(readBuffer(aligner, aligner.score.forwardLattice, np), live);
  EXPECT_EQ(readBuffer(aligner, climb.spline.assembled, np), assembled);
  EXPECT_EQ(getLattice(handle), live);
  endClimb(climb);
  drainEvents(handle);
  useClimbSettings(handle);
}

}  // namespace
}  // namespace pm::test
