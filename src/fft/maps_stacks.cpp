/*
 * Places both feature stacks on a pose's canvas and does the host-side geometry the maps need.
 * stackOnCanvas computes the canvas, builds the translated homography and stages it in the upload
 * arena, reserving room before staging. It then calls warpStacks, which grows both canvas stacks,
 * optionally swaps in the edge-weighted stacks weightStack caches on each set, and records the
 * warp of the moving stack and the paste of the fixed one at the resolution canvasStorage picks.
 * footprintOnCanvas clips the mapped image quadrilateral against the canvas one side at a time and
 * measures what remains; rotationCentre averages the mapped corners.
 */
#include "fft/maps_stacks.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fft/maps_module.h"
#include "image/engine.h"

namespace pm {
namespace {

// One weight plane and four weighted feature planes, 20 bytes a pixel.
constexpr uint32_t kStackPlanes = 5;
constexpr double kMinDenominator = 1e-8;

struct Point {
  double x, y;
};

// Keeps the part of a convex polygon where inside(p) holds; an edge crossing the
// boundary is cut at cut(a, b).
template <class Inside, class Cut>
std::vector<Point> clipPolygon(const std::vector<Point>& polygon, Inside inside, Cut cut) {
  std::vector<Point> out;
  for (size_t i = 0; i < polygon.size(); ++i) {
    const Point& a = polygon[i];
    const Point& b = polygon[(i + 1) % polygon.size()];
    const bool inA = inside(a);
    const bool inB = inside(b);
    if (inA) out.push_back(a);
    if (inA != inB) out.push_back(cut(a, b));
  }
  return out;
}

// The point of segment ab where coordinate `axis` (0 x, 1 y) equals v.
Point cutAt(const Point& a, const Point& b, int axis, double v) {
  const double pa = axis == 0 ? a.x : a.y;
  const double pb = axis == 0 ? b.x : b.y;
  // Called only when a and b lie on opposite sides of v, so pb differs from pa.
  const double t = (v - pa) / (pb - pa);
  return Point{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)};
}

// Shoelace formula; fabs makes the winding irrelevant. The unit square gives twice = 2, area 1.
double polygonArea(const std::vector<Point>& polygon) {
  double twice = 0;
  for (size_t i = 0; i < polygon.size(); ++i) {
    const Point& a = polygon[i];
    const Point& b = polygon[(i + 1) % polygon.size()];
    twice += a.x * b.y - b.x * a.y;
  }
  return std::fabs(twice) / 2;
}

}  // namespace

void canvasHomography(const double pose[9], const CanvasBounds& canvas, float block[12]) {
  const double T[9] = {1, 0, -double(canvas.origin_x), 0, 1, -double(canvas.origin_y), 0, 0, 1};
  bool finite = true;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      // Row r of T·pose. Since T only translates, origin_x = -20 adds 20·pose[6..8] to row 0.
      const double v = T[3 * r] * pose[c] + T[3 * r + 1] * pose[3 + c] + T[3 * r + 2] * pose[6 + c];
      block[3 * r + c] = float(v);
      // Checked after the f32 conversion, because a finite double can overflow to inf as a float.
      finite = finite && std::isfinite(block[3 * r + c]);
    }
  }
  // The zero matrix replaces the whole 3x3 part, never a partly finite one.
  if (!finite) std::fill(block, block + 9, 0.0f);
  block[9] = block[10] = block[11] = 0.0f;
}

Error stackOnCanvas(SmiContext& smi, MapWorkspace& maps, SmiFeatureSet& moving,
                    SmiFeatureSet& fixed, const double pose[9], bool edgeWeights,
                    CanvasBounds& canvas) {
  Gpu& gpu = *smi.gpu;
  canvas = canvasBounds(pose, moving.width, moving.height, fixed.width, fixed.height);
  float block[12];
  canvasHomography(pose, canvas, block);
  // The staged block must reach the GPU with the dispatches that read it: room for
  // the four blocks warpStacks may push (two edge stacks, warp, paste) is made first.
  gpu.reserveArenas(4, sizeof block);
  const KernelBinding homography{3, gpu.uploads.slot, gpu.stageUpload(block, sizeof block),
                                 sizeof block};
  return warpStacks(smi, maps, moving, fixed, canvas, homography, edgeWeights);
}

Error checkCanvasStacks(const Gpu& gpu, const MapWorkspace& maps, const CanvasBounds& canvas,
                        ErrorText<256>& detail) {
  const CanvasStorage storage = canvasStorage(maps, canvas);
  const uint64_t pixels = uint64_t(storage.width) * storage.height;
  // For example, a 2048 x 2048 stored canvas takes 4·5·2048² = 83,886,080 bytes.
  const uint64_t bytes = 4ull * kStackPlanes * pixels;
  if (bytes <= gpu.bindingLimit()) return Error::Ok;
  detail.appendAll({"the feature stacks on the pose's canvas of ", std::to_string(canvas.width),
                    " x ", std::to_string(canvas.height), " pixels, stored as ",
                    std::to_string(storage.width), " x ", std::to_string(storage.height),
                    ", take ", std::to_string(bytes),
                    " bytes in one buffer binding; this device binds ",
                    std::to_string(gpu.bindingLimit()), ": stored canvases of at most ",
                    std::to_string(gpu.bindingLimit() / (4 * kStackPlanes)), " pixels fit"});
  return Error::DeviceLimit;
}

CanvasStorage canvasStorage(const MapWorkspace& maps, const CanvasBounds& canvas) {
  CanvasStorage storage;
  const uint64_t longer = std::max(canvas.width, canvas.height);
  // At least 1, so a zero setting cannot make the loop run forever.
  const uint64_t side = std::max(maps.storedCanvasSide, 1u);
  while ((longer + storage.step - 1) / storage.step > side) storage.step *= 2;
  // Rounds up, so a partial block at the edge still gets a stored pixel.
  storage.width = (canvas.width + storage.step - 1) / storage.step;
  storage.height = (canvas.height + storage.step - 1) / storage.step;
  return storage;
}

Error warpStacks(SmiContext& smi, MapWorkspace& maps, SmiFeatureSet& moving, SmiFeatureSet& fixed,
                 const CanvasBounds& canvas, const KernelBinding& homography, bool edgeWeights) {
  Gpu& gpu = *smi.gpu;
  const CanvasStorage storage = canvasStorage(maps, canvas);
  const uint64_t bytes = 4ull * kStackPlanes * storage.width * storage.height;
  // Both canvas stacks are grown before the images are checked.
  for (BufferHandle* stack : {&maps.movingCanvas, &maps.fixedCanvas}) {
    if (Error e = growBindableBuffer(gpu, bytes, *stack); e != Error::Ok) return e;
  }
  if (!moving.built() || !fixed.built()) return Error::NoImage;
  // Unit weights need no stack: the kernels sample the features as one.
  BufferHandle movingStack = moving.features, fixedStack = fixed.features;
  if (edgeWeights) {
    // The weighted stacks are built once per set and reused on later calls.
    if (Error e = weightStack(smi, moving, true, movingStack); e != Error::Ok) return e;
    if (Error e = weightStack(smi, fixed, true, fixedStack); e != Error::Ok) return e;
  }
  const char* warpEntry = edgeWeights ? "warp_stack" : "warp_features";
  const char* pasteEntry = edgeWeights ? "paste_stack" : "paste_features";

  SmiUniform warp;
  warp.w = storage.width;
  warp.h = storage.height;
  warp.cw = moving.width;
  warp.ch = moving.height;
  warp.plane = storage.step;
  // Whatever binding the caller gave, the kernel reads the homography at binding 3.
  KernelBinding homographyAt3 = homography;
  homographyAt3.binding = 3;
  mapsDispatch(gpu, warpEntry, tiles8x8(storage.width, storage.height), &warp,
               {bind(1, movingStack), homographyAt3, bind(4, maps.movingCanvas)});
  // The paste shares the warp's stored size and step, so the two canvas stacks line up pixel for
  // pixel.
  SmiUniform paste = warp;
  paste.cw = fixed.width;
  paste.ch = fixed.height;
  // The fixed image is offset by the negated origin, the same translation that canvasHomography
  // applies to the moving image.
  paste.gx = uint32_t(-canvas.origin_x);
  paste.gy = uint32_t(-canvas.origin_y);
  mapsDispatch(gpu, pasteEntry, tiles8x8(storage.width, storage.height), &paste,
               {bind(1, fixedStack), bind(4, maps.fixedCanvas)});
  return Error::Ok;
}

Error weightStack(SmiContext& smi, SmiFeatureSet& set, bool edgeWeights, BufferHandle& stack) {
  if (!set.built()) return Error::NoImage;
  BufferHandle& made = edgeWeights ? set.edgeStack : set.stack;
  // A slot of 0 means the stack has not been made yet.
  if (made.slot == 0) {
    Gpu& gpu = *smi.gpu;
    const uint64_t pixels = uint64_t(set.width) * set.height;
    if (Error e = growBindableBuffer(gpu, 4 * kStackPlanes * pixels, made); e != Error::Ok) {
      return e;
    }
    // The edge plane is the weight itself: it goes into the stack unscaled.
    SmiUniform u;
    u.w = set.width;
    u.h = set.height;
    if (edgeWeights) {
      // The pixel count is narrowed to 32 bits for the dispatch size.
      smiDispatch(gpu, "weigh_features", Gpu::flat(uint32_t(pixels)), &u,
                  {bind(1, set.features), bind(2, set.edge), bind(4, made)});
    } else {
      smiDispatch(gpu, "stack_features", Gpu::flat(uint32_t(pixels)), &u,
                  {bind(1, set.features), bind(4, made)});
    }
  }
  stack = made;
  return Error::Ok;
}

void rotationCentre(const double pose[9], uint32_t w, uint32_t h, double centre[2]) {
  // The four corner pixel centres, 1-based; their order does not change the mean.
  const double corners[4][2] = {{1, 1}, {double(w), 1}, {1, double(h)}, {double(w), double(h)}};
  double sx = 0, sy = 0;
  for (const auto& [x, y] : corners) {
    double d = pose[6] * x + pose[7] * y + pose[8];
    // Near-zero denominators lose their sign here, just as in the maps' own point mapping.
    if (std::fabs(d) < kMinDenominator) d = kMinDenominator;
    sx += (pose[0] * x + pose[1] * y + pose[2]) / d;
    sy += (pose[3] * x + pose[4] * y + pose[5]) / d;
  }
  centre[0] = sx * 0.25;
  centre[1] = sy * 0.25;
}

double footprintOnCanvas(const double pose[9], uint32_t w, uint32_t h, const CanvasBounds& canvas) {
  // The corners go round the image, so the mapped points form a quadrilateral rather than a
  // crossed shape.
  const double corners[4][2] = {{1, 1}, {double(w), 1}, {double(w), double(h)}, {1, double(h)}};
  const double whole = double(canvas.width) * canvas.height;
  std::vector<Point> quad;
  int positive = 0;
  for (const auto& [x, y] : corners) {
    const double d = pose[6] * x + pose[7] * y + pose[8];
    // A non-finite denominator counts as no footprint; one near zero counts as the whole canvas.
    if (!std::isfinite(d)) return 0;
    if (std::fabs(d) < kMinDenominator) return whole;
    // Converted to 0-based canvas pixels, the frame the clipping bounds use.
    const double px = (pose[0] * x + pose[1] * y + pose[2]) / d - 1 - canvas.origin_x;
    const double py = (pose[3] * x + pose[4] * y + pose[5]) / d - 1 - canvas.origin_y;
    if (!std::isfinite(px) || !std::isfinite(py)) return 0;
    positive += d > 0 ? 1 : 0;
    quad.push_back(Point{px, py});
  }
  // The denominator is affine in the pixel: a sign change inside the image sends
  // part of it through infinity.
  if (positive != 0 && positive != 4) return whole;
  // Pixel centres run from 0 to width - 1, so the clip is to that range.
  const double right = double(canvas.width) - 1;
  const double bottom = double(canvas.height) - 1;
  quad = clipPolygon(quad, [](const Point& p) { return p.x >= 0; },
                     [](const Point& a, const Point& b) { return cutAt(a, b, 0, 0); });
  quad = clipPolygon(quad, [&](const Point& p) { return p.x <= right; },
                     [&](const Point& a, const Point& b) { return cutAt(a, b, 0, right); });
  quad = clipPolygon(quad, [](const Point& p) { return p.y >= 0; },
                     [](const Point& a, const Point& b) { return cutAt(a, b, 1, 0); });
  quad = clipPolygon(quad, [&](const Point& p) { return p.y <= bottom; },
                     [&](const Point& a, const Point& b) { return cutAt(a, b, 1, bottom); });
  // Fewer than three vertices left means the image was clipped away entirely.
  return quad.size() < 3 ? 0 : polygonArea(quad);
}

}  // namespace pm
