// The warp archive as a real client reads it: ITK's NRRD image reader and its
// transform-file reader open what pm_export_warp hands out, and ITK's own
// transforms must put every fixed pixel where pm_displacement says.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "export/byte_sink.h"
#include "export/itk_transform.h"
#include "pelmor.h"
#include "support/device.h"

#include "itkImage.h"
#include "itkImageFileReader.h"
#include "itkNrrdImageIOFactory.h"
#include "itkTransform.h"
#include "itkTransformFileReader.h"
#include "itkTxtTransformIOFactory.h"
#include "itkVector.h"

namespace pm {
namespace {

using FieldImage = itk::Image<itk::Vector<float, 2>, 2>;
using Transform2 = itk::Transform<double, 2, 2>;
using TransformReader = itk::TransformFileReaderTemplate<double>;

// The readers find their formats through ITK's factories (the transform
// factory knows the affine, B-spline and composite transforms by itself).
class ItkEnvironment : public testing::Environment {
 public:
  // Registers the NRRD image IO and the text transform IO with ITK's factories once, before any
  // test runs, so that the file readers below can find a reader for both entries of the archive.
  void SetUp() override {
    itk::NrrdImageIOFactory::RegisterOneFactory();
    itk::TxtTransformIOFactory::RegisterOneFactory();
  }
};
// gtest takes ownership of the environment; initialising a namespace-scope constant registers it
// during static initialisation, before the tests start.
const testing::Environment* const kItk = testing::AddGlobalTestEnvironment(new ItkEnvironment);

// A private folder for the files ITK opens, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp rewrites the six X's in place, so the pattern must be a writable array; on failure
    // it returns null, path_ stays empty and ok() reports false.
    char pattern[] = "/tmp/pm_itk_XXXXXX";
    if (mkdtemp(pattern)) path_ = pattern;
  }
  ~TempFolder() {
    // Skipped when mkdtemp failed, so remove_all is never handed an empty path.
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

// Opening without append truncates an existing file, which lets the B-spline test rewrite the same
// grid.tfm for every case.
void writeFile(const std::string& path, const void* bytes, size_t count) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(count));
}

// The entries of a stored ZIP archive, found through its central directory.
std::map<std::string, std::string> zipEntries(const std::vector<uint8_t>& zip) {
  // Little-endian reads through at(), so a truncated or malformed archive throws out_of_range
  // instead of reading past the vector; shift binds tighter than |, so the high byte lands in bits
  // 8 to 15.
  auto u16 = [&](size_t at) { return static_cast<uint32_t>(zip.at(at) | zip.at(at + 1) << 8); };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  std::map<std::string, std::string> entries;
  // Assumes the 22-byte end-of-central-directory record is the archive's last bytes, which holds
  // only when it carries no comment; its offset 10 gives the entry count and offset 16 the start
  // of the central directory.
  const size_t end = zip.size() - 22;
  EXPECT_EQ(u32(end), 0x06054b50u);
  size_t record = u32(end + 16);
  for (uint32_t k = 0; k < u16(end + 10); ++k) {
    EXPECT_EQ(u32(record), 0x02014b50u);
    // Central record fields: offset 20 the compressed size, 28 the name length, 42 the local
    // header's offset; reading the compressed size as the data length is right only for stored,
    // uncompressed entries.
    const uint32_t size = u32(record + 20), nameLength = u16(record + 28), local = u32(record + 42);
    std::string name(reinterpret_cast<const char*>(&zip.at(record + 46)), nameLength);
    // Data follows the 30-byte local header plus its own name and extra fields; a local header at
    // 0 with the 8-byte name case.tfm and no extra field puts the data at 38.
    const size_t data = local + 30 + u16(local + 26) + u16(local + 28);
    entries[name] = std::string(reinterpret_cast<const char*>(&zip.at(data)), size);
    // A record is 46 bytes plus name, extra field and comment; for case_Warp.nrrd with neither of
    // the others the next record starts 60 bytes on.
    record += 46 + nameLength + u16(record + 30) + u16(record + 32);
  }
  return entries;
}

std::vector<float> ramp(uint32_t w, uint32_t h) {
  std::vector<float> pixels(size_t{w} * h);
  // A deterministic, non-constant texture in [0, 1] in steps of 0.01: pixel 3 gives 111 % 101 =
  // 10, so 0.10.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<float>((i * 37) % 101) / 100;
  return pixels;
}

// Smooth and non-zero everywhere, the border control points included, so a
// spline dropped on any row or column shows.
std::vector<float> latticeOf(uint32_t g) {
  // Two values per control point, interleaved, 2·g² in all (50 for grid 5); each is 0.02 ± 0.015,
  // so it lies in [0.005, 0.035] and is never zero.
  std::vector<float> values(2 * g * g);
  for (size_t k = 0; k < values.size(); ++k)
    values[k] = 0.02f + 0.015f * static_cast<float>(std::sin(0.7 * static_cast<double>(k) + 0.3));
  return values;
}

// One export scenario; pose is the row-major 3x3 given to pm_set_pose, onMoving becomes
// ffd_source, and transformFile says whether the archive is expected to hold the .tfm entry.
struct WarpCase {
  const char* name;
  uint32_t movingW, movingH, fixedW, fixedH;
  std::array<double, 9> pose;
  uint32_t grid;  // 0: spline off
  bool onMoving;
  bool transformFile;
};

// Loads the case into the aligner and returns its archive and field.
void exportCase(PmAligner* handle, const WarpCase& c, std::vector<uint8_t>& zip, std::vector<float>& field) {
  // Image 0 is loaded as the moving image, image 1 as the fixed one whose grid the field and the
  // NRRD entry follow.
  std::vector<float> moving = ramp(c.movingW, c.movingH), fixed = ramp(c.fixedW, c.fixedH);
  ASSERT_EQ(pm_set_image(handle, 0, moving.data(), c.movingW, c.movingH), 0) << test::takeError(handle);
  ASSERT_EQ(pm_set_image(handle, 1, fixed.data(), c.fixedW, c.fixedH), 0) << test::takeError(handle);
  pm_set_pose(handle, c.pose.data());
  // For grid 5 on the moving image this yields {"ffd":true,"ffd_grid":5,"ffd_source":true}.
  std::string settings = c.grid == 0 ? R"({"ffd":false})"
                                     : R"({"ffd":true,"ffd_grid":)" + std::to_string(c.grid) +
                                           R"(,"ffd_source":)" + (c.onMoving ? "true" : "false") + "}";
  ASSERT_EQ(pm_configure(handle, settings.data(), settings.size()), 0) << test::takeError(handle);
  if (c.grid > 0) {
    std::vector<float> lattice = latticeOf(c.grid);
    ASSERT_EQ(pm_set_ffd(handle, lattice.data(), lattice.size()), 0) << test::takeError(handle);
  }
  // Two floats per fixed pixel, row-major, x component first; checkField and checkTransform index
  // it the same way.
  field.assign(2 * size_t{c.fixedW} * c.fixedH, 0);
  ASSERT_EQ(pm_displacement(handle, field.data(), field.size()), 0) << test::takeError(handle);
  // A size query: no buffer and capacity 0 return the archive's byte count, and the second call
  // must write exactly that many; the 4 is the length of the base name case, which prefixes both
  // entry names.
  int64_t size = pm_export_warp(handle, "case", 4, nullptr, 0);
  ASSERT_GT(size, 0) << test::takeError(handle);
  zip.assign(static_cast<size_t>(size), 0);
  ASSERT_EQ(pm_export_warp(handle, "case", 4, zip.data(), zip.size()), size);
}

// The NRRD entry as ITK reads it: the fixed image's grid, spacing 1, origin 0,
// identity direction, and the field bit for bit.
void checkField(const std::string& path, const WarpCase& c, const std::vector<float>& field) {
  auto reader = itk::ImageFileReader<FieldImage>::New();
  reader->SetFileName(path);
  // Update throws an ITK exception when the file cannot be read; ASSERT_NO_THROW turns that into a
  // fatal failure that ends this helper.
  ASSERT_NO_THROW(reader->Update());
  const FieldImage* image = reader->GetOutput();
  const auto size = image->GetLargestPossibleRegion().GetSize();
  ASSERT_EQ(size[0], c.fixedW);
  ASSERT_EQ(size[1], c.fixedH);
  for (int axis = 0; axis < 2; ++axis) {
    EXPECT_EQ(image->GetSpacing()[axis], 1.0);
    EXPECT_EQ(image->GetOrigin()[axis], 0.0);
    // Spacing, origin and direction are compared exactly, since checkTransform feeds pixel indices
    // straight in as physical points.
    for (int k = 0; k < 2; ++k) EXPECT_EQ(image->GetDirection()[axis][k], axis == k ? 1.0 : 0.0);
  }
  size_t mismatches = 0;
  for (uint32_t i = 0; i < c.fixedH; ++i)
    for (uint32_t j = 0; j < c.fixedW; ++j) {
      // An ITK index lists x first, so {j, i} is column j of row i.
      const auto& value = image->GetPixel({{j, i}});
      const size_t at = 2 * (size_t{i} * c.fixedW + j);
      // memcmp compares bit patterns, so even -0.0 against 0.0 counts as a mismatch; mismatches
      // are counted rather than asserted per pixel to keep the output short on failure.
      mismatches += std::memcmp(&value[0], &field[at], 4) != 0 || std::memcmp(&value[1], &field[at + 1], 4) != 0;
    }
  EXPECT_EQ(mismatches, 0u);
}

// The transform file as ITK reads it: one transform, which maps each fixed
// pixel within 1e-3 px of pixel + displacement.
void checkTransform(const std::string& path, const WarpCase& c, const std::vector<float>& field) {
  auto reader = TransformReader::New();
  reader->SetFileName(path);
  ASSERT_NO_THROW(reader->Update());
  const TransformReader::TransformListType* list = reader->GetTransformList();
  ASSERT_EQ(list->size(), 1u);
  // The cast yields null when the file holds a transform of another dimension or precision, which
  // the next assertion reports.
  const Transform2* transform = dynamic_cast<const Transform2*>(list->front().GetPointer());
  ASSERT_NE(transform, nullptr);
  // With the spline off the file must hold an affine transform; with it on, a composite one.
  EXPECT_STREQ(transform->GetNameOfClass(), c.grid == 0 ? "AffineTransform" : "CompositeTransform");

  double largest = 0;
  uint32_t worstJ = 0, worstI = 0;
  for (uint32_t i = 0; i < c.fixedH; ++i)
    for (uint32_t j = 0; j < c.fixedW; ++j) {
      Transform2::InputPointType pixel;
      pixel[0] = j;
      pixel[1] = i;
      const Transform2::OutputPointType moving = transform->TransformPoint(pixel);
      const size_t at = 2 * (size_t{i} * c.fixedW + j);
      // The error is the larger of the x and y deviations, taken in double, and the worst pixel is
      // kept for the failure message.
      const double error = std::max(std::fabs(moving[0] - (j + double{field[at]})),
                                    std::fabs(moving[1] - (i + double{field[at + 1]})));
      if (error > largest) {
        largest = error;
        worstJ = j;
        worstI = i;
      }
    }
  EXPECT_LT(largest, 1e-3) << "at fixed pixel (" << worstJ << ", " << worstI << ")";
}

TEST(ItkReader, ReadsEveryArchiveAsTheWarp) {
  const std::array<double, 9> affine = {0.97, 0.08, 3.5, -0.06, 1.02, -2.25, 0, 0, 1};
  const std::array<double, 9> projective = {1.02, 0.05, -2, -0.03, 0.98, 1.5, 4e-4, -2e-4, 1};
  // Perspective terms of 9e-9 move the far corner of a 112 px image by about
  // 2e-4 px, of a 2,000 px image by about 0.04 px; h22 is only a scale.
  const std::array<double, 9> nearAffine = {1.01, 0.02, 1.5, -0.01, 0.99, -0.5, 9e-9, 9e-9, 1 + 9e-6};
  std::array<double, 9> scaled;
  // Doubling all nine entries gives the same homography, so this checks that the export normalises
  // by h22 = 2.
  for (int k = 0; k < 9; ++k) scaled[k] = 2 * affine[k];
  // The test expects the .tfm entry only where transformFile is set: never for the projective
  // poses, and for the near-affine pose at 112 px but not at 2,000 px.
  const WarpCase cases[] = {
      {"affine", 96, 90, 112, 100, affine, 0, false, true},
      {"affine at another scale (h22 = 2)", 96, 90, 112, 100, scaled, 0, false, true},
      {"projective", 96, 90, 112, 100, projective, 0, false, false},
      {"projective with the spline on the fixed image", 96, 90, 112, 100, projective, 5, false, false},
      {"projective with the spline on the moving image", 96, 90, 112, 100, projective, 5, true, false},
      {"near-affine at 112 px", 96, 90, 112, 100, nearAffine, 0, false, true},
      {"near-affine at 2,000 px", 1900, 64, 2000, 64, nearAffine, 0, false, false},
      // Sides and grids where nodes exactly on the border pixels put pixel 0
      // just outside ITK's valid region.
      {"64 x 48, grid 6, on the fixed image", 64, 48, 64, 48, affine, 6, false, true},
      {"64 x 48, grid 6, on the moving image", 64, 48, 64, 48, affine, 6, true, true},
      {"127 x 93, grid 6, on the fixed image", 127, 93, 127, 93, affine, 6, false, true},
      {"127 x 93, grid 6, on the moving image", 127, 93, 127, 93, affine, 6, true, true},
      {"101 x 51, grid 4, on the fixed image", 90, 60, 101, 51, affine, 4, false, true},
      {"33 x 250, grid 16, on the moving image", 33, 250, 40, 240, affine, 16, true, true},
      {"200 x 150, grid 11, on the fixed image, scaled pose", 180, 160, 200, 150, scaled, 11, false, true},
      {"identity, grid 3, on the moving image", 72, 72, 72, 72, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 3, true, true},
  };
  // The handle is shared with other tests, so settings persist between cases and after the test;
  // the spline is switched off again at the end.
  PmAligner* handle = test::sharedHandle();
  for (const WarpCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> zip;
    std::vector<float> field;
    exportCase(handle, c, zip, field);
    // An ASSERT inside exportCase only returns from exportCase; this check stops the whole test
    // instead of reading an empty archive.
    if (testing::Test::HasFatalFailure()) return;

    std::map<std::string, std::string> entries = zipEntries(zip);
    ASSERT_EQ(entries.count("case_Warp.nrrd"), 1u);
    EXPECT_EQ(entries.count("case.tfm"), c.transformFile ? 1u : 0u);
    EXPECT_EQ(entries.size(), c.transformFile ? 2u : 1u);

    // A fresh folder per case, removed with its files when the iteration ends.
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    for (const auto& [name, data] : entries) writeFile(folder.file(name), data.data(), data.size());
    checkField(folder.file("case_Warp.nrrd"), c, field);
    // The count guard keeps ITK from opening a file that was never written when the expectation at
    // the .tfm entry count has already failed.
    if (c.transformFile && entries.count("case.tfm")) checkTransform(folder.file("case.tfm"), c, field);
  }
  const std::string off = R"({"ffd":false})";
  ASSERT_EQ(pm_configure(handle, off.data(), off.size()), 0);
}

// Every (grid, side) pair: a constant lattice displaces every pixel of its
// frame, the four corners included, by the same amount in ITK.
TEST(ItkReader, BSplineGridCoversEveryPixelForAllSidesAndGrids) {
  TempFolder folder;
  ASSERT_TRUE(folder.ok());
  const std::string path = folder.file("grid.tfm");
  std::vector<uint32_t> sides;
  // Every side from 16 to 255, then every 11th from 256 to 4095: 240 + 350 = 590 sides.
  for (uint32_t side = 16; side <= 4096; side += side < 256 ? 1 : 11) sides.push_back(side);
  size_t failures = 0, index = 0;
  for (uint32_t g = 4; g <= 16; ++g) {
    std::vector<float> lattice(2 * g * g);
    // A constant lattice: 0.01 in x and -0.02 in y at every control point.
    for (size_t k = 0; k < lattice.size(); k += 2) {
      lattice[k] = 0.01f;
      lattice[k + 1] = -0.02f;
    }
    for (uint32_t W : sides) {
      // 7919 shares no factor with 590, so each run of 590 consecutive indices pairs the widths
      // with every height once; index keeps counting across grids, so each grid sees other
      // pairings.
      const uint32_t H = sides[(index++ * 7919) % sides.size()];
      ByteSink text;
      // The header lines and the trailing newline wrap the single transform that
      // writeBSplineTransform writes into a file the text transform reader accepts.
      ASSERT_EQ(text.append("#Insight Transform File V1.0\n#Transform 0\n"), Error::Ok);
      ASSERT_EQ(writeBSplineTransform(text, lattice, g, W, H), Error::Ok);
      ASSERT_EQ(text.append("\n"), Error::Ok);
      writeFile(path, text.data(), text.size());
      auto reader = TransformReader::New();
      reader->SetFileName(path);
      ASSERT_NO_THROW(reader->Update());
      const auto* transform = dynamic_cast<const Transform2*>(reader->GetTransformList()->front().GetPointer());
      ASSERT_NE(transform, nullptr);

      // The expected shift is the lattice value times half the side: W = 100 gives 0.5 px in x, H
      // = 50 gives -0.5 px in y.
      const double dx = 0.01 * (W / 2.0), dy = -0.02 * (H / 2.0);
      // All four corners, the middles of the edges and the centre, nine points per size.
      for (double x : {0.0, W - 1.0, W / 2.0})
        for (double y : {0.0, H - 1.0, H / 2.0}) {
          Transform2::InputPointType pixel;
          pixel[0] = x;
          pixel[1] = y;
          const auto moved = transform->TransformPoint(pixel);
          // The tolerance grows with the side: 1.6e-8 px at 16, about 4.1e-6 px at 4,095.
          if (std::fabs(moved[0] - (x + dx)) > 1e-9 * W || std::fabs(moved[1] - (y + dy)) > 1e-9 * H) {
            // Every failure is counted, but only the first ten are printed.
            if (++failures <= 10)
              ADD_FAILURE() << "grid " << g << ", " << W << " x " << H << ": pixel (" << x << ", " << y
                            << ") moved by (" << moved[0] - x << ", " << moved[1] - y << "), want (" << dx
                            << ", " << dy << ")";
          }
        }
    }
  }
  EXPECT_EQ(failures, 0u);
}

}  // namespace
}  // namespace pm
