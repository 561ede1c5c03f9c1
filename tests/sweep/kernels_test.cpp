// The sweep's kernels against f64 references on small cases: the interleaved
// stacks, the sampled windows, the per-shift score of every candidate against a
// direct correlation of the packed planes, and the peak pick against a host
// emulation of its rule.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <random>
#include <set>

#include "fixture.h"
#include "fft/maps_stacks.h"
#include "support/map_reference.h"

namespace pm::test {
namespace {

KernelBinding bindAll(uint32_t binding, const BufferHandle& buffer) { return {binding, buffer.slot, 0, 0}; }

BufferHandle uploadFloats(Gpu& gpu, const std::vector<float>& values) {
  BufferHandle buffer = gpu.createBuffer(4 * values.size());
  gpu.upload(buffer.slot, values.data(), 4 * values.size());
  return buffer;
}

TEST(SweepKernels, InterleaveWritesEachPixelsFivePlanesAsTwoVectors) {
  Aligner& aligner = sharedAligner();
  SweepContext sweep;
  initSweepContext(sweep, aligner.gpu, aligner.smi);
  const uint32_t w = 5, h = 3, n = w * h;
  std::vector<float> planes(5 * n);
  for (uint32_t i = 0; i < planes.size(); ++i) planes[i] = 0.5f + float(i);
  BufferHandle stack = uploadFloats(aligner.gpu, planes);
  ASSERT_EQ(interleaveStack(sweep, 1, stack, w, h), Error::Ok);
  const std::vector<float> got = readFloats(aligner, sweep.stacks[1], 0, 8 * n);
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t k = 0; k < 5; ++k) EXPECT_EQ(got[8 * i + k], planes[k * n + i]) << i << " " << k;
    for (uint32_t k = 5; k < 8; ++k) EXPECT_EQ(got[8 * i + k], 0.0f) << i << " " << k;
  }
  EXPECT_EQ(sweep.stackSize[1][0], w);
  EXPECT_EQ(sweep.stackSize[1][1], h);
  aligner.gpu.release(stack);
  releaseSweepContext(sweep);
}

// A pair of blob images, the moving one turned by 30 degrees and scaled by 1.2,
// and a sweep planned for them with `overrides`.
class SweepStage : public testing::Test {
 protected:
  void plan(const std::string& overrides) {
    handle_ = sharedHandle();
    aligner_ = &sharedAligner();
    useSweepSettings(handle_, overrides);
    double truth[9];
    similarity(30, 1.2, 3, -2, 20, 18, truth);
    loadPair(handle_, fieldImage(40, 36, truth), fieldImage(44, 40, kIdentity));
    ASSERT_EQ(ensurePrepared(*aligner_), Error::Ok);
    ASSERT_EQ(planAlignerSweep(*aligner_, plan_), Error::Ok);
    ASSERT_EQ(prepareSweep(*aligner_, plan_), Error::Ok);
    // Host copies of both five-plane stacks, as the sweep samples them.
    for (uint32_t side = 0; side < 2; ++side) {
      SmiFeatureSet& set = aligner_->featureSets[side];
      BufferHandle stack;
      ASSERT_EQ(weightStack(aligner_->smi, set, false, stack), Error::Ok);
      stacks_[side] = readFloats(*aligner_, stack, 0, 5ull * set.width * set.height);
    }
  }
  void TearDown() override {
    releaseSweepWork(aligner_->sweep);
    aligner_->gpu.flush();
  }

  // The packed planes of images `first` .. first + count − 1 of one side.
  std::vector<float> packed(const SweepGroup& group, uint32_t side, uint32_t first, uint32_t count) {
    const uint64_t floats = 2ull * count * plan_.table.complexPlanes * group.nx * group.ny;
    BufferHandle planes = aligner_->gpu.createBuffer(4 * floats);
    packSweepImages(aligner_->sweep, plan_, group.nx, group.ny, side, first, count, planes);
    std::vector<float> out = readFloats(*aligner_, planes, 0, floats);
    aligner_->gpu.release(planes);
    return out;
  }

  PmAligner* handle_ = nullptr;
  Aligner* aligner_ = nullptr;
  SweepPlan plan_;
  std::vector<float> stacks_[2];
};

// The sample of a stack (five planes, w x h) that the packing rule makes at
// canvas cell (cx, cy) through a sampling record.
std::array<double, 5> hostSample(const std::vector<float>& stack, uint32_t w, uint32_t h,
                                 const SweepSampling& record, const SweepCanvas& canvas, uint32_t cx,
                                 uint32_t cy) {
  std::array<double, 5> s{};
  const uint32_t k = std::max(uint32_t(record.taps), 1u);
  const float* m = record.inverse;
  for (uint32_t ty = 0; ty < k; ++ty) {
    for (uint32_t tx = 0; tx < k; ++tx) {
      const double px = canvas.ox + (cx + (tx + 0.5) / k) * canvas.cell;
      const double py = canvas.oy + (cy + (ty + 0.5) / k) * canvas.cell;
      const double qz = m[6] * px + m[7] * py + m[8];
      if (std::fabs(qz) < 1e-8) continue;
      const double x = (m[0] * px + m[1] * py + m[2]) / qz - 1;
      const double y = (m[3] * px + m[4] * py + m[5]) / qz - 1;
      const double x0 = std::floor(x), y0 = std::floor(y);
      if (!(x0 >= 0 && y0 >= 0 && x0 + 1 < w && y0 + 1 < h)) continue;
      const double fx = x - x0, fy = y - y0;
      const size_t p = size_t(y0) * w + size_t(x0), n = size_t(w) * h;
      for (int c = 0; c < 5; ++c) {
        const float* plane = stack.data() + c * n;
        s[c] += (1 - fx) * (1 - fy) * plane[p] + fx * (1 - fy) * plane[p + 1] +
                (1 - fx) * fy * plane[p + w] + fx * fy * plane[p + w + 1];
      }
    }
  }
  for (double& v : s) v /= double(k) * k;
  return s;
}

// The real plane a slot holds under a plane mask (0: every plane).
int slotPlane(uint32_t slot, uint32_t mask) {
  if (mask == 0) return int(slot);
  for (int p = 0, seen = 0; p < 15; ++p) {
    if (mask & (1u << p)) {
      if (uint32_t(seen) == slot) return p;
      ++seen;
    }
  }
  return 0;
}

// Every table packs its own planes: all fifteen, the five of the global score,
// and the ones left without the fourth feature.
class SweepPacking : public SweepStage, public testing::WithParamInterface<const char*> {};

TEST_P(SweepPacking, SamplesEachWindowThroughItsPose) {
  plan(std::string(R"({"sw_nth":3,"sw_ns":2,)") + (GetParam() + 1));
  const SweepTable& t = plan_.table;
  const SweepCanvas& c = plan_.canvas;
  const SweepGroup& group = plan_.groups.front();
  const uint32_t count = std::min(group.count, 3u);
  const uint32_t nx = group.nx, ny = group.ny, area = nx * ny;
  for (uint32_t side : {1u, 0u}) {
    const uint32_t images = side == 1 ? 1 : count;
    const std::vector<float> got = packed(group, side, group.first, images);
    const uint32_t w = aligner_->sweep.stackSize[side][0], h = aligner_->sweep.stackSize[side][1];
    const uint32_t winX = side == 1 ? c.fwinX : nx - c.fwinX + 1;
    const uint32_t winY = side == 1 ? c.fwinY : ny - c.fwinY + 1;
    uint64_t points = 0, close = 0, inside = 0;
    for (uint32_t b = 0; b < images; ++b) {
      const SweepSampling& record = side == 1 ? plan_.fixedSampling : plan_.samplings[group.first + b];
      for (uint32_t y = 0; y < ny; ++y) {
        for (uint32_t x = 0; x < nx; ++x) {
          const uint32_t cx = uint32_t(record.x0) + x, cy = uint32_t(record.y0) + y;
          std::array<double, 5> s{};
          if (x < winX && y < winY && cx < c.grid && cy < c.grid) {
            s = hostSample(stacks_[side], w, h, record, c, cx, cy);
            inside += s[0] > 0;
          }
          for (uint32_t r = 0; r < 2 * t.complexPlanes; ++r) {
            const double want = r < t.realPlanes ? realPlane(s.data(), slotPlane(r, t.realMask)) : 0.0;
            const double value = got[2 * ((uint64_t(b) * t.complexPlanes + r / 2) * area + y * nx + x) + r % 2];
            ++points;
            // f32 sampling positions: a tap may fall either side of the image's edge.
            close += std::fabs(value - want) <= 2e-4 * (1 + std::fabs(want));
          }
        }
      }
    }
    EXPECT_GT(inside, 20u) << "side " << side;
    EXPECT_GE(double(close), 0.995 * double(points)) << "side " << side;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryTable, SweepPacking,
                         testing::Values(R"({"exact":true})", R"({"exact":false})",
                                         R"({"exact":true,"smi_features":"three"})",
                                         R"({"exact":false,"smi_features":"three"})"));

// The correlation skips the lags that only cells beyond a candidate's span reach,
// so every packed value there must be 0: about the centring shift (affine
// candidates), about a homography whose corners keep one side of the horizon,
// and about one whose corners do not (the whole packed window counts).
TEST_F(SweepStage, NothingIsPackedBeyondACandidatesSpan) {
  const double tilted[9] = {1.02, 0.05, 1.5, -0.04, 0.97, -2, 0.004, -0.003, 1};
  const double horizon[9] = {1, 0, 0, 0, 1, 0, 0.02, 0.01, -0.5};
  struct Case {
    const char* name;
    const char* settings;
    const double* pose;
  } cases[] = {{"centring", R"({"sw_nth":6,"sw_ns":3})", kIdentity},
               {"tilted", R"({"sw_nth":6,"sw_ns":3,"sw_rel":true})", tilted},
               {"through the horizon", R"({"sw_nth":2,"sw_ns":2,"sw_rel":true})", horizon}};
  uint32_t shorter = 0;
  for (const Case& c : cases) {
    pm_set_pose(sharedHandle(), c.pose);
    plan(c.settings);
    const SweepCanvas& canvas = plan_.canvas;
    for (const SweepGroup& group : plan_.groups) {
      const std::vector<float> got = packed(group, 0, group.first, group.count);
      const uint64_t area = uint64_t(group.nx) * group.ny;
      for (uint32_t b = 0; b < group.count; ++b) {
        const SweepPlanEntry& e = plan_.entries[plan_.order[group.first + b]];
        shorter += e.spanX < group.nx - canvas.fwinX + 1 || e.spanY < group.ny - canvas.fwinY + 1;
        uint64_t outside = 0;
        for (uint64_t i = 0; i < 2 * plan_.table.complexPlanes * area; ++i) {
          const uint64_t t = i / 2 % area;
          const bool beyond = t % group.nx >= e.spanX || t / group.nx >= e.spanY;
          outside += beyond && got[2 * uint64_t(b) * plan_.table.complexPlanes * area + i] != 0.0f;
        }
        EXPECT_EQ(outside, 0u) << c.name << ", candidate " << plan_.order[group.first + b];
      }
    }
    TearDown();
  }
  pm_set_pose(sharedHandle(), kIdentity);
  EXPECT_GT(shorter, 0u) << "no candidate's span is shorter than its packed window";
}

struct ScoreCase {
  const char* name;
  const char* settings;
  CellRule rule;
  // Relative to the largest compared score: the f32 FFT sums carry ~1e-6 of
  // the overlap's energy; whitening amplifies it; the copula scores work on
  // moments up to the eighth power of z (as in the dense maps' tests).
  double tolerance;
};

void PrintTo(const ScoreCase& c, std::ostream* os) { *os << c.name; }

class SweepScores : public SweepStage, public testing::WithParamInterface<ScoreCase> {};

// The score maps of the first `count` candidates of `group`, from one recorded
// batch, against the direct sums of their packed planes at each map's best points
// and at spread-out others: how many scores were compared.
uint32_t compareWithDirectSums(Aligner& aligner, const SweepPlan& plan, const SweepGroup& group,
                               uint32_t count, const std::vector<float>& fixed,
                               const std::vector<float>& moving, CellRule rule, double tolerance) {
  const SweepTable& t = plan.table;
  const SweepCanvas& c = plan.canvas;
  const uint32_t nx = group.nx, ny = group.ny, area = nx * ny;
  SweepContext& sweep = aligner.sweep;
  const Bfft2Plan* fft = nullptr;
  EXPECT_EQ(getFftPlan(sweep.plans, aligner.gpu, nx, ny, fft), Error::Ok);
  if (fft == nullptr) return 0;
  EXPECT_EQ(recordFixedSpectra(sweep, plan, *fft), Error::Ok);
  EXPECT_EQ(recordSweepBatch(sweep, plan, *fft, group.first, count), Error::Ok);
  const std::vector<float> maps = readFloats(aligner, sweep.work[kWorkScores], 0, uint64_t(count) * area);

  // Real plane p of an image's packed planes at point i.
  const auto plane = [&](const std::vector<float>& planes, uint32_t b, int p, uint32_t i) -> double {
    uint32_t slot = uint32_t(p);
    if (t.realMask != 0) {
      if (!(t.realMask & (1u << p))) return 0.0;
      slot = uint32_t(std::popcount(t.realMask & ((1u << p) - 1)));
    }
    if (slot >= 2 * t.complexPlanes) return 0.0;  // a plane this kind of score does not pack
    return planes[2 * ((uint64_t(b) * t.complexPlanes + slot / 2) * area + i) + slot % 2];
  };
  // The 45 sums at shift (tx, ty): Σ_q moving[q + t]·fixed[q], circular.
  const auto sumsAt = [&](uint32_t b, uint32_t tx, uint32_t ty) {
    MomentSums s;
    for (uint32_t qy = 0; qy < c.fwinY; ++qy) {
      for (uint32_t qx = 0; qx < c.fwinX; ++qx) {
        const uint32_t q = qy * nx + qx, m = ((qy + ty) % ny) * nx + (qx + tx) % nx;
        for (int o = 0; o < kMomentCount; ++o) {
          int pa, pb;
          planesOf(o, pa, pb);
          s[o] += plane(moving, b, pa, m) * plane(fixed, 0, pb, q);
        }
      }
    }
    return s;
  };
  CellParams params;
  params.rule = rule;
  params.features = t.realMask != 0 ? 3 : 4;
  params.minN = plan.minCells;

  std::mt19937 random(5);
  uint32_t compared = 0;
  for (uint32_t b = 0; b < count; ++b) {
    const SweepSampling& record = plan.samplings[group.first + b];
    const uint32_t zx = (c.fx0 + nx - uint32_t(record.x0) % nx) % nx;
    const uint32_t zy = (c.fy0 + ny - uint32_t(record.y0) % ny) % ny;
    const double zeroLagN = sumsAt(b, zx, zy)[0];
    const double floor = overlapFloor(params, zeroLagN);
    // The map's best points and spread-out others.
    std::vector<uint32_t> shifts;
    const float* map = maps.data() + uint64_t(b) * area;
    std::vector<uint32_t> byValue(area);
    for (uint32_t i = 0; i < area; ++i) byValue[i] = i;
    std::partial_sort(byValue.begin(), byValue.begin() + 6, byValue.end(),
                      [&](uint32_t p, uint32_t q) { return map[p] > map[q]; });
    shifts.assign(byValue.begin(), byValue.begin() + 6);
    for (int k = 0; k < 40; ++k) shifts.push_back(random() % area);
    std::vector<double> expected;
    double largest = 0;
    for (uint32_t i : shifts) {
      const MomentSums s = sumsAt(b, i % nx, i / nx);
      const double n = s[0];
      if (std::fabs(n - floor) <= 1e-3 * (floor + 1)) {
        expected.push_back(NAN);  // either side of the floor
        continue;
      }
      expected.push_back(cellScore(s, zeroLagN, params));
      largest = std::max(largest, std::fabs(expected.back()));
    }
    EXPECT_GT(largest, 0) << "candidate " << b;
    for (size_t k = 0; k < shifts.size(); ++k) {
      if (std::isnan(expected[k])) continue;
      ++compared;
      EXPECT_NEAR(map[shifts[k]], expected[k], tolerance * largest)
          << nx << "x" << ny << " planes, candidate " << b << " shift " << shifts[k] % nx << ", "
          << shifts[k] / nx;
    }
  }
  return compared;
}

TEST_P(SweepScores, EqualDirectCorrelationOfThePackedPlanes) {
  const ScoreCase& sc = GetParam();
  plan(std::string(R"({"sw_nth":4,"sw_ns":2,)") + (sc.settings + 1));
  const SweepGroup& group = plan_.groups.back();
  const uint32_t count = std::min(group.count, 2u);
  const std::vector<float> fixed = packed(group, 1, 0, 1);
  const std::vector<float> moving = packed(group, 0, group.first, count);
  EXPECT_GT(compareWithDirectSums(*aligner_, plan_, group, count, fixed, moving, sc.rule, sc.tolerance), 40u);
}

// The line kernels are written out per plane side, each side split into its own
// two transform stages: every plane size of a sweep over a wide scale range
// scores as the direct sums.
TEST_F(SweepStage, EveryPlaneSizeScoresAsTheDirectSums) {
  plan(R"({"sw_nth":4,"sw_ns":6,"sw_smin":0.4,"sw_smax":2.5,"exact":true})");
  std::set<uint32_t> sides;
  for (const SweepGroup& group : plan_.groups) {
    sides.insert(group.nx);
    sides.insert(group.ny);
    const std::vector<float> fixed = packed(group, 1, 0, 1);
    const std::vector<float> moving = packed(group, 0, group.first, 1);
    EXPECT_GT(compareWithDirectSums(*aligner_, plan_, group, 1, fixed, moving, CellRule::exact, 5e-4), 20u);
  }
  EXPECT_GE(sides.size(), 3u) << "too few plane sizes to tell the line lengths apart";
}

const ScoreCase kScoreCases[] = {
    {"global", R"({"exact":false})", CellRule::global, 1e-5},
    {"exact", R"({"exact":true})", CellRule::exact, 5e-4},
    {"global_three", R"({"exact":false,"smi_features":"three"})", CellRule::global, 1e-5},
    {"exact_three", R"({"exact":true,"smi_features":"three"})", CellRule::exact, 5e-4},
    {"e4", R"({"metric":"e4"})", CellRule::e4, 2e-2},
    {"lmax", R"({"metric":"lmax"})", CellRule::lmax, 1e-3},
};

INSTANTIATE_TEST_SUITE_P(EveryKind, SweepScores, testing::ValuesIn(kScoreCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The peak rule on the host: each of 256 threads keeps its largest local maximum
// above 0 among points t ≡ thread (mod 256); the four best of those, best first.
std::vector<SweepPeakPair> hostPeaks(const std::vector<float>& map, uint32_t nx, uint32_t ny) {
  std::vector<SweepPeakPair> best(256);
  for (uint32_t l = 0; l < 256; ++l) {
    for (uint32_t t = l; t < nx * ny; t += 256) {
      const float v = map[t];
      if (!(v > best[l].value)) continue;
      bool top = true;
      for (uint32_t dy = 0; dy < 3 && top; ++dy) {
        for (uint32_t dx = 0; dx < 3 && top; ++dx) {
          const uint32_t x = (t % nx + nx + dx - 1) % nx, y = (t / nx + ny + dy - 1) % ny;
          top = !(map[y * nx + x] > v);
        }
      }
      if (top) best[l] = {v, t};
    }
  }
  std::stable_sort(best.begin(), best.end(),
                   [](const SweepPeakPair& a, const SweepPeakPair& b) { return a.value > b.value; });
  best.resize(kSweepPeaks);
  return best;
}

TEST(SweepKernels, PeakPickEqualsTheHostRule) {
  Aligner& aligner = sharedAligner();
  const uint32_t nx = 48, ny = 32, area = nx * ny;
  struct Case {
    const char* name;
    std::vector<float> map;
  };
  std::vector<Case> cases;
  std::mt19937 random(11);
  std::uniform_real_distribution<float> noise(0, 1);
  Case rough{"noise", std::vector<float>(area)};
  for (float& v : rough.map) v = noise(random);
  cases.push_back(rough);
  cases.push_back({"empty", std::vector<float>(area, 0.0f)});
  cases.push_back({"negative", std::vector<float>(area, -1.0f)});
  // A few smooth bumps; the highest one sits on the corner, where only the
  // wrapped neighbours tell it is a maximum.
  Case bumps{"bumps across the edges", std::vector<float>(area)};
  const float centres[][3] = {{0, 0, 9}, {20, 10, 7}, {40, 25, 5}, {10, 28, 3}, {30, 3, 2}};
  for (uint32_t y = 0; y < ny; ++y) {
    for (uint32_t x = 0; x < nx; ++x) {
      float v = 0;
      for (const auto& c : centres) {
        const float dx = std::min(std::fabs(x - c[0]), nx - std::fabs(x - c[0]));
        const float dy = std::min(std::fabs(y - c[1]), ny - std::fabs(y - c[1]));
        v = std::max(v, c[2] * std::exp(-(dx * dx + dy * dy) / 8.0f));
      }
      bumps.map[y * nx + x] = v + 1e-4f * noise(random);
    }
  }
  cases.push_back(bumps);

  std::vector<float> all;
  for (const Case& c : cases) all.insert(all.end(), c.map.begin(), c.map.end());
  BufferHandle maps = uploadFloats(aligner.gpu, all);
  const uint32_t first = 3;  // written at the batch's positions
  BufferHandle peaks = aligner.gpu.createBuffer(8 * kSweepPeaks * (first + cases.size()));
  aligner.gpu.clearBuffer(peaks);
  SweepUniform u;
  u.nx = nx;
  u.ny = ny;
  u.cand0 = first;
  dispatchSweep(aligner.gpu, "peaks_sweep", {uint32_t(cases.size()), 1, 1}, u,
                {bindAll(1, maps), bindAll(8, peaks)});
  std::vector<SweepPeakPair> got(kSweepPeaks * (first + cases.size()));
  aligner.gpu.readBack(peaks.slot, 0, got.data(), 8 * got.size());
  ASSERT_EQ(aligner.gpu.sync(), Error::Ok);
  for (size_t k = 0; k < cases.size(); ++k) {
    const std::vector<SweepPeakPair> want = hostPeaks(cases[k].map, nx, ny);
    for (uint32_t i = 0; i < kSweepPeaks; ++i) {
      const SweepPeakPair& g = got[(first + k) * kSweepPeaks + i];
      EXPECT_EQ(g.value, want[i].value) << cases[k].name << " peak " << i;
      EXPECT_EQ(g.index, want[i].index) << cases[k].name << " peak " << i;
    }
  }
  // The corner bump is the best peak.
  EXPECT_EQ(got[(first + 3) * kSweepPeaks].index, 0u);
  aligner.gpu.release(maps);
  aligner.gpu.release(peaks);
}

TEST_F(SweepStage, AWindowOutsideTheCanvasPacksZerosAndGivesNoPeak) {
  plan(R"({"sw_nth":2,"sw_ns":1})");
  SweepContext& sweep = aligner_->sweep;
  const SweepGroup& group = plan_.groups.front();
  // Move the first candidate's window to the canvas's edge.
  std::vector<SweepSampling> records = plan_.samplings;
  records[group.first].x0 = float(plan_.canvas.grid);
  aligner_->gpu.upload(sweep.work[kWorkSampling].slot, records.data(), records.size() * sizeof records[0]);
  const Bfft2Plan* fft = nullptr;
  ASSERT_EQ(getFftPlan(sweep.plans, aligner_->gpu, group.nx, group.ny, fft), Error::Ok);
  ASSERT_EQ(recordFixedSpectra(sweep, plan_, *fft), Error::Ok);
  ASSERT_EQ(recordSweepBatch(sweep, plan_, *fft, group.first, group.count),
            Error::Ok);
  const uint64_t area = uint64_t(group.nx) * group.ny;
  const std::vector<float> map = readFloats(*aligner_, sweep.work[kWorkScores], 0, area);
  EXPECT_TRUE(std::all_of(map.begin(), map.end(), [](float v) { return v == 0.0f; }));
  std::vector<SweepPeakPair> peaks(kSweepPeaks * group.count);
  aligner_->gpu.readBack(sweep.work[kWorkPeaks].slot, 8 * kSweepPeaks * group.first, peaks.data(),
                         8 * peaks.size());
  ASSERT_EQ(aligner_->gpu.sync(), Error::Ok);
  for (uint32_t i = 0; i < kSweepPeaks; ++i) {
    EXPECT_EQ(peaks[i].value, 0.0f);
    EXPECT_EQ(peaks[i].index, 0xFFFFFFFFu);
  }
  // The other candidate sees the pair.
  if (group.count > 1) {
    EXPECT_GT(peaks[kSweepPeaks].value, 0.0f);
  }
}

}  // namespace
}  // namespace pm::test
