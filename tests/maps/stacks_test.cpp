// The feature stacks on the canvas: where the moving stack lands, what stays
// empty, the roto-scale centre, the footprint test behind NoOverlap, and the
// edge-weighted stack made once per feature build.
#include <cmath>

#include "fft/maps_stacks.h"
#include "fixture.h"

namespace pm::test {
namespace {

// Both images loaded and their feature sets built.
Aligner& preparedPair(uint32_t mw, uint32_t mh, uint32_t fw, uint32_t fh) {
  PmAligner* handle = sharedHandle();
  useSettings(handle);
  const Pattern pattern(21, 48);
  loadPair(handle, sampleShifted(pattern, mw, mh, 2, 3), sampleShifted(pattern, fw, fh, 0, 0));
  (void)readFeatures(handle, 0);
  return sharedAligner();
}

// `floats` values of a side's plain five-plane stack [1, f0, ..., f3].
std::vector<float> plainStack(Aligner& aligner, uint32_t side, uint64_t floats) {
  BufferHandle stack;
  EXPECT_EQ(weightStack(aligner.smi, aligner.featureSets[side], false, stack), Error::Ok);
  return readBuffer(aligner, stack, floats);
}

// Lowers the side beyond which the maps store a canvas coarsely, for the life
// of the guard.
struct StoredCanvasSide {
  StoredCanvasSide(Aligner& aligner, uint32_t side)
      : maps(aligner.maps), before(aligner.maps.storedCanvasSide) {
    maps.storedCanvasSide = side;
  }
  ~StoredCanvasSide() { maps.storedCanvasSide = before; }
  MapWorkspace& maps;
  uint32_t before;
};

TEST(CanvasStacks, IdentityPoseCopiesBothStacks) {
  Aligner& aligner = preparedPair(40, 24, 40, 24);
  CanvasBounds canvas;
  ASSERT_EQ(stackOnCanvas(aligner.smi, aligner.maps, aligner.featureSets[0], aligner.featureSets[1],
                          kIdentity, false, canvas),
            Error::Ok);
  EXPECT_EQ(canvas.origin_x, 0);
  EXPECT_EQ(canvas.origin_y, 0);
  EXPECT_EQ(canvas.width, 40u);
  EXPECT_EQ(canvas.height, 24u);
  const uint64_t floats = 5ull * 40 * 24;
  EXPECT_EQ(readBuffer(aligner, aligner.maps.movingCanvas, floats),
            plainStack(aligner, 0, floats));
  EXPECT_EQ(readBuffer(aligner, aligner.maps.fixedCanvas, floats),
            plainStack(aligner, 1, floats));
}

TEST(CanvasStacks, TranslatedPoseLeavesTheRestEmpty) {
  Aligner& aligner = preparedPair(16, 12, 24, 20);
  // Moving pixel (x, y) lands on fixed pixel (x + 5, y − 3): canvas origin (0, −3).
  const double pose[9] = {1, 0, 5, 0, 1, -3, 0, 0, 1};
  CanvasBounds canvas;
  ASSERT_EQ(stackOnCanvas(aligner.smi, aligner.maps, aligner.featureSets[0], aligner.featureSets[1],
                          pose, false, canvas),
            Error::Ok);
  ASSERT_EQ(canvas.origin_y, -3);
  const uint32_t W = canvas.width, H = canvas.height;
  const auto movingCanvas = readBuffer(aligner, aligner.maps.movingCanvas, 5ull * W * H);
  const auto fixedCanvas = readBuffer(aligner, aligner.maps.fixedCanvas, 5ull * W * H);
  const auto movingStack = plainStack(aligner, 0, 5ull * 16 * 12);
  const auto fixedStack = plainStack(aligner, 1, 5ull * 24 * 20);
  for (uint32_t p = 0; p < 5; ++p) {
    for (uint32_t y = 0; y < H; ++y) {
      for (uint32_t x = 0; x < W; ++x) {
        const size_t t = size_t(p) * W * H + size_t(y) * W + x;
        // Canvas (x, y) is fixed (x, y − 3) and moving (x − 5, y), the last
        // pixel centre (15, 11) included.
        const int mx = int(x) - 5, my = int(y);
        const bool onMoving = mx >= 0 && mx < 16 && my < 12;
        EXPECT_EQ(movingCanvas[t], onMoving ? movingStack[p * 16 * 12 + my * 16 + mx] : 0.0f)
            << p << " " << x << " " << y;
        const int fx = int(x), fy = int(y) - 3;
        const bool onFixed = fy >= 0 && fx < 24 && fy < 20;
        EXPECT_EQ(fixedCanvas[t], onFixed ? fixedStack[p * 24 * 20 + fy * 24 + fx] : 0.0f)
            << p << " " << x << " " << y;
      }
    }
  }
}

// A canvas wider than the stored side is stored every second pixel: stored pixel
// (x, y) is the canvas at the centre of block (2x .. 2x + 1, 2y .. 2y + 1). Under
// an integer translation that is the mean of the block's four canvas pixels
// wherever the block lies on the image, and 0 wherever it lies off it.
TEST(CanvasStacks, ACanvasBeyondTheStoredSideKeepsItsBlockCentres) {
  Aligner& aligner = preparedPair(40, 24, 40, 24);
  const double pose[9] = {1, 0, 6, 0, 1, -4, 0, 0, 1};
  CanvasBounds canvas;
  ASSERT_EQ(stackOnCanvas(aligner.smi, aligner.maps, aligner.featureSets[0], aligner.featureSets[1],
                          pose, false, canvas),
            Error::Ok);
  const uint32_t W = canvas.width, H = canvas.height;
  ASSERT_EQ(W, 45u);
  ASSERT_EQ(H, 28u);
  const auto movingCanvas = readBuffer(aligner, aligner.maps.movingCanvas, 5ull * W * H);
  const auto fixedCanvas = readBuffer(aligner, aligner.maps.fixedCanvas, 5ull * W * H);

  const StoredCanvasSide lowered(aligner, 24);
  const CanvasStorage storage = canvasStorage(aligner.maps, canvas);
  ASSERT_EQ(storage.step, 2u);
  ASSERT_EQ(storage.width, 23u);
  ASSERT_EQ(storage.height, 14u);
  ASSERT_EQ(stackOnCanvas(aligner.smi, aligner.maps, aligner.featureSets[0], aligner.featureSets[1],
                          pose, false, canvas),
            Error::Ok);
  const uint32_t w = storage.width, h = storage.height;
  const auto movingStored = readBuffer(aligner, aligner.maps.movingCanvas, 5ull * w * h);
  const auto fixedStored = readBuffer(aligner, aligner.maps.fixedCanvas, 5ull * w * h);
  // The moving image covers canvas columns 6 .. 44 (of 6 .. 45) and rows 0 .. 23,
  // the fixed one columns 0 .. 39 and rows 4 .. 27.
  const struct {
    const char* name;
    const std::vector<float>& full;
    const std::vector<float>& stored;
    uint32_t x0, y0;
  } sides[] = {{"moving", movingCanvas, movingStored, 6, 0},
               {"fixed", fixedCanvas, fixedStored, 0, 4}};
  uint32_t onImage = 0, offImage = 0;
  for (const auto& side : sides) {
    SCOPED_TRACE(side.name);
    for (uint32_t p = 0; p < 5; ++p) {
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
          const float stored = side.stored[size_t(p) * w * h + size_t(y) * w + x];
          const auto inside = [&](uint32_t cx, uint32_t cy) {
            return cx >= side.x0 && cx < std::min(side.x0 + 40, W) && cy >= side.y0 && cy < side.y0 + 24;
          };
          const uint32_t cx = 2 * x, cy = 2 * y;
          const int corners = int(inside(cx, cy)) + int(inside(cx + 1, cy)) +
                              int(inside(cx, cy + 1)) + int(inside(cx + 1, cy + 1));
          if (corners == 0) {
            ++offImage;
            ASSERT_EQ(stored, 0.0f) << p << " " << x << " " << y;
          } else if (corners == 4) {
            ++onImage;
            const auto at = [&](uint32_t ax, uint32_t ay) {
              return double(side.full[size_t(p) * W * H + size_t(ay) * W + ax]);
            };
            const double mean =
                (at(cx, cy) + at(cx + 1, cy) + at(cx, cy + 1) + at(cx + 1, cy + 1)) / 4;
            ASSERT_NEAR(stored, mean, 1e-4 * (1 + std::fabs(mean))) << p << " " << x << " " << y;
          }
        }
      }
    }
  }
  EXPECT_GT(onImage, 0u);
  EXPECT_GT(offImage, 0u);
}

TEST(CanvasStacks, SingularOrInfinitePoseWarpsNothing) {
  Aligner& aligner = preparedPair(16, 16, 16, 16);
  const double singular[9] = {1e-7, 0, 0, 0, 1e-7, 0, 0, 0, 1};
  const double huge[9] = {1e300, 0, 0, 0, 1e300, 0, 0, 0, 1};
  for (const double* pose : {singular, huge}) {
    CanvasBounds canvas;
    ASSERT_EQ(stackOnCanvas(aligner.smi, aligner.maps, aligner.featureSets[0],
                            aligner.featureSets[1], pose, false, canvas),
              Error::Ok);
    const auto moving = readBuffer(aligner, aligner.maps.movingCanvas,
                                   5ull * canvas.width * canvas.height);
    EXPECT_EQ(*std::max_element(moving.begin(), moving.end()), 0.0f);
    EXPECT_EQ(*std::min_element(moving.begin(), moving.end()), 0.0f);
  }
}

TEST(CanvasStacks, BuffersOnlyGrow) {
  Aligner& aligner = preparedPair(40, 24, 40, 24);
  CanvasBounds canvas;
  const double apart[9] = {1, 0, 30, 0, 1, 20, 0, 0, 1};  // a canvas of about 70 x 44
  ASSERT_EQ(stackOnCanvas(aligner.smi, aligner.maps, aligner.featureSets[0], aligner.featureSets[1],
                          apart, false, canvas),
            Error::Ok);
  ASSERT_GT(canvas.width, 60u);
  ASSERT_GT(canvas.height, 40u);
  const BufferHandle moving = aligner.maps.movingCanvas, fixed = aligner.maps.fixedCanvas;
  EXPECT_GE(moving.size, 20ull * canvas.width * canvas.height);
  ASSERT_EQ(stackOnCanvas(aligner.smi, aligner.maps, aligner.featureSets[0], aligner.featureSets[1],
                          kIdentity, false, canvas),
            Error::Ok);
  EXPECT_EQ(aligner.maps.movingCanvas.slot, moving.slot);
  EXPECT_EQ(aligner.maps.movingCanvas.size, moving.size);
  EXPECT_EQ(aligner.maps.fixedCanvas.slot, fixed.slot);
}

TEST(CanvasStacks, EdgeStackIsMadeOncePerFeatureBuild) {
  PmAligner* handle = sharedHandle();
  Aligner& aligner = preparedPair(32, 32, 32, 32);
  useSettings(handle, R"({"metric":"smi_edge"})");
  PmShiftMapResult r;
  const auto dispatchesOfOneMap = [&] {
    uint32_t counts[4];
    pm_gpu_counts(handle, counts);
    EXPECT_EQ(pm_shift_map(handle, kIdentity, 1, 64, &r, nullptr, 0), 0) << takeError(handle);
    pm_gpu_counts(handle, counts);
    return counts[0];
  };
  const uint32_t first = dispatchesOfOneMap();
  const BufferHandle edgeStack = aligner.featureSets[0].edgeStack;
  ASSERT_NE(edgeStack.slot, 0u);
  EXPECT_EQ(dispatchesOfOneMap(), first - 2);  // no weigh_features for either side
  EXPECT_EQ(aligner.featureSets[0].edgeStack.slot, edgeStack.slot);
  // A new image is built again: its edge stack is made anew.
  const Pattern pattern(23, 32);
  loadImage(handle, 0, sampleShifted(pattern, 32, 32, 0, 0));
  EXPECT_EQ(aligner.featureSets[0].edgeStack.slot, 0u);
  (void)dispatchesOfOneMap();
  EXPECT_NE(aligner.featureSets[0].edgeStack.slot, 0u);
  // The edge stack holds the edge plane and the features weighted by it.
  const uint64_t n = 32 * 32;
  const auto stack = readBuffer(aligner, aligner.featureSets[0].edgeStack, 5 * n);
  const auto edge = readEdgePlane(handle, 0);
  const auto features = readFeatures(handle, 0);
  for (uint64_t i = 0; i < n; ++i) {
    ASSERT_EQ(stack[i], edge[i]);
    for (uint64_t k = 0; k < 4; ++k) ASSERT_EQ(stack[(k + 1) * n + i], edge[i] * features[k * n + i]);
  }
}

TEST(RotationCentre, MeanOfTheMappedCorners) {
  double c[2];
  rotationCentre(kIdentity, 40, 24, c);
  EXPECT_EQ(c[0], 20.5);
  EXPECT_EQ(c[1], 12.5);
  const double shifted[9] = {2, 0, 3, 0, 2, -1, 0, 0, 1};
  rotationCentre(shifted, 40, 24, c);
  EXPECT_EQ(c[0], 2 * 20.5 + 3);
  EXPECT_EQ(c[1], 2 * 12.5 - 1);
  // A corner whose denominator is −1e-9 is divided by +1e-8: the corner (1, 1)
  // has d = 1 − 1 − 1e-9 under this pose; the other three are ordinary.
  const double perspective[9] = {1, 0, 0, 0, 1, 0, 0.5, 0.5, -1 - 1e-9};
  rotationCentre(perspective, 4, 4, c);
  double expected = 1 / 1e-8;
  for (const auto& [x, y] : {std::pair{4.0, 1.0}, {1.0, 4.0}, {4.0, 4.0}}) {
    expected += x / (0.5 * x + 0.5 * y - 1 - 1e-9);
  }
  EXPECT_DOUBLE_EQ(c[0], expected / 4);
}

TEST(Footprint, AreaOfTheMovingImageOnTheCanvas) {
  const CanvasBounds canvas{0, 0, 33, 33};  // pixel centres 0 .. 32
  const struct {
    const char* name;
    double pose[9];
    double area;
  } cases[] = {
      {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, 31.0 * 31.0},
      {"sign_flipped", {-1, 0, 0, 0, -1, 0, 0, 0, -1}, 31.0 * 31.0},
      {"half_off", {1, 0, 16, 0, 1, 0, 0, 0, 1}, 16.0 * 31.0},
      {"far_away", {1, 0, 5000, 0, 1, 0, 0, 0, 1}, 0.0},
      {"touching_edge", {1, 0, 32, 0, 1, 0, 0, 0, 1}, 0.0},
      {"singular", {1, 1, 0, 1, 1, 0, 0, 0, 1}, 0.0},
      {"turned", {0, -1, 33, 1, 0, 0, 0, 0, 1}, 31.0 * 31.0},
      // The image's horizon line crosses it: unbounded, the whole canvas.
      {"through_infinity", {1, 0, 0, 0, 1, 0, 0.1, 0, -1.5}, 33.0 * 33.0},
      {"not_finite", {NAN, 0, 0, 0, 1, 0, 0, 0, 1}, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(footprintOnCanvas(c.pose, 32, 32, canvas), c.area, 1e-9);
  }
}

}  // namespace
}  // namespace pm::test
