// The cloud: seeds drawn from a seeded generator around the reference pose,
// every seed climbing, the best pose written as it improves, and its events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "climb/lie.h"
#include "core/json_writer.h"
#include "fixture.h"
#include "score/score.h"
#include "search/cloud.h"
#include "search/search.h"

namespace pm::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The number after `key` in a text ("  evals" after the count: pass the text
// before it).
uint64_t countBefore(const std::string& text, const std::string& suffix) {
  // The count is the run of digits just before the first match of `suffix`: for "… 42 evals" with
  // " evals" the digits 42 are read.
  const size_t end = text.find(suffix);
  // A missing suffix comes back as UINT64_MAX, so the failed expectation shows a huge value rather
  // than a plausible count.
  if (end == std::string::npos) return UINT64_MAX;
  size_t start = end;
  while (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1]))) --start;
  // If no digit precedes the suffix, the substring is empty and std::stoull throws
  // std::invalid_argument, which fails the test.
  return std::stoull(text.substr(start, end - start));
}

// The number of entries of a swarm line's score list.
size_t swarmEntries(const std::string& line) {
  // The opening text `"scores":[` is 10 characters long, which is where the +10 below comes from.
  const size_t open = line.find(R"("scores":[)");
  // If `open` is npos, searching from npos also gives npos, so the check below covers both misses.
  const size_t close = line.find(']', open);
  if (open == std::string::npos || close == std::string::npos) return 0;
  const std::string list = line.substr(open + 10, close - open - 10);
  // Entries are commas plus one, which holds because a number or null has no comma: "1.5,null,-2"
  // has 2 commas and so 3 entries, and an empty list gives 0.
  return list.empty() ? 0 : size_t(std::count(list.begin(), list.end(), ',')) + 1;
}

// Draws are compared as exact doubles, so any change in how the generator mixes its state or turns
// it into a double shows up here.
TEST(CloudParts, GeneratorIsThePublishedMulberry32) {
  // Values of the published generator (JavaScript, Math.imul) for states 1 and 12345.
  const struct {
    uint32_t state;
    double draws[3];
  } cases[] = {
      {1, {0.6270739405881613, 0.002735721180215478, 0.5274470399599522}},
      {12345, {0.9797282677609473, 0.3067522644996643, 0.484205421525985}},
  };
  // Each case starts a fresh generator, so the three expected values are the first three draws
  // from that state.
  for (const auto& c : cases) {
    Mulberry32 random{c.state};
    for (double expected : c.draws) EXPECT_EQ(random.next(), expected) << c.state;
  }
}

using Cloud = SearchTest;

// Each row applies its settings over the base search settings and checks the plan cloudPlan
// derives from them.
TEST_F(Cloud, PlanFromSettings) {
  const struct {
    const char* settings;
    uint32_t seeds, rounds, state;
    double tx, th, sg, sh, p, phi;
    uint32_t ladderCount;
    double firstLength;
  } cases[] = {
      {R"({})", 8, 4, 1, 0.01, 0.01, 0.01, 0.01, 1e-4, 0.01, 7, 0.08},
      {R"({"hho_auto":true,"hho_n":3,"hho_tx":0.5,"hho_phi":0.5})", 100, 20, 1, 0.01, 0.01, 0.01,
       0.01, 1e-4, 0.0333, 7, 0.08},
      {R"({"hho_auto":true,"ffd_grid":2})", 100, 20, 1, 0.01, 0.01, 0.01, 0.01, 1e-4, 0.1, 7, 0.08},
      {R"({"hho_n":0,"hho_t":0,"hho_seed":0,"g_steps":0,"g_a0":0})", 100, 20, 1, 0.01, 0.01, 0.01,
       0.01, 1e-4, 0.01, 4, 1.0},
      {R"({"hho_n":1000,"hho_t":500,"hho_seed":7,"g_steps":2})", 256, 80, 7, 0.01, 0.01, 0.01,
       0.01, 1e-4, 0.01, 2, 0.08},
      {R"({"hho_tx":"nan","hho_th":"nan","hho_sg":"nan","hho_sh":"nan","hho_p":"nan","hho_phi":"nan"})",
       8, 4, 1, 0.01, 0.01, 0.01, 0.01, 1e-4, 0, 7, 0.08},
      {R"({"hho_tx":0,"hho_th":"inf","hho_sg":-1,"hho_sh":1e-9,"hho_p":-1,"hho_phi":-1})", 8, 4, 1,
       0.01, 0.01, 1e-6, 1e-6, 1e-8, 0, 7, 0.08},
      {R"({"hho_tx":0.2,"hho_th":0.1,"hho_sg":0.05,"hho_sh":0.03,"hho_p":0.002,"hho_phi":"inf"})", 8,
       4, 1, 0.2, 0.1, 0.05, 0.03, 0.002, 0, 7, 0.08},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    // useSearchSettings resets to the base settings first, so one row's overrides never reach the
    // next row.
    useSearchSettings(handle, c.settings);
    const CloudPlan plan = cloudPlan(aligner);
    EXPECT_EQ(plan.seeds, c.seeds);
    EXPECT_EQ(plan.rounds, c.rounds);
    EXPECT_EQ(plan.generatorState, c.state);
    // The eight box entries come from six widths: tx fills slots 0 and 1, th slot 2, sg slot 3, sh
    // slots 4 and 5, and p slots 6 and 7.
    const double box[8] = {c.tx, c.tx, c.th, c.sg, c.sh, c.sh, c.p, c.p};
    for (int j = 0; j < 8; ++j) EXPECT_EQ(plan.box[j], box[j]) << j;
    EXPECT_EQ(plan.phi, c.phi);
    EXPECT_EQ(plan.ladder.count, c.ladderCount);
    EXPECT_EQ(plan.ladder.lengths[0], c.firstLength);
  }
}

TEST(CloudParts, SeedDraws) {
  // A reference with a nonzero perspective term, so bringing it into its group is not a plain
  // copy.
  const double reference[9] = {1.01, 0.02, 3, -0.01, 0.99, -2, 1e-5, 0, 1};
  CloudPlan plan;
  plan.seeds = 5;
  plan.group = PoseGroup::homography;
  // Eight tangent coordinates, one per box entry.
  plan.nk = 8;
  const double box[8] = {0.1, 0.1, 0.05, 0.02, 0.01, 0.01, 1e-4, 1e-4};
  std::copy(box, box + 8, plan.box);
  float lattice[32];
  // The lattice values run from -0.016 to 0.015 in steps of 0.001.
  for (int k = 0; k < 32; ++k) lattice[k] = 0.001f * float(k - 16);

  std::vector<CloudSeed> plain, jittered, still;
  std::vector<float> none, jitters, copies;
  // This plan has no per-seed lattices, so the lattice output stays empty.
  drawSeeds(plan, reference, lattice, 96, 80, plain, none);
  EXPECT_TRUE(none.empty());

  // Seed 0 is the reference brought into its group; the rest lie in the box.
  double zero[8] = {}, expected[9];
  // Composing a zero step brings the reference into the plan's group, and seed 0 must equal that
  // bit for bit.
  composeN(expected, reference, zero, plan.group, 96, 80);
  for (int k = 0; k < 9; ++k) EXPECT_EQ(plain[0].H[k], expected[k]) << k;
  for (const CloudSeed& seed : plain) {
    EXPECT_EQ(seed.retired, RetireReason::alive);
    // Every seed starts alive with a score of -inf, so its first real score counts as an
    // improvement.
    EXPECT_EQ(seed.score, -kInf);
  }
  // The first draws of state 1 give seed 1's tangent step.
  Mulberry32 random{1};
  double x[8];
  // Coordinate j is -box[j] + u·2·box[j], uniform over [-box[j], box[j]), drawn in order j = 0..7;
  // seed 0 draws nothing, so these are the first eight draws.
  for (int j = 0; j < 8; ++j) x[j] = -box[j] + random.next() * 2 * box[j];
  composeN(expected, reference, x, plan.group, 96, 80);
  for (int k = 0; k < 9; ++k) EXPECT_EQ(plain[1].H[k], expected[k]) << k;

  // With per-seed lattices and no jitter nothing more is drawn.
  plan.latticeValues = 32;
  drawSeeds(plan, reference, lattice, 96, 80, still, copies);
  ASSERT_EQ(copies.size(), 5u * 32);
  for (uint32_t i = 0; i < 5; ++i) {
    // With phi still at its default, no lattice draws come between the pose draws, so the poses
    // match the plain run exactly.
    for (int k = 0; k < 9; ++k) EXPECT_EQ(still[i].H[k], plain[i].H[k]) << i;
    for (int k = 0; k < 32; ++k) EXPECT_EQ(copies[i * 32 + k], lattice[k]) << i;
  }

  // A jitter draws np values per seed after its pose: seed 1's pose is the same,
  // seed 2's comes from later draws; seed 0's lattice is the aligner's.
  plan.phi = 0.01;
  drawSeeds(plan, reference, lattice, 96, 80, jittered, jitters);
  for (int k = 0; k < 9; ++k) EXPECT_EQ(jittered[1].H[k], plain[1].H[k]) << k;
  EXPECT_NE(std::memcmp(jittered[2].H, plain[2].H, sizeof plain[2].H), 0);
  // Seed 0 keeps the aligner's lattice without jitter, matching its unjittered pose.
  for (int k = 0; k < 32; ++k) EXPECT_EQ(jitters[k], lattice[k]) << k;
  bool moved = false;
  for (uint32_t i = 1; i < 5; ++i) {
    for (int k = 0; k < 32; ++k) {
      const float v = jitters[i * 32 + k];
      // Each jittered value stays within phi of its source value; the extra 1e-7 allows for float
      // rounding.
      EXPECT_LE(std::fabs(double(v) - lattice[k]), 0.01 + 1e-7) << i << " " << k;
      moved = moved || v != lattice[k];
    }
  }
  // At least one value must have moved, so the jitter actually does something.
  EXPECT_TRUE(moved);
}

TEST(CloudParts, LogNumbersAndSwarmLines) {
  const struct {
    double value;
    const char* fixed1;
    const char* fixed4;
    const char* scientific;
  } numbers[] = {
      {12.345, "12.3", "12.3450", "1.23e1"},
      {0.015, "0.0", "0.0150", "1.50e-2"},
      {0, "0.0", "0.0000", "0.00e0"},
      {-2.5e-7, "-0.0", "-0.0000", "-2.50e-7"},
      {kNaN, "nan", "nan", "nan"},
      {-kNaN, "nan", "nan", "nan"},
      {kInf, "inf", "inf", "inf"},
      {-kInf, "-inf", "-inf", "-inf"},
  };
  // The rows expect rounding to the given number of decimals (0.015 becomes "0.0"), a kept sign on
  // tiny negatives ("-0.0"), "nan" for either NaN sign, and a scientific exponent with no padding
  // or plus sign ("1.23e1").
  for (const auto& n : numbers) {
    EXPECT_EQ(fixedText(n.value, 1), n.fixed1) << n.value;
    EXPECT_EQ(fixedText(n.value, 4), n.fixed4) << n.value;
    EXPECT_EQ(scientificText(n.value, 2), n.scientific) << n.value;
  }

  EventLog log;
  CloudSeed seeds[5];
  const double scores[5] = {1.5, kNaN, kInf, -kInf, -2};
  for (int s = 0; s < 5; ++s) seeds[s].score = scores[s];
  ASSERT_EQ(writeSwarmEvent(log, seeds, 5), Error::Ok);
  // JSON has no literal for NaN or the infinities, so those three scores are written as null,
  // while finite scores keep their shortest form.
  EXPECT_EQ(std::string(log.pending()), "{\"kind\":\"swarm\",\"scores\":[1.5,null,null,null,-2]}\n");
}

// Two runs with equal settings and images draw the same seeds and reach the same
// pose, with the same events; a generator state of 0 is 1. The events and the
// result follow the run.
TEST_F(Cloud, RepeatsItselfAndTracesItsRun) {
  // Six seeds and three rounds, with a wider translation and turn box than the base settings.
  configure(handle, R"({"hho_n":6,"hho_t":3,"hho_tx":0.05,"hho_th":0.05})");
  loadAffinePair(96);
  const double start[9] = {1, 0, 8, 0, 1, -5, 0, 0, 1};

  struct Run {
    PmSearchResult result{};
    std::string events;
  };
  // Each run resets the pose to the start and empties the event queue, so the captured events
  // belong to that one search alone.
  auto run = [&](const std::string& settings) {
    configure(handle, settings);
    pm_set_pose(handle, start);
    drainEvents(handle);
    Run r;
    EXPECT_EQ(pm_search(handle, &r.result), 0) << takeError(handle);
    r.events = drainEvents(handle);
    return r;
  };
  const Run first = run(R"({"hho_seed":1})");
  const Run again = run(R"({"hho_seed":1})");
  // A generator state of 0 is read as 1, so this run must match the first byte for byte.
  const Run zero = run(R"({"hho_seed":0})");
  const Run other = run(R"({"hho_seed":2})");
  for (const Run* r : {&again, &zero}) {
    EXPECT_EQ(std::memcmp(&r->result, &first.result, sizeof first.result), 0);
    EXPECT_EQ(r->events, first.events);
  }
  // A different state draws different seeds, so the events differ.
  EXPECT_NE(other.events, first.events);

  const PmSearchResult& result = first.result;
  double pose[9];
  pm_get_pose(handle, pose);
  // The last search was the seed-2 run, so the aligner's pose is that run's result: a search
  // writes its result into the pose.
  EXPECT_EQ(std::memcmp(pose, other.result.H, sizeof pose), 0) << "the pose is the result's";
  EXPECT_EQ(result.count2, 6u);
  EXPECT_EQ(result.reserved, 0u);
  // `applied` is 1 exactly when the final score improves on the start score.
  EXPECT_EQ(result.applied, improves(result.score, result.start_score) ? 1u : 0u);
  EXPECT_EQ(result.applied, 1u);
  PmScoreResult startScore{};
  ASSERT_EQ(pm_score(handle, start, &startScore), 0);
  // With the relative setting, seed 0 is the start pose, so its score matches scoring the start
  // directly, within a relative 1e-9.
  EXPECT_NEAR(result.start_score, startScore.score, 1e-9 * startScore.score) << "seed 0 is the start";
  PmScoreResult endScore{};
  ASSERT_EQ(pm_score(handle, result.H, &endScore), 0);
  // Rescoring the result's pose gives its reported score exactly.
  EXPECT_EQ(endScore.score, result.score);

  const std::vector<std::string> lines = eventLines(first.events);
  ASSERT_GE(lines.size(), 5u);
  for (const std::string& line : lines) EXPECT_TRUE(isJsonObject(line)) << line;
  // rfind(…, 0) == 0 is a prefix test; "mean SMI" and "around H₀" come from the symmetric,
  // relative base settings.
  EXPECT_EQ(lines[0].rfind(R"({"kind":"log","text":"climb  6 seeds × 3 steps  mean SMI  around H₀  nS )", 0), 0u)
      << lines[0];
  // The first trail is round 0, and with no spline its "cps" is null.
  EXPECT_EQ(lines[1].rfind(R"({"kind":"trail","label":"climb 0","score":)", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find(R"("cps":null})"), std::string::npos);
  EXPECT_EQ(lines[2].rfind(R"({"kind":"pose","H":[)", 0), 0u) << lines[2];
  const std::vector<std::string> swarms = linesOfKind(first.events, "swarm");
  ASSERT_FALSE(swarms.empty());
  for (const std::string& swarm : swarms) {
    // Every swarm event lists one score per seed.
    EXPECT_EQ(swarmEntries(swarm), 6u) << "every seed: " << swarm;
  }
  // The last pose event is the result; the done line counts the evaluations.
  const std::vector<std::string> poses = linesOfKind(first.events, "pose");
  const std::string& done = lines.back();
  EXPECT_EQ(done.rfind(R"({"kind":"log","text":"climb done  nS )", 0), 0u) << done;
  // The done line counts the evaluations; the three retirement counts can total no more than the
  // six seeds.
  EXPECT_EQ(countBefore(done, " evals"), result.count1) << done;
  EXPECT_LE(countBefore(done, " diverged,") + countBefore(done, " flat,") +
                countBefore(done, " stall"),
            6u) << done;
  // The line ends right after " stall", so no lattice text follows it without the spline.
  EXPECT_NE(done.find(" stall\"}"), std::string::npos) << "no lattice suffix";
  const std::string progress = R"({"kind":"log","text":"climb 1/3  nS )";
  EXPECT_NE(first.events.find(progress), std::string::npos);

  // One way, the first line says so.
  configure(handle, R"({"symmetric":false,"hho_rel":false,"hho_t":1})");
  pm_set_pose(handle, start);
  PmSearchResult oneWay{};
  ASSERT_EQ(pm_search(handle, &oneWay), 0) << takeError(handle);
  const std::string events = drainEvents(handle);
  EXPECT_EQ(events.rfind(R"({"kind":"log","text":"climb  6 seeds × 1 steps  SMI  from I  nS )", 0), 0u)
      << events;
  EXPECT_NE(events.find(R"("inv":null)"), std::string::npos);
  PmScoreResult identity{};
  ASSERT_EQ(pm_score(handle, kIdentity, &identity), 0);
  // Without the relative setting, seed 0 is the identity, so the start score is exactly the
  // identity's score.
  EXPECT_EQ(oneWay.start_score, identity.score) << "seed 0 is the identity";
}

TEST_F(Cloud, OneSeedClimbsTheReferenceAlone) {
  configure(handle, R"({"hho_n":1,"hho_t":3,"group":"affine"})");
  similarity(1, 1.0, 2, -1, 48.5, 48.5, truth);
  loadFinePair(handle, 96, truth);
  // The affine group takes the start's perspective terms away.
  const double start[9] = {1, 0, 0.5, 0, 1, 0.5, 1e-6, 0, 1};
  pm_set_pose(handle, start);
  drainEvents(handle);
  PmSearchResult result{};
  ASSERT_EQ(pm_search(handle, &result), 0) << takeError(handle);
  // One seed, so `count2` is 1 and each swarm has a single entry.
  EXPECT_EQ(result.count2, 1u);
  const double affineStart[9] = {1, 0, 0.5, 0, 1, 0.5, 0, 0, 1};
  PmScoreResult startScore{};
  // The start score is that of the start pose with its perspective terms set to zero.
  ASSERT_EQ(pm_score(handle, affineStart, &startScore), 0);
  EXPECT_NEAR(result.start_score, startScore.score, 1e-9 * startScore.score);
  EXPECT_GT(result.score, result.start_score);
  // An affine result keeps its perspective terms at exactly zero.
  EXPECT_EQ(result.H[6], 0);
  EXPECT_EQ(result.H[7], 0);
  for (const std::string& swarm : linesOfKind(drainEvents(handle), "swarm")) {
    EXPECT_EQ(swarmEntries(swarm), 1u) << swarm;
  }
}

// The cloud finds an offset the climb cannot reach from the identity.
TEST_F(Cloud, RecoversAnAffineBeyondTheClimb) {
  configure(handle, R"({"group":"affine"})");
  const uint32_t side = 96;
  loadAffinePair(side);

  pm_set_pose(handle, kIdentity);
  PmClimbResult climbed{};
  // A plain climb from the identity ends more than 5 px off, because the score's basin is narrower
  // than the offset.
  ASSERT_EQ(pm_climb(handle, &climbed), 0) << takeError(handle);
  EXPECT_GT(cornerError(climbed.H, truth, side, side), 5.0) << "the climb alone misses it";

  // 24 seeds over 12 rounds with a wide box reach the basin that the single climb missed.
  configure(handle, R"({"hho_n":24,"hho_t":12,"hho_tx":0.3,"hho_th":0.15,"hho_sg":0.03,"hho_sh":0.02})");
  pm_set_pose(handle, kIdentity);
  PmSearchResult found{};
  ASSERT_EQ(pm_search(handle, &found), 0) << takeError(handle);
  EXPECT_LT(cornerError(found.H, truth, side, side), 0.25);
  EXPECT_EQ(found.applied, 1u);
  drainEvents(handle);
}

// With the spline on, every seed carries its own lattice, jittered and climbed
// with the pose; the best lattice is written with the best pose.
TEST_F(Cloud, PerSeedLattices) {
  configure(handle, R"({"ffd":true,"hho_n":5,"hho_t":2,"hho_phi":0.02})");
  similarity(1, 1.0, 2, -1, 48.5, 48.5, truth);
  loadFinePair(handle, 96, truth);
  float lattice[32];
  // ((k·7) mod 5) − 2 runs over −2..2, so the values lie between −0.004 and 0.004.
  for (int k = 0; k < 32; ++k) lattice[k] = 0.002f * float((k * 7) % 5 - 2);
  ASSERT_EQ(pm_set_ffd(handle, lattice, 32), 0);
  pm_set_pose(handle, kIdentity);
  drainEvents(handle);
  PmSearchResult result{};
  ASSERT_EQ(pm_search(handle, &result), 0) << takeError(handle);
  const std::string events = drainEvents(handle);
  for (const std::string& line : eventLines(events)) EXPECT_TRUE(isJsonObject(line)) << line;
  EXPECT_NE(events.find("mean SMI  H+φ  around H₀"), std::string::npos) << events;
  const std::vector<std::string> logs = linesOfKind(events, "log");
  ASSERT_FALSE(logs.empty());
  // With the spline on, the done line gains a lattice part after " stall".
  EXPECT_NE(logs.back().find(" stall  φ "), std::string::npos) << logs.back();

  // The last pose event carries the lattice the aligner holds, and the score of
  // the result is the pose's with that lattice.
  float held[32];
  ASSERT_EQ(pm_get_ffd(handle, held, 32), 32u);
  const std::vector<std::string> poses = linesOfKind(events, "pose");
  ASSERT_FALSE(poses.empty());
  const std::string& last = poses.back();
  // The last pose event must end with "cps": followed by the held lattice in JsonWriter's format,
  // so the events and the aligner's state agree.
  const size_t cps = last.find(R"("cps":[)");
  ASSERT_NE(cps, std::string::npos) << last;
  std::string expected;
  {
    std::string text;
    JsonWriter writer(text);
    writer.numbers(held, 32);
    expected = R"("cps":)" + text + "}";
  }
  EXPECT_EQ(last.substr(cps), expected);
  double pose[9];
  pm_get_pose(handle, pose);
  EXPECT_EQ(std::memcmp(pose, result.H, sizeof pose), 0);
  PmScoreResult score{};
  ASSERT_EQ(pm_score(handle, pose, &score), 0);
  // Scoring the pose with the held lattice reproduces the result's score within a relative 1e-9.
  EXPECT_NEAR(score.score, result.score, 1e-9 * result.score);
  EXPECT_TRUE(aligner.lattice.active);

  // The handle is shared and TearDown does not reset the lattice, so zeros are put back here.
  ASSERT_EQ(pm_set_ffd(handle, std::vector<float>(32, 0.0f).data(), 32), 0);
}

// A cancel during the search stops it at the next round with a normal result.
TEST_F(Cloud, CancelStopsAtTheNextRound) {
  configure(handle, R"({"hho_n":6,"hho_t":5})");
  loadAffinePair(96);
  // Cancel once after round 0 and once after round 1.
  for (uint32_t stopAfter : {0u, 1u}) {
    SCOPED_TRACE(stopAfter);
    pm_set_pose(handle, kIdentity);
    drainEvents(handle);
    RoundHooks hooks;
    double written[9] = {};
    // The hook records the pose at the end of the chosen round and then cancels, and the search
    // stops before the next round.
    hooks.afterRound = [&](uint32_t round, uint64_t) {
      if (round != stopAfter) return;
      std::memcpy(written, aligner.pose, sizeof written);
      pm_cancel(handle);
    };
    SearchResult result;
    ASSERT_EQ(runSearch(aligner, result, &hooks), Error::Ok);
    const std::string events = drainEvents(handle);
    EXPECT_EQ(std::memcmp(aligner.pose, written, sizeof written), 0) << "the best so far";
    EXPECT_EQ(std::memcmp(result.H, written, sizeof written), 0);
    // No progress line appears for the round after the cancel, but a done line is still written.
    EXPECT_EQ(events.find("climb " + std::to_string(stopAfter + 1) + "/5"), std::string::npos);
    EXPECT_NE(events.find("climb done"), std::string::npos);
    if (stopAfter == 0) {
      // Round 0 scores only the seeds, so a cancel right after it counts six evaluations.
      EXPECT_EQ(result.count1, 6u) << "the seeds only";
    } else {
      EXPECT_GT(result.count1, 6u);
    }
  }
}

}  // namespace
}  // namespace pm::test
