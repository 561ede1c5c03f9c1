/*
 * Turns the aligner's settings into clamped POS-GIFT settings and structure numbers, splices those
 * numbers into the f32, f16 and matcher shader texts, and owns the object's GPU buffers.
 * getPosGift makes the object, its four small buffers and its first texts, then refreshes the
 * settings on every call. A caller must then run buildPosGift to bring the texts in line with
 * those settings. A rebuild for a structure that describes differently drops the side sets, ring
 * tables and work buffers. Side sets are sized per detection by fitSideSet, and dispatchPg fills
 * the settings words into each kernel's uniform before recording it.
 */
#include "features/pos/pos_gift.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <new>

#include "core/aligner.h"
#include "core/settings.h"
#include "core/shaders.h"
#include "features/pos/pos_level.h"
#include "image/engine.h"

namespace pm {
namespace {

// Read from the embedded shaders and also passed to kernelPipeline as the module name of every
// POS-GIFT kernel.
constexpr std::string_view kModuleFile = "pos_gift.wgsl";

// Sizes of the small buffers: histograms for up to eight orientations.
constexpr uint64_t kHistogramBytes = 8ull * 4096 * 4;
// Used for both tv and sig, as the sizes array in getPosGift pairs them.
constexpr uint64_t kPerOrientationBytes = 64;
constexpr uint64_t kExtremaBytes = 16;

// Workgroup memory of the module's largest kernel for a structure: the robust
// orientation's 64 histograms (the Gaussian table, scans and trees are smaller).
uint64_t workgroupBytes(const PosGiftStructure& s) {
  // With clamped settings NDIR runs from 8 to 16, so the orientation term (2,056 to 4,104 bytes)
  // always exceeds this 2,048-byte table.
  const uint64_t gaussTable = 512 * 4;
  const uint64_t orientation = 64ull * s.NDIR * 4 + 8;
  return std::max(gaussTable, orientation);
}

// Clamps as max then min, so that NaN takes the lower bound.
double clampValue(double v, double lo, double hi) {
  // A NaN fails this comparison, so a NaN pg_p1, for example, becomes 4.
  if (!(v >= lo)) return lo;
  return v > hi ? hi : v;
}

uint32_t clampCount(uint32_t v, uint32_t lo, uint32_t hi) { return std::min(std::max(v, lo), hi); }

// The largest divisor of n not above cap.
uint32_t largestDivisorUpTo(uint32_t n, uint32_t cap) {
  // Example: the default DQ of 56 gives 8 with a cap of 9 and 4 with a cap of 4; a prime DQ above
  // the cap gives 1.
  for (uint32_t d = std::min(n, cap); d > 1; --d) {
    if (n % d == 0) return d;
  }
  return 1;
}

// Replaces each constant by its prefix in turn; the first failing splice returns its error with
// `out` untouched.
Error splicePosConstants(std::string_view text, const PosGiftStructure& s, std::string& out) {
  const std::pair<std::string_view, uint32_t> steps[] = {
      {"const NS: u32 = ", s.NS},     {"const NO: u32 = ", s.NO},   {"const NDIR: u32 = ", s.NDIR},
      {"const NRING: u32 = ", s.NRING}, {"const NPT: u32 = ", s.NPT}, {"const DP: u32 = ", s.DP},
      {"const DQ: u32 = ", s.DQ},     {"const KNN: u32 = ", s.KNN}, {"const SSN: u32 = ", s.SSN},
  };
  std::string current(text);
  for (const auto& [prefix, value] : steps) {
    std::string next;
    if (Error error = spliceConstant(current, prefix, value, next); error != Error::Ok) {
      return error;
    }
    current = std::move(next);
  }
  out = std::move(current);
  return Error::Ok;
}

// The image module with the POS-GIFT descriptor length, for matching.
Error matcherModuleText(const PosGiftStructure& s, bool packedDot, std::string& out) {
  // Both chunk counts spliced below are divisors of DQ, at most 9 and 4.
  std::string text = moduleTemplate();
  const std::pair<Error (*)(std::string_view, uint32_t, std::string&), uint32_t> steps[] = {
      {spliceDesDim, s.DP},
      {spliceNnVec, s.DQ},
      {spliceNqKc, largestDivisorUpTo(s.DQ, 9)},
      {spliceNnKc, largestDivisorUpTo(s.DQ, 4)},
  };
  for (const auto& [splice, value] : steps) {
    std::string next;
    if (Error error = splice(text, value, next); error != Error::Ok) return error;
    text = std::move(next);
  }
  out = prefixTexelF32(dot4qText(packedDot), text);
  return Error::Ok;
}

void releaseRingTables(PosGift& pg) {
  for (auto& [key, table] : pg.ringTables) pg.gpu->release(table);
  pg.ringTables.clear();
}

// releaseWorkBuffers and discardWorkBuffers walk this list, so a buffer left out of it is never
// freed by them.
constexpr BufferHandle PosGift::*kWorkBuffers[] = {
    &PosGift::spec,  &PosGift::planes, &PosGift::cs,   &PosGift::en,     &PosGift::wt,
    &PosGift::pc,    &PosGift::gm,     &PosGift::vecs,
    &PosGift::resize, &PosGift::turn,  &PosGift::level0, &PosGift::ori2b,
};

// The order must match the sizes array in getPosGift: histogram, per-orientation, extrema,
// per-orientation.
constexpr BufferHandle PosGift::*kSmallBuffers[] = {&PosGift::hist, &PosGift::tv, &PosGift::mm,
                                                    &PosGift::sig};


void releaseSmallBuffers(PosGift& pg) {
  for (BufferHandle PosGift::*member : kSmallBuffers) pg.gpu->release(pg.*member);
  // These two are made on first need elsewhere but freed with the small buffers.
  pg.gpu->release(pg.turnedKeypoints);
  pg.gpu->release(pg.candidates);
}

}  // namespace

// Fields not assigned here (ssw, screenMaxScale, matchConstant, selfSimilarityBlocks,
// rotationCandidates, screenTrials) keep their struct defaults.
PosGiftSettings clampPosGiftSettings(const Settings& s) {
  PosGiftSettings c;
  c.posInlierPx = clampValue(s.pg_pos_px, 0.5, 50);
  c.minContrast = clampValue(s.pg_min_contrast, 0.001, 0.2);
  c.posSearchPx = clampValue(s.pg_pos_search_px, 1, 100);
  c.inlierPx = clampValue(s.inlier_px, 0.5, 100);
  c.gsig = clampValue(s.pg_gsig, 1, 10);
  c.g = clampValue(s.pg_pc_g, 1, 20);
  c.k = clampValue(s.pg_pc_k, 0, 5);
  c.p1 = clampValue(s.pg_p1, 4, 32);
  c.cutoff = clampValue(s.pg_cutoff, 0, 1);
  c.sigmaOnf = clampValue(s.pg_sigma_onf, 0.3, 0.95);
  c.ratio = clampValue(s.pg_ratio, 0.3, 1);
  c.mult = clampValue(s.pg_mult, 1.2, 3);
  c.posP1 = clampValue(s.pg_pos_p1, 4, 40);
  c.minWl = clampValue(s.pg_min_wl, 2, 12);
  c.descPow = clampValue(s.pg_desc_pow, 0.5, 4);
  // 4, 6 or 8 orientations: an odd count goes up to the next even one.
  c.orientations = clampCount(s.pg_n_orient, 4, 8);
  // 5 becomes 6 and 7 becomes 8; 4, 6 and 8 stay.
  c.orientations += c.orientations % 2;
  c.scales = clampCount(s.pg_n_scales, 2, 6);
  c.octaves = clampCount(s.pg_n_octaves, 1, 4);
  c.rings = clampCount(s.pg_n_rings, 2, 4);
  c.posK = clampCount(s.pg_pos_k, 4, 64);
  // n_trials is not clamped; only 0 is replaced.
  c.trials = s.n_trials == 0 ? 100000 : s.n_trials;
  c.maxPoints = clampCount(s.pg_max_points, 64, 16000);
  c.seed = s.seed == 0 ? 1 : s.seed;
  c.detectionMap = s.pg_corners ? 1 : 0;
  c.posRematch = s.pg_pos;
  c.matchMode = s.per_octave ? 0 : 2;
  c.affine = s.group == PoseGroup::affine;
  c.fitMethod = uint8_t(s.match_method);
  c.robustHomography = s.match_method != MatchMethod::lofsc && s.group == PoseGroup::homography;
  c.rotationMode = s.pg_search ? PosRotationMode::search : PosRotationMode::upright;
  // Applied after clamping, so released mode ignores the user's values for every key it sets.
  if (s.pg_released) {
    c.maxPoints = 5000;
    c.p1 = 16;
    c.descPow = 1;
    c.detectionMap = 0;
    c.matchMode = 1;
    c.affine = false;
    c.rotationMode = PosRotationMode::released;
  }
  return c;
}

PosGiftStructure posGiftStructure(const PosGiftSettings& settings) {
  PosGiftStructure s;
  s.NS = settings.scales;
  s.NO = settings.orientations;
  s.NDIR = 2 * s.NO;
  s.NRING = settings.rings;
  s.NPT = s.NDIR * s.NRING + 1;
  s.SSN = settings.selfSimilarityBlocks * s.NDIR * s.NRING;
  // Default trace: NO 6 and NRING 3 give NDIR 12, NPT 37 and, with SSN 0, DLEN 222, so DQ is 56
  // and DP is 224.
  s.DQ = (s.dlen() + 3) / 4;
  s.DP = 4 * s.DQ;
  s.KNN = settings.posK;
  return s;
}

bool describesAlike(const PosGiftStructure& a, const PosGiftStructure& b) {
  // Copying b with a's KNN makes the full comparison ignore KNN only.
  PosGiftStructure sameKnn = b;
  sameKnn.KNN = a.KNN;
  return a == sameKnn;
}

uint64_t descriptorSetBytes(const PosGiftStructure& s) {
  // Per keypoint: DP floats, DQ words, one dsc word and three ori words. The default structure
  // gives 284 words, or 74,448,896 bytes for 65,536 keypoints; maps are not counted.
  return uint64_t(kPosKeypoints) * 4 * (uint64_t(s.DP) + s.DQ + 1 + 3);
}

Error checkSideSetFits(const Gpu& gpu, const PosGiftStructure& s) {
  // The largest buffer of a set is its f32 descriptors.
  if (uint64_t(kPosKeypoints) * 4 * s.DP > gpu.bindingLimit()) return Error::DeviceLimit;
  if (workgroupBytes(s) > gpu.maxComputeWorkgroupStorageSize) return Error::DeviceLimit;
  return Error::Ok;
}

Error buildPosGift(PosGift& pg) {
  const PosGiftStructure s = posGiftStructure(pg.settings);
  // The early return leaves the texts and every buffer as they are.
  if (pg.built && s == pg.structure) return Error::Ok;
  if (Error error = checkSideSetFits(*pg.gpu, s); error != Error::Ok) return error;
  try {
    std::string spliced;
    Error error = splicePosConstants(embeddedShader(kModuleFile), s, spliced);
    if (error != Error::Ok) return error;
    spliced.append("\n").append(embeddedShader("features/keypoints.wgsl"));
    std::string matcher;
    error = matcherModuleText(s, pg.engine->packedDot, matcher);
    if (error != Error::Ok) return error;
    // The texts are assigned only after every splice succeeded, so a failure keeps the previous
    // texts and structure.
    std::string f32 = "alias Texel = f32;\n" + spliced;
    std::string f16 = "enable f16;\nalias Texel = f16;\n" + spliced;
    pg.textF32 = std::move(f32);
    pg.textF16 = std::move(f16);
    pg.matcherText = std::move(matcher);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  // Must be computed before pg.structure is overwritten on the next line.
  const bool alike = pg.built && describesAlike(s, pg.structure);
  pg.structure = s;
  pg.built = true;
  // Nothing made for a structure that describes otherwise survives it.
  if (!alike) {
    retireSideBuffers(pg);
    releaseRingTables(pg);
    releaseWorkBuffers(pg);
  }
  return Error::Ok;
}

Error getPosGift(Aligner& aligner, PosGift*& out) {
  out = nullptr;
  if (!aligner.posGift) {
    // A failed allocation yields null instead of throwing.
    std::unique_ptr<PosGift> made(new (std::nothrow) PosGift());
    if (!made) return Error::OutOfMemory;
    made->engine = &aligner.engine;
    made->gpu = &aligner.gpu;
    const uint64_t sizes[] = {kHistogramBytes, kPerOrientationBytes, kExtremaBytes,
                              kPerOrientationBytes};
    Error error = Error::Ok;
    // Stops at the first failing buffer; releasePosGift below frees those already made.
    for (size_t i = 0; i < std::size(kSmallBuffers) && error == Error::Ok; ++i) {
      error = makeBindableBuffer(aligner.gpu, sizes[i], (*made).*kSmallBuffers[i]);
    }
    // Runs with the struct's default settings, since the aligner's settings are copied in only
    // afterwards.
    if (error == Error::Ok) error = buildPosGift(*made);
    if (error != Error::Ok) {
      releasePosGift(*made);
      return error;
    }
    aligner.posGift = std::move(made);
  }
  // Refreshing the settings does not rebuild the texts; the structure stays as last built.
  aligner.posGift->settings = clampPosGiftSettings(aligner.settings);
  out = aligner.posGift.get();
  return Error::Ok;
}

namespace {

// `maps` is left out, so releasing or discarding these keeps a set's channel maps.
constexpr BufferHandle SideBufferSet::*kDescriptorBuffers[] = {
    &SideBufferSet::des, &SideBufferSet::desq, &SideBufferSet::dsc, &SideBufferSet::ori};

void releaseDescriptorBuffers(Gpu& gpu, SideBufferSet& set) {
  for (BufferHandle SideBufferSet::*member : kDescriptorBuffers) gpu.release(set.*member);
  set.capacity = 0;
}

}  // namespace

void releaseSideSet(Gpu& gpu, SideBufferSet& set) {
  releaseDescriptorBuffers(gpu, set);
  gpu.release(set.maps);
  set = SideBufferSet{};
}

Error makeDescriptorBuffers(Gpu& gpu, const PosGiftStructure& structure, uint32_t keypoints,
                            SideBufferSet& set) {
  // Zero keypoints still make buffers holding one keypoint.
  const uint64_t n = std::max(keypoints, 1u);
  const std::pair<BufferHandle*, uint64_t> buffers[] = {
      {&set.des, n * 4 * structure.DP},
      {&set.desq, n * 4 * structure.DQ},
      {&set.dsc, n * 4},
  };
  // Returns on the first failure, leaving the earlier buffers made; fitSideSet releases them.
  for (const auto& [buffer, bytes] : buffers) {
    if (Error error = makeBindableBuffer(gpu, bytes, *buffer); error != Error::Ok) return error;
  }
  return Error::Ok;
}

Error sideBuffers(PosGift& pg, uint32_t side, SideBufferSet*& out) {
  SideBufferSet& set = pg.sides[side % 4];
  // A set counts as present exactly when its `des` buffer exists.
  out = set.des.slot != 0 ? &set : nullptr;
  return out ? Error::Ok : Error::DetectFirst;
}

Error fitSideSet(PosGift& pg, SideBufferSet& set, uint32_t keypoints) {
  // Whole groups of keypoints keep every plane of `ori` on a 16-byte boundary.
  const uint32_t wanted = uint32_t(alignUp(std::clamp(keypoints, 1u, kPosKeypoints), 64));
  const bool whole = std::all_of(std::begin(kDescriptorBuffers), std::end(kDescriptorBuffers),
                                 [&set](auto member) { return (set.*member).slot != 0; });
  // Kept when it holds enough but at most twice as many: capacity 2,048 serves a wanted 1,024 but
  // not 960.
  if (whole && set.capacity >= wanted && set.capacity / 2 <= wanted) return Error::Ok;
  releaseDescriptorBuffers(*pg.gpu, set);
  Error error = makeDescriptorBuffers(*pg.gpu, pg.structure, wanted, set);
  // `ori` holds three planes of `wanted` words each.
  if (error == Error::Ok) error = makeBindableBuffer(*pg.gpu, 3ull * wanted * 4, set.ori);
  if (error != Error::Ok) {
    // On failure the set is left with no descriptor buffers and capacity 0.
    releaseDescriptorBuffers(*pg.gpu, set);
    return error;
  }
  set.capacity = wanted;
  return Error::Ok;
}

Error sideBuffersFor(PosGift& pg, uint32_t side, uint32_t keypoints, SideBufferSet*& out) {
  SideBufferSet& set = pg.sides[side % 4];
  out = nullptr;
  if (Error error = fitSideSet(pg, set, keypoints); error != Error::Ok) return error;
  out = &set;
  return Error::Ok;
}

void copyDescriptors(Gpu& gpu, const PosGiftStructure& structure, const SideBufferSet& from,
                     const SideBufferSet& to, uint32_t count, bool orientations) {
  const uint64_t n = count;
  gpu.copyBuffer(from.des, to.des, n * 4 * structure.DP);
  gpu.copyBuffer(from.desq, to.desq, n * 4 * structure.DQ);
  gpu.copyBuffer(from.dsc, to.dsc, n * 4);
  if (!orientations) return;
  // Each of the three ori planes starts at its set's capacity.
  for (uint64_t plane = 0; plane < 3; ++plane) {
    // Plane offsets follow each set's own capacity: from 1,024 to 2,048, plane 2 goes from byte
    // 8,192 to byte 16,384.
    gpu.copyBufferRange(from.ori, 4 * plane * from.capacity, to.ori, 4 * plane * to.capacity,
                        4 * n);
  }
}

std::string pgLabel(const PosGift& pg, std::string_view entry) {
  const PosGiftStructure& s = pg.structure;
  std::string label = pg.engine->half ? "pg16/" : "pg32/";
  // The other structure numbers follow from these and SSN, so two structures differing in any
  // number, or in texel type, get different labels.
  for (uint32_t value : {s.NS, s.NO, s.NRING, s.KNN}) {
    label.append(std::to_string(value)).append(".");
  }
  label.append(std::to_string(s.SSN)).append("/").append(entry);
  return label;
}

void dispatchPg(PosGift& pg, std::string_view entry, WorkgroupCounts groups,
                const PgUniform& uniform, std::initializer_list<KernelBinding> bindings) {
  const PosGiftSettings& s = pg.settings;
  PgUniform block = uniform;
  block.mult = float(s.mult);
  block.sigma_onf = float(s.sigmaOnf);
  block.min_wl = float(s.minWl);
  block.k = float(s.k);
  block.cutoff = float(s.cutoff);
  block.g = float(s.g);
  block.gsig = float(s.gsig);
  block.ssw = float(s.ssw);
  // Only the caller's staged and unit-points bits pass; detectionMap fills bits 1 and 2, so a map
  // of 1 adds 2.
  block.dflags = (uniform.dflags & (kPgStaged | kPgUnitPoints)) | (uint32_t(s.detectionMap & 3) << 1);
  block.dpow = float(s.descPow);
  const std::string& text = pg.engine->half ? pg.textF16 : pg.textF32;
  const uint32_t id = kernelPipeline(*pg.gpu, pgLabel(pg, entry), kModuleFile, text, entry);
  dispatchWithUniform(*pg.gpu, id, groups, &block, sizeof block, bindings);
}

std::string pgMatcherLabel(const PosGift& pg, std::string_view entry) {
  std::string label = "pgm/";
  // Labelled by DP alone.
  label.append(std::to_string(pg.structure.DP)).append("/").append(entry);
  return label;
}

uint32_t pgMatcherPipeline(PosGift& pg, std::string_view entry) {
  const std::string moduleName = "gls_mift.wgsl (" + std::to_string(pg.structure.DP) + ")";
  return kernelPipeline(*pg.gpu, pgMatcherLabel(pg, entry), moduleName, pg.matcherText, entry);
}

void releaseWorkBuffers(PosGift& pg) {
  for (BufferHandle PosGift::*member : kWorkBuffers) pg.gpu->release(pg.*member);
  // Zero capacities make the next detection make the buffers again.
  pg.pixelCapacity = 0;
  pg.fftCapacity = 0;
}

void discardWorkBuffers(PosGift& pg) {
  // Capacities are kept, unlike releaseWorkBuffers.
  for (BufferHandle PosGift::*member : kWorkBuffers) pg.gpu->discard(pg.*member);
}

void discardLargeRingPlanes(PosGift& pg) {
  // Only large work planes are given up; smaller ones stay for the next match.
  if (!largeWorkBuffers(pg, pg.pixelCapacity, pg.fftCapacity)) return;
  for (BufferHandle* plane : {&pg.cs, &pg.wt, &pg.gm}) pg.gpu->discard(*plane);
  pg.gpu->settleDiscards();
}

void discardDescribedSet(PosGift& pg) {
  // It holds descriptors only: its image's channel maps go to the side's set.
  SideBufferSet& set = pg.described;
  for (BufferHandle SideBufferSet::*member : kDescriptorBuffers) pg.gpu->discard(set.*member);
  set = SideBufferSet{};
}

void retireSideBuffers(PosGift& pg) {
  for (SideBufferSet& set : pg.sides) releaseSideSet(*pg.gpu, set);
  releaseSideSet(*pg.gpu, pg.described);
}

// Clearing `built` makes the next buildPosGift make the texts again even for an equal structure.
void releasePosGift(PosGift& pg) {
  releaseSmallBuffers(pg);
  releaseWorkBuffers(pg);
  retireSideBuffers(pg);
  releaseRingTables(pg);
  releaseFftPlanCache(pg.plans, *pg.gpu);
  pg.textF32.clear();
  pg.textF16.clear();
  pg.matcherText.clear();
  pg.built = false;
}

}  // namespace pm
