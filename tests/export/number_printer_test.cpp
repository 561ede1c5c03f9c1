/*
 * Checks writeF64List, which writes doubles into a ByteSink as space-separated text with 17
 * significant digits. Fixed tables pin exact texts, including the switch to exponent form, signed
 * zero and non-finite values. Random values are read back with strtod to show each one round-trips
 * bit for bit. Their digits are also compared with a decimal expansion from snprintf, rounded half
 * up. A sink with a byte limit shows that running out of room is reported as Error::WriteFailed.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "export/number_printer.h"

namespace pm {
namespace {

// Prints one list into a fresh sink and returns its text, so single-value cases compare plain
// strings.
std::string printed(std::initializer_list<double> values) {
  ByteSink sink;
  std::vector<double> list(values);
  EXPECT_EQ(writeF64List(sink, list.data(), list.size()), Error::Ok);
  return std::string(sink.view());
}

TEST(NumberPrinter, WritesTheDocumentedTexts) {
  struct Case {
    std::vector<double> values;
    const char* text;
  } cases[] = {
      {{1, 2}, "1.0000000000000000 2.0000000000000000"},
      {{0.1}, "0.10000000000000001"},
      {{-1.5}, "-1.5000000000000000"},
      {{123.456}, "123.45600000000000"},
      {{2.0 / 3.0}, "0.66666666666666663"},
      {{0.5}, "0.50000000000000000"},
      {{1e-5}, "0.000010000000000000001"},
      {{1e16}, "10000000000000000"},
      {{1e17}, "1.0000000000000000e+17"},
      {{2.5e-10}, "2.5000000000000002e-10"},
      {{std::numeric_limits<double>::denorm_min()}, "4.9406564584124654e-324"},
      {{std::numeric_limits<double>::max()}, "1.7976931348623157e+308"},
      {{-std::numeric_limits<double>::max()}, "-1.7976931348623157e+308"},
      {{-0.0}, "0.0000000000000000"},
      {{0.0, -0.0}, "0.0000000000000000 0.0000000000000000"},
      {{NAN, INFINITY, -INFINITY}, "0 0 0"},
      {{}, ""},
      // Near a power of ten the starting exponent comes from the f64 logarithm.
      {{1e-6}, "0.0000010000000000000000"},
      {{1e-7}, "1.0000000000000000e-7"},
      {{-3.25e-3}, "-0.0032499999999999999"},
      {{9.5367431640625e-7}, "9.5367431640625000e-7"},
      {{1234567890123456.7}, "1234567890123456.8"},
      {{99999999999999999.0}, "1.0000000000000000e+17"},
      {{1e100}, "1.0000000000000000e+100"},
  };
  for (const Case& c : cases) {
    ByteSink sink;
    ASSERT_EQ(writeF64List(sink, c.values.data(), c.values.size()), Error::Ok);
    EXPECT_EQ(sink.view(), c.text);
  }
}

TEST(NumberPrinter, TiesGoToTheLargerMagnitude) {
  // n / 2^k holds exactly the 18 significant digits of n * 5^k, the last one a
  // 5, so cutting to 17 digits is an exact tie. The digit before it is even, so
  // rounding half to even would go the other way.
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {10001.0 / 1048576.0, "0.0095376968383789063"},       // 0.00953769683837890625
      {-10001.0 / 1048576.0, "-0.0095376968383789063"},
      {12345678901.0 / 1024.0, "12056327.051757813"},       // 12056327.0517578125
      {-12345678901.0 / 1024.0, "-12056327.051757813"},
  };
  for (const Case& c : cases) EXPECT_EQ(printed({c.value}), c.text);
}

TEST(NumberPrinter, EveryPrintedValueReadsBackExactly) {
  std::mt19937_64 random(2024);
  std::vector<double> values;
  for (int k = 0; k < 4000; ++k) {
    // Reinterpreting 64 random bits reaches every exponent. NaN and infinity patterns are dropped,
    // since they print as 0 and could not read back.
    double v = std::bit_cast<double>(random());
    if (std::isfinite(v) && v != 0) values.push_back(v);
  }
  for (int k = 0; k < 2000; ++k) {  // ordinary magnitudes and subnormals
    values.push_back(std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 120) - 80));
    // Masking to the 52 fraction bits leaves the exponent field zero, so these are subnormals of
    // alternating sign.
    values.push_back(std::bit_cast<double>(random() & ((uint64_t{1} << 52) - 1)) * (k % 2 ? -1 : 1));
  }
  for (int e = -320; e <= 308; ++e) values.push_back(std::pow(10.0, e));
  ByteSink sink;
  ASSERT_EQ(writeF64List(sink, values.data(), values.size()), Error::Ok);
  std::string text(sink.view());
  const char* cursor = text.c_str();
  for (double want : values) {
    if (want == 0) continue;
    char* end = nullptr;
    double got = std::strtod(cursor, &end);
    ASSERT_NE(end, cursor);
    std::string token(cursor, static_cast<size_t>(end - cursor));
    EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want)) << token;
    // 17 significant digits: count the digits of the significand.
    size_t digits = 0;
    bool leading = true;
    for (char ch : token) {
      if (ch == 'e') break;
      if (ch < '0' || ch > '9') continue;
      if (leading && ch == '0') continue;
      leading = false;
      ++digits;
    }
    EXPECT_EQ(digits, 17u) << token;
    // Tokens are separated by one space, and stepping past it puts the cursor on the next value.
    // After the last token, end already points at the terminating zero.
    cursor = *end ? end + 1 : end;
  }
}

// The 17 significant digits of |x| from glibc's exact decimal expansion, cut
// after the 18th digit and rounded half up (the printer's tie rule).
std::string referenceDigits(double x) {
  char text[128];
  // %.60e gives 61 significant digits, of which only the first 18 are used.
  std::snprintf(text, sizeof text, "%.60e", std::fabs(x));
  std::string digits;
  for (const char* c = text; *c && *c != 'e'; ++c)
    if (*c >= '0' && *c <= '9') digits += *c;
  std::string kept = digits.substr(0, 17);
  // Only the 18th digit decides. For 0.00953769683837890625 the first 17 digits are
  // 95376968383789062, the 18th is a 5, and the result becomes 95376968383789063.
  if (digits[17] >= '5') {
    int at = 16;
    // A carry turns trailing nines into zeros. If every kept digit was 9, the result is 1 followed
    // by 16 zeros, one decade up.
    for (; at >= 0 && kept[at] == '9'; --at) kept[at] = '0';
    if (at >= 0) ++kept[at];
    else kept = "1" + kept.substr(0, 16);
  }
  return kept;
}

TEST(NumberPrinter, DigitsAreTheExactValueRoundedHalfUp) {
  std::mt19937_64 random(77);
  std::vector<double> values;
  for (int k = 0; k < 3000; ++k) {
    // Biased exponents 1 to 2046 leave out zero and subnormals (0) as well as infinity and NaN
    // (2047).
    const uint64_t exponent = random() % 2046 + 1, fraction = random() & ((uint64_t{1} << 52) - 1);
    values.push_back(std::bit_cast<double>(exponent << 52 | fraction));  // any positive normal value
    values.push_back(std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 160) - 120));
    // An odd integer over 4 ends in .25 or .75. Above 1e15 it has 16 integer digits, so the 18th
    // significant digit is an exact 5.
    values.push_back(std::ldexp(static_cast<double>(random() >> 11 | 1), -2));  // halfway cases near 1e15
  }
  for (double x : values) {
    std::string text = printed({x});
    std::string digits;
    bool leading = true;
    for (char c : text) {
      if (c == 'e') break;
      if (c < '0' || c > '9' || (leading && c == '0')) continue;
      leading = false;
      digits += c;
    }
    ASSERT_EQ(digits, referenceDigits(x)) << text;
  }
}

TEST(NumberPrinter, ASinkThatCannotGrowStopsThePrinter) {
  ByteSink sink;
  // The three values need 56 bytes, and the second no longer fits under 25. The test requires that
  // the sink ends no larger than its limit.
  sink.limit = 25;
  const double values[3] = {1, 2, 3};
  EXPECT_EQ(writeF64List(sink, values, 3), Error::WriteFailed);
  EXPECT_LE(sink.size(), 25u);
}

}  // namespace
}  // namespace pm
