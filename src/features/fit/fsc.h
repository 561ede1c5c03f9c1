// The GPU FSC on matches and the fit of a correspondence pool, on the image
// module's buffers. The FSC draws up to 100,000 affine hypotheses, each through
// three matches drawn by its own generator at its own trial index, counts their
// inliers in parallel and keeps the trial with the most (the lower index on
// ties), so a run is deterministic. Per slice of matches its inliers are pooled
// in `corr`; fitCorrespondences fits the pool (GPU FSC plus a host affine refit,
// or the host robust estimators) and gives every A keypoint at most one
// partner. Fitted poses pass through 9 f32 (`affine` and the Engine's cache)
// before anyone reads them, so they carry f32 precision.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/errors.h"
#include "core/settings.h"
#include "features/fit_check.h"
#include "features/robust.h"

namespace pm {

struct Engine;

// What the FSC buffers hold: every path caps its trial count here.
inline constexpr uint32_t kMaxFscTrials = 100000;
// Trials one counting workgroup counts (FSC_GROUP of the counting kernel); its
// best goes to the `pad` of its first trial.
inline constexpr uint32_t kFscGroup = 1024;
// Correspondences `corr` holds; also the keypoints of a side.
inline constexpr uint32_t kMaxCorrespondences = 65536;
// The robust estimators run at most this many iterations.
inline constexpr uint32_t kMaxRobustIterations = 8192;

// The setting n_trials as the FSC runs it: within [32, 100000].
uint32_t fscTrialCount(uint32_t n_trials);
// An inlier distance the fits can work with: positive, and its square finite in
// f32 (the kernels compare squared distances in f32), so below about 1.8e19 px.
// NaN and infinity are not.
bool usableInlierDistance(double inlierPx);

// How a correspondence set becomes a pose.
struct FitOptions {
  MatchMethod method = MatchMethod::lofsc;
  // prosac and magsac fit a homography; lofsc is always affine.
  bool homography = false;
  // Hypotheses of the robust estimators must also pass checkFit under `limits`.
  FitLimits limits;
  bool check = true;
};

// Pairs a fit needs: 3 for an affine fit, 4 for a homography.
uint32_t minimalPairs(const FitOptions& options);
// A fit is a pose when its map is finite and more pairs than a minimal sample lie
// within the inlier distance: a sample always fits itself, so only pairs beyond
// it are evidence.
bool supportedFit(const double H[9], uint32_t inliers, const FitOptions& options);

// The FSC over the matches of the Params slice (n queries from q_offset): pack
// the matched pairs, draw `trials` hypotheses (capped at kMaxFscTrials) and count
// them, with many pairs in full only those that pass the pre-test on a sample of
// them. The winner is not reduced yet: record dispatchFscReduce next.
void fscDraw(Engine& engine, uint32_t n, uint32_t trials);
// The winning trial into `affine` (the identity when no trial has an inlier) and
// its count into counters[1]; clears the fit cache, which no longer holds it.
// Params n_trials must be the draw's.
void dispatchFscReduce(Engine& engine);
// What fscDraw, dispatchFscReduce and dispatchKeepCorr record, for one level
// pair of a match, in three dispatches: counters[2], [4] and [5] must be zero when
// it begins (as a cleared counters buffer is) and are zero again after it, ready
// for the next pair.
void recordLevelPairFsc(Engine& engine, uint32_t n, uint32_t trials);
// The reduced winner as f64 and its inlier count (0: no trial won). Waits.
Error readFscWinner(Engine& engine, double H[9], uint32_t& count);
// Pools the slice's matches that the winner sends within the inlier distance.
void dispatchKeepCorr(Engine& engine, uint32_t n);

// What fitCorrespondences made of the pool.
struct CorrespondenceFit {
  uint32_t partners = 0;  // A keypoints that received a partner
  uint32_t pooled = 0;    // correspondences the pool held (also in the Engine)
  // The fit is a pose (supportedFit). When false the stored fit must not replace
  // a pose and `match_j` holds no partner.
  bool fitted = false;
};

// Fits the pool that keep_corr (or another matcher) left in `corr` for count A
// and count B keypoints: reads it back, sorts it, fits it with the method and
// assigns partners (each A keypoint the closest B keypoint within the inlier
// distance of the fit; `match_j` receives the list). Params inlier2, seed,
// scale_lo and scale_hi must be set; `trials` is capped at kMaxFscTrials. Waits
// for the GPU.
Error fitCorrespondences(Engine& engine, uint32_t countA, uint32_t countB,
                         const FitOptions& options, uint32_t trials, CorrespondenceFit& fit);

// Makes `corr` hold at least `appends` correspondences (and never fewer than a
// fit takes), so that every append of a match is stored and the pool does not
// depend on which appends came first. DeviceLimit beyond one binding.
Error reservePool(Engine& engine, uint64_t appends);

// Stores a pose as the module's fit: 9 f32 into `affine` and the fit cache.
void storeFit(Engine& engine, const double H[9]);
// The module's fit as f64: from the cache, else read back (waits).
Error readFit(Engine& engine, double H[9]);

// Point pairs of a fit: A slot, B slot and the f64 coordinates of both points
// (1-based pixels, moving to fixed).
struct PairPoints {
  std::vector<uint32_t> a, b;
  std::vector<double> sourceX, sourceY, targetX, targetY;
  size_t size() const { return a.size(); }
  void add(uint32_t slotA, uint32_t slotB, double x, double y, double u, double v);
  PairSet view() const;
};

// Keypoints sit on pixel centres of their levels: the repeated keypoints of the
// finest levels lie within about 1 px of their partners, so pairs within this
// distance of the right pose are taken whole.
inline constexpr double kKeypointPrecisionPx = 2;

// Refits a pose on its own pairs at a distance that halves from the inlier
// distance down to kKeypointPrecisionPx (or the inlier distance, when smaller),
// then refits at that distance until its pairs settle. Pairs within the inlier
// distance are not all evidence: a keypoint that was not detected in the other
// image is matched to a neighbour of its true partner, whose descriptor covers
// much the same disk, and such near misses fill the whole inlier distance. Where
// the other image's keypoints end (its borders) they all lie on the inner side,
// so a refit on every pair within the inlier distance shrinks the pose toward
// the middle of the overlap. Stops where fewer than twice a minimal sample
// remain, or a refit is not finite; does nothing for an infinite distance.
void tightenFit(const PairPoints& pairs, double inlier2, bool homography, double H[9]);

// The FSC's map refitted on the host: the unweighted affine least-squares fit of
// the pairs within `inlier2` of H_fsc when there are at least 3, tightened
// (tightenFit); else H_fsc. H_fsc also stands when the refit leaves the range its
// hypotheses were drawn from (no mirror, sqrt(det) within [scaleLo, scaleHi]): a
// least-squares fit over an inlier distance wide enough to hold many wrong pairs
// is pulled toward their centroid, shrinking the map until it folds.
void refitAffine(const double fsc[9], const PairPoints& pairs, double inlier2, double scaleLo,
                 double scaleHi, double H[9]);
// Pairs whose squared transfer error under H is below `inlier2`.
uint32_t countInliers(const double H[9], const PairPoints& pairs, double inlier2);

// The robust estimator of the method (prosac or magsac) over the pairs, with the
// module's inlier distance, scale range and seed and at most min(trials, 8192)
// iterations; `scores` (one per pair, higher first) order the sampling, null
// samples uniformly. A fit is tightened (tightenFit) and its inliers counted
// again under the tightened pose.
RobustResult fitPairsRobustly(const Engine& engine, const PairPoints& pairs, const double* scores,
                              const FitOptions& options, uint32_t trials);

// Gives every A keypoint (count A slots) the partner with the smallest squared
// transfer error under H, among the pairs below `inlier2` (the earlier pair on
// equal errors); a B keypoint may serve several. `partners` gets count A entries,
// 0xffffffff where none; returns the number of A keypoints with a partner.
uint32_t assignPartners(const double H[9], const PairPoints& pairs, double inlier2,
                        uint32_t countA, std::vector<uint32_t>& partners);

}  // namespace pm
