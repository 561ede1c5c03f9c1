#include "export/warp_archive.h"

#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "export/itk_transform.h"
#include "export/number_printer.h"
#include "export/zip_writer.h"

namespace pm {
namespace {

Error appendDecimal(ByteSink& sink, uint64_t value) {
  char digits[20];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  char text[20];
  for (int i = 0; i < count; ++i) text[i] = digits[count - 1 - i];
  return sink.append(text, count);
}

// Appends the f32 values as little-endian bytes.
Error appendLittleEndianFloats(ByteSink& sink, const float* values, size_t count) {
  if constexpr (std::endian::native == std::endian::little) {
    return sink.append(values, count * sizeof(float));
  } else {
    for (size_t i = 0; i < count; ++i)
      if (Error e = sink.appendU32(std::bit_cast<uint32_t>(values[i])); e != Error::Ok) return e;
    return Error::Ok;
  }
}

Error writeNrrdHeader(ByteSink& nrrd, const WarpSnapshot& warp) {
  Error e = nrrd.append(
      "NRRD0005\n"
      "# Complete NRRD file format specification:\n"
      "# http://teem.sourceforge.net/nrrd/format.html\n"
      "type: float\n"
      "dimension: 3\n"
      "space dimension: 2\n"
      "sizes: 2 ");
  if (e == Error::Ok) e = appendDecimal(nrrd, warp.fixedWidth);
  if (e == Error::Ok) e = nrrd.append(" ");
  if (e == Error::Ok) e = appendDecimal(nrrd, warp.fixedHeight);
  if (e == Error::Ok)
    e = nrrd.append(
        "\n"
        "space directions: none (1,0) (0,1)\n"
        "kinds: vector domain domain\n"
        "endian: little\n"
        "encoding: raw\n"
        "space origin: (0,0)\n"
        "# Pelmor composed warp: T(x_fixed) = x_moving. 0-based pixels, spacing 1.\n"
        "# 1-based moving\u2192fixed homography (row-major 3\u00d73): ");
  if (e == Error::Ok) e = writeF64List(nrrd, warp.H, 9);
  if (e != Error::Ok) return e;
  if (!warp.splineOn()) return nrrd.append("\n# B-spline off\n\n");
  e = nrrd.append("\n# B-spline cubic FFD  ");
  if (e == Error::Ok) e = appendDecimal(nrrd, warp.g);
  if (e == Error::Ok) e = nrrd.append("\u00d7");
  if (e == Error::Ok) e = appendDecimal(nrrd, warp.g);
  if (e == Error::Ok) e = nrrd.append(warp.onMoving ? "  frame=source\n\n" : "  frame=target\n\n");
  return e;
}

// The NRRD entry: header, then the field's raw bytes. The field is freed as
// soon as it is copied, so it never coexists with the archive.
Error buildNrrd(const WarpSnapshot& warp, ByteSink& nrrd) {
  const uint64_t pixels = uint64_t{warp.fixedWidth} * warp.fixedHeight;
  if (pixels >= (uint64_t{1} << 61) || pixels > SIZE_MAX / 8) return Error::OutOfMemory;
  const size_t values = static_cast<size_t>(2 * pixels);
  std::unique_ptr<float[]> field(new (std::nothrow) float[values]);
  if (!field) return Error::OutOfMemory;
  displacementField(warp, field.get());

  if (Error e = writeNrrdHeader(nrrd, warp); e != Error::Ok) return e;
  return appendLittleEndianFloats(nrrd, field.get(), values);
}

Error buildArchive(const WarpSnapshot& warp, std::string_view baseName, ByteSink& archive) {
  if (Error e = checkWarpFinite(warp); e != Error::Ok) return e;

  ByteSink transform;
  const bool withTransform = transformTextNeeded(warp);
  if (withTransform)
    if (Error e = writeTransformText(transform, warp); e != Error::Ok) return e;

  ByteSink nrrd;
  if (Error e = buildNrrd(warp, nrrd); e != Error::Ok) return e;

  ByteSink nrrdName, transformName;
  Error e = nrrdName.append(baseName);
  if (e == Error::Ok) e = nrrdName.append("_Warp.nrrd");
  if (e == Error::Ok) e = transformName.append(baseName);
  if (e == Error::Ok) e = transformName.append(".tfm");
  if (e != Error::Ok) return e;

  const ZipEntry entries[2] = {{nrrdName.view(), nrrd.data(), nrrd.size()},
                               {transformName.view(), transform.data(), transform.size()}};
  return writeStoredZip(archive, std::span(entries, withTransform ? 2 : 1));
}

}  // namespace

Error composeWarpExport(const WarpSnapshot& warp, std::string_view baseName, ByteSink& archive) {
  archive.clear();
  Error e = buildArchive(warp, baseName, archive);
  if (e != Error::Ok) archive.clear();
  return e;
}

int64_t exportWarpArchive(const WarpSnapshot& warp, const char* baseName, uint64_t baseLength,
                          uint8_t* out, uint64_t capacity, Error& error) {
  error = Error::Ok;
  if (!baseName && baseLength > 0) error = Error::InvalidArgument;
  ByteSink archive;
  if (error == Error::Ok)
    error = composeWarpExport(warp, std::string_view(baseName ? baseName : "", baseLength), archive);
  if (error != Error::Ok) return -1;
  if (out && capacity >= archive.size()) std::memcpy(out, archive.data(), archive.size());
  return static_cast<int64_t>(archive.size());
}

}  // namespace pm
