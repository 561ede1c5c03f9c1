// Creating and destroying aligners, the facts they report, error texts, the shader
// check with its diagnostic lines, and profiling.
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/diagnostics.h"
#include "core/exports.h"
#include "core/platform.h"
#include "gpu/device.h"
#include "gpu/profile.h"
#include "support/device.h"
#include "support/live_objects.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of heap bytes in use (its allocator replaces malloc).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace pm {
namespace {

// pm_create_error takes no handle, so the text belongs to the process; the returned count sizes
// the string, so no terminator is needed.
std::string createErrorText() {
  char text[600];
  uint64_t n = pm_create_error(text, sizeof text);
  return std::string(text, n);
}

TEST(Lifecycle, CreatesOnTheRealDeviceAndReportsFixedFacts) {
  // The shared handle was created, so the create-error text must be empty.
  PmAligner* handle = test::sharedHandle();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(createErrorText(), "");
  char text[300];
  // pm_adapter returns the number of bytes written into text.
  uint64_t n = pm_adapter(handle, text, sizeof text);
  ASSERT_GT(n, 0u);
  EXPECT_NE(std::string(text, n).find(", backend 6)"), std::string::npos) << std::string(text, n);
  // Capacity 3 yields exactly 3, so the count is capped at the capacity rather than reporting the
  // full length.
  EXPECT_EQ(pm_adapter(handle, text, 3), 3u);
  EXPECT_STREQ(pm_version(), "0.1.4");
  // Two calls return the same pointer, so the version text is stored once rather than built per
  // call.
  EXPECT_EQ(pm_version(), pm_version());
  // Prefilled with 9 so that a zero in the fourth entry proves the call wrote it.
  uint32_t sizes[4] = {9, 9, 9, 9};
  pm_result_sizes(sizes);
  EXPECT_EQ(sizes[0], 88u);
  EXPECT_EQ(sizes[1], 96u);
  EXPECT_EQ(sizes[2], 616u);
  EXPECT_EQ(sizes[3], 0u);
  // The limits the rest of the library plans with are read from the device.
  const GpuDevice& device = *test::sharedAligner().device;
  // 1 << 27 is 134,217,728 bytes.
  EXPECT_GE(device.maxStorageBufferBindingSize, 1u << 27);
  EXPECT_GE(device.maxComputeWorkgroupStorageSize, 16384u);
  EXPECT_GE(device.maxStorageBuffersPerShaderStage, 8u);
}

TEST(Lifecycle, FailedCreationsSayWhy) {
  struct Case {
    std::string path;
    std::string text;
  };
  // A build directory whose library lacks the expected symbols, as the MissingSymbol texts show.
  const std::string fake = std::string(test::buildDir()) + "/fake-webgpu";
  // A missing folder and a missing file both fail as FileNotFound; the last path holds bytes that
  // are not valid UTF-8.
  const Case cases[] = {
      {"/nonexistent/folder", "GPU init failed: FileNotFound"},
      {"/nonexistent/libwgpu_native.so", "GPU init failed: FileNotFound"},
      {fake, "GPU init failed: MissingSymbol"},
      {fake + "/libwgpu_native.so", "GPU init failed: MissingSymbol"},
      {"/tmp/\xff\xfe", "GPU init failed: InvalidUtf8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pm_create(c.path.c_str()), nullptr) << c.path;
    EXPECT_EQ(createErrorText(), c.text) << c.path;
  }
  EXPECT_EQ(pm_create(nullptr), nullptr);
  // Reading does not empty the text; a small capacity takes a prefix.
  char text[8];
  // Capacity 0 writes nothing and returns 0; capacity 8 returns 8, the text's first 8 bytes, and
  // the text is still there to read again.
  EXPECT_EQ(pm_create_error(text, 0), 0u);
  EXPECT_EQ(pm_create_error(text, sizeof text), sizeof text);
  EXPECT_EQ(std::string(text, sizeof text), "GPU init");
  // Destroying a null handle must do nothing.
  pm_destroy(nullptr);
}

TEST(Lifecycle, LibraryPathRule) {
  struct Case {
    const char* argument;
    const char* path;
  };
  // An argument ending in the library file name is used as is; anything else counts as a directory
  // and gets that name appended, with a separator added only when none ends it. Empty means the
  // bare name. The match is case-sensitive, so the upper-case path counts as a directory.
  const Case cases[] = {
      {"libwgpu_native.so", "libwgpu_native.so"},
      {"/opt/x/libwgpu_native.so", "/opt/x/libwgpu_native.so"},
      {"/opt/x", "/opt/x/libwgpu_native.so"},
      {"/opt/x/", "/opt/x/libwgpu_native.so"},
      {"C:\\gpu\\", "C:\\gpu\\libwgpu_native.so"},
      {"", "libwgpu_native.so"},
      {"/opt/LIBWGPU_NATIVE.SO", "/opt/LIBWGPU_NATIVE.SO/libwgpu_native.so"},
  };
  for (const Case& c : cases) EXPECT_EQ(webGpuLibraryPath(c.argument), c.path) << c.argument;
}

TEST(Lifecycle, ManyAlignersInARow) {
  // Every tenth pass (i = 0, 10, 20, 30, 40) leaves an unreleased buffer with a clear and a
  // read-back recorded.
  for (int i = 0; i < 50; ++i) {
    PmAligner* handle = test::createHandle();
    ASSERT_NE(handle, nullptr) << i;
    if (i % 10 == 0) {
      // Leave work behind: teardown must cope with recorded, unsubmitted commands.
      Gpu& gpu = alignerOf(handle)->gpu;
      BufferHandle buffer = gpu.createBuffer(1024);
      gpu.clearBuffer(buffer);
      float out[4];
      gpu.readBack(buffer.slot, 0, out, sizeof out);
    }
    pm_destroy(handle);
  }
}

TEST(Errors, TextIsHandedOutOnce) {
  PmAligner* handle = test::sharedHandle();
  Aligner& aligner = *alignerOf(handle);
  (void)test::takeError(handle);
  EXPECT_EQ(test::takeError(handle), "");
  // Stores "set_ffd: BadControlPoints"; nine bytes of room give only the call name and separator.
  recordError(aligner, "set_ffd", Error::BadControlPoints);
  char text[9];
  EXPECT_EQ(pm_error(handle, text, sizeof text), sizeof text);
  EXPECT_EQ(std::string(text, sizeof text), "set_ffd: ");
  // A partial read still consumes the whole text.
  EXPECT_EQ(test::takeError(handle), "");  // the rest is gone
  // An export's text comes before a pending WebGPU text, which follows on the next call.
  aligner.device->pendingError.keepFirst("webgpu says no");
  recordError(aligner, "score", Error::NoImages);
  EXPECT_EQ(test::takeError(handle), "score: NoImages");
  EXPECT_EQ(test::takeError(handle), "webgpu says no");
  EXPECT_EQ(test::takeError(handle), "");
  // A null handle yields 0 bytes.
  EXPECT_EQ(pm_error(nullptr, text, sizeof text), 0u);
}

TEST(Errors, EveryCodeHasItsName) {
  EXPECT_EQ(errorName(Error::NoAdapter), "NoAdapter");
  EXPECT_EQ(errorName(Error::PosGiftStructureChangedSinceDetect),
            "PosGiftStructureChangedSinceDetect");
  EXPECT_EQ(errorName(Error(9999)), "Unknown");
  // Every named code in 1..255 must be one word, since texts take the form call: Name; codes
  // outside the table, such as 9999, map to Unknown.
  for (int code = 1; code < 256; ++code) {
    std::string_view name = errorName(Error(code));
    if (name != "Unknown") {
      EXPECT_EQ(name.find(' '), std::string_view::npos);
    }
  }
}

// Doubles each float; the arrayLength guard keeps the last 64-wide workgroup from writing past a
// buffer whose length is not a multiple of 64.
constexpr const char* kValidKernel =
    "@group(0) @binding(0) var<storage, read_write> v: array<f32>;\n"
    "@compute @workgroup_size(64) fn twice(@builtin(global_invocation_id) g: vec3<u32>) {\n"
    "  if (g.x < arrayLength(&v)) { v[g.x] = 2.0 * v[g.x]; }\n"
    "}\n";

int32_t compile(PmAligner* handle, std::string_view source, std::string_view entry, char* buffer,
                uint64_t capacity) {
  // Explicit lengths mean neither source nor entry needs a terminator; it returns 0 on success
  // and, as the tests show, a positive message length on failure.
  return pm_compile_wgsl(handle, source.data(), source.size(), entry.data(), entry.size(), buffer,
                         capacity);
}

TEST(ShaderCheck, ValidAndInvalidWgsl) {
  PmAligner* handle = test::sharedHandle();
  Aligner& aligner = *alignerOf(handle);
  char text[512];
  // Cleared so the empty check below sees only what the failing compile leaves.
  aligner.device->pendingError.clear();
  EXPECT_EQ(compile(handle, kValidKernel, "twice", text, sizeof text), 0);

  ::testing::internal::CaptureStderr();
  // Standard error is captured so the diagnostic line can be checked and kept out of the test
  // output.
  const int32_t n = compile(handle, "fn broken( {", "main", text, sizeof text);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  ASSERT_GE(n, 1);
  // More than 6 bytes means the text carries WebGPU's own message, not just a short code name.
  EXPECT_GT(n, 6) << "expected WebGPU's own message, got " << std::string(text, n);
  EXPECT_EQ(lines.rfind("error: pipeline main: ", 0), 0u) << lines;
  // A check reports through its return value and standard error only, leaving nothing for
  // pm_error.
  EXPECT_TRUE(aligner.device->pendingError.empty());
  EXPECT_TRUE(aligner.lastError.empty());

  // A missing entry point fails too; capacity 0 still reports at least 1.
  EXPECT_EQ(compile(handle, kValidKernel, "absent", text, 0), 1);
  // A null source with length 5 must fail with a positive count.
  EXPECT_EQ(pm_compile_wgsl(handle, nullptr, 5, "main", 4, text, sizeof text) > 0, true);
  // A later pipeline build is not affected by the failed ones.
  EXPECT_EQ(compile(handle, kValidKernel, "twice", text, sizeof text), 0);
}

// Bytes of heap in use by the whole process.
uint64_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer its allocator replaces malloc, so mallinfo2 would not see the heap.
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  // uordblks counts bytes handed out from the arenas, and hblkhd counts bytes in mmap'd blocks,
  // which large allocations use.
  return info.uordblks + info.hblkhd;
#endif
}

// A check builds a pipeline and keeps nothing of it: no pipeline, no module, no
// WebGPU object and no memory, whether the source is new, repeated or invalid.
TEST(ShaderCheck, KeepsNothingPerCheck) {
  PmAligner* handle = test::sharedHandle();
  const GpuDevice& device = *alignerOf(handle)->device;
  ::testing::internal::CaptureStderr();
  // Each i yields a distinct source, so no module can be reused across values of i.
  auto source = [](int i) {
    return "@group(0) @binding(0) var<storage, read_write> v: array<f32>;\n"
           "@compute @workgroup_size(64) fn main(@builtin(global_invocation_id) g: vec3<u32>) {\n"
           "  if (g.x < arrayLength(&v)) { v[g.x] = " + std::to_string(i) + ".0 * v[g.x]; }\n}\n";
  };
  auto checkAll = [&](int first, int count) {
    char text[256];
    for (int i = first; i < first + count; ++i) {
      const std::string fresh = source(i), broken = "fn broken" + std::to_string(i) + "( {";
      // Each round makes four checks: a repeated source, a fresh one, a missing entry point and
      // invalid WGSL.
      EXPECT_EQ(compile(handle, source(0), "main", text, sizeof text), 0);
      EXPECT_EQ(compile(handle, fresh, "main", text, sizeof text), 0);
      EXPECT_GT(compile(handle, fresh, "absent", text, sizeof text), 0);
      EXPECT_GT(compile(handle, broken, "main", text, sizeof text), 0);
    }
  };
  // The warm-up pays for what is allocated once per process, so the baselines below exclude it.
  checkAll(1000, 5);  // whatever is made once per process
  const size_t pipelines = device.pipelines.size(), modules = device.moduleCache.size();
  const test::LiveCounts objects = test::liveObjects();
  const uint64_t heap = heapInUse();
  // The heap bound below is 40 * 4 * 8192 = 1,310,720 bytes, 8192 per compile across the 160
  // compiles.
  constexpr int kChecks = 40;
  checkAll(0, kChecks);
  // Clamped at zero, since the heap may shrink between the two readings.
  const uint64_t grown = heapInUse() - std::min(heap, heapInUse());
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(device.pipelines.size(), pipelines);
  EXPECT_EQ(device.moduleCache.size(), modules);
  // The live WebGPU object counts must match, so each check released everything it created.
  EXPECT_EQ(test::liveObjects(), objects);
  // Each kept pipeline held some 280 KB of the implementation's memory.
  EXPECT_LT(grown, uint64_t(kChecks) * 4 * 8192) << grown << " bytes for " << 4 * kChecks << " checks";
}

// A source the library already built is checked with its cached module, which
// stays cached.
TEST(ShaderCheck, UsesAndKeepsACachedModule) {
  Aligner& aligner = test::sharedAligner();
  uint32_t id;
  // Building through the library puts the module in moduleCache; the check below, with identical
  // source, must find it and leave the count unchanged.
  ASSERT_EQ(aligner.gpu.pipeline("test/twice_cached", kValidKernel, "twice", id), Error::Ok);
  const size_t modules = aligner.device->moduleCache.size();
  char text[64];
  EXPECT_EQ(compile(test::sharedHandle(), kValidKernel, "twice", text, sizeof text), 0);
  EXPECT_EQ(aligner.device->moduleCache.size(), modules);
  // The library's own pipeline still works.
  BufferHandle buffer = aligner.gpu.createBuffer(256);
  // 256 bytes hold 64 floats, exactly one workgroup of 64.
  aligner.gpu.dispatch(id, {1, 1, 1}, {{0, buffer.slot, 0, 0}});
  EXPECT_EQ(aligner.gpu.sync(), Error::Ok);
  aligner.gpu.release(buffer);
}

// WGSL nested this deep makes WebGPU quote the whole source line in its message.
std::string deeplyNestedSource(int depth) {
  // Depth 3, for example, gives "var x = (((1)));".
  return "@compute @workgroup_size(1) fn main() { var x = " + std::string(depth, '(') + "1" +
         std::string(depth, ')') + "; }\n";
}

TEST(ShaderCheck, LongMessagesAreCutOnStandardErrorAndKeptForTheHost) {
  // The line keeps the start of the message and says how long it was.
  const std::string longMessage = "start " + std::string(100000, 'x');
  // The message is 6 + 100000 = 100006 bytes, the count the suffix reports.
  const std::string line = diagnosticLine(longMessage, false);
  EXPECT_LT(line.size(), 600u);
  EXPECT_EQ(line.rfind("error: start xxx", 0), 0u);
  // The suffix fills the line's last 31 bytes.
  EXPECT_EQ(line.substr(line.size() - 31), "[... cut: 100006 bytes in all]\n");
  // A cut never splits a UTF-8 character.
  std::string accents;
  while (accents.size() < 2000) accents += "\xC3\xA9";
  // The leading dot moves the two-byte characters to odd offsets, so the number of bytes kept
  // after "error: ." must be even for the cut to fall between characters.
  const std::string cut = diagnosticLine("." + accents, false);
  const size_t kept = cut.find(" [... cut");
  ASSERT_NE(kept, std::string::npos);
  EXPECT_EQ((kept - std::string("error: .").size()) % 2, 0u);
  // Short text passes unchanged between the prefix and a newline.
  EXPECT_EQ(diagnosticLine("short", false), "error: short\n");

  PmAligner* handle = test::sharedHandle();
  const std::string nested = deeplyNestedSource(3000);
  char text[4096];
  ::testing::internal::CaptureStderr();
  // 3000 levels of nesting make WebGPU's message exceed 1000 bytes.
  const int32_t n = compile(handle, nested, "main", text, sizeof text);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  ASSERT_GT(n, 1000) << std::string(text, std::max(n, 0));
  const std::string message(text, n);
  EXPECT_NE(message.find("recursive depth"), std::string::npos) << message.substr(0, 200);
  // On standard error the same message is cut below 700 bytes, yet its first 100 bytes still
  // follow the prefix.
  EXPECT_LT(lines.size(), 700u) << lines.size();
  EXPECT_NE(lines.find("error: pipeline main: " + message.substr(0, 100)), std::string::npos);

  // Inside an export the same message waits for pm_error after the export's text.
  (void)test::takeError(handle);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(runExport(handle, "score", [&](Aligner& a) {
              // The same source fails inside an export, so the export returns -1.
              const uint32_t id = kernelPipeline(a.gpu, "test/nested", "nested.wgsl", nested, "main");
              a.gpu.dispatch(id, {1, 1, 1}, {});
              return a.gpu.sync();
            }),
            -1);
  const std::string exportLines = ::testing::internal::GetCapturedStderr();
  EXPECT_LT(exportLines.size(), 800u);
  // The export's own text comes first; the WebGPU message follows, kept to its first 1024 bytes
  // for the host, far more than the cut line.
  EXPECT_EQ(test::takeError(handle), "score: PipelineFailed");
  const std::string webgpu = test::takeError(handle);
  EXPECT_EQ(webgpu.size(), 1024u);
  EXPECT_EQ(webgpu, message.substr(0, 1024));
}

TEST(ShaderCheck, KernelErrorLineNamesModuleAndEntry) {
  ::testing::internal::CaptureStderr();
  // Writes one line naming the module, the entry point and the error.
  logKernelError("smi.wgsl", "tile_moments", Error::PipelineFailed);
  const std::string line = ::testing::internal::GetCapturedStderr();
  // Colour depends on the terminal and the environment; the text does not.
  const std::string plain = diagnosticLine("smi.wgsl tile_moments: PipelineFailed", false);
  const std::string coloured = diagnosticLine("smi.wgsl tile_moments: PipelineFailed", true);
  // Either form passes, since colour depends on the process environment and terminal.
  EXPECT_TRUE(line == plain || line == coloured) << line;
  EXPECT_EQ(plain, "error: smi.wgsl tile_moments: PipelineFailed\n");
  EXPECT_EQ(coloured,
            "\x1b[31m\x1b[1merror\x1b[0m\x1b[2m\x1b[1m: \x1b[0msmi.wgsl tile_moments: "
            "PipelineFailed\n");
}

// Run in a child process with a chosen environment (colour is decided once per
// process): writes one kernel-error line.
TEST(ColourProbe, WriteLine) {
  // Skipped in normal runs; probeLine sets the variable when it runs this binary as a child.
  if (!std::getenv("PELMOR_COLOUR_PROBE")) GTEST_SKIP() << "only run as a child process";
  logKernelError("probe.wgsl", "main", Error::PipelineFailed);
}

std::string probeLine(const std::string& environment) {
  // env -i empties the child's environment except for what is listed; /proc/<pid>/exe reruns this
  // same binary, filtered to the probe.
  const std::string command = "env -i PELMOR_COLOUR_PROBE=1 " + environment +
                              " /proc/" + std::to_string(getpid()) +
                              "/exe --gtest_filter=ColourProbe.WriteLine 2>&1 >/dev/null";
  // Order matters: 2>&1 first sends standard error to the pipe, then >/dev/null drops standard
  // output, so only the error line is read.
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  std::string output;
  char chunk[256];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  pclose(pipe);
  return output;
}

TEST(ShaderCheck, ColourFollowsTheEnvironment) {
  const std::string plain = diagnosticLine("probe.wgsl main: PipelineFailed", false);
  const std::string coloured = diagnosticLine("probe.wgsl main: PipelineFailed", true);
  struct Case {
    const char* environment;
    bool colour;
  };
  // Standard error is a pipe here, so only CLICOLOR_FORCE turns colour on.
  const Case cases[] = {
      {"", false},
      {"CLICOLOR_FORCE=1", true},
      {"clicolor_force=", true},
      {"CLICOLOR_FORCE=1 NO_COLOR=", false},
      {"CLICOLOR_FORCE=1 No_Color=0", false},
  };
  // Names match in any case, and an empty value still counts; a NO_COLOR in any case and with any
  // value turns colour off even when forced.
  for (const Case& c : cases) {
    EXPECT_EQ(probeLine(c.environment), c.colour ? coloured : plain) << c.environment;
  }
}

TEST(ShaderCheck, ColourVariablesAreFoundInAnyCase) {
  // Set under a mixed-case name with an empty value; the upper-case lookup must find it, and must
  // stop finding it after unsetenv.
  setenv("pelmor_Test_Variable", "", 1);
  EXPECT_TRUE(platform::environmentHasVariable("PELMOR_TEST_VARIABLE"));
  unsetenv("pelmor_Test_Variable");
  EXPECT_FALSE(platform::environmentHasVariable("PELMOR_TEST_VARIABLE"));
}

TEST(Profiling, ReportNamesTheTimedKernels) {
  // A fresh aligner, so enabling profiling and emptying the report leave the shared one alone.
  PmAligner* handle = test::createHandle();
  ASSERT_NE(handle, nullptr);
  Aligner& aligner = *alignerOf(handle);
  char text[4096];
  if (!aligner.device->timestampsSupported) {
    // Without timestamp support, enabling returns 0 while disabling returns 1.
    EXPECT_EQ(pm_profile(handle, 1), 0);
    EXPECT_EQ(pm_profile(handle, 0), 1);
    pm_destroy(handle);
    GTEST_SKIP() << "no timestamp queries on this device";
  }
  EXPECT_EQ(pm_profile(handle, 1), 1);
  Gpu& gpu = aligner.gpu;
  uint32_t id;
  ASSERT_EQ(gpu.pipeline("test/twice", kValidKernel, "twice", id), Error::Ok);
  // 1 << 20 bytes hold 262,144 floats; 1024 workgroups of 64 touch the first 65,536, three times
  // over, for a count of 3.
  BufferHandle buffer = gpu.createBuffer(1 << 20);
  for (int i = 0; i < 3; ++i) {
    gpu.dispatch(id, {1024, 1, 1}, {{0, buffer.slot, 0, 0}});
  }
  ASSERT_EQ(gpu.sync(), Error::Ok);
  uint64_t n = pm_profile_report(handle, text, sizeof text);
  std::string report(text, n);
  EXPECT_NE(report.find(" dispatches  total\n"), std::string::npos) << report;
  EXPECT_NE(report.find("      3  test/twice\n"), std::string::npos) << report;
  // The report emptied the profile.
  n = pm_profile_report(handle, text, sizeof text);
  EXPECT_EQ(std::string(text, n), "    0.000 ms      0 dispatches  total\n");
  // Once profiling is off, later dispatches go unrecorded, so the report stays empty.
  EXPECT_EQ(pm_profile(handle, 0), 1);
  gpu.dispatch(id, {1, 1, 1}, {{0, buffer.slot, 0, 0}});
  ASSERT_EQ(gpu.sync(), Error::Ok);
  n = pm_profile_report(handle, text, sizeof text);
  EXPECT_EQ(std::string(text, n), "    0.000 ms      0 dispatches  total\n");
  gpu.release(buffer);
  pm_destroy(handle);
}

// Timestamps of work an export flushed without waiting (an image load) survive the
// export's clean-up, and the report waits for them.
TEST(Profiling, ImageLoadIsTimed) {
  PmAligner* handle = test::createHandle();
  ASSERT_NE(handle, nullptr);
  if (pm_profile(handle, 1) != 1) {
    pm_destroy(handle);
    GTEST_SKIP() << "no timestamp queries on this device";
  }
  std::vector<float> pixels(64 * 64);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = float(0.5 + 0.4 * std::sin(0.3 * i));
  // The load flushes its kernels without waiting, and the report is taken right after with no
  // sync, so it must wait for their timestamps.
  ASSERT_EQ(pm_set_image_gray(handle, 0, pixels.data(), 64, 64, 1), 0) << test::takeError(handle);
  char text[8192];
  const std::string report(text, pm_profile_report(handle, text, sizeof text));
  EXPECT_NE(report.find("/f32_to_texel\n"), std::string::npos) << report;
  // Every line names a kernel that ran and took time.
  size_t lines = 0;
  // Splits the report on newlines; every line must show nonzero time.
  for (size_t start = 0; start < report.size();) {
    const size_t end = report.find('\n', start);
    const std::string line = report.substr(start, end - start);
    EXPECT_EQ(line.find("    0.000 ms"), std::string::npos) << line;
    start = end + 1;
    ++lines;
  }
  // More than two lines means the total plus at least two kernels.
  EXPECT_GT(lines, 2u) << report;
  pm_destroy(handle);
}

TEST(Profiling, ReportLayoutAndOrder) {
  Aligner& aligner = test::sharedAligner();
  Gpu& gpu = aligner.gpu;
  uint32_t first, second;
  ASSERT_EQ(gpu.pipeline("test/profile_first", kValidKernel, "twice", first), Error::Ok);
  // The appended WGSL comment makes a distinct source, so the second name gets its own pipeline.
  ASSERT_EQ(gpu.pipeline("test/profile_second", std::string(kValidKernel) + "//2\n", "twice", second),
            Error::Ok);
  // Entries are time, pipeline id and dispatch count; times are in nanoseconds, so 1234567 prints
  // as 1.235 ms and 5e6 as 5.000 ms. Id 9999 was never built, so it prints as "?".
  aligner.device->profile = {{1234567.0, first, 3}, {5e6, second, 1}, {1234567.0, 9999, 2}};
  ProfileReport report = takeProfileReport(gpu);
  // The total is 2 * 1234567 + 5e6 = 7469134 ns, shown as 7.469 ms, over 3 + 1 + 2 = 6 dispatches;
  // rows run from most to least time.
  EXPECT_EQ(report.text,
            "    7.469 ms      6 dispatches  total\n"
            "    5.000 ms      1  test/profile_second\n"
            "    1.235 ms      3  test/profile_first\n"
            "    1.235 ms      2  ?\n");
  // Only whole pieces are written when the room runs out.
  EXPECT_EQ(report.fittingLength(12), 9u);
  // With 12 bytes of room only 9 count, ending where a piece ends; no room counts nothing.
  EXPECT_EQ(report.fittingLength(0), 0u);
  // Taking the report emptied the device's profile.
  EXPECT_TRUE(aligner.device->profile.empty());
}

}  // namespace
}  // namespace pm
