// The POS-GIFT object: clamped settings, structure numbers, module texts and
// labels, rebuilds on a structure change, side sets and the device limits a
// structure must respect.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/aligner.h"
#include "core/exports.h"
#include "features/pos/pos_gift.h"
#include "support/aligner_io.h"
#include "support/device.h"

namespace pm {
namespace {

// Used to check that a non-finite setting is clamped onto an end of its range rather than passed
// through.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each case changes some fields of a default Settings, clamps it, and checks the resulting
// PosGiftSettings; values at an end are kept, values past it land on that end.
TEST(PosGiftSettingsBlock, ClampsEveryValueAtAndBeyondItsRange) {
  struct Case {
    const char* name;
    void (*set)(Settings&);
    void (*check)(const PosGiftSettings&);
  };
  const Case cases[] = {
      {"defaults", [](Settings&) {},
       [](const PosGiftSettings& c) {
         EXPECT_EQ(c.p1, 10);
         EXPECT_EQ(c.maxPoints, 5000u);
         EXPECT_EQ(c.descPow, 1.5);
         EXPECT_EQ(c.orientations, 6u);
         EXPECT_EQ(c.rotationMode, PosRotationMode::search);
         EXPECT_EQ(c.detectionMap, 1);
         EXPECT_EQ(c.matchMode, 0);
         EXPECT_EQ(c.seed, 12345u);
       }},
      {"lower ends", [](Settings& s) {
         s.pg_pos_px = 0.5; s.pg_min_contrast = 0.001; s.pg_p1 = 4; s.pg_max_points = 64;
         s.pg_n_scales = 2; s.pg_n_rings = 2; s.pg_n_octaves = 1; s.pg_mult = 1.2;
       },
       [](const PosGiftSettings& c) {
         EXPECT_EQ(c.posInlierPx, 0.5);
         EXPECT_EQ(c.minContrast, 0.001);
         EXPECT_EQ(c.p1, 4);
         EXPECT_EQ(c.maxPoints, 64u);
         EXPECT_EQ(c.scales, 2u);
         EXPECT_EQ(c.rings, 2u);
         EXPECT_EQ(c.octaves, 1u);
         EXPECT_EQ(c.mult, 1.2);
       }},
      {"beyond the ends", [](Settings& s) {
         // pg_max_points is set twice here, and the later 100000 wins, so the expected 16000 is
         // the upper clamp; 0 for pg_pos_px and pg_n_rings goes up to 0.5 and 2.
         s.pg_pos_px = 0; s.pg_min_contrast = 1; s.pg_p1 = 1000; s.pg_max_points = 1;
         s.pg_n_scales = 99; s.pg_n_rings = 0; s.pg_n_octaves = 9; s.pg_gsig = -3;
         s.pg_pc_g = 50; s.pg_pc_k = -1; s.pg_cutoff = 2; s.pg_sigma_onf = 0;
         s.pg_desc_pow = 10; s.pg_min_wl = 1; s.pg_pos_k = 1000; s.inlier_px = 1e9;
         s.pg_max_points = 100000;
       },
       [](const PosGiftSettings& c) {
         EXPECT_EQ(c.posInlierPx, 0.5);
         EXPECT_EQ(c.minContrast, 0.2);
         EXPECT_EQ(c.p1, 32);
         EXPECT_EQ(c.maxPoints, 16000u);
         EXPECT_EQ(c.scales, 6u);
         EXPECT_EQ(c.rings, 2u);
         EXPECT_EQ(c.octaves, 4u);
         EXPECT_EQ(c.gsig, 1);
         EXPECT_EQ(c.g, 20);
         EXPECT_EQ(c.k, 0);
         EXPECT_EQ(c.cutoff, 1);
         EXPECT_EQ(c.sigmaOnf, 0.3);
         EXPECT_EQ(c.descPow, 4);
         EXPECT_EQ(c.minWl, 2);
         EXPECT_EQ(c.posK, 64u);
         EXPECT_EQ(c.inlierPx, 100);
       }},
      {"NaN takes the lower end", [](Settings& s) {
         // NaN lands on the lower end (p1 4, mult 1.2), while an infinite gsig lands on its upper
         // end of 10; the case above shows its lower end is 1.
         s.pg_p1 = kNaN; s.pg_mult = kNaN; s.pg_sigma_onf = kNaN; s.inlier_px = kNaN;
         s.pg_gsig = std::numeric_limits<double>::infinity();
       },
       [](const PosGiftSettings& c) {
         EXPECT_EQ(c.p1, 4);
         EXPECT_EQ(c.mult, 1.2);
         EXPECT_EQ(c.sigmaOnf, 0.3);
         EXPECT_EQ(c.inlierPx, 0.5);
         EXPECT_EQ(c.gsig, 10);
       }},
      {"zero trials and seed", [](Settings& s) { s.n_trials = 0; s.seed = 0; },
       [](const PosGiftSettings& c) {
         // Zero trials and a zero seed are both replaced: 100000 trials and seed 1.
         EXPECT_EQ(c.trials, 100000u);
         EXPECT_EQ(c.seed, 1u);
       }},
      {"upright, plain map, global matching, affine prosac",
       [](Settings& s) {
         // pg_search false gives the upright mode, pg_corners false gives detection map 0, and
         // per_octave false gives match mode 2; an affine group turns robustHomography off, and
         // prosac gives fit method 1.
         s.pg_search = false; s.pg_corners = false; s.per_octave = false;
         s.group = PoseGroup::affine; s.match_method = MatchMethod::prosac;
       },
       [](const PosGiftSettings& c) {
         EXPECT_EQ(c.rotationMode, PosRotationMode::upright);
         EXPECT_EQ(c.detectionMap, 0);
         EXPECT_EQ(c.matchMode, 2);
         EXPECT_TRUE(c.affine);
         EXPECT_EQ(c.fitMethod, 1);
         EXPECT_FALSE(c.robustHomography);
       }},
      {"released mode fixes its values",
       [](Settings& s) {
         // The released mode overrides what was asked: maxPoints stays 5000, p1 16 and descPow 1,
         // and the affine group is dropped; magsac gives fit method 2.
         s.pg_released = true; s.pg_max_points = 100; s.pg_p1 = 5; s.pg_desc_pow = 3;
         s.group = PoseGroup::affine; s.match_method = MatchMethod::magsac;
       },
       [](const PosGiftSettings& c) {
         EXPECT_EQ(c.maxPoints, 5000u);
         EXPECT_EQ(c.p1, 16);
         EXPECT_EQ(c.descPow, 1);
         EXPECT_EQ(c.rotationMode, PosRotationMode::released);
         EXPECT_EQ(c.detectionMap, 0);
         EXPECT_EQ(c.matchMode, 1);
         EXPECT_FALSE(c.affine);
         EXPECT_EQ(c.fitMethod, 2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings;
    c.set(settings);
    // Clamping is a function of the Settings alone here, with no aligner involved.
    c.check(clampPosGiftSettings(settings));
  }
}

TEST(PosGiftStructureNumbers, FollowOrientationsRingsAndNeighbours) {
  struct Case {
    uint32_t orient, rings, scales, neighbours;
    PosGiftStructure expected;
  };
  // The expected values follow NPT = 2·NO·rings + 1 and DP = NPT·NO rounded up to a multiple of
  // four, with DQ a quarter of DP. For example, 6 orientations on 3 rings give NPT 37, then 222,
  // padded to 224, and DQ 56. Orientation counts are clamped to 4 through 8.
  const Case cases[] = {
      {6, 3, 4, 20, {4, 6, 12, 3, 37, 224, 56, 20, 0}},  // the defaults: DLEN 222
      {5, 3, 4, 20, {4, 6, 12, 3, 37, 224, 56, 20, 0}},  // odd counts go up
      {7, 3, 4, 20, {4, 8, 16, 3, 49, 392, 98, 20, 0}},
      {0, 2, 2, 4, {2, 4, 8, 2, 17, 68, 17, 4, 0}},      // the smallest: DP 68
      {9, 4, 6, 64, {6, 8, 16, 4, 65, 520, 130, 64, 0}},  // the largest: DP 520
      {6, 2, 4, 20, {4, 6, 12, 2, 25, 152, 38, 20, 0}},  // DLEN 150: two zeros of padding
  };
  for (const Case& c : cases) {
    Settings settings;
    settings.pg_n_orient = c.orient;
    settings.pg_n_rings = c.rings;
    settings.pg_n_scales = c.scales;
    settings.pg_pos_k = c.neighbours;
    const PosGiftStructure s = posGiftStructure(clampPosGiftSettings(settings));
    EXPECT_EQ(s, c.expected) << c.orient << " orientations, " << c.rings << " rings: NO " << s.NO
                             << " NPT " << s.NPT << " DP " << s.DP << " DQ " << s.DQ;
  }
}

// A PosGift of its own aligner, so that rebuilds leave the shared one alone.
class PosGiftObject : public ::testing::Test {
 protected:
  // Each test gets a fresh handle, so structure rebuilds never reach the shared aligner; TearDown
  // destroys it.
  void SetUp() override {
    handle = test::createHandle();
    ASSERT_NE(handle, nullptr);
    aligner = alignerOf(handle);
  }
  void TearDown() override { pm_destroy(handle); }

  // Getting and building can run again after a reconfigure; the test below checks that the same
  // PosGift object comes back.
  PosGift& made() {
    PosGift* pg = nullptr;
    EXPECT_EQ(getPosGift(*aligner, pg), Error::Ok);
    EXPECT_EQ(buildPosGift(*pg), Error::Ok);
    return *pg;
  }

  PmAligner* handle = nullptr;
  Aligner* aligner = nullptr;
};

TEST_F(PosGiftObject, LabelsAndTextsFollowTheStructure) {
  PosGift& pg = made();
  // The texels of the Engine choose the build.
  const std::string build = aligner->engine.half ? "pg16/" : "pg32/";
  // The label's numbers match scales, orientations, rings and neighbours, so a structure change
  // changes every label.
  EXPECT_EQ(pgLabel(pg, "pg_describe"), build + "4.6.3.20.0/pg_describe");
  // The matcher label carries only the descriptor length.
  EXPECT_EQ(pgMatcherLabel(pg, "nn_match"), "pgm/224/nn_match");
  EXPECT_EQ(pg.textF32.rfind("alias Texel = f32;\n", 0), 0u);
  EXPECT_EQ(pg.textF16.rfind("enable f16;\nalias Texel = f16;\n", 0), 0u);
  EXPECT_NE(pg.textF32.find("const DP: u32 = 224u;"), std::string::npos);
  EXPECT_NE(pg.matcherText.find("const DES_DIM: u32 = 224u;"), std::string::npos);
  EXPECT_NE(pg.matcherText.find("const NN_VEC: u32 = 56u;"), std::string::npos);
  EXPECT_NE(pg.matcherText.find("const NQ_KC: u32 = 8u;"), std::string::npos);
  EXPECT_NE(pg.matcherText.find("const NN_KC: u32 = 4u;"), std::string::npos);

  // Another ring count and neighbour count rebuild the texts and the labels.
  SideBufferSet* set = nullptr;
  // A set asked for 1000 keypoints of side 1 is made for 1024 descriptors of 224 four-byte floats;
  // it exists before the rebuild so the drop can be seen.
  ASSERT_EQ(sideBuffersFor(pg, 1, 1000, set), Error::Ok);
  ASSERT_NE(set->des.slot, 0u);
  EXPECT_EQ(set->des.size, 1024ull * 224 * 4);
  // Rings and neighbours are structure values: DP goes from 224 to 152 and the label becomes
  // 4.6.2.8.0.
  test::configure(handle, R"({"pg_n_rings":2,"pg_pos_k":8})");
  PosGift& rebuilt = made();
  EXPECT_EQ(&rebuilt, &pg);
  EXPECT_EQ(pgLabel(pg, "pg_filter"), build + "4.6.2.8.0/pg_filter");
  EXPECT_NE(pg.textF32.find("const DP: u32 = 152u;"), std::string::npos);
  EXPECT_EQ(pg.sides[1].des.slot, 0u) << "descriptors of the old structure are dropped";

  // Values that are not structure change nothing but the settings block.
  const std::string before = pg.textF32;
  // gsig and mult are not structure values, so the module text stays as it was while the settings
  // block takes the new gsig.
  test::configure(handle, R"({"pg_gsig":5,"pg_mult":2})");
  made();
  EXPECT_EQ(pg.textF32, before);
  EXPECT_EQ(pg.settings.gsig, 5);
  // Side 5 is side 1's set.
  SideBufferSet* five = nullptr;
  // A side index of 5 resolves to the same set as side 1.
  ASSERT_EQ(sideBuffersFor(pg, 5, 1, five), Error::Ok);
  EXPECT_EQ(five, &pg.sides[1]);
}

TEST_F(PosGiftObject, EveryKernelBuildsInBothPrecisions) {
  PosGift& pg = made();
  const char* entries[] = {"pg_resize",   "pg_rotate",   "pg_pad",          "pg_filter",
                           "pg_orient",   "pg_tau",      "pg_pcsum",        "pg_fmap",
                           "pg_power",    "pg_rangenorm", "pg_gauss_h",     "pg_gauss_v",
                           "pg_sample",   "pg_describe", "pg_sobel",        "pg_orient_robust",
                           "pg_compact_robust", "pg_describe_robust", "pg_power_rows",
                           "pg_power_columns", "pg_power_norm", "pg_sample_window"};
  // Every entry point has to compile from both the f32 and the f16 text; a positive result is
  // taken as the length of the message.
  for (const std::string* text : {&pg.textF32, &pg.textF16}) {
    for (const char* entry : entries) {
      char message[2048];
      const int32_t result = pm_compile_wgsl(handle, text->data(), text->size(), entry,
                                             std::strlen(entry), message, sizeof message);
      EXPECT_EQ(result, 0) << entry << ": " << std::string(message, result > 0 ? result : 0);
    }
  }
  char message[2048];
  // 12 is the length of "texel_to_f32", the only entry checked in the matcher text.
  const int32_t result = pm_compile_wgsl(handle, pg.matcherText.data(), pg.matcherText.size(),
                                         "texel_to_f32", 12, message, sizeof message);
  EXPECT_EQ(result, 0) << std::string(message, result > 0 ? result : 0);
}

TEST_F(PosGiftObject, StructuresBeyondTheBindingLimitAreRefused) {
  // Eight orientations on four rings need 520 floats a keypoint: 136 MB for the
  // 65,536 keypoints of a side, more than one 128 MiB binding.
  PosGift& pg = made();
  const PosGiftStructure before = pg.structure;
  test::configure(handle, R"({"pg_n_orient":8,"pg_n_rings":4})");
  PosGift* again = nullptr;
  ASSERT_EQ(getPosGift(*aligner, again), Error::Ok);
  // 65,536 keypoints × 520 floats × 4 bytes is 136,314,880 bytes, above 134,217,728 (128 MiB).
  // Only a device whose binding limit is lower must refuse the build, and the refusal leaves the
  // old structure in place.
  if (aligner->gpu.maxStorageBufferBindingSize < 65536ull * 520 * 4) {
    EXPECT_EQ(buildPosGift(*again), Error::DeviceLimit);
    EXPECT_EQ(again->structure, before) << "a refused structure changes nothing";
  } else {
    EXPECT_EQ(buildPosGift(*again), Error::Ok);
  }
  // Seven orientations (eight) on three rings fit: 392 floats.
  test::configure(handle, R"({"pg_n_orient":7,"pg_n_rings":3})");
  ASSERT_EQ(getPosGift(*aligner, again), Error::Ok);
  EXPECT_EQ(buildPosGift(*again), Error::Ok);
  EXPECT_EQ(again->structure.DP, 392u);
}

}  // namespace
}  // namespace pm
