/* pelmor: registers two grayscale images on a GPU through WebGPU.
 *
 * Conventions of every function below:
 * - The aligner handle comes first; only pm_destroy accepts NULL.
 * - Functions returning int32_t give 0 on success and -1 on failure; the reason is
 *   then available once from pm_error as "<operation>: <ErrorName>".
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
 * Returns NULL on failure; pm_create_error then tells why. */
PM_API PmAligner* pm_create(const char* path);
/* The reason of the last failed pm_create ("GPU init failed: FileNotFound"). Reading
 * does not empty it; a successful pm_create does. */
PM_API uint64_t pm_create_error(char* buffer, uint64_t capacity);
PM_API void pm_destroy(PmAligner* aligner);
/* The last error text of this aligner, handed out once. */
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
/* A total line and one line per pipeline label, longest first; empties the profile. */
PM_API uint64_t pm_profile_report(PmAligner* aligner, char* buffer, uint64_t capacity);
/* Dispatches, flushes, read-backs and syncs since the last call, then zeroes them. */
PM_API void pm_gpu_counts(PmAligner* aligner, uint32_t out[4]);
/* Builds `entry` of the WGSL `source`. Returns 0 when it builds; otherwise writes the
 * first WebGPU error text (or "failed") and returns the bytes written, at least 1. */
PM_API int32_t pm_compile_wgsl(PmAligner* aligner, const char* source, uint64_t source_length,
                               const char* entry, uint64_t entry_length, char* buffer,
                               uint64_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* PELMOR_H */
