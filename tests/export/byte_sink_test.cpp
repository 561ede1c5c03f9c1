// Memory failures of the growing buffers: a first block that cannot be had is
// OutOfMemory, a buffer that cannot grow further is WriteFailed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "export/byte_sink.h"
#include "export/warp_archive.h"

namespace pm {
namespace {

// Grants this many (re)allocations, then fails every one.
int grantsLeft = 0;
// Set as ByteSink's reallocate hook. While grantsLeft is positive it calls std::realloc and
// decrements the counter; after that it returns nullptr, so a case chooses exactly which
// allocation fails.
void* grantThenFail(void* block, size_t bytes) {
  if (grantsLeft == 0) return nullptr;
  --grantsLeft;
  return std::realloc(block, bytes);
}

// Each case runs its steps on a fresh sink. After every step it checks the error, the size, and
// that the held bytes still equal the matching prefix of text.
TEST(ByteSink, FirstBlockIsOutOfMemoryGrowthIsWriteFailed) {
  enum class Op { Append, Reserve, Clear };
  struct Step {
    Op op;
    size_t bytes;
    Error want;
    size_t sizeAfter;
  };
  // Every append copies from this run of 1000 'x', so the sink's contents can be compared with
  // substr.
  const std::string text(1000, 'x');
  // In "growth within the block" the single grant goes to the 300-byte reserve, and appends of 200
  // and 100 bytes then fill exactly 300 without another allocation.
  struct Case {
    const char* name;
    int grants;
    size_t limit;
    std::vector<Step> steps;
  } cases[] = {
      {"no memory for the first append", 0, SIZE_MAX, {{Op::Append, 10, Error::OutOfMemory, 0}}},
      {"no memory for the first reserve", 0, SIZE_MAX, {{Op::Reserve, 10, Error::OutOfMemory, 0}}},
      {"one block, then growth fails",
       1,
       SIZE_MAX,
       {{Op::Append, 10, Error::Ok, 10},
        {Op::Append, 500, Error::WriteFailed, 10},
        {Op::Reserve, 1000, Error::WriteFailed, 10}}},
      {"after clear the next block is a first block again",
       1,
       SIZE_MAX,
       {{Op::Append, 10, Error::Ok, 10}, {Op::Clear, 0, Error::Ok, 0}, {Op::Append, 10, Error::OutOfMemory, 0}}},
      {"growth within the block needs no memory",
       1,
       SIZE_MAX,
       {{Op::Reserve, 300, Error::Ok, 0}, {Op::Append, 200, Error::Ok, 200}, {Op::Append, 100, Error::Ok, 300}}},
      {"the limit caps even the first block", 5, 8, {{Op::Append, 10, Error::WriteFailed, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // grantsLeft is global, so it is reset for each case.
    grantsLeft = c.grants;
    ByteSink sink;
    sink.reallocate = grantThenFail;
    sink.limit = c.limit;
    for (const Step& step : c.steps) {
      Error got = Error::Ok;
      if (step.op == Op::Append) got = sink.append(text.data(), step.bytes);
      if (step.op == Op::Reserve) got = sink.reserve(step.bytes);
      // Clear returns nothing, so got stays Ok for that step.
      if (step.op == Op::Clear) sink.clear();
      EXPECT_EQ(got, step.want);
      ASSERT_EQ(sink.size(), step.sizeAfter);
      EXPECT_EQ(sink.view(), text.substr(0, step.sizeAfter)) << "what it held is kept";
    }
  }
}

// With one grant the whole archive is built correctly, so composeWarpExport needs only one
// allocation; with none it fails and the sink stays empty.
TEST(WarpArchive, ItsOneAllocationFailingIsOutOfMemory) {
  WarpSnapshot warp;
  warp.movingWidth = warp.fixedWidth = 24;
  warp.movingHeight = warp.fixedHeight = 20;
  ByteSink reference;
  // reference uses the sink's default allocation and no limit; its bytes are the expected result
  // of the one-grant run.
  ASSERT_EQ(composeWarpExport(warp, "w", reference), Error::Ok);
  struct Case {
    const char* name;
    int grants;
    Error want;
  } cases[] = {
      {"no memory", 0, Error::OutOfMemory},
      {"one block and no more is enough", 1, Error::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grantsLeft = c.grants;
    ByteSink archive;
    archive.reallocate = grantThenFail;
    EXPECT_EQ(composeWarpExport(warp, "w", archive), c.want);
    if (c.want == Error::Ok) {
      EXPECT_TRUE(archive.view() == reference.view());
    } else {
      EXPECT_EQ(archive.size(), 0u);
    }
  }
}

}  // namespace
}  // namespace pm
