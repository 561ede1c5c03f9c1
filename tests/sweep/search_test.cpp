// pm_search in sweep mode as a host calls it: starts no local climb could
// recover, a rerun that keeps the pose, the metric it refuses, cancels, the
// "sweep" event in every case, and input it cannot serve.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "core/exports.h"
#include "core/json_reader.h"
#include "search/search.h"
#include "fixture.h"

namespace pm::test {
namespace {

// Tests share one handle from sharedHandle(), so the fixture resets its settings, pose, cancel
// flag and binding limit around each test. Most tests build an image pair from a known similarity
// about the image centre, set a start pose and call pm_search. They then check three things: the
// PmSearchResult, the pose read back, and the newline-separated JSON events drained from the
// handle. Some tests go below the export to reach stages an export call cannot stop at: runSweep
// or runSearch with RoundHooks, correlateCandidates, or writeSweepEvent on a hand-built outcome.
// kSide is the 96 px side of most pairs.
constexpr uint32_t kSide = 96;

// The event lines of a text whose "kind" is `kind`.
std::vector<std::string> linesOfKind(const std::string& events, const std::string& kind) {
  // Splits on '\n', so any text after the last newline is ignored; rfind at position 0 is a prefix
  // test.
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = events.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = events.substr(start, end - start);
    // The prefix includes the closing quote, so kind "log" matches {"kind":"log",… but not a
    // longer kind such as "logs"; a line matches only when "kind" is its first key.
    if (line.rfind(R"({"kind":")" + kind + "\"", 0) == 0) out.push_back(line);
  }
  return out;
}

bool isJsonObject(const std::string& line) {
  JsonDocument document;
  // True only when the parse succeeds and the root is an object; an array, scalar or malformed
  // line gives false.
  return readJsonDocument(line, document) == Error::Ok && document.rootKind == JsonKind::Object;
}

class SweepSearch : public testing::Test {
 protected:
  // Draining here means each test's drainEvents sees only events from its own calls, not what
  // earlier tests left pending.
  void SetUp() override {
    useSweepSettings(handle);
    pm_set_pose(handle, kIdentity);
    drainEvents(handle);
  }
  // Undoes what tests change on the shared handle: the cancel flag that pm_cancel sets and the
  // lowered binding limit would otherwise carry over to later tests.
  void TearDown() override {
    useSweepSettings(handle);
    aligner.cancel.store(0);
    aligner.gpu.lowerBindingLimit(UINT64_MAX);
    pm_set_pose(handle, kIdentity);
  }
  int32_t search(PmSearchResult& result) { return pm_search(handle, &result); }

  PmAligner* handle = sharedHandle();
  // Reference to the handle's internals for the tests that call stages directly or read the work
  // buffers and lattice.
  Aligner& aligner = *alignerOf(handle);
};

// One parameter case: a name used in the test id, the true similarity (degrees, scale, shift),
// sweep settings as JSON, and the kind of start pose.
struct Recovery {
  const char* name;
  double degrees, scale, dx, dy;
  const char* settings;
  enum Start { identity, mirrored, notFinite } start = identity;
};

// The pose a recovery starts from: the identity, the moving image mirrored left
// to right (no climb can turn it around), or a pose without a score at all.
void startPose(Recovery::Start start, uint32_t side, double out[9]) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A reflection about x = (side + 1) / 2, the same centre the tests turn about: for side 96, x =
  // 1 maps to 96 and 48.5 to itself.
  const double mirrored[9] = {-1, 0, side + 1.0, 0, 1, 0, 0, 0, 1};
  // The NaN translation leaves the start pose without a finite score.
  const double notFinite[9] = {1, 0, nan, 0, 1, 0, 0, 0, 1};
  const double* pose = start == Recovery::mirrored ? mirrored
                       : start == Recovery::notFinite ? notFinite
                                                       : kIdentity;
  // All three arrays hold 9 doubles, so sizeof mirrored is the right length whichever is chosen.
  std::memcpy(out, pose, sizeof mirrored);
}

// Lets gtest print a case by its name rather than as raw bytes.
void PrintTo(const Recovery& r, std::ostream* os) { *os << r.name; }

class SweepRecovery : public SweepSearch, public testing::WithParamInterface<Recovery> {};

TEST_P(SweepRecovery, FindsThePoseFromAFarStartAndKeepsItOnARerun) {
  const Recovery& r = GetParam();
  useSweepSettings(handle, r.settings);
  double truth[9];
  // The truth turns and scales about (96 + 1) / 2 = 48.5, the image centre, then shifts by (dx,
  // dy).
  similarity(r.degrees, r.scale, r.dx, r.dy, 0.5 * (kSide + 1), 0.5 * (kSide + 1), truth);
  loadFieldPair(handle, kSide, kSide, truth);
  double start[9];
  startPose(r.start, kSide, start);
  pm_set_pose(handle, start);

  PmSearchResult result;
  ASSERT_EQ(search(result), 0) << takeError(handle);
  double pose[9];
  pm_get_pose(handle, pose);
  EXPECT_EQ(result.applied, 1u);
  // Bitwise equal: the pose the handle now holds is exactly the H the result reports.
  EXPECT_EQ(std::memcmp(pose, result.H, sizeof pose), 0);
  // Within a pixel of the truth at the image corners, by cornerError.
  EXPECT_LT(cornerError(pose, truth, kSide, kSide), 1.0);
  // A NaN start has no comparable start score, so the improvement check is skipped for it.
  if (r.start != Recovery::notFinite) {
    EXPECT_GT(result.score, result.start_score);
  }
  EXPECT_GE(result.count1, result.count2);
  EXPECT_GE(result.count2, 1u);
  EXPECT_EQ(result.reserved, 0u);

  // From the pose found, nothing beats it by the improvement rule.
  drainEvents(handle);
  PmSearchResult again;
  // A second search from the pose just found must keep it bit for bit and report the same score it
  // started from.
  ASSERT_EQ(search(again), 0) << takeError(handle);
  double kept[9];
  pm_get_pose(handle, kept);
  EXPECT_EQ(again.applied, 0u);
  EXPECT_EQ(std::memcmp(kept, pose, sizeof kept), 0);
  EXPECT_EQ(std::memcmp(again.H, pose, sizeof kept), 0);
  EXPECT_EQ(again.score, again.start_score);
  const std::vector<std::string> sweeps = linesOfKind(drainEvents(handle), "sweep");
  ASSERT_EQ(sweeps.size(), 1u);
  // The event writes -1 where the result reports applied 0; in the applied case the event carries
  // 0.
  EXPECT_NE(sweeps[0].find(R"("applied":-1})"), std::string::npos);
}

// With wrap over a full turn, sw_nth 8 gives 45° steps, so the first case's 90° lies on the grid;
// 8 rotations × sw_ns 3 scales is the 24 maps the log below reports.
const Recovery kRecoveries[] = {
    {"quarter_turn_and_shift", 90, 1, 6, -4, R"({"sw_nth":8,"sw_ns":3})"},
    {"turn_37_scale_1_25", 37, 1.25, 0, 0, R"({"sw_nth":18,"sw_ns":5})"},
    {"scale_0_6", 0, 0.6, 0, 0, R"({"sw_nth":4,"sw_ns":9})"},
    {"scale_1_5_from_a_mirrored_start", -8, 1.5, -3, 5, R"({"sw_nth":12,"sw_ns":5})",
     Recovery::mirrored},
    {"quarter_turn_from_a_pose_without_a_score", -90, 1, 0, 3, R"({"sw_nth":4,"sw_ns":1,"sw_smin":1,"sw_smax":1})",
     Recovery::notFinite},
};

// Case names become the test ids, e.g. Starts/SweepRecovery.scale_0_6.
INSTANTIATE_TEST_SUITE_P(Starts, SweepRecovery, testing::ValuesIn(kRecoveries),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SweepSearch, EventsComeInOrderAndTheSweepEventIsJson) {
  double truth[9];
  similarity(90, 1, 6, -4, 0.5 * (kSide + 1), 0.5 * (kSide + 1), truth);
  loadFieldPair(handle, kSide, kSide, truth);
  PmSearchResult result;
  ASSERT_EQ(search(result), 0) << takeError(handle);
  ASSERT_EQ(result.applied, 1u);
  const std::string events = drainEvents(handle);
  std::vector<std::string> kinds;
  size_t start = 0;
  for (size_t end; (end = events.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = events.substr(start, end - start);
    EXPECT_TRUE(isJsonObject(line)) << line;
    // 8 is the length of "kind":" with its quotes, so k points at the first character of the
    // kind's value.
    const size_t k = line.find("\"kind\":\"") + 8;
    kinds.push_back(line.substr(k, line.find('"', k) - k));
  }
  // Three logs (setup, screen, climb), then sweep, trail and pose, then the closing log.
  const std::vector<std::string> order = {"log", "log", "log", "sweep", "trail", "pose", "log"};
  EXPECT_EQ(kinds, order);
  const std::vector<std::string> logs = linesOfKind(events, "log");
  ASSERT_EQ(logs.size(), 4u);
  // Under the default sweep settings: 8 rotations across the full turn times 3 scales from 0.5 to
  // 2 give 24 maps on a 32² grid.
  EXPECT_NE(logs[0].find("search  8\u03b8 -180\u00b0\u2026180\u00b0 \u00d7 3\u03c3 0.5\u20132  24 maps  32\u00b2 grid"),
            std::string::npos) << logs[0];
  EXPECT_NE(logs[0].find("  exact  "), std::string::npos) << logs[0];
  EXPECT_NE(logs[1].find("search  screen "), std::string::npos) << logs[1];
  EXPECT_NE(logs[2].find("search  climb "), std::string::npos) << logs[2];
  EXPECT_NE(logs[3].find("search done  nS "), std::string::npos) << logs[3];
  // The closing log names the rotation and scale of the truth: 90° and 1.000.
  EXPECT_NE(logs[3].find("\u03b8 90.0\u00b0 \u03c3 1.000"), std::string::npos) << logs[3];
  const std::string sweep = linesOfKind(events, "sweep").front();
  // A full-turn rotation range is flagged as wrapping.
  EXPECT_NE(sweep.find(R"("wrap":true)"), std::string::npos);
  EXPECT_NE(sweep.find(R"("applied":0})"), std::string::npos);
  const std::string trail = linesOfKind(events, "trail").front();
  EXPECT_NE(trail.find(R"("label":"search")"), std::string::npos) << trail;
  // No spline is enabled in this test, so the trail carries no control points.
  EXPECT_NE(trail.find(R"("cps":null)"), std::string::npos) << trail;
}

TEST_F(SweepSearch, AResetSplineIsReportedAndZeroed) {
  double truth[9];
  similarity(90, 1, 6, -4, 0.5 * (kSide + 1), 0.5 * (kSide + 1), truth);
  loadFieldPair(handle, kSide, kSide, truth);
  // Turns the spline on so that the applied search must reset it.
  configure(handle, R"({"ffd":true,"ffd_grid":4})");
  std::vector<float> lattice(32, 0.01f);
  ASSERT_EQ(pm_set_ffd(handle, lattice.data(), lattice.size()), 0) << takeError(handle);
  PmSearchResult result;
  ASSERT_EQ(search(result), 0) << takeError(handle);
  ASSERT_EQ(result.applied, 1u);
  std::vector<float> after(32, 1.0f);
  EXPECT_EQ(pm_get_ffd(handle, after.data(), after.size()), 32u);
  // Every value read back is 0 after the applied search, though the test wrote 0.01 and filled the
  // read buffer with 1.
  EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](float v) { return v == 0.0f; }));
  EXPECT_TRUE(aligner.lattice.active);  // back on after the sweep
  const std::string events = drainEvents(handle);
  const std::vector<std::string> logs = linesOfKind(events, "log");
  ASSERT_FALSE(logs.empty());
  // The last log ends with "spline reset"; the quote is the end of its message string.
  EXPECT_NE(logs.back().find("  spline reset\""), std::string::npos) << logs.back();
  const std::string pose = linesOfKind(events, "pose").front();
  // The pose event carries the zeroed control points.
  EXPECT_NE(pose.find(R"("cps":[0,0,0,0)"), std::string::npos) << pose;
}

TEST_F(SweepSearch, ARelativeSweepTurnsAboutTheCurrentPose) {
  // The current pose is a 30 degree turn; the truth a quarter turn: 60 degrees
  // about the current pose, on the grid of 12 rotations.
  useSweepSettings(handle, R"({"sw_rel":true,"sw_nth":12,"sw_ns":1,"sw_smin":1,"sw_smax":1})");
  const double centre = 0.5 * (kSide + 1);
  double truth[9], start[9];
  similarity(90, 1, 6, -4, centre, centre, truth);
  // Start at 30°, so the truth's 90° lies 60° away: on the 12-rotation grid with its 30° steps.
  similarity(30, 1, 0, 0, centre, centre, start);
  loadFieldPair(handle, kSide, kSide, truth);
  pm_set_pose(handle, start);
  drainEvents(handle);
  PmSearchResult result;
  ASSERT_EQ(search(result), 0) << takeError(handle);
  ASSERT_EQ(result.applied, 1u);
  double pose[9];
  pm_get_pose(handle, pose);
  EXPECT_LT(cornerError(pose, truth, kSide, kSide), 1.0);
  const std::string events = drainEvents(handle);
  const std::vector<std::string> logs = linesOfKind(events, "log");
  ASSERT_FALSE(logs.empty());
  // A relative sweep reports the angle about the current pose, 60°, not the absolute 90°.
  EXPECT_NE(logs.back().find("\u03b8 60.0\u00b0 \u03c3 "), std::string::npos) << logs.back();
  EXPECT_NE(logs.back().find(" about H  peak #"), std::string::npos) << logs.back();
  // The event's result is relative to the current pose too.
  const std::string line = linesOfKind(events, "sweep").front();
  EXPECT_TRUE(isJsonObject(line)) << line;
  // 10 is the length of "result":[ so stod reads the first number, the angle in radians: 60° is
  // π/3 ≈ 1.047.
  const size_t at = line.find(R"("result":[)") + 10;
  EXPECT_NEAR(std::stod(line.substr(at)), M_PI / 3, 0.01) << line;
}

TEST_F(SweepSearch, TheMetricNccIsRefused) {
  loadFieldPair(handle, 64, 64, kIdentity);
  configure(handle, R"({"metric":"ncc"})");
  PmSearchResult result;
  // Filling with 0xAB makes any write to the result visible: a refused search leaves it byte for
  // byte as it was.
  std::memset(&result, 0xAB, sizeof result);
  const PmSearchResult untouched = result;
  EXPECT_EQ(search(result), -1);
  EXPECT_EQ(takeError(handle), "search: SweepNeedsMomentScore");
  EXPECT_EQ(std::memcmp(&result, &untouched, sizeof result), 0);
  // Refused before any work, so not even a sweep event is emitted.
  EXPECT_TRUE(drainEvents(handle).empty());
}

TEST_F(SweepSearch, NoPeakKeepsThePoseWithAnEmptyEvent) {
  // A moving image without contrast scores 0 at every shift.
  Image flat{kSide, kSide, std::vector<float>(kSide * kSide, 0.5f)};
  loadPair(handle, flat, fieldImage(kSide, kSide, kIdentity));
  // A start with a (2, -3) shift, so keeping the pose is distinguishable from resetting it to the
  // identity.
  const double start[9] = {1, 0, 2, 0, 1, -3, 0, 0, 1};
  pm_set_pose(handle, start);
  PmSearchResult result;
  ASSERT_EQ(search(result), 0) << takeError(handle);
  EXPECT_EQ(result.applied, 0u);
  EXPECT_EQ(result.count1, 0u);
  EXPECT_EQ(result.count2, 0u);
  EXPECT_EQ(result.score, result.start_score);
  EXPECT_EQ(std::memcmp(result.H, start, sizeof start), 0);
  const std::string events = drainEvents(handle);
  const std::vector<std::string> logs = linesOfKind(events, "log");
  // Exactly two logs: the setup line with 0 peaks and the no-peak line; no screen or climb runs.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_NE(logs[0].find("  0 peaks"), std::string::npos) << logs[0];
  EXPECT_NE(logs[1].find("search  no peak above the overlap floor"), std::string::npos);
  const std::vector<std::string> sweeps = linesOfKind(events, "sweep");
  ASSERT_EQ(sweeps.size(), 1u);
  EXPECT_TRUE(isJsonObject(sweeps[0])) << sweeps[0];
  // The sweep event is still written, with empty lists, a null result and applied -1.
  EXPECT_NE(sweeps[0].find(R"("top":[],"finalists":[],"result":null,"cands":[],"applied":-1})"),
            std::string::npos)
      << sweeps[0];
}

TEST_F(SweepSearch, ACancelBeforeTheScreenKeepsThePoseAndEndsNormally) {
  double truth[9];
  similarity(90, 1, 6, -4, 0.5 * (kSide + 1), 0.5 * (kSide + 1), truth);
  loadFieldPair(handle, kSide, kSide, truth);
  // runSweep is called directly rather than through pm_search, so the aligner is prepared here
  // first.
  ASSERT_EQ(ensurePrepared(aligner), Error::Ok);
  RoundHooks hooks;
  hooks.afterRound = [&](uint32_t round, uint64_t) {
    // Cancelling after round 0 stops the sweep before any candidate is screened.
    if (round == 0) pm_cancel(handle);
  };
  SearchResult result;
  // A cancel is a normal end: the call returns Ok and the pose stays unchanged.
  ASSERT_EQ(runSweep(aligner, result, &hooks), Error::Ok);
  double pose[9];
  pm_get_pose(handle, pose);
  EXPECT_EQ(std::memcmp(pose, kIdentity, sizeof pose), 0);
  EXPECT_EQ(result.applied, 0u);
  EXPECT_EQ(result.score, result.startScore);
  // Candidates were counted before the cancel, though none was scored.
  EXPECT_GT(result.count1, 0u);
  const std::string events = drainEvents(handle);
  const std::vector<std::string> sweeps = linesOfKind(events, "sweep");
  ASSERT_EQ(sweeps.size(), 1u);
  // Unscored candidates carry −∞, written as a string.
  EXPECT_TRUE(isJsonObject(sweeps[0])) << sweeps[0];
  EXPECT_NE(sweeps[0].find(R"("score":"-inf")"), std::string::npos) << sweeps[0];
  EXPECT_NE(sweeps[0].find(R"("applied":-1})"), std::string::npos);
  const std::vector<std::string> logs = linesOfKind(events, "log");
  EXPECT_NE(logs.back().find("kept the current pose (nS "), std::string::npos) << logs.back();
  // The start score is compared against the best candidate, which is -inf when none was scored.
  EXPECT_NE(logs.back().find(" \u2265 -inf)"), std::string::npos) << logs.back();
}

// An allocation failure thrown during the correlation reaches the export
// boundary as OutOfMemory with the stage's work buffers released and the pose
// kept; the next search works.
TEST_F(SweepSearch, AThrownAllocationFailureDuringTheCorrelation) {
  loadFieldPair(handle, 64, 64, kIdentity);
  configure(handle, R"({"sw_grid":64,"sw_nth":16,"sw_ns":4})");
  RoundHooks hooks;
  // Throws from inside the correlation; runExport must turn the exception into -1 and an
  // OutOfMemory error.
  hooks.afterMapBatch = [] { throw std::bad_alloc(); };
  SearchResult result;
  EXPECT_EQ(runExport(handle, "search", [&](Aligner& a) { return runSearch(a, result, &hooks); }),
            -1);
  EXPECT_EQ(takeError(handle), "search: OutOfMemory");
  // A slot of 0 in each work buffer is how this test checks that they were released.
  for (const BufferHandle& buffer : aligner.sweep.work) EXPECT_EQ(buffer.slot, 0u);
  expectPose(handle, kIdentity);
  PmSearchResult searched{};
  // The handle is still usable: a plain search after the failure returns 0.
  EXPECT_EQ(search(searched), 0) << takeError(handle);
}

TEST_F(SweepSearch, ACancelDuringTheCorrelationStopsAfterTheRunningBatch) {
  loadFieldPair(handle, 64, 64, kIdentity);
  configure(handle, R"({"sw_grid":64,"sw_nth":16,"sw_ns":4})");
  ASSERT_EQ(ensurePrepared(aligner), Error::Ok);
  SweepPlan plan;
  ASSERT_EQ(planAlignerSweep(aligner, plan), Error::Ok);
  ASSERT_EQ(prepareSweep(aligner, plan), Error::Ok);
  // More than one batch exists, from several groups or a first group larger than its batch, so a
  // cancel can leave work undone.
  ASSERT_GT(plan.groups.size() + plan.groups.front().count / plan.groups.front().batch, 1u);
  // The cancel is set before the call: only the batch already running completes.
  std::atomic<uint8_t> cancel{1};
  std::vector<SweepPeakPair> peaks;
  uint64_t done = 0;
  ASSERT_EQ(correlateCandidates(aligner.sweep, plan, cancel, peaks, done), Error::Ok);
  // The test bypasses the sweep that would release the work buffers, so it releases them itself.
  releaseSweepWork(aligner.sweep);
  // One batch is done, capped by the group's size when the group is smaller than a batch.
  EXPECT_EQ(done, std::min(plan.groups.front().batch, plan.groups.front().count));
  // kSweepPeaks entries per candidate are allocated for every candidate, whether or not its batch
  // ran.
  ASSERT_EQ(peaks.size(), kSweepPeaks * plan.candidates());
  // Entries past the finished batch keep the fill the test expects: value 0 and index 0xFFFFFFFF.
  for (uint64_t i = kSweepPeaks * done; i < peaks.size(); ++i) {
    EXPECT_EQ(peaks[i].value, 0.0f);
    EXPECT_EQ(peaks[i].index, 0xFFFFFFFFu);
  }
}

// Writes an event from a hand-built plan and outcome, so the non-finite values are exactly the
// ones placed here.
TEST(SweepEvent, NumbersThatAreNotFiniteAreStrings) {
  SweepPlan plan;
  plan.grids.rotations = {-M_PI, 0};
  plan.grids.scales = {1};
  plan.grids.wrap = true;
  SweepOutcome outcome;
  outcome.bestPerAngleScale = {NAN, 2.5f};
  outcome.top.resize(1);
  outcome.finalists = {0};
  outcome.hasResult = true;
  outcome.result[0] = NAN;
  outcome.result[1] = INFINITY;
  SweepCandidate c;
  c.score = -INFINITY;
  c.H[0] = NAN;
  c.peak = 1;
  outcome.candidates = {c};
  EventLog log;
  writeSweepEvent(log, plan, outcome);
  // Drops the trailing newline that the pending text ends with.
  const std::string line(log.pending().substr(0, log.pending().size() - 1));
  EXPECT_TRUE(isJsonObject(line)) << line;
  EXPECT_NE(line.find(R"("best":["nan",2.5])"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("result":["nan","inf"])"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("score":"-inf")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("H":["nan",0,)"), std::string::npos) << line;
  // The line starts with kind, thetas, sigmas and wrap in this order; -π is printed with 17
  // significant digits.
  EXPECT_EQ(line.rfind(R"({"kind":"sweep","thetas":[-3.141592653589793,0],"sigmas":[1],"wrap":true,)", 0),
            0u)
      << line;
}

TEST_F(SweepSearch, TinyImagesAndSettingsAtTheirLimitsEndNormally) {
  // 8 px images: the fixed image spans 16 cells of the smallest canvas, the
  // moving one less than a cell at the smallest scale.
  struct Case {
    const char* settings;
  } cases[] = {
      {R"({"sw_grid":32,"sw_nth":3,"sw_ns":2,"sw_smin":0,"sw_smax":1000})"},
      {R"({"sw_grid":256,"sw_nth":2,"sw_ns":1,"sw_rot_range":true,"sw_rot_lo":1e9,"sw_rot_hi":-1e9})"},
      {R"({"sw_grid":7,"sw_nth":0,"sw_ns":0,"sw_k":0,"sw_fin":0,"min_overlap":2})"},
      {R"({"sw_grid":32,"sw_nth":2,"sw_ns":2,"sw_shear":true,"sw_shear_max":5,"sw_nshear":100,)"
       R"("sw_aniso":true,"sw_aniso_max":5,"sw_naniso":2})"},
  };
  // Each case below reuses the same 8 px pair, with the pose reset to the identity before its
  // search.
  loadPair(handle, fieldImage(8, 8, kIdentity), fieldImage(8, 8, kIdentity));
  // Extreme ranges, an inverted rotation range, counts of zero with a 7-cell grid, and shear with
  // anisotropy must all return 0 with at most one pose applied.
  for (const Case& c : cases) {
    useSweepSettings(handle, c.settings);
    pm_set_pose(handle, kIdentity);
    PmSearchResult result;
    ASSERT_EQ(search(result), 0) << c.settings << ": " << takeError(handle);
    EXPECT_LE(result.applied, 1u);
    EXPECT_TRUE(std::isfinite(result.start_score)) << c.settings;
    // Where a sweep event is written, it must still parse as an object.
    for (const std::string& line : linesOfKind(drainEvents(handle), "sweep")) {
      EXPECT_TRUE(isJsonObject(line)) << line;
    }
  }
}

TEST_F(SweepSearch, BuffersBeyondTheBindingLimitAreRefusedBeforeAnyWork) {
  loadFieldPair(handle, 64, 64, kIdentity);
  configure(handle, R"({"sw_grid":128,"sw_nth":2,"sw_ns":1,"ffd":true})");
  ASSERT_EQ(ensurePrepared(aligner), Error::Ok);
  // A limit of 1 MiB, 1048576 bytes, the figure the error message quotes.
  aligner.gpu.lowerBindingLimit(1 << 20);  // one candidate's planes need more
  const double start[9] = {1, 0, 1, 0, 1, 2, 0, 0, 1};
  pm_set_pose(handle, start);
  uint32_t counts[4];
  pm_gpu_counts(handle, counts);
  PmSearchResult result;
  EXPECT_EQ(search(result), -1);
  // What does not fit, and the coarser canvas that would.
  const std::string error = takeError(handle);
  // The message names the grid and the bytes needed, then the coarsest grid that would fit,
  // sw_grid 32.
  EXPECT_EQ(error.rfind("search: DeviceLimit (the sweep's FFT planes at sw_grid 128 take ", 0), 0u)
      << error;
  EXPECT_NE(error.find(" bytes in one buffer binding; this device binds 1048576: sw_grid 32 fits)"),
            std::string::npos)
      << error;
  pm_gpu_counts(handle, counts);
  // Refused before any work: no GPU dispatches or syncs were counted.
  EXPECT_EQ(counts[0], 0u) << "dispatches";
  EXPECT_EQ(counts[3], 0u) << "syncs";
  double pose[9];
  pm_get_pose(handle, pose);
  EXPECT_EQ(std::memcmp(pose, start, sizeof pose), 0);
  for (const BufferHandle& b : aligner.sweep.work) EXPECT_EQ(b.slot, 0u);
  // The spline is still on after the refusal.
  EXPECT_TRUE(aligner.lattice.active);
  // Too many candidates for their records: the most that fit is named.
  configure(handle, R"({"sw_nth":720,"sw_ns":129,"sw_shear":true,"sw_nshear":15,"sw_aniso":true,)"
                    R"("sw_naniso":15})");
  EXPECT_EQ(search(result), -1);
  EXPECT_EQ(takeError(handle),
            "search: DeviceLimit (the records of the sweep's 20898000 candidates take 1003104000 "
            "bytes in one buffer binding; this device binds 1048576: at most 21845 candidates fit)");
  // Back to a 2-rotation, 1-scale sweep without shear or anisotropy before raising the limit.
  configure(handle, R"({"sw_nth":2,"sw_ns":1,"sw_shear":false,"sw_aniso":false})");
  // Room for one candidate at a time: the sweep runs in batches that fit.
  aligner.gpu.lowerBindingLimit(24 << 20);
  EXPECT_EQ(search(result), 0) << takeError(handle);
}

}  // namespace
}  // namespace pm::test
