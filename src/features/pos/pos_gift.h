// The POS-GIFT detector and descriptor inside the aligner: its clamped settings,
// the structure numbers of its shader module and the module texts built from
// them (pos_gift.wgsl in f32 and f16, and the image module rebuilt with the
// POS-GIFT descriptor length for matching), its GPU work buffers, FFT plans,
// ring-offset tables and the four per-side descriptor sets. It runs on the
// aligner's own Engine (keypoint and counter buffers, selection kernels, Params).
//
// getPosGift makes it on first use and refreshes the settings; buildPosGift keeps
// the module texts in line with the structure; dispatchPg records one kernel.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/errors.h"
#include "fft/fft2.h"
#include "gpu/gpu.h"

namespace pm {

struct Aligner;
struct Engine;
struct Settings;

// How detection treats orientation.
enum class PosRotationMode : uint8_t {
  search = 0,    // upright descriptors, plus a turned frame of the fixed image
  upright = 1,   // upright descriptors only
  released = 2,  // descriptors turned to robust orientations
};

// The settings POS-GIFT runs with: clamped copies of the pg_* keys and of the
// shared keys it reads, fixed constants, and option bytes.
struct PosGiftSettings {
  double ssw = 0.3;               // self-similarity weight
  double posInlierPx = 3;         // pg_pos_px [0.5, 50]
  double minContrast = 0.01;      // pg_min_contrast [0.001, 0.2]
  double posSearchPx = 10;        // pg_pos_search_px [1, 100]
  double inlierPx = 10;           // inlier_px [0.5, 100]
  double screenMaxScale = 1.5;    // largest level scale of the rotation screening
  double gsig = 3;                // pg_gsig [1, 10]: ring-map Gaussian sigma
  double g = 3;                   // pg_pc_g [1, 20]: sigmoid gain
  double k = 1;                   // pg_pc_k [0, 5]: noise multiplier
  double p1 = 10;                 // pg_p1 [4, 32]: ring base radius (16 released)
  double cutoff = 0.5;            // pg_cutoff [0, 1]: frequency-spread cutoff
  double sigmaOnf = 0.75;         // pg_sigma_onf [0.3, 0.95]: filter bandwidth
  double ratio = 0.6;             // pg_ratio [0.3, 1]
  double matchConstant = 0.04;
  double mult = 1.6;              // pg_mult [1.2, 3]: wavelength factor
  double posP1 = 20;              // pg_pos_p1 [4, 40]
  double minWl = 3;               // pg_min_wl [2, 12]: smallest wavelength
  double descPow = 1.5;           // pg_desc_pow [0.5, 4] (1 released)
  uint32_t orientations = 6;      // pg_n_orient: 4, 6 or 8
  uint32_t scales = 4;            // pg_n_scales [2, 6]
  uint32_t octaves = 3;           // pg_n_octaves [1, 4]
  uint32_t rings = 3;             // pg_n_rings [2, 4]
  uint32_t selfSimilarityBlocks = 0;
  uint32_t posK = 20;             // pg_pos_k [4, 64]
  uint32_t rotationCandidates = 3;
  uint32_t screenTrials = 10000;
  uint32_t trials = 100000;       // n_trials, 0 meaning 100,000
  uint32_t maxPoints = 5000;      // pg_max_points [64, 16000] per level (5,000 released)
  uint32_t seed = 12345;          // seed, 0 meaning 1
  uint8_t detectionMap = 1;       // pg_corners: 1 the minimum moment (corners), 0 plain
  bool posRematch = true;         // pg_pos
  uint8_t matchMode = 0;          // 0 with per_octave, else 2 (1 released)
  bool affine = false;            // group is affine (never released)
  uint8_t fitMethod = 0;          // match_method: 0 lofsc, 1 prosac, 2 magsac
  bool robustHomography = true;   // match_method is not lofsc and group is homography
  PosRotationMode rotationMode = PosRotationMode::search;
};

// The clamped settings for `settings` (released mode replaces what it fixes). A
// NaN takes the lower end of its range.
PosGiftSettings clampPosGiftSettings(const Settings& settings);

// The numbers spliced into the module. DLEN = NPT * NO + SSN values are described;
// DP = 4 * DQ are stored per keypoint.
struct PosGiftStructure {
  uint32_t NS = 0, NO = 0, NDIR = 0, NRING = 0, NPT = 0, DP = 0, DQ = 0, KNN = 0, SSN = 0;
  uint32_t dlen() const { return NPT * NO + SSN; }
  bool operator==(const PosGiftStructure&) const = default;
};
PosGiftStructure posGiftStructure(const PosGiftSettings& settings);
// Whether two structures describe alike: every number but KNN, which only the
// re-matching's neighbour search reads. Descriptors, side sets, ring tables and
// work buffers made for one serve the other.
bool describesAlike(const PosGiftStructure& a, const PosGiftStructure& b);

// One described level of an image (pixels of the level x scale = pixels of the image).
struct PosGiftLevel {
  double scale = 1;
  uint32_t first = 0;  // its first keypoint slot
  uint32_t count = 0;  // its keypoints, extra orientations included
  uint32_t base = 0;   // its keypoints without extra orientations
  uint32_t width = 0;
  uint32_t height = 0;
};

// What detection found on one image or frame.
struct PosGiftImageResult {
  std::vector<PosGiftLevel> levels;
  uint32_t total = 0;  // keypoints, at most 65,536
  uint32_t width = 0;
  uint32_t height = 0;
};

// A frame of the fixed image that the rotation search matches against.
struct PosGiftFrame {
  double angle = 0;        // degrees
  BufferHandle keypoints;  // its Kp records
  bool turned = false;
  uint8_t sideSet = 2;     // the side set of its descriptors: 2 upright, 3 turned
};

// The last POS-GIFT detection: side 0, side 1 upright and side 1 turned (empty
// without the rotation search).
struct PosGiftDetection {
  PosGiftImageResult results[3];
  PosGiftFrame frames[2];
  uint32_t frameCount = 0;  // 0 without the rotation search, else 2
  PosGiftStructure structure;  // at detection
  PosRotationMode rotationMode = PosRotationMode::search;
};

// Keypoints per level that the rotation search screens and examines its
// candidates with at the most. Screening and examination only rank the turns,
// and a few hundred keypoints spread over the image rank them as all of them
// do; the chosen turn is then matched with every keypoint.
inline constexpr uint32_t kScreenKeypointsPerLevel = 500;
// Work planes of more bytes than this (from about 1730 x 1730 pixels) do not
// stay between calls: a detection destroys them when it ends (a match the ring
// maps' two it makes again), and destroys the dense-map buffers of an earlier
// climb before it makes them. Smaller ones stay, with the maps: making them
// again costs a registration a fifth of its time at 1024 x 1024 (fresh memory
// is slow to touch), more than their memory is worth below the largest images.
inline constexpr uint64_t kLargeWorkBytes = 384ull << 20;

// Keypoints one keypoint buffer holds: the most one detection of an image keeps.
inline constexpr uint32_t kPosKeypoints = 65536;

// The POS-GIFT descriptors of one side: 0 the moving image, 1 the fixed image (or
// the frame being matched), 2 the fixed image's descriptors kept for the rotation
// search, 3 the fixed image's turned frame. A set holds `capacity` keypoints:
// about what the detection of its image found (sideBuffersFor). The detection
// itself describes into PosGift::described, with room for all its image can
// describe, then copies the found ones over.
struct SideBufferSet {
  BufferHandle des;   // DP f32 per keypoint
  BufferHandle desq;  // DQ words per keypoint: the 8-bit copy, element 4w + e in byte e
  BufferHandle dsc;   // per keypoint the largest element / 255
  // Three planes of `capacity` words: orientation words, extra-slot prefixes,
  // directions (the kept copy's stay empty: frames are read from sets 1 and 3).
  BufferHandle ori;
  BufferHandle maps;  // NO planes of the full-resolution channel maps
  uint64_t mapsLength = 0;  // floats `maps` was made for
  uint32_t capacity = 0;    // keypoints the descriptor buffers hold
};
// Words at which the `ori` planes of a set holding `capacity` keypoints begin.
inline uint64_t oriPrefixWord(uint32_t capacity) { return capacity; }
inline uint64_t oriDirectionWord(uint32_t capacity) { return 2ull * capacity; }

// Maps keypoints of a matched turned frame back into the fixed image.
struct FrameCorrection {
  double matrix[9] = {};
  bool apply = false;
};

// The last POS-GIFT match, as the match driver leaves it for the readers.
struct PosMatchRecord {
  BufferHandle keypoints;  // Kp records of the matched frame of side 1
  FrameCorrection correction;
  double frameAngle = 0;   // degrees
  uint32_t countB = 0;     // keypoints of that frame
  uint32_t shift = 0;      // direction shift of the match
  uint8_t sideSet = 1;     // 1 the image itself (or its upright copy), 3 the turned frame
};

// The PG uniform block of pos_gift.wgsl (32 words).
struct PgUniform {
  uint32_t w = 0, h = 0, nn = 0, o = 0, sw = 0, sh = 0, axis = 0, hsize = 0;
  uint32_t kp_offset = 0, n_kp = 0, ring = 0, mode = 0, ma = 0, iteration = 0, n_b = 0, maxd = 0;
  float scale = 0, rscale = 0, mult = 0, sigma_onf = 0, min_wl = 0, k = 0, cutoff = 0, g = 0;
  float gsig = 0, thr2 = 0, cth = 0, sth = 0, ssw = 0;
  uint32_t dflags = 0;
  float dpow = 0;
  uint32_t kp_room = 0;  // keypoints the bound side set holds
};
static_assert(sizeof(PgUniform) == 128);
// dflags bit 4: the samples are staged in the descriptor slots.
inline constexpr uint32_t kPgStaged = 16;
// dflags bit 5: the re-description of given points scales every point's channels
// to unit length, as detection does.
inline constexpr uint32_t kPgUnitPoints = 32;

// Bindings of pos_gift.wgsl.
enum PgBinding : uint32_t {
  kPgImage = 1, kPgDst = 2, kPgSpec = 3, kPgPlanes = 4, kPgCs = 5, kPgEn = 6, kPgWt = 7,
  kPgHist = 8, kPgTv = 9, kPgPc = 11, kPgMm = 12, kPgFmap = 13, kPgVecs = 14,
  kPgSig = 15, kPgSrc = 16, kPgGm = 17, kPgOffs = 18, kPgKps = 19, kPgDes = 20, kPgOri = 21,
  kPgDesq = 22, kPgDsc = 23, kPgCnt = 24, kPgOri2b = 25, kPgDesb = 26, kPgKpb = 27,
  kPgKpp = 28, kPgDesp = 29, kPgRes = 30, kPgPicks = 31, kPgCs4 = 32,
};

struct PosGift {
  Engine* engine = nullptr;
  Gpu* gpu = nullptr;
  PosGiftSettings settings;
  PosGiftStructure structure;  // of the built texts
  bool built = false;

  std::string textF32;
  std::string textF16;
  std::string matcherText;  // gls_mift.wgsl with DES_DIM = DP, labels "pgm/<DP>/<entry>"

  // Small buffers, made with the object.
  BufferHandle hist;  // 8 x 4,096 amplitude-histogram bins
  BufferHandle tv;    // noise threshold per orientation
  BufferHandle mm;    // the phase-congruency map's minimum and maximum bits
  BufferHandle sig;   // spectral norm per orientation
  // Work buffers sized by the pixel and FFT capacities (releaseWorkBuffers).
  BufferHandle spec;     // the level's spectrum, N x N complex
  BufferHandle planes;   // NS filtered planes, N x N complex each
  // Once a level's norms are made, its amplitude sums and weights are spent: the
  // ring maps then blur into `cs` and keep one staged ring in `wt`.
  BufferHandle cs;       // NO channel planes (amplitude sums); the ring maps' blur
  BufferHandle en;       // NO energy planes; then the NO range-normalised channels
  BufferHandle wt;       // NO planes of weight over amplitude sum; a staged ring map;
                         // Sobel magnitude (released)
  BufferHandle pc;       // the phase-congruency map
  BufferHandle gm;       // NRING ring maps of an unstaged description, made on use
  BufferHandle vecs;     // power-iteration vectors
  BufferHandle resize;   // the pyramid's intermediate plane
  BufferHandle turn;     // the turned image
  BufferHandle level0;   // the image as f32 at full resolution
  BufferHandle ori2b;    // Sobel angle bins (released)
  // Made on first need and kept.
  BufferHandle turnedKeypoints;  // Kp records of the fixed image's turned frame
  BufferHandle candidates;       // the rotation search's candidates

  SideBufferSet sides[4];
  // The set a detection describes into before its keypoints are counted; the
  // driver destroys it when the detection ends.
  SideBufferSet described;
  PosMatchRecord match;
  FftPlanCache plans;
  std::unordered_map<uint64_t, BufferHandle> ringTables;  // by the base radius's bits
  uint32_t screenKeypoints = kScreenKeypointsPerLevel;  // per level; tests lower it
  uint64_t largeWorkBytes = kLargeWorkBytes;  // tests lower it
  uint64_t pixelCapacity = 0;  // largest w * h the work buffers hold
  uint32_t fftCapacity = 0;    // largest transform side they hold
};

// The object of the aligner, made on first use (with the default structure), its
// settings refreshed from the aligner's. Never rebuilds the texts.
Error getPosGift(Aligner& aligner, PosGift*& posGift);
// Rebuilds the module texts when the structure numbers of the settings changed;
// a rebuild for a structure that does not describe alike drops the side sets, the
// ring tables and the work buffers' capacities.
// ShaderConstant, OutOfMemory, or DeviceLimit for a structure whose descriptor
// buffers or kernels the device cannot hold.
Error buildPosGift(PosGift& posGift);
// The side set (side modulo 4) as the last detection made it; DetectFirst when it
// holds no buffers.
Error sideBuffers(PosGift& posGift, uint32_t side, SideBufferSet*& set);
// Makes des, desq and dsc of `set` for `keypoints` keypoints (at least one).
Error makeDescriptorBuffers(Gpu& gpu, const PosGiftStructure& structure, uint32_t keypoints,
                            SideBufferSet& set);
// Gives back every buffer of `set` and empties it.
void releaseSideSet(Gpu& gpu, SideBufferSet& set);
// Makes the descriptor buffers of `set` for `keypoints` keypoints: a set holding
// fewer, or more than twice as many, is made again (its descriptors are then
// gone; its channel maps stay).
Error fitSideSet(PosGift& posGift, SideBufferSet& set, uint32_t keypoints);
// The side set made for `keypoints` keypoints (fitSideSet).
Error sideBuffersFor(PosGift& posGift, uint32_t side, uint32_t keypoints, SideBufferSet*& set);
// Records the copy of the first `count` descriptors of `from` into `to`, with
// their orientation words, prefixes and directions when `orientations`.
void copyDescriptors(Gpu& gpu, const PosGiftStructure& structure, const SideBufferSet& from,
                     const SideBufferSet& to, uint32_t count, bool orientations);

// Records one pos_gift.wgsl kernel with `uniform` (the settings' words filled in)
// at binding 0 and `bindings`. A pipeline that cannot be built is reported at the
// next sync.
void dispatchPg(PosGift& posGift, std::string_view entry, WorkgroupCounts groups,
                const PgUniform& uniform, std::initializer_list<KernelBinding> bindings);
// "pg32/4.6.3.20.0/<entry>", or pg16 for f16 texels.
std::string pgLabel(const PosGift& posGift, std::string_view entry);

// The pipeline of an entry of the matcher build of the image module, labelled
// "pgm/<DP>/<entry>"; kFailedPipeline (after the diagnostic line naming
// "gls_mift.wgsl (<DP>)") when it cannot be built.
std::string pgMatcherLabel(const PosGift& posGift, std::string_view entry);
uint32_t pgMatcherPipeline(PosGift& posGift, std::string_view entry);

// The twelve work buffers (capacities become 0).
void releaseWorkBuffers(PosGift& posGift);
// The work buffers, destroyed with their capacities kept (see kLargeWorkBytes):
// the next detection makes them again, a match the ring maps' two.
void discardWorkBuffers(PosGift& posGift);
// The planes the ring maps use (cs, wt, and gm where an unstaged description
// made it), after a match, when the work planes are large; then waits until
// their memory is free.
void discardLargeRingPlanes(PosGift& posGift);
// Destroys the described set's buffers (not kept idle for reuse).
void discardDescribedSet(PosGift& posGift);
// The buffers of all four side sets and of the described set.
void retireSideBuffers(PosGift& posGift);
// Everything the object holds, at the aligner's teardown.
void releasePosGift(PosGift& posGift);

// Bytes of one side set's buffers for a structure, and whether the device can
// bind each of them.
uint64_t descriptorSetBytes(const PosGiftStructure& structure);
Error checkSideSetFits(const Gpu& gpu, const PosGiftStructure& structure);

}  // namespace pm
