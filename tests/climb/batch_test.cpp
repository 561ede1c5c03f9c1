// The batch rules: the iteration budget, one host wait per batch of eight
// iterations, batches that fill the slot table, iterations after the stop that
// change nothing, the ladders the state receives, and a climb that starts at its
// optimum.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "climb/gclimb.h"
#include "core/exports.h"
#include "fixture.h"

namespace pm::test {
namespace {

using namespace climb;

// A climb that keeps moving: the line search of e4 with steps far shorter than
// the distance to go.
constexpr const char* kCreeping =
    R"({"metric":"e4","group":"affine","g_a0":0.003,"g_steps":2,"g_decay":0.5})";

void loadOffsetPair(PmAligner* handle, uint32_t side, double truth[9]) {
  similarity(10, 1.02, 5, -4, 0.5 * (side + 1), 0.5 * (side + 1), truth);
  loadPair(handle, fieldImage(side, side, truth), fieldImage(side, side, kIdentity));
  prepareForScoring(handle);
}

TEST(ClimbBatches, TwentyIterationsTakeThreeWaits) {
  PmAligner* handle = sharedHandle();
  Aligner& aligner = *alignerOf(handle);
  useClimbSettings(handle, kCreeping);
  configure(handle, R"({"g_iters":20})");
  double truth[9];
  loadOffsetPair(handle, 96, truth);
  pm_set_pose(handle, kIdentity);
  PmScoreResult warm;
  ASSERT_EQ(pm_score(handle, kIdentity, &warm), 0) << takeError(handle);  // prepares the images

  uint32_t counts[4];
  pm_gpu_counts(handle, counts);
  uint32_t batches = 0;
  ClimbHooks hooks;
  hooks.afterBatch = [&](Aligner&, uint32_t batch) { batches = batch; };
  ClimbResult result;
  ASSERT_EQ(runClimb(aligner, result, &hooks), Error::Ok);
  pm_gpu_counts(handle, counts);
  EXPECT_EQ(counts[3], 3u) << "one sync per batch";
  EXPECT_EQ(batches, 3u);
  EXPECT_EQ(result.iterations, 20u);
  EXPECT_EQ(result.improved, 1u);

  // The last batch stopped after its 4th iteration: nothing after iteration 20,
  // and the climb was still moving to the end.
  const std::string events = drainEvents(handle);
  EXPECT_NE(events.find(R"("text":"ascent 20/20 score )"), std::string::npos) << events;
  EXPECT_NE(events.find(R"("text":"ascent 8/20 score )"), std::string::npos);
  EXPECT_NE(events.find(R"("text":"ascent 16/20 score )"), std::string::npos);
  useClimbSettings(handle);
}

// A batch holds as many iterations as the slot table takes whole: one that
// exactly fills it fits; only an iteration beyond the table is refused.
TEST(ClimbBatches, IterationsThatFillTheSlotTable) {
  PmAligner* handle = sharedHandle();
  Aligner& aligner = *alignerOf(handle);
  useClimbSettings(handle, kCreeping);
  configure(handle, R"({"g_iters":6})");
  double truth[9];
  loadOffsetPair(handle, 64, truth);
  pm_set_pose(handle, kIdentity);
  uint32_t batches = 0, slots = 0;
  ClimbHooks hooks;
  hooks.afterBatch = [&](Aligner& a, uint32_t batch) {
    batches = batch;
    slots = a.gpu.slotsUsed;
  };
  ClimbResult result;
  ASSERT_EQ(runClimb(aligner, result, &hooks), Error::Ok);
  // Every batch records its eight iterations, whatever the budget.
  ASSERT_EQ(batches, 1u);
  ASSERT_EQ(slots % kBatchIterations, 0u);
  const uint32_t perIteration = slots / kBatchIterations;
  ASSERT_GT(perIteration, 0u);

  const struct {
    uint32_t limit;  // slots of the table
    Error error;
    uint32_t batches;  // for the six iterations
  } cases[] = {
      {3 * perIteration, Error::Ok, 2},
      {3 * perIteration - 1, Error::Ok, 3},
      {perIteration, Error::Ok, 6},
      {perIteration - 1, Error::DeviceLimit, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    aligner.gpu.gatedSlotLimit = c.limit;
    pm_set_pose(handle, kIdentity);
    batches = 0;
    EXPECT_EQ(runClimb(aligner, result, &hooks), c.error);
    EXPECT_EQ(batches, c.batches);
    if (c.error == Error::Ok) {
      EXPECT_EQ(result.iterations, 6u);
    }
  }
  aligner.gpu.gatedSlotLimit = kMaxGatedSlots;
  drainEvents(handle);
  useClimbSettings(handle);
}

TEST(ClimbBatches, IterationBudgetOfZeroActsAsOne) {
  PmAligner* handle = sharedHandle();
  double truth[9];
  loadOffsetPair(handle, 64, truth);
  double poses[2][9];
  for (uint32_t budget : {0u, 1u}) {
    useClimbSettings(handle, R"({"g_iters":)" + std::to_string(budget) + "}");
    pm_set_pose(handle, kIdentity);
    PmClimbResult result{};
    ASSERT_EQ(pm_climb(handle, &result), 0) << takeError(handle);
    EXPECT_EQ(result.iterations, 1u) << budget;
    std::copy(result.H, result.H + 9, poses[budget]);
    const std::string events = drainEvents(handle);
    EXPECT_NE(events.find(R"("text":"ascent 1/1 score )"), std::string::npos) << events;
  }
  for (int k = 0; k < 9; ++k) EXPECT_EQ(poses[0][k], poses[1][k]);
  useClimbSettings(handle);
}

// A climb that starts at its optimum moves nothing: one iteration without hops,
// two with one (the second stall ends it); the pose comes back as the start pose
// rounded to f32, and the iterations the batch recorded beyond the stop change
// nothing.
TEST(ClimbBatches, StartAtTheOptimum) {
  PmAligner* handle = sharedHandle();
  const Image image = fieldImage(80, 80, kIdentity);
  loadPair(handle, image, image);
  // Not f32 values: the pose written back shows the state's rounding.
  const double start[9] = {1 + 1e-9, 0, 1e-9, 0, 1 - 1e-9, -1e-9, 0, 0, 1};
  for (const char* hops : {R"({"hop":false})", R"({"hop":true})"}) {
    SCOPED_TRACE(hops);
    useClimbSettings(handle, hops);
    pm_set_pose(handle, start);
    PmClimbResult result{};
    ASSERT_EQ(pm_climb(handle, &result), 0) << takeError(handle);
    EXPECT_EQ(result.improved, 0u);
    EXPECT_EQ(result.iterations, std::string(hops).find("true") != std::string::npos ? 2u : 1u);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(result.H[k], double(float(start[k]))) << k;
    const std::string events = drainEvents(handle);
    EXPECT_EQ(events.find(R"("kind":"trail")"), std::string::npos) << events;
  }
  useClimbSettings(handle);
}

// A pair too small to score at any pose: the climb takes no step and reports
// the score pm_score gives (0), not the GPU's mark of an unscored pose.
TEST(ClimbBatches, APairTooSmallToScore) {
  PmAligner* handle = sharedHandle();
  const Image image = fieldImage(8, 8, kIdentity);
  loadPair(handle, image, image);
  for (const char* settings : {"{}", R"({"symmetric":false,"hop":true})"}) {
    SCOPED_TRACE(settings);
    useClimbSettings(handle, settings);
    pm_set_pose(handle, kIdentity);
    drainEvents(handle);
    PmScoreResult scored{};
    ASSERT_EQ(pm_score(handle, kIdentity, &scored), 0) << takeError(handle);
    PmClimbResult result{};
    ASSERT_EQ(pm_climb(handle, &result), 0) << takeError(handle);
    EXPECT_EQ(result.score, scored.score);
    EXPECT_EQ(result.score, 0.0);
    EXPECT_EQ(result.improved, 0u);
    const std::string events = drainEvents(handle);
    EXPECT_EQ(events.find("300000"), std::string::npos) << events;
    EXPECT_NE(events.find("ascent done  score 0.0000"), std::string::npos) << events;
  }
  useClimbSettings(handle);
}

// The ladders the state receives from g_a0, g_decay and g_steps.
TEST(ClimbBatches, LadderLengthsInTheState) {
  PmAligner* handle = sharedHandle();
  Aligner& aligner = *alignerOf(handle);
  double truth[9];
  loadOffsetPair(handle, 64, truth);
  const struct {
    const char* settings;
    std::vector<double> first;
    double last;  // the second ladder's extra length
  } cases[] = {
      {R"({"g_steps":0,"g_a0":0.08,"g_decay":0.5})", {0.08, 0.04}, 0.02},
      {R"({"g_steps":2,"g_a0":0,"g_decay":0.5})", {0.08, 0.04}, 0.02},
      {R"({"g_steps":50,"g_a0":1,"g_decay":0.5})",
       {1, 0.5, 0.25, 0.125, 0.0625, 0.03125, 0.015625, 0.0078125, 0.00390625, 0.001953125,
        0.0009765625, 0.00048828125},
       0.000244140625},
      {R"({"g_steps":3,"g_a0":0.1,"g_decay":0.1})", {0.1, 0.02, 0.004}, 0.0004},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    useClimbSettings(handle, c.settings);
    pm_set_pose(handle, kIdentity);
    GpuClimb climb;
    std::vector<float> state(kStateFloats);
    ASSERT_EQ(beginClimb(aligner, climb), Error::Ok);
    aligner.gpu.readBack(climb.state.slot, 0, state.data(), kStateBytes);
    ASSERT_EQ(aligner.gpu.sync(), Error::Ok);
    endClimb(climb);
    const size_t n = c.first.size();
    for (size_t k = 0; k < 16; ++k) {
      EXPECT_EQ(state[S_AMPS + k], k < n ? float(c.first[k]) : 0.0f) << "first " << k;
      const float second = k < n ? float(c.first[k]) : k == n ? float(c.last) : 0.0f;
      EXPECT_FLOAT_EQ(state[S_SAMPS + k], second) << "second " << k;
    }
    EXPECT_EQ(state[S_LAM], -1.0f);
  }
  useClimbSettings(handle);
}

}  // namespace
}  // namespace pm::test
