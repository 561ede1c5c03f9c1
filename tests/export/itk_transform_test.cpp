#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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
    // The grid reaches a 1e-12 spacing past the first and last pixel.
    "\nFixedParameters: " +
    join({"4.0000000000000000", "4.0000000000000000", "-8.0000000000240004", "-4.0000000000120002",
          "8.0000000000159996", "4.0000000000079998", "1.0000000000000000", "0.0000000000000000",
          "0.0000000000000000", "1.0000000000000000"});

const double kScale2Times2[9] = {-4, 0, 0, 0, -4, 0, 0, 0, -2};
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
      {"scaled affine (every entry times -2)", warpOf(kScale2Times2, false, false),
       kHeader + "#Transform 0\n" + kScale2Block + "\n"},
      {"spline with a perspective pose", warpOf(kPerspective, true, false), ""},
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
    EXPECT_EQ(poseIsAffine(c.warp), !c.text.empty());
  }
}

WarpSnapshot poseOn(std::array<double, 9> H, uint32_t w, uint32_t h) {
  WarpSnapshot warp;
  std::copy(H.begin(), H.end(), warp.H);
  warp.movingWidth = warp.fixedWidth = w;
  warp.movingHeight = warp.fixedHeight = h;
  return warp;
}

TEST(TransformText, AffineTestJudgesPerspectiveByItsEffectOnTheFixedImage) {
  struct Case {
    const char* name;
    WarpSnapshot warp;
    bool affine;
  } cases[] = {
      {"identity", poseOn({1, 0, 0, 0, 1, 0, 0, 0, 1}, 48, 40), true},
      {"general affine", poseOn({0.9, 0.2, 5, -0.1, 1.1, -3, 0, 0, 1}, 48, 40), true},
      {"affine at another scale", poseOn({1.8, 0.4, 10, -0.2, 2.2, -6, 0, 0, 2}, 48, 40), true},
      {"affine at a negative scale", poseOn({-0.9, -0.2, -5, 0.1, -1.1, 3, 0, 0, -1}, 48, 40), true},
      {"h22 off by 2e-5 is only a scale", poseOn({1, 0, 0, 0, 1, 0, 0, 0, 1 + 2e-5}, 48, 40), true},
      {"far translation", poseOn({1, 0, 1e6, 0, 1, -1e6, 0, 0, 1}, 48, 40), true},
      // h20 = 1e-8 moves the far corner by about w^2 * 1e-8 px.
      {"near-affine at 112 px", poseOn({1, 0, 0, 0, 1, 0, 1e-8, 1e-8, 1}, 112, 100), true},
      {"near-affine at 2,000 px", poseOn({1, 0, 0, 0, 1, 0, 1e-8, 1e-8, 1}, 2000, 2000), false},
      {"h20 of 1e-6 at 48 px", poseOn({1, 0, 0, 0, 1, 0, 1e-6, 0, 1}, 48, 40), false},
      {"h20 of 1e-7 at 48 px", poseOn({1, 0, 0, 0, 1, 0, 1e-7, 0, 1}, 48, 40), true},
      {"h22 of 0", poseOn({1, 0, 0, 0, 1, 0, 0, 0, 0}, 48, 40), false},
      {"NaN", poseOn({1, 0, 0, 0, 1, 0, NAN, 0, 1}, 48, 40), false},
      {"singular", poseOn({1, 2, 0, 2, 4, 0, 0, 0, 1}, 48, 40), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(poseIsAffine(c.warp), c.affine) << c.name;
  }

  double M[9];
  const double H[9] = {1, 2, 3, 4, 5, 6, 0.5, 0.25, 2};
  zeroBasedPose(H, M);
  const double want[9] = {0.5, 1.75, 3.25, 3.5, 4.75, 12.25, 0.5, 0.25, 2.75};
  for (int i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(M[i], want[i]) << i;
}

// Where the affine transform file puts fixed pixel (j, i), composed with the
// spline as the file composes it.
std::pair<double, double> affineFilePosition(const WarpSnapshot& warp, const double P[9], double j, double i) {
  auto affine = [&](double x, double y) {
    return std::pair{P[0] * x + P[1] * y + P[2], P[3] * x + P[4] * y + P[5]};
  };
  if (!warp.splineOn()) return affine(j, i);
  if (warp.onMoving) {
    auto [x, y] = affine(j, i);
    PixelOffset d = evalFfdAt(x, y, warp.lattice, warp.g, warp.g, warp.movingWidth, warp.movingHeight);
    return {x + d.dx, y + d.dy};
  }
  PixelOffset d = evalFfdAt(j, i, warp.lattice, warp.g, warp.g, warp.fixedWidth, warp.fixedHeight);
  return affine(j + d.dx, i + d.dy);
}

TEST(TransformText, AffineErrorBoundsTheFileOnEveryPixel) {
  // Smooth lattices: one that pushes the fixed pixels well outside their
  // image, one with a steep slope.
  std::vector<float> reaching(2 * 4 * 4), steep(2 * 4 * 4);
  for (size_t k = 0; k < reaching.size(); ++k) {
    reaching[k] = 0.3f;
    steep[k] = (k / 2) % 2 ? 0.2f : -0.2f;
  }
  const std::array<double, 9> poses[] = {
      {1, 0, 0, 0, 1, 0, 2e-7, -1e-7, 1},
      {1.02, 0.05, -2, -0.03, 0.98, 1.5, -3e-7, 2e-7, 1.0001},
      {0.7, -0.4, 30, 0.4, 0.7, -8, 5e-7, 5e-7, 0.9},
  };
  for (const auto& H : poses)
    for (int mode = 0; mode < 5; ++mode) {
      WarpSnapshot warp = poseOn(H, 64, 48);
      warp.movingWidth = 72;
      warp.movingHeight = 60;
      warp.g = 4;
      if (mode > 0) warp.lattice = mode <= 2 ? reaching : steep;
      warp.onMoving = mode % 2 == 0;
      SCOPED_TRACE(testing::Message() << "pose " << (&H - poses) << ", spline mode " << mode);

      const double bound = affinePoseError(warp);
      ASSERT_TRUE(std::isfinite(bound));
      double P[9];
      ASSERT_TRUE(fixedToMovingPose(warp.H, P));
      std::vector<float> field(2 * 64 * 48);
      displacementField(warp, field.data());
      double largest = 0;
      for (uint32_t i = 0; i < 48; ++i)
        for (uint32_t j = 0; j < 64; ++j) {
          auto [x, y] = affineFilePosition(warp, P, j, i);
          size_t at = 2 * (i * 64 + j);
          const double trueX = j + double{field[at]}, trueY = i + double{field[at + 1]};
          // A lattice on the moving image switches off at that image's border:
          // a point the bound's width away from it may land on the other side.
          auto nearBorder = [&](double v, double size) {
            return std::fabs(v) <= bound || std::fabs(v - (size - 1)) <= bound;
          };
          if (warp.splineOn() && warp.onMoving && (nearBorder(trueX, 72) || nearBorder(trueY, 60))) continue;
          largest = std::max({largest, std::fabs(x - trueX), std::fabs(y - trueY)});
        }
      // The field is f32: allow its rounding on top of the bound.
      EXPECT_LE(largest, bound + 1e-5);
      EXPECT_GT(largest, 0.05 * bound) << "the bound is not wildly loose";
    }
}

TEST(TransformText, BSplineGridOnALargerFrame) {
  std::vector<float> lattice(2 * 4 * 4);
  for (size_t k = 0; k < lattice.size(); ++k) lattice[k] = static_cast<float>(k) / 64;
  ByteSink sink;
  ASSERT_EQ(writeBSplineTransform(sink, lattice, 4, 101, 51), Error::Ok);
  std::string text(sink.view());
  std::string fixedLine = "\nFixedParameters: " +
                          join({"6.0000000000000000", "6.0000000000000000", "-33.333333333388893",
                                "-16.666666666694447", "33.333333333355554", "16.666666666677777",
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

TEST(TransformText, BSplineGridHoldsEveryPixelInsideTheValidRegion) {
  // A reader evaluates the spline for grid index u in [1, g) (g + 2 nodes) and
  // finds pixel x at u = (x - origin) * (1 / spacing). The sides include 48
  // and 64 with g = 6, where nodes exactly on the border pixels put pixel 0 at
  // 0.99999999999999989.
  int checked = 0;
  for (uint32_t g = 2; g <= 16; ++g)
    for (uint32_t side = 8; side <= 4096; side += side < 600 ? 1 : 7) {
      BSplineGridAxis axis = bsplineGridAxis(g, side);
      const double perSpacing = 1 / axis.spacing;
      const double first = (0 - axis.origin) * perSpacing, last = (side - 1.0 - axis.origin) * perSpacing;
      if (!(first >= 1 + 1e-13 && last <= g - 1e-13)) {
        ADD_FAILURE() << "g " << g << ", side " << side << ": pixels at " << first << " to " << last;
        if (++checked > 10) return;
      }
      // Node k (lattice node k - 1) stays on its pixel (k - 1) * (side - 1) / (g - 1).
      const double exact = (side - 1.0) / (g - 1);
      for (uint32_t k = 1; k <= g; k += g - 1)
        EXPECT_NEAR(axis.origin + k * axis.spacing, (k - 1) * exact, 1e-11 * exact) << g << " " << side;
    }
}

TEST(TransformText, FailuresStopTheText) {
  // A singular pose has no affine form: no text (the archive refuses it first).
  const double singular[9] = {1, 2, 0, 2, 4, 0, 0, 0, 1};
  ByteSink sink;
  EXPECT_EQ(writeTransformText(sink, warpOf(singular, false, false)), Error::Ok);
  EXPECT_EQ(writeTransformText(sink, warpOf(singular, true, false)), Error::Ok);
  EXPECT_EQ(sink.size(), 0u);

  for (size_t limit : {0, 40, 200, 400}) {
    ByteSink small;
    small.limit = limit;
    EXPECT_EQ(writeTransformText(small, warpOf(kScale2, true, true)), Error::WriteFailed) << limit;
  }
}

}  // namespace
}  // namespace pm
