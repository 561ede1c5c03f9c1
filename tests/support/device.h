// The real WebGPU device for tests: the build folder holds the library, the shim
// and the implementation side by side.
#pragma once

#include <string>

#include "core/aligner.h"
#include "pelmor.h"

namespace pm::test {

// The folder pm_create is given in tests.
inline const char* buildDir() { return PELMOR_BUILD_DIR; }

// One aligner shared by every test of a binary, made on first use and destroyed at
// exit, so each pipeline is built once per binary. Tests that change settings or
// state restore them or use an aligner of their own.
PmAligner* sharedHandle();
Aligner& sharedAligner();

// A fresh aligner; fails the test (and returns null) when it cannot be made.
PmAligner* createHandle();

// pm_error's text of an aligner, emptying it.
std::string takeError(PmAligner* handle);

}  // namespace pm::test
