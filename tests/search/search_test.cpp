// pm_search as a host calls it: the gate, the cancel byte, the modes, what it
// refuses, and a failure in the middle of a cloud.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "fixture.h"
#include "search/search.h"

namespace pm::test {
namespace {

// A result record filled with a pattern no search writes.
PmSearchResult untouched() {
  PmSearchResult result;
  // Every byte is set to 0xA5, so any write by a failing pm_search shows up as a difference.
  std::memset(&result, 0xA5, sizeof result);
  return result;
}

bool isUntouched(const PmSearchResult& result) {
  const PmSearchResult pattern = untouched();
  return std::memcmp(&result, &pattern, sizeof result) == 0;
}

using Search = SearchTest;

// A fresh handle with only image 0 loaded.
TEST(SearchEntry, NeedsBothImages) {
  PmAligner* handle = createHandle();
  ASSERT_NE(handle, nullptr);
  useSearchSettings(handle);
  double truth[9];
  affineTruth(96, truth);
  loadImage(handle, 0, fineImage(96, truth));
  PmSearchResult result = untouched();
  EXPECT_EQ(pm_search(handle, &result), -1);
  EXPECT_EQ(takeError(handle), "search: NoImages");
  // A refusal leaves the result record exactly as it was passed in.
  EXPECT_TRUE(isUntouched(result));
  pm_destroy(handle);
  // After pm_destroy, a null handle is refused too.
  EXPECT_EQ(pm_search(nullptr, &result), -1);
}

TEST_F(Search, RefusesWhatItCannotRun) {
  loadAffinePair(96);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double notFinite[9] = {1, 0, nan, 0, 1, 0, 0, 0, 1};
  const double singular[9] = {1, 2, 3, 2, 4, 6, 0, 0, 1};
  const struct {
    const char* name;
    const double* pose;
    const char* settings;
    bool nullResult;
    const char* error;  // empty: succeeds
  } cases[] = {
      {"NULL result", kIdentity, "{}", true, "search: InvalidArgument"},
      {"NaN pose", notFinite, "{}", false, "search: InvalidArgument"},
      {"singular pose", singular, "{}", false, "search: InvalidArgument"},
      {"sweep about a singular pose", singular, R"({"search_mode":"sweep","sw_rel":true})", false,
       "search: InvalidArgument"},
      {"NaN pose, from the identity", notFinite, R"({"hho_rel":false})", false, ""},
      {"NaN box widths", kIdentity,
       R"({"hho_tx":"nan","hho_th":"nan","hho_sg":"nan","hho_sh":"nan","hho_p":"nan","hho_phi":"nan"})",
       false, ""},
  };
  // Each case starts from the base settings plus its own, with a small cloud of 4 seeds and 2
  // rounds.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useSearchSettings(handle, c.settings);
    configure(handle, R"({"hho_n":4,"hho_t":2})");
    pm_set_pose(handle, c.pose);
    drainEvents(handle);
    PmSearchResult result = untouched();
    const int32_t status = pm_search(handle, c.nullResult ? nullptr : &result);
    const std::string events = drainEvents(handle);
    // A refusal returns -1 with the error text, leaves the record and the pose unchanged, and
    // emits no events.
    if (*c.error) {
      EXPECT_EQ(status, -1);
      EXPECT_EQ(takeError(handle), c.error);
      EXPECT_TRUE(isUntouched(result));
      expectPose(handle, c.pose);
      EXPECT_EQ(events, "");
      continue;
    }
    ASSERT_EQ(status, 0) << takeError(handle);
    // Runs that succeed include a NaN pose searched from the identity and NaN box widths, which
    // fall back to their defaults.
    EXPECT_EQ(result.count2, 4u);
    EXPECT_EQ(result.reserved, 0u);
    double pose[9];
    pm_get_pose(handle, pose);
    EXPECT_EQ(std::memcmp(pose, result.H, sizeof pose), 0);
    for (const std::string& line : eventLines(events)) EXPECT_TRUE(isJsonObject(line)) << line;
  }
}

TEST_F(Search, ClearsACancelIssuedBefore) {
  configure(handle, R"({"hho_n":4,"hho_t":2})");
  loadAffinePair(96);
  pm_set_pose(handle, kIdentity);
  drainEvents(handle);
  // A cancel issued before the call is cleared when the search starts, so rounds still run and
  // "climb 1/2" is logged.
  pm_cancel(handle);
  PmSearchResult result = untouched();
  ASSERT_EQ(pm_search(handle, &result), 0) << takeError(handle);
  EXPECT_GT(result.count1, 4u) << "rounds ran";
  EXPECT_NE(drainEvents(handle).find("climb 1/2"), std::string::npos);
}

// A device error in the middle of a cloud: the error reaches the host, the pose
// is the best written before it, and no buffer is left behind.
TEST_F(Search, FailureInTheMiddleOfACloud) {
  configure(handle, R"({"hho_n":6,"hho_t":4})");
  loadAffinePair(96);
  pm_set_pose(handle, kIdentity);
  PmSearchResult warm{};
  // A first search creates every buffer the search keeps, so the count below is the baseline.
  ASSERT_EQ(pm_search(handle, &warm), 0) << takeError(handle);  // every kept buffer made
  drainEvents(handle);
  const size_t buffers = liveBuffers(aligner);
  const uint64_t bindingLimit = aligner.gpu.maxStorageBufferBindingSize;

  pm_set_pose(handle, kIdentity);
  double written[9] = {};
  RoundHooks hooks;
  hooks.afterRound = [&](uint32_t round, uint64_t) {
    if (round != 1) return;
    std::memcpy(written, aligner.pose, sizeof written);
    // A 16-byte binding limit makes the next pass fail with DeviceLimit.
    aligner.gpu.maxStorageBufferBindingSize = 16;  // the next pass is refused
  };
  SearchResult result;
  // The preset 77 must survive, showing that a failed search writes no count.
  result.count1 = 77;
  EXPECT_EQ(runSearch(aligner, result, &hooks), Error::DeviceLimit);
  EXPECT_EQ(result.count1, 77u);
  // The pose is the best one written before the failure, and it differs from the identity.
  expectPose(handle, written);
  EXPECT_NE(std::memcmp(written, kIdentity, sizeof written), 0) << "the cloud had moved";
  EXPECT_EQ(liveBuffers(aligner), buffers) << "a failed search keeps no buffer";
  const std::string events = drainEvents(handle);
  EXPECT_NE(events.find("climb 1/4"), std::string::npos);
  EXPECT_EQ(events.find("climb done"), std::string::npos);

  // Through the export, failing at the first scoring: the pose stays.
  const double start[9] = {1, 0, 0.5, 0, 1, -0.25, 0, 0, 1};
  pm_set_pose(handle, start);
  PmSearchResult exported = untouched();
  EXPECT_EQ(pm_search(handle, &exported), -1);
  EXPECT_EQ(takeError(handle), "search: DeviceLimit");
  EXPECT_TRUE(isUntouched(exported));
  expectPose(handle, start);
  EXPECT_EQ(liveBuffers(aligner), buffers);

  // Restoring the limit lets the next search succeed on the same handle.
  aligner.gpu.maxStorageBufferBindingSize = bindingLimit;
  ASSERT_EQ(pm_search(handle, &exported), 0) << takeError(handle);
  drainEvents(handle);
}

}  // namespace
}  // namespace pm::test
