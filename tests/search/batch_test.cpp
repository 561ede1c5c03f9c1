// Batch scoring and the multi-candidate refinement: a batch scores as single
// poses do and fills the score cache; the refinement never lowers a score, drops
// candidates that stop moving, keeps to its round limit and stops on a cancel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "climb/lie.h"
#include "fixture.h"
#include "search/ascent.h"
#include "search/batch_score.h"
#include "search/refine.h"

namespace pm::test {
namespace {

// Refinement reports a candidate it never measured with the score -kInf.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Side of the square test pair; refine passes it as both the width and the height of the image.
constexpr uint32_t kSide = 96;
// Values in one lattice; also the stride between poses in a list of lattices and the count given
// to pm_set_ffd.
constexpr uint32_t kLatticeValues = 32;  // ffd_grid 4

// Poses about the truth of the pair: near it, on it, with perspective, and one
// that leaves little overlap.
std::vector<double> batchPoses(const double truth[9]) {
  std::vector<double> poses;
  // Four translations of the truth; the first, (0, 0), is the truth itself.
  const double shifts[][2] = {{0, 0}, {1.5, -0.5}, {-3, 2}, {0.25, 4}};
  for (const auto& s : shifts) {
    double pose[9];
    translateL(s[0], s[1], truth, pose);
    poses.insert(poses.end(), pose, pose + 9);
  }
  // A pose with a perspective row, written out whole rather than composed with the truth.
  const double perspective[9] = {1.02, 0.01, 1, -0.02, 0.99, -2, 2e-4, -1e-4, 1};
  poses.insert(poses.end(), perspective, perspective + 9);
  // Shifted by (80, 70) on a 96-pixel image, so only a small corner still overlaps; six poses in
  // all.
  const double far[9] = {1, 0, 80, 0, 1, 70, 0, 0, 1};
  poses.insert(poses.end(), far, far + 9);
  return poses;
}

std::vector<float> batchLattices(uint64_t poses) {
  std::vector<float> values(poses * kLatticeValues);
  // Values step by 0.004 from -0.012 to 0.012: k = 0 gives -0.012, k = 1 gives 0.012, k = 2 gives
  // 0.008. Because 32 is not a multiple of 7, each pose's block starts at a different phase: pose
  // 1 starts at k = 32, which gives 0.
  for (size_t k = 0; k < values.size(); ++k) values[k] = 0.004f * float(int(k * 13 % 7) - 3);
  return values;
}

// Tests on a pair a little apart: 2 degrees, 1 %, (3, -2) px.
class BatchTest : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    // Truth of 2 degrees, scale 1.01 and shift (3, -2) about the point (48.5, 48.5).
    similarity(2, 1.01, 3, -2, 0.5 * (kSide + 1), 0.5 * (kSide + 1), truth);
    loadFinePair(handle, kSide, truth);
    prepareForScoring(handle);
  }
};
using ScoreBatch = BatchTest;
using Refine = BatchTest;

TEST_F(ScoreBatch, EqualsScoringOneAtATime) {
  const std::vector<double> poses = batchPoses(truth);
  const uint64_t n = poses.size() / 9;
  const std::vector<float> lattices = batchLattices(n);
  const std::vector<float> zeros(kLatticeValues, 0.0f);

  // none switches the lattice off, live sets one lattice on the handle for every pose, and perPose
  // gives each pose its own lattice.
  enum class Lattice { none, live, perPose };
  for (bool symmetric : {true, false}) {
    for (Lattice mode : {Lattice::none, Lattice::live, Lattice::perPose}) {
      SCOPED_TRACE(std::string(symmetric ? "symmetric" : "one way") + ", lattice " +
                   std::to_string(int(mode)));
      configure(handle, std::string(R"({"symmetric":)") + (symmetric ? "true" : "false") +
                            R"(,"ffd":)" + (mode == Lattice::none ? "false" : "true") + "}");
      // Only live mode sets real values; all-zero values count as no lattice, as the score cache
      // tests show.
      ASSERT_EQ(pm_set_ffd(handle, mode == Lattice::live ? lattices.data() : zeros.data(),
                           kLatticeValues),
                0);
      // Cleared so that each single score is computed rather than taken from an earlier mode's
      // entries.
      aligner.score.cache = ScoreCache{};
      std::vector<double> expected(n);
      for (uint64_t i = 0; i < n; ++i) {
        if (mode == Lattice::perPose) {
          ASSERT_EQ(pm_set_ffd(handle, lattices.data() + i * kLatticeValues, kLatticeValues), 0);
        }
        PmScoreResult single{};
        ASSERT_EQ(pm_score(handle, &poses[9 * i], &single), 0) << takeError(handle);
        expected[i] = single.score;
      }
      // Resets the live lattice so that the batch uses only the list, not the lattice of the last
      // pose.
      if (mode == Lattice::perPose) {
        ASSERT_EQ(pm_set_ffd(handle, zeros.data(), kLatticeValues), 0);
      }
      // Cleared again so the batch cannot read the singles back, and so the count checked below
      // holds only the batch's own entries.
      aligner.score.cache = ScoreCache{};
      std::vector<double> scores(n, -1);
      ASSERT_EQ(scoreBatch(aligner.score, poses.data(), n,
                           mode == Lattice::perPose ? lattices.data() : nullptr,
                           mode == Lattice::perPose ? lattices.size() : 0, scores.data()),
                Error::Ok);
      for (uint64_t i = 0; i < n; ++i) {
        // The same sums in the same order: one pose or many, one lattice or a list.
        EXPECT_EQ(scores[i], expected[i]) << i;
      }
      // Pose 0 is the truth and pose 2 lies (-3, 2) off it, so the truth must score higher.
      EXPECT_GT(expected[0], expected[2]) << "the scores tell the poses apart";
      // Six entries for none and live; none when the batch was given a list of lattices.
      EXPECT_EQ(aligner.score.cache.count, mode == Lattice::perPose ? 0u : n)
          << "lists of lattices are not cached";
    }
  }
}

TEST_F(ScoreBatch, FillsTheScoreCache) {
  for (bool symmetric : {true, false}) {
    SCOPED_TRACE(symmetric);
    configure(handle, std::string(R"({"symmetric":)") + (symmetric ? "true" : "false") + "}");
    // 40 poses never scored before: the ring keeps the last 32.
    std::vector<double> poses;
    for (int i = 0; i < 40; ++i) {
      double pose[9];
      // Shifts of 0.003 to 0.393 px in x keep all 40 poses distinct.
      translateL(0.01 * i + 0.003, symmetric ? 0.5 : -0.5, truth, pose);
      poses.insert(poses.end(), pose, pose + 9);
    }
    aligner.score.cache = ScoreCache{};
    std::vector<double> scores(40);
    ASSERT_EQ(scoreBatch(aligner.score, poses.data(), 40, nullptr, 0, scores.data()), Error::Ok);
    const ScoreCache& cache = aligner.score.cache;
    EXPECT_EQ(cache.count, 32u);
    // 40 stores into 32 slots: poses 32 to 39 overwrite slots 0 to 7, so next = 40 mod 32 = 8.
    EXPECT_EQ(cache.next, 8u);
    for (uint32_t slot = 0; slot < 32; ++slot) {
      // Slot s holds pose 32 + s for s below 8, otherwise pose s; 72 bytes are the nine doubles of
      // a pose.
      const uint32_t pose = slot < 8 ? 32 + slot : slot;
      EXPECT_EQ(std::memcmp(cache.slots[slot].pose, &poses[9 * pose], 72), 0) << slot;
      // An inverse score is stored only for symmetric scoring.
      EXPECT_EQ(cache.slots[slot].hasInverse, symmetric) << slot;
    }
    // A second score of a batch pose is a cache hit: no GPU work, the same score.
    for (uint32_t pose : {39u, 8u}) {
      const uint32_t syncs = aligner.gpu.counters.syncs;
      PmScoreResult single{};
      ASSERT_EQ(pm_score(handle, &poses[9 * pose], &single), 0) << takeError(handle);
      EXPECT_EQ(syncsSince(aligner, syncs), 0u) << pose;
      EXPECT_EQ(single.score, scores[pose]) << pose;
    }
  }
}

// A batch larger than one binding holds is scored in parts, with the same scores.
TEST(ScoreBatchSplit, SplitsWhatOneBindingCannotHold) {
  // An own handle, because the binding limit is lowered below and destroyed at the end.
  PmAligner* handle = createHandle();
  ASSERT_NE(handle, nullptr);
  Aligner& aligner = *alignerOf(handle);
  useSearchSettings(handle);
  const uint32_t side = 64;
  double truth[9];
  similarity(1, 1.0, 1, 1, 32.5, 32.5, truth);
  loadFinePair(handle, side, truth);
  PmScoreResult warm{};
  ASSERT_EQ(pm_score(handle, truth, &warm), 0) << takeError(handle);
  std::vector<double> poses;
  for (int i = 0; i < 400; ++i) {
    double pose[9];
    // A 20 x 20 grid of shifts from -0.2 to 0.18 px in steps of 0.02.
    translateL(0.02 * (i % 20) - 0.2, 0.02 * (i / 20) - 0.2, truth, pose);
    poses.insert(poses.end(), pose, pose + 9);
  }
  // Just what the feature planes need (4 planes of 64 x 64 f32): 160 poses'
  // coefficients, 364 poses' moment rows.
  aligner.gpu.lowerBindingLimit(uint64_t(side) * side * 16);
  std::vector<double> parts(400);
  uint32_t syncs = aligner.gpu.counters.syncs;
  ASSERT_EQ(scoreBatch(aligner.score, poses.data(), 400, nullptr, 0, parts.data()), Error::Ok);
  EXPECT_EQ(syncsSince(aligner, syncs), 4u);
  aligner.gpu.lowerBindingLimit(UINT64_MAX);
  std::vector<double> whole(400);
  syncs = aligner.gpu.counters.syncs;
  ASSERT_EQ(scoreBatch(aligner.score, poses.data(), 400, nullptr, 0, whole.data()), Error::Ok);
  EXPECT_EQ(syncsSince(aligner, syncs), 1u);
  // Splitting must not change any score, not even by rounding.
  for (int i = 0; i < 400; ++i) EXPECT_EQ(parts[i], whole[i]) << i;
  pm_destroy(handle);
}

// Five values halving from 0.04, passed to refineBatch with their count 5.
const double kLadder[] = {0.04, 0.02, 0.01, 0.005, 0.0025};

struct RefineRun {
  std::vector<RefineCandidate> out;
  // Filled by the afterRound hook, one entry per round that ran.
  std::vector<uint64_t> live;  // after each round
  uint32_t syncs = 0;
  Error error = Error::Ok;
};

RefineRun refine(Aligner& aligner, const std::vector<double>& poses, uint32_t rounds,
                 std::function<void(uint32_t)> afterRound = {}) {
  RefineRun run;
  RoundHooks hooks;
  // Captures run by reference; the hook is only called while refineBatch runs inside this
  // function.
  hooks.afterRound = [&](uint32_t round, uint64_t live) {
    run.live.push_back(live);
    if (afterRound) afterRound(round);
  };
  // Syncs are counted as the difference of the GPU counter before and after.
  const uint32_t syncs = aligner.gpu.counters.syncs;
  // Candidates are poses.size() / 9, refined in the homography group on a kSide x kSide image.
  run.error = refineBatch(aligner.score, poses.data(), poses.size() / 9, rounds,
                          PoseGroup::homography, kSide, kSide, kLadder, 5, aligner.cancel,
                          run.out, &hooks);
  run.syncs = syncsSince(aligner, syncs);
  return run;
}

// Start poses a few pixels and a degree or so off the truth.
std::vector<double> refineStarts(const double truth[9]) {
  std::vector<double> poses;
  // Each row is {tx, ty, degrees}, applied about the image centre.
  const double offsets[][3] = {{3, -2, 1}, {-2, -3, -1}, {1, 4, 0.5}};
  for (const auto& o : offsets) {
    double turn[9], pose[9];
    similarity(o[2], 1.0, o[0], o[1], 0.5 * (kSide + 1), 0.5 * (kSide + 1), turn);
    // The offset is composed on the left: pose = turn · truth.
    mul3(turn, truth, pose);
    poses.insert(poses.end(), pose, pose + 9);
  }
  return poses;
}

TEST_F(Refine, RaisesScoresAndDropsCandidatesThatStop) {
  const std::vector<double> starts = refineStarts(truth);
  std::vector<double> before(3);
  ASSERT_EQ(scoreBatch(aligner.score, starts.data(), 3, nullptr, 0, before.data()), Error::Ok);

  // Climbed until every candidate stopped.
  const RefineRun settled = refine(aligner, starts, 40);
  ASSERT_EQ(settled.error, Error::Ok);
  ASSERT_FALSE(settled.live.empty());
  EXPECT_EQ(settled.live.back(), 0u);
  EXPECT_LT(settled.live.size(), 40u);
  // A candidate that stops never rejoins, so the live count never grows.
  for (size_t i = 1; i < settled.live.size(); ++i) EXPECT_LE(settled.live[i], settled.live[i - 1]);
  std::vector<double> ends;
  for (uint32_t c = 0; c < 3; ++c) {
    const RefineCandidate& candidate = settled.out[c];
    EXPECT_GT(candidate.score, before[c]) << c;
    // Each candidate ends within half a pixel of the truth by corner error.
    EXPECT_LT(cornerError(candidate.H, truth, kSide, kSide), 0.5) << c;
    ends.insert(ends.end(), candidate.H, candidate.H + 9);
  }
  // Each candidate's score is its pose's.
  std::vector<double> after(3);
  ASSERT_EQ(scoreBatch(aligner.score, ends.data(), 3, nullptr, 0, after.data()), Error::Ok);
  // Exact equality: the reported score is the batch score of the returned pose.
  for (uint32_t c = 0; c < 3; ++c) EXPECT_EQ(settled.out[c].score, after[c]) << c;

  // A settled candidate beside one that moves: it leaves the live set after the
  // first round, keeping its pose and score.
  std::vector<double> mixed(ends.begin(), ends.begin() + 9);
  mixed.insert(mixed.end(), starts.begin(), starts.begin() + 9);
  const RefineRun next = refine(aligner, mixed, 3);
  ASSERT_EQ(next.error, Error::Ok);
  ASSERT_FALSE(next.live.empty());
  // After round one only the start pose is still live.
  EXPECT_EQ(next.live[0], 1u);
  EXPECT_EQ(std::memcmp(next.out[0].H, ends.data(), 72), 0);
  EXPECT_EQ(next.out[0].score, after[0]);
  // The moving candidate, refined for three rounds, beats its start score.
  EXPECT_GT(next.out[1].score, before[0]);
}

TEST_F(Refine, KeepsToItsRoundLimit) {
  const std::vector<double> starts = refineStarts(truth);
  // One gradient pass and one scoring pass per round; 0 rounds count as 1.
  const struct {
    uint32_t rounds, expected;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rounds);
    const RefineRun run = refine(aligner, starts, c.rounds);
    ASSERT_EQ(run.error, Error::Ok);
    EXPECT_EQ(run.live.size(), c.expected);
    // Rounds this few leave all three candidates moving.
    EXPECT_EQ(run.live.back(), 3u) << "every candidate still moving";
    // Two syncs per round: the gradient pass and the scoring pass.
    EXPECT_EQ(run.syncs, 2 * c.expected);
  }
}

TEST_F(Refine, CancelStopsBetweenRounds) {
  const std::vector<double> starts = refineStarts(truth);

  const RefineRun one = refine(aligner, starts, 1);
  // Cancelling after each round lets the first round finish, so the result must equal a
  // single-round run.
  const RefineRun cancelled = refine(aligner, starts, 10, [&](uint32_t) { pm_cancel(handle); });
  // A cancel is not reported as an error.
  ASSERT_EQ(cancelled.error, Error::Ok);
  EXPECT_EQ(cancelled.live.size(), 1u);
  for (uint32_t c = 0; c < 3; ++c) {
    EXPECT_EQ(std::memcmp(cancelled.out[c].H, one.out[c].H, 72), 0) << c;
    EXPECT_EQ(cancelled.out[c].score, one.out[c].score) << c;
  }

  // Set before the start: the inputs come back unmeasured, without GPU work.
  aligner.cancel.store(1);
  const RefineRun early = refine(aligner, starts, 10);
  ASSERT_EQ(early.error, Error::Ok);
  EXPECT_EQ(early.syncs, 0u);
  EXPECT_TRUE(early.live.empty());
  for (uint32_t c = 0; c < 3; ++c) {
    EXPECT_EQ(std::memcmp(early.out[c].H, &starts[9 * c], 72), 0) << c;
    // The start poses come back as given, with the unmeasured score -kInf.
    EXPECT_EQ(early.out[c].score, -kInf) << c;
  }
}

TEST(RefineSteps, GaussNewtonStep) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double g[2] = {2, -4};
  const struct {
    const char* name;
    double matrix[4];
    bool solved;
    double delta[2];
  } cases[] = {
      // δ = (A + 1e-4 diag)⁻¹ g/2.
      {"diagonal", {1, 0, 0, 4}, true, {1 / 1.0001, -0.5 / 1.0001}},
      {"needs a row swap", {0, 1, 1, 0}, true, {-2, 1}},
      {"zero", {0, 0, 0, 0}, true, {1e16, -2e16}},
      {"rank one", {1, 1, 1, 1}, true, {}},
      {"not finite", {nan, 0, 0, 1}, false, {}},
      {"infinite", {1, 0, 0, std::numeric_limits<double>::infinity()}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Room for eight parameters, although these cases use two.
    double delta[8];
    ASSERT_EQ(gaussNewtonStep(c.matrix, g, 2, delta), c.solved);
    // A zero first entry marks cases that check only whether the solve succeeds.
    if (!c.solved || c.delta[0] == 0) continue;
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(delta[i], c.delta[i], 1e-9 * std::fabs(c.delta[i])) << i;
  }

  const double tiny[2] = {1e-20, 0}, finite[2] = {3, 4}, infinite[2] = {kInf, 1};
  // A gradient of norm below 1e-18 comes back unnormalised.
  EXPECT_EQ(ascentDirection(tiny, 2).d[0], 1e-20) << "below 1e-18 the gradient stays";
  // (3, 4) / 5 gives 0.8 for the second component, with norm 1.
  EXPECT_NEAR(ascentDirection(finite, 2).d[1], 0.8, 1e-15);
  EXPECT_NEAR(ascentDirection(finite, 2).norm, 1, 1e-15);
  // An infinite component gives a NaN norm in the direction, while scaledNorm returns infinity.
  EXPECT_TRUE(std::isnan(ascentDirection(infinite, 2).norm));
  EXPECT_EQ(scaledNorm(infinite, 2), kInf);
}

}  // namespace
}  // namespace pm::test
