// The search's export.
#include <cstring>

#include "core/exports.h"
#include "search/search.h"

namespace pm {
// The host's record is filled by a byte copy of SearchResult, so both must have one size.
static_assert(sizeof(PmSearchResult) == sizeof(SearchResult));
}  // namespace pm

using namespace pm;

// A null `out` is refused before any search runs; `out` is written only after runSearch succeeds.
PM_API int32_t pm_search(PmAligner* handle, PmSearchResult* out) {
  return runExport(handle, "search", [&](Aligner& aligner) -> Error {
    if (!out) return Error::InvalidArgument;
    SearchResult result;
    if (Error e = runSearch(aligner, result); e != Error::Ok) return e;
    std::memcpy(out, &result, sizeof result);
    return Error::Ok;
  });
}
