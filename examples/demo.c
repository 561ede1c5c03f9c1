/* The library's main job, as far as it goes: create an aligner on the WebGPU
 * device, show what it runs on and how it is configured, check a compute kernel,
 * and destroy it. Usage: pelmor_demo [folder holding libwgpu_native.so] */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pelmor.h"

static const char kKernel[] =
    "@group(0) @binding(0) var<storage, read_write> values: array<f32>;\n"
    "@compute @workgroup_size(64) fn main(@builtin(global_invocation_id) id: vec3<u32>) {\n"
    "  if (id.x < arrayLength(&values)) { values[id.x] = values[id.x] * 2.0; }\n"
    "}\n";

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
  pm_destroy(aligner);
  return 0;
}
