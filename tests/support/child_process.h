// Running a test's body where a crash or a hang cannot take the test binary with
// it: a child process (the binary started again for this one test), bounded in
// time, whose exit code tells how the body went.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

namespace pm::test {

// Ends the process with SIGALRM after `seconds`.
void armChildTimeout(unsigned seconds);

// Expects `body` (a callable that returns true when it went well and prints why not
// on standard error) to finish within `seconds` in a child process. A crash, a
// timeout or a false result fails the test with the child's standard error.
#define PM_EXPECT_IN_CHILD(seconds, body)                                             \
  do {                                                                                \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                   \
    EXPECT_EXIT(::pm::test::runChild((seconds), (body)), ::testing::ExitedWithCode(0), \
                "");                                                                  \
  } while (0)

template <class Body>
[[noreturn]] void runChild(unsigned seconds, Body body) {
  armChildTimeout(seconds);
  std::_Exit(body() ? 0 : 1);
}

// Fills the process's table of memory mappings until only `left` more mappings
// fit (vm.max_map_count), so that a driver that makes one mapping per object runs
// out within a short test. False when the limit cannot be read.
bool leaveMappings(uint64_t left);

// The mappings the process has now.
uint64_t mappingCount();

}  // namespace pm::test
