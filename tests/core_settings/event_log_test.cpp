// The event log: whole lines only, the draining rule and the record texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>
#include <string>

#include "core/event_log.h"

namespace pm {
namespace {

// Sizing the buffer to everything pending lets every line fit, so the whole log comes out at once;
// drain returns the bytes it wrote and the resize trims to that count. An empty log yields "".
std::string drainAll(EventLog& log) {
  std::string out(log.pending().size(), '\0');
  out.resize(log.drain(out.data(), out.size()));
  return out;
}

TEST(EventLog, DrainsWholeLinesThatFit) {
  // The log adds a newline to each line, so the two lines take 30 and 40 bytes, 70 in all.
  const std::string first(29, 'a'), second(39, 'b');  // 30 and 40 bytes with newlines
  const struct {
    size_t capacity, returned, left;
  } cases[] = {{0, 0, 70}, {29, 0, 70}, {30, 30, 40}, {69, 30, 40}, {70, 70, 0}, {500, 70, 0}};
  for (const auto& c : cases) {
    EventLog log;
    log.appendLine(first);
    log.appendLine(second);
    // One spare byte past the capacity, filled with '#', shows whether drain wrote beyond what it
    // returned.
    std::string buffer(c.capacity + 1, '#');
    EXPECT_EQ(log.drain(buffer.data(), c.capacity), c.returned) << c.capacity;
    EXPECT_EQ(log.pending().size(), c.left) << c.capacity;
    // For example, capacity 69 returns 30, so buffer[30] must still be '#': no part of the 40-byte
    // second line is copied.
    EXPECT_EQ(buffer[c.returned], '#') << "wrote past the lines it returned";
    if (c.returned) {
      EXPECT_EQ(buffer.substr(0, 30), first + "\n");
    }
  }
  EventLog empty;
  char buffer[8];
  EXPECT_EQ(empty.drain(buffer, sizeof buffer), 0u);
}

TEST(EventLog, LineLeftBehindComesWithTheNextCall) {
  EventLog log;
  log.appendLine("{}");
  log.appendLine(std::string(100, 'x'));
  char small[10];
  // "{}" with its newline is 3 bytes and fits in 10. The 101-byte line does not, so the second
  // call returns 0 and keeps that line pending rather than dropping or splitting it.
  EXPECT_EQ(log.drain(small, sizeof small), 3u);
  EXPECT_EQ(log.drain(small, sizeof small), 0u);
  EXPECT_EQ(drainAll(log), std::string(100, 'x') + "\n");
}

// Appends and partial reads in any order hand out exactly the lines appended,
// in order, each whole, as a plain list of lines would.
TEST(EventLog, InterleavedAppendsAndReadsKeepOrder) {
  // A fixed seed makes every run replay the same sequence of appends and reads.
  std::mt19937 random(5);
  EventLog log;
  std::deque<std::string> expected;
  std::string buffer(300, '\0');
  for (int step = 0; step < 20000; ++step) {
    // Two steps in three append, so the log tends to grow and reads often stop short of the end.
    if (random() % 3 != 0) {
      // Lengths run from 0 to 119, so empty lines, which drain as a lone newline, are covered too.
      std::string line(random() % 120, char('a' + step % 26));
      log.appendLine(line);
      expected.push_back(line + "\n");
      continue;
    }
    // The model counts the leading lines that fit whole within the capacity, the same rule drain
    // must follow.
    size_t capacity = random() % buffer.size();
    size_t fits = 0, count = 0;
    // Counting stops at the first line that does not fit, even when a shorter one behind it would
    // fit, because the order must be kept.
    while (count < expected.size() && fits + expected[count].size() <= capacity) {
      fits += expected[count++].size();
    }
    ASSERT_EQ(log.drain(buffer.data(), capacity), fits) << step;
    std::string want;
    for (; count > 0; --count) {
      want += expected.front();
      expected.pop_front();
    }
    ASSERT_EQ(buffer.substr(0, fits), want) << step;
  }
}

TEST(EventLog, RecordTexts) {
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // Fractions and a perspective term test the number text inside the pose array.
  const double pose[9] = {1.5, -0.25, 3, 0, 1, 0, 0.001, 0, 1};
  const float cps[2] = {0.1f, -2.0f};
  // A NaN inverse shows that a non-finite value is written as the string "nan".
  const double inverse = NAN;
  const struct {
    const char* name;
    void (*write)(EventLog&, const double*, const double*, const float*, const double*);
    const char* line;
  } cases[] = {
      {"pose without spline", [](EventLog& log, const double* i, const double*, const float*,
                                 const double*) { poseEvent(log, i, nullptr, 0); },
       R"({"kind":"pose","H":[1,0,0,0,1,0,0,0,1],"cps":null})"},
      {"pose with spline", [](EventLog& log, const double*, const double* p, const float* c,
                              const double*) { poseEvent(log, p, c, 2); },
       R"({"kind":"pose","H":[1.5,-0.25,3,0,1,0,0.001,0,1],"cps":[0.10000000149011612,-2]})"},
      {"trail, one direction", [](EventLog& log, const double* i, const double*, const float*,
                                  const double*) {
         // The label holds a UTF-8 multiplication sign, which must pass through unescaped.
         trailEvent(log, "GN \xc3\x97" "0.5", 0.25, 0.125, nullptr, i, nullptr, 0);
       },
       "{\"kind\":\"trail\",\"label\":\"GN \xc3\x97" "0.5\",\"score\":0.25,\"fwd\":0.125,"
       "\"inv\":null,\"H\":[1,0,0,0,1,0,0,0,1],\"cps\":null}"},
      {"trail, both directions", [](EventLog& log, const double* i, const double*, const float* c,
                                    const double* inv) {
         trailEvent(log, "grad \xce\xb1=1", -1, 2, inv, i, c, 2);
       },
       "{\"kind\":\"trail\",\"label\":\"grad \xce\xb1=1\",\"score\":-1,\"fwd\":2,"
       "\"inv\":\"nan\",\"H\":[1,0,0,0,1,0,0,0,1],\"cps\":[0.10000000149011612,-2]}"},
      {"trail, label not UTF-8", [](EventLog& log, const double* i, const double*, const float*,
                                    const double*) {
         // 0xff is not valid UTF-8, so the label is written as an array of its byte values.
         trailEvent(log, "a\xff", 0, 0, nullptr, i, nullptr, 0);
       },
       R"({"kind":"trail","label":[97,255],"score":0,"fwd":0,"inv":null,"H":[1,0,0,0,1,0,0,0,1],"cps":null})"},
      {"log, escapes", [](EventLog& log, const double*, const double*, const float*,
                          const double*) { logMessage(log, "%s", "a\t\"b\"\x01"); },
       R"({"kind":"log","text":"a\t\"b\"\u0001"})"},
      {"log, formatted", [](EventLog& log, const double*, const double*, const float*,
                            const double*) { logMessage(log, "%d keypoints", 42); },
       R"({"kind":"log","text":"42 keypoints"})"},
      {"log, empty", [](EventLog& log, const double*, const double*, const float*,
                        const double*) { logText(log, ""); },
       R"({"kind":"log","text":""})"},
  };
  for (const auto& c : cases) {
    EventLog log;
    c.write(log, identity, pose, cps, &inverse);
    EXPECT_EQ(drainAll(log), std::string(c.line) + "\n") << c.name;
  }
  EventLog log;
  poseEvent(log, identity, nullptr, 0);
  logText(log, "");
  // The pose line without a spline is 50 characters plus a newline, 51; the empty log line is 24
  // plus a newline, 25.
  EXPECT_EQ(log.pending().size(), 51u + 25u);
}

TEST(EventLog, LongMessagesAreCutAt768Bytes) {
  const std::string exact(768, 'm');
  // A two-byte character across the limit: the cut leaves its first byte alone.
  const std::string acrossTheLimit = std::string(767, 'm') + "\xc3\x97" + "tail";
  const struct {
    std::string message;
    std::string text;
  } cases[] = {
      {exact, "\"" + exact + "\""},
      {exact + "more", "\"" + exact + "\""},
      {acrossTheLimit, ""},  // checked below: the byte-array form
  };
  for (const auto& c : cases) {
    // The plain and the printf-style paths must apply the same 768-byte cut.
    for (bool formatted : {false, true}) {
      EventLog log;
      if (formatted) {
        logMessage(log, "%s", c.message.c_str());
      } else {
        logText(log, c.message);
      }
      std::string line = drainAll(log);
      const std::string prefix = R"({"kind":"log","text":)";
      ASSERT_EQ(line.substr(0, prefix.size()), prefix);
      // Drops the prefix and the closing "}\n" (2 bytes), leaving only the JSON value of "text".
      std::string text = line.substr(prefix.size(), line.size() - prefix.size() - 2);
      if (!c.text.empty()) {
        EXPECT_EQ(text, c.text);
      } else {
        EXPECT_EQ(text.front(), '[');
        // The cut keeps 767 'm's and the lone lead byte 0xc3. That leaves incomplete UTF-8, so the
        // text becomes 768 byte values joined by 767 commas.
        EXPECT_EQ(text.substr(text.size() - 5), ",195]");  // 767 'm's, then 0xc3
        EXPECT_EQ(std::count(text.begin(), text.end(), ','), 767);
      }
    }
  }
}

}  // namespace
}  // namespace pm
