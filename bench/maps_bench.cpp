// Speed of the dense maps on the machine's WebGPU device: milliseconds per map,
// the images prepared once and one warm-up call excluded, for a 256 x 256 and a
// 512 x 512 pair. Each line names the map, its grid and the per-map time; for the
// smaller pair, the GPU time of one map by pipeline follows.
// Usage: pm_bench_maps_bench [repetitions]
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"

using namespace pm::bench;

namespace {

// Milliseconds per call of `map` over `reps` calls after one warm-up; -1 on failure.
double timePerCall(uint32_t reps, const std::function<int32_t()>& map) {
  if (map() != 0) return -1;
  const Stopwatch watch;
  for (uint32_t i = 0; i < reps; ++i) {
    if (map() != 0) return -1;
  }
  return watch.milliseconds() / reps;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t reps = repetitions(argc, argv, 5);
  PmAligner* aligner = createAligner();
  if (!aligner) return 1;
  printDevice(aligner, std::to_string(reps) + " repetitions after one warm-up");
  if (!configure(aligner, R"({"half":false,"metric":"smi","exact":true,"calibrated":true,)"
                          R"("map_res":0})")) {
    pm_destroy(aligner);
    return 1;
  }

  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  int status = 0;
  for (uint32_t side : {256u, 512u}) {
    if (!loadBlobPair(aligner, side, 0.05, 3, -2)) {
      status = 1;
      continue;
    }
    PmShiftMapResult shift{};
    PmRsMapResult rs{};
    struct Case {
      const char* name;
      const char* settings;
      std::function<int32_t()> run;
      bool roto;
    } cases[] = {
        {"shift map, settings grid", R"({"metric":"smi"})",
         [&] { return pm_shift_map_set(aligner, identity, &shift, nullptr, 0); }, false},
        {"shift map, size 1024", R"({"metric":"smi"})",
         [&] { return pm_shift_map(aligner, identity, 3, 0, &shift, nullptr, 0); }, false},
        {"shift map, global", R"({"metric":"smi"})",
         [&] { return pm_shift_map(aligner, identity, 0, 0, &shift, nullptr, 0); }, false},
        {"ncc map", R"({"metric":"ncc"})",
         [&] { return pm_shift_map_set(aligner, identity, &shift, nullptr, 0); }, false},
        {"roto-scale map", R"({"metric":"smi"})",
         [&] { return pm_rs_map(aligner, identity, nullptr, 0, &rs, nullptr, nullptr, nullptr); },
         true},
        {"roto-scale map, symmetric", R"({"metric":"smi"})",
         [&] { return pm_rs_map(aligner, identity, nullptr, 1, &rs, nullptr, nullptr, nullptr); },
         true},
    };
    for (const Case& c : cases) {
      if (!configure(aligner, c.settings)) {
        status = 1;
        continue;
      }
      const double ms = timePerCall(reps, c.run);
      if (ms < 0) {
        std::printf("%3u x %-3u %-26s failed: %s\n", side, side, c.name, errorText(aligner).c_str());
        status = 1;
        continue;
      }
      const uint32_t gridW = c.roto ? rs.n : shift.map_w;
      const uint32_t gridH = c.roto ? rs.n : shift.map_h;
      std::printf("%3u x %-3u %-26s grid %4u x %-4u %9.2f ms/map\n", side, side, c.name, gridW,
                  gridH, ms);
      if (side == 256) {
        std::printf("%3u x %-3u %-26s GPU time of one map by pipeline:\n%s", side, side, c.name,
                    profileOfOneCall(aligner, c.run).c_str());
      }
    }
  }
  pm_destroy(aligner);
  return status;
}
