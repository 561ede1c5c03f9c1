/* The library's main job, as far as it goes: create an aligner on the WebGPU
 * device, show what it runs on and how it is configured, check a compute kernel,
 * load a moving and a fixed image, register them (the best translation the
 * shift map finds, then the climb), score the result and export the warp, and
 * destroy it.
 * Usage: pelmor_demo [folder holding libwgpu_native.so] [moving.pgm fixed.pgm] */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pelmor.h"

static const char kKernel[] =
    "@group(0) @binding(0) var<storage, read_write> values: array<f32>;\n"
    "@compute @workgroup_size(64) fn main(@builtin(global_invocation_id) id: vec3<u32>) {\n"
    "  if (id.x < arrayLength(&values)) { values[id.x] = values[id.x] * 2.0; }\n"
    "}\n";

/* Prints the aligner's error text after `what` failed; returns 1. */
static int report(PmAligner* aligner, const char* what) {
  char text[1024];
  uint64_t n = pm_error(aligner, text, sizeof text);
  fprintf(stderr, "%s: %.*s\n", what, (int)n, text);
  return 1;
}

/* Reads an 8-bit binary PGM ("P5") as gray values in [0, 1]; NULL on failure. */
static float* read_pgm(const char* path, uint32_t* width, uint32_t* height) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  unsigned w = 0, h = 0, maxval = 0;
  float* pixels = NULL;
  if (fscanf(f, "P5 %u %u %u", &w, &h, &maxval) == 3 && fgetc(f) != EOF && maxval > 0 &&
      maxval < 256 && w > 0 && h > 0 && w <= 65536 && h <= 65536) {
    size_t n = (size_t)w * h;
    unsigned char* bytes = malloc(n);
    pixels = malloc(n * sizeof *pixels);
    if (bytes && pixels && fread(bytes, 1, n, f) == n) {
      for (size_t i = 0; i < n; ++i) pixels[i] = (float)bytes[i] / (float)maxval;
      *width = w;
      *height = h;
    } else {
      free(pixels);
      pixels = NULL;
    }
    free(bytes);
  }
  fclose(f);
  return pixels;
}

/* Loads both images (side 0 moving, side 1 fixed) and prints their sizes and the
 * canvas of the identity pose. */
static int load_images(PmAligner* aligner, const char* moving, const char* fixed) {
  const char* paths[2] = {moving, fixed};
  for (uint32_t side = 0; side < 2; ++side) {
    uint32_t w = 0, h = 0;
    float* pixels = read_pgm(paths[side], &w, &h);
    if (!pixels) {
      fprintf(stderr, "cannot read %s\n", paths[side]);
      return 1;
    }
    int32_t loaded = pm_set_image_gray(aligner, side, pixels, w, h, 1);
    free(pixels);
    if (loaded != 0) return report(aligner, paths[side]);
    uint32_t size[2];
    pm_image_size(aligner, side, size);
    printf("%s image: %u x %u\n", side == 0 ? "moving" : "fixed", size[0], size[1]);
  }
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  PmCanvasGeometry canvas;
  if (pm_canvas(aligner, identity, 0, &canvas) != 0) return report(aligner, "canvas");
  printf("canvas of the identity pose: %u x %u at origin (%d, %d)\n", canvas.width,
         canvas.height, canvas.origin_x, canvas.origin_y);
  return 0;
}

static void print_pose(const char* name, const double pose[9]) {
  printf("%s: [%.4f %.4f %.4f; %.4f %.4f %.4f; %.6f %.6f %.4f]\n", name, pose[0], pose[1],
         pose[2], pose[3], pose[4], pose[5], pose[6], pose[7], pose[8]);
}

/* Registers the pair as far as the library goes today: the shift map of the
 * identity pose finds the best translation, the pose takes it, the climb refines
 * it, and the score, the warp field and the exported archive follow. */
static int register_images(PmAligner* aligner) {
  double pose[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  PmScoreResult before, after;
  if (pm_score(aligner, pose, &before) != 0) return report(aligner, "score");

  PmShiftMapResult map;
  if (pm_shift_map_set(aligner, pose, &map, NULL, 0) != 0) return report(aligner, "shift map");
  printf("shift map: %u x %u cells, peak %.4f at (%.0f, %.0f) px\n", map.map_w, map.map_h,
         map.peak, map.shift_x, map.shift_y);
  /* The moving image displaced by the shift matches best: translate the pose by
   * minus the shift. */
  for (int c = 0; c < 3; ++c) {
    pose[c] -= map.shift_x * pose[6 + c];
    pose[3 + c] -= map.shift_y * pose[6 + c];
  }
  pm_set_pose(aligner, pose);
  print_pose("pose of the shift", pose);

  /* The climb refines the pose from there on the GPU. */
  PmClimbResult climb;
  if (pm_climb(aligner, &climb) != 0) return report(aligner, "climb");
  memcpy(pose, climb.H, sizeof pose);
  char events[1 << 16];
  uint64_t trail = 0, length;
  /* Each step the climb took is one "trail" event line. */
  while ((length = pm_events(aligner, events, sizeof events - 1)) > 0) {
    events[length] = '\0';
    for (const char* at = events; (at = strstr(at, "\"kind\":\"trail\"")) != NULL; ++at) ++trail;
  }
  printf("climb: %u iterations, %llu steps taken\n", climb.iterations, (unsigned long long)trail);
  if (pm_score(aligner, pose, &after) != 0) return report(aligner, "score");
  print_pose("pose", pose);
  printf("score: %.5f at the identity, %.5f at the pose\n", before.score, after.score);

  int64_t size = pm_export_warp(aligner, "demo", 4, NULL, 0);
  if (size < 0) return report(aligner, "export");
  printf("warp archive: %lld bytes (demo_Warp.nrrd%s)\n", (long long)size,
         pose[6] == 0 && pose[7] == 0 ? ", demo.tfm" : "");
  return 0;
}

int main(int argc, char** argv) {
  const char* folder = argc > 1 ? argv[1] : ".";
  char text[4096];
  PmAligner* aligner = pm_create(folder);
  if (!aligner) {
    uint64_t n = pm_create_error(text, sizeof text);
    fprintf(stderr, "pm_create failed: %.*s\n", (int)n, text);
    return 1;
  }
  printf("pelmor %s\n", pm_version());
  uint64_t n = pm_adapter(aligner, text, sizeof text);
  printf("adapter: %.*s\n", (int)n, text);

  int32_t built = pm_compile_wgsl(aligner, kKernel, strlen(kKernel), "main", 4, text, sizeof text);
  if (built != 0) {
    fprintf(stderr, "kernel failed to build: %.*s\n", (int)built, text);
    pm_destroy(aligner);
    return 1;
  }
  printf("kernel: built\n");
  n = pm_settings(aligner, text, sizeof text);
  printf("settings: %.*s\n", (int)(n < sizeof text ? n : sizeof text), text);
  int status = 0;
  if (argc > 3) {
    status = load_images(aligner, argv[2], argv[3]);
    if (status == 0) status = register_images(aligner);
  }
  pm_destroy(aligner);
  return status;
}
