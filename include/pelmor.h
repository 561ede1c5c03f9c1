/* pelmor: registers two grayscale images on a GPU through WebGPU.
 *
 * Conventions of every function below:
 * - The aligner handle comes first; only pm_destroy accepts NULL.
 * - Functions returning int32_t give 0 on success and -1 on failure; the reason is
 *   then available once from pm_error as "<operation>: <ErrorName>", for some
 *   errors followed by a detail in brackets (what size fits the device).
 * - Texts are written as (buffer, capacity in bytes) and are never NUL-terminated;
 *   the return value is the number of bytes written unless stated otherwise.
 * - Numeric arrays take a capacity in elements.
 * - One aligner is used from one thread at a time; only pm_cancel may be called
 *   from another thread while an export runs.
 */
#ifndef PELMOR_H
#define PELMOR_H

#include <stddef.h>
#include <stdint.h>

#if defined(PELMOR_BUILDING)
#define PM_API __attribute__((visibility("default")))
#else
#define PM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PmAligner PmAligner;

/* ---- Life cycle and information ------------------------------------------- */

/* Creates an aligner on the machine's WebGPU device. `path` is the WebGPU library
 * ("libwgpu_native.so", or any path ending in it) or the folder that holds it.
 * Returns NULL on failure; pm_create_error then tells why. An aligner builds the
 * compute pipelines it uses at their first use, and none are shared between
 * aligners: its first registration costs more than the ones after it (several
 * times more for small images on a CPU device), so a host that registers many
 * pairs keeps one aligner. */
PM_API PmAligner* pm_create(const char* path);
/* The reason of the last failed pm_create ("GPU init failed: FileNotFound"). Reading
 * does not empty it; a successful pm_create does. */
PM_API uint64_t pm_create_error(char* buffer, uint64_t capacity);
PM_API void pm_destroy(PmAligner* aligner);
/* The last error text of this aligner, handed out once. When no call failed since
 * and WebGPU reported an error, its message (up to 1,024 bytes) instead, also
 * handed out once; the diagnostic line on standard error shows only its start. */
PM_API uint64_t pm_error(PmAligner* aligner, char* buffer, uint64_t capacity);
/* "0.1.4"; the same static pointer on every call. */
PM_API const char* pm_version(void);
/* "<device> (<description>, backend <n>)" of the aligner's adapter. */
PM_API uint64_t pm_adapter(PmAligner* aligner, char* buffer, uint64_t capacity);
/* Writes the byte sizes of PmClimbResult (also of PmShiftMapResult and
 * PmCanvasGeometry), PmRsMapResult and PmGradientResult, and a 0. */
PM_API void pm_result_sizes(uint32_t out[4]);

/* ---- Profiling, counters and shader check --------------------------------- */

/* Switches per-pipeline GPU timing on or off. Returns 0 when asked to switch on
 * and the device has no timestamp queries, else 1. */
PM_API int32_t pm_profile(PmAligner* aligner, int32_t on);
/* A total line and one line per pipeline label, longest first; empties the profile.
 * Waits for the timing of work already recorded, so the work of calls that return
 * before the GPU finishes (image loads) is in it. */
PM_API uint64_t pm_profile_report(PmAligner* aligner, char* buffer, uint64_t capacity);
/* Dispatches, flushes, read-backs and syncs since the last call, then zeroes them. */
PM_API void pm_gpu_counts(PmAligner* aligner, uint32_t out[4]);
/* Builds `entry` of the WGSL `source` and keeps nothing of it. Returns 0 when it
 * builds; otherwise writes the first WebGPU error text (up to 2,048 bytes, or
 * "failed") and returns the bytes written, at least 1. The diagnostic line on
 * standard error shows only the start of the text. */
PM_API int32_t pm_compile_wgsl(PmAligner* aligner, const char* source, uint64_t source_length,
                               const char* entry, uint64_t entry_length, char* buffer,
                               uint64_t capacity);

/* ---- Settings, pose and spline state, events and cancel -------------------- */

/* The settings as one minified JSON object, every key in a fixed order. Copies as
 * much as fits and returns the full length (so capacity 0 asks for the size);
 * 0 only when the text could not be built. */
PM_API uint64_t pm_settings(PmAligner* aligner, char* buffer, uint64_t capacity);
/* Applies the members of a JSON object of `length` bytes (no terminator needed) to
 * the settings, in the order of the text. A text that is not JSON, repeats a
 * member name or is not an object changes nothing; otherwise the first bad member
 * (a name that is no setting, a value the setting cannot take) stops the walk,
 * the members before it stay applied and those after it are not read, and the
 * error text names it ("configure: Overflow (member "max_points")"). 0 or -1. */
PM_API int32_t pm_configure(PmAligner* aligner, const char* text, uint64_t length);
/* The current pose: a row-major 3x3 homography from moving-image to fixed-image
 * pixel positions, 1-based (the first pixel's centre is (1, 1)). */
PM_API void pm_get_pose(PmAligner* aligner, double out[9]);
PM_API void pm_set_pose(PmAligner* aligner, const double pose[9]);
/* The spline lattice's control-point displacements, (x, y) per point j*K + i, in
 * half-image units; K follows the setting ffd_grid. Copies at most `capacity`
 * values and returns 2*K*K. */
PM_API uint64_t pm_get_ffd(PmAligner* aligner, float* out, uint64_t capacity);
/* Replaces the displacements; `count` must be 2*K*K ("set_ffd: BadControlPoints")
 * and every value finite ("set_ffd: InvalidArgument"); on failure nothing changes. */
PM_API int32_t pm_set_ffd(PmAligner* aligner, const float* values, uint64_t count);
/* Asks a running climb or search to stop at its next batch, and a running
 * pm_auto at its next step; may be called from another thread. A climb, search
 * or pm_auto that starts later clears the request. */
PM_API void pm_cancel(PmAligner* aligner);
/* Moves the pending event lines (one JSON object and a newline each) that fit
 * whole into the buffer and returns their bytes; lines that do not fit stay. */
PM_API uint64_t pm_events(PmAligner* aligner, char* buffer, uint64_t capacity);

/* ---- Images and canvas ----------------------------------------------------- */

/* Side 0 is the moving image, side 1 the fixed image. Loads replace the side's
 * image and prepare it at once (CLAHE, band-pass and inversion as the settings
 * say); detection and matching must then run again. Sides must be at least 8
 * pixels ("<op>: BadImage"); NULL pixels or non-finite values give
 * "<op>: InvalidArgument"; an image the device cannot hold gives
 * "<op>: DeviceLimit (...)", the detail saying what size fits (every image
 * keeps buffers of 20 bytes a pixel that kernels bind whole). A refused load
 * leaves the side as it was. 0 or -1.
 *
 * Values: an image whose values all lie in [0, 1] is stored as given. Any other
 * image (raw 12- or 16-bit counts, an offset, negative values) is mapped linearly
 * onto [0, 1] by its smallest and largest value, a constant one to 0, so that it
 * fits the texels and the preparation; pm_work_image and pm_overlay show the
 * mapped values. With f16 texels (setting half, the default) each value keeps
 * about three significant digits. */

/* width*height f32 gray values, row-major, used as they are (no preparation). */
PM_API int32_t pm_set_image(PmAligner* aligner, uint32_t slot, const float* pixels,
                            uint32_t width, uint32_t height);
/* The same, prepared as the settings say when `preprocess` is not 0. */
PM_API int32_t pm_set_image_gray(PmAligner* aligner, uint32_t slot, const float* pixels,
                                 uint32_t width, uint32_t height, int32_t preprocess);
/* width*height RGBA8 pixels (R, G, B, A bytes), turned into luma; always prepared. */
PM_API int32_t pm_set_image_rgba(PmAligner* aligner, uint32_t slot, const uint8_t* rgba,
                                 uint32_t width, uint32_t height);
/* (width, height) of a loaded side; (0, 0) for an empty side or a slot above 1. */
PM_API void pm_image_size(PmAligner* aligner, uint32_t slot, uint32_t out[2]);
/* Exchanges the two sides with everything that belongs to each; the keypoints of
 * a gls_mift detection follow their image, matches are dropped. A pos_gift
 * detection ends, with the keypoints of both sides (its descriptors and frames
 * belong to the side they were detected on): detect again. The pose is not
 * changed. */
PM_API void pm_swap(PmAligner* aligner);
/* The side's prepared image, width*height f32 values ("work_image: NoImage",
 * "work_image: BufferTooSmall"). Prepares it again first when the settings that
 * shape it changed. 0 or -1. */
PM_API int32_t pm_work_image(PmAligner* aligner, uint32_t side, float* out, uint64_t capacity);

/* The canvas holding one image warped by a pose and the other image. Side 0 warps
 * the moving image by the pose into the fixed image's frame, side 1 the fixed
 * image by the inverse pose into the moving image's frame. Canvas pixel (x, y)
 * shows the unwarped image's pixel (x + origin_x, y + origin_y); H maps the warped
 * image's 1-based pixels to the canvas's 1-based pixels. */
typedef struct PmCanvasGeometry {
  int32_t origin_x; /* at most 0 */
  int32_t origin_y;
  uint32_t width; /* at least 8 */
  uint32_t height;
  double H[9];
} PmCanvasGeometry;

/* The canvas of a pose (side != 0 means side 1); needs both images
 * ("canvas: NoImages"). 0 or -1. */
PM_API int32_t pm_canvas(PmAligner* aligner, const double pose[9], int32_t side,
                         PmCanvasGeometry* out);
/* Renders both prepared images onto the canvas of a pose and copies them out as
 * width*height f32 values each, clamped to [0, 1]: `warped` the warped side
 * (0 where nothing maps), `pasted` the other (0 outside it). `capacity` is the
 * size of each array ("overlay: BufferTooSmall"); `out` is written on success
 * only. 0 or -1. */
PM_API int32_t pm_overlay(PmAligner* aligner, const double pose[9], int32_t side,
                          PmCanvasGeometry* out, float* warped, float* pasted, uint64_t capacity);

/* ---- Similarity score ---------------------------------------------------------- */

/* Every score compares four feature planes per image: under the metrics smi,
 * smi_edge and ncc the mid-rank r, r², the Sobel magnitude of r and a fourth plane
 * chosen by smi_features, whitened over the image; under e4 and lmax z, z², z³ and
 * z⁴ of the rank's normal score. A pose maps moving-image pixels to fixed-image
 * pixels (1-based, row-major 3x3). Every function here prepares the images first
 * when the settings that shape them changed, and builds the feature planes when a
 * load or a metric made them stale ("<op>: NoImages" without both): loading and
 * detection do not build them, so their memory is not taken before a score; NULL
 * pointers and a pose that is not finite give "<op>: InvalidArgument", and so does
 * a singular pose for the two gradients, which need its inverse.
 * Each image's spread, which scales its ranks, is taken with values beyond five
 * standard deviations clamped, so that a few extreme pixels (hot or saturated)
 * do not squeeze the rest of the image into a few ranks. */

/* The score of a pose: the forward direction (the moving image's features sampled
 * under the pose against the fixed image) and, with the setting symmetric, the
 * inverse direction, `score` being then their mean. A pose with too little overlap
 * scores 0. */
typedef struct PmScoreResult {
  double score;
  double forward;
  double inverse; /* NaN unless both directions were scored */
} PmScoreResult;

/* The score's gradient over the tangent coordinates tx, ty, th, sg, al, ga, px, py
 * (the first 6 for the affine group) and, on request, its Gauss-Newton matrix,
 * packed D x D row-major with D = parameter_count. Under the metric ncc the smi
 * score and its gradient are returned. */
typedef struct PmGradientResult {
  double score;
  double reserved0; /* 0 */
  double reserved1; /* 0 */
  double n;         /* the forward direction's overlap weight */
  double gradient[8];
  double matrix[64];
  uint32_t has_matrix;
  uint32_t parameter_count; /* 8 (homography) or 6 (affine) */
} PmGradientResult;

/* Score of a pose ("score: ..."); recent poses are answered from a cache. */
PM_API int32_t pm_score(PmAligner* aligner, const double pose[9], PmScoreResult* out);
/* Gradient (and with want_matrix the Gauss-Newton matrix) at a pose ("gradient: ..."). */
PM_API int32_t pm_gradient(PmAligner* aligner, const double pose[9], int32_t want_matrix,
                           PmGradientResult* out);
/* The score at a pose with the live spline and its derivative in each of the 2*K*K
 * control-point values ("ffd_gradient: BufferTooSmall" below 2*K*K); zeros and a
 * score of 0 while the spline is off. */
PM_API int32_t pm_ffd_gradient(PmAligner* aligner, const double pose[9], double* score,
                               double* values, uint64_t count);
/* The 45 weighted overlap sums of a pose, forward direction: n; Σa_i (4); Σb_j (4);
 * Σa_i·b_j at 9 + 4i + j; the upper triangles of Σa_i·a_j and Σb_i·b_j (10 each),
 * a the moving and b the fixed image's features. */
PM_API int32_t pm_moments(PmAligner* aligner, const double pose[9], double out[45]);
/* A side's four feature planes as the scores use them, 4*w*h f32, plane after plane
 * ("features: NoImage", "features: BufferTooSmall"). */
PM_API int32_t pm_features(PmAligner* aligner, uint32_t side, float* out, uint64_t capacity);
/* Where the images agree under a pose: each cut into n x n tiles (n = tiles clamped
 * to 2..16), every tile scored alone; `a` receives the fixed image's n*n tiles, `b`
 * the moving image's, `count` being each array's capacity; tiles with fewer than
 * min_n pixels score 0; *mean is the mean over both grids. */
PM_API int32_t pm_tile_heat(PmAligner* aligner, const double pose[9], uint32_t tiles,
                            uint32_t min_n, double* mean, float* a, float* b, uint64_t count);
/* Runs the moment pass `reps` times over max(poses, 1) poses near the current pose
 * and waits for the GPU, so that the host can time it. */
PM_API int32_t pm_bench_moments(PmAligner* aligner, uint32_t poses, uint32_t reps);
/* Process-wide work split of the score passes: the most pixels one lane walks
 * and workgroups per batch of the moment and spline passes, the same two of the
 * gradient pass. 0 keeps a value; defaults 1024, 64, 16, 256. Results do not
 * depend on them beyond f32 rounding. */
PM_API void pm_tune_parts(uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4);

/* ---- Batched 2-D FFT --------------------------------------------------------- */

/* Transforms `batch` grids of n x n complex values in place: `data` holds
 * n*n*batch (real, imaginary) f32 pairs, grid after grid, row-major. Forward when
 * `inverse` is 0 (unscaled, e^-2pi i jk/n), else inverse (scaled by 1/(n*n)).
 * `force` != 0 takes the four-step route on both axes. Lengths factor into 2, 3,
 * 5, 7, 11 and 13 ("fft2: NotFactorizable" otherwise); "fft2: FftTooLong" when no
 * route fits the device; n = 0, batch = 0 or NULL data give
 * "fft2: InvalidArgument". On failure `data` is left as it was. 0 or -1. */
PM_API int32_t pm_fft2(PmAligner* aligner, float* data, uint32_t n, uint32_t batch,
                       int32_t inverse, int32_t force);
/* Process-wide limits of lines per workgroup of the one-pass FFT, rows and
 * columns; 0 keeps the built-in limit. Affects plans made afterwards. */
PM_API void pm_fft_tune(uint32_t rows, uint32_t columns);
/* Process-wide workgroup sizes of the one-pass FFT, rows and columns (0 keeps the
 * built-in rule), and whether a lone radix 2 merges with a radix 8 into two radix
 * 4 stages (on by default). Affects plans made afterwards. */
PM_API void pm_fft_tune_wg(uint32_t rows, uint32_t columns, int32_t merge);
/* Times `reps` forward-and-inverse transforms of `batch` n x n grids on the GPU
 * and writes the milliseconds to *out, planning and one warm-up excluded. Modes:
 * 0 the normal route, 1 four-step forced, 2 one-pass both axes, 3 one-pass rows,
 * 4 one-pass columns, 5 one-pass rows with four-step columns, 6 and above
 * four-step columns only. 0 or -1 ("bench_fft2: ..."); *out is written only on
 * success. */
PM_API int32_t pm_bench_fft2(PmAligner* aligner, uint32_t n, uint32_t batch, uint32_t reps,
                             uint32_t mode, double* out);

/* ---- Dense maps --------------------------------------------------------------- */

/* A map scores every lag of a grid at once. Cell (x, y) of an m-wide map, index
 * y*m + x, holds the lag (x, y) taken modulo the map's size: a lag above half the
 * size stands for the negative one. The peak is the largest value, ties to the
 * smaller index. Every map first prepares the images when the settings that shape
 * them changed ("<op>: NoImages" without both). A pose that is NULL or not finite
 * gives "<op>: InvalidArgument", one that leaves no part of the moving image on
 * the canvas "<op>: NoOverlap". A lag whose overlap is below what a score needs
 * (12 cells, or the fraction min_overlap of them when that is more; under
 * smi_edge the overlap counts edge weight) has no score and reads 0; the peak is
 * the best scored lag, and a map without one gives "<op>: NoOverlap". An image
 * without contrast scores 0 at every lag. On failure nothing is written to `out`
 * or to the arrays. */

/* The shift map of a pose: the moving image warped by the pose onto the common
 * canvas and the fixed image pasted on it, scored for every translation of the
 * moving image on a grid of cells. cells_x x cells_y cells cover the
 * canvas_w x canvas_h canvas whose pixel (0, 0) is fixed-image pixel
 * (origin_x, origin_y), 0-based; the best lag, in canvas pixels, is
 * (shift_x, shift_y): the moving image displaced by it matches best, so the pose
 * translated by minus the shift aligns the images. */
typedef struct PmShiftMapResult {
  uint32_t map_w;
  uint32_t cells_x;
  uint32_t cells_y;
  uint32_t canvas_w;
  uint32_t canvas_h;
  int32_t origin_x;
  int32_t origin_y;
  uint32_t peak_index; /* y*map_w + x of the best cell, 0 when there is none */
  double shift_x;
  double shift_y;
  double peak;      /* the map's value at the peak */
  double zero_lag;  /* its value at index 0: the pose itself */
  double corr_area; /* the features' correlation area in pixels² (0 for NCC maps) */
  uint32_t exact;      /* the exact flag as requested (0 for NCC maps) */
  uint32_t calibrated; /* 1 when the calibrated exact SMI score was used */
  uint32_t map_h;
  uint32_t reserved; /* 0 */
} PmShiftMapResult;

/* The roto-scale map about a centre: column x is the angle lag (n columns over a
 * full turn), row y the log-radius lag (n_lambda rows of data on n rows, lags
 * modulo n). rotation (radians) and log_scale are the peak's turn and scale about
 * the centre that, applied to the pose in fixed-image pixels, align the images. */
typedef struct PmRsMapResult {
  uint32_t n;
  uint32_t n_theta;  /* = n */
  uint32_t n_lambda; /* log-radius samples */
  uint32_t peak_index;
  double dlambda; /* log-radius step */
  double r0;      /* inner radius, pixels */
  double r1;      /* outer radius, pixels */
  double centre_x; /* 1-based fixed-image pixels */
  double centre_y;
  double peak;
  double zero_lag; /* value at index 0: no turn, no scaling */
  double rotation;
  double log_scale;
  uint32_t symmetric;  /* 1 when the inverse-frame map was averaged in */
  uint32_t calibrated; /* 1 when the calibrated exact SMI score was used */
} PmRsMapResult;

/* The shift map scored with the metric's features (smi, smi_edge and ncc use the
 * SMI score, e4 and lmax their copula score); flags bit 0 asks for the exact SMI
 * score, bit 1 for its calibrated form; `size` is the requested map side, capped
 * by the device (0 means 1024). `map` (or NULL) receives map_w*map_h floats and
 * must hold `capacity` >= map_w*map_h of them ("shift_map: MapTooSmall"). */
PM_API int32_t pm_shift_map(PmAligner* aligner, const double pose[9], uint32_t flags,
                            uint32_t size, PmShiftMapResult* out, float* map, uint64_t capacity);
/* The shift map as the settings ask: with the metric ncc a normalised
 * cross-correlation of the two prepared images on a square grid of at most 1024
 * cells a side (values in [-1.5, 1.5], 1 for a perfect match at full overlap, all
 * 0 when an image shows no contrast); otherwise the shift map of pm_shift_map with
 * exact, calibrated, min_overlap and map_res (0: an automatic power-of-two grid)
 * from the settings. Errors read "shift_map: ...". */
PM_API int32_t pm_shift_map_set(PmAligner* aligner, const double pose[9], PmShiftMapResult* out,
                                float* map, uint64_t capacity);
/* The roto-scale map of a pose about `centre` (1-based fixed-image pixels; NULL:
 * the mean of the moving image's corners under the pose), scored as
 * pm_shift_map_set scores (NCC excepted: ncc uses the SMI score). With `symmetric`
 * the map of the inverse pose about the mapped centre is averaged in (a lag
 * scored in one direction only counts 0 in the other). Rows whose log-scale lies
 * outside [ln rs_smin, ln rs_smax] are 0; settings that leave no row give
 * "rs_map: InvalidArgument".
 * The arrays take no capacity: each one that is not NULL receives n*n floats
 * (`forward` the one-direction map, `inverse` the inverse-frame map, only with
 * `symmetric`). n is at most 512 with map_res 0 and at most the device's longest
 * FFT otherwise; to learn it first, call with all three arrays NULL and read
 * out->n. Errors read "rs_map: ...". */
PM_API int32_t pm_rs_map(PmAligner* aligner, const double pose[9], const double centre[2],
                         uint32_t symmetric, PmRsMapResult* out, float* final_map, float* forward,
                         float* inverse);

/* ---- Feature detection ----------------------------------------------------- */

/* Keypoints are found and described on both prepared images with the detector the
 * setting `detector` names. gls_mift builds a pyramid of n_octaves octaves per
 * image (a main level and an intermediate level at two thirds of its size each;
 * levels with a side below 16 pixels are left out) and keeps per level at most
 * max_points keypoints (raised to 16, lowered to 8100), one per cell of a grid of
 * ceil(sqrt(max_points)) cells a side, plus a second description of keypoints
 * with a strong second orientation when second_ori is on; a side holds at most
 * 65,536 keypoints. The feature-map threshold is nt, or with auto_nt the median
 * gradient magnitude of the image. The descriptor has 2*n_angle*n_r*n_angle
 * values, which must be a multiple of 4; n_sigma must be 2 to 8 and n_angle 1 to
 * 16 ("detect: BadStructure"); tau and radius must be positive, radius at most
 * 256 ("detect: InvalidArgument").
 *
 * pos_gift (the default) builds a pyramid of pg_n_octaves octaves (1-4; a main
 * level and one at two thirds of its size each, resampled with antialiasing),
 * computes phase congruency on every level from a log-Gabor filter bank of
 * pg_n_scales scales (2-6) and pg_n_orient orientations (4, 6 or 8; odd counts
 * go up) applied through the FFT (pg_min_wl, pg_mult, pg_sigma_onf; weighting
 * pg_cutoff, pg_pc_g; noise multiplier pg_pc_k), and keeps per level at most
 * pg_max_points keypoints (64-16000), corners of the normalised map (its minimum
 * moment with pg_corners, else the map itself) with contrast pg_min_contrast, one
 * per grid cell. Phase congruency ignores the sign of contrast, so an image and
 * its inverse give the same keypoints. Each keypoint is described by the
 * amplitude channels sampled on pg_n_rings rings (2-4) of 2*orientations points
 * around it, radii pg_p1 (4-32), 2, 4 and 7 times that, blurred by pg_gsig, plus
 * the centre; values are raised to pg_desc_pow and the descriptor has unit
 * length. Values outside those ranges are clamped (NaN to the lower end). A level
 * is described only when its shorter side exceeds 2 * (outer radius + 1) + 2
 * pixels (84 for the defaults), so smaller images get no keypoints. With
 * pg_search on, the fixed image is also detected turned by 180 / (2 *
 * orientations) degrees for the rotation search. With pg_released on, the
 * settings of the published method are used (5000 keypoints per level, pg_p1 16,
 * power 1, the plain map) and every keypoint is described in each dominant
 * orientation of its neighbourhood. Positions of coarser levels are mapped to the
 * image about its pixel edge at 0.5 (x = (x_level - 0.5) * scale + 0.5). The
 * work buffers of the largest image (its transform side n = the least 2^a 3^b >=
 * its longer side, 8 * n * n * scales bytes for the filtered planes) must fit
 * one binding of the device, and the descriptors of a side take 65,536 *
 * descriptor length * 4 bytes: eight orientations on four rings (520 values) need
 * more than 128 MiB; both give "detect: DeviceLimit" before any work, the
 * first with a detail naming the bytes and the largest image that fits. A failed
 * detection leaves no keypoints on either side and no POS-GIFT results; only the
 * gls_mift refusals above (BadStructure, InvalidArgument, DeviceLimit), which
 * come before anything changes, leave the last detection as it was. */

/* Keypoints and levels per side of a detection. */
typedef struct PmDetectResult {
  uint32_t keypoints[2]; /* side 0 (moving), side 1 (fixed) */
  uint32_t levels[2];    /* pyramid levels detected per side */
} PmDetectResult;

/* One keypoint: its position in its image, 1-based (the first pixel's centre is
 * (1, 1)), at full resolution, always within the image's pixel area [0.5, width +
 * 0.5] x [0.5, height + 0.5]; the detector's score (a keypoint scored <= 0 was
 * rejected and is skipped by matching); the scale of the pyramid level it was
 * found on (1, 1.5, 2, 3, 4, 6, ...). After a POS-GIFT match in the fixed
 * image's turned frame, side 1's keypoints are that frame's: it sees the image's
 * border against the empty margin of the turn and finds a few corners on it and
 * up to a few pixels beyond it (a few in a thousand keypoints of a textured
 * image, rarely matched). Those read back on the nearest point of the pixel
 * area, where matching used them as found; such a position can lie on the far
 * edge (x = width + 0.5), so clamp a rounded pixel index to [1, width] x [1,
 * height]. */
typedef struct PmKp {
  float x;
  float y;
  float score;
  float scale;
} PmKp;

/* A keypoint's frame for drawing: the orientation of its descriptor in radians
 * and the radius in pixels of the region it describes. */
typedef struct PmKeypointFrame {
  float angle;
  float radius;
} PmKeypointFrame;

/* Detects and describes keypoints on both images, replacing the last detection
 * and dropping any match; prepares the images first when the settings that shape
 * them changed ("detect: NoImages" without both). Appends "log" event lines: the
 * descriptor structure when it changed, and the keypoint counts with the
 * thresholds. `out` is written on success only. 0 or -1. */
PM_API int32_t pm_detect(PmAligner* aligner, PmDetectResult* out);
/* The keypoints of a side (0 or 1, else "keypoints: BadSide") of the last
 * detection, in level order: copies min(count, capacity) of them and returns the
 * side's full count, so capacity 0 asks for the count. 0 before any detection and
 * after the side's image changed; after a pos_gift detection, on both sides once
 * either image changed or the sides were swapped. -1 on failure. */
PM_API int32_t pm_keypoints(PmAligner* aligner, uint32_t side, PmKp* out, uint64_t capacity);
/* The frames of the same keypoints, in the same order and by the same rule
 * ("keypoint_frames: ..."); `out` is written only when every read succeeded. */
PM_API int32_t pm_keypoint_frames(PmAligner* aligner, uint32_t side, PmKeypointFrame* out,
                                  uint64_t capacity);

/* The POS-GIFT readers read what the last pos_gift detection left, without
 * preparing anything: "DetectFirst" when there is none (none yet, a gls_mift
 * detection since, an image loaded or pm_swap since), "BadSide" for a side above
 * 1, "BufferTooSmall" (nothing written) when the capacity in floats is below
 * what they copy. */

/* The descriptors of a side: for each of its keypoints (in pm_keypoints order)
 * the descriptor length (pg_info[3]) of f32 values, unit length, zeros for a
 * keypoint scored 0. After a pos_gift match side 1's keypoints are the matched
 * frame's, and so are its descriptors, turned as they were matched (the ones
 * pm_match_scores compares). Returns the keypoint count (0 copies nothing), or
 * -1 ("pg_descriptors: ..."). */
PM_API int32_t pm_pg_descriptors(PmAligner* aligner, uint32_t side, float* out, uint64_t capacity);
/* The amplitude channels of a side's full-resolution image: per orientation (o *
 * pi / orientations) a w x h f32 plane, row-major, of the filter amplitudes summed
 * over the scales, as the descriptors sample them (also for an image too small to
 * be described). w * h * orientations values. 0 or -1 ("pg_maps: ..."). */
PM_API int32_t pm_pg_maps(PmAligner* aligner, uint32_t side, float* out, uint64_t capacity);
/* The POS-GIFT structure as of the last detection or match: orientations,
 * sampling directions, rings, descriptor length and the ring base radius pg_p1,
 * as five doubles. "pg_info: DetectFirst" before POS-GIFT was first used. 0 or
 * -1. */
PM_API int32_t pm_pg_info(PmAligner* aligner, double out[5]);

/* ---- Climb ------------------------------------------------------------------- */

/* Refines the current pose by climbing the score on the GPU: each iteration tries
 * a shift hop (setting hop), Gauss-Newton steps in the pose's tangent coordinates
 * (a line search along the gradient under the metric e4, with the step lengths
 * g_a0, g_decay, g_steps), a roto-scale hop (hop_fm), in the group the setting
 * group names; with the setting ffd on, a Gauss-Newton step on the spline
 * lattice with the pose held, its bending energy weighed by ffd_stiffness, no
 * control point moving more than 0.4/(K - 1) half-image units in one step. A
 * step is taken only when it beats the score (for the spline: the score less its
 * bending penalty) by more than max(1e-6*|score|, 1e-12). The climb stops after
 * g_iters iterations (0 counts as 1), or when an iteration moves nothing (two in
 * a row with a hop on), or at pm_cancel. It runs in batches of 8 iterations;
 * after each one the pose and the lattice are written back together
 * (pm_get_pose, pm_get_ffd) and the events "trail" (one per step taken), "pose"
 * and a progress "log" line are appended, with the lattice as "cps" while ffd is
 * on. A failure leaves the pose and lattice of the last completed batch. "climb:
 * NoImages" without both images, "climb: InvalidArgument" for a NULL result or a
 * pose that is not finite or not invertible. With a hop on, both images' five
 * feature planes go onto the pose's canvas (the box holding the fixed image and
 * the moving one under the pose, at most four times the larger side across),
 * stored every second (fourth, ...) pixel where it is more than 2,048 pixels
 * across, each in one buffer binding: a stored canvas beyond it gives "climb:
 * DeviceLimit (...)" before any work, the detail saying how many stored canvas
 * pixels fit (a 128 MiB binding holds every stored canvas). 0 or -1; `out` is
 * written on success only. */
typedef struct PmClimbResult {
  double H[9];         /* the final pose */
  double score;        /* its score (the mean of both directions with symmetric) */
  uint32_t iterations; /* iterations done */
  uint32_t improved;   /* 1 when a step was taken and the score beats the start's */
} PmClimbResult;

PM_API int32_t pm_climb(PmAligner* aligner, PmClimbResult* out);

/* Global pose search: finds a pose without a good start, in the mode the setting
 * search_mode names. The mode "cloud" draws hho_n seeds (at most 256) at random
 * (mulberry32 from hho_seed, 0 counting as 1) in a box of tangent steps of
 * half-widths hho_tx (tx, ty), hho_th, hho_sg, hho_sh (al, ga) and hho_p (px, py)
 * around the current pose (hho_rel; else around the identity), seed 0 being the
 * reference itself; with the setting ffd each seed carries its own copy of the
 * lattice jittered by up to hho_phi. hho_auto (on by default) replaces these
 * with 100 seeds, 20 rounds, half-widths 0.01 (1e-4 for px, py) and a jitter of
 * 0.1/(ffd_grid - 1). Every seed then climbs for at most hho_t rounds (at most
 * 80) along its gradient by the step lengths g_a0 (1 when not positive), g_decay
 * and g_steps (0 counting as 4); seeds that fall below a quarter of their start,
 * lie flat or stop improving retire. The best pose seen is written to the pose
 * (and lattice) after the first scoring, whenever it improves and at the end,
 * even when it scores below the pose held before; the events "log", "trail",
 * "pose" and "swarm" (every seed's score, null when not finite) trace it.
 * pm_cancel stops it at the next round with a normal result.
 *
 * The mode "sweep" (the default) finds a pose no local climb reaches (a quarter
 * turn, a scale of 0.6 or 1.5, a mirrored start): a grid of linear maps (sw_nth
 * rotations over sw_rot or sw_rot_lo..sw_rot_hi, sw_ns scales from sw_smin to
 * sw_smax, with sw_shear and sw_aniso shears and stretches) about the centring
 * translation or the current pose (sw_rel) is correlated with the fixed image at
 * every shift of a coarse canvas (sw_grid cells a side: 32, 64, 128 or 256) by
 * batched FFTs on the GPU, without the spline; the best distinct peaks (at most
 * sw_k) are screened by a short refinement, the best sw_fin of them and the best
 * swept peaks climb, and the best climbed pose replaces the current one only when
 * it beats the current pose's score (with the spline) by the improvement rule,
 * resetting the spline; otherwise the pose stays (applied 0). "log" lines and one
 * "sweep" event (the grids, the best score per rotation and scale, the peaks,
 * finalists and climbed candidates) trace it. pm_cancel stops it between FFT
 * batches and refinement rounds with the current pose kept and a normal result.
 * The metric ncc has no moments to correlate: "search: SweepNeedsMomentScore". A
 * sweep whose candidate records or FFT planes one buffer binding cannot hold is
 * refused before any GPU work with "search: DeviceLimit (...)", the detail
 * naming the bytes and the most candidates or the coarser sw_grid that fits.
 *
 * Both modes: a cancel issued before the call is lost. Errors: "search: NoImages"
 * without both images, "search: InvalidArgument" for a NULL result or a reference
 * pose that is not finite or not invertible; a failure keeps the pose last
 * written. 0 or -1; `out` is written on success only. */
typedef struct PmSearchResult {
  double H[9];          /* the pose the search ended with */
  double score;         /* the best score reached (sweep: the kept pose's when not applied) */
  double start_score;   /* the score of the starting pose (cloud: seed 0's) */
  uint32_t applied;     /* score beats start_score by max(1e-6*|start_score|, 1e-12) */
  uint32_t count1;      /* cloud: pose evaluations; sweep: distinct peaks screened */
  uint32_t count2;      /* cloud: seeds; sweep: candidates climbed */
  uint32_t reserved;    /* 0 */
} PmSearchResult;

PM_API int32_t pm_search(PmAligner* aligner, PmSearchResult* out);

/* ---- Feature matching ------------------------------------------------------ */

/* The outcome of pm_match (112 bytes). */
typedef struct PmMatchResult {
  double H[9];              /* the aligner's pose after the call, row-major */
  uint32_t inliers;         /* inliers of the fit that became the pose; 0 when none did */
  uint32_t correspondences; /* the pairs the fit was made from */
  uint32_t pooled_inliers;  /* POS-GIFT matching only; 0 */
  uint32_t pos_matches;     /* POS-GIFT matching only; 0 */
  uint32_t pos_inliers;     /* POS-GIFT matching only; 0 */
  uint32_t rotation_search; /* POS-GIFT matching only; 0 */
  double rotation;          /* POS-GIFT matching only; 0 */
  uint32_t pos_chosen;      /* POS-GIFT matching only; 0 */
  uint32_t applied;         /* 1 when the fit became the pose, 0 when the pose stayed */
} PmMatchResult;

/* Matches the keypoints of the last detection and makes the fitted pose the
 * aligner's pose; prepares the images first when the settings that shape them
 * changed. Needs a detection with keypoints on both sides by the detector the
 * setting `detector` names ("match: DetectFirst"); for GLS-MIFT a positive
 * inlier_px whose square is a finite f32, so below about 1.8e19 ("match:
 * InvalidArgument", also for NaN, infinity, 0 and negative values), while
 * POS-GIFT clamps inlier_px to [0.5, 100] (NaN to 0.5); and for POS-GIFT the
 * rotation handling (pg_search, pg_released: "match:
 * PosGiftRotationChangedSinceDetect") and the descriptor structure (pg_n_orient,
 * pg_n_rings, pg_n_scales: "match: PosGiftStructureChangedSinceDetect"; the
 * re-matching's pg_pos_k shapes no descriptor and may change) of the
 * detection; these are refused before anything changes. A setting that shapes
 * the images' preparation (clahe, clahe_grid, clahe_bins, band, bp_fine,
 * bp_coarse, invert, half) changed since the detection prepares them again,
 * which ends the detection: "match: DetectFirst (...)" says so. POS-GIFT matching
 * (the default detector) matches the descriptors level pair by level pair with
 * an FSC of n_trials per pair; with pg_search it first screens every turn of the
 * fixed image's descriptors by whole sampling directions, in the upright frame
 * and in a frame turned by half a step, examines the best few in full and keeps
 * the one with the most fit inliers (rotation, rotation_search). With pg_pos the
 * fit is refined by re-describing the keypoints at the fit's scale and turn near
 * their predicted positions and fitting the one-to-one picks again; the
 * re-matched fit is taken when it alone passes the sanity check or scores at
 * least as well (pos_matches, pos_inliers, pos_chosen; pos_inliers also counts
 * the pairs of a re-matched fit that was no pose). After a POS-GIFT match
 * side 1's keypoints read back as the matched frame's, in the fixed image's
 * pixels and inside its pixel area (see PmKp). GLS-MIFT matching compares the 8-bit
 * descriptor copies on the GPU and re-ranks the best candidates with the f32
 * descriptors, per pair of pyramid levels (per_octave) or over all keypoints,
 * keeping only mutual nearest neighbours when `mutual` is on. Per level pair an
 * FSC of n_trials (within [32, 100000]) affine hypotheses keeps the inliers, which
 * are pooled; the pose is fitted with match_method: lofsc (the FSC on the GPU
 * and an affine refit, kept only within the hypotheses' range of orientation and
 * scale: always affine), prosac or magsac (on the CPU; a homography
 * when group is homography), under the inlier distance inlier_px, the scale range
 * scale_lo to scale_hi and, for prosac and magsac, the fit limits of
 * pm_fit_check; the seed setting makes it repeatable. Matched poses carry f32
 * precision. A fit without enough pairs, or with no more inliers than a minimal
 * sample of its model (3 for an affine map, 4 for a homography), is no pose: the
 * pooled fit, each rotation candidate and the re-matched fit alike. When none is
 * a pose the call succeeds with applied 0 and inliers 0, and the pose stays as it
 * was. An inlier distance near the images' size lets a contraction of the moving
 * image gather more consensus than the true pose: keep it to a few pixels. Appends a "log"
 * event ("match lofsc per-octave  corr <pairs>  inliers <n>", with "  no fit:
 * the pose stays" when it stayed) and, when the new pose fails the sanity check,
 * a warning event naming the rule. `out` is written on success only; a failed
 * call leaves the pose as it was (and the last match readable, unless the
 * failure came from the device after matching had begun). 0 or -1. */
PM_API int32_t pm_match(PmAligner* aligner, PmMatchResult* out);
/* The last match's partner of each keypoint of side 0: the index of a side-1
 * keypoint, or 0xffffffff for none. After a per-level-pair match every partner
 * lies within the inlier distance of the fitted pose and no keypoint has two;
 * after a global match the entries are the nearest neighbours. Copies and returns
 * min(keypoints of side 0, capacity); 0 before any match, after a new detection
 * or image, and after a failed match that overwrote them. -1 on failure. */
PM_API int32_t pm_matches(PmAligner* aligner, uint32_t* out, uint64_t capacity);
/* The descriptor similarity (in [0, 1] up to rounding) of the same pairs, -1e9
 * where there is no partner; copied and counted as pm_matches does. */
PM_API int32_t pm_match_scores(PmAligner* aligner, float* out, uint64_t capacity);

/* ---- One-call registration ------------------------------------------------- */

/* The whole registration: pm_detect, pm_match and pm_climb in one call (the
 * first call of an aligner also builds their pipelines: see pm_create). The
 * fitted pose becomes the aligner's pose and the climb starts from it, also when
 * it fails the sanity check (a warning event says why). The first failing step
 * ends the call ("auto: <error>") and leaves the pose and lattice as they were
 * before it; a side the detection found no keypoints on is
 * named, with the reason when it is the image's size ("auto: DetectFirst (no
 * keypoints on side 0, the moving image (80 x 80 pixels): POS-GIFT describes
 * images whose shorter side exceeds 84 pixels)"). `out` receives the climb's
 * result on success only. A pm_cancel during the call stops it at the next step boundary with a
 * normal result: after the detection or the matching, `out` holds the pose that
 * step left (the detection leaves the pose as it was), its score as pm_score
 * gives it, 0 iterations, and a "log" event says "auto stopped after detection"
 * or "... matching"; during the climb, the climb stops as pm_climb does. 0 or
 * -1. */
PM_API int32_t pm_auto(PmAligner* aligner, PmClimbResult* out);

/* ---- Fit check and warp export -------------------------------------------- */

/* Judges a pose (moving to fixed pixels, 1-based) against the fit limits of the
 * settings scale_lo, scale_hi, max_aniso and max_persp and the moving image's
 * size (2 x 2 when none is loaded; a scale limit that is not positive or NaN
 * stands for its default, 0.2 or 5, scale_lo is at least 1e-4 and scale_hi at
 * least scale_lo): 0 when plausible, else the first rule it breaks: 1 not finite,
 * 2 its horizon crosses the moving image, 3 it mirrors, 4 scale outside the
 * limits, 5 stretch beyond max_aniso, 6 perspective beyond max_persp. Runs no
 * preparation and never fails for a valid handle and pose. */
PM_API int32_t pm_fit_check(PmAligner* aligner, const double pose[9]);
/* The whole warp (pose, then the spline when the setting ffd is on) at every
 * fixed-image pixel: 2*w*h f32 values, per pixel (dx, dy) with x fastest, the
 * offset from the fixed pixel to the moving-image position it is pulled from
 * (0-based pixels). A component with no finite position (a point an invertible
 * pose sends to infinity) is 0. Needs both images ("displacement: NoImages") and
 * room for 2*w*h values ("displacement: BufferTooSmall"); a pose or active
 * lattice holding NaN or infinity, or a singular pose (one without a finite
 * inverse), gives "displacement: InvalidArgument". Nothing is written on
 * failure. 0 or -1. */
PM_API int32_t pm_displacement(PmAligner* aligner, float* out, uint64_t capacity);
/* An uncompressed ZIP archive of the warp: "<base>_Warp.nrrd" (the displacement
 * field as an NRRD file, always) and "<base>.tfm" (an ITK transform file) only
 * when that file represents the whole warp, which is when the pose is affine:
 * an affine transform, or with the spline on a composite of the affine and a
 * B-spline transform. A pose counts as affine at any overall scale (it is
 * divided by h22) when dropping its perspective terms moves no pixel of the
 * fixed image by 0.001 px or more (spline included); ITK has no projective 2-D
 * transform, so a projective pose, with or without the spline, gets the NRRD
 * field alone. The base name must be a plain file name: valid UTF-8 without
 * control characters (U+0000-U+001F, U+007F-U+009F), "/", "\", ":" or "..";
 * names beyond ASCII are marked as UTF-8 in the archive. Returns the archive's
 * size in bytes and copies it only when `out` is not NULL and `capacity` holds
 * it whole, so a call with NULL asks for the size. -1 on failure
 * ("export_warp: NoImages", "...: InvalidArgument" for a non-finite pose or
 * lattice, a singular pose (one without a finite inverse, affine or
 * projective), a NULL base name of non-zero length or a base name that is not
 * a plain file name, "...: Overflow" when the archive would exceed the ZIP
 * format's 32-bit sizes or a name its 65,535 bytes, "...: OutOfMemory" when
 * the archive or a part of it cannot be allocated). The field follows the rules
 * of pm_displacement. */
PM_API int64_t pm_export_warp(PmAligner* aligner, const char* base_name,
                              uint64_t base_name_length, uint8_t* out, uint64_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* PELMOR_H */
