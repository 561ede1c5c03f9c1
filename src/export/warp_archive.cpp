/*
 * Builds the warp archive in memory: the base name and warp values are checked, the ITK transform
 * text is written only when poseIsAffine holds, and the NRRD header and both entry names go into
 * small sinks of their own. The archive's exact size is then reserved and StoredZipWriter writes
 * the NRRD entry, its header followed by the field streamed band by band, then the optional .tfm
 * entry and the central directory. composeWarpExport leaves the archive empty on any failure, and
 * exportWarpArchive wraps it for raw pointers and a byte capacity.
 */
#include "export/warp_archive.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "export/itk_transform.h"
#include "export/number_printer.h"
#include "export/zip_writer.h"

namespace pm {
namespace {

Error appendDecimal(ByteSink& sink, uint64_t value) {
  // Twenty characters hold the largest uint64_t (20 digits), so to_chars always succeeds here.
  char text[20];
  return sink.append(text, static_cast<size_t>(std::to_chars(text, text + sizeof text, value).ptr - text));
}

// Streams the field into the open entry a band of rows at a time, as
// little-endian f32 bytes, so the whole field is never held twice.
Error appendField(StoredZipWriter& zip, const WarpSnapshot& warp) {
  const uint64_t rowValues = 2 * uint64_t{warp.fixedWidth};
  if (rowValues == 0 || warp.fixedHeight == 0) return Error::Ok;
  // Keeps rowValues * bandRows * sizeof(float) within size_t, where size_t may be 32 bits.
  if (rowValues > SIZE_MAX / sizeof(float)) return Error::OutOfMemory;
  // A band holds about 65536 floats: a width of 1000 gives 2000 values per row and 32 rows per
  // band; rows wider than 65536 values still get one row.
  const uint32_t bandRows = static_cast<uint32_t>(std::clamp<uint64_t>(65536 / rowValues, 1, warp.fixedHeight));
  std::unique_ptr<float[]> band(new (std::nothrow) float[rowValues * bandRows]);
  if (!band) return Error::OutOfMemory;
  for (uint64_t row = 0; row < warp.fixedHeight; row += bandRows) {
    uint32_t rows = static_cast<uint32_t>(std::min<uint64_t>(bandRows, warp.fixedHeight - row));
    size_t values = static_cast<size_t>(rowValues * rows);
    displacementRows(warp, static_cast<uint32_t>(row), rows, band.get());
    // The header declares "endian: little", so big-endian hosts swap each float's bytes before
    // writing.
    if constexpr (std::endian::native != std::endian::little) {
      for (size_t k = 0; k < values; ++k) {
        uint32_t bits = std::bit_cast<uint32_t>(band[k]);
        bits = (bits >> 24) | ((bits >> 8) & 0xFF00u) | ((bits << 8) & 0xFF0000u) | (bits << 24);
        band[k] = std::bit_cast<float>(bits);
      }
    }
    // The ZIP writer updates the entry's CRC as each band arrives, so no band is revisited.
    if (Error e = zip.append(band.get(), values * sizeof(float)); e != Error::Ok) return e;
  }
  return Error::Ok;
}

Error writeNrrdHeader(ByteSink& nrrd, const WarpSnapshot& warp) {
  // The sizes line lists the two vector components first, then width and height, matching the
  // interleaved x,y order that displacementRows fills.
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
  // Both branches end with an empty line, which terminates the NRRD header before the raw data.
  if (!warp.splineOn()) return nrrd.append("\n# B-spline off\n\n");
  e = nrrd.append("\n# B-spline cubic FFD  ");
  if (e == Error::Ok) e = appendDecimal(nrrd, warp.g);
  if (e == Error::Ok) e = nrrd.append("\u00d7");
  if (e == Error::Ok) e = appendDecimal(nrrd, warp.g);
  if (e == Error::Ok) e = nrrd.append(warp.onMoving ? "  frame=source\n\n" : "  frame=target\n\n");
  return e;
}

// Length of the UTF-8 sequence at the start of `text` that encodes one
// character other than a control character (C0, DEL or C1); 0 when the bytes
// are not such a character (bad, overlong, surrogate or past U+10FFFF).
size_t printableCharacterLength(std::string_view text) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  // The caller passes a non-empty view, so byte(0) is always in range.
  const uint8_t lead = byte(0);
  if (lead < 0x80) return lead >= 0x20 && lead != 0x7F ? 1 : 0;
  size_t length;
  // Narrowing the second byte's range rejects overlong forms, surrogates and values past U+10FFFF:
  // after 0xE0 only 0xA0 to 0xBF is accepted.
  uint8_t low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    if (lead == 0xC2) low = 0xA0;  // U+0080 to U+009F are controls
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  // The size check comes before any continuation byte is read.
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t k = 2; k < length; ++k)
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  return length;
}

}  // namespace

Error checkBaseName(std::string_view baseName) {
  if (baseName.find_first_of("/\\:") != std::string_view::npos) return Error::InvalidArgument;
  // Any "..", even inside a name like "a..b", is rejected.
  if (baseName.find("..") != std::string_view::npos) return Error::InvalidArgument;
  for (size_t at = 0; at < baseName.size();) {
    size_t length = printableCharacterLength(baseName.substr(at));
    if (length == 0) return Error::InvalidArgument;
    at += length;
  }
  return Error::Ok;
}

namespace {

Error buildArchive(const WarpSnapshot& warp, std::string_view baseName, ByteSink& archive) {
  if (Error e = checkBaseName(baseName); e != Error::Ok) return e;
  if (Error e = checkWarpFinite(warp); e != Error::Ok) return e;
  const uint64_t pixels = uint64_t{warp.fixedWidth} * warp.fixedHeight;
  // Below 2^61 pixels, the 8 bytes per pixel computed below cannot overflow uint64_t.
  if (pixels >= (uint64_t{1} << 61)) return Error::OutOfMemory;

  ByteSink transform;
  const bool withTransform = poseIsAffine(warp);
  if (withTransform)
    if (Error e = writeTransformText(transform, warp); e != Error::Ok) return e;
  ByteSink header;
  if (Error e = writeNrrdHeader(header, warp); e != Error::Ok) return e;
  ByteSink nrrdName, transformName;
  Error e = nrrdName.append(baseName);
  if (e == Error::Ok) e = nrrdName.append("_Warp.nrrd");
  if (e == Error::Ok) e = transformName.append(baseName);
  if (e == Error::Ok) e = transformName.append(".tfm");
  if (e != Error::Ok) return e;

  // The archive is sized in advance and written once, the field streamed into it:
  // its one allocation fails with OutOfMemory, never a half-grown buffer.
  const uint64_t nrrdLength = header.size() + 8 * pixels;
  // Two f32 per pixel: 1000 x 1000 pixels gives 8,000,000 bytes plus the header, and anything
  // above 2^32 - 1 cannot fit the ZIP's 32-bit size fields.
  if (nrrdLength > 0xFFFFFFFFull) return Error::Overflow;
  // Both sizes are always listed; the span takes only the first when there is no transform entry.
  const ZipEntrySize sizes[2] = {{nrrdName.size(), nrrdLength}, {transformName.size(), transform.size()}};
  if (Error r = archive.reserve(zipArchiveSize(std::span(sizes, withTransform ? 2 : 1))); r != Error::Ok)
    return r;

  StoredZipWriter zip(archive);
  e = zip.beginEntry(nrrdName.view());
  if (e == Error::Ok) e = zip.append(header.data(), header.size());
  if (e == Error::Ok) e = appendField(zip, warp);
  if (e == Error::Ok) e = zip.endEntry();
  if (withTransform) {
    if (e == Error::Ok) e = zip.beginEntry(transformName.view());
    if (e == Error::Ok) e = zip.append(transform.data(), transform.size());
    if (e == Error::Ok) e = zip.endEntry();
  }
  if (e == Error::Ok) e = zip.finish();
  return e;
}

}  // namespace

Error composeWarpExport(const WarpSnapshot& warp, std::string_view baseName, ByteSink& archive) {
  archive.clear();
  Error e = buildArchive(warp, baseName, archive);
  // The sink may hold part of an archive after a failure, so it is emptied to keep the "empty on
  // error" rule.
  if (e != Error::Ok) archive.clear();
  return e;
}

int64_t exportWarpArchive(const WarpSnapshot& warp, const char* baseName, uint64_t baseLength,
                          uint8_t* out, uint64_t capacity, Error& error) {
  error = Error::Ok;
  // A null name with zero length is accepted as the empty name.
  if (!baseName && baseLength > 0) error = Error::InvalidArgument;
  ByteSink archive;
  if (error == Error::Ok)
    error = composeWarpExport(warp, std::string_view(baseName ? baseName : "", baseLength), archive);
  if (error != Error::Ok) return -1;
  // With a null out or too little capacity nothing is copied, yet the full size is returned so the
  // caller can learn what to provide.
  if (out && capacity >= archive.size()) std::memcpy(out, archive.data(), archive.size());
  return static_cast<int64_t>(archive.size());
}

}  // namespace pm
