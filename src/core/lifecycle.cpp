// Creation and teardown of the aligner, and the process-wide create-error text.
#include <new>

#include "core/aligner.h"
#include "core/exports.h"
#include "core/lifecycle.h"
#include "core/platform.h"
#include "gpu/device.h"
#include "features/pos/pos_gift.h"
#include "image/side_state.h"

namespace pm {
namespace {

ErrorText<512> createErrorText;

// Builds the aligner's own blocks on a device that is up. On failure the caller
// tears down what was built.
Error buildAligner(Aligner& aligner) {
  Error error = aligner.gpu.init(*aligner.device);
  if (error != Error::Ok) return error;
  // The similarity workspace, the image module host, the moments pass and the
  // score context are built here, in that order, as those subsystems join.
  error = createSmiContext(aligner.smi, aligner.gpu);
  if (error != Error::Ok) return error;
  error = aligner.engine.init(aligner.gpu, aligner.settings.half);
  if (error != Error::Ok) return error;
  error = createMomentsPass(aligner.moments, aligner.smi, aligner.gpu);
  if (error != Error::Ok) return error;
  initScoreContext(aligner.score, aligner.moments, aligner.featureSets, aligner.lattice);
  deriveSettings(aligner, aligner.settings.half, false);
  return Error::Ok;
}

// Releases every block of the aligner in teardown order; the device stays.
void releaseBlocks(Aligner& aligner) {
  // Image slots with their feature sets and level lists, the feature-detection
  // objects, the search context, the canvas and map work buffers, the image module
  // host, the score context's lattice buffers, the moments pass and the similarity
  // workspace are released here, in that order, as those subsystems join.
  if (aligner.gpu.device) {
    for (uint32_t side = 0; side < 2; ++side) {
      releaseImageBuffers(aligner.gpu, aligner.images[side]);
      releaseFeatureSet(aligner, side);
    }
    dropPosGiftDetection(aligner);
    if (aligner.posGift) releasePosGift(*aligner.posGift);
    aligner.posGift.reset();
    releaseSweepContext(aligner.sweep);
    releaseCanvasBuffers(aligner.gpu, aligner.canvas);
    releaseNccBuffers(aligner.gpu, aligner.ncc);
    releaseMapWorkspace(aligner.gpu, aligner.maps);
    aligner.gpu.release(aligner.tileHeat);
    aligner.engine.deinit();
    releaseScoreContext(aligner.score);
    releaseMomentsPass(aligner.moments);
    releaseSmiContext(aligner.smi);
  }
  aligner.events = EventLog{};
  aligner.gpu.flush();
  aligner.gpu.deinit();
}

}  // namespace

Aligner* createAligner(const char* path, Error& error) {
  createErrorText.clear();
  GpuDevice* device = openGpuDevice(path, error);
  if (!device) {
    createErrorText.appendAll({"GPU init failed: ", errorName(error)});
    return nullptr;
  }
  Aligner* aligner = new (std::nothrow) Aligner();
  if (!aligner) {
    error = Error::OutOfMemory;
  } else {
    aligner->device = device;
    try {
      error = buildAligner(*aligner);
    } catch (const std::bad_alloc&) {
      error = Error::OutOfMemory;
    }
  }
  if (error != Error::Ok) {
    if (aligner) {
      releaseBlocks(*aligner);
      delete aligner;
    }
    destroyGpuDevice(device);
    createErrorText.appendAll({"engine init failed: ", errorName(error)});
    return nullptr;
  }
  return aligner;
}

void destroyAligner(Aligner* aligner) {
  if (!aligner) return;
  GpuDevice* device = aligner->device;
  releaseBlocks(*aligner);
  delete aligner;
  destroyGpuDevice(device);
  // The WebGPU implementation and the driver free what the device held (compiled
  // pipelines, parsed shader modules, command records: hundreds of MiB after a
  // large registration) into the C heap, and glibc keeps freed heap memory for the
  // process's later allocations. A host that makes an aligner per job would keep
  // that memory for good: it goes back to the system here.
  platform::returnFreedHeap();
}

}  // namespace pm

extern "C" {

PM_API PmAligner* pm_create(const char* path) {
  pm::Error error;
  return pm::handleOf(pm::createAligner(path, error));
}

PM_API uint64_t pm_create_error(char* buffer, uint64_t capacity) {
  return pm::createErrorText.copyTo(buffer, buffer ? capacity : 0);
}

PM_API void pm_destroy(PmAligner* aligner) { pm::destroyAligner(pm::alignerOf(aligner)); }

}  // extern "C"
