// The values other parts of the aligner cache from the settings.
#include "core/settings.h"

#include "core/aligner.h"

namespace pm {

void deriveSettings(Aligner& aligner, bool halfBefore, bool afterConfigure) {
  const Settings& settings = aligner.settings;
  aligner.gpu.compactFft = settings.fft_sizes == FftSizes::compact;

  // The similarity score's copies: `smi_features` (its tag) and the score options.
  aligner.smi.smiFeatures = int32_t(settings.smi_features);
  aligner.score.options = scoreOptionsFor(settings);

  deriveLattice(settings, aligner.lattice);

  // Set only: the precision rebuild that uploads the images again clears it.
  if (afterConfigure && settings.half != halfBefore) aligner.halfChanged = true;
}

}  // namespace pm
