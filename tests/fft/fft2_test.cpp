// The batched 2-D FFT on the real device, checked against an f64 DFT written here:
// every route (one-pass, one-pass rows with four-step columns, four-step on both
// axes), forward and inverse, under the default and other tunings, plus the
// export errors and the benchmark.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include <unistd.h>

#include "core/exports.h"
#include "fft/bfft2_gen.h"
#include "fft/fft2.h"
#include "fft/tuning.h"
#include "gpu/device.h"
#include "support/device.h"

namespace pm {
namespace {

using Complex = std::complex<double>;

// ---- The f64 reference -----------------------------------------------------------

uint32_t smallestFactor(uint32_t n) {
  for (uint32_t p = 2; p * p <= n; ++p) {
    if (n % p == 0) return p;
  }
  return n;
}

// out[k] = sum_j in[j·stride] e^(sign 2 pi i jk / n) for k < n, by the definition for
// prime lengths and by splitting off the smallest prime factor otherwise
// (decimation in time). roots[t·rootStride] = e^(sign 2 pi i t / n); `scratch`
// holds at least n values.
void referenceDft(const Complex* in, size_t stride, uint32_t n, Complex* out,
                  const Complex* roots, size_t rootStride, Complex* scratch) {
  const uint32_t p = smallestFactor(n);
  if (p == n) {
    for (uint32_t k = 0; k < n; ++k) {
      Complex sum = 0;
      for (uint32_t j = 0; j < n; ++j) {
        sum += in[j * stride] * roots[(uint64_t{j} * k % n) * rootStride];
      }
      scratch[k] = sum;
    }
    std::copy(scratch, scratch + n, out);
    return;
  }
  // Sub-transform r of the samples r, r + p, r + 2p, ... lands in out[r·m ...].
  const uint32_t m = n / p;
  for (uint32_t r = 0; r < p; ++r) {
    referenceDft(in + r * stride, stride * p, m, out + size_t{r} * m, roots, rootStride * p,
                 scratch);
  }
  for (uint32_t k = 0; k < n; ++k) {
    Complex sum = 0;
    for (uint32_t r = 0; r < p; ++r) {
      sum += out[size_t{r} * m + k % m] * roots[(uint64_t{r} * k % n) * rootStride];
    }
    scratch[k] = sum;
  }
  std::copy(scratch, scratch + n, out);
}

std::vector<Complex> rootsOfUnity(uint32_t n, double sign) {
  std::vector<Complex> roots(n);
  for (uint32_t t = 0; t < n; ++t) roots[t] = std::polar(1.0, sign * 2 * M_PI * t / n);
  return roots;
}

// The 2-D transform of every grid of a batch, rows then columns; the inverse
// scales by 1/(n·n) as the library's does.
std::vector<Complex> reference2d(const std::vector<Complex>& data, uint32_t n, bool inverse) {
  const std::vector<Complex> roots = rootsOfUnity(n, inverse ? 1 : -1);
  std::vector<Complex> rows(data.size()), out(data.size());
  const size_t grids = data.size() / (size_t{n} * n);
  std::vector<Complex> column(n), scratch(n);
  for (size_t g = 0; g < grids; ++g) {
    const size_t base = g * n * n;
    for (uint32_t y = 0; y < n; ++y) {
      referenceDft(&data[base + size_t{y} * n], 1, n, &rows[base + size_t{y} * n], roots.data(), 1,
                   scratch.data());
    }
    for (uint32_t x = 0; x < n; ++x) {
      referenceDft(&rows[base + x], n, n, column.data(), roots.data(), 1, scratch.data());
      for (uint32_t y = 0; y < n; ++y) out[base + size_t{y} * n + x] = column[y];
    }
  }
  if (inverse) {
    for (Complex& v : out) v /= double(n) * n;
  }
  return out;
}

TEST(ReferenceDft, MatchesTheDefinition) {
  for (uint32_t n : {1u, 2u, 6u, 12u, 35u, 64u, 143u}) {
    std::vector<Complex> x(n), fast(n), scratch(n);
    for (uint32_t j = 0; j < n; ++j) x[j] = {std::sin(0.3 * j), std::cos(1.7 * j + 0.1)};
    const std::vector<Complex> roots = rootsOfUnity(n, -1);
    referenceDft(x.data(), 1, n, fast.data(), roots.data(), 1, scratch.data());
    for (uint32_t k = 0; k < n; ++k) {
      Complex sum = 0;
      for (uint32_t j = 0; j < n; ++j) sum += x[j] * std::polar(1.0, -2 * M_PI * j * k / n);
      EXPECT_LT(std::abs(fast[k] - sum), 1e-9 * n) << n << " " << k;
    }
  }
}

// ---- Test data and error measure ---------------------------------------------------

std::vector<float> randomGrids(uint32_t n, uint32_t batch, uint32_t seed) {
  std::vector<float> values(2 * size_t{n} * n * batch);
  uint64_t state = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (float& v : values) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    v = static_cast<float>(static_cast<double>(state >> 11) / 9007199254740992.0 * 2 - 1);
  }
  return values;
}

std::vector<Complex> toComplex(const std::vector<float>& values) {
  std::vector<Complex> out(values.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = {values[2 * i], values[2 * i + 1]};
  return out;
}

// ||gpu - reference|| / ||reference|| over the whole batch.
double relativeError(const std::vector<float>& gpu, const std::vector<Complex>& reference) {
  double difference = 0, norm = 0;
  for (size_t i = 0; i < reference.size(); ++i) {
    difference += std::norm(Complex(gpu[2 * i], gpu[2 * i + 1]) - reference[i]);
    norm += std::norm(reference[i]);
  }
  return norm > 0 ? std::sqrt(difference / norm) : std::sqrt(difference);
}

// f32 rounding of the input, the twiddles and each of the ~log2(n) stages of both
// axes adds about one unit (2^-24) of relative error per stage; the bound allows
// several units per stage and so grows with log n, not with n.
double tolerance(uint32_t n) { return 4e-7 * (2 + std::log2(double(n) * n)); }

// ---- Transforms through the export -------------------------------------------------

struct FftCase {
  uint32_t n;
  uint32_t batch;
  bool force;  // the four-step route on both axes
};

// Lengths chosen for their routes: prime radices, mixed radices, powers of two
// (1024 has its own column workgroup size), 4096 (four-step columns; four-step
// rows as well on a device with less than 32 KiB of workgroup storage) and
// forced four-step splits. Module builds dominate the time on a CPU device, so
// the longest lengths come once.
const FftCase kCases[] = {
    {1, 1, false},  {2, 3, false},   {3, 1, false},   {5, 3, false},   {7, 1, false},
    {11, 3, false}, {13, 1, false},  {6, 3, false},   {12, 1, false},  {30, 3, false},
    {143, 1, false}, {210, 3, false}, {4, 1, false},  {16, 3, false},  {64, 1, false},
    {256, 3, false}, {1024, 1, false}, {4096, 1, false}, {4, 3, true},  {64, 3, true},
    {96, 1, true},  {1000, 1, true},
};

// Lengths whose one-pass modules the tunings change: every radix, lone 2s that
// merge with an 8 (16, 48, 128) and several lines per workgroup.
const FftCase kTunedCases[] = {
    {2, 3, false},  {5, 1, false},   {12, 3, false},  {16, 1, false},
    {30, 3, false}, {48, 1, false},  {128, 3, false}, {143, 1, false},
};

// The test input of a case and its f64 spectrum, kept since the same length comes
// again under other routes and tunings; of the long ones only the latest stays.
struct ReferencePair {
  std::vector<float> input;
  std::vector<Complex> spectrum;
};

const ReferencePair& referencePair(uint32_t n, uint32_t batch) {
  static std::map<std::pair<uint32_t, uint32_t>, ReferencePair> kept;
  const auto key = std::make_pair(n, batch);
  auto found = kept.find(key);
  if (found != kept.end()) return found->second;
  if (n > 1024) std::erase_if(kept, [](const auto& entry) { return entry.first.first > 1024; });
  ReferencePair& pair = kept[key];
  pair.input = randomGrids(n, batch, n);
  pair.spectrum = reference2d(toComplex(pair.input), n, false);
  return pair;
}

std::vector<float> toFloats(const std::vector<Complex>& values) {
  std::vector<float> out(2 * values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    out[2 * i] = static_cast<float>(values[i].real());
    out[2 * i + 1] = static_cast<float>(values[i].imag());
  }
  return out;
}

// pm_fft2 forward against the f64 spectrum; inverse of the f64 spectrum against
// the input (its exact f64 inverse); and inverse of the GPU's own spectrum back to
// the input.
void checkExport(PmAligner* handle, const FftCase& c) {
  SCOPED_TRACE("n " + std::to_string(c.n) + " batch " + std::to_string(c.batch) +
               (c.force ? " forced" : ""));
  const ReferencePair& reference = referencePair(c.n, c.batch);
  const std::vector<Complex> input = toComplex(reference.input);
  std::vector<float> spectrum = reference.input;
  ASSERT_EQ(pm_fft2(handle, spectrum.data(), c.n, c.batch, 0, c.force), 0)
      << test::takeError(handle);
  EXPECT_LT(relativeError(spectrum, reference.spectrum), tolerance(c.n));

  std::vector<float> inverse = toFloats(reference.spectrum);
  ASSERT_EQ(pm_fft2(handle, inverse.data(), c.n, c.batch, 1, c.force), 0)
      << test::takeError(handle);
  EXPECT_LT(relativeError(inverse, input), tolerance(c.n));

  ASSERT_EQ(pm_fft2(handle, spectrum.data(), c.n, c.batch, 1, c.force), 0)
      << test::takeError(handle);
  EXPECT_LT(relativeError(spectrum, input), 2 * tolerance(c.n));
}

class Fft2Export : public ::testing::Test {
 protected:
  void TearDown() override {
    setFftLinesPerGroupLimit(0, 0);
    setFftWorkgroupSize(0, 0, true);
  }
  PmAligner* handle = test::sharedHandle();
};

TEST_F(Fft2Export, MatchesTheF64Dft) {
  for (const FftCase& c : kCases) checkExport(handle, c);
}

TEST_F(Fft2Export, OtherTuningsGiveTheSameResults) {
  struct Tuning {
    uint32_t lines[2];
    uint32_t workgroup[2];
    bool merge;
    const char* rowsLabel;  // of the forward 12 x 12 modules
    const char* columnsLabel;
  } tunings[] = {
      {{2, 2}, {64, 64}, true, "bfft2/12/12/0/2/64/f/b", "bfft2/12/12/1/2/64/f/b"},
      {{0, 0}, {0, 0}, false, "bfft2/12/12/0/4/4/f/g", "bfft2/12/12/1/4/2/f/g"},
      // Line counts of 12 stop both limits at 4.
      {{4, 8}, {128, 256}, false, "bfft2/12/12/0/4/128/f/g", "bfft2/12/12/1/4/256/f/g"},
  };
  const Gpu& gpu = alignerOf(handle)->gpu;
  for (const Tuning& t : tunings) {
    SCOPED_TRACE("lines " + std::to_string(t.lines[0]) + "," + std::to_string(t.lines[1]) +
                 " wg " + std::to_string(t.workgroup[0]) + "," +
                 std::to_string(t.workgroup[1]) + " merge " + std::to_string(t.merge));
    pm_fft_tune(t.lines[0], t.lines[1]);
    pm_fft_tune_wg(t.workgroup[0], t.workgroup[1], t.merge);
    for (const FftCase& c : kTunedCases) checkExport(handle, c);
    std::vector<float> grid = randomGrids(12, 1, 3);
    ASSERT_EQ(pm_fft2(handle, grid.data(), 12, 1, 0, 0), 0);
    EXPECT_TRUE(gpu.labels.count(t.rowsLabel));
    EXPECT_TRUE(gpu.labels.count(t.columnsLabel));
  }
}

TEST_F(Fft2Export, KnownTransforms) {
  // A single 1 at (0, 0) transforms to 1 everywhere.
  std::vector<float> impulse(2 * 64 * 64, 0.0f);
  impulse[0] = 1;
  ASSERT_EQ(pm_fft2(handle, impulse.data(), 64, 1, 0, 0), 0);
  for (size_t i = 0; i < impulse.size(); i += 2) {
    ASSERT_NEAR(impulse[i], 1.0f, 1e-6) << i;
    ASSERT_NEAR(impulse[i + 1], 0.0f, 1e-6) << i;
  }
  // A constant transforms to n·n at (0, 0) and nothing else, in both routes.
  for (int force : {0, 1}) {
    std::vector<float> constant(2 * 48 * 48);
    for (size_t i = 0; i < constant.size(); i += 2) constant[i] = 0.5f;
    ASSERT_EQ(pm_fft2(handle, constant.data(), 48, 1, 0, force), 0);
    EXPECT_NEAR(constant[0], 0.5 * 48 * 48, 1e-3);
    for (size_t i = 2; i < constant.size(); ++i) ASSERT_NEAR(constant[i], 0.0f, 1e-3) << i;
  }
}

TEST_F(Fft2Export, ErrorsLeaveTheDataAsItWas) {
  struct Case {
    uint32_t n, batch;
    int32_t force;
    bool nullData;
    const char* text;
  } cases[] = {
      {17, 1, 0, false, "fft2: NotFactorizable"},
      {34, 1, 1, false, "fft2: NotFactorizable"},
      {0, 1, 0, false, "fft2: InvalidArgument"},
      {8, 0, 0, false, "fft2: InvalidArgument"},
      {8, 1, 0, true, "fft2: InvalidArgument"},
      {2, 1, 1, false, "fft2: FftTooLong"},
      {3, 1, 1, false, "fft2: FftTooLong"},
      {8192, 1, 1, false, "fft2: FftTooLong"},
      // Both lengths of any split of 2^31 need more than 700 KB of workgroup storage.
      {1u << 31, 1, 0, false, "fft2: FftTooLong"},
      // Plans, but the batches need more than u32 indices.
      {1024, 1u << 20, 0, false, "fft2: DeviceLimit"},
      {256, 1u << 17, 0, false, "fft2: DeviceLimit"},
  };
  for (const Case& c : cases) {
    // The export must fail before it reads any of the data, whatever n·n·batch says.
    std::vector<float> data(2 * 17 * 17, 0.25f);
    const std::vector<float> before = data;
    EXPECT_EQ(pm_fft2(handle, c.nullData ? nullptr : data.data(), c.n, c.batch, 0, c.force), -1)
        << c.n;
    EXPECT_EQ(test::takeError(handle), c.text) << c.n;
    EXPECT_EQ(data, before) << c.n;
  }
  // The aligner still works afterwards.
  checkExport(handle, {8, 1, false});
}

// The export keeps its plans and transfer buffers between calls: a smaller call
// after a larger one, the larger again, a change of batch and a failed call in
// between must each give exactly what that call gives on its own.
TEST_F(Fft2Export, CallsOfChangingSizesGiveTheirOwnResults) {
  struct Call {
    uint32_t n, batch;
    int32_t inverse;
  };
  // Lengths the earlier tests have planned already, so no module is built here.
  const Call calls[] = {{64, 2, 0}, {48, 1, 0}, {64, 2, 0}, {64, 1, 1}, {17, 1, 0},
                        {48, 3, 1}, {64, 2, 0}};
  std::map<std::tuple<uint32_t, uint32_t, int32_t>, std::vector<float>> first;
  for (const Call& c : calls) {
    SCOPED_TRACE("n " + std::to_string(c.n) + " batch " + std::to_string(c.batch) +
                 (c.inverse ? " inverse" : " forward"));
    const std::vector<float> input = randomGrids(c.n, c.batch, c.n + c.batch);
    std::vector<float> data = input;
    if (c.n == 17) {
      EXPECT_EQ(pm_fft2(handle, data.data(), c.n, c.batch, c.inverse, 0), -1);
      EXPECT_EQ(test::takeError(handle), "fft2: NotFactorizable");
      EXPECT_EQ(data, input);
      continue;
    }
    ASSERT_EQ(pm_fft2(handle, data.data(), c.n, c.batch, c.inverse, 0), 0) << test::takeError(handle);
    const std::vector<Complex> expected = reference2d(toComplex(input), c.n, c.inverse != 0);
    EXPECT_LT(relativeError(data, expected), tolerance(c.n));
    auto [kept, fresh] = first.try_emplace({c.n, c.batch, c.inverse}, data);
    if (!fresh) {
      EXPECT_EQ(data, kept->second);
    }
  }
}

TEST_F(Fft2Export, RepeatedCallsLeaveNoBuffersBehind) {
  Aligner& aligner = *alignerOf(handle);
  const auto liveBuffers = [&] {
    aligner.gpu.flush();
    size_t live = 0;
    for (const DeviceBuffer& b : aligner.device->buffers) live += b.buffer != nullptr;
    return live;
  };
  std::vector<float> data = randomGrids(64, 2, 1);
  double ms = 0;
  // The first round may grow the recorder's scratch buffer, which it keeps.
  ASSERT_EQ(pm_fft2(handle, data.data(), 64, 2, 0, 1), 0);
  ASSERT_EQ(pm_bench_fft2(handle, 64, 2, 1, 5, &ms), 0);
  const size_t live = liveBuffers();
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(pm_fft2(handle, data.data(), 64, 2, round % 2, round % 2), 0);
    for (uint32_t mode = 0; mode <= 7; ++mode) ASSERT_EQ(pm_bench_fft2(handle, 64, 2, 1, mode, &ms), 0);
    EXPECT_EQ(pm_fft2(handle, data.data(), 17, 1, 0, 0), -1);
    EXPECT_EQ(pm_bench_fft2(handle, 64, 0, 1, 0, &ms), -1);
    (void)test::takeError(handle);
  }
  EXPECT_EQ(liveBuffers(), live);
}

// ---- Tunings the generator does not take as they are ---------------------------------

// A workgroup of 1, 2 (or 0, the default) invocations asked for: the modules are
// the default ones and the transforms as accurate. Run in a child process, since
// the tuning is process-wide and a regression would hang.
TEST(FftTuningProbe, TinyWorkgroups) {
  if (!std::getenv("PELMOR_FFT_TUNING_PROBE")) GTEST_SKIP() << "only run as a child process";
  PmAligner* handle = test::sharedHandle();
  for (uint32_t wg : {1u, 2u, 0u}) {
    pm_fft_tune_wg(wg, wg, 1);
    for (uint32_t n : {64u, 256u}) {
      SCOPED_TRACE("wg " + std::to_string(wg) + " n " + std::to_string(n));
      const ReferencePair& reference = referencePair(n, 1);
      std::vector<float> spectrum = reference.input;
      ASSERT_EQ(pm_fft2(handle, spectrum.data(), n, 1, 0, 0), 0) << test::takeError(handle);
      EXPECT_LT(relativeError(spectrum, reference.spectrum), tolerance(n));
    }
  }
}

TEST(FftTuning, TinyWorkgroupsFinishInAChildProcess) {
  const std::string command = "PELMOR_FFT_TUNING_PROBE=1 timeout 300 /proc/" +
                              std::to_string(getpid()) +
                              "/exe --gtest_filter=FftTuningProbe.TinyWorkgroups 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[256];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  EXPECT_EQ(pclose(pipe), 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(FftTuning, TinyWorkgroupsKeepTheModulesSmall) {
  const FftTuning defaults;
  FftTuning tiny;
  tiny.workgroupSize[kRows] = tiny.workgroupSize[kColumns] = 1;
  for (uint32_t n : {64u, 256u, 1024u}) {
    Bfft2AxisShape normal[2], small[2];
    ASSERT_EQ(shapeBfft2(n, n, 32768, defaults, normal), Error::Ok);
    ASSERT_EQ(shapeBfft2(n, n, 32768, tiny, small), Error::Ok);
    for (uint32_t axis : {kRows, kColumns}) {
      // The same invocations per line, so the same module but for its size line.
      EXPECT_EQ(small[axis].threads, normal[axis].threads) << n << " axis " << axis;
      EXPECT_EQ(small[axis].workgroupSize, normal[axis].workgroupSize) << n << " axis " << axis;
      EXPECT_EQ(emitBfft2Module(n, n, axis, small[axis], false),
                emitBfft2Module(n, n, axis, normal[axis], false));
    }
  }
}

// ---- Plans for a device with less workgroup storage ---------------------------------

struct SmallDeviceCase {
  uint32_t n;
  uint32_t storage;
  bool onePass, fourStep;
  uint32_t len0, len1;
};

TEST(Fft2Plan, RoutesOfASmallerDevice) {
  Aligner& aligner = test::sharedAligner();
  Gpu& gpu = aligner.gpu;
  const SmallDeviceCase cases[] = {
      // 16 KiB: 4096 is four-step on both axes with a 128 x 32 split.
      {4096, 16384, false, true, 128, 32},
      // 512 bytes hold a one-pass line of 64 but four-step lines of 32 at most.
      {64, 512, true, false, 0, 0},
      {128, 512, false, true, 16, 8},
      {96, 256, false, true, 12, 8},
  };
  for (const SmallDeviceCase& c : cases) {
    SCOPED_TRACE("n " + std::to_string(c.n) + " storage " + std::to_string(c.storage));
    ASSERT_LE(c.storage, gpu.maxComputeWorkgroupStorageSize);
    FftPlan plan;
    ASSERT_EQ(planFft2(gpu, c.n, plan, false, c.storage), Error::Ok);
    EXPECT_EQ(plan.hasOnePass, c.onePass);
    EXPECT_EQ(plan.hasFourStep, c.fourStep);
    if (c.fourStep) {
      EXPECT_EQ(plan.fourStep.len0, c.len0);
      EXPECT_EQ(plan.fourStep.len1, c.len1);
    }
    const uint32_t batch = c.n > 1024 ? 1 : 2;
    const ReferencePair& reference = referencePair(c.n, batch);
    const std::vector<float>& input = reference.input;
    uint64_t bytes = 0;
    ASSERT_EQ(fftBatchBytes(gpu, c.n, batch, bytes), Error::Ok);
    BufferHandle buffer = gpu.createBuffer(bytes);
    ASSERT_NE(buffer.slot, 0u);
    gpu.upload(buffer.slot, input.data(), bytes);
    ASSERT_EQ(runFft2(plan, gpu, buffer, kForward, batch), Error::Ok);
    std::vector<float> output(input.size());
    gpu.readBack(buffer.slot, 0, output.data(), bytes);
    ASSERT_EQ(gpu.sync(), Error::Ok);
    EXPECT_LT(relativeError(output, reference.spectrum), tolerance(c.n));
    gpu.release(buffer);
    releaseFftPlan(plan, gpu);
    EXPECT_EQ(plan.n, c.n);
    EXPECT_FALSE(plan.hasOnePass || plan.hasFourStep);
  }
  FftPlan plan;
  EXPECT_EQ(planFft2(gpu, 8192, plan, false, 16384), Error::Ok);
  releaseFftPlan(plan, gpu);
  EXPECT_EQ(planFft2(gpu, 64, plan, false, 64), Error::FftTooLong);
}

TEST(Fft2Plan, RunRejectsBadBatches) {
  Gpu& gpu = test::sharedAligner().gpu;
  FftPlan plan;
  ASSERT_EQ(planFft2(gpu, 16, plan), Error::Ok);
  BufferHandle buffer = gpu.createBuffer(16 * 16 * 8 * 2);
  EXPECT_EQ(runFft2(plan, gpu, buffer, kForward, 0), Error::InvalidArgument);
  EXPECT_EQ(runFft2(plan, gpu, buffer, kForward, 3), Error::InvalidArgument);
  EXPECT_EQ(runFft2(plan, gpu, BufferHandle{}, kForward, 1), Error::InvalidArgument);
  EXPECT_EQ(runFft2(plan, gpu, buffer, kForward, 2), Error::Ok);
  gpu.release(buffer);
  releaseFftPlan(plan, gpu);
  EXPECT_EQ(gpu.sync(), Error::Ok);
}

TEST(FftPlanCaches, KeepOnlyPlansThatWereMade) {
  Gpu& gpu = test::sharedAligner().gpu;
  Bfft2PlanCache onePass;
  const Bfft2Plan* first = nullptr;
  const Bfft2Plan* again = nullptr;
  const Bfft2Plan* other = nullptr;
  ASSERT_EQ(getFftPlan(onePass, gpu, 12, 8, first), Error::Ok);
  ASSERT_EQ(getFftPlan(onePass, gpu, 8, 12, other), Error::Ok);
  ASSERT_EQ(getFftPlan(onePass, gpu, 12, 8, again), Error::Ok);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  EXPECT_EQ(first->width, 12u);
  EXPECT_EQ(other->width, 8u);
  const Bfft2Plan* failed = nullptr;
  EXPECT_EQ(getFftPlan(onePass, gpu, 17, 8, failed), Error::NotFactorizable);
  EXPECT_EQ(failed, nullptr);
  EXPECT_EQ(onePass.plans.size(), 2u);
  releaseBfft2PlanCache(onePass, gpu);
  EXPECT_TRUE(onePass.plans.empty());

  FftPlanCache square;
  const FftPlan* plan = nullptr;
  const FftPlan* same = nullptr;
  ASSERT_EQ(cachedFftPlan(square, gpu, 4096, plan), Error::Ok);
  ASSERT_EQ(cachedFftPlan(square, gpu, 4096, same), Error::Ok);
  EXPECT_EQ(plan, same);
  EXPECT_TRUE(plan->hasOnePass || plan->hasFourStep);
  EXPECT_EQ(cachedFftPlan(square, gpu, 34, same), Error::NotFactorizable);
  EXPECT_EQ(square.plans.size(), 1u);
  releaseFftPlanCache(square, gpu);
  EXPECT_TRUE(square.plans.empty());
  EXPECT_EQ(gpu.sync(), Error::Ok);
}

// ---- The benchmark ------------------------------------------------------------------

TEST(BenchFft2, EveryModeRuns) {
  PmAligner* handle = test::sharedHandle();
  for (uint32_t mode = 0; mode <= 7; ++mode) {
    for (uint32_t reps : {0u, 2u}) {
      double ms = -1;
      ASSERT_EQ(pm_bench_fft2(handle, 128, 2, reps, mode, &ms), 0)
          << "mode " << mode << ": " << test::takeError(handle);
      EXPECT_GE(ms, 0.0) << "mode " << mode;
    }
  }
}

TEST(BenchFft2, Errors) {
  PmAligner* handle = test::sharedHandle();
  struct Case {
    uint32_t n, batch, mode;
    bool nullOut;
    const char* text;
  } cases[] = {
      {0, 1, 0, false, "bench_fft2: InvalidArgument"},
      {64, 0, 0, false, "bench_fft2: InvalidArgument"},
      {64, 1, 0, true, "bench_fft2: InvalidArgument"},
      {8192, 1, 1, false, "bench_fft2: FftTooLong"},
      {17, 1, 0, false, "bench_fft2: NotFactorizable"},
      {1u << 31, 1, 2, false, "bench_fft2: FftTooLong"},
  };
  for (const Case& c : cases) {
    double ms = -7;
    EXPECT_EQ(pm_bench_fft2(handle, c.n, c.batch, 1, c.mode, c.nullOut ? nullptr : &ms), -1);
    EXPECT_EQ(test::takeError(handle), c.text);
    EXPECT_EQ(ms, -7);
  }
}

}  // namespace
}  // namespace pm
