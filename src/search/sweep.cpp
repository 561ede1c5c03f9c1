#include "search/sweep.h"

#include "core/aligner.h"
#include "fft/maps_stacks.h"
#include "search/sweep_kernels.h"

namespace pm {

Error prepareSweep(Aligner& aligner, SweepPlan& plan) {
  SweepContext& sweep = aligner.sweep;
  if (!sweep.ready) initSweepContext(sweep, aligner.gpu, aligner.smi);
  const Settings& settings = aligner.settings;
  const bool edge = settings.metric == Metric::smi_edge;
  for (uint32_t side = 0; side < 2; ++side) {
    SmiFeatureSet& set = aligner.featureSets[side];
    BufferHandle stack;
    if (Error e = weightStack(aligner.smi, set, edge, stack); e != Error::Ok) return e;
    if (Error e = interleaveStack(sweep, side, stack, set.width, set.height); e != Error::Ok) return e;
  }
  const SweepSettings s = sweepSettingsFrom(settings);
  const uint32_t index = sweepTableIndex(s.scoreKind, aligner.smi.smiFeatures);
  const SweepTable table = sweepTable(aligner.smi.pairTables[index], index);
  const SweepLimits limits{aligner.gpu.bindingLimit(), aligner.gpu.maxBufferSize, aligner.gpu.compactFft};
  const uint32_t* size0 = sweep.stackSize[0];
  const uint32_t* size1 = sweep.stackSize[1];
  Error e = planSweep(s, aligner.pose, size0[0], size0[1], size1[0], size1[1], table, limits, plan);
  if (e == Error::Ok) e = prepareSweepWork(sweep, plan);
  if (e != Error::Ok) releaseSweepWork(sweep);
  return e;
}

}  // namespace pm
