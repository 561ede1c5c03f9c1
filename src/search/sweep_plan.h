// What the sweep decides before any GPU work: its settings with their clamps, the
// grid of candidate linear maps (rotation, scale, shear, stretch) applied about a
// reference pose, the coarse canvas centred on the fixed image, each candidate's
// canvas window and FFT plane size, the order in which candidates run in batches
// of one plane size, and the sizes of the work buffers. Pure host arithmetic over
// the limits it is given, so every rule can be checked without a device.
#pragma once

#include <cstdint>
#include <vector>

#include "core/errors.h"
#include "core/settings.h"
#include "score/pair_table.h"
#include "search/sweep_context.h"

namespace pm {

// The sweep's settings as it uses them.
struct SweepSettings {
  uint32_t grid = 128;     // canvas side G in cells: 32, 64, 128 or 256
  double rotLo = -180;     // rotation range in degrees, after normalisation
  double rotHi = 180;
  double rotSpan = 360;
  bool wrap = true;        // the range is a full circle
  uint32_t nTheta = 90;
  uint32_t nSigma = 20;
  double smin = 0.5;       // in [0.05, 1]
  double smax = 2;         // in [1, 20]
  double shearHalf = 0;    // a: shears from −a to a
  uint32_t nShear = 1;
  double stretch = 0;      // b: stretches from 1/(1 + b) to 1 + b
  uint32_t nStretch = 1;
  bool relative = false;   // about the current pose, else about the centring shift
  uint32_t keep = 32;      // distinct peaks kept: 8, 16 or 32
  uint32_t finalists = 4;  // 1 to 16
  uint32_t scoreKind = 1;  // 0 global SMI, 1 exact SMI, 2 E4, 3 λmax
  double minOverlap = 0.05;  // in [0, 0.5]
};

// The clamped settings; the metric ncc has no per-shift score and is refused by
// the caller before this is used.
SweepSettings sweepSettingsFrom(const Settings& settings);

// The value lists of one sweep.
struct SweepGrids {
  std::vector<double> rotations;  // radians
  std::vector<double> scales;
  std::vector<double> shears;
  std::vector<double> stretches;
  bool wrap = false;

  uint64_t candidateCount() const {
    return uint64_t(rotations.size()) * scales.size() * shears.size() * stretches.size();
  }
};

SweepGrids sweepGrids(const SweepSettings& settings);

// The linear map of a candidate: σ·Rot(θ)·diag(α, 1/α)·[[1, h], [0, 1]], row-major.
void candidateLinear(double theta, double sigma, double shear, double stretch, double out[4]);

// The larger and the smaller singular value of a 2 x 2 matrix (row-major).
void singularValues(const double m[4], double& larger, double& smaller);

// The reference pose: the current pose (relative), else the shift that puts the
// moving image's centre on the fixed image's centre.
void sweepReference(const double current[9], bool relative, uint32_t w0, uint32_t h0, uint32_t w1,
                    uint32_t h1, double out[9]);

// P = T(c')·L·T(−c')·R: the reference pose followed by L about c' = R(c0), c0
// the moving image's centre.
void candidatePose(const double linear[4], const double reference[9], uint32_t w0, uint32_t h0,
                   double out[9]);

// The canvas: G x G cells of `cell` fixed pixels centred on the fixed image, and
// the cells that hold the fixed image with one cell of margin.
struct SweepCanvas {
  uint32_t grid = 0;
  double extent = 0;  // E, fixed pixels across
  double cell = 0;
  double ox = 0;  // fixed-pixel position of the canvas's corner, 1-based
  double oy = 0;
  uint32_t fx0 = 0, fy0 = 0;      // the fixed window's first cell
  uint32_t fwinX = 1, fwinY = 1;  // and its size in cells
  double rho = 1;  // the reference pose's linear scale
};

SweepCanvas sweepCanvas(const SweepGrids& grids, const double reference[9], uint32_t grid,
                        uint32_t w0, uint32_t h0, uint32_t w1, uint32_t h1);

// The first cell and the end (one past the last cell) of a candidate's window on
// one axis; a pose that sends a corner to no finite point gets the whole canvas.
struct SweepWindow {
  uint32_t x0 = 0, y0 = 0;
  uint32_t endX = 0, endY = 0;
};
SweepWindow candidateWindow(const double pose[9], const SweepCanvas& canvas, uint32_t w0,
                            uint32_t h0);

// Whether the pose sends the whole moving image to finite points inside its
// corners' bounding box: its projective denominator has one sign at the corners.
bool windowHoldsImage(const double pose[9], uint32_t w0, uint32_t h0);

// The FFT plane side that holds `need` lags without wrapping: the smallest
// multiple of 16 with prime factors 2 and 3 only, or in the compact mode the
// smallest of 32, 48, ..., 512 and above 512 the smallest multiple of 16 with
// prime factors up to 13.
uint32_t planeSize(uint32_t need, bool compact);

// Samples per canvas cell along each axis: enough that a cell samples the moving
// image at least once per pixel, 1 to 6.
uint32_t sweepTaps(double cell, double smallerSingular, double rho);

// The overlap floor in canvas cells: the min_overlap fraction of the fixed image,
// at least 12.
uint32_t sweepMinCells(double minOverlap, uint32_t w1, uint32_t h1, double cell);

struct SweepPlanEntry {
  double theta = 0;
  double sigma = 1;
  double H[9] = {};  // the candidate pose P
  uint32_t iTheta = 0, iSigma = 0, iShear = 0, iStretch = 0;
  int32_t winX0 = 0, winY0 = 0;
  uint32_t nx = 0, ny = 0;  // FFT plane
  uint32_t taps = 1;
  // Cells from the window's start that can hold the moving image: beyond them
  // its packed planes are 0, and so is the overlap of every lag they alone reach.
  uint32_t spanX = 0, spanY = 0;
};

// What a sampling kernel reads for one image (48 bytes): the inverse pose (fixed
// to moving pixels, 1-based), the taps per cell axis and the window's first cell.
struct SweepSampling {
  float inverse[9] = {};
  float taps = 1;
  float x0 = 0;
  float y0 = 0;
};
static_assert(sizeof(SweepSampling) == 48);

// A run of candidates of one plane size in batch order, done in batches of
// `batch` positions.
struct SweepGroup {
  uint32_t nx = 0, ny = 0;
  uint32_t first = 0;  // batch position of the first candidate
  uint32_t count = 0;
  uint32_t batch = 1;
};

// How the correlation planes of the score kind are made: the plane-pair table's
// counts and masks.
struct SweepTable {
  uint32_t index = 0;  // of the four tables
  uint32_t realPlanes = 5;
  uint32_t complexPlanes = 3;
  uint32_t outputs = 13;  // complex correlation outputs per candidate
  uint32_t correlations = 25;
  uint32_t realMask = 0;  // 0: every real plane
  uint32_t corrMaskLow = 0;
  uint32_t corrMaskHigh = 0;
};
SweepTable sweepTable(const PlanePairTable& table, uint32_t index);
// Index of the table a score kind reads: the three-feature tables only for SMI.
uint32_t sweepTableIndex(uint32_t scoreKind, int32_t smiFeatures);

// The work buffers of one sweep (SweepContext::work), by index: sampling records
// of the candidates and of the fixed image, fixed spectra, moving spectra of a
// batch, correlation planes of a batch, score maps of a batch, peaks.
enum SweepWork : uint32_t {
  kWorkSampling = 0,
  kWorkFixedSampling = 1,
  kWorkFixedSpectra = 2,
  kWorkMovingSpectra = 3,
  kWorkCorrelation = 4,
  kWorkScores = 5,
  kWorkPeaks = 6,
};
inline constexpr uint32_t kSweepPeaks = 4;  // peaks kept per candidate

struct SweepLimits {
  uint64_t bindingLimit = 0;  // bytes one storage binding may hold
  uint64_t maxBufferSize = 0;
  bool compact = false;  // `fft_sizes` compact
};

struct SweepPlan {
  SweepSettings settings;
  SweepGrids grids;
  double current[9] = {};
  double reference[9] = {};
  uint32_t w0 = 0, h0 = 0, w1 = 0, h1 = 0;  // moving and fixed stack sizes
  SweepCanvas canvas;
  SweepTable table;
  std::vector<SweepPlanEntry> entries;  // candidate order
  std::vector<uint32_t> order;          // candidate of each batch position
  std::vector<SweepSampling> samplings;  // batch order
  SweepSampling fixedSampling;
  std::vector<SweepGroup> groups;
  uint64_t maxArea = 0;  // largest nx·ny
  uint64_t batchLimit = 0;  // bytes one batch's buffers may take
  uint32_t minCells = 12;
  uint64_t workBytes[kSweepWorkBuffers] = {};

  uint64_t candidates() const { return entries.size(); }
};

// The batch of a plane area: as many candidates (1 to 64) as keep their
// spectra, correlation planes and score maps within `batchLimit` bytes.
uint32_t sweepBatch(uint64_t area, const SweepTable& table, uint64_t batchLimit);

// Plans a sweep of `current` (the aligner's pose) for stacks of w0 x h0 (moving)
// and w1 x h1 (fixed). InvalidArgument for a relative sweep about a pose that is
// not invertible; DeviceLimit when a work buffer (one candidate's planes, or the
// records of all candidates) would exceed one binding; OutOfMemory.
Error planSweep(const SweepSettings& settings, const double current[9], uint32_t w0, uint32_t h0,
                uint32_t w1, uint32_t h1, const SweepTable& table, const SweepLimits& limits,
                SweepPlan& plan);

}  // namespace pm
