// pm_climb registers synthetic pairs related by a known pose, starting from the
// identity: Gauss-Newton steps for small affine and projective poses in both
// groups and metrics, the shift hop for a shift beyond Gauss-Newton's reach, the
// roto-scale hop for a rotation beyond it.
#include <gtest/gtest.h>

#include <string>

#include "fixture.h"

namespace pm::test {
namespace {

struct RecoveryCase {
  const char* name;
  const char* settings;
  double degrees, scale, dx, dy;
  double px, py;  // perspective terms added to the truth
  uint32_t side;
  double maxError;  // pixels, mean over the moving image's corners
};

void truthOf(const RecoveryCase& c, double truth[9]) {
  const double centre = 0.5 * (c.side + 1);
  similarity(c.degrees, c.scale, c.dx, c.dy, centre, centre, truth);
  truth[6] = c.px;
  truth[7] = c.py;
}

// Climbs from `start` on the pair the case's truth relates; the event lines are
// returned.
PmClimbResult climbFrom(PmAligner* handle, const RecoveryCase& c, const double truth[9],
                        const double start[9], std::string* events = nullptr) {
  useClimbSettings(handle, c.settings);
  loadPair(handle, fieldImage(c.side, c.side, truth), fieldImage(c.side, c.side, kIdentity));
  pm_set_pose(handle, start);
  PmClimbResult result{};
  EXPECT_EQ(pm_climb(handle, &result), 0) << takeError(handle);
  const std::string lines = drainEvents(handle);
  if (events) *events = lines;
  return result;
}

// The label of the first trail line.
std::string firstTrailLabel(const std::string& events) {
  const std::string key = R"("kind":"trail","label":")";
  const size_t at = events.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return events.substr(from, events.find('"', from) - from);
}

TEST(ClimbRecovery, ReachesTheTruthFromTheIdentity) {
  PmAligner* handle = sharedHandle();
  const RecoveryCase cases[] = {
      {"affine group, smi", R"({"group":"affine"})", 4, 1.03, 3, -2, 0, 0, 96, 0.5},
      {"homography group, smi", R"({"group":"homography"})", -3, 0.97, -2, 3, 0, 0, 112, 0.5},
      {"homography group, small projective truth", R"({"group":"homography"})", 3, 1.02, 2, 2,
       2e-4, -1.5e-4, 128, 0.5},
      {"homography group, ncc", R"({"metric":"ncc"})", -4, 1.02, -3, 1, 1e-4, 1e-4, 112, 0.5},
      {"homography group, smi, one-way", R"({"symmetric":false})", -4, 1.02, -3, 1, 1e-4, 1e-4,
       112, 0.5},
      {"affine group, e4 (line search)", R"({"group":"affine","metric":"e4"})", 4, 1.03, 3, -2,
       0, 0, 96, 0.5},
      {"homography group, lmax", R"({"metric":"lmax"})", 4, 1.03, 3, -2, 0, 0, 96, 0.5},
      {"homography group, smi_edge", R"({"metric":"smi_edge"})", 4, 1.03, 3, -2, 0, 0, 96, 0.5},
  };
  for (const RecoveryCase& c : cases) {
    SCOPED_TRACE(c.name);
    double truth[9];
    truthOf(c, truth);
    const PmClimbResult result = climbFrom(handle, c, truth, kIdentity);
    EXPECT_LT(cornerError(result.H, truth, c.side, c.side), c.maxError);
    EXPECT_EQ(result.improved, 1u);
    double pose[9];
    pm_get_pose(handle, pose);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(pose[k], result.H[k]) << "the pose is written back";
  }
  useClimbSettings(handle);
}

// The shift hop takes a shift far beyond Gauss-Newton's reach to where a climb
// from the truth ends (the score's own optimum, which a large shift moves off the
// truth by a fraction of a pixel); without the hop the climb gets lost.
TEST(ClimbRecovery, ShiftHopFixesALargeShift) {
  PmAligner* handle = sharedHandle();
  const RecoveryCase hopped{"shift hop", R"({"hop":true,"hop_fm":false})", 0, 1, 25, 0, 0, 0,
                            128, 1.0};
  double truth[9];
  truthOf(hopped, truth);
  std::string events;
  const PmClimbResult result = climbFrom(handle, hopped, truth, kIdentity, &events);
  EXPECT_EQ(firstTrailLabel(events), "shift hop");
  EXPECT_LT(cornerError(result.H, truth, hopped.side, hopped.side), hopped.maxError);
  const PmClimbResult optimum = climbFrom(handle, hopped, truth, truth);
  EXPECT_LT(cornerError(result.H, optimum.H, hopped.side, hopped.side), 0.1);

  RecoveryCase alone = hopped;
  alone.settings = R"({"hop":false,"hop_fm":false,"g_iters":8})";
  const PmClimbResult lost = climbFrom(handle, alone, truth, kIdentity);
  EXPECT_GT(cornerError(lost.H, truth, alone.side, alone.side), 5);
  useClimbSettings(handle);
}

TEST(ClimbRecovery, RotoScaleHopFixesALargeRotation) {
  PmAligner* handle = sharedHandle();
  const RecoveryCase c{"roto-scale hop", R"({"hop":false,"hop_fm":true,"group":"affine","map_res":256})", 20,
                       1, 0, 0, 0, 0, 96, 0.5};
  double truth[9];
  truthOf(c, truth);
  std::string events;
  const PmClimbResult result = climbFrom(handle, c, truth, kIdentity, &events);
  EXPECT_EQ(firstTrailLabel(events), "roto-scale hop");
  EXPECT_LT(cornerError(result.H, truth, c.side, c.side), c.maxError);
  useClimbSettings(handle);
}

}  // namespace
}  // namespace pm::test
