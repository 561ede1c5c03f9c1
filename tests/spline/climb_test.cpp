// pm_climb with the spline on registers a pair that no homography can: a smooth
// sine deformation on top of a small affine map. The climbed pose and lattice
// are what the last pose event carried, and the displacement field and the warp
// archive built from them reproduce the synthetic deformation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "fixture.h"

namespace pm::test {
namespace {

constexpr uint32_t kSide = 128;
constexpr uint32_t kMargin = 8;  // pixels near a border that the images barely constrain

Deformation sineDeformation() {
  Deformation d{};
  similarity(2, 1.02, 2, -1.5, 0.5 * (kSide + 1), 0.5 * (kSide + 1), d.affine);
  d.amplitude = 4;
  d.wavelength = 100;
  return d;
}

// The mean distance, in pixels, between the moving positions a displacement
// field (pm_displacement's layout) gives fixed pixels and the true ones, over
// the fixed pixels whose true position lies inside both images by the margin.
double meanFieldError(const std::vector<float>& field, const Deformation& d) {
  double sum = 0;
  size_t count = 0;
  for (uint32_t y = kMargin; y + kMargin < kSide; ++y) {
    for (uint32_t x = kMargin; x + kMargin < kSide; ++x) {
      double tx, ty;
      d.inverse(x + 1.0, y + 1.0, tx, ty);
      tx -= 1, ty -= 1;  // 0-based
      if (tx < kMargin || ty < kMargin || tx > kSide - 1.0 - kMargin || ty > kSide - 1.0 - kMargin) continue;
      const size_t at = 2 * (size_t(y) * kSide + x);
      sum += std::hypot(x + field[at] - tx, y + field[at + 1] - ty);
      ++count;
    }
  }
  EXPECT_GT(count, kSide * kSide / 2);
  return sum / count;
}

std::vector<float> displacement(PmAligner* handle) {
  std::vector<float> field(2 * kSide * kSide);
  EXPECT_EQ(pm_displacement(handle, field.data(), field.size()), 0) << takeError(handle);
  return field;
}

// The field stored in the warp archive's NRRD entry (raw f32 after the header).
std::vector<float> archivedField(PmAligner* handle) {
  std::vector<uint8_t> archive(64 << 20);
  const int64_t size = pm_export_warp(handle, "w", 1, archive.data(), archive.size());
  EXPECT_GT(size, 0) << takeError(handle);
  const std::string text(reinterpret_cast<const char*>(archive.data()), size > 0 ? size_t(size) : 0);
  const size_t header = text.find("NRRD0005");
  const size_t data = text.find("\n\n", header);
  std::vector<float> field(2 * kSide * kSide);
  if (header == std::string::npos || data == std::string::npos ||
      data + 2 + field.size() * sizeof(float) > text.size()) {
    ADD_FAILURE() << "no NRRD field in the archive";
    return field;
  }
  std::memcpy(field.data(), text.data() + data + 2, field.size() * sizeof(float));
  return field;
}

// The numbers of a JSON array that follows `key` in the last line holding it.
std::vector<double> lastArray(const std::string& events, const std::string& line,
                              const std::string& key) {
  const size_t at = events.rfind(line);
  std::vector<double> out;
  if (at == std::string::npos) return out;
  const size_t open = events.find(key + "[", at);
  const size_t close = events.find(']', open);
  std::string list = events.substr(open + key.size() + 1, close - open - key.size() - 1);
  for (char* p = list.data(); *p;) {
    out.push_back(std::strtod(p, &p));
    if (*p == ',') ++p;
  }
  return out;
}

struct Climbed {
  PmClimbResult result{};
  std::string events;
  std::vector<float> field;
};

Climbed climbDeformation(PmAligner* handle, const std::string& settings) {
  const Deformation d = sineDeformation();
  useSplineSettings(handle, settings);
  loadPair(handle, deformedImage(kSide, kSide, d), fieldImage(kSide, kSide, kIdentity));
  pm_set_pose(handle, kIdentity);
  setLattice(handle, std::vector<float>(pm_get_ffd(handle, nullptr, 0), 0.0f));
  drainEvents(handle);
  Climbed out;
  EXPECT_EQ(pm_climb(handle, &out.result), 0) << takeError(handle);
  out.events = drainEvents(handle);
  out.field = displacement(handle);
  return out;
}

TEST(SplineClimb, FollowsADeformationNoHomographyCan) {
  PmAligner* handle = sharedHandle();
  const Deformation d = sineDeformation();
  const Climbed poseOnly = climbDeformation(handle, R"({"ffd":false,"g_iters":16})");
  const double poseError = meanFieldError(poseOnly.field, d);
  // The pose alone cannot follow a 4-pixel sine.
  EXPECT_GT(poseError, 1.5);

  for (bool onMoving : {false, true}) {
    SCOPED_TRACE(onMoving ? "lattice on the moving image" : "lattice on the fixed image");
    const Climbed spline = climbDeformation(
        handle, std::string(R"({"ffd_grid":8,"g_iters":16,"ffd_source":)") + (onMoving ? "true" : "false") + "}");
    const double splineError = meanFieldError(spline.field, d);
    std::printf("mean displacement error: pose only %.3f px, with the spline (%s) %.3f px\n", poseError,
                onMoving ? "on the moving image" : "on the fixed image", splineError);
    EXPECT_LT(splineError, 0.35 * poseError);
    EXPECT_LT(splineError, 1.0) << "within a pixel";
    EXPECT_EQ(spline.result.improved, 1u);

    // The start line names the spline, spline steps are traced, and every pose
    // and trail event carries the lattice.
    EXPECT_NE(spline.events.find(R"(Gauss–Newton+spline (GPU))"), std::string::npos);
    EXPECT_NE(spline.events.find(R"("label":"spline")"), std::string::npos);
    EXPECT_EQ(spline.events.find(R"("cps":null)"), std::string::npos);

    // pm_get_ffd and pm_get_pose give what the last pose event carried.
    const std::vector<float> lattice = getLattice(handle);
    const std::vector<double> cps = lastArray(spline.events, R"({"kind":"pose")", R"("cps":)");
    ASSERT_EQ(cps.size(), lattice.size());
    for (size_t k = 0; k < lattice.size(); ++k) EXPECT_EQ(lattice[k], float(cps[k])) << k;
    const std::vector<double> h = lastArray(spline.events, R"({"kind":"pose")", R"("H":)");
    ASSERT_EQ(h.size(), 9u);
    double pose[9];
    pm_get_pose(handle, pose);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(pose[k], h[k]) << k;

    // The climb's score of its pose and lattice is the one the score path (which
    // the search's batch scorer shares) gives them.
    PmScoreResult scored{};
    ASSERT_EQ(pm_score(handle, pose, &scored), 0) << takeError(handle);
    EXPECT_NEAR(scored.score, spline.result.score, 1e-4 * std::abs(scored.score));

    // The archive holds the same field.
    const std::vector<float> archived = archivedField(handle);
    for (size_t k = 0; k < archived.size(); ++k) {
      ASSERT_EQ(archived[k], spline.field[k]) << k;
    }
  }
  useClimbSettings(handle);
}

// The spline step after every other stage the climb can run: the hops, the
// line search of e4, one direction.
TEST(SplineClimb, BesideEveryOtherStage) {
  PmAligner* handle = sharedHandle();
  const struct {
    const char* name;
    const char* settings;
  } cases[] = {
      {"both hops", R"({"hop":true,"hop_fm":true,"group":"affine"})"},
      {"e4 line search", R"({"metric":"e4"})"},
      {"one-way lmax, lattice on the moving image", R"({"metric":"lmax","symmetric":false,"ffd_source":true})"},
  };
  const uint32_t side = 80;
  Deformation d{};
  similarity(3, 1.02, 2, -1, 0.5 * (side + 1), 0.5 * (side + 1), d.affine);
  d.amplitude = 2;
  d.wavelength = 70;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useSplineSettings(handle, R"({"ffd_grid":4,"g_iters":2})");
    configure(handle, c.settings);
    loadPair(handle, deformedImage(side, side, d), fieldImage(side, side, kIdentity));
    pm_set_pose(handle, kIdentity);
    setLattice(handle, std::vector<float>(32, 0.0f));
    PmClimbResult result{};
    ASSERT_EQ(pm_climb(handle, &result), 0) << takeError(handle);
    EXPECT_EQ(result.improved, 1u);
    const std::string events = drainEvents(handle);
    EXPECT_NE(events.find(R"("label":"spline")"), std::string::npos);
    for (float v : getLattice(handle)) ASSERT_TRUE(std::isfinite(v));
  }
  useClimbSettings(handle);
}

}  // namespace
}  // namespace pm::test
