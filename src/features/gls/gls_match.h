// GLS-MIFT matching on the GPU: the screened nearest-neighbour search of one
// keypoint slice against another on the packed 8-bit descriptors, re-ranked with
// the exact f32 descriptors, and the matcher behind a GLS-MIFT match: per pair of
// pyramid levels (matching, FSC and pooling all recorded without a read-back)
// or over all keypoints at once, followed by the fit (features/fit/fsc.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "features/detect.h"
#include "features/fit/fsc.h"

namespace pm {

struct Engine;

enum class MatchDirection : uint8_t {
  forward = 0,  // A queries against B entries: match_j
  reverse = 1,  // B queries against A entries: match_rev
};

// How the forward pick turns candidates into a match.
enum class MatchPick : uint8_t {
  nearest,  // the most similar candidate
  // Only when its squared descriptor distance is below Params max_ssd and below
  // Params ratio times the second best candidate's.
  ratio,
};

// The first pass's grid for q queries against e entries: entries split into
// chunks of nn_chunk (a multiple of 64), each chunk into `per` sub-rows of nn_sub
// entries, so that about 2^21 candidate records cover the pair.
struct ScreenedGrid {
  uint32_t chunks = 0;
  uint32_t nn_chunk = 0;
  uint32_t blocks = 0;  // blocks of 64 entries per chunk
  uint32_t rows = 0;    // chunks that hold entries
  uint32_t subrows = 0;
  uint32_t nn_sub = 0;
  uint32_t per = 0;  // sub-rows per chunk as the kernels count them
};
ScreenedGrid screenedGrid(uint32_t q, uint32_t e);

// The pipeline of one matcher kernel: the Engine's own build of the module, or
// another build with another descriptor length.
using MatcherPipeline = std::function<uint32_t(std::string_view entry)>;

// Records one direction of the screened search for the slices in the Engine's
// Params (forward: its match into match_j, reverse: into match_rev); nothing
// when either slice is empty. DeviceLimit or OutOfMemory when the candidate
// buffer cannot grow.
Error matchScreened(Engine& engine, MatchDirection direction, MatchPick pick = MatchPick::nearest,
                    const MatcherPipeline& pipeline = {});
// Keeps a match of the query slice only when the reverse search from its entry
// returns it.
void recordKeepMutual(Engine& engine, const MatcherPipeline& pipeline = {});
// Appends every matched query of the slice to `corr` (counters[3]).
void recordAppendCorr(Engine& engine, const MatcherPipeline& pipeline = {});

// The similarity of two descriptors of `dim` f32 values: each product formed in
// f32, the products summed in f64 in index order, the sum rounded to f32.
float descriptorSimilarity(const float* a, const float* b, uint32_t dim);

struct ImageSize {
  uint32_t w = 0;
  uint32_t h = 0;
};

struct GlsMatchOptions {
  FitOptions fit;
  bool mutual = false;
  bool perOctave = true;
  uint32_t trials = 0;  // FSC trials, capped at kMaxFscTrials
};

struct GlsMatchOutcome {
  double H[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // the fit, through 9 f32
  uint32_t inliers = 0;
  // Pairs the fit was made from: the pool per level pair, the matched keypoints
  // of a global match.
  uint32_t correspondences = 0;
  bool fitted = false;  // H is a pose (supportedFit)
};

// Seeds of successive level pairs of a match are this far apart.
inline constexpr uint32_t kPairSeedStep = 10007;

// Marks every query unmatched in match_j, as a match begins.
void clearMatches(Engine& engine);

// Workgroup memory the first pass of the search needs for a structure's NQ_KC.
uint64_t firstPassWorkgroupBytes(uint32_t nq_kc);

// Makes the candidate buffer large enough for every search of such a match, so
// that a device too small for it fails before anything changes (DeviceLimit).
Error reserveCandidates(Engine& engine, uint32_t countA, uint32_t countB,
                        const GlsMatchOptions& options, const std::vector<LevelRecord>& levelsA,
                        const std::vector<LevelRecord>& levelsB);

// Matches the count A keypoints of side A (kps, des, ...) against the count B of
// side B and fits a pose: per pair of levels with at least 3 keypoints each when
// perOctave is on and both sides have level records, else globally. Params
// inlier2, seed, scale_lo and scale_hi must be set. After a per-level match
// match_j holds the fit's partners; after a global one the nearest-neighbour
// matches. Waits for the GPU. The candidates must be reserved for the same
// match (reserveCandidates), so that nothing it fails on is found midway.
Error matchAndFit(Engine& engine, uint32_t countA, uint32_t countB, ImageSize a, ImageSize b,
                  const GlsMatchOptions& options, const std::vector<LevelRecord>& levelsA,
                  const std::vector<LevelRecord>& levelsB, GlsMatchOutcome& outcome);

}  // namespace pm
