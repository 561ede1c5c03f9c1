// Speed of image loading and preparation and of the overlay on the machine's
// WebGPU device: milliseconds per call (median of the repetitions, pipelines
// built beforehand) for a few image sizes and preparation settings, in f16 and
// f32 texels. A load is timed until its prepared image is read back, so that the
// GPU work it submitted is included.
// Usage: pm_bench_image_prepare [repetitions]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pelmor.h"

namespace {

std::vector<float> texture(uint32_t w, uint32_t h) {
  std::vector<float> image(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      image[size_t(y) * w + x] =
          float(0.5 + 0.3 * std::sin(0.07 * x) * std::cos(0.05 * y) + 0.1 * std::sin(0.9 * (x + y)));
    }
  }
  return image;
}

template <class Call>
double medianMilliseconds(uint32_t reps, Call&& call) {
  std::vector<double> times;
  for (uint32_t r = 0; r < reps; ++r) {
    const auto start = std::chrono::steady_clock::now();
    if (!call()) return -1;
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                        .count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

bool configure(PmAligner* aligner, const std::string& json) {
  return pm_configure(aligner, json.data(), json.size()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t reps = argc > 1 ? uint32_t(std::max(1, std::atoi(argv[1]))) : 5;
  if (!std::getenv("XDG_RUNTIME_DIR")) {
    const std::string folder = "/tmp/pelmor-runtime-" + std::to_string(getuid());
    mkdir(folder.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  }
  PmAligner* aligner = pm_create(PELMOR_BUILD_DIR);
  if (!aligner) {
    char text[512];
    const uint64_t length = pm_create_error(text, sizeof text);
    std::fprintf(stderr, "pm_create: %.*s\n", int(length), text);
    return 1;
  }
  struct Shape {
    const char* name;
    const char* json;
  } shapes[] = {
      {"as loaded", R"({"clahe":false,"band":false,"invert":false})"},
      {"clahe", R"({"clahe":true,"band":false,"invert":false})"},
      {"clahe+band", R"({"clahe":true,"band":true,"invert":false})"},
      {"clahe+band+invert", R"({"clahe":true,"band":true,"invert":true})"},
  };
  int status = 0;
  for (const char* precision : {"f16", "f32"}) {
    configure(aligner, std::string("{\"half\":") + (precision[1] == '1' ? "true}" : "false}"));
    for (uint32_t side : {256u, 1024u}) {
      const std::vector<float> image = texture(side, side);
      std::vector<float> work(image.size());
      pm_set_image_gray(aligner, 1, image.data(), side, side, 1);
      for (const Shape& shape : shapes) {
        configure(aligner, shape.json);
        auto load = [&] {
          return pm_set_image_gray(aligner, 0, image.data(), side, side, 1) == 0 &&
                 pm_work_image(aligner, 0, work.data(), work.size()) == 0;
        };
        load();  // builds the pipelines and buffers
        const double ms = medianMilliseconds(reps, load);
        if (ms < 0) status = 1;
        std::printf("load+prepare %-18s %s %4ux%-4u %9.2f ms\n", shape.name, precision, side, side,
                    ms);
      }
      const double pose[9] = {0.98, 0.05, 3.5, -0.04, 1.01, -2.0, 0, 0, 1};
      PmCanvasGeometry g;
      pm_canvas(aligner, pose, 0, &g);
      std::vector<float> warped(size_t(g.width) * g.height), pasted(warped.size());
      auto draw = [&] {
        return pm_overlay(aligner, pose, 0, &g, warped.data(), pasted.data(), warped.size()) == 0;
      };
      draw();
      const double ms = medianMilliseconds(reps, draw);
      if (ms < 0) status = 1;
      std::printf("overlay %-23s %s %4ux%-4u %9.2f ms\n", "homography", precision, g.width,
                  g.height, ms);
    }
  }
  pm_destroy(aligner);
  return status;
}
