/*
 * Checks composeWarpExport and exportWarpArchive, which pack a displacement field as an NRRD entry
 * into an uncompressed zip. When the pose is affine, they also add a transform text entry.
 * Archives are written to a temporary folder, opened by unzip and by Python's zipfile, and the
 * extracted bytes are compared with a header built here, with displacementField and with
 * writeTransformText. Further tests read the zip records byte by byte, check the CRC-32, and cover
 * the copy-out rules of the size-returning export, the inputs it refuses and a sink that cannot
 * grow.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "export/itk_transform.h"
#include "export/number_printer.h"
#include "export/warp_archive.h"
#include "export/zip_writer.h"

namespace pm {
namespace {

// A private folder for the archives the external readers open.
class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/pm_export_XXXXXX";
    // mkdtemp fills in the Xs of pattern in place, so the path is copied from that buffer. On
    // failure the path stays empty, and the tests stop before using it.
    path_ = mkdtemp(pattern) ? pattern : "";
  }
  ~TempFolder() {
    // Removes the folder and everything extracted into it. An empty path means nothing was
    // created.
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const ByteSink& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs a command; its standard output, and whether it exited with 0.
std::pair<std::string, bool> run(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {"", false};
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  // pclose returns the command's exit status, so only a zero exit counts as success.
  return {output, pclose(pipe) == 0};
}

// Python's zipfile checks every CRC, then extracts the entries into `folder`;
// prints one name per line in archive order.
std::pair<std::string, bool> pythonExtract(const std::string& archive, const std::string& folder) {
  // The archive and folder paths go to the script as argv inside single quotes, so a path with
  // spaces stays one argument.
  return run(
      "python3 -c \"import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "assert all(i.compress_type == zipfile.ZIP_STORED for i in z.infolist())\n"
      "z.extractall(sys.argv[2])\n"
      "print('\\n'.join(z.namelist()))\" '" +
      archive + "' '" + folder + "'");
}

// The expected header carries the pose exactly as writeF64List prints it, with 17 significant
// digits.
std::string pose17(const double H[9]) {
  ByteSink sink;
  EXPECT_EQ(writeF64List(sink, H, 9), Error::Ok);
  return std::string(sink.view());
}

std::string nrrdHeader(const WarpSnapshot& warp, const std::string& splineLine) {
  // The header ends with an empty line. The field follows at once as raw little-endian f32 pairs,
  // one pair per fixed pixel, which gives sizes 2, fixedWidth and fixedHeight.
  return "NRRD0005\n"
         "# Complete NRRD file format specification:\n"
         "# http://teem.sourceforge.net/nrrd/format.html\n"
         "type: float\n"
         "dimension: 3\n"
         "space dimension: 2\n"
         "sizes: 2 " + std::to_string(warp.fixedWidth) + " " + std::to_string(warp.fixedHeight) + "\n"
         "space directions: none (1,0) (0,1)\n"
         "kinds: vector domain domain\n"
         "endian: little\n"
         "encoding: raw\n"
         "space origin: (0,0)\n"
         "# Pelmor composed warp: T(x_fixed) = x_moving. 0-based pixels, spacing 1.\n"
         "# 1-based moving\xE2\x86\x92" "fixed homography (row-major 3\xC3\x97" "3): " + pose17(warp.H) + "\n" +
         splineLine + "\n\n";
}

std::vector<float> latticeValues(uint32_t g) {
  std::vector<float> lattice(2 * g * g);
  // (k·7) mod 11 runs over 0 to 10, so the values step by 0.01 from -0.05 to 0.05 and vary from
  // node to node.
  for (size_t k = 0; k < lattice.size(); ++k) lattice[k] = 0.01f * static_cast<float>((k * 7) % 11) - 0.05f;
  return lattice;
}

const std::vector<float> kLattice5 = latticeValues(5);

WarpSnapshot warpOf(std::array<double, 9> H, bool spline, bool onMoving, uint32_t w = 48, uint32_t h = 40) {
  WarpSnapshot warp;
  std::copy(H.begin(), H.end(), warp.H);
  warp.g = 5;
  if (spline) warp.lattice = kLattice5;
  warp.onMoving = onMoving;
  // The moving image, 52 x 36, differs from the default fixed size of 48 x 40, so a field sized by
  // the wrong image would show up in the checks.
  warp.movingWidth = 52;
  warp.movingHeight = 36;
  warp.fixedWidth = w;
  warp.fixedHeight = h;
  return warp;
}

TEST(WarpArchive, OpensInIndependentReadersWithExactContents) {
  struct Case {
    const char* name;
    WarpSnapshot warp;
    std::string baseName;
    std::string splineLine;
    bool withTransform;
  } cases[] = {
      {"identity, spline off", warpOf({1, 0, 0, 0, 1, 0, 0, 0, 1}, false, false), "warp", "# B-spline off", true},
      {"perspective, spline off", warpOf({1, 0, 0, 0, 1, 0, 1e-6, 0, 1}, false, false), "persp",
       "# B-spline off", false},
      // No transform file holds a projective pose, so the spline stays in the field too.
      {"perspective, spline on the moving image", warpOf({1.02, 0.05, -2, -0.03, 0.98, 1.5, 2e-4, -1e-4, 1}, true, true),
       "run 7", "# B-spline cubic FFD  5\xC3\x97" "5  frame=source", false},
      {"affine, spline on the moving image, name beyond ASCII",
       warpOf({1.02, 0.05, -2, -0.03, 0.98, 1.5, 0, 0, 1}, true, true), "\xC3\x9C" "berlagerung \xCE\xB1",
       "# B-spline cubic FFD  5\xC3\x97" "5  frame=source", true},
      {"affine, spline on the fixed image, empty base name",
       warpOf({0.9, 0.1, 4, -0.1, 0.9, -3, 0, 0, 1}, true, false), "",
       "# B-spline cubic FFD  5\xC3\x97" "5  frame=target", true},
      {"640 x 480 fixed image", warpOf({1, 0, 0.5, 0, 1, 0.25, 0, 0, 1}, false, false, 640, 480), "big",
       "# B-spline off", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteSink archive;
    ASSERT_EQ(composeWarpExport(c.warp, c.baseName, archive), Error::Ok);

    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    std::string path = folder.path() + "/warp.zip";
    writeFile(path, archive);
    EXPECT_TRUE(run("unzip -tq '" + path + "' >/dev/null 2>&1").second) << "unzip -t";
    auto [names, ok] = pythonExtract(path, folder.path() + "/out");
    ASSERT_TRUE(ok) << "python zipfile";
    // An empty base name still gives entries, named _Warp.nrrd and .tfm. The NRRD entry comes
    // first.
    std::string nrrdName = c.baseName + "_Warp.nrrd", tfmName = c.baseName + ".tfm";
    EXPECT_EQ(names, c.withTransform ? nrrdName + "\n" + tfmName + "\n" : nrrdName + "\n");

    std::string nrrd = readFile(folder.path() + "/out/" + nrrdName);
    std::string header = nrrdHeader(c.warp, c.splineLine);
    ASSERT_GE(nrrd.size(), header.size());
    EXPECT_EQ(nrrd.substr(0, header.size()), header);
    // Widening the first factor to size_t makes the pixel count multiply in 64 bits.
    std::vector<float> field(2 * size_t{c.warp.fixedWidth} * c.warp.fixedHeight);
    displacementField(c.warp, field.data());
    ASSERT_EQ(nrrd.size() - header.size(), field.size() * 4);
    // The payload must equal displacementField's floats byte for byte, as the host stores them.
    EXPECT_EQ(std::memcmp(nrrd.data() + header.size(), field.data(), field.size() * 4), 0);

    if (c.withTransform) {
      ByteSink text;
      ASSERT_EQ(writeTransformText(text, c.warp), Error::Ok);
      EXPECT_EQ(readFile(folder.path() + "/out/" + tfmName), text.view());
    }

    // A second export of the same snapshot must repeat every byte. The zero time and date fields
    // checked below are part of what allows this.
    ByteSink again;
    ASSERT_EQ(composeWarpExport(c.warp, c.baseName, again), Error::Ok);
    EXPECT_TRUE(again.view() == archive.view()) << "two calls give identical bytes";
  }
}

TEST(WarpArchive, LayoutOfTheRecords) {
  // Entry names "a_Warp.nrrd" (11 bytes) and "a.tfm" (5 bytes).
  WarpSnapshot warp = warpOf({1, 0, 0, 0, 1, 0, 0, 0, 1}, false, false, 8, 8);
  ByteSink archive;
  ASSERT_EQ(composeWarpExport(warp, "a", archive), Error::Ok);
  const uint8_t* bytes = archive.data();
  auto u16 = [&](size_t at) { return static_cast<uint32_t>(bytes[at] | bytes[at + 1] << 8); };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  // Each local header is 30 bytes plus the name, and its size field sits at offset 18. The second
  // local header follows at 30 + 11 + the NRRD size. For 8 x 8 pixels that size is the header plus
  // 2·8·8·4 = 512 field bytes.
  uint32_t nrrdSize = u32(18), tfmOffset = 30 + 11 + nrrdSize, tfmSize = u32(tfmOffset + 18);
  size_t directory = tfmOffset + 30 + 5 + tfmSize;
  // The directory holds one 46-byte record plus name per entry, and the 22-byte end record follows
  // it.
  EXPECT_EQ(archive.size(), directory + (46 + 11) + (46 + 5) + 22);
  EXPECT_EQ(u32(0), 0x04034b50u);
  EXPECT_EQ(u32(tfmOffset), 0x04034b50u);
  EXPECT_EQ(u32(directory), 0x02014b50u);
  // Offset 42 of a directory record points at its local header. It is 0 for the first entry and
  // tfmOffset for the second, whose record begins 46 + 11 = 57 bytes later.
  EXPECT_EQ(u32(directory + 42), 0u);
  EXPECT_EQ(u32(directory + 57 + 42), tfmOffset);
  // Offset 16 holds the CRC-32 of the stored data, which starts right after the first name, at 30
  // + 11 = 41.
  EXPECT_EQ(u32(directory + 16), crc32(bytes + 41, nrrdSize));
  size_t end = archive.size() - 22;
  EXPECT_EQ(u32(end), 0x06054b50u);
  // Offsets 8 and 10 count the entries on this disk and in total. Offsets 12 and 16 give the
  // directory's size and its start.
  EXPECT_EQ(u16(end + 8), 2u);
  EXPECT_EQ(u16(end + 10), 2u);
  EXPECT_EQ(u32(end + 12), (46u + 11) + (46 + 5));
  EXPECT_EQ(u32(end + 16), directory);
  // Each local header asks for version 20 to extract. Flags, method (0, stored), time and date are
  // all zero.
  for (size_t at : {size_t{4}, size_t{tfmOffset + 4}}) EXPECT_EQ(u16(at), 20u) << "version";
  for (size_t at : {size_t{6}, size_t{8}, size_t{10}, size_t{12}}) EXPECT_EQ(u16(at), 0u);
}

TEST(WarpArchive, Crc32KnownValues) {
  const char* check = "123456789";
  // 123456789 is the standard CRC-32 check input. An empty input gives 0.
  EXPECT_EQ(crc32(reinterpret_cast<const uint8_t*>(check), 9), 0xCBF43926u);
  EXPECT_EQ(crc32(nullptr, 0), 0u);
}

TEST(WarpArchive, CopiesOnlyWhenTheArchiveFitsWhole) {
  WarpSnapshot warp = warpOf({1, 0, 0, 0, 1, 0, 0, 0, 1}, true, false);
  ByteSink reference;
  ASSERT_EQ(composeWarpExport(warp, "w", reference), Error::Ok);
  const int64_t size = static_cast<int64_t>(reference.size());
  std::vector<uint8_t> out(reference.size() + 8, 0xAB);
  struct Case {
    const char* name;
    bool nullOutput;
    int64_t capacity;
    bool copied;
  } cases[] = {
      {"no output array", true, size, false},
      {"one byte short", false, size - 1, false},
      {"capacity 0", false, 0, false},
      {"exactly the size", false, size, true},
      {"more than the size", false, size + 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::fill(out.begin(), out.end(), 0xAB);
    Error error;
    // The full size comes back even when nothing is copied. A caller can therefore pass a null
    // array first and call again with enough room.
    int64_t result = exportWarpArchive(warp, "w", 1, c.nullOutput ? nullptr : out.data(),
                                       static_cast<uint64_t>(c.capacity), error);
    EXPECT_EQ(error, Error::Ok);
    EXPECT_EQ(result, size);
    if (c.copied) {
      EXPECT_EQ(std::memcmp(out.data(), reference.data(), reference.size()), 0);
      // The byte after the archive keeps its fill, so exactly size bytes are written.
      EXPECT_EQ(out[reference.size()], 0xAB);
    } else {
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xAB; }));
    }
  }
}

TEST(WarpArchive, RefusesWhatItCannotWrite) {
  // The NRRD entry name adds _Warp.nrrd, which is 10 bytes. 65525 + 10 = 65535 fits the 16-bit
  // name length of a zip record, while 65526 + 10 = 65536 overflows it.
  std::string longest(65525, 'n'), tooLong(65526, 'n');
  struct Case {
    const char* name;
    std::array<double, 9> H;
    const char* baseName;
    uint64_t baseLength;
    Error want;
  } cases[] = {
      {"NaN in the pose", {1, 0, 0, 0, NAN, 0, 0, 0, 1}, "w", 1, Error::InvalidArgument},
      {"infinity in the pose", {1, 0, 0, 0, 1, 0, 0, INFINITY, 1}, "w", 1, Error::InvalidArgument},
      {"singular affine pose", {1, 2, 0, 2, 4, 0, 0, 0, 1}, "w", 1, Error::InvalidArgument},
      {"singular projective pose", {1, 2, 0, 2, 4, 0, 1e-3, 0, 1}, "w", 1, Error::InvalidArgument},
      {"missing base name", {1, 0, 0, 0, 1, 0, 0, 0, 1}, nullptr, 3, Error::InvalidArgument},
      {"entry name of 65,536 bytes", {1, 0, 0, 0, 1, 0, 0, 0, 1}, tooLong.c_str(), tooLong.size(), Error::Overflow},
      {"entry name of 65,535 bytes", {1, 0, 0, 0, 1, 0, 0, 0, 1}, longest.c_str(), longest.size(), Error::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out(1 << 20, 0xAB);
    Error error;
    int64_t size = exportWarpArchive(warpOf(c.H, false, false), c.baseName, c.baseLength, out.data(),
                                     out.size(), error);
    EXPECT_EQ(error, c.want);
    if (c.want != Error::Ok) {
      // A refused export returns -1 and leaves the output array unwritten.
      EXPECT_EQ(size, -1);
      EXPECT_EQ(out[0], 0xAB);
    } else {
      EXPECT_GT(size, 0);
    }
  }
  // NaN in the lattice, only when the spline is on.
  std::vector<float> lattice = kLattice5;
  // Index 13 is the second component of lattice point 6.
  lattice[13] = NAN;
  WarpSnapshot warp = warpOf({1, 0, 0, 0, 1, 0, 0, 0, 1}, false, false);
  warp.lattice = lattice;
  ByteSink archive;
  EXPECT_EQ(composeWarpExport(warp, "w", archive), Error::InvalidArgument);
  EXPECT_EQ(archive.size(), 0u);
}

TEST(WarpArchive, AnArchiveThatCannotGrowIsDiscarded) {
  WarpSnapshot warp = warpOf({1, 0, 0, 0, 1, 0, 0, 0, 1}, true, true);
  ByteSink full;
  ASSERT_EQ(composeWarpExport(warp, "w", full), Error::Ok);
  ByteSink archive;
  // A limit one byte short makes the export fail, and the partial archive is discarded, leaving
  // the sink empty.
  archive.limit = full.size() - 1;
  EXPECT_EQ(composeWarpExport(warp, "w", archive), Error::WriteFailed);
  EXPECT_EQ(archive.size(), 0u);
  // With the limit at the exact size, the same sink now receives the complete archive, identical
  // to the unlimited one.
  archive.limit = full.size();
  EXPECT_EQ(composeWarpExport(warp, "w", archive), Error::Ok);
  EXPECT_TRUE(archive.view() == full.view());
}

}  // namespace
}  // namespace pm
