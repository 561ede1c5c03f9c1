// The feature planes every similarity score compares, one set per image, built
// on the GPU from the prepared image: mode 0 (rank features, for smi, smi_edge
// and ncc) gives the mid-rank r, r², the Sobel magnitude of r and a fourth plane
// chosen by `smi_features`, globally whitened; mode 1 (normal scores, for e4 and
// lmax) gives z, z², z³, z⁴ of the rank's normal score. Statistics pass between
// kernels in the context's small buffers; nothing is read back while building.
#pragma once

#include <cstdint>

#include "gpu/gpu.h"
#include "score/pair_table.h"

namespace pm {

inline constexpr uint32_t kAcfRadius = 8;
inline constexpr uint32_t kAcfLags = (2 * kAcfRadius + 1) * (2 * kAcfRadius + 1);  // 289
inline constexpr uint32_t kAcfZeroLag = kAcfLags / 2;                               // 144

enum class FeatureMode : uint8_t { rank = 0, normalScores = 1 };

struct SmiFeatureSet {
  // The four features of each pixel together (16 bytes a pixel, row by row),
  // so that a score pass loads a bilinear tap at once. The dense maps sample
  // them as the plain stack [1, f0, f1, f2, f3] without making it.
  BufferHandle features;
  BufferHandle edge;             // w·h f32: Sobel magnitude of the rank plane
  BufferHandle autocorrelation;  // 289 lags x 4 planes, normalised by the zero lag
  // Five-plane stacks [ω, ω·f0, …, ω·f3], empty after every build; made on use
  // (weightStack): the plain one (ω = 1) for the sweep, the edge one (ω the
  // edge plane) for the smi_edge maps.
  BufferHandle stack;
  BufferHandle edgeStack;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t smiFeatures = 0;  // the context's copy at build time
  FeatureMode mode = FeatureMode::rank;
  // Distinct for every build of the aligner, so that results computed from an
  // earlier build (whose buffer slots may be reused) are never mistaken for this
  // one's.
  uint64_t build = 0;

  bool built() const { return features.slot != 0; }
};

// The aligner's SMI workspace: the fixed statistics buffers of the feature
// builds, the planes they grow, the plane-pair tables of the dense maps and the
// longest usable FFT.
struct SmiContext {
  Gpu* gpu = nullptr;
  BufferHandle zPlane;      // z-scores of the image being built
  BufferHandle statistics;  // f32 [0] mean, [1] 1.0 (never written again), [2] σ
  BufferHandle area;        // f32 [0] the pair's correlation area in pixels²
  BufferHandle partials;    // workgroup partial sums
  BufferHandle moments;     // 21 finished feature moments
  BufferHandle whitening;   // X (4x4 row-major), then μ (4)
  BufferHandle histogram;   // 256 atomic bin counts
  BufferHandle cdf;         // 256 exclusive cumulative counts, then the total
  BufferHandle rankPlane;
  BufferHandle planarFeatures;  // the four features plane by plane, while building
  BufferHandle peakPartials; // the dense maps' peak search
  BufferHandle peak;
  BufferHandle pairLists[4];  // each table's pair list on the GPU

  // The dense maps' growing work buffers and plan cache are the aligner's
  // MapWorkspace (fft/maps_workspace.h).

  uint32_t maxFftLength = 32;
  int32_t smiFeatures = 0;  // copy of the setting (laplacian 0, three 1, cubic 2)
  PlanePairTable pairTables[4];
  uint64_t builds = 0;  // feature sets built so far
};

// Creation-time part of the context: the tables, the fixed buffers and the
// statistics buffer's constant. OutOfMemory when a buffer cannot be made (what
// was made stays in the context for releaseSmiContext).
Error createSmiContext(SmiContext& context, Gpu& gpu);
void releaseSmiContext(SmiContext& context);

// Records the whole feature pipeline of one side from its prepared image (w·h
// f32), replacing every buffer of `set`. Submits nothing. OutOfMemory or
// DeviceLimit when a buffer cannot be had; the set is then empty.
Error buildSmiFeatures(SmiContext& context, const BufferHandle& image, uint32_t w, uint32_t h,
                       SmiFeatureSet& set, bool normalScores);
void releaseFeatureSet(Gpu& gpu, SmiFeatureSet& set);
// Destroys the image-sized planes only a build uses (z-scores, ranks, the
// planar copy of the features); the next build makes them again.
void discardBuildPlanes(SmiContext& context);

// Records the pair's correlation area, from both sets' autocorrelations, into
// the context's area buffer.
void corrArea(SmiContext& context, const SmiFeatureSet& moving, const SmiFeatureSet& fixed);

}  // namespace pm
