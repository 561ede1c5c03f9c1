// Bad input to the map exports: an error text, nothing written to the result or
// past the caller's arrays.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "fixture.h"
#include "score/pair_table.h"

namespace pm::test {
namespace {

// A quiet NaN, used to build a pose that is not finite.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
// A 5,000-pixel translation moves the moving image entirely off the 32-pixel fixed one, so the
// exports must answer NoOverlap.
const double kFarAway[9] = {1, 0, 5000, 0, 1, 0, 0, 0, 1};
// Rows one and two are equal, so the determinant is zero; the tests expect NoOverlap for it, not
// InvalidArgument.
const double kSingular[9] = {1, 1, 0, 1, 1, 0, 0, 0, 1};
// A NaN translation, which the tests expect to be refused as InvalidArgument.
const double kNotFinite[9] = {1, 0, kNan, 0, 1, 0, 0, 0, 1};

// One export called with a pose and an output record that may be NULL; returns
// what it returns.
using MapCall = std::function<int32_t(PmAligner*, const double*, bool withOut)>;

// settings are applied over the base settings, op is the prefix the error text must carry, and
// call runs the export.
struct ExportCase {
  const char* name;
  const char* settings;
  const char* op;
  MapCall call;
};

int32_t callShiftMap(PmAligner* h, const double* pose, bool withOut) {
  // No map array and capacity 0, so only the result record can be written; the wrapper checks that
  // a failing call leaves it untouched.
  return keepsResultOnFailure<PmShiftMapResult>(withOut, [&](PmShiftMapResult* out) {
    return pm_shift_map(h, pose, 1, 64, out, nullptr, 0);
  });
}

int32_t callShiftMapSet(PmAligner* h, const double* pose, bool withOut) {
  return keepsResultOnFailure<PmShiftMapResult>(
      withOut, [&](PmShiftMapResult* out) { return pm_shift_map_set(h, pose, out, nullptr, 0); });
}

// No centre and no output arrays; symmetric is passed through as given.
int32_t callRsMap(PmAligner* h, const double* pose, bool withOut, uint32_t symmetric) {
  return keepsResultOnFailure<PmRsMapResult>(withOut, [&](PmRsMapResult* out) {
    return pm_rs_map(h, pose, nullptr, symmetric, out, nullptr, nullptr, nullptr);
  });
}

// Both shift-map exports report errors as shift_map, so the two entries that use pm_shift_map_set
// share that prefix.
const ExportCase kExports[] = {
    {"shift_map", "{}", "shift_map", callShiftMap},
    {"shift_map_set", R"({"map_res":64})", "shift_map", callShiftMapSet},
    {"shift_map_set_ncc", R"({"metric":"ncc"})", "shift_map", callShiftMapSet},
    {"rs_map", R"({"map_res":64})", "rs_map",
     [](PmAligner* h, const double* p, bool o) { return callRsMap(h, p, o, 0); }},
    {"rs_map_symmetric", R"({"map_res":64})", "rs_map",
     [](PmAligner* h, const double* p, bool o) { return callRsMap(h, p, o, 1); }},
};

class MapExportErrors : public testing::TestWithParam<ExportCase> {};

TEST_P(MapExportErrors, RefuseBadPosesAndMissingResults) {
  const ExportCase& c = GetParam();
  PmAligner* handle = sharedHandle();
  // Resetting to the base settings first keeps options set by earlier tests on the shared handle
  // from leaking in.
  useSettings(handle, c.settings);
  const Pattern pattern(29, 32);
  // The moving image is the pattern shifted by one pixel in x, so the pair overlaps at the
  // identity pose.
  loadPair(handle, sampleShifted(pattern, 32, 32, 1, 0), sampleShifted(pattern, 32, 32, 0, 0));
  const std::string op = c.op;
  const struct {
    const char* name;
    const double* pose;
    bool withOut;
    const char* error;
  } inputs[] = {
      {"no_pose", nullptr, true, "InvalidArgument"},
      {"pose_not_finite", kNotFinite, true, "InvalidArgument"},
      {"no_result", kIdentity, false, "InvalidArgument"},
      {"far_away", kFarAway, true, "NoOverlap"},
      {"singular", kSingular, true, "NoOverlap"},
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.name);
    // Every bad input must return -1 and leave the text op: Name, e.g. rs_map: NoOverlap for the
    // far-away pose.
    EXPECT_EQ(c.call(handle, input.pose, input.withOut), -1);
    EXPECT_EQ(takeError(handle), op + ": " + input.error);
  }
  // And the good call still works afterwards.
  EXPECT_EQ(c.call(handle, kIdentity, true), 0) << takeError(handle);
}

INSTANTIATE_TEST_SUITE_P(Table, MapExportErrors, testing::ValuesIn(kExports),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MapExports, CapacityBelowTheMapWritesNothing) {
  // One pair serves all three cases; only the settings change between them.
  PmAligner* handle = sharedHandle();
  const Pattern pattern(31, 32);
  loadPair(handle, sampleShifted(pattern, 32, 32, 2, 0), sampleShifted(pattern, 32, 32, 0, 0));
  const struct {
    const char* name;
    const char* settings;
    bool set;           // pm_shift_map_set, else pm_shift_map of side 64
    uint64_t cells;     // the map's cells on this pair
  } cases[] = {
      {"shift_map", "{}", false, 64 * 64},
      {"shift_map_set_auto", R"({"map_res":0})", true, 128 * 128},
      {"shift_map_set_ncc", R"({"metric":"ncc"})", true, 64 * 64},
  };
  // Cells still holding the sentinel afterwards were never written.
  const float sentinel = -7.0f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useSettings(handle, c.settings);
    const auto call = [&](float* map, uint64_t capacity, PmShiftMapResult* out) {
      return c.set ? pm_shift_map_set(handle, kIdentity, out, map, capacity)
                   : pm_shift_map(handle, kIdentity, 0, 64, out, map, capacity);
    };
    // Sixteen spare floats past the map reveal any write beyond the granted capacity.
    std::vector<float> map(c.cells + 16, sentinel);
    PmShiftMapResult out;
    // The 0xCD fill shows whether a refused call touched the result record, checked through map_w
    // below.
    std::memset(&out, 0xCD, sizeof out);
    // One cell short, e.g. 4,095 for the 64 x 64 map, must be refused before anything is written.
    EXPECT_EQ(call(map.data(), c.cells - 1, &out), -1);
    EXPECT_EQ(takeError(handle), "shift_map: MapTooSmall");
    // Not a single float of the array, spare ones included, may have changed.
    EXPECT_EQ(std::count(map.begin(), map.end(), sentinel), ptrdiff_t(map.size()));
    EXPECT_EQ(out.map_w, 0xCDCDCDCDu);
    // Exactly enough: the map and nothing past it.
    ASSERT_EQ(call(map.data(), c.cells, &out), 0) << takeError(handle);
    EXPECT_EQ(uint64_t(out.map_w) * out.map_h, c.cells);
    // With exactly the map's capacity the 16 spare floats must still hold the sentinel.
    EXPECT_EQ(std::count(map.begin() + c.cells, map.end(), sentinel), 16);
    // peak_index points into the written map and the value there is the reported peak.
    EXPECT_EQ(map[out.peak_index], float(out.peak));
    // No array: the capacity does not matter.
    EXPECT_EQ(call(nullptr, 0, &out), 0) << takeError(handle);
  }
}

// A first call without arrays learns the side n, then three arrays of n² plus 16 spare floats are
// passed.
TEST(MapExports, RsMapWritesNSquaredFloatsAtMost) {
  PmAligner* handle = sharedHandle();
  useSettings(handle, R"({"map_res":64})");
  const Pattern pattern(37, 32);
  loadPair(handle, sampleShifted(pattern, 32, 32, 0, 1), sampleShifted(pattern, 32, 32, 0, 0));
  PmRsMapResult r;
  ASSERT_EQ(pm_rs_map(handle, kIdentity, nullptr, 1, &r, nullptr, nullptr, nullptr), 0)
      << takeError(handle);
  const size_t cells = size_t(r.n) * r.n;
  const float sentinel = -7.0f;
  std::vector<float> arrays[3];
  for (auto& a : arrays) a.assign(cells + 16, sentinel);
  ASSERT_EQ(pm_rs_map(handle, kIdentity, nullptr, 1, &r, arrays[0].data(), arrays[1].data(),
                      arrays[2].data()),
            0)
      << takeError(handle);
  for (const auto& a : arrays) {
    EXPECT_EQ(std::count(a.begin() + cells, a.end(), sentinel), 16);
    // Each array must have at least one cell written inside its n² floats.
    EXPECT_LT(std::count(a.begin(), a.begin() + cells, sentinel), ptrdiff_t(cells));
  }
  // A NaN in the centre's x must be refused as InvalidArgument.
  const double centre[2] = {kNan, 3};
  EXPECT_EQ(pm_rs_map(handle, kIdentity, centre, 0, &r, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(takeError(handle), "rs_map: InvalidArgument");
}

// An aligner of its own: without images every map refuses; on a device with 512
// bytes of workgroup storage (lines of 64 complex values, a longest usable FFT of
// 32) the automatic grids of at least 128 cannot be planned, while requested sizes
// are capped to the device and run.
TEST(MapExports, NoImagesAndGridsThatCannotBePlanned) {
  // A handle of its own, since this test lowers the device limits and must not leave them on the
  // shared one; it is destroyed at the end.
  PmAligner* handle = createHandle();
  ASSERT_NE(handle, nullptr);
  useSettings(handle);
  PmShiftMapResult s;
  PmRsMapResult r;
  // No images are loaded yet, so every map export must fail with NoImages.
  EXPECT_EQ(pm_shift_map(handle, kIdentity, 0, 0, &s, nullptr, 0), -1);
  EXPECT_EQ(takeError(handle), "shift_map: NoImages");
  EXPECT_EQ(pm_shift_map_set(handle, kIdentity, &s, nullptr, 0), -1);
  EXPECT_EQ(takeError(handle), "shift_map: NoImages");
  EXPECT_EQ(pm_rs_map(handle, kIdentity, nullptr, 0, &r, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(takeError(handle), "rs_map: NoImages");

  const Pattern pattern(41, 32);
  loadPair(handle, sampleShifted(pattern, 32, 32, 1, 1), sampleShifted(pattern, 32, 32, 0, 0));
  // The handle is the aligner object itself, which lets the test overwrite its device limits
  // directly.
  Aligner& aligner = *reinterpret_cast<Aligner*>(handle);
  // 512 bytes of workgroup storage must give a longest FFT of 32, which the assertion below
  // checks.
  aligner.gpu.maxComputeWorkgroupStorageSize = 512;
  aligner.smi.maxFftLength = largestFftLength(512);
  ASSERT_EQ(aligner.smi.maxFftLength, 32u);

  // The automatic grids need at least 128, which cannot be planned with a longest FFT of 32.
  EXPECT_EQ(pm_shift_map_set(handle, kIdentity, &s, nullptr, 0), -1);
  EXPECT_EQ(takeError(handle), "shift_map: FftTooLong");
  for (uint32_t symmetric : {0u, 1u}) {
    EXPECT_EQ(pm_rs_map(handle, kIdentity, nullptr, symmetric, &r, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(takeError(handle), "rs_map: FftTooLong");
  }
  // Size 0 here is capped to the device's 32, giving 16 cells across.
  ASSERT_EQ(pm_shift_map(handle, kIdentity, 0, 0, &s, nullptr, 0), 0) << takeError(handle);
  EXPECT_EQ(s.map_w, 32u);
  EXPECT_EQ(s.cells_x, 16u);
  // A requested side of 64 is likewise capped to 32 for the roto-scale map.
  configure(handle, R"({"map_res":64})");
  ASSERT_EQ(pm_rs_map(handle, kIdentity, nullptr, 1, &r, nullptr, nullptr, nullptr), 0)
      << takeError(handle);
  EXPECT_EQ(r.n, 32u);
  // The NCC map is also capped to the 32 the device allows.
  configure(handle, R"({"metric":"ncc"})");
  ASSERT_EQ(pm_shift_map_set(handle, kIdentity, &s, nullptr, 0), 0) << takeError(handle);
  EXPECT_EQ(s.map_w, 32u);
  // Releases the private aligner and the device limits set on it.
  pm_destroy(handle);
}

}  // namespace
}  // namespace pm::test
