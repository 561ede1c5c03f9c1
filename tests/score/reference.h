// Independent f64 references of the similarity pipeline for the score tests:
// small synthetic images, the feature planes of an image, the overlap moment sums
// of a pose computed from read-back planes, and the spline displacement.
#pragma once

#include <cstdint>
#include <vector>

#include "score/moments.h"
#include "support/image.h"

namespace pm::test {

Image constantImage(uint32_t w, uint32_t h, float value);
// Blocks of five grey levels.
Image fewLevelImage(uint32_t w, uint32_t h);
// A smooth pattern; with `levels` > 0 quantised to that many steps, chosen so that
// no pixel's z-score sits near an edge of the 256 rank bins.
Image smoothImage(uint32_t w, uint32_t h, uint32_t levels, double phase = 0.0);
// a·image + b.
Image affineOf(const Image& image, float a, float b);

// The smallest distance, in bin widths, between a pixel's (z + 4)·32 and a bin
// edge; fixtures keep it well above the f32 error of z.
double binMargin(const Image& image);

// An image with a few pixels `value` (at hashed places), far outside its range.
Image withHotPixels(const Image& image, uint32_t count, float value);

// The four feature planes (plane-major) and the edge plane of an image: rank
// features whitened over the image (mode 0, fourth plane by `theme`: 0 Laplacian,
// 1 none, 2 cubic) or powers of the normal score (mode 1).
struct Features {
  uint32_t w = 0;
  uint32_t h = 0;
  std::vector<double> planes;
  std::vector<double> edge;
};
Features referenceFeatures(const Image& image, bool normalScores, int theme);

// A lattice of control points as the moments pass applies it.
struct Lattice {
  uint32_t side = 0;  // 0: none
  std::vector<float> values;
  bool onMoving = false;
};

// The spline displacement at 0-based (x, y) of an rw x rh image.
void splineDisplacement(const Lattice& lattice, double x, double y, uint32_t rw, uint32_t rh,
                        double& dx, double& dy);

// The 45 weighted sums of a pose from f32 planes (4 planes each, plane-major):
// fixed pixels walked, the moving planes sampled bilinearly under the inverse
// pose and the lattice, weighted by the border taper and, when given, the edge
// planes.
MomentSums referenceMoments(const std::vector<float>& moving, uint32_t mw, uint32_t mh,
                            const std::vector<float>& fixed, uint32_t fw, uint32_t fh,
                            const double pose[9], const Lattice& lattice,
                            const std::vector<float>* movingEdge = nullptr,
                            const std::vector<float>* fixedEdge = nullptr);

// The same sums with every term's magnitude, for tolerances.
MomentSums referenceMagnitudes(const std::vector<float>& moving, uint32_t mw, uint32_t mh,
                               const std::vector<float>& fixed, uint32_t fw, uint32_t fh,
                               const double pose[9], const Lattice& lattice,
                               const std::vector<float>* movingEdge = nullptr,
                               const std::vector<float>* fixedEdge = nullptr);

// destN(w, h)⁻¹·exp(hat(x))·destN(w, h)·H, renormalised: the pose after the
// tangent step x (homography or affine generators), w and h the fixed image's size.
void stepPose(const double pose[9], const double x[8], bool homography, uint32_t w, uint32_t h,
              double out[9]);

}  // namespace pm::test
