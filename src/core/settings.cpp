// The values other parts of the aligner cache from the settings.
#include "core/settings.h"

#include "core/aligner.h"

namespace pm {

void deriveSettings(Aligner& aligner, bool halfBefore, bool afterConfigure) {
  const Settings& settings = aligner.settings;
  aligner.gpu.compactFft = settings.fft_sizes == FftSizes::compact;

  // The similarity workspace's copy of `smi_features` (its tag) and the score
  // options (mode 1 for `e4`, 2 for `lmax`, else 0; `exact`; edge weighting for
  // `smi_edge`; `symmetric`) are refreshed here once the similarity score joins.

  deriveLattice(settings, aligner.lattice);

  // Set only: the precision rebuild that uploads the images again clears it.
  if (afterConfigure && settings.half != halfBefore) aligner.halfChanged = true;
}

}  // namespace pm
