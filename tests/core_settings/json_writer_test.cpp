// The JSON text the library writes: numbers, strings and the separators.
#include <gtest/gtest.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "core/json_writer.h"

namespace pm {
namespace {

std::string numberText(double value) {
  std::string out;
  JsonWriter(out).number(value);
  return out;
}

std::string stringText(std::string_view bytes) {
  std::string out;
  JsonWriter(out).text(bytes);
  return out;
}

// Significant digits of a positional number text: from the first non-zero digit
// to the last non-zero digit.
int significantDigits(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits += c;
  }
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 1;
  size_t last = digits.find_last_not_of('0');
  return int(last - first + 1);
}

// The fewest significant digits that read back to `value`, found by trying
// every precision with printf, independently of the printer under test.
int shortestDigits(double value) {
  for (int precision = 1; precision <= 17; ++precision) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*e", precision - 1, value);
    if (std::strtod(text, nullptr) == value) return precision;
  }
  return 17;
}

TEST(NumberText, FixedValues) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {5.0, "5"},
      {36.0, "36"},
      {-180.0, "-180"},
      {1.6, "1.6"},
      {2.5, "2.5"},
      {0.05, "0.05"},
      {1e-4, "0.0001"},
      {1e-6, "0.000001"},
      {1e21, "1000000000000000000000"},
      {1e23, "100000000000000000000000"},  // the double below 1e23, shortest "1e23"
      {123456.789, "123456.789"},
      {-0.000123, "-0.000123"},
      {9007199254740993.0, "9007199254740992"},
      {double(0.1f), "0.10000000149011612"},  // a float shows its widened value
      {NAN, "\"nan\""},
      {-NAN, "\"nan\""},
      {INFINITY, "\"inf\""},
      {-INFINITY, "\"-inf\""},
  };
  for (const auto& c : cases) EXPECT_EQ(numberText(c.value), c.text) << c.text;
}

TEST(NumberText, ExtremesFitTheBuffer) {
  std::string largest = numberText(DBL_MAX);
  EXPECT_EQ(largest.size(), 309u);
  EXPECT_EQ(largest.substr(0, 17), "17976931348623157");
  std::string smallest = numberText(-std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(smallest, "-0." + std::string(323, '0') + "5");
  EXPECT_LE(smallest.size(), kMaxPositionalLength);
}

// For random doubles of every magnitude: the text reads back to the same bits,
// has no exponent and no more significant digits than the shortest form.
TEST(NumberText, RandomDoublesReadBackExactly) {
  std::mt19937_64 random(42);
  for (int i = 0; i < 200000; ++i) {
    uint64_t bits = random();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) continue;
    if (i % 4 == 1) value = double(int64_t(random() % 2000001) - 1000000) / 1000;  // short decimals
    if (i % 4 == 2) value = std::ldexp(double(random() >> 11), int(random() % 200) - 150);

    std::string text = numberText(value);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    double back = 0;
    auto result = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(result.ptr, text.data() + text.size()) << text;
    ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << text;
    ASSERT_LE(significantDigits(text), shortestDigits(value)) << text;
  }
}

TEST(StringText, EscapesOnlyWhatJsonRequires) {
  const struct {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/\x7f", "\"/\x7f\""},
      {"\xc3\x97 \xce\xb1\xce\xb2 \xf0\x9f\x98\x80", "\"\xc3\x97 \xce\xb1\xce\xb2 \xf0\x9f\x98\x80\""},
      {"hi\xff", "[104,105,255]"},
      {"\xc3", "[195]"},
      {"\xc0\xaf", "[192,175]"},         // overlong solidus
      {"\xed\xa0\x80", "[237,160,128]"},  // an encoded surrogate
      {"\xf4\x90\x80\x80", "[244,144,128,128]"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(stringText(c.bytes), c.text) << c.text;
}

TEST(JsonWriter, SeparatesMembersAndItems) {
  std::string out;
  JsonWriter writer(out);
  writer.beginObject().key("a").numbers(std::vector<double>{1, 2.5}.data(), 2);
  writer.key("b").beginObject().endObject().key("c").beginArray().null().boolean(false);
  writer.unsignedInteger(18446744073709551615u).endArray().key("d\n").text("x").endObject();
  EXPECT_EQ(out, R"({"a":[1,2.5],"b":{},"c":[null,false,18446744073709551615],"d\n":"x"})");
}

}  // namespace
}  // namespace pm
