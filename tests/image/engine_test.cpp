// The image module host: structure constants and their splicing into the
// template, pipeline labels, device limits checked before buffers are made, and
// the per-size scratch buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/shaders.h"
#include "gpu/device.h"
#include "image/engine.h"
#include "support/device.h"

namespace pm {
namespace {

// Tests the image engine host. structureConstants derives eight constants from (n_sigma, n_angle,
// n_r), the splice functions write them into the shader template's declarations, and
// Engine::setStructure rebuilds the f32 and f16 sources, labels and desDim from the engine's n_*
// fields. The EngineHost fixture borrows the shared aligner's Gpu, so each test must leave that
// device as it found it; TearDown deinits the engine and syncs so deferred errors land in the test
// that caused them. Later cases check that structures too large for the device's binding limit
// fail before any buffer grows, that pipeline build failures surface at sync, and that scratch
// buffers are cached per image size.
TEST(Structure, ConstantsFollowTheStructure) {
  struct Case {
    uint32_t n_sigma, n_angle, n_r;
    StructureConstants expected;
  };
  const Case cases[] = {
      {4, 6, 3, {4, 6, 3, 12, 216, 54, 9, 3}},  // the template's own values
      {4, 8, 3, {4, 8, 3, 16, 384, 96, 8, 3}},
      {4, 5, 2, {4, 5, 2, 10, 100, 25, 5, 1}},
      {3, 1, 1, {3, 1, 1, 2, 2, 0, 1, 1}},  // fewer than 4 descriptor values
      {1, 7, 1, {1, 7, 1, 14, 98, 24, 8, 3}},
  };
  for (const Case& c : cases) {
    const StructureConstants got = structureConstants(c.n_sigma, c.n_angle, c.n_r);
    const uint32_t* a = &got.N_SIGMA;
    const uint32_t* b = &c.expected.N_SIGMA;
    // Reads both structs as eight consecutive uint32 values starting at N_SIGMA, which relies on
    // StructureConstants holding exactly those eight fields in order; i in the message is that
    // position. In the 4.8.3 case, 384 is 2·8²·3, the descriptor length checked again further
    // down.
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(a[i], b[i]) << c.n_sigma << "." << c.n_angle << "." << c.n_r << " constant " << i;
    }
  }
}

TEST(Structure, DefaultStructureReproducesTheTemplate) {
  const std::string templ = moduleTemplate();
  std::string spliced;
  // Splicing the 4.6.3 constants must give back the template byte for byte, so the template's own
  // declarations must carry exactly the values structureConstants derives for that structure;
  // changing either side breaks this test.
  ASSERT_EQ(spliceStructure(templ, structureConstants(4, 6, 3), spliced), Error::Ok);
  EXPECT_EQ(spliced, templ);
}

TEST(Structure, SplicingReplacesWhatStandsBeforeTheSuffix) {
  const std::string text =
      "const DES_DIM: u32 = 216u; // note\nconst DES_DIM: u32 = 1u;\nconst NN_VEC: u32 = 0x10 + 2u;";
  std::string out;
  // The splice finds the first "const DES_DIM: u32 = " and replaces what stands up to its "u;", so
  // 216 becomes 384 while the trailing comment and the later duplicate declaration are kept.
  ASSERT_EQ(spliceDesDim(text, 384, out), Error::Ok);
  EXPECT_EQ(out,
            "const DES_DIM: u32 = 384u; // note\nconst DES_DIM: u32 = 1u;\nconst NN_VEC: u32 = 0x10 + 2u;")
      << "only the first declaration changes, the comment stays";
  // The same string is passed as input and output, so spliceNnVec must work when both name one
  // object; the whole "0x10 + 2" expression before "u;" is replaced by 96.
  ASSERT_EQ(spliceNnVec(out, 96, out), Error::Ok);
  EXPECT_NE(out.find("const NN_VEC: u32 = 96u;"), std::string::npos);

  // A missing declaration, or one without its "u;", leaves the output alone.
  std::string untouched = "kept";
  // The text has no NQ_KC declaration, so the call returns ShaderConstant and must not write to
  // its output.
  EXPECT_EQ(spliceNqKc(text, 9, untouched), Error::ShaderConstant);
  // Here the prefix is present but the value ends in ";" with no "u;" before it, which
  // spliceConstant also rejects.
  EXPECT_EQ(spliceConstant("const NN_KC: u32 = 3;", "const NN_KC: u32 = ", 3, untouched),
            Error::ShaderConstant);
  EXPECT_EQ(untouched, "kept");
}

TEST(Structure, SourcesCarryTheTexelPrefix) {
  // With true, dot4q is a one-line wrapper over the dot4U8Packed builtin; the prefix functions put
  // the Texel alias before it (and for f16 the enable directive ahead of that) and the body after
  // it.
  const std::string packed = dot4qText(true);
  EXPECT_EQ(packed, "fn dot4q(a: u32, b: u32) -> u32 { return dot4U8Packed(a, b); }\n");
  EXPECT_EQ(prefixTexelF32(packed, "BODY"), "alias Texel = f32;\n" + packed + "BODY");
  EXPECT_EQ(prefixTexelF16(packed, "BODY"), "enable f16;\nalias Texel = f16;\n" + packed + "BODY");
  const std::string fallback = dot4qText(false);
  // The variant without the builtin is a four-line function rather than the one-line wrapper.
  EXPECT_EQ(std::count(fallback.begin(), fallback.end(), '\n'), 4);
}

// An Engine on the shared recorder, released after each test.
class EngineHost : public ::testing::Test {
 protected:
  // The Gpu is borrowed from the shared aligner, not owned by the fixture, so tests must restore
  // any device flag they change.
  void SetUp() override { gpu = &test::sharedAligner().gpu; }
  void TearDown() override {
    // Releases the engine's buffers and then syncs, so a device error raised by the test is
    // reported in that test rather than a later one.
    engine.deinit();
    EXPECT_EQ(gpu->sync(), Error::Ok);
  }
  Gpu* gpu = nullptr;
  Engine engine;
};

TEST_F(EngineHost, LabelsCarryPrecisionAndStructure) {
  // Passing true requests half precision; the test asserts it was granted, since every gls16 label
  // below depends on it.
  ASSERT_EQ(engine.init(*gpu, true), Error::Ok);
  ASSERT_TRUE(engine.half);
  struct Case {
    uint32_t n_sigma, n_angle, n_r;
    const char* entry;
    bool forceF32;
    const char* label;
  };
  const Case cases[] = {
      {4, 6, 3, "gauss_h", false, "gls16/4.6.3/gauss_h"},
      {4, 6, 3, "clahe_apply", false, "gls16/4.6.3/clahe_apply"},
      {4, 6, 3, "gauss_h", true, "gls32/4.6.3/gauss_h"},
      {5, 8, 2, "paste_rect", false, "gls16/5.8.2/paste_rect"},
      {12, 5, 4, "texel_to_f32", true, "gls32/12.5.4/texel_to_f32"},
  };
  for (const Case& c : cases) {
    // Setting the n_* fields alone changes nothing; setStructure re-derives the constants and
    // re-splices both sources, which glsLabel and desDim then reflect.
    engine.n_sigma = c.n_sigma;
    engine.n_angle = c.n_angle;
    engine.n_r = c.n_r;
    ASSERT_EQ(engine.setStructure(), Error::Ok);
    // The label is the precision tag, then n_sigma.n_angle.n_r, then the entry; forceF32 gives
    // gls32 even on a half engine, as in the third case.
    EXPECT_EQ(glsLabel(engine, c.entry, c.forceF32), c.label);
    const StructureConstants k = structureConstants(c.n_sigma, c.n_angle, c.n_r);
    EXPECT_EQ(engine.desDim, k.DES_DIM);
    // The f16 build only when not forced, and both hold the spliced values.
    EXPECT_EQ(engine.source(c.forceF32).starts_with("enable f16;"), !c.forceF32);
    EXPECT_NE(engine.sourceF16.find("const DES_DIM: u32 = " + std::to_string(k.DES_DIM) + "u;"),
              std::string::npos);
    EXPECT_NE(engine.sourceF32.find("const N_TAN: u32 = " + std::to_string(k.N_TAN) + "u;"),
              std::string::npos);
  }
}

TEST_F(EngineHost, HalfIsOnlyTakenWhenTheDeviceOffersIt) {
  // Saves the shared device's flag and restores it before the first assertion, because a failing
  // ASSERT returns early and would leave shaderF16 off for every later test.
  const bool offered = gpu->shaderF16;
  gpu->shaderF16 = false;
  const Error error = engine.init(*gpu, true);
  gpu->shaderF16 = offered;
  ASSERT_EQ(error, Error::Ok);
  // The engine falls back to f32 although half was requested, so labels use gls32 and a texel
  // takes 4 bytes.
  EXPECT_FALSE(engine.half);
  EXPECT_EQ(glsLabel(engine, "gauss_v", false), "gls32/4.6.3/gauss_v");
  EXPECT_EQ(engine.texelBytes(), 4u);
}

TEST_F(EngineHost, MissingDeclarationKeepsThePreviousSources) {
  ASSERT_EQ(engine.init(*gpu, false), Error::Ok);
  const std::string f32 = engine.sourceF32, f16 = engine.sourceF16;
  std::string broken = moduleTemplate();
  const std::string declaration = "const NN_KC: u32 = ";
  // Deleting only the NN_KC prefix leaves its value in the text but unfindable, so the splice
  // fails on that constant.
  broken.erase(broken.find(declaration), declaration.size());
  engine.n_angle = 8;
  // n_angle 8 would change the constants, but the failed setStructure must keep the previous
  // sources and the desDim of 216 from the 4.6.3 structure.
  EXPECT_EQ(engine.setStructure(broken), Error::ShaderConstant);
  EXPECT_EQ(engine.sourceF32, f32);
  EXPECT_EQ(engine.sourceF16, f16);
  EXPECT_EQ(engine.desDim, 216u);
}

TEST_F(EngineHost, StructuresBeyondTheBindingLimitFailBeforeAnyBuffer) {
  ASSERT_EQ(engine.init(*gpu, false), Error::Ok);
  EXPECT_EQ(engine.des.slot, 0u) << "descriptor buffers wait for the first detection";
  ASSERT_EQ(allocDescriptorBuffers(engine), Error::Ok);
  const BufferHandle des = engine.des;
  const std::string f32 = engine.sourceF32;
  // 2 n_angle^2 n_r floats per keypoint for 65,536 keypoints: n_angle 12, n_r 3
  // needs 216 MiB (above 128 MiB); the last would wrap in 32 bits.
  struct Case {
    uint32_t n_angle, n_r;
  };
  // Worked: 12.3 needs 2·12²·3 = 864 floats × 4 bytes × 65,536 = 226,492,416 bytes, and 9.5 needs
  // 2·81·5 = 810 floats, 212,336,640 bytes.
  for (const Case c : {Case{12, 3}, Case{9, 5}, Case{65536, 65536}}) {
    engine.n_angle = c.n_angle;
    engine.n_r = c.n_r;
    // Guards the cases themselves: each must exceed this device's binding limit, or the
    // DeviceLimit expectation would test nothing.
    ASSERT_GT(descriptorBytes(4, c.n_angle, c.n_r), gpu->maxStorageBufferBindingSize);
    // The limit is checked inside setStructure before any buffer is resized, and the rejected
    // structure leaves the f32 source unchanged.
    EXPECT_EQ(engine.setStructure(), Error::DeviceLimit) << c.n_angle << "." << c.n_r;
    EXPECT_EQ(engine.sourceF32, f32);
  }
  // A structure that fits grows the descriptor buffers; nothing was rejected by
  // WebGPU on the way.
  engine.n_angle = 8;
  engine.n_r = 3;
  // 8.3 gives 2·8²·3 = 384 descriptor values per keypoint, within the limit, so the structure is
  // accepted and the next allocation replaces the buffers.
  ASSERT_EQ(engine.setStructure(), Error::Ok);
  ASSERT_EQ(allocDescriptorBuffers(engine), Error::Ok);
  EXPECT_NE(engine.des.slot, des.slot);
  // 384 values × 65,536 keypoints × 4 bytes = 100,663,296 bytes for f32 descriptors; desq_b holds
  // one byte per value, a quarter of that.
  EXPECT_EQ(engine.des.size, 384ull * 65536 * 4);
  EXPECT_EQ(engine.desq_b.size, 384ull * 65536);
  EXPECT_EQ(gpu->sync(), Error::Ok);
}

TEST_F(EngineHost, UnbuildablePipelineSurfacesAtTheNextSync) {
  ASSERT_EQ(engine.init(*gpu, false), Error::Ok);
  engine.n_sigma = 9;  // a label no other test builds
  engine.sourceF32 = "this is not WGSL";
  // With non-WGSL text as the source, building fails and glsPipeline returns the kFailedPipeline
  // sentinel instead of an id.
  EXPECT_EQ(glsPipeline(engine, "gauss_h", false), kFailedPipeline);
  dispatchGls(engine, "gauss_h", false, engine.params, tiles8(8, 8),
              {bindBuffer(1, engine.clahe_c), bindBuffer(2, engine.clahe_h)});
  // Recording a dispatch with the failed pipeline does not fail at once; the error is reported by
  // the next sync, and TearDown's own sync then expects Ok again.
  EXPECT_EQ(gpu->sync(), Error::PipelineFailed);
}

TEST_F(EngineHost, ScratchSetsAreKeptPerSize) {
  ASSERT_EQ(engine.init(*gpu, true), Error::Ok);
  ScratchSet *a = nullptr, *b = nullptr, *again = nullptr;
  // 40x30 and 30x40 both hold 1,200 pixels; the cache is keyed by width and height, so the second
  // call gets new buffers and the third returns the first set.
  ASSERT_EQ(scratchSet(engine, 40, 30, a), Error::Ok);
  const uint32_t firstSlot = a->buffers[0].slot;
  ASSERT_EQ(scratchSet(engine, 30, 40, b), Error::Ok);
  EXPECT_NE(b->buffers[0].slot, firstSlot) << "sizes with the same pixel count are distinct";
  ASSERT_EQ(scratchSet(engine, 40, 30, again), Error::Ok);
  EXPECT_EQ(again->buffers[0].slot, firstSlot);
  EXPECT_EQ(engine.scratchSets.size(), 2u);
  // Texel buffers hold w*h f16 values, the word buffer w*h 4-byte values.
  EXPECT_EQ(a->buffers[0].size, alignUp(40 * 30 * 2, 16));
  EXPECT_EQ(a->buffers[4].size, alignUp(40 * 30 * 4, 16));
}

TEST(Shaders, ImageModulesAreEmbedded) {
  EXPECT_FALSE(embeddedShader("gls/gls_mift.wgsl").empty());
  EXPECT_FALSE(embeddedShader("gls/warp_ffd.wgsl").empty());
  // The warp_ffd source takes the same Texel prefixes as the gls module, and its label uses its
  // own ffd16 tag.
  EXPECT_TRUE(warpFfdSource(true).starts_with("enable f16;\nalias Texel = f16;\n"));
  EXPECT_TRUE(warpFfdSource(false).starts_with("alias Texel = f32;\n"));
  EXPECT_EQ(warpFfdLabel(true), "ffd16/warp_ffd");
}

}  // namespace
}  // namespace pm
