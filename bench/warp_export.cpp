// Host cost of the warp exports: the displacement field, the number printer and
// the whole archive. One line per case with the figure and its unit.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench_support.h"
#include "export/byte_sink.h"
#include "export/number_printer.h"
#include "export/warp_archive.h"

using pm::bench::bestMilliseconds;

int main() {
  // Two floats per node of an 8 x 8 lattice, matching warp.g = 8 below, filled with the repeating
  // values 0, 0.001, ..., 0.012.
  std::vector<float> lattice(2 * 8 * 8);
  for (size_t k = 0; k < lattice.size(); ++k) lattice[k] = 0.001f * static_cast<float>(k % 13);
  for (uint32_t side : {512u, 1024u, 2048u}) {
    // Mode 0 is the pose alone with no lattice, mode 1 adds the spline on the fixed side, mode 2
    // the spline on the moving side.
    for (int mode = 0; mode < 3; ++mode) {
      pm::WarpSnapshot warp;
      const double H[9] = {1.01, 0.02, -3, -0.01, 0.99, 2, 1e-5, -2e-5, 1};
      std::copy(H, H + 9, warp.H);
      warp.g = 8;
      if (mode > 0) warp.lattice = lattice;
      warp.onMoving = mode == 2;
      warp.movingWidth = warp.movingHeight = warp.fixedWidth = warp.fixedHeight = side;
      const char* name = mode == 0 ? "pose" : (mode == 1 ? "pose+spline(fixed)" : "pose+spline(moving)");
      // Two floats per pixel: at 1024 x 1024 that is 2,097,152 floats.
      std::vector<float> field(2 * size_t{side} * side);
      double fieldMs = bestMilliseconds(3, [&] { pm::displacementField(warp, field.data()); });
      double archiveMs = bestMilliseconds(3, [&] {
        pm::ByteSink archive;
        pm::composeWarpExport(warp, "bench", archive);
      });
      // An affine pose adds the transform file (and its affine test) to the archive.
      const double affine[9] = {1.01, 0.02, -3, -0.01, 0.99, 2, 0, 0, 1};
      // Same warp with a bottom row of 0, 0, 1, so only the kind of pose differs between the two
      // archive timings.
      pm::WarpSnapshot affineWarp = warp;
      std::copy(affine, affine + 9, affineWarp.H);
      double affineMs = bestMilliseconds(3, [&] {
        pm::ByteSink archive;
        pm::composeWarpExport(affineWarp, "bench", archive);
      });
      // Megapixels over seconds: 1024 x 1024 is 1.048576 Mpixel, so 10 ms gives about 104.9
      // Mpixel/s.
      double mpix = double(side) * side / 1e6;
      std::printf("displacement_field %-20s %4ux%-4u %8.2f ms  %6.1f Mpixel/s\n", name, side, side, fieldMs,
                  mpix / (fieldMs / 1000));
      std::printf("export_warp        %-20s %4ux%-4u %8.2f ms  %6.1f Mpixel/s  (projective: field only)\n", name,
                  side, side, archiveMs, mpix / (archiveMs / 1000));
      std::printf("export_warp        %-20s %4ux%-4u %8.2f ms  %6.1f Mpixel/s  (affine: field and .tfm)\n", name,
                  side, side, affineMs, mpix / (affineMs / 1000));
    }
  }
  std::vector<double> values(100000);
  // Signs alternate, starting negative: k = 0 gives -6.1725e-4, k = 1 gives 1.85175e-3.
  for (size_t k = 0; k < values.size(); ++k) values[k] = (k + 0.5) * 1.2345e-3 * (k % 2 ? 1 : -1);
  double printMs = bestMilliseconds(3, [&] {
    // The sink lives inside the timed call, so each run starts empty and its setup counts in the
    // time.
    pm::ByteSink sink;
    pm::writeF64List(sink, values.data(), values.size());
  });
  std::printf("number_printer     100000 values          %8.2f ms  %6.2f us/value\n", printMs,
              1000 * printMs / values.size());
  return 0;
}
