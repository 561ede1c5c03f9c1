// The settings, pose, spline, event and cancel exports on a real aligner.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/aligner.h"
#include "core/event_log.h"
#include "core/exports.h"
#include "support/device.h"
#include "pelmor.h"
#include "settings_fixtures.h"

namespace pm {
namespace {

// The first call, with no buffer, asks only for the length; the second must fill exactly that many
// bytes and report the same length.
std::string settingsOf(PmAligner* handle) {
  std::string text(pm_settings(handle, nullptr, 0), '\0');
  EXPECT_EQ(pm_settings(handle, text.data(), text.size()), text.size());
  return text;
}

// The length is passed explicitly, so the text needs no terminating NUL.
int32_t configure(PmAligner* handle, std::string_view text) {
  return pm_configure(handle, text.data(), text.size());
}

// Puts the shared aligner back to the state a test may assume.
class SharedAligner : public ::testing::Test {
 protected:
  // Every test shares one handle, so settings, pose, lattice, flags, cancel request, event log and
  // pending error are all reset here; otherwise one test's changes would leak into the next.
  void SetUp() override {
    handle = test::sharedHandle();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(configure(handle, test::kDefaultSettingsText), 0);
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    pm_set_pose(handle, identity);
    // A null buffer with zero capacity returns the lattice's coefficient count, which sizes the
    // zeros.
    std::vector<float> zeros(pm_get_ffd(handle, nullptr, 0), 0.0f);
    ASSERT_EQ(pm_set_ffd(handle, zeros.data(), zeros.size()), 0);
    // The rebuild flag, the cancel request and the event log have no export that resets them, so
    // they are set directly on the Aligner.
    aligner().halfChanged = false;
    aligner().cancel.store(0);
    aligner().events = EventLog{};
    // Clears any stale error, so later error checks see only this test's calls.
    test::takeError(handle);
  }
  Aligner& aligner() { return *alignerOf(handle); }

  PmAligner* handle = nullptr;
};

TEST(FreshAligner, StartsFromTheDefaults) {
  // A handle of its own, not the shared one, so the defaults are seen untouched; it is destroyed
  // at the end.
  PmAligner* handle = test::createHandle();
  ASSERT_NE(handle, nullptr);
  Aligner& aligner = *alignerOf(handle);

  EXPECT_EQ(settingsOf(handle), test::kDefaultSettingsText);
  char buffer[16];
  std::memset(buffer, '#', sizeof buffer);
  // 1596 is the full length of the default text; zero capacity writes nothing.
  EXPECT_EQ(pm_settings(handle, buffer, 0), 1596u);
  EXPECT_EQ(buffer[0], '#');
  // Capacity 10 copies 10 bytes with no terminating NUL, leaves buffer[10] as '#' and still
  // reports the full length.
  EXPECT_EQ(pm_settings(handle, buffer, 10), 1596u);
  EXPECT_EQ(std::string(buffer, 11), "{\"metric\":#");

  double pose[9];
  pm_get_pose(handle, pose);
  EXPECT_EQ(std::vector<double>(pose, pose + 9), std::vector<double>({1, 0, 0, 0, 1, 0, 0, 0, 1}));
  std::vector<float> ffd(40, 7.0f);
  // The default side of 4 gives 2 * 4 * 4 = 32 coefficients; slots past 32 keep their 7.0.
  EXPECT_EQ(pm_get_ffd(handle, ffd.data(), ffd.size()), 32u);
  EXPECT_EQ(std::vector<float>(ffd.begin(), ffd.begin() + 32), std::vector<float>(32, 0.0f));
  EXPECT_EQ(ffd[32], 7.0f);

  EXPECT_EQ(aligner.lattice.side, 4u);
  EXPECT_FALSE(aligner.lattice.active);
  EXPECT_FALSE(aligner.lattice.onMoving);
  EXPECT_FALSE(aligner.gpu.compactFft);
  EXPECT_FALSE(aligner.halfChanged);
  EXPECT_EQ(aligner.cancel.load(), 0);
  EXPECT_EQ(pm_events(handle, buffer, sizeof buffer), 0u);

  // half true on a fresh aligner is no change.
  EXPECT_EQ(configure(handle, R"({"half":true})"), 0);
  EXPECT_FALSE(aligner.halfChanged);
  pm_destroy(handle);
}

TEST_F(SharedAligner, PrintedTextReadsBackToItself) {
  // Non-finite values go in as the strings "inf" and "nan", and the seed is the largest 32-bit
  // value.
  ASSERT_EQ(configure(handle, R"({"metric":"ncc","min_overlap":0.3,"rs_smax":"inf",)"
                              R"("g_a0":"nan","seed":4294967295,"fft_sizes":"compact"})"),
            0);
  const std::string printed = settingsOf(handle);
  // Going back to the defaults first means the final match shows that the printed text alone
  // restores these values.
  ASSERT_EQ(configure(handle, test::kDefaultSettingsText), 0);
  ASSERT_EQ(configure(handle, printed), 0) << test::takeError(handle);
  EXPECT_EQ(settingsOf(handle), printed);
}

TEST_F(SharedAligner, ConfigureReportsEachErrorByName) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "configure: UnexpectedEndOfInput"},
      {R"({"metric":"e4"}])", "configure: SyntaxError"},
      {R"({"metric":"e4","metric":"e4"})", "configure: DuplicateField"},
      {"[1]", "configure: ExpectedObject"},
      // A bad member is named, also after members that were applied.
      {R"({"metrics":"e4"})", R"(configure: UnknownSetting (member "metrics"))"},
      {R"({"half":"false"})", R"(configure: UnexpectedToken (member "half"))"},
      {R"({"metric":"E4"})", R"(configure: InvalidEnumTag (member "metric"))"},
      {R"({"clahe":true,"clahe_grid":1e10})", R"(configure: Overflow (member "clahe_grid"))"},
      {R"({"clahe_grid":0.5})", R"(configure: InvalidNumber (member "clahe_grid"))"},
      {R"({"clahe_grid":"0.5x"})", R"(configure: InvalidCharacter (member "clahe_grid"))"},
      // A long name is cut to whole characters.
      {"{\"" + std::string(63, 'x') + "\u00e9\":1}",
       "configure: UnknownSetting (member \"" + std::string(63, 'x') + "\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(configure(handle, c.text), -1) << c.text;
    EXPECT_EQ(test::takeError(handle), c.error) << c.text;
  }
  // A null text with a nonzero length is refused as an invalid argument, while a null text with
  // length 0 counts as empty input.
  EXPECT_EQ(pm_configure(handle, nullptr, 5), -1);
  EXPECT_EQ(test::takeError(handle), "configure: InvalidArgument");
  EXPECT_EQ(pm_configure(handle, nullptr, 0), -1);
  EXPECT_EQ(test::takeError(handle), "configure: UnexpectedEndOfInput");
  // With no aligner the call just returns -1; there is no error to collect.
  EXPECT_EQ(pm_configure(nullptr, "{}", 2), -1);
  EXPECT_EQ(settingsOf(handle), test::kDefaultSettingsText);
}

// The derived values follow every configure, also one that fails after
// applying some of its members.
TEST_F(SharedAligner, DerivedValuesFollowWhatWasApplied) {
  const struct {
    const char* text;
    int32_t status;
    uint32_t side;
    bool active, onMoving, compactFft;
  } cases[] = {
      {R"({"ffd_grid":1})", 0, 2, false, false, false},
      {R"({"ffd_grid":40,"ffd":true})", 0, 16, true, false, false},
      {R"({"ffd_grid":4294967295,"ffd_source":true})", 0, 16, true, true, false},
      {R"({"fft_sizes":"compact"})", 0, 16, true, true, true},
      {R"({"ffd_grid":5,"ffd":false,"fft_sizes":"ladder","typo":1})", -1, 5, false, true, false},
      {R"({"ffd_source":false,"ffd_grid":"x"})", -1, 5, false, false, false},
      {R"({"ffd_grid":3,)", -1, 5, false, false, false},  // not JSON: nothing applied
  };
  // The rows run in order on the same aligner, so each starts from the state the previous row
  // left. The side is clamped: 1 gives 2, while 40 and 4294967295 give 16. Rows that fail late
  // keep the members applied before the bad one, such as side 5 and "ffd" false ahead of "typo".
  for (const auto& c : cases) {
    EXPECT_EQ(configure(handle, c.text), c.status) << c.text;
    EXPECT_EQ(aligner().lattice.side, c.side) << c.text;
    // The lattice always holds 2 * side * side floats, for example 512 at side 16.
    EXPECT_EQ(pm_get_ffd(handle, nullptr, 0), 2u * c.side * c.side) << c.text;
    EXPECT_EQ(aligner().lattice.active, c.active) << c.text;
    EXPECT_EQ(aligner().lattice.onMoving, c.onMoving) << c.text;
    EXPECT_EQ(aligner().gpu.compactFft, c.compactFft) << c.text;
  }
}

TEST_F(SharedAligner, HalfChangeLeavesARebuildPending) {
  // "half" is already true on the defaults, so setting it again raises no flag.
  EXPECT_EQ(configure(handle, R"({"half":true,"metric":"e4"})"), 0);
  EXPECT_FALSE(aligner().halfChanged);
  // "half" false is applied before "metric" fails, so the flag is set even though the call returns
  // -1.
  EXPECT_EQ(configure(handle, R"({"half":false,"metric":"bad"})"), -1);  // applied, then failed
  EXPECT_TRUE(aligner().halfChanged);
  EXPECT_EQ(configure(handle, R"({"half":true})"), 0);
  EXPECT_TRUE(aligner().halfChanged) << "only the rebuild clears it";
}

TEST_F(SharedAligner, LatticeKeepsItsValuesUntilTheSideChanges) {
  std::vector<float> values(32);
  for (size_t i = 0; i < values.size(); ++i) values[i] = 0.01f * float(i + 1);
  // Distinct values from 0.01 to 0.32, so any reordering or reset would show.
  ASSERT_EQ(pm_set_ffd(handle, values.data(), values.size()), 0);

  std::vector<float> out(32);
  // The side stays 4, so the stored values survive this configure.
  ASSERT_EQ(configure(handle, R"({"ffd_grid":4,"ffd":true})"), 0);
  EXPECT_EQ(pm_get_ffd(handle, out.data(), out.size()), 32u);
  EXPECT_EQ(out, values);

  // Side 5 means 2 * 5 * 5 = 50 coefficients, and a new side resets them all to zero.
  ASSERT_EQ(configure(handle, R"({"ffd_grid":5})"), 0);
  out.assign(50, 1.0f);
  EXPECT_EQ(pm_get_ffd(handle, out.data(), out.size()), 50u);
  EXPECT_EQ(out, std::vector<float>(50, 0.0f));
  for (float v : aligner().lattice.coefficients) ASSERT_EQ(v, 0.0f);
}

TEST_F(SharedAligner, SetFfdNeedsExactlyTheLatticeCount) {
  std::vector<float> values(33, 0.5f);
  // Counts one below and one above the lattice size are refused, and so is 2^40, far more floats
  // than the 33-element source holds.
  for (uint64_t count : {uint64_t(0), uint64_t(31), uint64_t(33), uint64_t(1) << 40}) {
    EXPECT_EQ(pm_set_ffd(handle, values.data(), count), -1) << count;
    EXPECT_EQ(test::takeError(handle), "set_ffd: BadControlPoints");
  }
  EXPECT_EQ(pm_set_ffd(handle, nullptr, 32), -1);
  EXPECT_EQ(test::takeError(handle), "set_ffd: InvalidArgument");
  std::vector<float> out(32, 1.0f);
  pm_get_ffd(handle, out.data(), out.size());
  EXPECT_EQ(out, std::vector<float>(32, 0.0f)) << "a refused call changes nothing";

  EXPECT_EQ(pm_set_ffd(handle, values.data(), 32), 0);
  // Only 3 floats are copied, but the full count is returned; out[3] keeps the 0 from the earlier
  // read.
  EXPECT_EQ(pm_get_ffd(handle, out.data(), 3), 32u) << "copies at most the capacity";
  EXPECT_EQ(out[2], 0.5f);
  EXPECT_EQ(out[3], 0.0f);
}

TEST_F(SharedAligner, PoseIsStoredAsGiven) {
  // Comparing bytes shows that -0.0 and a denormal-sized entry are kept bit for bit, and that a
  // singular matrix is accepted.
  const double pose[9] = {2, 0.5, -3, 1e-300, -0.0, 7, 1e-4, 2e-4, 0};  // singular too
  pm_set_pose(handle, pose);
  double out[9];
  pm_get_pose(handle, out);
  EXPECT_EQ(std::memcmp(out, pose, sizeof pose), 0);

  pm_get_pose(handle, nullptr);
  EXPECT_EQ(test::takeError(handle), "get_pose: InvalidArgument");
  pm_set_pose(handle, nullptr);
  EXPECT_EQ(test::takeError(handle), "set_pose: InvalidArgument");
  // Neither refused call changed the stored pose.
  pm_get_pose(handle, out);
  EXPECT_EQ(std::memcmp(out, pose, sizeof pose), 0);
  pm_get_pose(nullptr, out);  // no aligner: nothing to do, no crash
  pm_set_pose(nullptr, pose);
}

TEST_F(SharedAligner, CancelFromAnotherThread) {
  // Joining before the load ensures that the other thread's request has been stored.
  std::thread other([this] { pm_cancel(handle); });
  other.join();
  EXPECT_EQ(aligner().cancel.load(), 1);
  pm_cancel(nullptr);
}

TEST_F(SharedAligner, EventsHandOutWholeLines) {
  logText(aligner().events, "first");
  logMessage(aligner().events, "second %d", 2);
  const std::string first = R"({"kind":"log","text":"first"})" "\n";
  const std::string second = R"({"kind":"log","text":"second 2"})" "\n";
  std::string buffer(100, '#');
  // A null buffer returns 0 and takes nothing from the log, since the next call still gets the
  // first line.
  EXPECT_EQ(pm_events(handle, nullptr, 100), 0u);
  // Five spare bytes fit the first line but not the second, so only the first comes out.
  EXPECT_EQ(pm_events(handle, buffer.data(), first.size() + 5), first.size());
  EXPECT_EQ(buffer.substr(0, first.size() + 1), first + "#");
  EXPECT_EQ(pm_events(handle, buffer.data(), buffer.size()), second.size());
  EXPECT_EQ(buffer.substr(0, second.size()), second);
  EXPECT_EQ(pm_events(handle, buffer.data(), buffer.size()), 0u);
}

// Every prefix of a valid text, and random bytes, placed right before a page
// the process may not read: configure reads only the bytes it was given.
TEST_F(SharedAligner, ConfigureReadsOnlyTheGivenBytes) {
  // The mapping spans three pages, and the last one is made unreadable. Each text is copied to end
  // exactly at that page, so a read past its end would fault.
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  const size_t span = 2 * page;
  void* memory = mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  char* guard = static_cast<char*>(memory) + span;
  ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);

  auto configureAtGuard = [&](std::string_view text) {
    char* start = guard - text.size();
    std::memcpy(start, text.data(), text.size());
    int32_t status = pm_configure(handle, start, text.size());
    std::string error = test::takeError(handle);
    // A success must leave no error, and a failure must leave one that starts with "configure: ".
    EXPECT_TRUE(status == 0 ? error.empty() : error.rfind("configure: ", 0) == 0) << error;
  };
  const std::string text(test::kDefaultSettingsText);
  // Every prefix of the default text, the empty one included, is tried.
  for (size_t length = 0; length <= text.size(); ++length) configureAtGuard(text.substr(0, length));
  std::mt19937 random(11);
  for (int round = 0; round < 2000; ++round) {
    // Random lengths from 0 to 63 with arbitrary byte values.
    std::string bytes(random() % 64, '\0');
    for (char& byte : bytes) byte = char(random());
    configureAtGuard(bytes);
  }
  munmap(memory, span + page);
}

}  // namespace
}  // namespace pm
