/*
 * Records the GPU work that turns one pyramid level into described keypoints: the feature map and
 * its extrema, keypoint selection through non-maximum suppression and per-cell winners,
 * description against a host-built offset table, then level_done. detectLevel grows every buffer
 * it binds before changing engine.params or recording anything, then resets the extrema, the
 * per-level counters and the cell buffers, so levels can be recorded one after another on shared
 * buffers. The offset table is rebuilt only when its key changes; the magnitude histogram yields a
 * threshold at its interpolated median.
 */
#include "features/gls/gls_level.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "image/engine.h"

namespace pm {
namespace {

// Bytes of counters words 0-5: the per-level words cleared before every level.
constexpr uint64_t kLevelCounterBytes = 24;
// +infinity and 0: the starting minimum and maximum of the feature map.
constexpr uint32_t kEmptyExtrema[2] = {0x7F800000u, 0};

// Workgroups of the FOG kernels: 8 x 16 pixels each.
WorkgroupCounts fogGrid(uint32_t w, uint32_t h) {
  const WorkgroupCounts eights = tiles8(w, h);
  // Each workgroup covers two 8-row tiles, so the tile rows are halved rounding up: 13 become 7.
  return WorkgroupCounts{eights.x, (eights.y + 1) / 2, 1};
}

// One workgroup per possible keypoint of the level: x = min(n, 32768) across.
WorkgroupCounts describeGrid(uint32_t maxPoints) {
  const uint32_t n = std::max(maxPoints, 1u);
  const uint32_t x = std::min(n, 32768u);
  // x caps at 32768 and y covers the rest rounding up: 100000 points give 32768 x 4 workgroups,
  // 131072 in all, surplus ones included; 0 points count as 1.
  return WorkgroupCounts{x, (n + x - 1) / x, 1};
}

// Workgroup size of the description kernels, which share the table's chunks.
constexpr uint32_t kDescribeInvocations = 64;
// A chunk's targets: quadrant | cell << 2 | second cell << 14, 0xfff for no cell.
constexpr uint32_t kNoCell = 0xFFF;
// Quadrant bits 0 and both cells absent: the targets of a padding chunk.
constexpr uint32_t kEmptyChunkTargets = kNoCell << 2 | kNoCell << 14;

uint32_t packOffset(int32_t ox, int32_t oy) {
  // The low half is ox in 16-bit two's complement, the high half oy's low 16 bits: ox = −1, oy = 2
  // packs to 0x0002FFFF.
  return (uint32_t(ox) & 0xFFFFu) | (uint32_t(oy) << 16);
}

// Words per keypoint of ds_raw: (4 quadrants + cells) x directions, then the
// primary direction.
uint64_t rawWords(const Engine& engine) {
  // There are 2·n_angle sectors, so cells number 2·n_angle·n_r; with n_angle = 8 and n_r = 2 a
  // keypoint takes (4 + 32) · 8 + 1 = 289 words.
  return (4 + 2ull * engine.n_angle * engine.n_r) * engine.n_angle + 1;
}

}  // namespace

SideKeypointBuffers sideKeypointBuffers(const Engine& engine, uint32_t side) {
  if (side == 0) return {engine.kps, engine.des, engine.desq, engine.dsc, engine.kdir};
  return {engine.kps_b, engine.des_b, engine.desq_b, engine.dsc_b, engine.kdir_b};
}

uint32_t gridSide(uint32_t maxPoints) {
  // ceil(sqrt(maxPoints)), at least 1: 1000 points give 32, as 32² = 1024.
  return std::max(1u, uint32_t(std::ceil(std::sqrt(double(maxPoints)))));
}

std::vector<uint32_t> descriptorTable(float radius, uint32_t n_angle, uint32_t n_r) {
  const double r = radius;
  // Each ring is widened by expand = r / n_r² on both sides, and offsets out to r + expand count:
  // r = 12, n_r = 2 give rings [0, 9] and [3, 15] of width 6 within rmax 15.
  const double expand = r / (double(n_r) * n_r);
  const double rmax = r + expand;
  const double ringWidth = r / n_r;
  const uint32_t sectors = 2 * n_angle;
  const double sectorAngle = 2 * M_PI / sectors;
  const int32_t lim = int32_t(std::ceil(rmax));
  // Offsets grouped by what they count for: quadrant, first and second cell.
  std::map<uint32_t, std::vector<uint32_t>> zones;
  for (int32_t oy = -lim; oy <= lim; ++oy) {
    for (int32_t ox = -lim; ox <= lim; ++ox) {
      const double rho2 = double(ox) * ox + double(oy) * oy;
      if (rho2 > rmax * rmax) continue;
      const double rho = std::sqrt(rho2);
      const uint32_t quadrant = ox >= 0 ? (oy >= 0 ? 0 : 3) : (oy >= 0 ? 1 : 2);
      double phi = std::atan2(double(oy), double(ox));
      if (phi < 0) phi += 2 * M_PI;
      // Offsets on a sector's first ray belong to it: the nudge undoes rounding.
      const uint32_t sector = std::min(uint32_t(std::floor(phi / sectorAngle + 1e-9)), sectors - 1);
      // Rings overlap by less than a ring's width, so at most two hold an offset.
      uint32_t cells[2] = {kNoCell, kNoCell};
      uint32_t found = 0;
      for (uint32_t ring = 0; ring < n_r && found < 2; ++ring) {
        const double inner = std::max(0.0, ring * ringWidth - expand);
        const double outer = (ring + 1) * ringWidth + expand;
        // The inner ring found goes first: at rho = 5 in the example above both rings hold the
        // offset, giving cells sector·2 and sector·2 + 1.
        if (rho >= inner && rho <= outer) cells[found++] = sector * n_r + ring;
      }
      // Key layout: quadrant in bits 0-1, first cell in bits 2-13, second in 14-25; the std::map
      // keeps zones in key order, so the same inputs give the same table.
      zones[quadrant | cells[0] << 2 | cells[1] << 14].push_back(packOffset(ox, oy));
    }
  }
  // Chunks of at most `length` offsets, as short as leaves at most 2 per invocation.
  uint64_t total = 0;
  for (const auto& [targets, list] : zones) total += list.size();
  auto chunksOf = [&](uint64_t l) {
    uint64_t chunks = 0;
    for (const auto& [targets, list] : zones) chunks += (list.size() + l - 1) / l;
    return chunks;
  };
  // length starts at ceil(total / 128) and grows by a sixteenth (at least 1) until the zones, each
  // split rounding up, give at most 128 chunks: total 700 starts at 6 and moves to 7, 8, and so on
  // while that count is exceeded.
  uint64_t length = std::max<uint64_t>((total + 2 * kDescribeInvocations - 1) / (2 * kDescribeInvocations), 1);
  while (chunksOf(length) > 2 * kDescribeInvocations) length += std::max<uint64_t>(length / 16, 1);
  struct Chunk {
    uint32_t targets;
    const uint32_t* first;
    uint32_t size;
  };
  std::vector<Chunk> chunks;
  for (const auto& [targets, list] : zones) {
    for (uint64_t first = 0; first < list.size(); first += length) {
      chunks.push_back(
          Chunk{targets, list.data() + first, uint32_t(std::min<uint64_t>(length, list.size() - first))});
    }
  }
  // Longest first to the least loaded invocation; invocation i takes chunks i, i + 64, ...
  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const Chunk& a, const Chunk& b) { return a.size > b.size; });
  std::vector<std::vector<const Chunk*>> lanes(kDescribeInvocations);
  std::vector<uint64_t> load(kDescribeInvocations, 0);
  for (const Chunk& chunk : chunks) {
    // The next chunk, longest first, goes to the lane with the least summed length, the lower lane
    // on ties; stable_sort keeps key order among equal sizes, and the Chunk pointers hold because
    // `chunks` no longer changes.
    const size_t lane = std::min_element(load.begin(), load.end()) - load.begin();
    lanes[lane].push_back(&chunk);
    load[lane] += chunk.size;
  }
  size_t rounds = 0;
  for (const auto& lane : lanes) rounds = std::max(rounds, lane.size());
  const uint32_t count = uint32_t(rounds * kDescribeInvocations);
  // Word 0 is the chunk count, then (start, end, targets) for chunk c at 1 + 3c with start and end
  // as absolute indices into this vector, then the offsets themselves.
  std::vector<uint32_t> words(1 + 3 * size_t(count), 0);
  words[0] = count;
  words.reserve(words.size() + total);
  for (size_t round = 0; round < rounds; ++round) {
    for (uint32_t lane = 0; lane < kDescribeInvocations; ++lane) {
      const size_t c = round * kDescribeInvocations + lane;
      // Padding slots keep start = end = 0, an empty range, with no cell targets.
      words[3 * c + 3] = kEmptyChunkTargets;
      if (round >= lanes[lane].size()) continue;  // an empty chunk
      const Chunk& chunk = *lanes[lane][round];
      words[3 * c + 1] = uint32_t(words.size());
      words.insert(words.end(), chunk.first, chunk.first + chunk.size);
      words[3 * c + 2] = uint32_t(words.size());
      words[3 * c + 3] = chunk.targets;
    }
  }
  return words;
}

Error ensureDescriptorTable(Engine& engine) {
  uint32_t radiusBits;
  std::memcpy(&radiusBits, &engine.params.radius, sizeof radiusBits);
  const uint32_t key[3] = {radiusBits, engine.n_angle, engine.n_r};
  // The radius is compared by its bit pattern, so any change of the float rebuilds the table; a
  // zero slot always rebuilds.
  if (engine.ds_table.slot != 0 && std::equal(key, key + 3, engine.descriptorTableKey)) {
    return Error::Ok;
  }
  const std::vector<uint32_t> words =
      descriptorTable(engine.params.radius, engine.n_angle, engine.n_r);
  Gpu& gpu = *engine.gpu;
  Error error = growBindableBuffer(gpu, 4 * words.size(), engine.ds_table);
  if (error != Error::Ok) return error;
  gpu.upload(engine.ds_table.slot, words.data(), 4 * words.size());
  // The key is stored only after the upload, so a failed grow leaves a mismatched key and the next
  // call tries again.
  std::copy(key, key + 3, engine.descriptorTableKey);
  return Error::Ok;
}

void beginLevel(Engine& engine, const BufferHandle& scores) {
  Gpu& gpu = *engine.gpu;
  // Only counters words 0-5 are cleared; later words carry across levels.
  gpu.clearBuffer(engine.counters, 0, kLevelCounterBytes);
  gpu.clearBuffer(engine.cell_best);
  gpu.clearBuffer(engine.cell_pix);
  gpu.clearBuffer(engine.cell_kp);
  gpu.clearBuffer(scores);
}

void recordSelection(Engine& engine, const BufferHandle& featureMap, const BufferHandle& scores,
                     uint32_t w, uint32_t h, const BufferHandle& keypoints, int32_t border) {
  // A copy: w, h and border change only for these dispatches, not in engine.params.
  Params block = engine.params;
  block.w = w;
  block.h = h;
  block.border = border;
  const WorkgroupCounts tiles = tiles8(w, h);
  // The five kernels share scores and the cell buffers, so they are recorded in this order;
  // compact_kps runs as a single workgroup binding keypoints and counters.
  dispatchGls(engine, "fast_nms", false, block, tiles,
              {bindBuffer(3, featureMap), bindBuffer(5, scores)});
  dispatchGls(engine, "nms_and_cells", false, block, tiles,
              {bindBuffer(5, scores), bindBuffer(6, engine.cell_best)});
  dispatchGls(engine, "cell_tie", false, block, tiles,
              {bindBuffer(5, scores), bindBuffer(6, engine.cell_best),
               bindBuffer(19, engine.cell_pix)});
  dispatchGls(engine, "emit_kps", false, block, tiles,
              {bindBuffer(5, scores), bindBuffer(6, engine.cell_best),
               bindBuffer(17, engine.cell_kp), bindBuffer(19, engine.cell_pix)});
  dispatchGls(engine, "compact_kps", false, block, {1, 1, 1},
              {bindBuffer(7, keypoints), bindBuffer(9, engine.counters),
               bindBuffer(17, engine.cell_kp)});
}

void dispatchLevelDone(Engine& engine, uint32_t levelIndex, bool extras) {
  Params block = engine.params;
  // The level index rides in db_offset and the extras flag in n_db of a copy.
  block.db_offset = levelIndex;
  block.n_db = extras ? 1 : 0;
  dispatchGls(engine, "level_done", false, block, {1, 1, 1}, {bindBuffer(9, engine.counters)});
}

Error detectLevel(Engine& engine, const BufferHandle& image, uint32_t w, uint32_t h,
                  uint32_t fullW, uint32_t fullH, double scale, uint32_t levelIndex,
                  const SideKeypointBuffers& side) {
  ScratchSet* set = nullptr;
  Error error = scratchSet(engine, w, h, set);
  if (error == Error::Ok) error = ensureDescriptorTable(engine);
  if (error == Error::Ok) {
    // Every buffer is grown before params change or anything is recorded, so a failure returns
    // with engine.params untouched and nothing recorded.
    error = growBindableBuffer(*engine.gpu, 4 * rawWords(engine) * engine.params.max_points,
                               engine.ds_raw);
  }
  // 4-bit counts per direction, one word per 8 directions.
  const uint64_t countWords = (engine.n_angle + 7) / 8;
  if (error == Error::Ok) {
    error = growBindableBuffer(*engine.gpu, 4 * countWords * w * h, set->directionCounts);
  }
  if (error != Error::Ok) return error;
  const BufferHandle& featureMap = set->buffers[3];
  const BufferHandle& directions = set->buffers[4];
  const BufferHandle& scores = set->buffers[5];
  const BufferHandle& counts = set->directionCounts;

  // These writes persist in engine.params, unlike recordSelection's copy, and every dispatch below
  // uses them.
  Params& params = engine.params;
  params.w = w;
  params.h = h;
  params.src_w = fullW;
  params.src_h = fullH;
  params.scale = float(scale);
  params.kp_offset = kRunningOffset;
  params.grid = gridSide(params.max_points);
  params.n_query = params.max_points;
  params.flags = engine.secondOri ? 1 : 0;

  Gpu& gpu = *engine.gpu;
  // The extrema start at +infinity and 0 before make_fmap, which binds them.
  gpu.upload(engine.extrema.slot, kEmptyExtrema, sizeof kEmptyExtrema);
  beginLevel(engine, scores);
  const WorkgroupCounts tiles = tiles8(w, h);
  dispatchGls(engine, "make_fmap", false, params, fogGrid(w, h),
              {bindBuffer(1, image), bindBuffer(3, featureMap), bindBuffer(4, directions),
               bindBuffer(10, engine.extrema), bindBuffer(37, counts)});
  dispatchGls(engine, "normalize_fmap", false, params, tiles,
              {bindBuffer(3, featureMap), bindBuffer(10, engine.extrema)});
  recordSelection(engine, featureMap, scores, w, h, side.kps, params.border);
  const WorkgroupCounts perKeypoint = describeGrid(params.max_points);
  dispatchGls(engine, "describe", false, params, perKeypoint,
              {bindBuffer(7, side.kps), bindBuffer(9, engine.counters),
               bindBuffer(18, engine.ori2), bindBuffer(35, engine.ds_table),
               bindBuffer(36, engine.ds_raw), bindBuffer(37, counts)});
  dispatchGls(engine, "compact_extra", false, params, {1, 1, 1},
              {bindBuffer(9, engine.counters), bindBuffer(18, engine.ori2)});
  dispatchGls(engine, "describe_write", false, params, perKeypoint,
              {bindBuffer(7, side.kps), bindBuffer(8, side.des), bindBuffer(9, engine.counters),
               bindBuffer(18, engine.ori2), bindBuffer(20, side.desq), bindBuffer(22, side.dsc),
               bindBuffer(34, side.kdir), bindBuffer(36, engine.ds_raw)});
  dispatchLevelDone(engine, levelIndex, true);
  return Error::Ok;
}

void recordMagnitudeHistogram(Engine& engine, const BufferHandle& image, uint32_t w, uint32_t h) {
  Params& params = engine.params;
  // Sizes go into engine.params with the source size equal to the level's, for mag_hist and any
  // later dispatch.
  params.w = params.src_w = w;
  params.h = params.src_h = h;
  dispatchGls(engine, "mag_hist", false, params, fogGrid(w, h),
              {bindBuffer(1, image), bindBuffer(27, engine.magb)});
}

double thresholdFromHistogram(const uint32_t counts[kMagnitudeBins]) {
  double total = 0;
  for (uint32_t b = 0; b < kMagnitudeBins; ++b) total += counts[b];
  if (total == 0) return 0;
  const double half = total * 0.5;
  double before = 0;
  uint32_t bin = 0;
  for (; bin < kMagnitudeBins; ++bin) {
    if (before + counts[bin] >= half) break;
    before += counts[bin];
  }
  bin = std::min(bin, kMagnitudeBins - 1);
  const double count = counts[bin];
  const double inside = count > 0 ? 0.125 * (half - before) / count : 0.0625;
  // Bin b spans log2 magnitudes b/8 − 20 to (b+1)/8 − 20, and the median is interpolated linearly
  // in log2 within the bin where the running count reaches half. All 10 counts in bin 160: half 5,
  // inside 0.0625, result 2^0.0625 ≈ 1.044.
  return std::exp2(bin * 0.125 - 20 + inside);
}

}  // namespace pm
