// One POS-GIFT pyramid level on the GPU: phase congruency from the log-Gabor
// filter bank (the level's spectrum filtered per scale and orientation, back
// through the batched FFT), the normalised detection map, the spectral norms and
// range normalisation of the amplitude channels, and the descriptors sampled on
// their ring maps. Everything here only records, into the PosGift's work buffers.
#pragma once

#include <cstdint>
#include <vector>

#include "core/errors.h"
#include "features/pos/pos_gift.h"

namespace pm {

// The transform side of a w x h level: the least n >= max(w, h) with the factors
// 2 and 3 only (2 to 13 with the compact flag).
uint32_t posTransformLength(uint32_t w, uint32_t h, bool compact);

// One level of the pyramid: the image, then per octave a main level and an
// intermediate level at two thirds of it, each halved from the one before.
struct PosPyramidLevel {
  uint32_t width = 0;
  uint32_t height = 0;
  double scale = 1;        // 2^m for main levels, 1.5 * 2^m for intermediate ones
  bool intermediate = false;
};
// The levels of a w x h image with `octaves` octaves (the first octave's two
// levels are always listed).
std::vector<PosPyramidLevel> posPyramid(uint32_t w, uint32_t h, uint32_t octaves);
// Resized sides: ceil(2n/3) and ceil(n/2).
uint32_t twoThirdsSide(uint32_t n);
uint32_t halfSide(uint32_t n);

// Whether a level is large enough for its keypoints' outer ring: its shorter
// side exceeds describableSide.
bool levelDescribable(uint32_t w, uint32_t h, double outerRadius);
double describableSide(double outerRadius);

// Bytes of each work buffer for a pixel capacity P and transform capacity N, and
// DeviceLimit when one of them (or the FFT's scratch, or a ring map of the
// released mode) exceeds what the device binds.
Error checkWorkBuffers(const PosGift& posGift, uint64_t pixels, uint32_t transform);
// The bytes of the largest of those buffers.
uint64_t largestWorkBuffer(const PosGift& posGift, uint64_t pixels, uint32_t transform);
// The bytes of all of them.
uint64_t workBufferBytes(const PosGift& posGift, uint64_t pixels, uint32_t transform);
// Whether they are large enough not to stay between calls (see kLargeWorkBytes).
inline bool largeWorkBuffers(const PosGift& posGift, uint64_t pixels, uint32_t transform) {
  return workBufferBytes(posGift, pixels, transform) > posGift.largeWorkBytes;
}
// The largest side of a square image whose work buffers the device binds (0
// when none).
uint32_t largestFittingSide(const PosGift& posGift, bool compact);
// Makes the work buffers for a w x h image with transform side n when the
// capacities are smaller (after checkWorkBuffers).
Error ensureWorkBuffers(PosGift& posGift, uint32_t w, uint32_t h, uint32_t n);
// Makes the two work planes staged ring maps use (cs, wt) for `pixels` pixels, or
// the capacity when larger, where a detection or a match discarded them.
Error ensureRingPlanes(PosGift& posGift, uint64_t pixels);
// Makes the work buffers for exactly `pixels` pixels and transform side
// `transform` unless they are made for those: larger ones go too.
Error fitWorkBuffers(PosGift& posGift, uint64_t pixels, uint32_t transform);

// Records one resize pass of the pyramid (axis 0 rows, 1 columns) from an f32
// source of srcW x srcH into an f32 destination of w x h.
void recordResize(PosGift& posGift, const BufferHandle& source, uint32_t srcW, uint32_t srcH,
                  const BufferHandle& destination, uint32_t w, uint32_t h, uint32_t axis,
                  float rscale);
// Turns the w x h level-0 image about its centre by `degrees`.
void recordTurn(PosGift& posGift, uint32_t w, uint32_t h, double degrees);

// Phase congruency of a w x h f32 level image: the channel planes `cs`, the map
// `pc` and its normalised copy into the Texel `featureMap`. The plan is the
// level's transform.
Error recordPhaseCongruency(PosGift& posGift, const BufferHandle& image, uint32_t w, uint32_t h,
                            const FftPlan& plan, const BufferHandle& featureMap);
// The level size from which the power iterations' rows and columns are spread
// over three dispatches per round (below it one workgroup per orientation runs
// all rounds faster).
inline constexpr uint64_t kParallelPowerPixels = 262144;
// The channels divided by their largest singular values (20 power iterations),
// range-normalised across orientations into `en`. Levels of `parallelFrom`
// pixels or more take the spread dispatches; both ways give the same values.
void recordChannelNorms(PosGift& posGift, uint32_t w, uint32_t h,
                        uint64_t parallelFrom = kParallelPowerPixels);

// The keypoints of a level, as the descriptor kernels find them.
struct LevelKeypoints {
  BufferHandle keypoints;  // Kp records, in level pixels until described
  BufferHandle counters;   // the Engine's counters (level count, running offset)
  uint32_t maxPoints = 0;  // the level's largest keypoint count
  float scale = 1;
};
// Describes the level's keypoints on the ring maps of `en` with the detection
// base radius: upright and staged, or (released) in each robust orientation.
Error recordDescriptors(PosGift& posGift, const SideBufferSet& side, const LevelKeypoints& level,
                        uint32_t w, uint32_t h);

}  // namespace pm
