// The settings text: the defaults, the reader's grammar and conversion rules,
// and that every byte sequence is refused cleanly.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "core/errors.h"
#include "core/settings.h"
#include "settings_fixtures.h"

namespace pm {
namespace {

// Starts from an empty string so the result holds just the one printed record, which the tests
// compare whole against the fixture or feed back to the reader.
std::string settingsText(const Settings& settings) {
  std::string text;
  writeSettingsJson(text, settings);
  return text;
}

// The member `"key":value` as the settings text prints it.
std::string printedMember(const Settings& settings, std::string_view key) {
  std::string text = settingsText(settings);
  // The needle includes the opening quote and the colon, so looking for min_contrast cannot land
  // inside "pg_min_contrast":, and a key cannot match a string value.
  std::string needle = "\"" + std::string(key) + "\":";
  size_t start = text.find(needle);
  // No row of the table expects this text, so a key the writer does not print fails the comparison
  // instead of reading past the end of the text.
  if (start == std::string::npos) return "<missing>";
  size_t end = start + needle.size();
  // A value that opens with a quote is a string (an enum name, or nan and inf for doubles) and
  // ends at the next quote, kept in the result. This relies on printed strings holding no escaped
  // quote.
  if (text[end] == '"') {
    end = text.find('"', end + 1) + 1;
  } else {
    // A number or boolean runs up to the comma that follows it, or to the closing brace for the
    // last member.
    end = text.find_first_of(",}", end);
  }
  // Only the value is returned. For the defaults, clahe_grid gives 4 and metric gives "smi" with
  // its quotes, which matches how the table's printed column is written.
  return text.substr(start + needle.size(), end - start - needle.size());
}

TEST(SettingsText, DefaultsPrintTheDefaultTable) {
  EXPECT_EQ(settingsText(Settings{}), test::kDefaultSettingsText);
  // The length is pinned apart from the comparison, so an edit to the fixture text shows up here
  // even when the writer was changed to match it.
  EXPECT_EQ(test::kDefaultSettingsText.size(), 1596u);
}

TEST(SettingsText, ReadingThePrintedTextChangesNothing) {
  Settings changed;
  // Values at the edges: a fraction with many digits, magnitudes near the f64 limits, a u32 beyond
  // any lattice side, and NaN and the infinities as quoted strings, since the number grammar has
  // no literal for them.
  ASSERT_EQ(applySettingsJson(changed, R"({"metric":"ncc","min_overlap":0.1234567890123,)"
                                       R"("g_a0":-1e-300,"sw_rot_lo":1e300,"ffd_grid":99,)"
                                       R"("half":false,"group":"affine","hho_p":"nan",)"
                                       R"("rs_smin":"inf","rs_smax":"-inf"})"),
            Error::Ok);
  // Printing, reading back and printing again must give the same text. That holds only if the
  // printer writes enough digits for each double to read back to the same value.
  std::string printed = settingsText(changed);
  Settings reread;
  ASSERT_EQ(applySettingsJson(reread, printed), Error::Ok) << printed;
  EXPECT_EQ(settingsText(reread), printed);
  // NaN never compares equal, so it is checked with isnan. The infinities and -1e-300 must come
  // back exactly.
  EXPECT_TRUE(std::isnan(reread.hho_p));
  EXPECT_EQ(reread.rs_smin, INFINITY);
  EXPECT_EQ(reread.rs_smax, -INFINITY);
  EXPECT_EQ(reread.g_a0, -1e-300);
}

// One row of the reader table: the input text, the error it must produce, and optionally one
// member to inspect afterwards.
struct ReaderCase {
  const char* text;
  Error error;
  const char* key;       // a member to look at afterwards, or null
  // As printedMember returns it: enum and non-finite values with their quotes, numbers and
  // booleans bare.
  const char* printed;   // how that member prints afterwards
};

// Keys by type: min_overlap f64 (default 0.05), clahe_grid u32 (4), half bool
// (true), metric enum (smi).
const ReaderCase kReaderCases[] = {
    // Grammar errors apply nothing.
    {"", Error::UnexpectedEndOfInput, nullptr, nullptr},
    {"   \t\r\n", Error::UnexpectedEndOfInput, nullptr, nullptr},
    {R"({"metric":"e4")", Error::UnexpectedEndOfInput, "metric", R"("smi")"},
    {R"({"metric":"e4)", Error::UnexpectedEndOfInput, "metric", R"("smi")"},
    {R"({"metric")", Error::UnexpectedEndOfInput, nullptr, nullptr},
    {R"({"clahe_grid":-)", Error::UnexpectedEndOfInput, nullptr, nullptr},
    {R"({"clahe_grid":1e)", Error::UnexpectedEndOfInput, nullptr, nullptr},
    {R"({"half":tru)", Error::UnexpectedEndOfInput, nullptr, nullptr},
    {R"({"metric":"e4"} x)", Error::SyntaxError, "metric", R"("smi")"},
    {R"({"metric":"e4"}{})", Error::SyntaxError, "metric", R"("smi")"},
    {R"({"metric":"e4",})", Error::SyntaxError, "metric", R"("smi")"},
    {R"({"metric":"e4",,"half":false})", Error::SyntaxError, nullptr, nullptr},
    {R"({'metric':'e4'})", Error::SyntaxError, nullptr, nullptr},
    {R"({metric:"e4"})", Error::SyntaxError, nullptr, nullptr},
    {R"({"metric" "e4"})", Error::SyntaxError, nullptr, nullptr},
    {R"({"a":[1,]})", Error::SyntaxError, nullptr, nullptr},
    {R"({"a":[1 2]})", Error::SyntaxError, nullptr, nullptr},
    {R"({"clahe_grid":+8})", Error::SyntaxError, "clahe_grid", "4"},
    {R"({"clahe_grid":08})", Error::SyntaxError, "clahe_grid", "4"},
    {R"({"min_overlap":.5})", Error::SyntaxError, nullptr, nullptr},
    {R"({"min_overlap":1.})", Error::SyntaxError, nullptr, nullptr},
    {R"({"min_overlap":1.e3})", Error::SyntaxError, nullptr, nullptr},
    {R"({"min_overlap":NaN})", Error::SyntaxError, nullptr, nullptr},
    {R"({"min_overlap":Infinity})", Error::SyntaxError, nullptr, nullptr},
    {R"({"min_overlap":-inf})", Error::SyntaxError, nullptr, nullptr},
    {R"({"half":True})", Error::SyntaxError, nullptr, nullptr},
    {R"({"metric":"e4"} // comment)", Error::SyntaxError, nullptr, nullptr},
    {R"({"metric":"\x"})", Error::SyntaxError, nullptr, nullptr},
    {R"({"metric":"\u12G4"})", Error::SyntaxError, nullptr, nullptr},
    {R"({"metric":"\udc00"})", Error::SyntaxError, nullptr, nullptr},
    {R"({"metric":"\ud800x"})", Error::SyntaxError, nullptr, nullptr},
    {"{\"metric\":\"a\tb\"}", Error::SyntaxError, nullptr, nullptr},
    {"{\"metric\":\"\xff\"}", Error::SyntaxError, nullptr, nullptr},
    {"{\"metric\":\"\xc0\xaf\"}", Error::SyntaxError, nullptr, nullptr},
    {"{\"metric\":\"\xed\xa0\x80\"}", Error::SyntaxError, nullptr, nullptr},
    {"{\"metric\":\"\xe2\x82", Error::UnexpectedEndOfInput, nullptr, nullptr},
    {"\xef\xbb\xbf{}", Error::SyntaxError, nullptr, nullptr},
    // A repeated name, at any depth, applies nothing.
    {R"({"metric":"e4","metric":"lmax"})", Error::DuplicateField, "metric", R"("smi")"},
    {R"({"metric":"e4","x":[{"a":1,"a":2}]})", Error::DuplicateField, "metric", R"("smi")"},
    {R"({"metric":"e4","m\u0065tric":"lmax"})", Error::DuplicateField, "metric", R"("smi")"},
    {"{\"x\\ud83d\\ude00\":1,\"x\xf0\x9f\x98\x80\":2}", Error::DuplicateField, nullptr, nullptr},
    // The root must be an object.
    {"[]", Error::ExpectedObject, nullptr, nullptr},
    {R"("metric")", Error::ExpectedObject, nullptr, nullptr},
    {"3", Error::ExpectedObject, nullptr, nullptr},
    {"null", Error::ExpectedObject, nullptr, nullptr},
    {" {} ", Error::Ok, "metric", R"("smi")"},
    // Members apply in text order; the first bad one stops the walk.
    {R"({"metric":"e4","Metric":"lmax"})", Error::UnknownSetting, "metric", R"("e4")"},
    {R"({"metric":"e4","half":1,"clahe_grid":9})", Error::UnexpectedToken, "clahe_grid", "4"},
    {R"({"m\u0065tric":"e4"})", Error::Ok, "metric", R"("e4")"},
    {R"({"metric":"e4","nested":{"metric":1}})", Error::UnknownSetting, "metric", R"("e4")"},
    // f64 keys.
    {R"({"min_overlap":1})", Error::Ok, "min_overlap", "1"},
    {R"({"min_overlap":-0.0})", Error::Ok, "min_overlap", "-0"},
    {R"({"min_overlap":-0})", Error::Ok, "min_overlap", "-0"},
    {R"({"min_overlap":2.5E-3})", Error::Ok, "min_overlap", "0.0025"},
    {R"({"min_overlap":9007199254740993})", Error::Ok, "min_overlap", "9007199254740992"},
    {R"({"min_overlap":1e400})", Error::Ok, "min_overlap", R"("inf")"},
    {R"({"min_overlap":-1e400})", Error::Ok, "min_overlap", R"("-inf")"},
    {R"({"min_overlap":1e-400})", Error::Ok, "min_overlap", "0"},
    {R"({"min_overlap":-1e-400})", Error::Ok, "min_overlap", "-0"},
    {R"({"min_overlap":123456789012345678901234567890})", Error::Ok, "min_overlap",
     "123456789012345680000000000000"},
    {R"({"min_overlap":"0.25"})", Error::Ok, "min_overlap", "0.25"},
    {R"({"min_overlap":"+1_000.5e-1_0"})", Error::Ok, "min_overlap", "0.00000010005"},
    {R"({"min_overlap":"0x1.8p1"})", Error::Ok, "min_overlap", "3"},
    {R"({"min_overlap":"-0XA.8P-1"})", Error::Ok, "min_overlap", "-5.25"},
    {R"({"min_overlap":"0x10"})", Error::Ok, "min_overlap", "16"},
    {R"({"min_overlap":"0xf_f"})", Error::Ok, "min_overlap", "255"},
    {R"({"min_overlap":".5"})", Error::Ok, "min_overlap", "0.5"},
    {R"({"min_overlap":"5."})", Error::Ok, "min_overlap", "5"},
    {R"({"min_overlap":"nan"})", Error::Ok, "min_overlap", R"("nan")"},
    {R"({"min_overlap":"NaN"})", Error::Ok, "min_overlap", R"("nan")"},
    {R"({"min_overlap":"INF"})", Error::Ok, "min_overlap", R"("inf")"},
    {R"({"min_overlap":"-Infinity"})", Error::Ok, "min_overlap", R"("-inf")"},
    {R"({"min_overlap":"1e400"})", Error::Ok, "min_overlap", R"("inf")"},
    {R"({"min_overlap":"0x1p5000"})", Error::Ok, "min_overlap", R"("inf")"},
    {R"({"min_overlap":"0x1p-5000"})", Error::Ok, "min_overlap", "0"},
    {R"({"min_overlap":""})", Error::InvalidCharacter, "min_overlap", "0.05"},
    {R"({"min_overlap":" 1"})", Error::InvalidCharacter, "min_overlap", "0.05"},
    {R"({"min_overlap":"1 "})", Error::InvalidCharacter, nullptr, nullptr},
    {R"({"min_overlap":"1x"})", Error::InvalidCharacter, nullptr, nullptr},
    {R"({"min_overlap":"_1"})", Error::InvalidCharacter, nullptr, nullptr},
    {R"({"min_overlap":"1_"})", Error::InvalidCharacter, nullptr, nullptr},
    {R"({"min_overlap":"1__0"})", Error::InvalidCharacter, nullptr, nullptr},
    {R"({"min_overlap":"1_.5"})", Error::InvalidCharacter, nullptr, nullptr},
    {R"({"min_overlap":"1e"})", Error::InvalidCharacter, nullptr, nullptr},
    {R"({"min_overlap":"0x"})", Error::InvalidCharacter, nullptr, nullptr},
    {R"({"min_overlap":"0x1e5p"})", Error::InvalidCharacter, nullptr, nullptr},
    {R"({"min_overlap":"infinit"})", Error::InvalidCharacter, nullptr, nullptr},
    {R"({"min_overlap":"--1"})", Error::InvalidCharacter, nullptr, nullptr},
    {R"({"min_overlap":true})", Error::UnexpectedToken, nullptr, nullptr},
    {R"({"min_overlap":null})", Error::UnexpectedToken, nullptr, nullptr},
    {R"({"min_overlap":[1]})", Error::UnexpectedToken, nullptr, nullptr},
    {R"({"min_overlap":{}})", Error::UnexpectedToken, nullptr, nullptr},
    // u32 keys.
    {R"({"clahe_grid":8})", Error::Ok, "clahe_grid", "8"},
    {R"({"clahe_grid":8.0})", Error::Ok, "clahe_grid", "8"},
    {R"({"clahe_grid":8e0})", Error::Ok, "clahe_grid", "8"},
    {R"({"clahe_grid":-0})", Error::Ok, "clahe_grid", "0"},
    {R"({"clahe_grid":4294967295})", Error::Ok, "clahe_grid", "4294967295"},
    {R"({"clahe_grid":4294967296})", Error::Overflow, "clahe_grid", "4"},
    {R"({"clahe_grid":-1})", Error::Overflow, nullptr, nullptr},
    {R"({"clahe_grid":4294967296.0})", Error::Overflow, nullptr, nullptr},
    {R"({"clahe_grid":-1.0})", Error::Overflow, nullptr, nullptr},
    {R"({"clahe_grid":2.5})", Error::InvalidNumber, "clahe_grid", "4"},
    {R"({"clahe_grid":-2.5})", Error::InvalidNumber, nullptr, nullptr},
    {R"({"clahe_grid":1e-400})", Error::Ok, "clahe_grid", "0"},
    {R"({"clahe_grid":1e400})", Error::Overflow, nullptr, nullptr},
    {R"({"clahe_grid":99999999999999999999})", Error::Overflow, nullptr, nullptr},
    {R"({"clahe_grid":"8"})", Error::Ok, "clahe_grid", "8"},
    {R"({"clahe_grid":"+8"})", Error::Ok, "clahe_grid", "8"},
    {R"({"clahe_grid":"1_000"})", Error::Ok, "clahe_grid", "1000"},
    {R"({"clahe_grid":"-0"})", Error::Ok, "clahe_grid", "0"},
    {R"({"clahe_grid":"-0_0"})", Error::Ok, "clahe_grid", "0"},
    {R"({"clahe_grid":"8e0"})", Error::Ok, "clahe_grid", "8"},
    {R"({"clahe_grid":"0x1E"})", Error::Ok, "clahe_grid", "30"},
    {R"({"clahe_grid":"8.5"})", Error::InvalidNumber, nullptr, nullptr},
    {R"({"clahe_grid":"nan."})", Error::InvalidCharacter, nullptr, nullptr},
    {R"({"clahe_grid":"1e10"})", Error::Overflow, nullptr, nullptr},
    {R"({"clahe_grid":"-1"})", Error::Overflow, nullptr, nullptr},
    {R"({"clahe_grid":"4294967296"})", Error::Overflow, nullptr, nullptr},
    {R"({"clahe_grid":"99999999999999999999999"})", Error::Overflow, nullptr, nullptr},
    {R"({"clahe_grid":"0x10"})", Error::InvalidCharacter, nullptr, nullptr},
    {R"({"clahe_grid":"inf"})", Error::InvalidCharacter, nullptr, nullptr},
    {R"({"clahe_grid":"8a"})", Error::InvalidCharacter, "clahe_grid", "4"},
    {R"({"clahe_grid":""})", Error::InvalidCharacter, nullptr, nullptr},
    {R"({"clahe_grid":"+"})", Error::InvalidCharacter, nullptr, nullptr},
    {R"({"clahe_grid":false})", Error::UnexpectedToken, nullptr, nullptr},
    {R"({"clahe_grid":null})", Error::UnexpectedToken, nullptr, nullptr},
    {R"({"clahe_grid":[]})", Error::UnexpectedToken, nullptr, nullptr},
    // bool keys.
    {R"({"half":false})", Error::Ok, "half", "false"},
    {R"({"half":1})", Error::UnexpectedToken, "half", "true"},
    {R"({"half":0.0})", Error::UnexpectedToken, nullptr, nullptr},
    {R"({"half":1e400})", Error::UnexpectedToken, nullptr, nullptr},
    {R"({"half":"true"})", Error::UnexpectedToken, nullptr, nullptr},
    {R"({"half":null})", Error::UnexpectedToken, nullptr, nullptr},
    {R"({"half":{}})", Error::UnexpectedToken, nullptr, nullptr},
    // Enumeration keys.
    {R"({"metric":"lmax"})", Error::Ok, "metric", R"("lmax")"},
    {R"({"metric":"\u0065\u0034"})", Error::Ok, "metric", R"("e4")"},
    {R"({"metric":3})", Error::Ok, "metric", R"("lmax")"},
    {R"({"metric":"3"})", Error::Ok, "metric", R"("lmax")"},
    {R"({"metric":"+0_3"})", Error::Ok, "metric", R"("lmax")"},
    {R"({"group":"affine"})", Error::Ok, "group", R"("affine")"},
    {R"({"smi_features":2})", Error::Ok, "smi_features", R"("cubic")"},
    {R"({"search_mode":"cloud"})", Error::Ok, "search_mode", R"("cloud")"},
    {R"({"metric":3.0})", Error::InvalidEnumTag, "metric", R"("smi")"},
    {R"({"metric":5})", Error::InvalidEnumTag, nullptr, nullptr},
    {R"({"metric":-1})", Error::InvalidEnumTag, nullptr, nullptr},
    {R"({"metric":99999999999999999999})", Error::InvalidEnumTag, nullptr, nullptr},
    {R"({"metric":"LMAX"})", Error::InvalidEnumTag, nullptr, nullptr},
    {R"({"metric":"3.0"})", Error::InvalidEnumTag, nullptr, nullptr},
    {R"({"metric":"5"})", Error::InvalidEnumTag, nullptr, nullptr},
    {R"({"metric":"-1"})", Error::InvalidEnumTag, nullptr, nullptr},
    {R"({"metric":" lmax"})", Error::InvalidEnumTag, nullptr, nullptr},
    {R"({"metric":""})", Error::InvalidEnumTag, nullptr, nullptr},
    {R"({"metric":null})", Error::UnexpectedToken, "metric", R"("smi")"},
    {R"({"metric":true})", Error::UnexpectedToken, nullptr, nullptr},
    {R"({"metric":["lmax"]})", Error::UnexpectedToken, nullptr, nullptr},
};

// Found by argument-dependent lookup, so gtest shows the row's input text in test names and
// failure messages instead of the struct's raw bytes.
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.text; }

// The fixture holds no state; each row gets a fresh default Settings inside the test body.
class ReaderTable : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderTable, StoresOrRefusesAsTheRulesSay) {
  const ReaderCase& c = GetParam();
  Settings settings;
  // Comparing names instead of enum values makes a mismatch print readable error names on both
  // sides.
  EXPECT_EQ(errorName(applySettingsJson(settings, c.text)), errorName(c.error));
  // With a key, the row shows how far a failing text got. After "half":1 fails, clahe_grid still
  // prints 4, so later members were not applied. After a duplicate name, metric still prints
  // "smi", so nothing was applied.
  if (c.key) {
    EXPECT_EQ(printedMember(settings, c.key), c.printed);
  }
  // A failing row without a key must leave the whole record at its defaults. Rows where an earlier
  // member legitimately stays applied name a key instead.
  if (c.error != Error::Ok && !c.key) {
    // Cases without a key to look at must leave every key as it was.
    EXPECT_EQ(settingsText(settings), test::kDefaultSettingsText);
  }
}

// One test instance per row of kReaderCases, each shown with its input through PrintTo.
INSTANTIATE_TEST_SUITE_P(Cases, ReaderTable, ::testing::ValuesIn(kReaderCases));

TEST(SettingsReader, TextLengthBoundsTheRead) {
  // The reader stops at the given length: what follows is never looked at.
  std::string text = R"({"metric":"e4"}garbage)";
  Settings settings;
  // The first 15 bytes are exactly {"metric":"e4"}, so the view ends right after the closing brace
  // with no terminating NUL and the trailing garbage out of reach. Cutting at 14 drops the brace
  // and the object is unfinished.
  EXPECT_EQ(applySettingsJson(settings, std::string_view(text).substr(0, 15)), Error::Ok);
  EXPECT_EQ(settings.metric, Metric::e4);
  EXPECT_EQ(applySettingsJson(settings, std::string_view(text).substr(0, 14)),
            Error::UnexpectedEndOfInput);
}

// A million levels of brackets as the value of an unknown key. UnknownSetting rather than any
// other error shows the whole nesting was parsed before any member was judged.
TEST(SettingsReader, DeepNestingIsReadWithoutRecursion) {
  std::string deep = R"({"x":)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
  Settings settings;
  EXPECT_EQ(applySettingsJson(settings, deep), Error::UnknownSetting);
  // The same depth left open ends in UnexpectedEndOfInput, so depth alone yields no error of its
  // own.
  std::string unclosed = "{\"x\":" + std::string(1'000'000, '[');
  EXPECT_EQ(applySettingsJson(settings, unclosed), Error::UnexpectedEndOfInput);
}

// Any bytes: a clean error from the known set, or success, and a record that
// still prints as valid settings text.
TEST(SettingsReader, ArbitraryBytesAreRefusedCleanly) {
  // A fixed seed makes every run try the same 20000 inputs, so the text printed with a failure
  // reproduces it.
  std::mt19937_64 random(7);
  const std::string seed(test::kDefaultSettingsText);
  // Structure characters, digits and number letters, the letters of the literals and of nan and
  // inf, whitespace, a backslash, and control and non-ASCII bytes that strings must refuse.
  const std::string alphabet = "{}[]\":,.-+0123456789eE_xXpPnaiftrulsINF \\/\t\n\x01\x80\xff";
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    if (round % 2 == 0) {
      // Even rounds: up to 63 bytes drawn from the alphabet, mostly failing early in the grammar.
      size_t length = random() % 64;
      for (size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    } else {
      // Odd rounds start from valid text, so most inputs reach key lookup and value conversion
      // before anything goes wrong.
      text = seed;  // a valid text with a few bytes changed, dropped or cut off
      // One to four edits, each chosen afresh: replace a byte, delete a byte, or truncate.
      for (int edit = 0, edits = 1 + int(random() % 4); edit < edits; ++edit) {
        // The position is taken from the current length, which shrinks as earlier edits delete or
        // truncate.
        size_t at = random() % text.size();
        switch (random() % 3) {
          case 0: text[at] = alphabet[random() % alphabet.size()]; break;
          case 1: text.erase(at, 1); break;
          // Truncating at position 0 empties the text.
          case 2: text.resize(at); break;
        }
        // Once the text is empty, the modulo by its size on the next edit would divide by zero, so
        // editing stops here.
        if (text.empty()) break;
      }
    }
    Settings settings;
    Error error = applySettingsJson(settings, text);
    // The error must be one errorName knows. Success and partial application are both allowed.
    ASSERT_NE(errorName(error), "Unknown") << text;
    Settings reread;
    // Whatever a partly applied text stored, including NaN or an infinity reached through a
    // string, the record must still print as text the reader accepts in full.
    ASSERT_EQ(applySettingsJson(reread, settingsText(settings)), Error::Ok) << text;
  }
}

}  // namespace
}  // namespace pm
