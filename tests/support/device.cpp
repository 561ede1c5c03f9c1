/*
 * Creates and shares one aligner handle per test binary. sharedHandle creates it lazily through
 * createHandle, and a gtest environment registered during static initialisation destroys it in
 * TearDown after all tests. sharedAligner aborts the whole binary when no handle can be made,
 * because GPU tests cannot run without a device.
 */
#include "support/device.h"

#include <gtest/gtest.h>

#include "core/exports.h"

namespace pm::test {
namespace {

PmAligner* shared = nullptr;

class SharedAlignerEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    pm_destroy(shared);
    shared = nullptr;
  }
};

const bool registered = [] {
  ::testing::AddGlobalTestEnvironment(new SharedAlignerEnvironment());
  return true;
}();

}  // namespace

PmAligner* createHandle() {
  PmAligner* handle = pm_create(buildDir());
  if (!handle) {
    char text[600];
    // pm_create_error reports the text length, which keeps the failure message from reading past
    // the characters written.
    uint64_t n = pm_create_error(text, sizeof text);
    ADD_FAILURE() << "pm_create failed: " << std::string(text, n);
  }
  return handle;
}

PmAligner* sharedHandle() {
  (void)registered;
  // A failed creation leaves `shared` null, so the next call tries again.
  if (!shared) shared = createHandle();
  return shared;
}

Aligner& sharedAligner() {
  PmAligner* handle = sharedHandle();
  if (!handle) {
    std::fprintf(stderr, "no WebGPU device: cannot run GPU tests\n");
    std::abort();
  }
  return *alignerOf(handle);
}

std::string takeError(PmAligner* handle) {
  char text[2048];
  uint64_t n = pm_error(handle, text, sizeof text);
  return std::string(text, n);
}

}  // namespace pm::test
