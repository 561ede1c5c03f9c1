// The climb's export.
#include <cstring>

#include "climb/gclimb.h"
#include "core/exports.h"
#include "image/prepare.h"

namespace pm {
// The result is copied byte for byte into the exported struct, so both must have the same size.
static_assert(sizeof(PmClimbResult) == sizeof(ClimbResult));
}  // namespace pm

using namespace pm;

PM_API int32_t pm_climb(PmAligner* handle, PmClimbResult* out) {
  return runExport(handle, "climb", [&](Aligner& aligner) -> Error {
    if (!out) return Error::InvalidArgument;
    // The climb runs only on a prepared aligner; a preparation error is returned before any
    // climbing.
    if (Error e = ensurePrepared(aligner); e != Error::Ok) return e;
    ClimbResult result;
    if (Error e = runClimb(aligner, result); e != Error::Ok) return e;
    // out is written only after a successful climb; on any error it keeps its contents.
    std::memcpy(out, &result, sizeof result);
    return Error::Ok;
  });
}
