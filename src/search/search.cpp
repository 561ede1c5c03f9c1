#include "search/search.h"

#include "core/aligner.h"
#include "image/prepare.h"
#include "search/cloud.h"
#include "search/sweep.h"

namespace pm {

Error runSearch(Aligner& aligner, SearchResult& result, const RoundHooks* hooks) {
  if (Error e = ensurePrepared(aligner); e != Error::Ok) return e;
  // A cancel issued before this point belongs to an earlier run.
  aligner.cancel.store(0);
  SearchResult found;
  const Error e = aligner.settings.search_mode == SearchMode::cloud
                      ? runCloud(aligner, found, hooks)
                      : runSweep(aligner, found, hooks);
  if (e == Error::Ok) result = found;
  return e;
}

}  // namespace pm
