// What the climb refuses and how it fails: missing images, bad arguments and
// poses, a dense map that fails in a later batch and kernels that cannot be
// built, an allocation failure thrown mid-batch. A failure keeps the pose of the
// last completed batch, leaves the recorder out of gated mode and keeps no buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "climb/gclimb.h"
#include "core/exports.h"
#include "fft/maps_stacks.h"
#include "fixture.h"
#include "gpu/device.h"
#include "image/prepare.h"

namespace pm::test {
namespace {

void loadOffsetPair(PmAligner* handle, uint32_t side) {
  double truth[9];
  similarity(10, 1.02, 5, -4, 0.5 * (side + 1), 0.5 * (side + 1), truth);
  loadPair(handle, fieldImage(side, side, truth), fieldImage(side, side, kIdentity));
  prepareForScoring(handle);
}

TEST(ClimbErrors, NeedsBothImages) {
  PmAligner* handle = createHandle();
  ASSERT_NE(handle, nullptr);
  PmClimbResult result{};
  EXPECT_EQ(pm_climb(handle, &result), -1);
  EXPECT_EQ(takeError(handle), "climb: NoImages");
  pm_destroy(handle);
  EXPECT_EQ(pm_climb(nullptr, &result), -1);
}

TEST(ClimbErrors, RefusedArgumentsAndSettings) {
  PmAligner* handle = sharedHandle();
  loadOffsetPair(handle, 64);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double notFinite[9] = {1, 0, nan, 0, 1, 0, 0, 0, 1};
  const double infinite[9] = {1, 0, 0, 0, inf, 0, 0, 0, 1};
  const double singular[9] = {1, 2, 3, 2, 4, 6, 0, 0, 1};
  const double zero[9] = {};
  const struct {
    const char* name;
    const double* pose;
    const char* settings;
    bool nullResult;
    const char* error;
  } cases[] = {
      {"NULL result", kIdentity, "{}", true, "climb: InvalidArgument"},
      {"NaN pose", notFinite, "{}", false, "climb: InvalidArgument"},
      {"infinite pose", infinite, "{}", false, "climb: InvalidArgument"},
      {"singular pose", singular, "{}", false, "climb: InvalidArgument"},
      {"zero pose", zero, "{}", false, "climb: InvalidArgument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useClimbSettings(handle, c.settings);
    pm_set_pose(handle, c.pose);
    drainEvents(handle);
    PmClimbResult result{};
    result.iterations = 77;
    EXPECT_EQ(pm_climb(handle, c.nullResult ? nullptr : &result), -1);
    EXPECT_EQ(takeError(handle), c.error);
    EXPECT_EQ(result.iterations, 77u) << "nothing written";
    expectPose(handle, c.pose);
    EXPECT_EQ(drainEvents(handle), "");
  }
  useClimbSettings(handle);
}

// The hops put both feature stacks on the pose's canvas (at least the fixed
// image, at most four times its side): a canvas that no binding holds is
// refused before any work, with the canvas that fits.
TEST(ClimbErrors, ACanvasBeyondABindingIsRefusedBeforeAnyWork) {
  PmAligner* handle = sharedHandle();
  Aligner& aligner = *alignerOf(handle);
  loadOffsetPair(handle, 64);
  useClimbSettings(handle, R"({"hop":true})");
  const double enlarging[9] = {1.5, 0, 0, 0, 1.5, 0, 0, 0, 1};
  pm_set_pose(handle, enlarging);
  // The images' features are built under the device's own limit.
  ASSERT_EQ(ensurePrepared(aligner), Error::Ok);
  // Five planes of the 64 x 64 fixed image fit, those of the larger canvas not.
  aligner.gpu.lowerBindingLimit(4ull * 5 * 80 * 80);
  uint32_t counts[4];
  pm_gpu_counts(handle, counts);
  PmClimbResult result{};
  EXPECT_EQ(pm_climb(handle, &result), -1);
  const std::string error = takeError(handle);
  EXPECT_EQ(error.rfind("climb: DeviceLimit (the feature stacks on the pose's canvas of ", 0), 0u)
      << error;
  EXPECT_NE(error.find(" pixels fit)"), std::string::npos) << error;
  pm_gpu_counts(handle, counts);
  EXPECT_EQ(counts[0], 0u) << "no dispatch was recorded";
  expectPose(handle, enlarging);
  // Stored every second pixel, the same canvas fits.
  const uint32_t storedSide = aligner.maps.storedCanvasSide;
  aligner.maps.storedCanvasSide = 64;
  ErrorText<256> detail;
  EXPECT_EQ(checkCanvasStacks(aligner.gpu, aligner.maps, canvasBounds(enlarging, 64, 64, 64, 64),
                              detail),
            Error::Ok);
  EXPECT_TRUE(detail.empty());
  aligner.maps.storedCanvasSide = storedSide;
  aligner.gpu.lowerBindingLimit(UINT64_MAX);
  useClimbSettings(handle);
}

// A dense map that fails in the third batch ends the climb with its error and
// leaves the pose of the second batch.
TEST(ClimbErrors, MapErrorInALaterBatch) {
  PmAligner* handle = sharedHandle();
  Aligner& aligner = *alignerOf(handle);
  // Moving every iteration, with a shift map in each.
  useClimbSettings(handle, R"({"metric":"e4","group":"affine","g_a0":0.003,"g_steps":2,"hop":true,)"
                           R"("g_iters":8})");
  loadOffsetPair(handle, 80);
  pm_set_pose(handle, kIdentity);
  ClimbResult warm;
  ASSERT_EQ(runClimb(aligner, warm), Error::Ok);  // every kept buffer made
  drainEvents(handle);
  configure(handle, R"({"g_iters":24})");
  pm_set_pose(handle, kIdentity);
  const uint64_t bindingLimit = aligner.gpu.maxStorageBufferBindingSize;

  double second[9] = {};
  uint32_t batches = 0;
  ClimbHooks hooks;
  hooks.afterBatch = [&](Aligner& a, uint32_t batch) {
    batches = batch;
    if (batch != 2) return;
    std::copy(a.pose, a.pose + 9, second);
    // The next shift map cannot have its canvas stack again.
    a.gpu.release(a.maps.movingCanvas);
    a.gpu.maxStorageBufferBindingSize = 16;
  };
  ClimbResult result;
  EXPECT_EQ(runClimb(aligner, result, &hooks), Error::DeviceLimit);
  EXPECT_EQ(batches, 2u);
  expectPose(handle, second);
  EXPECT_FALSE(aligner.gpu.gated);
  EXPECT_EQ(aligner.gpu.gateFlags.slot, 0u);
  const size_t afterFailure = liveBuffers(aligner);
  const std::string events = drainEvents(handle);
  EXPECT_NE(events.find(R"("text":"ascent 16/24 score )"), std::string::npos);
  EXPECT_EQ(events.find("ascent done"), std::string::npos);

  // Through the export, refused before the first batch: the start pose stays.
  const double start[9] = {1, 0, 0.5, 0, 1, -0.25, 0, 0, 1};
  pm_set_pose(handle, start);
  PmClimbResult exported{};
  EXPECT_EQ(pm_climb(handle, &exported), -1);
  EXPECT_EQ(takeError(handle).rfind("climb: DeviceLimit (the feature stacks on the pose's canvas", 0),
            0u);
  expectPose(handle, start);
  EXPECT_EQ(liveBuffers(aligner), afterFailure) << "a failed climb keeps no buffer";

  aligner.gpu.maxStorageBufferBindingSize = bindingLimit;
  configure(handle, R"({"g_iters":1})");
  ASSERT_EQ(pm_climb(handle, &exported), 0) << takeError(handle);
  drainEvents(handle);
  useClimbSettings(handle);
}

// An allocation failure thrown while a batch is in flight (gated mode on, the
// climb's buffers held) reaches the export boundary as OutOfMemory; the recorder
// is left out of gated mode, the climb keeps no buffer, and later calls work.
TEST(ClimbErrors, AThrownAllocationFailure) {
  PmAligner* handle = sharedHandle();
  Aligner& aligner = *alignerOf(handle);
  useClimbSettings(handle, R"({"g_iters":20})");
  loadOffsetPair(handle, 64);
  pm_set_pose(handle, kIdentity);
  PmClimbResult exported{};
  ASSERT_EQ(pm_climb(handle, &exported), 0) << takeError(handle);  // every kept buffer made
  drainEvents(handle);
  const size_t before = liveBuffers(aligner);
  const double start[9] = {1, 0, 0.5, 0, 1, -0.25, 0, 0, 1};
  pm_set_pose(handle, start);
  ClimbHooks hooks;
  hooks.beforeSync = [](Aligner& a) {
    ASSERT_TRUE(a.gpu.gated);
    throw std::bad_alloc();
  };
  ClimbResult result;
  EXPECT_EQ(runExport(handle, "climb", [&](Aligner& a) { return runClimb(a, result, &hooks); }), -1);
  EXPECT_EQ(takeError(handle), "climb: OutOfMemory");
  EXPECT_FALSE(aligner.gpu.gated);
  EXPECT_EQ(aligner.gpu.gateFlags.slot, 0u);
  expectPose(handle, start);
  EXPECT_EQ(liveBuffers(aligner), before) << "a failed climb keeps no buffer";
  ASSERT_EQ(pm_climb(handle, &exported), 0) << takeError(handle);
  PmScoreResult scored{};
  ASSERT_EQ(pm_score(handle, exported.H, &scored), 0) << takeError(handle);
  drainEvents(handle);
  useClimbSettings(handle);
}

// A kernel whose pipeline cannot be built fails the batch's sync, whichever
// kind it is: a climb kernel, an smi.wgsl kernel the climb records itself, or
// the gate (which must not let the batch run on stale arguments).
TEST(ClimbErrors, KernelThatCannotBeBuilt) {
  PmAligner* handle = sharedHandle();
  Aligner& aligner = *alignerOf(handle);
  useClimbSettings(handle, R"({"g_iters":1})");
  loadOffsetPair(handle, 64);
  pm_set_pose(handle, kIdentity);
  PmClimbResult result{};
  ASSERT_EQ(pm_climb(handle, &result), 0) << takeError(handle);  // builds every pipeline
  drainEvents(handle);
  const size_t before = liveBuffers(aligner);
  for (const char* label : {"climb/iter_end", "smi/gather_sel", "gpu/gate"}) {
    SCOPED_TRACE(label);
    const uint32_t kept = aligner.gpu.labels.at(label);
    // A pipeline that failed to build is held as the failed id.
    aligner.gpu.labels[label] = kFailedPipeline;
    const double start[9] = {1, 0, 1, 0, 1, 1, 0, 0, 1};
    pm_set_pose(handle, start);
    EXPECT_EQ(pm_climb(handle, &result), -1);
    EXPECT_EQ(takeError(handle), "climb: PipelineFailed");
    expectPose(handle, start);
    EXPECT_FALSE(aligner.gpu.gated);
    aligner.gpu.labels[label] = kept;
    EXPECT_EQ(drainEvents(handle), "");
  }
  EXPECT_LE(liveBuffers(aligner), before);
  pm_set_pose(handle, kIdentity);
  ASSERT_EQ(pm_climb(handle, &result), 0) << takeError(handle);
  drainEvents(handle);
  useClimbSettings(handle);
}

}  // namespace
}  // namespace pm::test
