// Synthetic scenes of antialiased rectangles at random angles over a disk wide
// enough for any turn of the image, painted in order: their corners are the
// scene's structure. The same scene can be seen through any pose, so keypoints
// and poses can be checked against the truth.
#pragma once

#include <cstdint>

#include "support/image.h"

namespace pm::test {

// The scene of seed `seed` for a w x h image, sampled at T^-1(x, y) where T turns
// by `degrees` and scales by `scale` about the image centre.
Image blobScene(uint32_t w, uint32_t h, double degrees, double scale, uint32_t seed);
// The centre-based similarity of blobScene as a pose from the untransformed
// image's 1-based pixels to the transformed one's.
void scenePose(uint32_t w, uint32_t h, double degrees, double scale, double pose[9]);

// A w x h image of the scene that blobScene(sceneW, sceneH, 0, 1, seed) shows,
// seen through `pose`: pixel p shows what that image shows at pose^-1(p) (1-based
// pixels, any homography).
Image posedScene(uint32_t sceneW, uint32_t sceneH, uint32_t w, uint32_t h, const double pose[9],
                 uint32_t seed);

// Where H sends (x, y), divided by its third coordinate.
void applyPose(const double H[9], double x, double y, double& u, double& v);
// The mean distance between where H and `truth` send the four corners of a
// w x h moving image (1-based pixels).
double meanCornerError(const double H[9], const double truth[9], uint32_t w, uint32_t h);

}  // namespace pm::test
