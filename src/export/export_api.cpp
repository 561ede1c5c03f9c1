// The exports of the warp: the displacement field and the warp archive. Neither
// runs the preparation gate: only the pose, the lattice and the image sizes count.
#include <algorithm>
#include <span>

#include "core/exports.h"
#include "export/displacement.h"
#include "export/warp_archive.h"

namespace pm {

// images[0] supplies the moving size and images[1] the fixed size. The lattice span is set only
// when the lattice is active, so splineOn follows lattice.active.
WarpSnapshot snapshotWarp(const Aligner& aligner) {
  WarpSnapshot warp;
  std::copy(aligner.pose, aligner.pose + 9, warp.H);
  const FfdLattice& lattice = aligner.lattice;
  warp.g = lattice.side;
  if (lattice.active) warp.lattice = std::span<const float>(lattice.coefficients, lattice.valueCount());
  warp.onMoving = lattice.onMoving;
  warp.movingWidth = aligner.images[0].width;
  warp.movingHeight = aligner.images[0].height;
  warp.fixedWidth = aligner.images[1].width;
  warp.fixedHeight = aligner.images[1].height;
  return warp;
}

namespace {

bool bothImagesPresent(const Aligner& aligner) {
  return aligner.images[0].present && aligner.images[1].present;
}

}  // namespace
}  // namespace pm

using namespace pm;

extern "C" {

// The lambda reports NoImages when either image is missing, and otherwise returns the result of
// writeDisplacement.
PM_API int32_t pm_displacement(PmAligner* handle, float* out, uint64_t capacity) {
  return runExport(handle, "displacement", [&](Aligner& aligner) {
    if (!bothImagesPresent(aligner)) return Error::NoImages;
    return writeDisplacement(snapshotWarp(aligner), out, capacity);
  });
}

PM_API int64_t pm_export_warp(PmAligner* handle, const char* base_name, uint64_t base_name_length,
                              uint8_t* out, uint64_t capacity) {
  // A null handle returns -1 at once, with no error recorded.
  if (!handle) return -1;
  Aligner& aligner = *alignerOf(handle);
  // error starts as NoImages, so a missing image is recorded under "export_warp"; otherwise
  // exportWarpArchive sets it, and any non-Ok value turns the result into -1.
  Error error = Error::NoImages;
  int64_t size = -1;
  if (bothImagesPresent(aligner))
    size = exportWarpArchive(snapshotWarp(aligner), base_name, base_name_length, out, capacity, error);
  if (error != Error::Ok) {
    recordError(aligner, "export_warp", error);
    return -1;
  }
  return size;
}

}  // extern "C"
