// What every export shares: the handle conversion, recordError and the guard that
// turns an export body's error into -1 and the aligner's error text.
#pragma once

#include <cstdint>
#include <new>
#include <string_view>

#include "core/aligner.h"
#include "core/errors.h"
#include "pelmor.h"

namespace pm {

inline Aligner* alignerOf(PmAligner* handle) { return reinterpret_cast<Aligner*>(handle); }
inline PmAligner* handleOf(Aligner* aligner) { return reinterpret_cast<PmAligner*>(aligner); }

// The last-error text becomes "<operation>: <ErrorName>", replacing what was there.
void recordError(Aligner& aligner, std::string_view operation, Error error);
// Appends the detail of a dispatch the recorder refused for its size to the
// last-error text (" (<label>: <x>×<y>×<z> workgroups, limit 65535 per
// dimension)") and forgets the refusal.
void appendOversizeDetail(Aligner& aligner);

// Runs `body(aligner)`, which returns an Error. A failure (or running out of
// memory) is recorded under `operation` and gives -1; success gives 0. A NULL
// handle gives -1 without a text, as there is no aligner to hold one. Read-backs
// the body queued but did not sync are dropped, so their destinations (often
// locals of the body) are never written later. A success also drops a WebGPU
// error text that an earlier failure left behind. A dispatch refused for its size
// fails the call that recorded it (even one that did not sync) and only that
// call: its detail goes into this call's text, so later calls work again.
template <class Body>
int32_t runExport(PmAligner* handle, std::string_view operation, Body&& body) {
  if (!handle) return -1;
  Aligner& aligner = *alignerOf(handle);
  aligner.errorDetail.clear();
  Error error;
  try {
    error = body(aligner);
  } catch (const std::bad_alloc&) {
    error = Error::OutOfMemory;
  }
  aligner.gpu.dropPendingReadBacks();
  if (error == Error::Ok && aligner.gpu.oversize.pending) error = Error::DispatchTooLarge;
  if (error != Error::Ok) {
    recordError(aligner, operation, error);
    appendOversizeDetail(aligner);
    return -1;
  }
  aligner.gpu.forgetReportedErrorText();
  return 0;
}

}  // namespace pm
