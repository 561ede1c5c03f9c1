// Every export of the C interface, called with a NULL handle or NULL pointers where
// none are allowed: a failure value (and, with a handle, an error text), never a
// crash.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pelmor.h"
#include "support/device.h"

namespace pm {
namespace {

// Each export is expected to return its failure value for a null handle. That value is 0 for the
// readers that return a length and -1 for the rest. The output buffers are valid, so only the
// missing handle is tested.
TEST(NullHandle, EveryExportFailsQuietly) {
  PmAligner* none = nullptr;
  char text[64];
  double pose[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  float values[64] = {};
  uint32_t four[4] = {};
  struct Case {
    const char* name;
    std::function<int64_t()> call;
    int64_t failure;
  };
  // The lambdas capture the buffers by reference, so each call writes into this test's arrays. For
  // pm_set_image_rgba, the 64 floats give 256 bytes, enough for the 4×4·4 bytes requested.
  const std::vector<Case> cases = {
      {"pm_error", [&] { return int64_t(pm_error(none, text, sizeof text)); }, 0},
      {"pm_adapter", [&] { return int64_t(pm_adapter(none, text, sizeof text)); }, 0},
      {"pm_profile", [&] { return int64_t(pm_profile(none, 1)); }, 0},
      {"pm_profile_report", [&] { return int64_t(pm_profile_report(none, text, sizeof text)); }, 0},
      {"pm_compile_wgsl", [&] { return int64_t(pm_compile_wgsl(none, "x", 1, "m", 1, text, 8)); }, -1},
      {"pm_settings", [&] { return int64_t(pm_settings(none, text, sizeof text)); }, 0},
      {"pm_configure", [&] { return int64_t(pm_configure(none, "{}", 2)); }, -1},
      {"pm_get_ffd", [&] { return int64_t(pm_get_ffd(none, values, 64)); }, 0},
      {"pm_set_ffd", [&] { return int64_t(pm_set_ffd(none, values, 32)); }, -1},
      {"pm_events", [&] { return int64_t(pm_events(none, text, sizeof text)); }, 0},
      {"pm_set_image", [&] { return int64_t(pm_set_image(none, 0, values, 8, 8)); }, -1},
      {"pm_set_image_gray", [&] { return int64_t(pm_set_image_gray(none, 0, values, 8, 8, 1)); }, -1},
      {"pm_set_image_rgba",
       [&] { return int64_t(pm_set_image_rgba(none, 0, reinterpret_cast<uint8_t*>(values), 4, 4)); },
       -1},
      {"pm_work_image", [&] { return int64_t(pm_work_image(none, 0, values, 64)); }, -1},
      {"pm_canvas", [&] { PmCanvasGeometry g; return int64_t(pm_canvas(none, pose, 0, &g)); }, -1},
      {"pm_overlay",
       [&] { PmCanvasGeometry g; return int64_t(pm_overlay(none, pose, 0, &g, values, values, 64)); },
       -1},
      {"pm_score", [&] { PmScoreResult r; return int64_t(pm_score(none, pose, &r)); }, -1},
      {"pm_gradient", [&] { PmGradientResult r; return int64_t(pm_gradient(none, pose, 1, &r)); }, -1},
      {"pm_ffd_gradient",
       [&] { double s, g[32]; return int64_t(pm_ffd_gradient(none, pose, &s, g, 32)); }, -1},
      {"pm_moments", [&] { double m[45]; return int64_t(pm_moments(none, pose, m)); }, -1},
      {"pm_features", [&] { return int64_t(pm_features(none, 0, values, 64)); }, -1},
      {"pm_tile_heat",
       [&] { double mean; return int64_t(pm_tile_heat(none, pose, 2, 1, &mean, values, values, 4)); },
       -1},
      {"pm_bench_moments", [&] { return int64_t(pm_bench_moments(none, 1, 1)); }, -1},
      {"pm_fft2", [&] { return int64_t(pm_fft2(none, values, 4, 1, 0, 0)); }, -1},
      {"pm_bench_fft2", [&] { double ms; return int64_t(pm_bench_fft2(none, 4, 1, 1, 0, &ms)); }, -1},
      {"pm_shift_map",
       [&] { PmShiftMapResult r; return int64_t(pm_shift_map(none, pose, 0, 0, &r, values, 64)); }, -1},
      {"pm_shift_map_set",
       [&] { PmShiftMapResult r; return int64_t(pm_shift_map_set(none, pose, &r, values, 64)); }, -1},
      {"pm_rs_map",
       [&] { PmRsMapResult r; return int64_t(pm_rs_map(none, pose, nullptr, 0, &r, nullptr, nullptr, nullptr)); },
       -1},
      {"pm_climb", [&] { PmClimbResult r; return int64_t(pm_climb(none, &r)); }, -1},
      {"pm_search", [&] { PmSearchResult r; return int64_t(pm_search(none, &r)); }, -1},
      {"pm_detect", [&] { PmDetectResult r; return int64_t(pm_detect(none, &r)); }, -1},
      {"pm_keypoints", [&] { PmKp k[2]; return int64_t(pm_keypoints(none, 0, k, 2)); }, -1},
      {"pm_keypoint_frames",
       [&] { PmKeypointFrame f[2]; return int64_t(pm_keypoint_frames(none, 0, f, 2)); }, -1},
      {"pm_pg_descriptors", [&] { return int64_t(pm_pg_descriptors(none, 0, values, 64)); }, -1},
      {"pm_pg_maps", [&] { return int64_t(pm_pg_maps(none, 0, values, 64)); }, -1},
      {"pm_pg_info", [&] { double info[5]; return int64_t(pm_pg_info(none, info)); }, -1},
      {"pm_match", [&] { PmMatchResult r; return int64_t(pm_match(none, &r)); }, -1},
      {"pm_matches", [&] { uint32_t m[2]; return int64_t(pm_matches(none, m, 2)); }, -1},
      {"pm_match_scores", [&] { return int64_t(pm_match_scores(none, values, 2)); }, -1},
      {"pm_fit_check", [&] { return int64_t(pm_fit_check(none, pose)); }, -1},
      {"pm_displacement", [&] { return int64_t(pm_displacement(none, values, 64)); }, -1},
      {"pm_export_warp", [&] { return int64_t(pm_export_warp(none, "a", 1, nullptr, 0)); }, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.failure) << c.name;
  // The exports without a result must simply do nothing.
  pm_get_pose(none, pose);
  pm_set_pose(none, pose);
  pm_cancel(none);
  pm_image_size(none, 0, four);
  pm_swap(none);
  pm_gpu_counts(none, four);
  pm_destroy(none);
  pm_result_sizes(nullptr);
  // pm_create_error takes no handle and returns 0 when given a null buffer.
  EXPECT_EQ(pm_create_error(nullptr, 100), 0u);
}

// Each call passes a valid handle but a null pointer that the call requires. It must return -1 and
// leave an error text starting with the export's name.
TEST(NullPointers, ExportsWithAHandleFailWithAText) {
  PmAligner* handle = test::sharedHandle();
  ASSERT_NE(handle, nullptr);
  double pose[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  float values[64] = {};
  struct Case {
    const char* name;
    std::function<int64_t()> call;
  };
  const std::vector<Case> cases = {
      {"configure", [&] { return int64_t(pm_configure(handle, nullptr, 5)); }},
      {"set_ffd", [&] { return int64_t(pm_set_ffd(handle, nullptr, 32)); }},
      {"set_image", [&] { return int64_t(pm_set_image(handle, 0, nullptr, 8, 8)); }},
      {"set_image_gray", [&] { return int64_t(pm_set_image_gray(handle, 1, nullptr, 8, 8, 1)); }},
      {"set_image_rgba", [&] { return int64_t(pm_set_image_rgba(handle, 0, nullptr, 8, 8)); }},
      {"canvas", [&] { return int64_t(pm_canvas(handle, pose, 0, nullptr)); }},
      {"score", [&] { return int64_t(pm_score(handle, nullptr, nullptr)); }},
      {"gradient", [&] { return int64_t(pm_gradient(handle, pose, 1, nullptr)); }},
      {"moments", [&] { return int64_t(pm_moments(handle, nullptr, nullptr)); }},
      {"fft2", [&] { return int64_t(pm_fft2(handle, nullptr, 4, 1, 0, 0)); }},
      {"bench_fft2", [&] { return int64_t(pm_bench_fft2(handle, 4, 1, 1, 0, nullptr)); }},
      {"shift_map", [&] { return int64_t(pm_shift_map(handle, pose, 0, 0, nullptr, values, 64)); }},
      {"rs_map",
       [&] { return int64_t(pm_rs_map(handle, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr)); }},
      {"climb", [&] { return int64_t(pm_climb(handle, nullptr)); }},
      {"search", [&] { return int64_t(pm_search(handle, nullptr)); }},
      {"fit_check", [&] { return int64_t(pm_fit_check(handle, nullptr)); }},
      {"detect", [&] { return int64_t(pm_detect(handle, nullptr)); }},
      {"keypoints", [&] { return int64_t(pm_keypoints(handle, 0, nullptr, 4)); }},
      {"keypoint_frames", [&] { return int64_t(pm_keypoint_frames(handle, 1, nullptr, 4)); }},
      {"pg_descriptors", [&] { return int64_t(pm_pg_descriptors(handle, 0, nullptr, 4)); }},
      {"pg_maps", [&] { return int64_t(pm_pg_maps(handle, 1, nullptr, 4)); }},
      {"pg_info", [&] { return int64_t(pm_pg_info(handle, nullptr)); }},
      {"match", [&] { return int64_t(pm_match(handle, nullptr)); }},
      {"matches", [&] { return int64_t(pm_matches(handle, nullptr, 4)); }},
      {"match_scores", [&] { return int64_t(pm_match_scores(handle, nullptr, 4)); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), -1) << c.name;
    const std::string error = test::takeError(handle);
    // rfind with a start of 0 only matches at the beginning, so this checks the text's prefix.
    EXPECT_EQ(error.rfind(std::string(c.name) + ": ", 0), 0u) << c.name << " gave \"" << error << "\"";
  }
  // Readers with a NULL buffer count it as no room.
  EXPECT_EQ(pm_error(handle, nullptr, 100), 0u);
  // With a null buffer, pm_settings still returns a nonzero value, while the error, events and
  // adapter readers return 0.
  EXPECT_GT(pm_settings(handle, nullptr, 100), 0u);
  EXPECT_EQ(pm_events(handle, nullptr, 100), 0u);
  EXPECT_EQ(pm_adapter(handle, nullptr, 100), 0u);
  pm_get_pose(handle, nullptr);
  pm_set_pose(handle, nullptr);
  (void)test::takeError(handle);
  // Null outputs for the size and count readers must be ignored without touching memory.
  pm_image_size(handle, 0, nullptr);
  pm_gpu_counts(handle, nullptr);
}

}  // namespace
}  // namespace pm
