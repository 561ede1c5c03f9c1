/*
 * Builds synthetic descriptor sets on the host with the description kernels' arithmetic, writes
 * one into side A's or side B's Engine buffers, computes an f64 reference of the screened search,
 * and loads a texture pair related by a known similarity. DescriptorSet::add derives each
 * keypoint's f32 unit descriptor, packed bytes and scale from one histogram, and byte unpacks them
 * again. screenedReference scores with those bytes and scales, first per sub-row of the grid and
 * then per chunk, and gives each kept candidate its exact similarity.
 */
#include "match/fixture.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/exports.h"
#include "image/engine.h"

namespace pm::test {

void DescriptorSet::add(const Kp& kp, const std::vector<uint32_t>& histogram) {
  // Every histogram must share one length; desq gets dim / 4 words per keypoint, so only whole
  // groups of four counts are packed.
  dim = uint32_t(histogram.size());
  kps.push_back(kp);
  counts.push_back(histogram);
  double sq = 0;
  uint32_t largest = 0;
  for (uint32_t c : histogram) {
    sq += double(c) * c;
    largest = std::max(largest, c);
  }
  // The description kernel's arithmetic: f32 norm, bytes rounded half up.
  const float inv = 1.0f / std::sqrt(std::max(float(sq), 1e-12f));
  // At least 1, so an all-zero histogram packs to zeros. The largest count becomes 255: with
  // largest 39, a count of 20 gives (5100 + 19) / 39 = 131.
  const uint32_t m = std::max(largest, 1u);
  for (uint32_t c : histogram) des.push_back(float(c) * inv);
  for (uint32_t w = 0; w < dim / 4; ++w) {
    uint32_t word = 0;
    // Element 4w + e goes into byte e of word w, lowest byte first.
    for (uint32_t e = 0; e < 4; ++e) word |= ((histogram[4 * w + e] * 255 + m / 2) / m) << (8 * e);
    desq.push_back(word);
  }
  // The scale makes byte * dsc approximate the f32 element: byte 255 of the largest count gives
  // largest * inv.
  dsc.push_back(float(largest) * inv / 255.0f);
}

uint8_t DescriptorSet::byte(uint32_t i, uint32_t k) const {
  // For example, k = 6 reads word 1 of keypoint i, bits 16 to 23.
  return uint8_t(desq[size_t(i) * (dim / 4) + k / 4] >> (8 * (k % 4)));
}

std::vector<uint32_t> randomHistogram(std::mt19937& random, uint32_t dim) {
  // Sparse, as descriptor histograms are: most cells empty.
  std::uniform_int_distribution<uint32_t> count(1, 39);
  // Each cell is non-zero with probability 0.4, and a non-zero cell holds a count in [1, 39].
  std::bernoulli_distribution filled(0.4);
  std::vector<uint32_t> h(dim);
  for (uint32_t& c : h) c = filled(random) ? count(random) : 0;
  return h;
}

void uploadSet(Aligner& aligner, uint32_t side, const DescriptorSet& set) {
  Engine& engine = aligner.engine;
  ASSERT_EQ(set.dim, engine.desDim);
  ASSERT_EQ(allocDescriptorBuffers(engine), Error::Ok);
  Gpu& gpu = aligner.gpu;
  // Side 0 writes A's buffers; any other value writes B's.
  const bool a = side == 0;
  gpu.clearBuffer(a ? engine.kps : engine.kps_b);
  gpu.upload((a ? engine.kps : engine.kps_b).slot, set.kps.data(), set.kps.size() * sizeof(Kp));
  gpu.upload((a ? engine.des : engine.des_b).slot, set.des.data(), set.des.size() * 4);
  gpu.upload((a ? engine.desq : engine.desq_b).slot, set.desq.data(), set.desq.size() * 4);
  gpu.upload((a ? engine.dsc : engine.dsc_b).slot, set.dsc.data(), set.dsc.size() * 4);
  // ASSERT_EQ returns from this void helper on failure, so callers see it as a fatal test failure.
  ASSERT_EQ(gpu.sync(), Error::Ok);
}

double similarity(const DescriptorSet& a, uint32_t i, const DescriptorSet& b, uint32_t j) {
  double s = 0;
  for (uint32_t k = 0; k < a.dim; ++k) s += double(a.descriptor(i)[k]) * double(b.descriptor(j)[k]);
  return s;
}

ScreenedReference screenedReference(const DescriptorSet& queries, const DescriptorSet& entries) {
  ScreenedReference ref;
  const uint32_t q = queries.size(), e = entries.size();
  ref.grid = screenedGrid(q, e);
  const ScreenedGrid& g = ref.grid;
  const uint32_t records = g.rows * g.per;
  ref.firstPass.assign(size_t(q) * records, {kNone, kNone});
  ref.candidates.resize(q);
  for (uint32_t i = 0; i < q; ++i) {
    for (uint32_t y = 0; y < records; ++y) {
      const uint32_t chunk = y / g.per, part = y % g.per;
      // With one record per chunk it spans the whole chunk. For example, with nn_chunk 64, nn_sub
      // 16 and per 4, record y = 5 is chunk 1, part 1, entries [80, 96), clipped to the entry
      // count.
      const uint32_t sub = g.per == 1 ? g.nn_chunk : g.nn_sub;
      const uint32_t start = chunk * g.nn_chunk + part * sub;
      const uint32_t end = std::min({start + sub, (chunk + 1) * g.nn_chunk, e});
      float best[2] = {-1, -1};
      uint32_t slot[2] = {kNone, kNone};
      for (uint32_t j = start; j < end; ++j) {
        // Entries whose score isn't positive, NaN included, are never candidates.
        if (!(entries.kps[j].score > 0)) continue;
        uint32_t dot = 0;
        for (uint32_t k = 0; k < queries.dim; ++k) dot += uint32_t(queries.byte(i, k)) * entries.byte(j, k);
        const float score = float(dot) * entries.dsc[j];
        // Entries come in ascending order: a later one wins only when larger.
        if (score > best[0]) {
          best[1] = best[0];
          slot[1] = slot[0];
          best[0] = score;
          slot[0] = j;
        } else if (score > best[1]) {
          best[1] = score;
          slot[1] = j;
        }
      }
      ref.firstPass[size_t(i) * records + y] = {slot[0], slot[1]};
    }
    // The candidates of each chunk: the best two of its sub-rows' records.
    for (uint32_t chunk = 0; chunk < g.rows; ++chunk) {
      std::vector<std::pair<float, uint32_t>> pool;
      for (uint32_t part = 0; part < g.per; ++part) {
        // Sub-rows don't overlap, so no slot enters the pool twice; it holds at most 2 * per
        // entries.
        for (uint32_t j : ref.firstPass[size_t(i) * records + chunk * g.per + part]) {
          if (j == kNone) continue;
          uint32_t dot = 0;
          for (uint32_t k = 0; k < queries.dim; ++k) dot += uint32_t(queries.byte(i, k)) * entries.byte(j, k);
          pool.push_back({float(dot) * entries.dsc[j], j});
        }
      }
      // Highest score first; an equal score goes to the lower slot.
      std::sort(pool.begin(), pool.end(), [](auto x, auto y) {
        return x.first != y.first ? x.first > y.first : x.second < y.second;
      });
      // At most two per chunk, so each query gets up to 2 * rows candidates, in chunk order.
      for (size_t k = 0; k < std::min<size_t>(2, pool.size()); ++k) {
        ref.candidates[i].push_back({pool[k].second, similarity(queries, i, entries, pool[k].second)});
      }
    }
  }
  return ref;
}

void loadSimilarPair(PmAligner* handle, uint32_t side, uint32_t seed, double degrees,
                     double scale, double dx, double dy, double truth[9]) {
  const Texture texture(seed, side);
  // c is the 0-based centre, e.g. 127.5 for side 256.
  const double turn = degrees * M_PI / 180, c = (side - 1) / 2.0;
  const double a = scale * std::cos(turn), b = scale * std::sin(turn);
  // Texture positions (0-based) to fixed-image positions.
  const double map[6] = {a, -b, c - a * c + b * c + dx, b, a, c - b * c - a * c + dy};
  loadPair(handle, sampleTexture(texture, side, side), sampleTexture(texture, side, side, map));
  // The same map between 1-based pixels.
  const double H[9] = {a, -b, map[2] + 1 - a + b, b, a, map[5] + 1 - b - a, 0, 0, 1};
  std::copy(H, H + 9, truth);
}

}  // namespace pm::test
