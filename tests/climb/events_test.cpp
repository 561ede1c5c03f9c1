// The climb's event lines (start, trail, pose, progress, cancel and end) and its
// cancellation.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "climb/gclimb.h"
#include "core/exports.h"
#include "fixture.h"

namespace pm::test {
namespace {

// Splits drained event text at each newline; because getline stops at the end, a trailing newline
// adds no empty last line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// regex_match succeeds only when the whole line fits the pattern, so a pattern that matches just a
// part of the line fails.
bool matches(const std::string& line, const std::string& pattern) {
  return std::regex_match(line, std::regex(pattern));
}

// Prints a value as the log lines print scores, with four decimals, e.g. 1.5 gives "1.5000"; the
// final-line checks compare against this text exactly.
std::string fixed4(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.4f", value);
  return text;
}

// kScore takes a four-decimal score such as -12.3456; kNumber takes any run of digits and dots
// with an optional sign; kPose is a bracketed list of nine such numbers: eight "number," groups,
// then a last number.
const std::string kScore = R"(-?[0-9]+\.[0-9]{4})";
const std::string kNumber = R"(-?[0-9.]+)";
const std::string kPose = R"j(\[()j" + kNumber + ",){8}" + kNumber + R"j(\])j";

void loadOffsetPair(PmAligner* handle, uint32_t side) {
  double truth[9];
  // The truth turns by 5 degrees, scales by 1.02 and shifts by (6, -3) about the centre of the
  // 1-based pixels, e.g. 40.5 for side 80.
  similarity(5, 1.02, 6, -3, 0.5 * (side + 1), 0.5 * (side + 1), truth);
  loadPair(handle, fieldImage(side, side, truth), fieldImage(side, side, kIdentity));
  prepareForScoring(handle);
}

TEST(ClimbEvents, StartTrailPoseProgressAndEnd) {
  PmAligner* handle = sharedHandle();
  useClimbSettings(handle, R"({"hop":true})");
  loadOffsetPair(handle, 80);
  pm_set_pose(handle, kIdentity);
  drainEvents(handle);
  PmClimbResult result{};
  ASSERT_EQ(pm_climb(handle, &result), 0) << takeError(handle);
  const std::vector<std::string> all = lines(drainEvents(handle));
  // At least the start line, one middle line and the closing "ascent done" line.
  ASSERT_GE(all.size(), 4u);

  EXPECT_TRUE(matches(all[0], R"(\{"kind":"log","text":"ascent homography score )" + kScore +
                                  R"j( mean shift hop\+Gauss–Newton \(GPU\)"\})j"))
      << all[0];
  size_t trails = 0, poses = 0, progress = 0;
  std::string lastPose, lastProgress;
  // Starting at 1 and stopping one short of the end skips the start and end lines; any middle line
  // that is neither a trail nor a pose is counted as a progress line.
  for (size_t k = 1; k + 1 < all.size(); ++k) {
    const std::string& line = all[k];
    if (line.find(R"("kind":"trail")") != std::string::npos) {
      ++trails;
      // A trail line is labelled either "shift hop" or "GN ×factor", and carries the score, its
      // forward and inverse parts and the nine pose entries.
      EXPECT_TRUE(matches(line, R"j(\{"kind":"trail","label":"(shift hop|GN ×[0-9.]+)","score":)j" +
                                    kNumber + R"(,"fwd":)" + kNumber + R"(,"inv":)" + kNumber +
                                    R"j(,"H":)j" + kPose + R"j(,"cps":null\})j"))
          << line;
    } else if (line.find(R"("kind":"pose")") != std::string::npos) {
      ++poses;
      EXPECT_TRUE(matches(line, R"j(\{"kind":"pose","H":)j" + kPose + R"j(,"cps":null\})j")) << line;
      lastPose = line;
    } else {
      ++progress;
      EXPECT_TRUE(matches(line, R"(\{"kind":"log","text":"ascent [0-9]+/100 score )" + kScore +
                                    R"j(  stall [0-9]+  \([0-9]+ steps so far\)"\})j"))
          << line;
      lastProgress = line;
    }
  }
  EXPECT_GT(trails, 0u);
  EXPECT_EQ(poses, progress) << "one pose and one progress line per batch";
  // One progress line per batch of eight iterations, rounded up: 20 iterations give (20 + 7) / 8 =
  // 3 lines.
  EXPECT_EQ(progress, (result.iterations + 7) / 8);
  // The last progress line counts out of the base settings' 100 iterations; its step count equals
  // the number of trail lines seen.
  EXPECT_NE(lastProgress.find("ascent " + std::to_string(result.iterations) + "/100 score " +
                              fixed4(result.score) + "  stall 2  (" + std::to_string(trails) +
                              " steps so far)"),
            std::string::npos)
      << lastProgress;
  EXPECT_EQ(all.back(), R"({"kind":"log","text":"ascent done  score )" + fixed4(result.score) + R"("})");
  // The last pose line is the result.
  const size_t open = lastPose.find('[');
  // Takes the text between the brackets; each entry must equal result.H exactly, so the printed
  // numbers have to read back as the same doubles.
  std::istringstream numbers(lastPose.substr(open + 1, lastPose.find(']') - open - 1));
  for (int k = 0; k < 9; ++k) {
    std::string number;
    std::getline(numbers, number, ',');
    EXPECT_EQ(std::strtod(number.c_str(), nullptr), result.H[k]) << k;
  }
  useClimbSettings(handle);
}

// The start line names the stages; e4 adds the line search's first length as set.
TEST(ClimbEvents, StartLineNamesTheStages) {
  PmAligner* handle = sharedHandle();
  loadOffsetPair(handle, 80);
  const struct {
    const char* settings;
    const char* start;  // the start line after the score
    const char* second;  // the line after it, or null
    const char* inverse;  // what "inv" holds in the trail
  } cases[] = {
      {R"({"hop":true,"hop_fm":true,"map_res":256})",
       "mean shift hop+roto-scale hop+Gauss–Newton (GPU)",
       nullptr, kNumber.c_str()},
      {R"({"group":"affine","symmetric":false,"metric":"e4","g_a0":0})", "line search (GPU)",
       "line search α₀=0", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    useClimbSettings(handle, c.settings);
    // Two iterations keep each case short; the start line and the trail's inv field are all that
    // these cases check.
    configure(handle, R"({"g_iters":2})");
    pm_set_pose(handle, kIdentity);
    drainEvents(handle);
    PmClimbResult result{};
    ASSERT_EQ(pm_climb(handle, &result), 0) << takeError(handle);
    const std::vector<std::string> all = lines(drainEvents(handle));
    ASSERT_GE(all.size(), 2u);
    // Settings that do not name the affine group keep the base settings' homography group.
    const std::string group = std::string(c.settings).find("affine") != std::string::npos
                                  ? "affine"
                                  : "homography";
    // The stage text is escaped before it is used as a pattern: each +, ( and ) gets a backslash
    // ($& puts the matched character back), so "hop+Gauss" becomes "hop\+Gauss".
    EXPECT_TRUE(matches(all[0], R"(\{"kind":"log","text":"ascent )" + group + " score " + kScore +
                                    " " + std::regex_replace(c.start, std::regex(R"j([+()])j"), R"j(\$&)j") +
                                    R"("\})"))
        << all[0];
    if (c.second) {
      EXPECT_EQ(all[1], std::string(R"({"kind":"log","text":")") + c.second + R"("})");
    }
    bool sawTrail = false;
    for (const std::string& line : all) {
      if (line.find(R"("kind":"trail")") == std::string::npos) continue;
      sawTrail = true;
      // With symmetric on, inv holds a number; in the one-way e4 case it holds null.
      EXPECT_TRUE(matches(line, std::string(R"(.*"inv":)") + c.inverse + R"(,"H":.*)")) << line;
      if (c.second) {
        // In the e4 case every trail step is labelled with the line search's step length, "grad
        // α=0.0…".
        EXPECT_TRUE(matches(line, R"(.*"label":"grad α=0\.0[0-9]+".*)")) << line;
      }
    }
    EXPECT_TRUE(sawTrail);
  }
  useClimbSettings(handle);
}

// A climb that keeps moving, for the cancel tests: the line search of e4 with
// steps far shorter than the distance to go.
constexpr const char* kCreeping =
    R"({"metric":"e4","group":"affine","g_a0":0.003,"g_steps":2,"g_iters":40})";

// The cancel is issued while the first batch is in flight: the climb still completes that batch of
// eight iterations, then stops and returns Ok.
TEST(ClimbCancel, DuringTheFirstBatchStopsAfterIt) {
  PmAligner* handle = sharedHandle();
  useClimbSettings(handle, kCreeping);
  loadOffsetPair(handle, 64);
  pm_set_pose(handle, kIdentity);
  drainEvents(handle);
  ClimbHooks hooks;
  uint32_t batches = 0;
  hooks.beforeSync = [&](Aligner&) { pm_cancel(handle); };
  hooks.afterBatch = [&](Aligner&, uint32_t batch) { batches = batch; };
  ClimbResult result;
  ASSERT_EQ(runClimb(*alignerOf(handle), result, &hooks), Error::Ok);
  EXPECT_EQ(batches, 1u);
  EXPECT_EQ(result.iterations, 8u);
  const std::vector<std::string> all = lines(drainEvents(handle));
  ASSERT_GE(all.size(), 2u);
  // Cancelling adds an "ascent stopped" line just before the usual "ascent done" line, both with
  // the final score.
  EXPECT_EQ(all[all.size() - 2],
            R"({"kind":"log","text":"ascent stopped  score )" + fixed4(result.score) + R"("})");
  EXPECT_EQ(all.back(), R"({"kind":"log","text":"ascent done  score )" + fixed4(result.score) + R"("})");
  double pose[9];
  pm_get_pose(handle, pose);
  // The handle's pose after a cancelled climb is the returned pose.
  for (int k = 0; k < 9; ++k) EXPECT_EQ(pose[k], result.H[k]);
  useClimbSettings(handle);
}

// A cancel issued before pm_climb does not stop the next climb: it runs all 12 iterations and
// prints no "ascent stopped" line.
TEST(ClimbCancel, IssuedBeforeTheClimbIsLost) {
  PmAligner* handle = sharedHandle();
  useClimbSettings(handle, kCreeping);
  configure(handle, R"({"g_iters":12})");
  loadOffsetPair(handle, 64);
  pm_set_pose(handle, kIdentity);
  drainEvents(handle);
  pm_cancel(handle);
  PmClimbResult result{};
  ASSERT_EQ(pm_climb(handle, &result), 0) << takeError(handle);
  EXPECT_EQ(result.iterations, 12u);
  EXPECT_EQ(drainEvents(handle).find("ascent stopped"), std::string::npos);
  useClimbSettings(handle);
}

}  // namespace
}  // namespace pm::test
