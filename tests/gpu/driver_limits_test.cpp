// Work that the driver cannot hold at once is split to fit, and counts that cannot
// be served are refused before anything is allocated, leaving the aligner working.
// The crash cases run in a child process with a time bound and with most of the
// process's memory mappings already taken, so that a driver that keeps one mapping
// per recorded dispatch runs out within a short test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/exports.h"
#include "gpu/gpu.h"
#include "pelmor.h"
#include "support/child_process.h"
#include "support/device.h"

namespace pm {
namespace {

// Mappings left free for a child's work: far fewer than its dispatches, and
// several times what the recorder lets the driver hold between waits.
constexpr uint64_t kMappingsLeft = 3000;
constexpr uint32_t kDispatches = 6000;

std::vector<float> smallPattern(uint32_t side, double phase) {
  std::vector<float> pixels(size_t(side) * side);
  for (uint32_t i = 0; i < pixels.size(); ++i) {
    pixels[i] = float(0.5 + 0.4 * std::sin(0.7 * (i % side) + 0.3 * (i / side) + phase));
  }
  return pixels;
}

// A fresh aligner with a 16 x 16 pair, in the child.
PmAligner* childAligner() {
  PmAligner* aligner = pm_create(test::buildDir());
  if (!aligner) {
    std::fprintf(stderr, "pm_create failed\n");
    return nullptr;
  }
  const std::vector<float> moving = smallPattern(16, 0), fixed = smallPattern(16, 0.3);
  if (pm_set_image(aligner, 0, moving.data(), 16, 16) != 0 ||
      pm_set_image(aligner, 1, fixed.data(), 16, 16) != 0) {
    std::fprintf(stderr, "pm_set_image: %s\n", test::takeError(aligner).c_str());
    return nullptr;
  }
  return aligner;
}

bool succeeded(PmAligner* aligner, int32_t result, const char* call) {
  if (result == 0) return true;
  std::fprintf(stderr, "%s: %s\n", call, test::takeError(aligner).c_str());
  return false;
}

TEST(DriverLimits, ManyMomentRepetitionsRunInBatches) {
  PM_EXPECT_IN_CHILD(240, [] {
    PmAligner* aligner = childAligner();
    // One round first builds the feature sets and the pipelines, so that the
    // mappings left are for the rounds alone.
    if (!aligner || !succeeded(aligner, pm_bench_moments(aligner, 1, 1), "pm_bench_moments") ||
        !test::leaveMappings(kMappingsLeft)) {
      return false;
    }
    const bool ok = succeeded(aligner, pm_bench_moments(aligner, 1, kDispatches), "pm_bench_moments");
    pm_destroy(aligner);
    return ok;
  });
}

TEST(DriverLimits, ManyFftRepetitionsRunInBatches) {
  PM_EXPECT_IN_CHILD(240, [] {
    PmAligner* aligner = childAligner();
    if (!aligner || !test::leaveMappings(kMappingsLeft)) return false;
    // A 16 x 16 transform is one row pass and one column pass each way.
    double milliseconds = 0;
    const bool ok = succeeded(
        aligner, pm_bench_fft2(aligner, 16, 1, kDispatches / 4, 0, &milliseconds), "pm_bench_fft2");
    pm_destroy(aligner);
    return ok;
  });
}

TEST(DriverLimits, LongRecordingsWaitForTheDeviceNowAndThen) {
  Aligner& aligner = test::sharedAligner();
  Gpu& gpu = aligner.gpu;
  ASSERT_EQ(gpu.sync(), Error::Ok);
  const char* source =
      "@group(0) @binding(2) var<storage, read_write> hits: array<atomic<u32>>;\n"
      "@compute @workgroup_size(1) fn count_groups() { atomicAdd(&hits[0], 1u); }\n";
  uint32_t pipeline;
  ASSERT_EQ(gpu.pipeline("test/count_groups", source, "count_groups", pipeline), Error::Ok);
  BufferHandle hits = gpu.createBuffer(16);
  gpu.clearBuffer(hits);
  uint32_t counts[4];
  pm_gpu_counts(test::sharedHandle(), counts);
  const uint32_t n = 3 * kMaxDispatchesBetweenWaits + 5;
  for (uint32_t i = 0; i < n; ++i) {
    gpu.dispatch(pipeline, {1, 1, 1}, {{2, hits.slot, 0, 0}});
    ASSERT_LE(gpu.dispatchesSinceWait, kMaxDispatchesBetweenWaits);
  }
  uint32_t total = 0;
  gpu.readBack(hits.slot, 0, &total, sizeof total);
  ASSERT_EQ(gpu.sync(), Error::Ok);
  EXPECT_EQ(total, n);  // every dispatch ran once, in order with the clear
  pm_gpu_counts(test::sharedHandle(), counts);
  EXPECT_GE(counts[1], 4u);  // three waits, each after a flush, and the sync's
  EXPECT_EQ(gpu.dispatchesSinceWait, 0u);
  gpu.release(hits);
}

// A dispatch refused for its size fails the call that recorded it, whether or not
// that call synced, with the detail in its text, and only that call.
TEST(DriverLimits, RefusedDispatchFailsOnlyItsOwnCall) {
  PmAligner* handle = test::sharedHandle();
  Aligner& aligner = *alignerOf(handle);
  (void)test::takeError(handle);
  const char* source = "@compute @workgroup_size(1) fn nothing() {}\n";
  uint32_t pipeline;
  ASSERT_EQ(aligner.gpu.pipeline("test/nothing", source, "nothing", pipeline), Error::Ok);
  const std::string detail = " (test/nothing: 1\xC3\x97" "70000\xC3\x97" "1 workgroups, limit 65535 per dimension)";
  for (bool syncs : {true, false}) {
    SCOPED_TRACE(syncs ? "syncing call" : "call without a sync");
    EXPECT_EQ(runExport(handle, "score", [&](Aligner& a) {
                a.gpu.dispatch(pipeline, {1, 70000, 1}, {});
                return syncs ? a.gpu.sync() : Error::Ok;
              }),
              -1);
    // The next call works without pm_error being asked first.
    EXPECT_EQ(runExport(handle, "moments", [](Aligner& a) { return a.gpu.sync(); }), 0);
    EXPECT_EQ(test::takeError(handle), "score: DispatchTooLarge" + detail);
  }
}

}  // namespace
}  // namespace pm
