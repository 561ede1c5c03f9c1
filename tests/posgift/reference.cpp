/*
 * Builds float64 references for the POS-GIFT tests straight from the definitions: direct DFTs,
 * log-Gabor filters, phase congruency with its noise thresholds, the ring blur and the upright
 * descriptor. `phaseCongruency` mirrors the image into an n x n grid, transforms it once with
 * `dft2`, multiplies the spectrum by one `logGabor` filter per scale and orientation, and inverts
 * each product back to a cropped response plane. Those responses give per-orientation energy,
 * weight and a threshold from `noiseThreshold`, which add up into the map. `uprightDescriptor`
 * blurs the amplitude channels with `ringBlur` once per ring and samples them at the ring offsets.
 */
#include "posgift/reference.h"

#include <algorithm>
#include <cmath>

#include "features/pos/pos_level.h"
#include "features/pos/pos_rings.h"

namespace pm::test {
namespace {

// Signed frequency of DFT index k: indices from (n + 1) / 2 up are negative, so for n = 8, k = 5
// gives -3 / 8; an odd n divides by n - 1, so for n = 7, k = 3 gives 3 / 6 = 0.5.
double frequency(uint32_t k, uint32_t n) {
  const double kk = k < (n + 1) / 2 ? double(k) : double(k) - double(n);
  return kk / (n % 2 == 0 ? double(n) : double(n) - 1);
}

// Half-sample symmetric index of x in a line of n.
uint32_t mirror(uint32_t x, uint32_t n) {
  // For n = 4, x = 5 maps to 8 - 1 - 5 = 2 and x = 4 to 3, so the edge sample repeats and the
  // period is 2n.
  x %= 2 * n;
  return x >= n ? 2 * n - 1 - x : x;
}

// Direct O(n²) transform of every row or every column of a square n x n grid, in place; only the
// inverse divides by n, so a forward then inverse `dft2` returns the input.
void dftLines(std::vector<Complex>& grid, uint32_t n, bool inverse, bool rows) {
  const double sign = inverse ? 1 : -1;
  std::vector<Complex> twiddle(n);
  for (uint32_t k = 0; k < n; ++k) twiddle[k] = std::polar(1.0, sign * 2 * M_PI * k / n);
  std::vector<Complex> line(n), out(n);
  for (uint32_t l = 0; l < n; ++l) {
    // The line is copied out first because results are written back over the grid.
    for (uint32_t i = 0; i < n; ++i) line[i] = rows ? grid[size_t(l) * n + i] : grid[size_t(i) * n + l];
    for (uint32_t k = 0; k < n; ++k) {
      Complex acc = 0;
      // The 64-bit product keeps k * i from overflowing before it is reduced into the twiddle
      // table.
      for (uint32_t i = 0; i < n; ++i) acc += line[i] * twiddle[(uint64_t(k) * i) % n];
      out[k] = inverse ? acc / double(n) : acc;
    }
    for (uint32_t k = 0; k < n; ++k) (rows ? grid[size_t(l) * n + k] : grid[size_t(k) * n + l]) = out[k];
  }
}

// The noise threshold of an orientation from its smallest-scale amplitudes, by
// the binned median.
double noiseThreshold(const std::vector<double>& amplitudes, const PosGiftSettings& settings,
                      uint32_t scales) {
  // Log-spaced bins, 64 per octave from 2^-30: an amplitude of 1 lands in bin (0 + 30) * 64 =
  // 1920; zero or negative amplitudes fall into bin 0 and values past 2^34 into bin 4095.
  std::vector<uint64_t> bins(4096, 0);
  for (double a : amplitudes) {
    const uint32_t bin = a > 0 ? uint32_t(std::clamp((std::log2(a) + 30) * 64, 0.0, 4095.0)) : 0;
    ++bins[bin];
  }
  const double half = amplitudes.size() * 0.5;
  double median = 0;
  uint64_t before = 0;
  for (uint32_t b = 0; b < 4096; ++b) {
    if (bins[b] > 0 && double(before + bins[b]) >= half) {
      // The median interpolates linearly inside the bin where the count reaches half and maps the
      // fractional bin back to an amplitude.
      median = std::exp2(-30 + (b + (half - before) / double(bins[b])) / 64);
      break;
    }
    before += bins[b];
  }
  // For a Rayleigh distribution the median is sigma * sqrt(ln 4), so this recovers sigma.
  const double tau = median / std::sqrt(std::log(4.0));
  const double inv = 1 / settings.mult;
  // Sums the smallest scale's sigma over all scales as a geometric series in 1 / mult, then
  // returns the Rayleigh mean plus k standard deviations of that total.
  const double total = tau * (1 - std::pow(inv, scales)) / (1 - inv);
  return total * std::sqrt(M_PI / 2) + settings.k * total * std::sqrt((4 - M_PI) / 2);
}

}  // namespace

std::vector<Complex> dft2(const std::vector<Complex>& grid, uint32_t n, bool inverse) {
  std::vector<Complex> out = grid;
  dftLines(out, n, inverse, true);
  dftLines(out, n, inverse, false);
  return out;
}

std::vector<double> logGabor(uint32_t n, uint32_t s, uint32_t o, const PosGiftSettings& settings,
                             const PosGiftStructure& structure) {
  std::vector<double> filter(size_t(n) * n);
  // Centre frequency of scale s, in cycles per sample, shrinks by mult at each scale.
  const double fo = 1 / (settings.minWl * std::pow(settings.mult, s));
  const double ls = std::log(settings.sigmaOnf);
  const double angle = o * M_PI / structure.NO;
  for (uint32_t y = 0; y < n; ++y) {
    for (uint32_t x = 0; x < n; ++x) {
      // The DC entry is skipped and stays 0, which also keeps log(radius) finite.
      if (x == 0 && y == 0) continue;
      const double fx = frequency(x, n), fy = frequency(y, n);
      const double radius = std::hypot(fx, fy);
      // The y frequency is negated because image rows run downward.
      const double theta = std::atan2(-fy, fx);
      // Butterworth-style low pass of exponent 30 with its cutoff at 0.45 cycles per sample.
      const double lowPass = 1 / (1 + std::pow(radius / 0.45, 30));
      const double lr = std::log(radius / fo);
      const double radial = std::exp(-lr * lr / (2 * ls * ls)) * lowPass;
      const double ds = std::sin(theta) * std::cos(angle) - std::cos(theta) * std::sin(angle);
      const double dc = std::cos(theta) * std::cos(angle) + std::sin(theta) * std::sin(angle);
      // Angular distance to the filter's orientation, scaled by NO / 2 and capped at pi, so the
      // raised cosine below reaches 0 at 2 * pi / NO and stays 0 beyond.
      const double dtheta = std::min(std::fabs(std::atan2(ds, dc)) * structure.NO / 2, M_PI);
      filter[size_t(y) * n + x] = radial * (std::cos(dtheta) + 1) / 2;
    }
  }
  return filter;
}

PhaseCongruency phaseCongruency(const std::vector<float>& image, uint32_t w, uint32_t h,
                                const PosGiftSettings& settings, const PosGiftStructure& structure) {
  const uint32_t n = posTransformLength(w, h, false);
  const uint32_t ns = structure.NS, no = structure.NO;
  std::vector<Complex> grid(size_t(n) * n);
  for (uint32_t y = 0; y < n; ++y) {
    for (uint32_t x = 0; x < n; ++x) {
      // Pads the w x h image to n x n by half-sample mirroring and scales it by 255.
      grid[size_t(y) * n + x] = 255.0 * image[size_t(mirror(y, h)) * w + mirror(x, w)];
    }
  }
  const std::vector<Complex> spectrum = dft2(grid, n, false);
  const size_t pixels = size_t(w) * h;
  PhaseCongruency pc;
  pc.channels.assign(no * pixels, 0);
  pc.threshold.assign(no, 0);
  std::vector<double> sums[4];
  for (auto& plane : sums) plane.assign(pixels, 0);
  for (uint32_t o = 0; o < no; ++o) {
    for (uint32_t s = 0; s < ns; ++s) {
      const std::vector<double> filter = logGabor(n, s, o, settings, structure);
      std::vector<Complex> filtered(spectrum.size());
      for (size_t i = 0; i < spectrum.size(); ++i) filtered[i] = spectrum[i] * filter[i];
      const std::vector<Complex> response = dft2(filtered, n, true);
      std::vector<Complex> cut(pixels);
      for (uint32_t y = 0; y < h; ++y) {
        // Only the top-left w x h of each response is kept; responses are stored at index o * ns +
        // s.
        for (uint32_t x = 0; x < w; ++x) cut[size_t(y) * w + x] = response[size_t(y) * n + x];
      }
      pc.responses.push_back(std::move(cut));
    }
    std::vector<double> energy(pixels), weight(pixels), smallest(pixels);
    for (size_t i = 0; i < pixels; ++i) {
      double sumA = 0, maxA = 0;
      Complex sum = 0;
      for (uint32_t s = 0; s < ns; ++s) {
        const Complex c = pc.responses[o * ns + s][i];
        sumA += std::abs(c);
        maxA = std::max(maxA, std::abs(c));
        sum += c;
      }
      smallest[i] = std::abs(pc.responses[o * ns][i]);
      const double norm = std::abs(sum) + 0.0001;
      // Unit vector along the summed response; the 0.0001 keeps a zero sum from dividing by zero.
      const double meanE = sum.real() / norm, meanO = sum.imag() / norm;
      double e = 0;
      for (uint32_t s = 0; s < ns; ++s) {
        const Complex c = pc.responses[o * ns + s][i];
        e += c.real() * meanE + c.imag() * meanO - std::fabs(c.real() * meanO - c.imag() * meanE);
      }
      // Spread of the response across scales: 0 when one scale carries everything, 1 when all are
      // equal.
      const double width = (sumA / (maxA + 0.0001) - 1) / (ns - 1);
      energy[i] = e;
      // Sigmoid weight on the spread, divided by the summed amplitude so the energy becomes a
      // normalised congruency; pixels with no amplitude get 0.
      weight[i] = sumA > 0 ? 1 / (1 + std::exp((settings.cutoff - width) * settings.g)) / sumA : 0;
      pc.channels[o * pixels + i] = sumA;
    }
    pc.threshold[o] = noiseThreshold(smallest, settings, ns);
    const float theta = float(o) * float(M_PI) / float(no);
    // cos and sin are rounded through float to take the same values as the f32 kernels.
    const double cth = double(float(std::cos(double(theta))));
    const double sth = double(float(std::sin(double(theta))));
    for (size_t i = 0; i < pixels; ++i) {
      const double po = weight[i] * std::max(energy[i] - pc.threshold[o], 0.0);
      sums[0][i] += po;
      // Accumulates the squared and cross terms of the oriented congruency for the corner map.
      sums[1][i] += po * cth * po * cth;
      sums[2][i] += po * sth * po * sth;
      sums[3][i] += po * cth * po * sth;
    }
  }
  pc.map = sums[0];
  if (settings.detectionMap == 1) {
    for (size_t i = 0; i < pixels; ++i) {
      // The corner map is the smaller eigenvalue of the 2 x 2 covariance [a, c/2; c/2, b], clamped
      // at 0; otherwise the map is the plain sum over orientations.
      const double a = sums[1][i] / (no / 2.0), b = sums[2][i] / (no / 2.0);
      const double c = 4 * sums[3][i] / no;
      const double d = std::sqrt(c * c + (a - b) * (a - b)) + 0.0001;
      pc.map[i] = std::max((a + b - d) / 2, 0.0);
    }
  }
  return pc;
}

std::vector<double> ringBlur(const std::vector<double>& plane, uint32_t w, uint32_t h,
                             uint32_t taps, double sigma) {
  // Taps are counted from centre (taps + 1) / 2 - 1: 2 for five taps, 1 for four.
  const int32_t centre = int32_t((taps + 1) / 2) - 1;
  std::vector<double> weights(taps);
  double total = 0;
  for (uint32_t k = 0; k < taps; ++k) {
    const double d = double(int32_t(k) - centre);
    weights[k] = std::exp(-d * d / (2 * sigma * sigma));
    total += weights[k];
  }
  // One pass along lines of `length` (`step` apart in the plane), lines `pitch` apart.
  const auto pass = [&](const std::vector<double>& in, uint32_t length, uint32_t lines,
                        size_t step, size_t pitch) {
    std::vector<double> out(in.size(), 0);
    for (uint32_t l = 0; l < lines; ++l) {
      for (uint32_t i = 0; i < length; ++i) {
        double acc = 0;
        for (uint32_t k = 0; k < taps; ++k) {
          const int32_t s = int32_t(i) + int32_t(k) - centre;
          // Samples past the line ends are skipped but the sum is still divided by the full weight
          // total, so edge values drop as if padded with zeros.
          if (s >= 0 && s < int32_t(length)) acc += weights[k] * in[l * pitch + s * step];
        }
        out[l * pitch + i * step] = acc / total;
      }
    }
    return out;
  };
  return pass(pass(plane, w, h, 1, w), h, w, w, 1);
}

std::vector<double> uprightDescriptor(const std::vector<double>& channels, uint32_t w, uint32_t h,
                                      int32_t x, int32_t y, const PosGiftSettings& settings,
                                      const PosGiftStructure& structure) {
  const uint32_t no = structure.NO;
  const size_t pixels = size_t(w) * h;
  const RingGeometry geometry = ringGeometry(settings.p1, structure.NRING);
  const std::vector<int32_t> offsets = ringOffsetTable(settings.p1, structure.NRING, structure.NDIR);
  std::vector<double> d(size_t(structure.NPT) * no, 0);
  for (uint32_t ring = 0; ring < structure.NRING; ++ring) {
    std::vector<std::vector<double>> maps;
    for (uint32_t c = 0; c < no; ++c) {
      const std::vector<double> plane(channels.begin() + c * pixels, channels.begin() + (c + 1) * pixels);
      maps.push_back(ringBlur(plane, w, h, geometry.window[ring], settings.gsig));
    }
    // a = NDIR adds the centre point, on ring 0 only; ring points go to a * NRING + ring, the
    // centre to NDIR * NRING, so NDIR 8 and NRING 2 give 17 points of NO values each.
    for (uint32_t a = 0; a <= structure.NDIR; ++a) {
      if (a == structure.NDIR && ring != 0) break;
      const bool centre = a == structure.NDIR;
      const uint32_t pt = centre ? structure.NDIR * structure.NRING : a * structure.NRING + ring;
      const int32_t dx = centre ? 0 : offsets[2 * (ring * structure.NDIR + a)];
      const int32_t dy = centre ? 0 : offsets[2 * (ring * structure.NDIR + a) + 1];
      // Samples at (x + dx - 1, y + dy - 1), so x and y are taken one-based, and the caller keeps
      // every ring point inside the plane.
      const size_t at = size_t(y + dy - 1) * w + size_t(x + dx - 1);
      double q = 0;
      for (uint32_t c = 0; c < no; ++c) q += maps[c][at] * maps[c][at];
      for (uint32_t c = 0; c < no; ++c) {
        // Each point is normalised across channels; with descPow other than 1, negative values are
        // set to 0 before the power.
        const double v = q > 0 ? maps[c][at] / std::sqrt(q) : maps[c][at];
        d[pt * no + c] = settings.descPow != 1 ? std::pow(std::max(v, 0.0), settings.descPow) : v;
      }
    }
  }
  double q = 0;
  for (double v : d) q += v * v;
  if (q > 0) {
    // The whole descriptor is finally scaled to unit length unless it is all zero.
    for (double& v : d) v /= std::sqrt(q);
  }
  return d;
}

}  // namespace pm::test
