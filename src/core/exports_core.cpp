// Exports of the aligner core: error texts, fixed facts, counters, profiling and
// the shader check.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/exports.h"
#include "gpu/device.h"
#include "gpu/profile.h"

namespace pm {

// Clears first so the new text replaces the old one. If operation and name do not fit together,
// the text is left empty rather than partial. A pending errorDetail is added in parentheses when
// it fits, and it is consumed either way.
void recordError(Aligner& aligner, std::string_view operation, Error error) {
  aligner.lastError.clear();
  if (!aligner.lastError.appendAll({operation, ": ", errorName(error)})) aligner.lastError.clear();
  if (!aligner.errorDetail.empty()) {
    aligner.lastError.appendAll({" (", aligner.errorDetail.view(), ")"});
    aligner.errorDetail.clear();
  }
}

// Both runExport and pm_error call this. Clearing pending before formatting means the detail is
// appended at most once. If to_string runs out of memory, the text simply lacks the detail.
void appendOversizeDetail(Aligner& aligner) {
  OversizeDispatch& oversize = aligner.gpu.oversize;
  if (!oversize.pending) return;
  oversize.pending = false;
  try {
    std::string_view label = aligner.gpu.labelOf(oversize.pipelineId);
    if (label.empty()) label = "?";
    const std::string x = std::to_string(oversize.x);
    const std::string y = std::to_string(oversize.y);
    const std::string z = std::to_string(oversize.z);
    constexpr std::string_view times = "\xC3\x97";  // U+00D7 MULTIPLICATION SIGN
    aligner.lastError.appendAll({" (", label, ": ", x, times, y, times, z,
                                 " workgroups, limit 65535 per dimension)"});
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace pm

using namespace pm;

extern "C" {

// The aligner's own text takes precedence; only when it is empty is the device's pending WebGPU
// text returned. Whichever source is read is cleared, so a second call returns 0. The result is
// the count of bytes copied, so a NULL buffer reads 0 yet still clears the text.
PM_API uint64_t pm_error(PmAligner* handle, char* buffer, uint64_t capacity) {
  if (!handle) return 0;
  Aligner& aligner = *alignerOf(handle);
  if (!buffer) capacity = 0;
  // Folds a size refusal that is still pending into lastError before that text is read.
  appendOversizeDetail(aligner);
  if (!aligner.lastError.empty()) {
    uint64_t copied = aligner.lastError.copyTo(buffer, capacity);
    aligner.lastError.clear();
    return copied;
  }
  ErrorText<1024>& pending = aligner.device->pendingError;
  uint64_t copied = pending.copyTo(buffer, capacity);
  pending.clear();
  return copied;
}

PM_API const char* pm_version(void) {
  static const char kVersion[] = "0.1.4";
  return kVersion;
}

PM_API uint64_t pm_adapter(PmAligner* handle, char* buffer, uint64_t capacity) {
  if (!handle || !buffer) return 0;
  return alignerOf(handle)->device->adapterText.copyTo(buffer, capacity);
}

PM_API void pm_result_sizes(uint32_t out[4]) {
  if (!out) return;
  out[0] = 88;   // climb result, shift-map result, canvas geometry
  out[1] = 96;   // roto-scale-map result
  out[2] = 616;  // gradient result
  out[3] = 0;
}

PM_API void pm_gpu_counts(PmAligner* handle, uint32_t out[4]) {
  if (!handle) return;
  GpuCounters& counters = alignerOf(handle)->gpu.counters;
  if (out) {
    out[0] = counters.dispatches;
    out[1] = counters.flushes;
    out[2] = counters.readBacks;
    out[3] = counters.syncs;
  }
  // Resets on every call, even with a NULL out, so each read gives the counts since the previous
  // call.
  counters = GpuCounters{};
}

PM_API int32_t pm_profile(PmAligner* handle, int32_t on) {
  if (!handle) return 0;
  return setProfiling(*alignerOf(handle)->device, on != 0) ? 1 : 0;
}

PM_API uint64_t pm_profile_report(PmAligner* handle, char* buffer, uint64_t capacity) {
  if (!handle) return 0;
  try {
    ProfileReport report = takeProfileReport(alignerOf(handle)->gpu);
    const size_t length = buffer ? report.fittingLength(capacity) : 0;
    if (length) std::memcpy(buffer, report.text.data(), length);
    return length;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

PM_API int32_t pm_compile_wgsl(PmAligner* handle, const char* source, uint64_t source_length,
                               const char* entry, uint64_t entry_length, char* buffer,
                               uint64_t capacity) {
  if (!handle) return -1;
  Aligner& aligner = *alignerOf(handle);
  if (!buffer) capacity = 0;
  // Copies as much of the text as fits and clears the device's pending error so pm_error will not
  // report it again. It returns the copied count capped at INT32_MAX, or 1 when nothing was
  // copied, so a failure never reads as 0.
  auto fail = [&](std::string_view text) -> int32_t {
    const uint64_t n = text.size() < capacity ? text.size() : capacity;
    if (n) std::memcpy(buffer, text.data(), n);
    aligner.device->pendingError.clear();
    return int32_t(n > 0 ? (n > INT32_MAX ? INT32_MAX : n) : 1);
  };
  // A NULL pointer is accepted only with a zero length, and the entry name must not be empty.
  if ((!source && source_length) || (!entry && entry_length) || entry_length == 0) {
    return fail("invalid argument: a NULL source or an empty entry name");
  }
  Error error;
  try {
    // A NULL source with length 0 is passed as an empty view.
    error = checkPipeline(*aligner.device, std::string_view(source ? source : "", source_length),
                          std::string_view(entry, entry_length));
  } catch (const std::bad_alloc&) {
    error = Error::OutOfMemory;
  }
  if (error == Error::Ok) return 0;
  // On failure the pipeline build text is returned, or "failed" when the build left none.
  const ErrorText<2048>& text = aligner.device->buildError;
  return fail(text.empty() ? std::string_view("failed") : text.view());
}

}  // extern "C"
