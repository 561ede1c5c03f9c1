// Speed of image loading and preparation and of the overlay on the machine's
// WebGPU device: milliseconds per call (median of the repetitions, pipelines
// built beforehand) for a few image sizes and preparation settings, in f16 and
// f32 texels. A load is timed until its prepared image is read back, so that the
// GPU work it submitted is included. Raw 16-bit counts are loaded as they are
// (mapped onto [0, 1] by the load) next to the same image in [0, 1].
// Usage: pm_bench_image_prepare [repetitions]
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"

using namespace pm::bench;

int main(int argc, char** argv) {
  const uint32_t reps = repetitions(argc, argv, 5);
  PmAligner* aligner = createAligner();
  if (!aligner) return 1;
  printDevice(aligner, "median of " + std::to_string(reps) + " repetitions");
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
      const std::vector<float> image = wavePattern(side, side, 0.0);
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
      // Raw 16-bit counts are mapped onto [0, 1] on the host before the upload.
      std::vector<float> counts(image);
      for (float& v : counts) v = std::round(v * 65535.0f);
      configure(aligner, shapes[0].json);
      auto loadCounts = [&] {
        return pm_set_image(aligner, 0, counts.data(), side, side) == 0 &&
               pm_work_image(aligner, 0, work.data(), work.size()) == 0;
      };
      const double countsMs = medianMilliseconds(reps, loadCounts);
      if (countsMs < 0) status = 1;
      std::printf("load %-26s %s %4ux%-4u %9.2f ms\n", "16-bit counts", precision, side, side,
                  countsMs);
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
