// What the search tests share: the climb tests' synthetic pairs and pose error,
// the binary's aligner with known settings, and small helpers around the
// search's internals.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "climb/fixture.h"
#include "core/aligner.h"
#include "core/exports.h"
#include "core/json_reader.h"
#include "search/search_result.h"

namespace pm::test {

// Settings every search test starts from: the climb tests' (no hops, no
// spline) and a small cloud of explicit size around the current pose.
inline constexpr const char* kSearchBaseSettings =
    R"({"search_mode":"cloud","hho_auto":false,"hho_n":8,"hho_t":4,"hho_tx":0.01,)"
    R"("hho_th":0.01,"hho_sg":0.01,"hho_sh":0.01,"hho_p":0.0001,"hho_phi":0.01,"hho_seed":1,)"
    R"("hho_rel":true,"ffd_grid":4,"ffd_source":false})";

inline void useSearchSettings(PmAligner* handle, const std::string& overrides = "{}") {
  useClimbSettings(handle);
  configure(handle, kSearchBaseSettings);
  configure(handle, overrides);
}

// Dense blobs of 1-3 px: the score's basin is a few pixels wide, so the climb
// from the identity misses an offset of ten pixels that a cloud finds.
inline const BlobField& fineField() {
  static const BlobField field(77, 6000, 0.8, 1.6, -40, 180);
  return field;
}

// A `side` x `side` image of the fine field under `pose`, made once per binary.
inline const Image& fineImage(uint32_t side, const double pose[9]) {
  static std::map<std::vector<double>, Image> made;
  std::vector<double> key(pose, pose + 9);
  key.push_back(side);
  auto found = made.find(key);
  if (found == made.end()) found = made.emplace(key, fieldImage(fineField(), side, side, pose)).first;
  return found->second;
}

// A pair of `side` x `side` images of the fine field related by `truth`.
inline void loadFinePair(PmAligner* handle, uint32_t side, const double truth[9]) {
  loadPair(handle, fineImage(side, truth), fineImage(side, kIdentity));
}

// A 5 degree turn, 2 % scaling and a (10, -7) px shift about the centre.
inline void affineTruth(uint32_t side, double out[9]) {
  similarity(5, 1.02, 10, -7, 0.5 * (side + 1), 0.5 * (side + 1), out);
}

// The event lines of a text, without their newlines.
inline std::vector<std::string> eventLines(const std::string& events) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = events.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(events.substr(start, end - start));
  }
  return lines;
}

// The lines whose "kind" is `kind`.
inline std::vector<std::string> linesOfKind(const std::string& events, const std::string& kind) {
  std::vector<std::string> out;
  for (const std::string& line : eventLines(events)) {
    if (line.rfind(R"({"kind":")" + kind + "\"", 0) == 0) out.push_back(line);
  }
  return out;
}

// Whether a line is one well-formed JSON object.
inline bool isJsonObject(const std::string& line) {
  JsonDocument document;
  return readJsonDocument(line, document) == Error::Ok && document.rootKind == JsonKind::Object;
}

inline uint32_t syncsSince(Aligner& aligner, uint32_t before) {
  return aligner.gpu.counters.syncs - before;
}

// A test on the binary's aligner: the search settings before and after it.
class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override { useSearchSettings(handle); }
  void TearDown() override {
    useSearchSettings(handle);
    aligner.cancel.store(0);
    aligner.gpu.lowerBindingLimit(UINT64_MAX);  // back to the device's
  }

  // Loads the pair of `side` px images that affineTruth relates into `truth`.
  void loadAffinePair(uint32_t side) {
    affineTruth(side, truth);
    loadFinePair(handle, side, truth);
  }

  PmAligner* handle = sharedHandle();
  Aligner& aligner = *alignerOf(handle);
  double truth[9] = {};
};

}  // namespace pm::test
