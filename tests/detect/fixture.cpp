/*
 * Computes double-precision host references for the detection kernels and wraps the engine and
 * export calls that the tests use. fogReference's rx and ry responses feed featureMapReference and
 * magnitudeHistogramReference. The direction words (sr) that featureMapReference packs are what
 * descriptorReference reads around a keypoint. The scores from segmentScoresReference are what
 * selectionReference thins to keypoints. DescriptorReference::turned then rotates and normalises
 * one descriptor's bins for a chosen direction. The remaining helpers upload and read buffers, or
 * call the C exports, and record failures with EXPECT rather than stopping the test.
 */
#include "detect/fixture.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "core/exports.h"
#include "image/engine.h"

namespace pm::test {

namespace {

// Replicates the edge pixel for coordinates outside the image, so the 27 x 27 window never reads
// out of bounds; this needs w and h above zero.
double clampedPixel(const Image& image, int64_t x, int64_t y) {
  x = std::clamp<int64_t>(x, 0, int64_t(image.w) - 1);
  y = std::clamp<int64_t>(y, 0, int64_t(image.h) - 1);
  return image.px[size_t(y) * image.w + size_t(x)];
}

}  // namespace

// For scale i, sigma = tau * (i + 1); with tau 0.8 and 4 scales that gives 0.8, 1.6, 2.4 and 3.2.
// The window half-width stays 13 for every scale, which is just over 4 sigma for the widest one.
FogReference fogReference(const Image& image, double tau, uint32_t scales) {
  const uint32_t w = image.w, h = image.h;
  FogReference fog{w, h, scales, std::vector<double>(size_t(scales) * w * h),
                   std::vector<double>(size_t(scales) * w * h)};
  for (uint32_t i = 0; i < scales; ++i) {
    const double sigma = tau * (i + 1);
    // Dividing by 2 pi sigma^4, together with the -ox and -oy factors below, makes each tap a
    // sampled Gaussian first derivative, so rx and ry are the x and y gradient responses.
    const double norm = 2 * M_PI * std::pow(sigma, 4);
    double gauss[27][27];
    for (int oy = -13; oy <= 13; ++oy) {
      for (int ox = -13; ox <= 13; ++ox) {
        gauss[oy + 13][ox + 13] = std::exp(-(ox * ox + oy * oy) / (2 * sigma * sigma)) / norm;
      }
    }
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        double rx = 0, ry = 0;
        for (int oy = -13; oy <= 13; ++oy) {
          for (int ox = -13; ox <= 13; ++ox) {
            const double v = gauss[oy + 13][ox + 13] * clampedPixel(image, int64_t(x) + ox, int64_t(y) + oy);
            rx += -ox * v;
            ry += -oy * v;
          }
        }
        fog.rx[(size_t(i) * h + y) * w + x] = rx;
        fog.ry[(size_t(i) * h + y) * w + x] = ry;
      }
    }
  }
  return fog;
}

// Each scale's gradient is steered to n_angle directions theta = t * pi / n_angle, which is 0, 30,
// ..., 150 degrees for 6.
FeatureMapReference featureMapReference(const FogReference& fog, uint32_t n_angle, double nt) {
  const size_t n = size_t(fog.w) * fog.h;
  const uint32_t scales = fog.scales;
  FeatureMapReference out{std::vector<double>(n), std::vector<uint32_t>(n),
                          std::vector<double>(n * scales)};
  for (size_t p = 0; p < n; ++p) {
    std::vector<std::vector<double>> magnitude(scales, std::vector<double>(n_angle));
    double value = 0;
    for (uint32_t t = 0; t < n_angle; ++t) {
      const double theta = t * M_PI / n_angle;
      std::vector<double> r(scales);
      double total = 0, peak = 0, sum = 0;
      for (uint32_t i = 0; i < scales; ++i) {
        r[i] = std::cos(theta) * fog.rx[i * n + p] + std::sin(theta) * fog.ry[i * n + p];
        total += std::abs(r[i]);
        peak = std::max(peak, std::abs(r[i]));
        sum += r[i];
        magnitude[i][t] = std::abs(r[i]);
      }
      peak = std::max(peak, 1e-12);
      // f lies in [-1, 1] and nears +1 or -1 only when all scales share the response's sign, so a
      // = sum * f rewards agreement across scales.
      const double f = sum / (total + 1e-6);
      // total / peak runs from 1, when one scale dominates, to scales, when all are equal, so
      // spread runs from 0 to 1. The sigmoid weight then rises from about 0.38 to nearly 1.
      const double spread = (total / peak - 1) / (scales - 1);
      const double weight = 1 / (1 + std::exp(0.5 - 10 * spread));
      double a = 0;
      for (uint32_t i = 0; i < scales; ++i) a += r[i] * f;
      // Only the part of a above nt counts, scaled by the total magnitude, and the result is
      // summed over directions.
      value += weight * std::max(a - nt, 0.0) / (total + 1e-6);
    }
    out.value[p] = value;
    uint32_t word = 0;
    for (uint32_t i = 0; i < scales; ++i) {
      uint32_t best = 0;
      // Strict > keeps the first of equal maxima. Each scale's best direction fills 4 bits at 4 *
      // i, so best 5 at scale 2 adds 5 << 8.
      for (uint32_t t = 1; t < n_angle; ++t) {
        if (magnitude[i][t] > magnitude[i][best]) best = t;
      }
      word |= best << (4 * i);
      std::vector<double> sorted = magnitude[i];
      std::sort(sorted.rbegin(), sorted.rend());
      // With a single direction there is no second best, so the gap is 1.0.
      out.gap[p * scales + i] = n_angle > 1 ? sorted[0] - sorted[1] : 1.0;
    }
    out.sr[p] = word;
  }
  return out;
}

// A pixel scores the mean absolute difference to its 16-pixel radius-3 ring when at least 9
// contiguous ring pixels are all brighter, or all darker, by minContrast. Pixels within the margin
// m keep score 0.
std::vector<float> segmentScoresReference(const std::vector<float>& map, uint32_t w, uint32_t h,
                                          float minContrast, int32_t border) {
  static const int ring[16][2] = {{-3, 0}, {-3, 1}, {-2, 2}, {-1, 3}, {0, 3},  {1, 3},
                                  {2, 2},  {3, 1},  {3, 0},  {3, -1}, {2, -2}, {1, -3},
                                  {0, -3}, {-1, -3}, {-2, -2}, {-3, -1}};
  const int m = std::max(3, border);
  std::vector<float> scores(map.size(), 0.0f);
  auto longestRun = [](const bool bits[16]) {
    int best = 0, run = 0;
    // Scanning 32 steps over the 16 bits finds runs that wrap past index 15. The min caps an
    // all-true ring at 16.
    for (int k = 0; k < 32; ++k) {
      run = bits[k % 16] ? run + 1 : 0;
      best = std::max(best, run);
    }
    return std::min(best, 16);
  };
  for (int y = m; y < int(h) - m; ++y) {
    for (int x = m; x < int(w) - m; ++x) {
      const float c = map[size_t(y) * w + x];
      bool brighter[16], darker[16];
      float sum = 0;
      for (int j = 0; j < 16; ++j) {
        const float v = map[size_t(y + ring[j][1]) * w + size_t(x + ring[j][0])];
        sum += std::abs(v - c);
        brighter[j] = v >= c + minContrast;
        darker[j] = v <= c - minContrast;
      }
      if (std::max(longestRun(brighter), longestRun(darker)) >= 9) {
        scores[size_t(y) * w + x] = sum / 16.0f;
      }
    }
  }
  return scores;
}

// Non-strict 3 x 3 maxima are found with clamped neighbours, so plateau pixels count. Each pixel
// maps to a cell by its proportional position: with w 64 and grid 8, x 20 falls in cell floor(20 /
// 64 * 8) = 2.
std::vector<Kp> selectionReference(const std::vector<float>& scores, uint32_t w, uint32_t h,
                                   uint32_t grid, uint32_t cap, float scale) {
  auto at = [&](int64_t x, int64_t y) {
    x = std::clamp<int64_t>(x, 0, w - 1);
    y = std::clamp<int64_t>(y, 0, h - 1);
    return scores[size_t(y) * w + size_t(x)];
  };
  struct Best {
    float score = 0;
    uint32_t x = 0, y = 0;
  };
  std::vector<Best> cells(size_t(grid) * grid);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const float s = at(x, y);
      if (!(s > 0)) continue;
      bool isMax = true;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) isMax = isMax && !(at(int64_t(x) + dx, int64_t(y) + dy) > s);
      }
      if (!isMax) continue;
      const uint32_t gx = std::min(uint32_t(std::floor(float(x) / float(w) * float(grid))), grid - 1);
      const uint32_t gy = std::min(uint32_t(std::floor(float(y) / float(h) * float(grid))), grid - 1);
      Best& best = cells[size_t(gy) * grid + gx];
      // Pixels come in index order, so the first of equal maxima stays.
      if (s > best.score) best = Best{s, x, y};
    }
  }
  std::vector<float> live;
  for (const Best& b : cells) {
    if (b.score > 0) live.push_back(b.score);
  }
  float threshold = 0;
  uint32_t atThreshold = 0;
  if (cap == 0) return {};
  // Over the cap, threshold is the cap-th largest score, and atThreshold is how many cells scoring
  // exactly that may still pass. For scores 5, 4, 4, 4 and cap 2, threshold is 4 and one 4 is
  // kept: the first in cell order.
  if (live.size() > cap) {
    std::sort(live.rbegin(), live.rend());
    threshold = live[cap - 1];
    const uint32_t above = uint32_t(std::count_if(live.begin(), live.end(),
                                                  [&](float s) { return s > threshold; }));
    atThreshold = cap - above;
  }
  std::vector<Kp> kept;
  for (const Best& b : cells) {
    if (!(b.score > 0)) continue;
    bool keep = b.score > threshold;
    // threshold stays 0 when every live cell fits, and then the score > threshold test alone keeps
    // them all.
    if (threshold > 0 && b.score == threshold && atThreshold > 0) {
      keep = true;
      --atThreshold;
    }
    // Pixel indices become 1-based positions, and pad carries the level's scale.
    if (keep) kept.push_back(Kp{float(b.x + 1), float(b.y + 1), b.score, scale});
  }
  return kept;
}

// With radius 36 and n_r 3, expand is 4, rmax 40 and ringWidth 12. Ring r accepts rho in [12r - 4,
// 12r + 16], so pixels near a ring boundary vote in both rings.
DescriptorReference descriptorReference(const std::vector<uint32_t>& sr, uint32_t w, uint32_t h,
                                        double x, double y, uint32_t n_sigma, uint32_t n_angle,
                                        uint32_t n_r, double radius) {
  const uint32_t sectors = 2 * n_angle;
  DescriptorReference d{};
  d.n_angle = n_angle;
  d.n_r = n_r;
  d.bins.assign(size_t(sectors) * n_r * n_angle, 0);
  for (auto& q : d.quadrant) q.assign(n_angle, 0);
  const double expand = radius / (n_r * n_r);
  const double rmax = radius + expand;
  const double ringWidth = radius / n_r;
  const int lim = int(std::ceil(rmax));
  std::vector<uint64_t> votes(n_angle, 0);
  for (int oy = -lim; oy <= lim; ++oy) {
    for (int ox = -lim; ox <= lim; ++ox) {
      if (ox * ox + oy * oy > rmax * rmax) continue;
      // The keypoint's 1-based position is rounded and shifted to a 0-based pixel, and samples
      // past the image edge are clamped.
      const int64_t px = std::clamp<int64_t>(int64_t(std::llround(x)) + ox - 1, 0, w - 1);
      const int64_t py = std::clamp<int64_t>(int64_t(std::llround(y)) + oy - 1, 0, h - 1);
      const uint32_t word = sr[size_t(py) * w + size_t(px)];
      const uint32_t q = ox >= 0 ? (oy >= 0 ? 0 : 3) : (oy >= 0 ? 1 : 2);
      // The tangential sector: offsets along a multiple of 45 degrees that is also
      // a sector boundary belong to the sector that starts there.
      uint32_t sector = 0;
      if (ox != 0 || oy != 0) {
        double phi = std::atan2(double(oy), double(ox));
        if (phi < 0) phi += 2 * M_PI;
        // Sectors span pi / n_angle each over the full circle: 12 sectors of 30 degrees when
        // n_angle is 6.
        sector = std::min(uint32_t(phi / (M_PI / n_angle)), sectors - 1);
        if (ox == 0 || oy == 0 || std::abs(ox) == std::abs(oy)) {
          const uint32_t eighth = uint32_t(std::lround(phi / (M_PI / 4))) % 8;
          // With n_angle 6 only even eighths pass: 0, 90, 180 and 270 degrees map to sectors 0, 3,
          // 6 and 9. The 45-degree diagonals keep their computed sector.
          if (eighth * n_angle % 4 == 0) sector = eighth * n_angle / 4;
        }
      }
      const double rho = std::sqrt(double(ox * ox + oy * oy));
      for (uint32_t i = 0; i < n_sigma; ++i) {
        // Each of the n_sigma scale nibbles votes once, clamped to a valid direction.
        const uint32_t b = std::min((word >> (4 * i)) & 15u, n_angle - 1);
        votes[b] += 1;
        d.quadrant[q][b] += 1;
        for (uint32_t r = 0; r < n_r; ++r) {
          if (rho >= std::max(0.0, r * ringWidth - expand) && rho <= (r + 1) * ringWidth + expand) {
            d.bins[(size_t(sector) * n_r + r) * n_angle + b] += 1;
          }
        }
      }
    }
  }
  // Primary: most votes, the first of equals; runner-up the best of the others
  // as the kernel walks them.
  uint32_t primary = votes[1] > votes[0] ? 1 : 0, runner = 1 - primary;
  // Beating the primary demotes it to runner-up. The starting pair from directions 0 and 1 needs
  // n_angle of at least 2.
  for (uint32_t t = 2; t < n_angle; ++t) {
    if (votes[t] > votes[primary]) {
      runner = primary;
      primary = t;
    } else if (votes[t] > votes[runner]) {
      runner = t;
    }
  }
  d.primary = primary;
  d.runnerUp = runner;
  // Votes of 100 and 81 give true, while 100 and 80 give false.
  d.strongRunnerUp = float(votes[runner]) > 0.8f * float(votes[primary]);
  return d;
}

// The quadrant with the most votes for pd is chosen, first of equals. Quadrants 2 and 3 have oy <
// 0, and they shift the start sector by half a turn. Each bin is then read with its sector offset
// by start and its direction offset by pd.
DescriptorReference::Turned DescriptorReference::turned(uint32_t pd) const {
  const uint32_t sectors = 2 * n_angle;
  uint32_t best = 0;
  for (uint32_t q = 1; q < 4; ++q) {
    if (quadrant[q][pd] > quadrant[best][pd]) best = q;
  }
  Turned t;
  t.start = best >= 2 ? (pd + n_angle) % sectors : pd;
  const size_t dim = bins.size();
  std::vector<uint64_t> counts(dim);
  for (size_t k = 0; k < dim; ++k) {
    const size_t sector = k / (n_r * n_angle), ring = (k / n_angle) % n_r, a = k % n_angle;
    counts[k] = bins[(((sector + t.start) % sectors) * n_r + ring) * n_angle + (a + pd) % n_angle];
  }
  double sq = 0;
  uint64_t m = 0;
  for (uint64_t c : counts) {
    sq += double(c) * double(c);
    m = std::max(m, c);
  }
  // An all-zero descriptor gives norm 1e-6, and mm 1 keeps all bytes 0 without dividing by zero.
  const double norm = std::sqrt(std::max(sq, 1e-12));
  const uint64_t mm = std::max<uint64_t>(m, 1);
  for (uint64_t c : counts) {
    t.values.push_back(c / norm);
    // Bytes scale the largest count to 255, rounded half up, so bytes[k] * scale approximates
    // values[k].
    t.bytes.push_back(uint8_t((c * 255 + mm / 2) / mm));
  }
  t.scale = m / norm / 255;
  return t;
}

// Bins are eighths of log2 starting at 2^-20: a = 1 lands in bin 160, magnitudes of 2^12 or more
// clamp to 255, and zero goes to bin 0.
std::vector<uint64_t> magnitudeHistogramReference(const FogReference& fog, uint32_t n_angle) {
  std::vector<uint64_t> bins(256, 0);
  const size_t n = size_t(fog.w) * fog.h;
  for (size_t p = 0; p < n; ++p) {
    for (uint32_t t = 0; t < n_angle; ++t) {
      const double theta = t * M_PI / n_angle;
      for (uint32_t i = 0; i < fog.scales; ++i) {
        const double a =
            std::abs(std::cos(theta) * fog.rx[i * n + p] + std::sin(theta) * fog.ry[i * n + p]);
        const size_t bin =
            a > 0 ? size_t(std::clamp(std::floor((std::log2(a) + 20) / 0.125), 0.0, 255.0)) : 0;
        bins[bin] += 1;
      }
    }
  }
  return bins;
}

BufferHandle uploadImage(Engine& engine, const Image& image) {
  BufferHandle buffer;
  // EXPECT rather than ASSERT lets the test go on after a failed upload.
  EXPECT_EQ(makeTexelBuffer(engine, image.px.size(), buffer), Error::Ok);
  EXPECT_EQ(uploadTexels(engine, buffer, image.px.data(), image.px.size()), Error::Ok);
  return buffer;
}

std::vector<float> readTexelValues(Engine& engine, const BufferHandle& buffer, uint64_t n) {
  std::vector<float> out(n);
  EXPECT_EQ(readTexels(engine, buffer, n, out.data()), Error::Ok);
  return out;
}

std::vector<Kp> readKps(Aligner& aligner, const BufferHandle& buffer, uint64_t n) {
  std::vector<Kp> out(n);
  // The read-back result is returned only after a sync whose error is checked.
  aligner.gpu.readBack(buffer.slot, 0, out.data(), sizeof(Kp) * n);
  EXPECT_EQ(aligner.gpu.sync(), Error::Ok);
  return out;
}

// ASSERT in a void helper ends only this helper, so callers go on even if half texels remain.
void useF32Texels(PmAligner* handle) {
  configure(handle, R"({"half":false})");
  const Image small{16, 16, std::vector<float>(256, 0.5f)};
  loadPair(handle, small, small);
  ASSERT_FALSE(alignerOf(handle)->engine.half);
}

PmDetectResult detect(PmAligner* handle) {
  PmDetectResult result{};
  EXPECT_EQ(pm_detect(handle, &result), 0) << takeError(handle);
  return result;
}

std::vector<PmKp> keypointsOf(PmAligner* handle, uint32_t side) {
  // The first call, with no output array, gives the count. The second call fills the array and
  // must report the same count.
  const int32_t n = pm_keypoints(handle, side, nullptr, 0);
  EXPECT_GE(n, 0) << takeError(handle);
  std::vector<PmKp> out(std::max(n, 0));
  EXPECT_EQ(pm_keypoints(handle, side, out.data(), out.size()), n);
  return out;
}

}  // namespace pm::test
