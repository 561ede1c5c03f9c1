// Host solvers that turn point correspondences into a pose: a weighted,
// normalised DLT for a homography, a weighted least-squares affine fit and the
// Hartley normalisations they rest on. A correspondence maps a source point
// (x, y) of the moving image to a target point (u, v) of the fixed image; poses
// are row-major 3x3 f64 matrices from source to target. Point lists are n
// consecutive (x, y) pairs; weight lists hold n values, absent meaning all 1.
//
// None of them reports bad geometry: degenerate input yields a finite or
// non-finite matrix that the callers' plausibility checks reject. Only the
// functions that allocate can fail, and only with OutOfMemory.
#pragma once

#include <cstddef>
#include <memory>

#include "core/errors.h"

namespace pm {

// Centroid (cx, cy) and scale s that carry the points to mean distance sqrt(2)
// from the origin: the normalised point is s*(p - c).
struct PointNormalization {
  double cx = 0;
  double cy = 0;
  double s = 1;
};

// Weighted: only points of positive weight take part; (0, 0, 1) when none does.
PointNormalization normalizePoints(const double* points, size_t n, const double* weights);

// Homography through the smallest eigenvector of the normalised DLT normal
// matrix, scaled so that h22 = 1 unless |h22| <= 1e-12. Allocates nothing.
void homographyDlt(const double* source, size_t n, const double* target, const double* weights,
                   double H[9]);

// Affine map by weighted least squares (weights below 0 or NaN count as 0); the
// identity when fewer than three points take part. Allocates nothing.
void affineLsq(const double* source, size_t n, const double* target, const double* weights,
               double H[9]);

// Unweighted normalisation of a point list: T is the normalising similarity and
// `normalized` receives the n normalised points.
struct NormalizedPoints {
  double T[9] = {};
  std::unique_ptr<double[]> normalized;
  Error error = Error::Ok;
};
NormalizedPoints normalizeForDlt(const double* points, size_t n);

// Homography of the DLT on separately normalised copies, divided by its h22
// without a guard (h22 = 0 gives non-finite entries).
Error fitHomographyNormalized(const double* source, size_t n, const double* target, double H[9]);

// Unweighted normalisation of points held as separate x and y arrays.
struct CentroidSpread {
  double s = 1;
  std::unique_ptr<double[]> x;
  std::unique_ptr<double[]> y;
  Error error = Error::Ok;
};
CentroidSpread centroidSpread(const double* x, const double* y, size_t n);

}  // namespace pm
