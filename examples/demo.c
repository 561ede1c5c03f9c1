/* The library's main job: create an aligner on the WebGPU device, load a moving
 * and a fixed image, register them in one call (pm_auto: keypoints, matching
 * with the rotation search and the position-guided re-matching, the robust fit,
 * the climb), print the pose, the match and the climb, compare the pose with the
 * pair's known true pose, and write the warp archive and before and after
 * overlays as PNG images.
 * Usage: pelmor_demo [folder holding libwgpu_native.so]
 *                    [moving.pgm fixed.pgm [true_pose.txt [output folder]]] */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pelmor.h"

/* Prints the aligner's error text after `what` failed; returns 1. */
static int report(PmAligner* aligner, const char* what) {
  char text[1024];
  uint64_t n = pm_error(aligner, text, sizeof text);
  /* The precision bounds the print by the count pm_error returned. */
  fprintf(stderr, "%s: %.*s\n", what, (int)n, text);
  return 1;
}

/* Reads an 8-bit binary PGM ("P5") as gray values in [0, 1]; NULL on failure. */
static float* read_pgm(const char* path, uint32_t* width, uint32_t* height) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  unsigned w = 0, h = 0, maxval = 0;
  float* pixels = NULL;
  /* The space in the format matches any whitespace, and fgetc eats the single byte after maxval so
     the binary samples come next; maxval below 256 keeps one byte per sample. */
  if (fscanf(f, "P5 %u %u %u", &w, &h, &maxval) == 3 && fgetc(f) != EOF && maxval > 0 &&
      maxval < 256 && w > 0 && h > 0 && w <= 65536 && h <= 65536) {
    size_t n = (size_t)w * h;
    unsigned char* bytes = malloc(n);
    pixels = malloc(n * sizeof *pixels);
    if (bytes && pixels && fread(bytes, 1, n, f) == n) {
      /* Scales by maxval, so with maxval 255 a byte of 51 becomes 0.2. */
      for (size_t i = 0; i < n; ++i) pixels[i] = (float)bytes[i] / (float)maxval;
      *width = w;
      *height = h;
    } else {
      /* On a short read or a failed allocation the caller gets NULL, and width and height stay
         untouched. */
      free(pixels);
      pixels = NULL;
    }
    free(bytes);
  }
  fclose(f);
  return pixels;
}

/* Reads nine numbers (after '#' comment lines) into H; 0 on success. */
static int read_pose(const char* path, double H[9]) {
  FILE* f = fopen(path, "r");
  if (!f) return 1;
  char line[1024];
  int got = 0;
  while (got < 9 && fgets(line, sizeof line, f)) {
    /* Only lines starting with '#' are skipped; numbers may spread over any lines and text after
       them on a line is ignored, so "1 0 5", "0 1 -2", "0 0 1" fill H row by row. */
    if (line[0] == '#') continue;
    char* at = line;
    char* end;
    while (got < 9) {
      double v = strtod(at, &end);
      if (end == at) break;
      H[got++] = v;
      at = end;
    }
  }
  fclose(f);
  return got == 9 ? 0 : 1;
}

/* ---- PNG: RGB, 8 bits, deflate in stored blocks ----------------------------- */

static uint32_t crc_table[256];

static uint32_t crc32_of(uint32_t crc, const unsigned char* bytes, size_t n) {
  /* The table is built on first use; entry 1 serves as the flag because it is nonzero once built,
     while entry 0 stays 0 either way. */
  if (!crc_table[1]) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      crc_table[i] = c;
    }
  }
  /* Inverting on entry and on exit lets calls chain: the CRC of A followed by B equals
     crc32_of(crc32_of(0, A), B), as write_chunk uses it. */
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = crc_table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

static void put32(unsigned char* at, uint32_t v) {
  at[0] = (unsigned char)(v >> 24);
  at[1] = (unsigned char)(v >> 16);
  at[2] = (unsigned char)(v >> 8);
  at[3] = (unsigned char)v;
}

static int write_chunk(FILE* f, const char* type, const unsigned char* data, size_t n) {
  unsigned char head[8];
  put32(head, (uint32_t)n);
  memcpy(head + 4, type, 4);
  /* The CRC covers the type and the data but not the length; this helper returns 1 on success,
     unlike the 0-on-success functions around it. */
  uint32_t crc = crc32_of(crc32_of(0, head + 4, 4), data, n);
  unsigned char tail[4];
  put32(tail, crc);
  return fwrite(head, 1, 8, f) == 8 && fwrite(data, 1, n, f) == n && fwrite(tail, 1, 4, f) == 4;
}

/* Writes w x h RGB pixels (3 bytes each, rows top down) as a PNG; 0 on success. */
static int write_png(const char* path, const unsigned char* rgb, uint32_t w, uint32_t h) {
  /* Each row carries one filter byte before its pixels; for 256 x 256, row is 769 and raw is
     196864 bytes. */
  const size_t row = (size_t)w * 3 + 1, raw = row * h;
  /* Stored blocks hold at most 65535 bytes with 5 header bytes each; 196864 bytes need 4 blocks,
     and the +1 also covers raw = 0, which still emits one empty final block. */
  const size_t blocks = raw / 65535 + 1;
  unsigned char* z = malloc(2 + raw + 5 * blocks + 4);
  if (!z) return 1;
  size_t n = 0, done = 0;
  uint32_t s1 = 1, s2 = 0;
  /* The zlib stream header; the Adler-32 of the uncompressed bytes closes the stream after the
     blocks. */
  z[n++] = 0x78;
  z[n++] = 0x01;
  /* The filtered rows: a 0 (no filter) before each. */
  unsigned char* filtered = malloc(raw);
  if (!filtered) {
    free(z);
    return 1;
  }
  for (uint32_t y = 0; y < h; ++y) {
    filtered[y * row] = 0;
    memcpy(filtered + y * row + 1, rgb + (size_t)y * w * 3, (size_t)w * 3);
  }
  for (size_t i = 0; i < raw; ++i) {
    /* Adler-32 of the filtered rows, reduced at each step so neither sum overflows. */
    s1 = (s1 + filtered[i]) % 65521;
    s2 = (s2 + s1) % 65521;
  }
  do {
    const size_t len = raw - done < 65535 ? raw - done : 65535;
    /* A first byte of 1 marks the last block; the type bits stay 0, a stored block, followed by
       LEN little-endian and its one's complement NLEN. */
    z[n++] = done + len == raw ? 1 : 0;
    z[n++] = (unsigned char)len;
    z[n++] = (unsigned char)(len >> 8);
    z[n++] = (unsigned char)~len;
    z[n++] = (unsigned char)(~len >> 8);
    memcpy(z + n, filtered + done, len);
    n += len;
    done += len;
  } while (done < raw);
  put32(z + n, (s2 << 16) | s1);
  n += 4;
  free(filtered);

  static const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  unsigned char header[13] = {0};
  put32(header, w);
  put32(header + 4, h);
  header[8] = 8; /* bits per channel */
  header[9] = 2; /* RGB */
  FILE* f = fopen(path, "wb");
  int ok = f && fwrite(signature, 1, 8, f) == 8 && write_chunk(f, "IHDR", header, 13) &&
           write_chunk(f, "IDAT", z, n) && write_chunk(f, "IEND", NULL, 0);
  /* A failing fclose also counts, since buffered bytes may only reach the file then. */
  if (f && fclose(f) != 0) ok = 0;
  free(z);
  return ok ? 0 : 1;
}

/* The overlay of a pose as a PNG: the fixed image in green, the warped moving
 * image in magenta, so that where they agree the picture is gray. */
static int write_overlay(PmAligner* aligner, const double pose[9], const char* path) {
  PmCanvasGeometry canvas;
  if (pm_canvas(aligner, pose, 0, &canvas) != 0) return report(aligner, "canvas");
  const size_t n = (size_t)canvas.width * canvas.height;
  float* warped = malloc(n * sizeof *warped);
  float* pasted = malloc(n * sizeof *pasted);
  unsigned char* rgb = malloc(n * 3);
  int status = 1;
  /* An allocation failure leaves status 1 with no message; all three buffers are freed below
     either way. */
  if (warped && pasted && rgb) {
    if (pm_overlay(aligner, pose, 0, &canvas, warped, pasted, n) != 0) {
      report(aligner, "overlay");
    } else {
      for (size_t i = 0; i < n; ++i) {
        /* Red and blue take the warped moving image, green the pasted fixed image: where both are
           0.5 all channels are 128 and the pixel is gray. */
        const unsigned char m = (unsigned char)lrintf(255 * warped[i]);
        const unsigned char f = (unsigned char)lrintf(255 * pasted[i]);
        rgb[3 * i] = m;
        rgb[3 * i + 1] = f;
        rgb[3 * i + 2] = m;
      }
      status = write_png(path, rgb, canvas.width, canvas.height);
      if (status != 0) fprintf(stderr, "cannot write %s\n", path);
    }
  }
  free(warped);
  free(pasted);
  free(rgb);
  return status;
}

/* ---- Registration ------------------------------------------------------------ */

static int load_images(PmAligner* aligner, const char* moving, const char* fixed) {
  const char* paths[2] = {moving, fixed};
  /* Side 0 is the moving image and side 1 the fixed, the index pm_set_image_gray takes. */
  for (uint32_t side = 0; side < 2; ++side) {
    uint32_t w = 0, h = 0;
    float* pixels = read_pgm(paths[side], &w, &h);
    if (!pixels) {
      fprintf(stderr, "cannot read %s\n", paths[side]);
      return 1;
    }
    int32_t loaded = pm_set_image_gray(aligner, side, pixels, w, h, 1);
    /* The pixels are freed whether or not the load succeeded. */
    free(pixels);
    if (loaded != 0) return report(aligner, paths[side]);
    printf("%s image: %u x %u\n", side == 0 ? "moving" : "fixed", w, h);
  }
  return 0;
}

static void print_pose(const char* name, const double pose[9]) {
  /* Entries 6 and 7 get six decimals so small values such as 1e-5 still show, as 0.000010 rather
     than 0.0000. */
  printf("%s: [%.4f %.4f %.4f; %.4f %.4f %.4f; %.6f %.6f %.4f]\n", name, pose[0], pose[1],
         pose[2], pose[3], pose[4], pose[5], pose[6], pose[7], pose[8]);
}

/* The mean distance between where two poses send the moving image's corners. */
static double corner_error(const double H[9], const double T[9], double w, double h) {
  const double corners[4][2] = {{1, 1}, {w, 1}, {w, h}, {1, h}};
  double sum = 0;
  for (int k = 0; k < 4; ++k) {
    const double x = corners[k][0], y = corners[k][1];
    /* Each pose maps a corner projectively, dividing by its bottom row; if H and T differ only by
       a 1 px shift, each distance and the mean are 1. */
    const double a = H[6] * x + H[7] * y + H[8], b = T[6] * x + T[7] * y + T[8];
    const double u = (H[0] * x + H[1] * y + H[2]) / a, v = (H[3] * x + H[4] * y + H[5]) / a;
    const double tu = (T[0] * x + T[1] * y + T[2]) / b, tv = (T[3] * x + T[4] * y + T[5]) / b;
    sum += hypot(u - tu, v - tv);
  }
  return sum / 4;
}

/* Prints the text of every "log" event naming `what` (the event log holds JSON
 * lines such as {"kind":"log","text":"match POS-GIFT ..."}), and counts the
 * climb's "trail" events. */
static uint64_t print_events(PmAligner* aligner, const char* what) {
  static char events[1 << 20];
  uint64_t length, trail = 0;
  /* Reads one byte fewer than the buffer so the terminator fits, and repeats until pm_events
     returns 0. */
  while ((length = pm_events(aligner, events, sizeof events - 1)) > 0) {
    events[length] = '\0';
    for (char* line = strtok(events, "\n"); line; line = strtok(NULL, "\n")) {
      if (strstr(line, "\"kind\":\"trail\"")) ++trail;
      const char* text = strstr(line, "\"text\":\"");
      /* An empty `what` matches every log line, since strstr finds "" in any text. */
      if (!strstr(line, "\"kind\":\"log\"") || !text || !strstr(text, what)) continue;
      /* Skips the 8 characters of "text":" and prints up to the line's last quote, or to the end
         of the line if none follows. */
      text += 8;
      const char* end = strrchr(text, '"');
      printf("  %.*s\n", (int)(end ? end - text : (long)strlen(text)), text);
    }
  }
  return trail;
}

static int register_images(PmAligner* aligner, const char* truth_path, const char* out) {
  uint32_t size[2];
  /* The moving image's size, whose corners the corner error below compares. */
  pm_image_size(aligner, 0, size);
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  PmScoreResult before;
  /* Scored at the identity before pm_auto so both scores can be printed together. */
  if (pm_score(aligner, identity, &before) != 0) return report(aligner, "score");

  PmClimbResult result;
  if (pm_auto(aligner, &result) != 0) return report(aligner, "auto");
  printf("registered with pm_auto (detect, match, fit, climb); the log says:\n");
  /* Drains the log pm_auto left; each trail event counts as one climb step in the print below. */
  const uint64_t trail = print_events(aligner, "");
  uint32_t keypoints = (uint32_t)pm_keypoints(aligner, 0, NULL, 0);
  /* One extra entry keeps the allocation nonzero when there are no keypoints. */
  uint32_t* partners = malloc((keypoints + 1) * sizeof *partners);
  uint32_t matched = 0;
  if (partners && pm_matches(aligner, partners, keypoints) == (int32_t)keypoints) {
    /* Entries of 0xFFFFFFFFu are not counted; if pm_matches returns another count, matched stays
       0. */
    for (uint32_t i = 0; i < keypoints; ++i) matched += partners[i] != 0xFFFFFFFFu;
  }
  free(partners);
  printf("keypoints: %d moving, %d fixed; %u moving keypoints matched\n", (int)keypoints,
         (int)pm_keypoints(aligner, 1, NULL, 0), matched);
  printf("climb: %u iterations, %llu steps taken\n", result.iterations, (unsigned long long)trail);
  print_pose("pose", result.H);
  printf("score: %.5f at the identity, %.5f at the pose\n", before.score, result.score);
  double truth[9];
  if (truth_path && read_pose(truth_path, truth) == 0) {
    print_pose("true pose", truth);
    printf("mean corner error against the true pose: %.3f px\n",
           corner_error(result.H, truth, size[0], size[1]));
  }

  if (!out) return 0;
  char path[4096];
  /* The call without a buffer gives the archive's size; the second call must fill exactly that
     many bytes. */
  const int64_t bytes = pm_export_warp(aligner, "demo", 4, NULL, 0);
  if (bytes < 0) return report(aligner, "export");
  uint8_t* archive = malloc((size_t)bytes);
  if (!archive || pm_export_warp(aligner, "demo", 4, archive, (uint64_t)bytes) != bytes) {
    free(archive);
    return report(aligner, "export");
  }
  snprintf(path, sizeof path, "%s/demo_warp.zip", out);
  FILE* f = fopen(path, "wb");
  /* The file counts as written only if every byte went out and fclose succeeded. */
  const int written = f && fwrite(archive, 1, (size_t)bytes, f) == (size_t)bytes;
  if (f && fclose(f) != 0) {
    free(archive);
    fprintf(stderr, "cannot write %s\n", path);
    return 1;
  }
  free(archive);
  if (!written) {
    fprintf(stderr, "cannot write %s\n", path);
    return 1;
  }
  printf("wrote %s (%lld bytes: the displacement field demo_Warp.nrrd%s)\n", path,
         (long long)bytes, result.H[6] == 0 && result.H[7] == 0 ? " and demo.tfm" : "");
  snprintf(path, sizeof path, "%s/overlay_before.png", out);
  if (write_overlay(aligner, identity, path) != 0) return 1;
  printf("wrote %s (the identity pose)\n", path);
  snprintf(path, sizeof path, "%s/overlay_after.png", out);
  if (write_overlay(aligner, result.H, path) != 0) return 1;
  printf("wrote %s (the registered pose: fixed in green, moving in magenta, gray where they agree)\n",
         path);
  return 0;
}

int main(int argc, char** argv) {
  const char* folder = argc > 1 ? argv[1] : ".";
  char text[4096];
  PmAligner* aligner = pm_create(folder);
  if (!aligner) {
    /* No aligner exists to ask, so the error text comes from pm_create_error. */
    uint64_t n = pm_create_error(text, sizeof text);
    fprintf(stderr, "pm_create failed: %.*s\n", (int)n, text);
    return 1;
  }
  printf("pelmor %s\n", pm_version());
  uint64_t n = pm_adapter(aligner, text, sizeof text);
  printf("adapter: %.*s\n", (int)n, text);
  int status = 0;
  /* Registration needs both image paths; with fewer arguments only the version and adapter are
     printed. */
  if (argc > 3) {
    status = load_images(aligner, argv[2], argv[3]);
    /* argv[4] is the optional true pose and argv[5] the output folder; without the folder no files
       are written. */
    if (status == 0) status = register_images(aligner, argc > 4 ? argv[4] : NULL, argc > 5 ? argv[5] : NULL);
  }
  pm_destroy(aligner);
  return status;
}
