// The rings a POS-GIFT descriptor samples around a keypoint: NRING rings of NDIR
// points plus the centre, on ring maps (the channel planes blurred once per ring).
// Radii for a base b: b, then each ring j further out by j * b (b, 2b, 4b, 7b).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/errors.h"
#include "features/pos/pos_gift.h"

namespace pm {

inline constexpr uint32_t kMaxRings = 4;

struct RingGeometry {
  uint32_t rings = 0;
  double radius[kMaxRings] = {};
  uint32_t window[kMaxRings] = {};  // taps of ring j's Gaussian: ceil(r_j / 2)
  double outer() const { return rings ? radius[rings - 1] : 0; }
};
RingGeometry ringGeometry(double base, uint32_t rings);

// v rounded half away from zero, as the ring offsets and the kernels round.
double roundAway(double v);

// The radius keypoint frames draw: the outer ring plus half its window.
double describedRadius(double base, uint32_t rings);

// The offsets (dx, dy) of every ring point, ring-major: direction a of ring j at
// -round(r_j (cos, sin)(2 pi a / directions)), rounded half away from zero.
std::vector<int32_t> ringOffsetTable(double base, uint32_t rings, uint32_t directions);

// The uploaded offset table of a base radius for the built structure, made once
// per base (by its exact bits). OutOfMemory.
Error ringOffsets(PosGift& posGift, double base, BufferHandle& table);

// What pg_sample needs to sample each ring's maps as soon as they are made, so
// that the ring maps hold one ring instead of NRING.
struct StagedSampling {
  BufferHandle keypoints;
  BufferHandle descriptors;
  BufferHandle counters;
  PgUniform words;  // kp_offset, mode, scale, ...; ring and the staged flag are set here
  uint32_t groups = 1;
  // How many points are sampled, where the host knows it (not for a level's
  // keypoints, which only the GPU counts).
  std::optional<uint32_t> points;
};

// Whether blurring each sampled point's window of a ring (`window` taps square,
// `jobs` points per keypoint) costs less than blurring the w x h planes whole
// for `points` keypoints; always for an unknown count (a level's keypoints are
// sparse: one per selection cell at most).
bool samplesWindows(std::optional<uint32_t> points, uint32_t jobs, uint32_t window, uint32_t w,
                    uint32_t h);

// The buffer ring maps go to: a staged ring in `wt`, NRING rings in `gm`.
const BufferHandle& ringMapPlanes(const PosGift& posGift, bool staged);

// Records the ring maps of the NO channel planes `channels` (w x h) for base
// radius `base`: pg_gauss_h and pg_gauss_v per ring and channel into the ring
// maps (through `cs`, so `channels` must be another buffer, and the level's
// amplitude sums and weights are overwritten), and with `staged` pg_sample
// after each ring. With `staged`, a ring whose windows are cheaper
// (samplesWindows) is sampled by pg_sample_window straight from the channel
// planes, to the same values, without ring maps. The ring-map
// buffer grows to NRING rings when not staged (DeviceLimit beyond the binding
// limit); the offset table is that of `base`.
Error ringMaps(PosGift& posGift, const BufferHandle& channels, uint32_t w, uint32_t h, double base,
               uint32_t mode, const StagedSampling* staged);

}  // namespace pm
