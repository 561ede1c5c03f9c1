// Every WebGPU object the library makes is released again. The shim counts, per
// kind, the objects handed to the library minus the references it released; after
// each kind of work an aligner is destroyed and every count must be back where it
// was before the aligner was made.
//
// To cover new work (one-call registration, ...): write one
// function `void runSomething(PmAligner*)` that drives it through the C exports,
// successful calls and refused ones alike, and add a row {"something",
// runSomething} to kKindsOfWork. Each row then runs in a fresh aligner of its own
// (loadPair() loads the usual images), and all rows run one after the other in one
// more aligner, so a function must also cope with what earlier rows left loaded
// and configured.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "pelmor.h"
#include "support/device.h"
#include "support/aligner_io.h"
#include "support/live_objects.h"
#include "support/scene.h"

namespace pm {
namespace {

using test::LiveCounts;
using test::leftOver;
using test::liveObjects;

// ---- Images and small helpers ---------------------------------------------------

constexpr uint32_t kSide = 64;
constexpr double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
constexpr double kShifted[9] = {1, 0, 2.5, 0, 1, -1.5, 0, 0, 1};

std::vector<float> pattern(uint32_t w, uint32_t h, double phase) {
  std::vector<float> pixels(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      pixels[size_t(y) * w + x] = float(0.5 + 0.3 * std::sin(0.21 * x + 0.13 * y + phase) +
                                        0.2 * std::cos(0.17 * y - 0.07 * x));
    }
  }
  return pixels;
}

void expectOk(PmAligner* aligner, int64_t result, const char* call) {
  EXPECT_GE(result, 0) << call << ": " << test::takeError(aligner);
}

void expectRefused(PmAligner* aligner, int64_t result, const char* call) {
  EXPECT_EQ(result, -1) << call;
  EXPECT_NE(test::takeError(aligner), "") << call;
}

void configure(PmAligner* aligner, const std::string& json) {
  expectOk(aligner, pm_configure(aligner, json.data(), json.size()), json.c_str());
}

void loadPair(PmAligner* aligner) {
  const std::vector<float> moving = pattern(kSide, kSide, 0.0), fixed = pattern(kSide, kSide, 0.4);
  expectOk(aligner, pm_set_image(aligner, 0, moving.data(), kSide, kSide), "pm_set_image");
  expectOk(aligner, pm_set_image(aligner, 1, fixed.data(), kSide, kSide), "pm_set_image");
}

// ---- Kinds of work ----------------------------------------------------------------

void runImageLoads(PmAligner* a) {
  const std::vector<float> gray = pattern(kSide, kSide, 0.2);
  std::vector<uint8_t> rgba(4 * size_t(kSide) * kSide);
  for (size_t i = 0; i < gray.size(); ++i) {
    for (int c = 0; c < 3; ++c) rgba[4 * i + c] = uint8_t(255 * std::fmin(1.0f, gray[i]));
    rgba[4 * i + 3] = 255;
  }
  configure(a, R"({"clahe":true,"band":true,"invert":true})");
  expectOk(a, pm_set_image_gray(a, 0, gray.data(), kSide, kSide, 1), "pm_set_image_gray");
  expectOk(a, pm_set_image_rgba(a, 1, rgba.data(), kSide, kSide), "pm_set_image_rgba");
  std::vector<float> work(size_t(kSide) * kSide);
  expectOk(a, pm_work_image(a, 0, work.data(), work.size()), "pm_work_image");
  pm_swap(a);
  // A precision change rebuilds the image module and uploads both images again.
  configure(a, R"({"half":false,"clahe":false,"band":false,"invert":false})");
  expectOk(a, pm_work_image(a, 1, work.data(), work.size()), "pm_work_image");
  loadPair(a);
}

void runCanvasAndOverlay(PmAligner* a) {
  loadPair(a);
  PmCanvasGeometry geometry{};
  for (int32_t side : {0, 1}) {
    expectOk(a, pm_canvas(a, kShifted, side, &geometry), "pm_canvas");
    std::vector<float> warped(size_t(geometry.width) * geometry.height), pasted(warped.size());
    expectOk(a, pm_overlay(a, kShifted, side, &geometry, warped.data(), pasted.data(), warped.size()),
             "pm_overlay");
  }
}

void runScores(PmAligner* a) {
  loadPair(a);
  std::vector<float> features(4 * size_t(kSide) * kSide);
  expectOk(a, pm_features(a, 0, features.data(), features.size()), "pm_features");
  double sums[45];
  expectOk(a, pm_moments(a, kShifted, sums), "pm_moments");
  struct Scoring {
    const char* metric;
    const char* symmetric;
  };
  for (const Scoring& s : {Scoring{"smi", "false"}, Scoring{"smi", "true"}, Scoring{"smi_edge", "true"},
                           Scoring{"ncc", "true"}, Scoring{"e4", "true"}, Scoring{"lmax", "false"}}) {
    configure(a, std::string(R"({"metric":")") + s.metric + R"(","symmetric":)" + s.symmetric + "}");
    PmScoreResult score{};
    expectOk(a, pm_score(a, kShifted, &score), "pm_score");
    PmGradientResult gradient{};
    expectOk(a, pm_gradient(a, kShifted, 1, &gradient), "pm_gradient");
  }
  configure(a, R"({"metric":"smi","symmetric":true})");
  double mean = 0;
  std::vector<float> tilesA(16), tilesB(16);
  expectOk(a, pm_tile_heat(a, kIdentity, 4, 12, &mean, tilesA.data(), tilesB.data(), 16),
           "pm_tile_heat");
}

void runSpline(PmAligner* a) {
  loadPair(a);
  configure(a, R"({"ffd":true,"ffd_grid":4})");
  std::vector<float> lattice(32, 0.01f);
  expectOk(a, pm_set_ffd(a, lattice.data(), lattice.size()), "pm_set_ffd");
  PmScoreResult score{};
  expectOk(a, pm_score(a, kShifted, &score), "pm_score");
  double value = 0;
  std::vector<double> gradient(32);
  expectOk(a, pm_ffd_gradient(a, kShifted, &value, gradient.data(), gradient.size()),
           "pm_ffd_gradient");
  PmGradientResult poseGradient{};
  expectOk(a, pm_gradient(a, kShifted, 1, &poseGradient), "pm_gradient");
  configure(a, R"({"ffd_source":true})");
  expectOk(a, pm_ffd_gradient(a, kShifted, &value, gradient.data(), gradient.size()),
           "pm_ffd_gradient");
}

void runMomentsBenchmark(PmAligner* a) {
  loadPair(a);
  expectOk(a, pm_bench_moments(a, 8, 3), "pm_bench_moments");
  // More dispatches than the recorder lets pile up between waits for the device.
  expectOk(a, pm_bench_moments(a, 1, kMaxDispatchesBetweenWaits + 64), "pm_bench_moments");
}

void runMaps(PmAligner* a) {
  loadPair(a);
  configure(a, R"({"map_res":64})");  // small grids: the objects are the same
  PmShiftMapResult shift{};
  std::vector<float> map(256 * 256);
  expectOk(a, pm_shift_map(a, kShifted, 3, 64, &shift, map.data(), map.size()), "pm_shift_map");
  expectOk(a, pm_shift_map_set(a, kShifted, &shift, map.data(), map.size()), "pm_shift_map_set");
  configure(a, R"({"metric":"ncc"})");
  expectOk(a, pm_shift_map_set(a, kShifted, &shift, map.data(), map.size()), "pm_shift_map_set");
  configure(a, R"({"metric":"smi"})");
  PmRsMapResult rs{};
  expectOk(a, pm_rs_map(a, kShifted, nullptr, 1, &rs, nullptr, nullptr, nullptr), "pm_rs_map");
  std::vector<float> finalMap(size_t(rs.n) * rs.n), forward(finalMap.size()),
      inverse(finalMap.size());
  expectOk(a,
           pm_rs_map(a, kShifted, nullptr, 1, &rs, finalMap.data(), forward.data(), inverse.data()),
           "pm_rs_map");
}

void runFft(PmAligner* a) {
  std::vector<float> data(2 * 48 * 48 * 2);
  for (size_t i = 0; i < data.size(); ++i) data[i] = float(std::sin(0.37 * double(i)));
  for (int32_t force : {0, 1}) {
    expectOk(a, pm_fft2(a, data.data(), 48, 2, 0, force), "pm_fft2");
    expectOk(a, pm_fft2(a, data.data(), 48, 2, 1, force), "pm_fft2");
  }
  for (uint32_t mode = 0; mode <= 6; ++mode) {
    double milliseconds = 0;
    expectOk(a, pm_bench_fft2(a, 64, 2, 2, mode, &milliseconds), "pm_bench_fft2");
  }
}

void runWarpExports(PmAligner* a) {
  loadPair(a);
  pm_set_pose(a, kShifted);
  std::vector<float> field(2 * size_t(kSide) * kSide);
  expectOk(a, pm_displacement(a, field.data(), field.size()), "pm_displacement");
  const int64_t size = pm_export_warp(a, "warp", 4, nullptr, 0);
  expectOk(a, size, "pm_export_warp");
  std::vector<uint8_t> archive(size_t(size > 0 ? size : 0));
  expectOk(a, pm_export_warp(a, "warp", 4, archive.data(), archive.size()), "pm_export_warp");
  EXPECT_EQ(pm_fit_check(a, kShifted), 0);
}

void runDetection(PmAligner* a) {
  loadPair(a);
  configure(a, R"({"detector":"gls_mift","n_octaves":2,"max_points":64})");
  PmDetectResult detected{};
  expectOk(a, pm_detect(a, &detected), "pm_detect");
  std::vector<PmKp> keypoints(detected.keypoints[0]);
  std::vector<PmKeypointFrame> frames(keypoints.size());
  expectOk(a, pm_keypoints(a, 0, keypoints.data(), keypoints.size()), "pm_keypoints");
  expectOk(a, pm_keypoint_frames(a, 0, frames.data(), frames.size()), "pm_keypoint_frames");
  configure(a, R"({"detector":"pos_gift","pg_n_octaves":1,"pg_max_points":64,"pg_search":true})");
  expectOk(a, pm_detect(a, &detected), "pm_detect pos_gift");
  double info[5];
  expectOk(a, pm_pg_info(a, info), "pm_pg_info");
  const uint64_t length = uint64_t(info[3]);
  std::vector<float> descriptors(length * std::max<uint32_t>(detected.keypoints[1], 1));
  expectOk(a, pm_pg_descriptors(a, 1, descriptors.data(), descriptors.size()), "pm_pg_descriptors");
  std::vector<float> maps(size_t(kSide) * kSide * uint64_t(info[0]));
  expectOk(a, pm_pg_maps(a, 0, maps.data(), maps.size()), "pm_pg_maps");
  configure(a, R"({"pg_n_orient":99,"pg_n_rings":1,"pg_p1":1000,"pg_n_scales":0})");
  (void)pm_detect(a, &detected);  // clamped or refused: either way nothing is kept
  (void)test::takeError(a);
  configure(a, R"({"detector":"gls_mift","pg_n_orient":6,"pg_n_rings":3,"pg_p1":10,"pg_n_scales":4})");
}

// Reads the last match's partners and scores for every moving keypoint.
void readMatches(PmAligner* a, uint32_t movingKeypoints) {
  std::vector<uint32_t> partners(movingKeypoints + 1);
  std::vector<float> scores(partners.size());
  EXPECT_GE(pm_matches(a, partners.data(), partners.size()), 0);
  EXPECT_GE(pm_match_scores(a, scores.data(), scores.size()), 0);
}

void runMatching(PmAligner* a) {
  loadPair(a);
  PmMatchResult match{};
  configure(a, R"({"detector":"gls_mift","n_octaves":2,"max_points":64})");
  expectRefused(a, pm_match(a, &match), "pm_match before a detection");
  PmDetectResult detected{};
  expectOk(a, pm_detect(a, &detected), "pm_detect");
  for (const char* method : {"lofsc", "prosac", "magsac"}) {
    configure(a, std::string(R"({"match_method":")") + method + R"("})");
    // Too few pairs may leave no fit: the objects must go either way.
    (void)pm_match(a, &match);
    (void)test::takeError(a);
  }
  readMatches(a, detected.keypoints[0]);
  configure(a, R"({"match_method":"lofsc"})");
}

// The default detector's matching (rotation search, re-matching) and the one-call
// registration; with so few points and trials a match may find no fit, and the
// objects must go either way.
void runPosGiftMatchingAndAuto(PmAligner* a) {
  // The keypoints keep 41 px from the border: a scene of rectangles, 160 px a side.
  constexpr uint32_t kSceneSide = 160;
  double turned[9];
  test::scenePose(kSceneSide, kSceneSide, 20, 1.05, turned);
  test::loadPair(a, test::blobScene(kSceneSide, kSceneSide, 0, 1, 7),
                 test::posedScene(kSceneSide, kSceneSide, kSceneSide, kSceneSide, turned, 7));
  configure(a, R"({"detector":"pos_gift","pg_n_octaves":1,"pg_max_points":64,"n_trials":500,)"
               R"("pg_search":true,"ffd":false,"g_iters":2})");
  PmDetectResult detected{};
  expectOk(a, pm_detect(a, &detected), "pm_detect pos_gift");
  PmMatchResult match{};
  (void)pm_match(a, &match);
  (void)test::takeError(a);
  readMatches(a, detected.keypoints[0]);
  PmClimbResult climbed{};
  (void)pm_auto(a, &climbed);
  (void)test::takeError(a);
  configure(a, R"({"pg_search":false})");
  (void)pm_auto(a, &climbed);
  (void)test::takeError(a);
  expectRefused(a, pm_auto(a, nullptr), "pm_auto NULL");
  configure(a, R"({"detector":"gls_mift","pg_search":true,"n_trials":100000,"g_iters":100})");
}

void runClimb(PmAligner* a) {
  loadPair(a);
  configure(a, R"({"ffd":false,"g_iters":10,"hop":true,"hop_fm":true,"map_res":64})");
  pm_set_pose(a, kShifted);
  PmClimbResult result{};
  expectOk(a, pm_climb(a, &result), "pm_climb");
  configure(a, R"({"group":"affine","metric":"e4"})");
  expectOk(a, pm_climb(a, &result), "pm_climb");
  // The spline step: its cells, banded system, solve and rescoring.
  configure(a, R"({"group":"homography","metric":"smi","ffd":true,"ffd_grid":4,"g_iters":3})");
  expectOk(a, pm_climb(a, &result), "pm_climb with the spline");
  configure(a, R"({"ffd":false})");
  expectRefused(a, pm_climb(a, nullptr), "pm_climb NULL");
}

void runSearch(PmAligner* a) {
  loadPair(a);
  configure(a, R"({"search_mode":"cloud","hho_auto":false,"hho_n":4,"hho_t":2,"hho_rel":true})");
  pm_set_pose(a, kShifted);
  PmSearchResult result{};
  expectOk(a, pm_search(a, &result), "pm_search");
  // Every seed carries its own lattice.
  configure(a, R"({"ffd":true,"ffd_grid":4})");
  expectOk(a, pm_search(a, &result), "pm_search with the spline");
  // The sweep: its correlation batches, screening and climbs, then with the spline
  // reset when its pose is applied.
  configure(a, R"({"search_mode":"sweep","sw_grid":32,"sw_nth":4,"sw_ns":1,"sw_smin":1,)"
               R"("sw_smax":1,"sw_shear":false,"sw_aniso":false,"sw_k":2,"sw_fin":1})");
  expectOk(a, pm_search(a, &result), "pm_search sweep with the spline");
  configure(a, R"({"ffd":false})");
  expectOk(a, pm_search(a, &result), "pm_search sweep");
  expectRefused(a, pm_search(a, nullptr), "pm_search NULL");
  configure(a, R"({"hho_auto":true})");
}

void runProfiling(PmAligner* a) {
  if (pm_profile(a, 1) != 1) return;  // no timestamp queries on this device
  loadPair(a);
  PmScoreResult score{};
  expectOk(a, pm_score(a, kShifted, &score), "pm_score");
  char report[8192];
  EXPECT_GT(pm_profile_report(a, report, sizeof report), 0u);
  // Timed work left for the teardown to collect.
  loadPair(a);
  EXPECT_EQ(pm_profile(a, 0), 1);
}

void runShaderChecks(PmAligner* a) {
  const std::string valid =
      "@group(0) @binding(0) var<storage, read_write> v: array<f32>;\n"
      "@compute @workgroup_size(64) fn main(@builtin(global_invocation_id) g: vec3<u32>) {\n"
      "  if (g.x < arrayLength(&v)) { v[g.x] = 2.0 * v[g.x]; }\n"
      "}\n";
  char text[256];
  EXPECT_EQ(pm_compile_wgsl(a, valid.data(), valid.size(), "main", 4, text, sizeof text), 0);
  EXPECT_GT(pm_compile_wgsl(a, valid.data(), valid.size(), "absent", 6, text, sizeof text), 0);
  EXPECT_GT(pm_compile_wgsl(a, "fn broken( {", 12, "main", 4, text, sizeof text), 0);
}

void runRefusedCalls(PmAligner* a) {
  PmScoreResult score{};
  uint32_t size[2] = {0, 0};
  pm_image_size(a, 0, size);
  if (size[0] == 0) expectRefused(a, pm_score(a, kIdentity, &score), "pm_score without images");
  const std::vector<float> tiny(16, 0.5f);
  expectRefused(a, pm_set_image(a, 0, tiny.data(), 4, 4), "pm_set_image 4x4");
  expectRefused(a, pm_configure(a, "{\"metric\":", 10), "pm_configure");
  loadPair(a);
  expectRefused(a, pm_score(a, kIdentity, nullptr), "pm_score NULL");
  expectRefused(a, pm_bench_moments(a, 3000000, 1), "pm_bench_moments 3,000,000 poses");
  std::vector<float> data(2 * 17 * 17);
  expectRefused(a, pm_fft2(a, data.data(), 17, 1, 0, 0), "pm_fft2 17");
  double milliseconds = 0;
  expectRefused(a, pm_bench_fft2(a, 8192, 1, 1, 1, &milliseconds), "pm_bench_fft2 8192");
  const std::vector<float> lattice(7, 0.0f);
  expectRefused(a, pm_set_ffd(a, lattice.data(), lattice.size()), "pm_set_ffd");
  PmShiftMapResult shift{};
  float map[4];
  expectRefused(a, pm_shift_map(a, kIdentity, 0, 64, &shift, map, 4), "pm_shift_map");
  std::vector<float> field(8);
  expectRefused(a, pm_displacement(a, field.data(), field.size()), "pm_displacement");
  // After every refusal the aligner still works.
  expectOk(a, pm_score(a, kShifted, &score), "pm_score");
}

struct KindOfWork {
  const char* name;
  void (*run)(PmAligner*);
};

const KindOfWork kKindsOfWork[] = {
    {"image_loads", runImageLoads},
    {"canvas_and_overlay", runCanvasAndOverlay},
    {"scores", runScores},
    {"spline", runSpline},
    {"moments_benchmark", runMomentsBenchmark},
    {"maps", runMaps},
    {"fft", runFft},
    {"warp_exports", runWarpExports},
    {"detection", runDetection},
    {"matching", runMatching},
    {"pos_gift_matching_and_auto", runPosGiftMatchingAndAuto},
    {"climb", runClimb},
    {"search", runSearch},
    {"profiling", runProfiling},
    {"shader_checks", runShaderChecks},
    {"refused_calls", runRefusedCalls},
};

// Runs `work` in a fresh aligner and expects the counts, once it is destroyed, to
// be where they were before it was made.
template <class Work>
void expectNoneLeft(Work&& work) {
  // An aligner made and destroyed first loads the shim that keeps the counts.
  pm_destroy(test::createHandle());
  const LiveCounts before = liveObjects();
  PmAligner* aligner = test::createHandle();
  ASSERT_NE(aligner, nullptr);
  work(aligner);
  pm_destroy(aligner);
  const LiveCounts after = liveObjects();
  EXPECT_EQ(after, before) << "left: " << leftOver(before, after);
}

class LiveObjects : public ::testing::TestWithParam<KindOfWork> {};

TEST_P(LiveObjects, NoneLeftAfterTheAlignerIsDestroyed) {
  const KindOfWork& work = GetParam();
  SCOPED_TRACE(work.name);
  expectNoneLeft(work.run);
}

INSTANTIATE_TEST_SUITE_P(EveryKindOfWork, LiveObjects, ::testing::ValuesIn(kKindsOfWork),
                         [](const ::testing::TestParamInfo<KindOfWork>& info) {
                           return std::string(info.param.name);
                         });

TEST(LiveObjectsTogether, NoneLeftAfterEveryKindInOneAligner) {
  expectNoneLeft([](PmAligner* aligner) {
    for (const KindOfWork& work : kKindsOfWork) {
      SCOPED_TRACE(work.name);
      work.run(aligner);
    }
  });
}

}  // namespace
}  // namespace pm
