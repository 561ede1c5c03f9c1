// The command recorder on the real device: packing of uniform blocks and uploads,
// ordering within one submission, read-backs, gated dispatches and the problems a
// sync reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "core/exports.h"
#include "gpu/device.h"
#include "gpu/gate.h"
#include "gpu/gpu.h"
#include "support/device.h"

namespace pm {
namespace {

// out[outOffset + i] = in[i] * scale + add for i < count, over bindings given at
// byte offsets. The index is rebuilt the way flat() lays out large grids.
constexpr const char* kAffineKernel = R"(
struct U { scale: f32, add: f32, count: u32, outOffset: u32 }
@group(0) @binding(0) var<uniform> u: U;
@group(0) @binding(1) var<storage, read> src: array<f32>;
@group(0) @binding(2) var<storage, read_write> dst: array<f32>;
@compute @workgroup_size(256)
fn affine(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) n: vec3<u32>) {
  let i = g.x + g.y * n.x * 256u;
  if (i >= u.count) { return; }
  dst[u.outOffset + i] = src[i] * u.scale + u.add;
}
@compute @workgroup_size(64)
fn scale(@builtin(global_invocation_id) g: vec3<u32>) {
  if (g.x < u.count) { dst[g.x] = dst[g.x] * u.scale; }
}
)";

// Adds 1 to hits[0] once per workgroup: counts how many workgroups ran.
constexpr const char* kCountKernel = R"(
@group(0) @binding(2) var<storage, read_write> hits: array<atomic<u32>>;
@compute @workgroup_size(1)
fn count_groups() {
  atomicAdd(&hits[0], 1u);
}
)";

struct AffineUniform {
  float scale;
  float add;
  uint32_t count;
  uint32_t outOffset;
};

class Recorder : public ::testing::Test {
 protected:
  void SetUp() override {
    aligner = &test::sharedAligner();
    gpu = &aligner->gpu;
    ASSERT_EQ(gpu->sync(), Error::Ok);
    ASSERT_EQ(gpu->pipeline("test/affine", kAffineKernel, "affine", affine), Error::Ok);
    ASSERT_EQ(gpu->pipeline("test/count_groups", kCountKernel, "count_groups", countGroups),
              Error::Ok);
  }
  void TearDown() override {
    gpu->gated = false;
    for (BufferHandle* b : {&a, &b, &c}) gpu->release(*b);
    // Leave nothing pending for the next test.
    (void)gpu->sync();
    gpu->oversize = {};
  }

  void dispatchAffine(const BufferHandle& in, uint64_t inOffset, const BufferHandle& out,
                      uint64_t outOffset, AffineUniform u) {
    uint64_t offset = gpu->pushUniform(&u, sizeof u);
    gpu->dispatch(affine, Gpu::flat(u.count),
                  {gpu->uniformBinding(offset, sizeof u), {1, in.slot, inOffset, 0},
                   {2, out.slot, outOffset, 0}});
  }

  Aligner* aligner = nullptr;
  Gpu* gpu = nullptr;
  uint32_t affine = 0;
  uint32_t countGroups = 0;
  BufferHandle a, b, c;
};

TEST_F(Recorder, ManyUniformBlocksAndOffsetBindingsInOneSubmission) {
  constexpr uint32_t n = 1000;
  std::vector<float> input(n);
  std::iota(input.begin(), input.end(), -300.0f);
  a = gpu->createBuffer(n * 4 + 4096);
  b = gpu->createBuffer(uint64_t(n) * 4 * 64);
  gpu->upload(a.slot, input.data(), n * 4);
  // 64 kernels, each with its own uniform block, reading at a different aligned
  // offset of the input and writing its own band of the output.
  for (uint32_t k = 0; k < 64; ++k) {
    const uint64_t inOffset = 16 * (k % 8);
    dispatchAffine(a, inOffset, b, 0, AffineUniform{float(k) * 0.5f, float(k), n - 32, k * n});
  }
  std::vector<float> output(size_t(n) * 64);
  gpu->readBack(b.slot, 0, output.data(), output.size() * 4);
  ASSERT_EQ(gpu->sync(), Error::Ok);
  for (uint32_t k = 0; k < 64; ++k) {
    const uint32_t shift = 4 * (k % 8);
    for (uint32_t i = 0; i < n - 32; ++i) {
      const float expected = input[i + shift] * (float(k) * 0.5f) + float(k);
      ASSERT_EQ(output[k * n + i], expected) << "kernel " << k << " element " << i;
    }
  }
}

TEST_F(Recorder, UploadsKeepTheirPlaceAmongDispatches) {
  constexpr uint32_t n = 256;
  a = gpu->createBuffer(n * 4);
  b = gpu->createBuffer(n * 4 * 4);
  // Each round uploads new input, then copies it into its own band: every band must
  // see the upload recorded just before it, though all run in one submission.
  for (uint32_t round = 0; round < 4; ++round) {
    std::vector<float> values(n, float(round + 1));
    gpu->upload(a.slot, values.data(), n * 4);
    dispatchAffine(a, 0, b, 0, AffineUniform{1.0f, 0.0f, n, round * n});
  }
  std::vector<float> output(n * 4);
  gpu->readBack(b.slot, 0, output.data(), output.size() * 4);
  ASSERT_EQ(gpu->sync(), Error::Ok);
  for (uint32_t round = 0; round < 4; ++round) {
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(output[round * n + i], float(round + 1));
  }
}

TEST_F(Recorder, UploadRoutesFollowSizeAndPendingWork) {
  a = gpu->createBuffer(300000);
  b = gpu->createBuffer(64);
  c = gpu->createBuffer(64);
  std::vector<uint8_t> bytes(300000, 7);
  struct Case {
    uint64_t size;
    bool pending;
    bool throughArena;
    bool flushes;
  };
  const Case cases[] = {
      {6, true, true, false},        // padded to whole words, so the arena takes it
      {8, true, true, false},
      {262144, true, true, false},
      {262148, true, false, true},   // over a quarter of the arena: flush, queue write
      {8, false, false, false},      // nothing pending: straight to the queue
      {262148, false, false, false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(gpu->sync(), Error::Ok);
    if (c.pending) dispatchAffine(b, 0, this->c, 0, AffineUniform{1, 0, 1, 0});
    const uint32_t flushesBefore = gpu->counters.flushes;
    const uint64_t usedBefore = gpu->uploads.used;
    gpu->upload(a.slot, bytes.data(), c.size);
    EXPECT_EQ(gpu->uploads.used > usedBefore, c.throughArena) << c.size;
    EXPECT_EQ(gpu->counters.flushes > flushesBefore, c.flushes) << c.size;
  }
}

TEST_F(Recorder, RaggedUploadsAndReadBacksMoveExactlyTheirBytes) {
  a = gpu->createBuffer(64);
  b = gpu->createBuffer(64);
  std::vector<uint8_t> pattern(64);
  std::iota(pattern.begin(), pattern.end(), uint8_t(1));
  for (bool pending : {false, true}) {
    gpu->upload(a.slot, pattern.data(), 64);
    ASSERT_EQ(gpu->sync(), Error::Ok);
    if (pending) dispatchAffine(a, 0, b, 0, AffineUniform{1, 0, 0, 0});
    const uint8_t six[6] = {200, 201, 202, 203, 204, 205};
    gpu->upload(a.slot, six, 6);
    uint8_t head[7];
    std::memset(head, 0xEE, sizeof head);
    uint8_t middle[5];
    std::memset(middle, 0xEE, sizeof middle);
    gpu->readBack(a.slot, 0, head, 6);  // a ragged size writes only its bytes
    gpu->readBack(a.slot, 8, middle, 5);
    ASSERT_EQ(gpu->sync(), Error::Ok);
    EXPECT_EQ(std::vector<uint8_t>(head, head + 6), std::vector<uint8_t>(six, six + 6));
    EXPECT_EQ(head[6], 0xEE);
    // The upload writes whole words: bytes 6 and 7 become zero, byte 8 on is intact.
    EXPECT_EQ(std::vector<uint8_t>(middle, middle + 5),
              std::vector<uint8_t>(pattern.begin() + 8, pattern.begin() + 13));
  }
}

TEST_F(Recorder, ReadBackIsWrittenOnlyBySync) {
  a = gpu->createBuffer(16);
  const float values[4] = {1, 2, 3, 4};
  gpu->upload(a.slot, values, sizeof values);
  float out[4] = {0, 0, 0, 0};
  gpu->readBack(a.slot, 0, out, sizeof out);
  gpu->flush();
  EXPECT_EQ(out[0], 0.0f);
  ASSERT_EQ(gpu->sync(), Error::Ok);
  EXPECT_EQ(out[3], 4.0f);
}

TEST_F(Recorder, DroppedReadBackNeverWritesItsDestination) {
  a = gpu->createBuffer(16);
  const float values[4] = {1, 2, 3, 4};
  gpu->upload(a.slot, values, sizeof values);
  float out[4] = {0, 0, 0, 0};
  gpu->readBack(a.slot, 0, out, sizeof out);
  gpu->dropPendingReadBacks();
  ASSERT_EQ(gpu->sync(), Error::Ok);
  EXPECT_EQ(out[0], 0.0f);
}

TEST_F(Recorder, UnreadableRangesFailTheSyncWithoutWriting) {
  a = gpu->createBuffer(32);
  struct Case {
    uint32_t slot;
    uint64_t offset;
    uint64_t size;
  };
  const Case cases[] = {
      {a.slot, 2, 4},            // misaligned offset
      {a.slot, 16, 32},          // past the end
      {0, 0, 4},                 // no buffer
      {gpu->uniforms.slot, 0, 4} // the uniform arena cannot be copied from
  };
  for (const Case& c : cases) {
    uint8_t out[32];
    std::memset(out, 0xAB, sizeof out);
    gpu->readBack(c.slot, c.offset, out, c.size);
    EXPECT_EQ(gpu->sync(), Error::ReadFailed);
    EXPECT_EQ(out[0], 0xAB);
  }
  EXPECT_EQ(gpu->sync(), Error::Ok);
}

// Read-backs of one size class share a staging buffer from sync to sync, and a
// released storage buffer serves the next request of its size. Neither may carry
// anything over: a reused buffer reads as zeros, a reused staging buffer delivers
// only the new read.
TEST_F(Recorder, TransferBuffersAreReusedAcrossSizes) {
  const auto idleOfSize = [&](uint64_t size, bool staging) {
    size_t count = 0;
    for (const IdleBuffer& idle : gpu->idleBuffers) count += idle.size == size && idle.staging == staging;
    return count;
  };
  // Large, small, large again: each size's buffers come back for the next call of
  // that size, with the data of that call.
  const uint64_t sizes[] = {3u << 20, 40000, 3u << 20, 40000};
  for (size_t round = 0; round < std::size(sizes); ++round) {
    const uint64_t bytes = sizes[round];
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(bytes) + " bytes");
    std::vector<uint32_t> values(bytes / 4);
    std::iota(values.begin(), values.end(), uint32_t(round * 1000003));
    const size_t idleStorage = idleOfSize(bytes, false);
    a = gpu->createBuffer(bytes);
    ASSERT_NE(a.slot, 0u);
    if (round >= 2) {
      EXPECT_EQ(idleOfSize(bytes, false), idleStorage - 1) << "not reused";
    }
    // A reused buffer reads as zeros before anything is written.
    std::vector<uint32_t> zeros(values.size(), 7);
    gpu->readBack(a.slot, 0, zeros.data(), bytes);
    ASSERT_EQ(gpu->sync(), Error::Ok);
    EXPECT_EQ(std::count(zeros.begin(), zeros.end(), 0u), std::ptrdiff_t(zeros.size()));
    gpu->upload(a.slot, values.data(), bytes);
    std::vector<uint32_t> out(values.size(), 0);
    gpu->readBack(a.slot, 0, out.data(), bytes);
    ASSERT_EQ(gpu->sync(), Error::Ok);
    EXPECT_EQ(out, values);
    gpu->release(a);
    gpu->flush();
    EXPECT_GE(idleOfSize(bytes, false), 1u);
  }
  // One staging buffer per size class was enough for all of that.
  EXPECT_EQ(idleOfSize(3u << 20, true), 1u);
  EXPECT_EQ(idleOfSize(65536, true), 1u);
  EXPECT_LE(gpu->idleBytes, gpu->idleBudget());
  EXPECT_LE(gpu->idleBuffers.size(), kMaxIdleBuffers);
}

// A released buffer waits for the flush that submits the commands using it before
// it may serve a request, and serves one request only: two live handles never share
// a buffer, and work recorded for the old handle still sees its own data.
TEST_F(Recorder, AReleasedBufferServesOneLaterRequest) {
  constexpr uint64_t kBytes = 4096 + 48;  // a size no other test leaves idle
  std::vector<uint32_t> values(kBytes / 4);
  std::iota(values.begin(), values.end(), 11u);
  a = gpu->createBuffer(kBytes);
  ASSERT_NE(a.slot, 0u);
  const WGPUBuffer first = bufferOf(*aligner->device, a.slot);
  gpu->upload(a.slot, values.data(), kBytes);
  std::vector<uint32_t> before(values.size(), 0);
  gpu->readBack(a.slot, 0, before.data(), kBytes);
  gpu->release(a);
  // Not yet submitted: a request of the same size gets a buffer of its own.
  b = gpu->createBuffer(kBytes);
  ASSERT_NE(b.slot, 0u);
  EXPECT_NE(bufferOf(*aligner->device, b.slot), first);
  ASSERT_EQ(gpu->sync(), Error::Ok);
  EXPECT_EQ(before, values);
  // Submitted now: the next request takes it, the one after that another buffer.
  a = gpu->createBuffer(kBytes);
  c = gpu->createBuffer(kBytes);
  ASSERT_NE(a.slot, 0u);
  ASSERT_NE(c.slot, 0u);
  const WGPUBuffer reused = bufferOf(*aligner->device, a.slot);
  EXPECT_EQ(reused, first);
  EXPECT_NE(bufferOf(*aligner->device, c.slot), reused);
  EXPECT_NE(bufferOf(*aligner->device, c.slot), bufferOf(*aligner->device, b.slot));
  // Each reads as zeros and holds what is written to it alone.
  std::vector<uint32_t> other(values.size(), 5);
  gpu->upload(c.slot, other.data(), kBytes);
  std::vector<uint32_t> outA(values.size(), 7), outC(values.size(), 7);
  gpu->readBack(a.slot, 0, outA.data(), kBytes);
  gpu->readBack(c.slot, 0, outC.data(), kBytes);
  ASSERT_EQ(gpu->sync(), Error::Ok);
  EXPECT_EQ(outA, std::vector<uint32_t>(values.size(), 0));
  EXPECT_EQ(outC, other);
}

// Large read-backs are copied out in parts by several threads: every byte
// arrives, for sizes that split unevenly and for reads that start inside a buffer.
TEST_F(Recorder, LargeReadBacksArriveWhole) {
  const struct {
    uint64_t bytes, offset;
  } cases[] = {{(8u << 20) + 4, 0}, {(13u << 20) + 44, 4}, {(16u << 20) + 1, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes from " + std::to_string(c.offset));
    const uint64_t words = (c.offset + c.bytes + 3) / 4;
    std::vector<uint32_t> values(words);
    std::iota(values.begin(), values.end(), uint32_t(c.bytes));
    a = gpu->createBuffer(4 * words);
    ASSERT_NE(a.slot, 0u);
    gpu->upload(a.slot, values.data(), 4 * words);
    std::vector<uint8_t> out(c.bytes + 8, 0xAB);
    gpu->readBack(a.slot, c.offset, out.data() + 4, c.bytes);
    ASSERT_EQ(gpu->sync(), Error::Ok);
    const auto* expected = reinterpret_cast<const uint8_t*>(values.data()) + c.offset;
    EXPECT_TRUE(std::equal(out.begin() + 4, out.end() - 4, expected));
    EXPECT_EQ(std::count(out.begin(), out.begin() + 4, 0xAB), 4);
    EXPECT_EQ(std::count(out.end() - 4, out.end(), 0xAB), 4);
    gpu->release(a);
  }
}

TEST_F(Recorder, ReadBackOnSuccessWaitsForAGoodSync) {
  a = gpu->createBuffer(64);
  b = gpu->createBuffer(16);
  std::vector<uint32_t> values(16);
  std::iota(values.begin(), values.end(), 5u);
  gpu->upload(a.slot, values.data(), 64);
  ASSERT_EQ(gpu->sync(), Error::Ok);
  // A sync that fails (here: an upload larger than its buffer) delivers the
  // read-backs that always deliver but not those wanted only on success.
  std::vector<uint32_t> always(16, 0), onSuccess(16, 0);
  gpu->readBack(a.slot, 0, always.data(), 64);
  gpu->readBack(a.slot, 0, onSuccess.data(), 64, Delivery::OnSuccess);
  gpu->upload(b.slot, values.data(), 64);
  EXPECT_EQ(gpu->sync(), Error::GpuError);
  EXPECT_EQ(always, values);
  EXPECT_EQ(onSuccess, std::vector<uint32_t>(16, 0));
  // The staging buffers of that sync are as good as new.
  values[3] = 99;
  gpu->upload(a.slot, values.data(), 64);
  gpu->readBack(a.slot, 0, onSuccess.data(), 64, Delivery::OnSuccess);
  ASSERT_EQ(gpu->sync(), Error::Ok);
  EXPECT_EQ(onSuccess, values);
}

TEST_F(Recorder, IdleBuffersStayWithinTheirBudget) {
  // More released buffers of distinct sizes than the pool keeps: the oldest go.
  for (uint32_t k = 0; k < kMaxIdleBuffers + 8; ++k) {
    BufferHandle made = gpu->createBuffer(1024 + 16 * uint64_t(k));
    gpu->release(made);
  }
  gpu->flush();
  EXPECT_LE(gpu->idleBuffers.size(), kMaxIdleBuffers);

  // The pool holds up to half the bytes in use: while a large buffer is in use,
  // two released pieces stay for reuse; once it goes too, the budget falls back,
  // the large buffer is not kept and the rest stays within the budget.
  const uint64_t piece = (12ull << 20) + 48;  // sizes no other test leaves idle
  const uint64_t large = 8 * piece;
  auto idleOfSize = [this](uint64_t size) {
    return std::count_if(gpu->idleBuffers.begin(), gpu->idleBuffers.end(),
                         [size](const IdleBuffer& idle) { return idle.size == size; });
  };
  BufferHandle work = gpu->createBuffer(large);
  BufferHandle first = gpu->createBuffer(piece);
  BufferHandle second = gpu->createBuffer(piece + 16);
  ASSERT_NE(work.slot * first.slot * second.slot, 0u);
  gpu->release(first);
  gpu->release(second);
  gpu->flush();
  EXPECT_EQ(idleOfSize(piece) + idleOfSize(piece + 16), 2);
  gpu->release(work);
  gpu->flush();
  ASSERT_LT(gpu->liveBytes / 2, large) << "the fixture itself holds too much for this case";
  EXPECT_EQ(idleOfSize(large), 0);
  EXPECT_LE(gpu->idleBytes, std::max(kIdleBufferFloor, gpu->liveBytes / 2));
  uint64_t total = 0;
  for (const IdleBuffer& idle : gpu->idleBuffers) total += idle.size;
  EXPECT_EQ(total, gpu->idleBytes);

  // A discarded buffer is not kept, though the budget would take it; its slot and
  // its bytes in use go as with a release.
  const uint64_t small = (1ull << 20) + 80;
  BufferHandle discarded = gpu->createBuffer(small);
  ASSERT_NE(discarded.slot, 0u);
  const uint64_t inUse = gpu->liveBytes;
  gpu->discard(discarded);
  EXPECT_EQ(discarded.slot, 0u);
  EXPECT_EQ(gpu->liveBytes, inUse - small);
  gpu->flush();
  EXPECT_EQ(idleOfSize(small), 0);
  BufferHandle released = gpu->createBuffer(small);
  gpu->release(released);
  gpu->flush();
  EXPECT_EQ(idleOfSize(small), 1);
}

TEST_F(Recorder, UniformArenaOverflowFlushesAndStartsAgain) {
  a = gpu->createBuffer(16);
  gpu->flush();
  AffineUniform u{1, 0, 0, 0};
  const uint32_t flushesBefore = gpu->counters.flushes;
  const uint64_t blocks = gpu->uniforms.capacity / gpu->uniforms.alignment;
  uint64_t offset = 0;
  for (uint64_t i = 0; i < blocks; ++i) offset = gpu->pushUniform(&u, sizeof u);
  EXPECT_EQ(gpu->counters.flushes, flushesBefore);
  EXPECT_EQ(offset, gpu->uniforms.capacity - gpu->uniforms.alignment);
  EXPECT_EQ(gpu->pushUniform(&u, sizeof u), 0u);
  EXPECT_EQ(gpu->counters.flushes, flushesBefore + 1);
}

TEST(RecorderFlat, GridLayout) {
  struct Case {
    uint32_t n;
    WorkgroupCounts expected;
  };
  const Case cases[] = {
      {0, {1, 1, 1}},         {1, {1, 1, 1}},          {256, {1, 1, 1}},
      {257, {2, 1, 1}},       {16776960, {65535, 1, 1}}, {16776961, {65535, 2, 1}},
      {0xFFFFFFFFu, {65535, 257, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(Gpu::flat(c.n), c.expected) << c.n;
}

TEST_F(Recorder, LargeFlatGridCoversEveryIndexOnce) {
  // Beyond 65,535 workgroups the grid becomes two-dimensional; the kernel's index
  // rebuild must still cover each element exactly once.
  constexpr uint32_t n = 65535u * 256u + 1000u;
  a = gpu->createBuffer(uint64_t(n) * 4);
  b = gpu->createBuffer(uint64_t(n) * 4);
  gpu->clearBuffer(a);
  gpu->clearBuffer(b);
  dispatchAffine(a, 0, b, 0, AffineUniform{1.0f, 1.0f, n, 0});
  dispatchAffine(b, 0, a, 0, AffineUniform{1.0f, 1.0f, n, 0});
  std::vector<float> out(n);
  gpu->readBack(a.slot, 0, out.data(), uint64_t(n) * 4);
  ASSERT_EQ(gpu->sync(), Error::Ok);
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(out[i], 2.0f) << i;
}

TEST_F(Recorder, OversizeDispatchIsRefusedAndReportedUntilRead) {
  PmAligner* handle = test::sharedHandle();
  a = gpu->createBuffer(16);
  gpu->dispatch(countGroups, 65536, 1, 1, nullptr, 0);
  gpu->dispatch(countGroups, 1, 70000, 1, nullptr, 0);  // the first refused one is kept
  EXPECT_EQ(gpu->sync(), Error::DispatchTooLarge);
  EXPECT_EQ(gpu->sync(), Error::DispatchTooLarge);
  recordError(*aligner, "score", Error::DispatchTooLarge);
  EXPECT_EQ(test::takeError(handle),
            "score: DispatchTooLarge (test/count_groups: 65536\xC3\x97"
            "1\xC3\x97"
            "1 workgroups, limit 65535 per dimension)");
  EXPECT_EQ(gpu->sync(), Error::Ok);
  // With no export text, the detail alone is handed out.
  gpu->dispatch(affine, 1, 1, 65536, nullptr, 0);
  EXPECT_EQ(gpu->sync(), Error::DispatchTooLarge);
  EXPECT_EQ(test::takeError(handle).substr(0, 14), " (test/affine:");
}

// A wait for the device in the middle of a recording (as a long recording makes)
// keeps the arenas' contents: a staged upload and a uniform block pushed before it
// still serve the dispatches recorded after it.
TEST_F(Recorder, WaitForTheDeviceKeepsWhatTheArenasHold) {
  ASSERT_EQ(gpu->sync(), Error::Ok);  // both arenas start empty
  constexpr uint32_t n = 16;
  std::vector<float> input(n);
  std::iota(input.begin(), input.end(), 1.0f);
  a = gpu->createBuffer(n * 4);
  b = gpu->createBuffer(n * 4);
  gpu->clearBuffer(a);
  const uint64_t staged = gpu->stageUpload(input.data(), n * 4);
  const AffineUniform u{2, 1, n, 0};
  const uint64_t block = gpu->pushUniform(&u, sizeof u);
  const KernelBinding source{1, gpu->uploads.slot, staged, n * 4};
  gpu->dispatch(affine, {1, 1, 1}, {gpu->uniformBinding(block, sizeof u), source, {2, a.slot, 0, 0}});
  gpu->waitForDevice();
  // What is pushed now must not land on the blocks bound above.
  const std::vector<float> other(n, -7.0f);
  (void)gpu->stageUpload(other.data(), n * 4);
  const AffineUniform wrong{0, -7, n, 0};
  (void)gpu->pushUniform(&wrong, sizeof wrong);
  gpu->dispatch(affine, {1, 1, 1}, {gpu->uniformBinding(block, sizeof u), source, {2, b.slot, 0, 0}});
  std::vector<float> first(n), second(n);
  gpu->readBack(a.slot, 0, first.data(), n * 4);
  gpu->readBack(b.slot, 0, second.data(), n * 4);
  ASSERT_EQ(gpu->sync(), Error::Ok);
  for (uint32_t i = 0; i < n; ++i) {
    EXPECT_EQ(first[i], 2 * input[i] + 1) << i;
    EXPECT_EQ(second[i], 2 * input[i] + 1) << i;
  }
}

TEST_F(Recorder, FailedPipelineIsReportedOnce) {
  gpu->dispatch(kFailedPipeline, 1, 1, 1, nullptr, 0);
  EXPECT_EQ(gpu->sync(), Error::PipelineFailed);
  EXPECT_EQ(gpu->sync(), Error::Ok);
}

TEST_F(Recorder, LostDeviceComesFirst) {
  gpu->dispatch(countGroups, 65536, 1, 1, nullptr, 0);
  aligner->device->deviceLost = true;
  EXPECT_EQ(gpu->sync(), Error::DeviceLost);
  aligner->device->deviceLost = false;
  EXPECT_EQ(gpu->sync(), Error::DispatchTooLarge);
}

TEST_F(Recorder, WorkTheDeviceRejectsFailsTheSync) {
  // A binding past the end of its buffer is a WebGPU validation error: the sync
  // must not report success with meaningless results.
  a = gpu->createBuffer(64);
  b = gpu->createBuffer(64);
  AffineUniform u{1, 0, 4, 0};
  uint64_t offset = gpu->pushUniform(&u, sizeof u);
  gpu->dispatch(affine, {1, 1, 1},
                {gpu->uniformBinding(offset, sizeof u), {1, a.slot, 128, 0}, {2, b.slot, 0, 0}});
  float out[4];
  gpu->readBack(b.slot, 0, out, sizeof out);
  EXPECT_EQ(gpu->sync(), Error::GpuError);
  EXPECT_FALSE(aligner->device->pendingError.empty());
  aligner->device->pendingError.clear();
  EXPECT_EQ(gpu->sync(), Error::Ok);
}

TEST_F(Recorder, ReleasedSlotsAreDestroyedAtFlushAndReusedLastFirst) {
  a = gpu->createBuffer(16);
  b = gpu->createBuffer(16);
  const uint32_t slotA = a.slot, slotB = b.slot;
  gpu->release(a);
  gpu->release(b);
  EXPECT_EQ(a.slot, 0u);
  gpu->release(a);  // a second release sees slot 0 and does nothing
  EXPECT_NE(bufferOf(*aligner->device, slotA), nullptr);  // deferred until the flush
  gpu->flush();
  EXPECT_EQ(bufferOf(*aligner->device, slotA), nullptr);
  c = gpu->createBuffer(16);
  EXPECT_EQ(c.slot, slotB);
}

TEST_F(Recorder, BufferSizesAreRoundedAndLimited) {
  struct Case {
    uint64_t request;
    uint64_t size;
  };
  for (Case c : {Case{0, 16}, Case{1, 16}, Case{16, 16}, Case{17, 32}, Case{1000, 1008}}) {
    BufferHandle h = gpu->createBuffer(c.request);
    EXPECT_EQ(h.size, c.size);
    EXPECT_NE(h.slot, 0u);
    gpu->release(h);
  }
  BufferHandle huge = gpu->createBuffer(gpu->maxBufferSize + 1);
  EXPECT_EQ(huge.slot, 0u);
  EXPECT_EQ(gpu->ensureBuffer(huge, gpu->maxBufferSize + 1), Error::DeviceLimit);
  EXPECT_EQ(gpu->sync(), Error::Ok);  // nothing reached WebGPU
}

TEST_F(Recorder, GatedDispatchesRunOnlyWhileTheirFlagsAreClear) {
  ASSERT_EQ(ensureGateBuffers(*gpu), Error::Ok);
  a = gpu->createBuffer(16);  // flags: [done, gateA, gateB, 0]
  b = gpu->createBuffer(16);  // counters of groups that ran: [ungated, gateA, gateB]
  c = gpu->createBuffer(16);
  const float flags[4] = {0.0f, 1.0f, 0.0f, 0.0f};
  gpu->upload(a.slot, flags, sizeof flags);
  gpu->clearBuffer(b);
  gpu->clearBuffer(c);

  enterGatedMode(*gpu, a, 0);
  auto countInto = [&](const BufferHandle& target, uint32_t groups, uint32_t gate) {
    gpu->gateIndex = gate;
    const KernelBinding binding{2, target.slot, 0, 16};
    gpu->dispatch(countGroups, groups, 0, 1, &binding, 1);
  };
  // The gate runs first: it reads every slot of the batch, which the flush writes
  // before the submission, so it sees the dispatches recorded after it.
  recordGate(*gpu);
  countInto(b, 3, kNoGate);
  countInto(c, 2, 1);  // flag 1 is set: skipped
  countInto(b, 5, 2);  // flag 2 is clear: runs
  ASSERT_EQ(gpu->hostSlots.size(), 3u);
  EXPECT_EQ(gpu->hostSlots[0].y, 1u);  // a zero count is stored as 1
  EXPECT_EQ(gpu->hostSlots[1].flag, 1u);
  gpu->flush();  // writes the slots of the batch, then submits
  gpu->gated = false;
  uint32_t counts[4];
  uint32_t skipped[4];
  gpu->readBack(b.slot, 0, counts, sizeof counts);
  gpu->readBack(c.slot, 0, skipped, sizeof skipped);
  ASSERT_EQ(gpu->sync(), Error::Ok);
  EXPECT_EQ(counts[0], 8u);
  EXPECT_EQ(skipped[0], 0u);
}

// Callers switch gated mode off around dispatches of their own (the gate, the
// climb's bookkeeping); a flush at such a moment (a long recording's wait, a full
// arena) still uploads the batch's slots with the work that reads them.
TEST_F(Recorder, SlotsGoUpWithAFlushWhileGatedModeIsOff) {
  ASSERT_EQ(ensureGateBuffers(*gpu), Error::Ok);
  // No slot of an earlier test to fall back on (written at once: nothing is pending).
  const std::vector<GatedSlot> zeros(kMaxGatedSlots, GatedSlot{0, 0, 0, 0});
  gpu->upload(gpu->baseSlots.slot, zeros.data(), zeros.size() * sizeof(GatedSlot));
  a = gpu->createBuffer(16);
  b = gpu->createBuffer(16);
  gpu->clearBuffer(a);
  gpu->clearBuffer(b);
  enterGatedMode(*gpu, a, 0);
  recordGate(*gpu);
  const KernelBinding binding{2, b.slot, 0, 16};
  gpu->dispatch(countGroups, 3, 1, 1, &binding, 1);
  gpu->dispatch(countGroups, 4, 1, 1, &binding, 1);
  gpu->gated = false;
  gpu->waitForDevice();
  uint32_t counts[4];
  gpu->readBack(b.slot, 0, counts, sizeof counts);
  ASSERT_EQ(gpu->sync(), Error::Ok);
  EXPECT_EQ(counts[0], 7u);
}

TEST_F(Recorder, DoneFlagStopsEveryGatedDispatch) {
  ASSERT_EQ(ensureGateBuffers(*gpu), Error::Ok);
  a = gpu->createBuffer(16);
  b = gpu->createBuffer(16);
  const float flags[4] = {1.0f, 0.0f, 0.0f, 0.0f};
  gpu->upload(a.slot, flags, sizeof flags);
  gpu->clearBuffer(b);
  enterGatedMode(*gpu, a, 0);
  recordGate(*gpu);
  const KernelBinding binding{2, b.slot, 0, 16};
  gpu->dispatch(countGroups, 4, 1, 1, &binding, 1);
  gpu->flush();
  gpu->gated = false;
  uint32_t counts[4];
  gpu->readBack(b.slot, 0, counts, sizeof counts);
  ASSERT_EQ(gpu->sync(), Error::Ok);
  EXPECT_EQ(counts[0], 0u);
}

TEST_F(Recorder, EachBatchRunsWithItsOwnSlots) {
  // Batches reset only the slot counts; the host list is not emptied between them.
  ASSERT_EQ(ensureGateBuffers(*gpu), Error::Ok);
  a = gpu->createBuffer(16);
  const float flags[4] = {0, 0, 0, 0};
  gpu->upload(a.slot, flags, sizeof flags);
  gpu->gateFlags = a;
  gpu->doneFlagIndex = 0;
  gpu->gateIndex = kNoGate;
  for (uint32_t groups : {3u, 5u, 2u}) {
    BufferHandle hits = gpu->createBuffer(16);
    gpu->clearBuffer(hits);
    gpu->slotsUsed = gpu->slotsUploaded = 0;
    gpu->gated = true;
    recordGate(*gpu);
    const KernelBinding binding{2, hits.slot, 0, 16};
    gpu->dispatch(countGroups, groups, 1, 1, &binding, 1);
    gpu->flush();
    gpu->gated = false;
    uint32_t counts[4];
    gpu->readBack(hits.slot, 0, counts, sizeof counts);
    ASSERT_EQ(gpu->sync(), Error::Ok);
    EXPECT_EQ(counts[0], groups);
    gpu->release(hits);
  }
}

TEST_F(Recorder, GatedModeWithoutItsBuffersIsRefused) {
  Gpu other;  // a recorder whose gate buffers were never made
  other.device = aligner->device;
  other.uniforms = gpu->uniforms;
  other.uploads = gpu->uploads;
  other.maxBufferSize = gpu->maxBufferSize;
  other.errorMarkAtSync = gpu->errorMarkAtSync;
  other.gated = true;
  other.dispatch(countGroups, 1, 1, 1, nullptr, 0);
  recordGate(other);
  EXPECT_EQ(other.sync(), Error::GpuError);
}

TEST_F(Recorder, EmptyReadBackIsDeliveredAtOnce) {
  a = gpu->createBuffer(16);
  uint8_t untouched = 0xAB;
  gpu->readBack(a.slot, 0, &untouched, 0);
  EXPECT_EQ(gpu->sync(), Error::Ok);
  EXPECT_EQ(untouched, 0xAB);
}

// The last slot is a slot like any other; a dispatch beyond it is recorded
// directly and counted as an overflow.
TEST_F(Recorder, DispatchBeyondTheSlotLimitIsDirect) {
  ASSERT_EQ(ensureGateBuffers(*gpu), Error::Ok);
  b = gpu->createBuffer(16);
  gpu->clearBuffer(b);
  gpu->clearBuffer(gpu->liveArguments);  // the gated dispatch runs no workgroup
  gpu->hostSlots.clear();
  gpu->slotsUsed = kMaxGatedSlots - 1;  // as if the batch had used every slot but one
  gpu->slotsUploaded = kMaxGatedSlots - 1;
  gpu->slotsOverflowed = 0;
  gpu->gated = true;
  const KernelBinding binding{2, b.slot, 0, 16};
  gpu->dispatch(countGroups, 3, 1, 1, &binding, 1);
  EXPECT_EQ(gpu->slotsUsed, kMaxGatedSlots);
  EXPECT_EQ(gpu->slotsOverflowed, 0u) << "the last slot fits";
  gpu->slotsUploaded = kMaxGatedSlots;
  gpu->hostSlots.clear();
  gpu->dispatch(countGroups, 2, 1, 1, &binding, 1);
  EXPECT_EQ(gpu->slotsUsed, kMaxGatedSlots);
  EXPECT_EQ(gpu->slotsOverflowed, 1u);
  EXPECT_TRUE(gpu->hostSlots.empty());
  gpu->gated = false;
  uint32_t counts[4];
  gpu->readBack(b.slot, 0, counts, sizeof counts);
  ASSERT_EQ(gpu->sync(), Error::Ok);
  EXPECT_EQ(counts[0], 2u);
}

TEST_F(Recorder, CountsCountAndZero) {
  PmAligner* handle = test::sharedHandle();
  uint32_t counts[4];
  pm_gpu_counts(handle, counts);
  a = gpu->createBuffer(16);
  b = gpu->createBuffer(16);
  dispatchAffine(a, 0, b, 0, AffineUniform{1, 0, 1, 0});
  float out[4];
  gpu->readBack(a.slot, 0, out, 16);
  ASSERT_EQ(gpu->sync(), Error::Ok);
  pm_gpu_counts(handle, counts);
  EXPECT_EQ(counts[0], 1u);  // dispatches
  EXPECT_GE(counts[1], 1u);  // flushes
  EXPECT_EQ(counts[2], 1u);  // read-backs
  EXPECT_EQ(counts[3], 1u);  // syncs
  pm_gpu_counts(handle, counts);
  EXPECT_EQ(counts[0] + counts[1] + counts[2] + counts[3], 0u);
}

TEST_F(Recorder, PipelinesAreCachedByLabelAndModulesBySource) {
  const size_t modules = aligner->device->moduleCache.size();
  const size_t pipelines = aligner->device->pipelines.size();
  uint32_t again;
  ASSERT_EQ(gpu->pipeline("test/affine", kAffineKernel, "affine", again), Error::Ok);
  EXPECT_EQ(again, affine);
  EXPECT_EQ(aligner->device->pipelines.size(), pipelines);
  // Two entries of one source share one module.
  std::string source = std::string(kAffineKernel) + "\n// another text\n";
  uint32_t first, second;
  ASSERT_EQ(gpu->pipeline("test/other_affine", source, "affine", first), Error::Ok);
  ASSERT_EQ(gpu->pipeline("test/other_scale", source, "scale", second), Error::Ok);
  EXPECT_EQ(aligner->device->moduleCache.size(), modules + 1);
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace pm
