#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "export/itk_transform.h"

namespace pm {
namespace {

std::string join(std::initializer_list<const char*> tokens) {
  std::string text;
  for (const char* token : tokens) {
    if (!text.empty()) text += ' ';
    text += token;
  }
  return text;
}

const std::string kHeader = "#Insight Transform File V1.0\n";

// Scale 2 about 1-based pixel (0, 0): in 0-based pixels x' = 2x + 1, so the
// stored fixed-to-moving map is x = 0.5 x' - 0.5.
const double kScale2[9] = {2, 0, 0, 0, 2, 0, 0, 0, 1};
const std::string kScale2Block =
    "Transform: AffineTransform_double_2_2\nParameters: " +
    join({"0.50000000000000000", "0.0000000000000000", "0.0000000000000000", "0.50000000000000000",
          "-0.50000000000000000", "-0.50000000000000000"}) +
    "\nFixedParameters: 0 0";

// A 2 x 2 lattice on a 9 x 5 frame: pixel scale (4.5, 2.5), nodes 8 and 4 px apart.
const std::vector<float> kLattice = {0.25f, -0.5f, 0.5f, 0.0f, 0.0f, 0.125f, -0.25f, 1.0f};
const std::string kLatticeBlock =
    "Transform: BSplineTransform_double_2_2\nParameters: " +
    join({// x, rows repeating the border: P00 P00 P01 P01 twice, then P10 P10 P11 P11 twice
          "1.1250000000000000", "1.1250000000000000", "2.2500000000000000", "2.2500000000000000",
          "1.1250000000000000", "1.1250000000000000", "2.2500000000000000", "2.2500000000000000",
          "0.0000000000000000", "0.0000000000000000", "-1.1250000000000000", "-1.1250000000000000",
          "0.0000000000000000", "0.0000000000000000", "-1.1250000000000000", "-1.1250000000000000",
          // y
          "-1.2500000000000000", "-1.2500000000000000", "0.0000000000000000", "0.0000000000000000",
          "-1.2500000000000000", "-1.2500000000000000", "0.0000000000000000", "0.0000000000000000",
          "0.31250000000000000", "0.31250000000000000", "2.5000000000000000", "2.5000000000000000",
          "0.31250000000000000", "0.31250000000000000", "2.5000000000000000", "2.5000000000000000"}) +
    "\nFixedParameters: " +
    join({"4.0000000000000000", "4.0000000000000000", "-8.0000000000000000", "-4.0000000000000000",
          "8.0000000000000000", "4.0000000000000000", "1.0000000000000000", "0.0000000000000000",
          "0.0000000000000000", "1.0000000000000000"});

const double kPerspective[9] = {1, 0, 0, 0, 1, 0, 1e-3, 0, 1};

WarpSnapshot warpOf(const double H[9], bool spline, bool onMoving) {
  WarpSnapshot warp;
  std::copy(H, H + 9, warp.H);
  warp.g = 2;
  if (spline) warp.lattice = kLattice;
  warp.onMoving = onMoving;
  // The lattice's own frame is 9 x 5; the other image differs so a wrong
  // choice of frame shows.
  warp.movingWidth = onMoving ? 9 : 12;
  warp.movingHeight = onMoving ? 5 : 7;
  warp.fixedWidth = onMoving ? 12 : 9;
  warp.fixedHeight = onMoving ? 7 : 5;
  return warp;
}

TEST(TransformText, IsExactlyTheFileForEachCase) {
  const double shift[9] = {1, 0, 3, 0, 1, -2, 0, 0, 1};
  struct Case {
    const char* name;
    WarpSnapshot warp;
    std::string text;
  } cases[] = {
      {"identity", warpOf(std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}.data(), false, false),
       kHeader + "#Transform 0\nTransform: AffineTransform_double_2_2\nParameters: " +
           join({"1.0000000000000000", "0.0000000000000000", "0.0000000000000000", "1.0000000000000000",
                 "0.0000000000000000", "0.0000000000000000"}) +
           "\nFixedParameters: 0 0\n"},
      {"whole-pixel shift", warpOf(shift, false, false),
       kHeader + "#Transform 0\nTransform: AffineTransform_double_2_2\nParameters: " +
           join({"1.0000000000000000", "0.0000000000000000", "0.0000000000000000", "1.0000000000000000",
                 "-3.0000000000000000", "2.0000000000000000"}) +
           "\nFixedParameters: 0 0\n"},
      {"affine", warpOf(kScale2, false, false), kHeader + "#Transform 0\n" + kScale2Block + "\n"},
      {"spline with a perspective pose", warpOf(kPerspective, true, false),
       kHeader + "#Transform 0\n" + kLatticeBlock + "\n"},
      {"composite, lattice on the fixed image", warpOf(kScale2, true, false),
       kHeader + "#Transform 0\nTransform: CompositeTransform_double_2_2\n#Transform 1\n" + kScale2Block +
           "\n#Transform 2\n" + kLatticeBlock + "\n"},
      {"composite, lattice on the moving image", warpOf(kScale2, true, true),
       kHeader + "#Transform 0\nTransform: CompositeTransform_double_2_2\n#Transform 1\n" + kLatticeBlock +
           "\n#Transform 2\n" + kScale2Block + "\n"},
      {"perspective pose without spline", warpOf(kPerspective, false, false), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteSink sink;
    ASSERT_EQ(writeTransformText(sink, c.warp), Error::Ok);
    EXPECT_EQ(sink.view(), c.text);
    EXPECT_EQ(transformTextNeeded(c.warp), !c.text.empty());
  }
}

TEST(TransformText, AffineTest) {
  struct Case {
    const char* name;
    double H[9];
    bool affine;
  } cases[] = {
      {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, true},
      {"general affine", {0.9, 0.2, 5, -0.1, 1.1, -3, 0, 0, 1}, true},
      {"h20 of 1e-6", {1, 0, 0, 0, 1, 0, 1e-6, 0, 1}, false},
      {"h21 just under 1e-8", {1, 0, 0, 0, 1, 0, 0, 9e-9, 1}, true},
      {"h22 off by 2e-5", {1, 0, 0, 0, 1, 0, 0, 0, 1 + 2e-5}, false},
      {"h22 off by 5e-6", {1, 0, 0, 0, 1, 0, 0, 0, 1 + 5e-6}, true},
      {"0-based denominator off by more than 1e-5", {1, 0, 0, 0, 1, 0, 9e-9, 9e-9, 1 + 9.99e-6}, false},
      {"NaN", {1, 0, 0, 0, 1, 0, NAN, 0, 1}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(poseIsAffine(c.H), c.affine) << c.name;

  double M[9];
  const double H[9] = {1, 2, 3, 4, 5, 6, 0.5, 0.25, 2};
  zeroBasedPose(H, M);
  const double want[9] = {0.5, 1.75, 3.25, 3.5, 4.75, 12.25, 0.5, 0.25, 2.75};
  for (int i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(M[i], want[i]) << i;
}

TEST(TransformText, BSplineGridOnALargerFrame) {
  std::vector<float> lattice(2 * 4 * 4);
  for (size_t k = 0; k < lattice.size(); ++k) lattice[k] = static_cast<float>(k) / 64;
  ByteSink sink;
  ASSERT_EQ(writeBSplineTransform(sink, lattice, 4, 101, 51), Error::Ok);
  std::string text(sink.view());
  std::string fixedLine = "\nFixedParameters: " +
                          join({"6.0000000000000000", "6.0000000000000000", "-33.333333333333336",
                                "-16.666666666666668", "33.333333333333336", "16.666666666666668",
                                "1.0000000000000000", "0.0000000000000000", "0.0000000000000000",
                                "1.0000000000000000"});
  ASSERT_GT(text.size(), fixedLine.size());
  EXPECT_EQ(text.substr(text.size() - fixedLine.size()), fixedLine);
  std::string parameters = text.substr(text.find("Parameters: ") + 12);
  parameters = parameters.substr(0, parameters.find('\n'));
  std::vector<double> values;
  for (size_t at = 0; at < parameters.size();) {
    size_t end = parameters.find(' ', at);
    values.push_back(std::stod(parameters.substr(at, end - at)));
    at = end == std::string::npos ? parameters.size() : end + 1;
  }
  ASSERT_EQ(values.size(), 72u);
  // Node (r, c) of the 6 x 6 grid carries lattice point (r-1, c-1), clamped.
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 6; ++c) {
      int point = std::clamp(r - 1, 0, 3) * 4 + std::clamp(c - 1, 0, 3);
      EXPECT_DOUBLE_EQ(values[r * 6 + c], lattice[2 * point] * 50.5);
      EXPECT_DOUBLE_EQ(values[36 + r * 6 + c], lattice[2 * point + 1] * 25.5);
    }
}

TEST(TransformText, FailuresStopTheText) {
  // A singular affine pose has no inverse to store.
  const double singular[9] = {1, 2, 0, 2, 4, 0, 0, 0, 1};
  ByteSink sink;
  EXPECT_EQ(writeTransformText(sink, warpOf(singular, false, false)), Error::InvalidArgument);
  EXPECT_EQ(writeTransformText(sink, warpOf(singular, true, false)), Error::InvalidArgument);

  for (size_t limit : {0, 40, 200, 400}) {
    ByteSink small;
    small.limit = limit;
    EXPECT_EQ(writeTransformText(small, warpOf(kScale2, true, true)), Error::WriteFailed) << limit;
  }
}

}  // namespace
}  // namespace pm
