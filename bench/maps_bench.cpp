// Speed of the dense maps on the machine's WebGPU device: milliseconds per map,
// the images prepared once and one warm-up call excluded, for a 256 x 256 and a
// 512 x 512 pair. Each line names the map, its grid and the per-map time.
// Usage: pm_bench_maps_bench [repetitions]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "pelmor.h"

namespace {

// A smooth field of random blobs, the moving image turned slightly and shifted.
std::vector<float> blobImage(uint32_t side, double turn, double dx, double dy) {
  std::mt19937 random(12345);
  std::uniform_real_distribution<double> place(-0.2 * side, 1.2 * side);
  std::uniform_real_distribution<double> size(0.02 * side, 0.08 * side);
  std::uniform_real_distribution<double> amplitude(-0.5, 0.5);
  struct Blob {
    double x, y, s, a;
  };
  std::vector<Blob> blobs(300);
  for (Blob& b : blobs) b = {place(random), place(random), size(random), amplitude(random)};
  std::vector<float> image(size_t(side) * side);
  const double c = 0.5 * side, ct = std::cos(turn), st = std::sin(turn);
  for (uint32_t y = 0; y < side; ++y) {
    for (uint32_t x = 0; x < side; ++x) {
      const double px = c + ct * (x - c) - st * (y - c) + dx;
      const double py = c + st * (x - c) + ct * (y - c) + dy;
      double v = 0.5;
      for (const Blob& b : blobs) {
        v += b.a * std::exp(-((px - b.x) * (px - b.x) + (py - b.y) * (py - b.y)) / (2 * b.s * b.s));
      }
      image[size_t(y) * side + x] = float(v);
    }
  }
  return image;
}

std::string errorText(PmAligner* aligner) {
  char text[1024];
  const uint64_t length = pm_error(aligner, text, sizeof text);
  return std::string(text, length);
}

bool configure(PmAligner* aligner, const std::string& json) {
  if (pm_configure(aligner, json.data(), json.size()) == 0) return true;
  std::printf("configure %s failed: %s\n", json.c_str(), errorText(aligner).c_str());
  return false;
}

// Milliseconds per call of `map` over `reps` calls after one warm-up; -1 on failure.
double timePerCall(PmAligner* aligner, uint32_t reps, const std::function<int32_t()>& map) {
  if (map() != 0) return -1;
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < reps; ++i) {
    if (map() != 0) return -1;
  }
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  (void)aligner;
  return elapsed.count() / std::max(reps, 1u);
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t reps = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 5;
  if (!std::getenv("XDG_RUNTIME_DIR")) {
    // Mesa wants a private runtime folder.
    const std::string folder = "/tmp/pelmor-runtime-" + std::to_string(getuid());
    mkdir(folder.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  }
  PmAligner* aligner = pm_create(PELMOR_BUILD_DIR);
  if (!aligner) {
    char text[512];
    const uint64_t length = pm_create_error(text, sizeof text);
    std::fprintf(stderr, "pm_create: %.*s\n", static_cast<int>(length), text);
    return 1;
  }
  char adapter[256];
  const uint64_t adapterLength = pm_adapter(aligner, adapter, sizeof adapter);
  std::printf("device %.*s, %u repetitions after one warm-up\n", static_cast<int>(adapterLength),
              adapter, reps);
  if (!configure(aligner, R"({"half":false,"metric":"smi","exact":true,"calibrated":true,)"
                          R"("map_res":0})")) {
    return 1;
  }

  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  int status = 0;
  for (uint32_t side : {256u, 512u}) {
    const std::vector<float> moving = blobImage(side, 0.05, 3, -2);
    const std::vector<float> fixed = blobImage(side, 0.0, 0, 0);
    if (pm_set_image_gray(aligner, 0, moving.data(), side, side, 1) != 0 ||
        pm_set_image_gray(aligner, 1, fixed.data(), side, side, 1) != 0) {
      std::printf("%u x %u: images failed: %s\n", side, side, errorText(aligner).c_str());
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
      const double ms = timePerCall(aligner, reps, c.run);
      if (ms < 0) {
        std::printf("%3u x %-3u %-26s failed: %s\n", side, side, c.name, errorText(aligner).c_str());
        status = 1;
        continue;
      }
      const uint32_t gridW = c.roto ? rs.n : shift.map_w;
      const uint32_t gridH = c.roto ? rs.n : shift.map_h;
      std::printf("%3u x %-3u %-26s grid %4u x %-4u %9.2f ms/map\n", side, side, c.name, gridW,
                  gridH, ms);
    }
  }
  pm_destroy(aligner);
  return status;
}
