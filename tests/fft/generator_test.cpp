// The FFT generator on the host: radix factorisation, the butterfly and stage
// snippets, plan shapes and labels under a chosen workgroup-storage limit (so the
// cases hold whatever the device reports), and the generated module texts.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <complex>
#include <map>
#include <string>
#include <vector>

#include "fft/bfft2_gen.h"
#include "fft/fft4_gen.h"
#include "fft/radix.h"

namespace pm {
namespace {

// Separator the generator puts between statement lines: a newline followed by eight spaces of
// indentation. The expected texts below join their statements with it.
const std::string NL = "\n        ";

// Counts overlapping occurrences, because each search resumes one character past the previous
// match rather than past its end; for example, "aaa" holds "aa" twice.
size_t countOf(const std::string& text, const std::string& piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

// ---- Factorisation -------------------------------------------------------------

struct FactorCase {
  // Length handed to factorRadices.
  uint32_t length;
  // Value of factorRadices' merge argument for this case.
  bool merge;
  // Expected radices in stage order. They are compared only when the expected error is Ok.
  RadixList expected;
  // Expected result code of factorRadices.
  Error error;
};

// The table fixes the exact order, not just the multiset. Without merging, eights come first and a
// leftover 2 comes last (1024 gives 8,8,8,2). With merging, that 8·2 tail becomes 4·4, and one 4
// moves to the front (1024 gives 4,8,8,4). Larger primes lead, as in 2002 giving 13,11,7,2.
TEST(FactorRadices, StageOrderAndMerge) {
  const FactorCase cases[] = {
      {1, true, {}, Error::Ok},
      {2, true, {2}, Error::Ok},
      {6, true, {3, 2}, Error::Ok},
      {12, true, {4, 3}, Error::Ok},
      {16, true, {4, 4}, Error::Ok},
      {16, false, {8, 2}, Error::Ok},
      {24, true, {8, 3}, Error::Ok},
      {48, true, {4, 3, 4}, Error::Ok},
      {48, false, {8, 3, 2}, Error::Ok},
      {128, true, {4, 8, 4}, Error::Ok},
      {128, false, {8, 8, 2}, Error::Ok},
      {1024, true, {4, 8, 8, 4}, Error::Ok},
      {1024, false, {8, 8, 8, 2}, Error::Ok},
      {2048, true, {8, 8, 8, 4}, Error::Ok},
      {2002, true, {13, 11, 7, 2}, Error::Ok},
      {4096, true, {8, 8, 8, 8}, Error::Ok},
      {17, true, {}, Error::NotFactorizable},
      {34, true, {}, Error::NotFactorizable},
      // Zero would be divisible by 13 for ever.
      {0, true, {}, Error::NotFactorizable},
  };
  for (const FactorCase& c : cases) {
    RadixList radices;
    // The length is streamed so a failing case names itself. The radices are checked only on
    // success, so the test asks nothing of the list's contents after a failure.
    EXPECT_EQ(factorRadices(c.length, c.merge, radices), c.error) << c.length;
    if (c.error == Error::Ok) {
      EXPECT_EQ(radices, c.expected) << c.length << " merge " << c.merge;
    }
  }
}

// The oracle strips the primes 2, 3, 5, 7, 11 and 13 independently. Factorisation must succeed
// exactly when nothing else remains. Each radix must come from the allowed set, and the radices
// must multiply back to n, for every n up to 20000 and both merge settings. n = 1 succeeds with an
// empty product of 1.
TEST(FactorRadices, EverySmoothLengthMultipliesBack) {
  const std::vector<uint32_t> allowed = {2, 3, 4, 5, 7, 8, 11, 13};
  for (uint32_t n = 1; n <= 20000; ++n) {
    for (bool merge : {false, true}) {
      RadixList radices;
      const Error error = factorRadices(n, merge, radices);
      uint32_t rest = n;
      for (uint32_t p : {2u, 3u, 5u, 7u, 11u, 13u}) {
        while (rest % p == 0) rest /= p;
      }
      ASSERT_EQ(error == Error::Ok, rest == 1) << n;
      if (error != Error::Ok) continue;
      // The product is 64-bit so that an oversized list cannot wrap around to n in 32 bits and
      // pass.
      uint64_t product = 1;
      for (uint32_t r : radices) {
        ASSERT_NE(std::find(allowed.begin(), allowed.end(), r), allowed.end()) << n;
        product *= r;
      }
      ASSERT_EQ(product, n) << n;
    }
  }
}

// ---- Numbers and coefficient terms ---------------------------------------------

TEST(ShortestDecimal, PositionalRoundTrip) {
  // Each value has a fixed expected text. Integers print without a fraction ("1"), and small
  // magnitudes print positionally ("0.00001"), never with an exponent.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1"},          {0.125, "0.125"},   {1.0 / 3.0, "0.3333333333333333"},
      {0.03125, "0.03125"}, {1e-5, "0.00001"}, {123.5, "123.5"},
      {0.7071067811865476, "0.7071067811865476"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(shortestDecimal(value), text);
  // These values have no fixed text. Each must print without an 'e' and parse back to the
  // identical double, so 5e-12 must be written out with all its leading zeros.
  for (double value : {std::cos(2.0), 1.0 / 4096.0, 1.0 / 3000.0, 5e-12}) {
    const std::string text = shortestDecimal(value);
    EXPECT_EQ(text.find('e'), std::string::npos) << text;
    EXPECT_EQ(std::stod(text), value) << text;
  }
}

TEST(CoefTerms, FormatAndJoin) {
  // One formatCoefTerm case. The negative flag and text are checked only when the term is present.
  struct Case {
    double coefficient;
    bool present;
    bool negative;
    const char* text;
  } cases[] = {
      {6e-17, false, false, ""},       {-6e-17, false, false, ""},
      {1.0, true, false, "x"},         {-1.0, true, true, "x"},
      {-0.25, true, true, "(0.25)*x"}, {0.5, true, false, "(0.5)*x"},
  };
  // ±6e-17 is dropped entirely, and ±1 yields the bare name. Other magnitudes become
  // "(magnitude)*name", with the sign carried in the negative flag rather than in the text.
  for (const Case& c : cases) {
    const CoefTerm term = formatCoefTerm(c.coefficient, "x");
    EXPECT_EQ(term.present, c.present) << c.coefficient;
    if (!c.present) continue;
    EXPECT_EQ(term.negative, c.negative) << c.coefficient;
    EXPECT_EQ(term.text, c.text) << c.coefficient;
  }
  // An empty list joins to the literal "0.0", the same text that StatementEvaluator::sum accepts
  // as zero.
  EXPECT_EQ(joinSignedTerms({}), "0.0");
  // Terms that are all absent (0 and 1e-13) also join to "0.0", so 1e-13 falls below the presence
  // threshold.
  EXPECT_EQ(joinSignedTerms({formatCoefTerm(0, "a"), formatCoefTerm(1e-13, "b")}), "0.0");
  // Absent terms are skipped. The first present term carries only a '-' if negative, and later
  // terms get an explicit '+' or '-'.
  EXPECT_EQ(joinSignedTerms({formatCoefTerm(-1, "a"), formatCoefTerm(0, "b"),
                             formatCoefTerm(0.5, "c"), formatCoefTerm(-0.25, "d")}),
            "-a+(0.5)*c-(0.25)*d");
}

// ---- Butterflies -----------------------------------------------------------------

TEST(Butterfly, RadixTwoAndThreeText) {
  // The radix-2 butterfly is a plain sum and difference, with no coefficients whatever the sign.
  std::string two;
  emitButterfly(two, 2, -1.0);
  EXPECT_EQ(two, "let o0r=a0r+a1r; let o0i=a0i+a1i;" + NL + "let o1r=a0r-a1r; let o1i=a0i-a1i;");

  // Radix 3 shares the sums s1 and differences d1. rr1 subtracts the cosine-weighted sum from a0.
  // q is the sine-weighted difference, and o1 and o2 add or subtract it rotated a quarter turn,
  // which swaps its real and imaginary parts.
  std::string three;
  emitButterfly(three, 3, -1.0);
  // The coefficients are the f64 cosine and sine of 2pi/3, printed in full.
  const std::string cos = "(" + shortestDecimal(-std::cos(2 * M_PI / 3)) + ")*";
  const std::string sin = "(" + shortestDecimal(std::sin(2 * M_PI / 3)) + ")*";
  EXPECT_EQ(three, "let s1r=a1r+a2r; let s1i=a1i+a2i;" + NL +
                       "let d1r=a1r-a2r; let d1i=a1i-a2i;" + NL +
                       "let o0r=a0r+s1r; let o0i=a0i+s1i;" + NL +
                       "let rr1=a0r-" + cos + "s1r; let ri1=a0i-" + cos + "s1i;" + NL +
                       "let qr1=-" + sin + "d1r; let qi1=-" + sin + "d1i;" + NL +
                       "let o1r=rr1-qi1; let o1i=ri1+qr1;" + NL +
                       "let o2r=rr1+qi1; let o2i=ri1-qr1;");
}

// Radix 4 needs only ±1 and ±i, so neither direction may print a parenthesised coefficient. The j
// = 2 output a0-a1+a2-a3 is the same for both signs.
TEST(Butterfly, RadixFourHasNoDecimalCoefficient) {
  for (double sign : {-1.0, 1.0}) {
    std::string four;
    emitButterfly(four, 4, sign);
    EXPECT_EQ(four.find('('), std::string::npos) << four;
    EXPECT_NE(four.find("let rr1=a0r-a2r;"), std::string::npos) << four;
    EXPECT_NE(four.find("let o2r=a0r-a1r+a2r-a3r;"), std::string::npos) << four;
  }
}

// Evaluates "let name=expr;" and "name=expr;" statements where expr is a signed
// sum of names and (number)*name products, the only forms the butterflies and the
// register DFT write; declarations ("var ...") and block braces are skipped. Block
// scopes need no modelling: a name is always assigned before it is read.
class StatementEvaluator {
 public:
  // Maps variable names to their current values. Tests seed the inputs a<k>r and a<k>i and read
  // back the outputs o<j>r and o<j>i after run.
  std::map<std::string, double> values;

  // Executes the statements in text order. A later assignment to the same name overwrites the
  // earlier one, which matches sequential execution of the generated code.
  void run(const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
      const size_t end = text.find(';', at);
      // Any text after the last ';' is ignored.
      if (end == std::string::npos) break;
      std::string statement = text.substr(at, end - at);
      at = end + 1;
      // Whitespace goes too, so "let a1r=..." becomes "leta1r=..." before the three-letter prefix
      // is cut.
      std::erase_if(statement, [](char c) { return c == '{' || c == '}' || std::isspace(c); });
      if (statement.starts_with("var")) continue;
      if (statement.starts_with("let")) statement.erase(0, 3);
      const size_t equals = statement.find('=');
      // A failed ASSERT only returns from run. The caller's own checks then report the missing
      // outputs.
      ASSERT_NE(equals, std::string::npos) << statement;
      // The left side up to '=' is the target name, and the rest is evaluated by sum.
      values[statement.substr(0, equals)] = sum(statement.substr(equals + 1));
    }
  }

 private:
  // Reads each term as an optional sign, an optional "(number)*" factor and then a name of
  // letters, digits and underscores. For example, "-(0.25)*d" adds -0.25 times d. Any other
  // character leaves the name empty and ends evaluation with a failure instead of looping.
  double sum(const std::string& expression) {
    // Handled up front because "0.0" would otherwise parse as an unknown name "0".
    if (expression == "0.0") return 0.0;
    double total = 0;
    size_t at = 0;
    while (at < expression.size()) {
      double sign = 1;
      if (expression[at] == '+' || expression[at] == '-') {
        sign = expression[at] == '-' ? -1 : 1;
        ++at;
      }
      double factor = 1;
      if (expression[at] == '(') {
        // The factor is the text between '(' and the ")*" that closes it.
        const size_t close = expression.find(")*", at);
        factor = std::stod(expression.substr(at + 1, close - at - 1));
        at = close + 2;
      }
      size_t end = at;
      while (end < expression.size() &&
             (std::isalnum(static_cast<unsigned char>(expression[end])) || expression[end] == '_')) {
        ++end;
      }
      const std::string name = expression.substr(at, end - at);
      if (name.empty()) {
        ADD_FAILURE() << "cannot read " << expression;
        return total;
      }
      // An unknown name is reported. operator[] then inserts it as zero, so the sum still
      // completes.
      EXPECT_TRUE(values.count(name)) << "unknown " << name << " in " << expression;
      total += sign * factor * values[name];
      at = end;
    }
    return total;
  }
};

// Checks every radix in both directions against a direct DFT with exponent sign·2πjk/r. Sign -1 is
// therefore the forward transform. The inputs are fixed, irregular values, so no symmetry can hide
// a wrong coefficient.
TEST(Butterfly, ComputesTheDftOfEveryRadix) {
  for (uint32_t radix : {2u, 3u, 4u, 5u, 7u, 8u, 11u, 13u}) {
    for (double sign : {-1.0, 1.0}) {
      std::string text;
      emitButterfly(text, radix, sign);
      StatementEvaluator evaluator;
      std::vector<std::complex<double>> input(radix);
      for (uint32_t k = 0; k < radix; ++k) {
        input[k] = {std::sin(1.3 * k + 0.2), std::cos(0.7 * k * k - 0.4)};
        evaluator.values["a" + std::to_string(k) + "r"] = input[k].real();
        evaluator.values["a" + std::to_string(k) + "i"] = input[k].imag();
      }
      evaluator.run(text);
      for (uint32_t j = 0; j < radix; ++j) {
        std::complex<double> expected = 0;
        for (uint32_t k = 0; k < radix; ++k) {
          expected += input[k] * std::polar(1.0, sign * 2 * M_PI * j * k / radix);
        }
        // The printed coefficients round-trip, so only summation rounding remains.
        EXPECT_NEAR(evaluator.values["o" + std::to_string(j) + "r"], expected.real(), 1e-12)
            << "radix " << radix << " sign " << sign << " output " << j;
        EXPECT_NEAR(evaluator.values["o" + std::to_string(j) + "i"], expected.imag(), 1e-12)
            << "radix " << radix << " sign " << sign << " output " << j;
      }
    }
  }
}

// Same check for composed sizes: the product of the factors, for example 4·3·4 = 48. Output o<j>
// must be DFT bin j in natural order, so the generated text must undo any digit reordering of its
// stages. The tolerance is looser than for single butterflies because errors add up across the
// stages.
TEST(RegisterDft, ComputesTheDftOfComposedRadices) {
  const RadixList cases[] = {{4, 8}, {8, 8}, {8, 4}, {7, 5}, {3, 2}, {4, 3, 4}, {13}, {2, 2, 2}};
  for (const RadixList& factors : cases) {
    const uint32_t size = productOf(factors);
    for (double sign : {-1.0, 1.0}) {
      std::string text;
      emitRegisterDft(text, factors, sign);
      StatementEvaluator evaluator;
      std::vector<std::complex<double>> input(size);
      for (uint32_t k = 0; k < size; ++k) {
        input[k] = {std::sin(1.3 * k + 0.2), std::cos(0.7 * k * k - 0.4)};
        evaluator.values["a" + std::to_string(k) + "r"] = input[k].real();
        evaluator.values["a" + std::to_string(k) + "i"] = input[k].imag();
      }
      evaluator.run(text);
      for (uint32_t j = 0; j < size; ++j) {
        std::complex<double> expected = 0;
        for (uint32_t k = 0; k < size; ++k) {
          expected += input[k] * std::polar(1.0, sign * 2 * M_PI * j * k / size);
        }
        EXPECT_NEAR(evaluator.values["o" + std::to_string(j) + "r"], expected.real(), 1e-11)
            << "size " << size << " sign " << sign << " output " << j;
        EXPECT_NEAR(evaluator.values["o" + std::to_string(j) + "i"], expected.imag(), 1e-11)
            << "size " << size << " sign " << sign << " output " << j;
      }
    }
  }
  // Twin values: the declarations take the type asked for.
  std::string twins;
  // The optional fourth argument is the type written into the var declarations of intermediate
  // values.
  emitRegisterDft(twins, {4, 2}, -1.0, "vec2<f32>");
  EXPECT_NE(twins.find("var g1_0r: vec2<f32>;"), std::string::npos);
}

// The arguments read as output index, source name, exponent, length and sign. Exponent 0 is a
// plain copy, and a quarter turn (2 of 8) only swaps and negates parts.
TEST(ConstantTwiddle, QuarterTurnsNeedNoProduct) {
  std::string text;
  emitConstantTwiddle(text, 3, "g1_5", 0, 8, -1.0);
  EXPECT_EQ(text, "let a3r=g1_5r; let a3i=g1_5i;");
  text.clear();
  // e^(-i pi/2) (x + iy) = y - ix.
  emitConstantTwiddle(text, 1, "x", 2, 8, -1.0);
  EXPECT_EQ(text, "let a1r=xi; let a1i=-xr;");
  text.clear();
  // One eighth of a turn with sign +1 multiplies by c + is. The real part is c·xr - s·xi and the
  // imaginary part is s·xr + c·xi, with both constants printed in full.
  emitConstantTwiddle(text, 1, "x", 1, 8, 1.0);
  const std::string c = shortestDecimal(std::cos(2 * M_PI / 8));
  const std::string s = shortestDecimal(std::sin(2 * M_PI / 8));
  EXPECT_EQ(text, "let a1r=(" + c + ")*xr-(" + s + ")*xi; let a1i=(" + s + ")*xr+(" + c +
                      ")*xi;");
}

// emitOutIndex puts j's group of four at a stride of 16 and keeps its position in the group. For
// example, j = 9 gives base 1 and od = 2·16 + 1 = 33; with false, base is left out.
// emitTwiddleLoad reads the table at base times the given stride. emitTwiddleStep builds w3 as
// w2·w1, so later powers come from products instead of table reads.
TEST(StageSnippets, ExactText) {
  std::string text;
  emitBaseIndex(text, 4);
  EXPECT_EQ(text, "let base=j%4u; ");
  text.clear();
  emitOutIndex(text, 4, 16, true);
  EXPECT_EQ(text, "let od=(j/4u)*16u+base;" + NL);
  text.clear();
  emitOutIndex(text, 1, 3, false);
  EXPECT_EQ(text, "let od=(j/1u)*3u;" + NL);
  text.clear();
  emitTwiddleLoad(text, 2, 6);
  EXPECT_EQ(text, "let w2v=tw[base*6u]; let w2r=w2v.x; let w2i=w2v.y;" + NL);
  text.clear();
  emitTwiddleMul(text, 1);
  EXPECT_EQ(text, "let a1r=z1r*w1r-z1i*w1i; let a1i=z1r*w1i+z1i*w1r;");
  text.clear();
  emitTwiddleStep(text, 3, 2);
  EXPECT_EQ(text, "let w3r=w2r*w1r-w2i*w1i; let w3i=w2r*w1i+w2i*w1r;" + NL);
}

// The table interleaves cosine and sine for each of the 12 angles, 24 floats in all. The angle's
// sign is -1 forward and +1 inverse. Each entry must equal the double-precision value rounded to
// float exactly.
TEST(TwiddleTable, EntriesFollowTheDirection) {
  for (bool inverse : {false, true}) {
    const std::vector<float> table = twiddleTable(12, inverse);
    ASSERT_EQ(table.size(), 24u);
    const double sign = inverse ? 1 : -1;
    for (uint32_t t = 0; t < 12; ++t) {
      EXPECT_EQ(table[2 * t], static_cast<float>(std::cos(sign * 2 * M_PI * t / 12))) << t;
      EXPECT_EQ(table[2 * t + 1], static_cast<float>(std::sin(sign * 2 * M_PI * t / 12))) << t;
    }
  }
}

// ---- One-pass shapes, labels and modules -----------------------------------------

struct Bfft2Case {
  // Transform size (width along rows, height along columns) and the workgroup-storage limit in
  // bytes handed to shapeBfft2.
  uint32_t width, height, storage;
  FftTuning tuning;
  Error error;
  // Per-axis expectations, indexed by kRows and kColumns: the factorisation, its grouping into
  // register stages, the twin mode, invocations per line, lines per workgroup and workgroup size.
  RadixList radices[2];
  std::vector<RadixList> stages[2];
  Bfft2Twins twins[2];
  uint32_t threads[2];
  uint32_t lpw[2];
  uint32_t wg[2];
};

// Builds a tuning with per-axis line limits and workgroup sizes. merge feeds the radix merging, as
// the 16×48 case shows by getting the unmerged 8,2 and 8,3,2.
FftTuning tuned(uint32_t rowsLines, uint32_t columnsLines, uint32_t rowsWg, uint32_t columnsWg,
                bool merge = true) {
  FftTuning tuning;
  tuning.linesPerGroupLimit[kRows] = rowsLines;
  tuning.linesPerGroupLimit[kColumns] = columnsLines;
  tuning.workgroupSize[kRows] = rowsWg;
  tuning.workgroupSize[kColumns] = columnsWg;
  tuning.mergeRadix = merge;
  return tuning;
}

// Short aliases that keep the case table readable.
constexpr Bfft2Twins kNone = Bfft2Twins::None;
constexpr Bfft2Twins kPairs = Bfft2Twins::Butterflies;
constexpr Bfft2Twins kLines = Bfft2Twins::Lines;

// To read a row, take 1024×1024 with defaults. 32-point register stages leave 32 butterflies per
// line, rows twin neighbouring butterflies into 16 invocations, and four lines make a workgroup of
// 64. Columns keep 32 invocations per line but twin lines, so four lines still take 64.
TEST(Bfft2Shape, WorkedCases) {
  const FftTuning defaults;
  const Bfft2Case cases[] = {
      // Short lines run in one register stage; rows take as many lines as fill the
      // preferred workgroup (and divide the line count), columns pair up.
      {12, 8, 32768, defaults, Error::Ok, {{4, 3}, {8}}, {{{4, 3}}, {{8}}}, {kNone, kLines},
       {1, 1}, {8, 4}, {8, 2}},
      // 1024 = 32 x 32: two register stages, one exchange; rows pair neighbouring
      // butterflies, so 16 invocations per line.
      {1024, 1024, 32768, defaults, Error::Ok, {{4, 8, 8, 4}, {4, 8, 8, 4}},
       {{{4, 8}, {8, 4}}, {{4, 8}, {8, 4}}}, {kPairs, kLines}, {16, 32}, {4, 4}, {64, 64}},
      {1024, 6, 16384, defaults, Error::Ok, {{4, 8, 8, 4}, {3, 2}}, {{{4, 8}, {8, 4}}, {{3, 2}}},
       {kPairs, kLines}, {16, 1}, {2, 64}, {32, 32}},
      // 16·1024·2 > 16384 stops the columns at two lines.
      {6, 1024, 16384, defaults, Error::Ok, {{3, 2}, {4, 8, 8, 4}}, {{{3, 2}}, {{4, 8}, {8, 4}}},
       {kNone, kLines}, {1, 32}, {64, 2}, {64, 32}},
      {2048, 2048, 32768, defaults, Error::Ok, {{8, 8, 8, 4}, {8, 8, 8, 4}},
       {{{8, 8}, {8, 4}}, {{8, 8}, {8, 4}}}, {kPairs, kLines}, {16, 32}, {2, 2}, {32, 32}},
      // One 2048-point line fills 16 KiB: columns of single lines cannot pair.
      {2048, 2048, 16384, defaults, Error::Ok, {{8, 8, 8, 4}, {8, 8, 8, 4}},
       {{{8, 8}, {8, 4}}, {{8, 8}, {8, 4}}}, {kPairs, kNone}, {16, 32}, {1, 1}, {16, 32}},
      // Prime radices stay stages of their own; an odd line count keeps lines apart.
      {143, 210, 32768, defaults, Error::Ok, {{13, 11}, {7, 5, 3, 2}},
       {{{13}, {11}}, {{7, 5}, {3, 2}}}, {kNone, kNone}, {11, 6}, {2, 1}, {22, 6}},
      {2049, 8, 16384, defaults, Error::FftTooLong, {}, {}, {}, {}, {}, {}},
      // The length check comes before factorisation.
      {17, 4096, 16384, defaults, Error::FftTooLong, {}, {}, {}, {}, {}, {}},
      {17, 8, 16384, defaults, Error::NotFactorizable, {}, {}, {}, {}, {}, {}},
      {8, 34, 16384, defaults, Error::NotFactorizable, {}, {}, {}, {}, {}, {}},
      // A limit of 3 still reaches 4 when the line count allows it.
      {8, 12, 16384, tuned(0, 3, 0, 0), Error::Ok, {{8}, {4, 3}}, {{{8}}, {{4, 3}}},
       {kNone, kLines}, {1, 1}, {4, 4}, {4, 2}},
      {1024, 4, 16384, tuned(0, 0, 64, 0), Error::Ok, {{4, 8, 8, 4}, {4}}, {{{4, 8}, {8, 4}}, {{4}}},
       {kPairs, kLines}, {16, 1}, {2, 64}, {64, 32}},
      {16, 48, 16384, tuned(0, 0, 0, 0, false), Error::Ok, {{8, 2}, {8, 3, 2}},
       {{{8, 2}}, {{8, 3, 2}}}, {kNone, kLines}, {1, 1}, {16, 16}, {16, 8}},
      // A tiny workgroup asked for is raised to what the lines need; a huge one is
      // cut to 256.
      {1024, 1024, 32768, tuned(0, 0, 1, 2), Error::Ok, {{4, 8, 8, 4}, {4, 8, 8, 4}},
       {{{4, 8}, {8, 4}}, {{4, 8}, {8, 4}}}, {kPairs, kLines}, {16, 32}, {4, 4}, {64, 64}},
      {1024, 1024, 32768, tuned(0, 0, 100000, 0), Error::Ok, {{4, 8, 8, 4}, {4, 8, 8, 4}},
       {{{4, 8}, {8, 4}}, {{4, 8}, {8, 4}}}, {kPairs, kLines}, {16, 32}, {4, 4}, {256, 64}},
      {1, 1, 16384, defaults, Error::Ok, {{}, {}}, {{}, {}}, {kNone, kNone}, {1, 1}, {1, 1},
       {1, 1}},
      // However many lines a tuning allows, their invocations fit one workgroup.
      {4, 4096, 32768, tuned(1u << 30, 1u << 30, 0, 0), Error::Ok, {{4}, {8, 8, 8, 8}},
       {{{4}}, {{8, 8}, {8, 8}}}, {kNone, kNone}, {1, 64}, {256, 1}, {256, 64}},
  };
  for (const Bfft2Case& c : cases) {
    Bfft2AxisShape shapes[2];
    const Error error = shapeBfft2(c.width, c.height, c.storage, c.tuning, shapes);
    EXPECT_EQ(error, c.error) << c.width << "x" << c.height;
    // Shape fields are compared only when both the actual and the expected results are Ok; an
    // error mismatch has already been reported.
    if (error != Error::Ok || c.error != Error::Ok) continue;
    for (uint32_t axis : {kRows, kColumns}) {
      SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " axis " +
                   std::to_string(axis));
      // Rows run along the width with one line per row (height lines); columns are the reverse.
      EXPECT_EQ(shapes[axis].length, axis == kRows ? c.width : c.height);
      EXPECT_EQ(shapes[axis].lines, axis == kRows ? c.height : c.width);
      EXPECT_EQ(shapes[axis].radices, c.radices[axis]);
      EXPECT_EQ(shapes[axis].stages, c.stages[axis]);
      EXPECT_EQ(shapes[axis].twins, c.twins[axis]);
      EXPECT_EQ(shapes[axis].threads, c.threads[axis]);
      EXPECT_EQ(shapes[axis].linesPerWorkgroup, c.lpw[axis]);
      EXPECT_EQ(shapes[axis].workgroupSize, c.wg[axis]);
    }
  }
}

// Consecutive radices join one stage while their product stays within the limit, and 64 itself is
// allowed (8·8). For example, 4·8 = 32 fits, but adding another 8 gives 256, so a new stage
// starts. 13·11 = 143 keeps both primes apart, and limit 8 leaves every radix alone.
TEST(RegisterStages, GroupsWithinTheLimit) {
  EXPECT_EQ(groupRegisterStages({4, 8, 8, 4}, 64), (std::vector<RadixList>{{4, 8}, {8, 4}}));
  EXPECT_EQ(groupRegisterStages({8, 8, 8, 8}, 64), (std::vector<RadixList>{{8, 8}, {8, 8}}));
  EXPECT_EQ(groupRegisterStages({13, 11}, 64), (std::vector<RadixList>{{13}, {11}}));
  EXPECT_EQ(groupRegisterStages({7, 5, 3, 2}, 64), (std::vector<RadixList>{{7, 5}, {3, 2}}));
  EXPECT_EQ(groupRegisterStages({4, 8, 8, 4}, 8), (std::vector<RadixList>{{4}, {8}, {8}, {4}}));
  EXPECT_TRUE(groupRegisterStages({}, 64).empty());
}

// The label fields are length, lines, axis, lines per workgroup and workgroup size, followed by f
// or i for the direction. The fourth argument picks b or g. True fifth and sixth arguments append
// "/s" and "/x".
TEST(Bfft2Label, EveryTextParameter) {
  Bfft2AxisShape shapes[2];
  ASSERT_EQ(shapeBfft2(12, 8, 32768, FftTuning{}, shapes), Error::Ok);
  EXPECT_EQ(bfft2Label(shapes[kRows], kRows, false, true), "bfft2/12/8/0/8/8/f/b");
  EXPECT_EQ(bfft2Label(shapes[kRows], kRows, false, true, true), "bfft2/12/8/0/8/8/f/b/s");
  EXPECT_EQ(bfft2Label(shapes[kColumns], kColumns, true, true), "bfft2/8/12/1/4/2/i/b");
  EXPECT_EQ(bfft2Label(shapes[kColumns], kColumns, true, false), "bfft2/8/12/1/4/2/i/g");
  EXPECT_EQ(bfft2Label(shapes[kColumns], kColumns, true, true, false, true),
            "bfft2/8/12/1/4/2/i/b/x");
  // A tuned workgroup size changes the label field from 8 to 64, so modules that differ only in
  // workgroup size get distinct labels.
  ASSERT_EQ(shapeBfft2(12, 8, 32768, tuned(0, 0, 64, 0), shapes), Error::Ok);
  EXPECT_EQ(bfft2Label(shapes[kRows], kRows, false, true), "bfft2/12/8/0/8/64/f/b");
}

// For the 12×8 rows: N is the line length, M the line count, and NN their product, 96. AX is the
// axis, TPL the invocations per line and LPW the lines per workgroup. Forward transforms keep SC
// at 1.
TEST(Bfft2Module, ConstantsScaleAndStages) {
  Bfft2AxisShape shapes[2];
  ASSERT_EQ(shapeBfft2(12, 8, 32768, FftTuning{}, shapes), Error::Ok);
  const std::string rowsForward = emitBfft2Module(12, 8, kRows, shapes[kRows], false);
  EXPECT_NE(rowsForward.find("const N: u32 = 12u; const M: u32 = 8u; const NN: u32 = 96u; "
                             "const SC: f32 = 1; const LPW: u32 = 8u; const NP: u32 = 12u;\n"
                             "const AX: u32 = 0u; const TPL: u32 = 1u;\n"),
            std::string::npos)
      << rowsForward;
  // One register stage: no workgroup memory, no barrier, no twiddle table read.
  EXPECT_EQ(rowsForward.find("var<workgroup>"), std::string::npos);
  EXPECT_EQ(rowsForward.find("workgroupBarrier"), std::string::npos);
  EXPECT_EQ(countOf(rowsForward, "tw[base"), 0u);
  EXPECT_NE(rowsForward.find("@compute @workgroup_size(8)"), std::string::npos);
  // This phony assignment keeps the tw binding statically used even when no twiddle is read, so it
  // stays in the shader's interface.
  EXPECT_NE(rowsForward.find("_ = tw[0];"), std::string::npos);
  // The whole 12-point line, radix 4·3, forms a single register stage with Ns = 1.
  EXPECT_NE(rowsForward.find("// register stage 0: radix 12, Ns=1"), std::string::npos);
  // Each point is read through gidx at offset j + k and split into its real and imaginary parts.
  EXPECT_NE(rowsForward.find("let a1v=data[gidx(l, j + 1u, pbase)]; let a1r=a1v.x; let a1i=a1v.y;"),
            std::string::npos)
      << rowsForward;
  // Each output k goes to od + k and is scaled by SC on the way out.
  EXPECT_NE(rowsForward.find("data[gidx(l, od + 11u, pbase)]=vec2<f32>(o11r, o11i)*SC;"),
            std::string::npos);

  // Columns pair neighbouring lines: vec4 elements and vec2 values.
  const std::string columnsInverse = emitBfft2Module(12, 8, kColumns, shapes[kColumns], true);
  // The inverse scale is the reciprocal of this axis's length, 1/8 = 0.125, not of NN.
  EXPECT_NE(columnsInverse.find("const N: u32 = 8u; const M: u32 = 12u; const NN: u32 = 96u; "
                                "const SC: f32 = 0.125; const LPW: u32 = 4u; const NP: u32 = 8u;\n"),
            std::string::npos)
      << columnsInverse;
  EXPECT_NE(columnsInverse.find("var<storage, read_write> data: array<vec4<f32>>;"),
            std::string::npos);
  // One vec4 holds a point of two neighbouring lines as (re, im, re, im). The point index is
  // halved, and .xz and .yw give the vec2 real and imaginary parts.
  EXPECT_NE(columnsInverse.find("let a3v=data[gidx(l, j + 3u, pbase)/2u]; let a3r=a3v.xz; "
                                "let a3i=a3v.yw;"),
            std::string::npos)
      << columnsInverse;
  EXPECT_NE(columnsInverse.find("data[gidx(l, od + 7u, pbase)/2u]=vec4<f32>(o7r.x, o7i.x, o7r.y, "
                                "o7i.y)*SC;"),
            std::string::npos);

  // Extracting columns store each point pair through put_pair, never into data.
  const std::string extracting =
      emitBfft2Module(12, 8, kColumns, shapes[kColumns], true, false, true);
  EXPECT_NE(extracting.find("put_pair(l, od + 7u, pbase, vec4<f32>(o7r.x, o7i.x, o7r.y, "
                            "o7i.y)*SC);"),
            std::string::npos)
      << extracting;
  EXPECT_EQ(extracting.find("pbase)/2u]="), std::string::npos);
  EXPECT_NE(extracting.find("var<storage, read_write> planes: array<vec2<f32>>;"),
            std::string::npos);
  EXPECT_NE(extracting.find("first: u32, log_polar: u32, d_lambda: f32, d_theta: f32"),
            std::string::npos);

  // 1024 rows: two register stages of 32 with one exchange; pairs of butterflies
  // j, j+1 read twiddles at base and base+1.
  ASSERT_EQ(shapeBfft2(1024, 1024, 32768, FftTuning{}, shapes), Error::Ok);
  // The workgroup array holds four 1024-point lines at two points per vec4: 4·1024/2 = 2048
  // elements.
  const std::string rows = emitBfft2Module(1024, 1024, kRows, shapes[kRows], false);
  EXPECT_EQ(countOf(rows, "workgroupBarrier();"), 1u);
  EXPECT_NE(rows.find("var<workgroup> sa: array<vec4<f32>, 2048>;"), std::string::npos);
  EXPECT_NE(rows.find("// register stage 1: radix 32, Ns=32"), std::string::npos);
  // Butterflies j and j+1 of a twin read twiddles at base and base+1, and each component packs
  // both twins into a vec2.
  EXPECT_NE(rows.find("let w1v=tw[base*1u]; let w1u=tw[(base+1u)*1u]; let w1r=vec2<f32>(w1v.x, "
                      "w1u.x); let w1i=vec2<f32>(w1v.y, w1u.y);"),
            std::string::npos)
      << rows.substr(0, 4000);
  // Twiddles between reloads are products of the previous one and the first.
  EXPECT_NE(rows.find("let w2r=w1r*w1r-w1i*w1i; let w2i=w1r*w1i+w1i*w1r;"), std::string::npos);
  // The eighth power is loaded fresh from the table rather than multiplied up.
  EXPECT_NE(rows.find("let w8v=tw[base*8u];"), std::string::npos);
  // The first stage stores each twin's outputs m and m+1 in one element.
  EXPECT_NE(rows.find("sa[(so+od + 0u)/2u]=vec4<f32>(o0r.x, o0i.x, o1r.x, o1i.x); "
                      "sa[(so+od + 0u + 32u)/2u]=vec4<f32>(o0r.y, o0i.y, o1r.y, o1i.y);"),
            std::string::npos);
}

TEST(Bfft2Module, MiddleStagesHoldTheirResultsAcrossTheBarrier) {
  FftTuning tuning;
  Bfft2AxisShape shapes[2];
  ASSERT_EQ(shapeBfft2(6, 1024, 16384, tuning, shapes), Error::Ok);
  // The stages are regrouped with limit 8 after shaping, forcing four stages (4, 8, 8, 4). The
  // module follows shape.stages, not the grouping shapeBfft2 chose.
  shapes[kColumns].stages = groupRegisterStages(shapes[kColumns].radices, 8);
  const std::string text = emitBfft2Module(6, 1024, kColumns, shapes[kColumns], false);
  // Four register stages: 4, 8, 8, 4; the two middle ones work in place and so
  // take two barriers each, the first and last one each.
  EXPECT_EQ(countOf(text, "// register stage "), 4u);
  EXPECT_EQ(countOf(text, "workgroupBarrier();"), 5u);
  const size_t middle = text.find("// register stage 1: radix 8, Ns=4");
  ASSERT_NE(middle, std::string::npos);
  // The middle stage declares its index q0 and twin-valued results before the barrier, so it can
  // hold them there and write them after it.
  EXPECT_NE(text.find("var q0: u32; var v0_0r: vec2<f32>;", middle), std::string::npos);
  EXPECT_NE(text.find("sa[so+q0 + 4u]=vec4<f32>(v0_1r.x, v0_1i.x, v0_1r.y, v0_1i.y);", middle),
            std::string::npos)
      << text.substr(middle, 6000);
}

TEST(Bfft2Module, LengthOneOnlyCopies) {
  Bfft2AxisShape shapes[2];
  ASSERT_EQ(shapeBfft2(1, 4, 16384, FftTuning{}, shapes), Error::Ok);
  // A length-one line has no register stage, and the inverse scale 1/1 stays 1.
  const std::string text = emitBfft2Module(1, 4, kRows, shapes[kRows], true);
  EXPECT_EQ(countOf(text, "// register stage"), 0u);
  EXPECT_NE(text.find("const SC: f32 = 1;"), std::string::npos);
  EXPECT_NE(text.find("_ = tw[0];"), std::string::npos);
  // With the sixth argument set, the module reads src and writes data, so even a plain copy goes
  // between two buffers and applies SC.
  const std::string separate = emitBfft2Module(1, 4, kRows, shapes[kRows], true, true);
  EXPECT_NE(separate.find("data[gidx(l, 0u, pbase)] = src[gidx(l, 0u, pbase)] * SC;"),
            std::string::npos)
      << separate;
}

// ---- Four-step split, shapes, labels and modules -------------------------------

struct SplitCase {
  // A total length, the storage limit in bytes and the forced flag, with the expected result and
  // split lengths. len0·len1 equals n on success.
  uint32_t n, storage;
  bool forced;
  Error error;
  uint32_t len0, len1;
};

// 4096 normally splits as 128×32, but forced gives the square 64×64. Forced 8192 fails, while
// unforced it gives 512×16. Lengths 0, 2, 3 and 13 fail, and 4 splits as 2×2. At 16 bytes per
// point, 683 points take 10,928 bytes: that fits under 16384 but not 8192. 65536 gives 1024×64,
// whose 16,384 bytes fill the limit exactly.
TEST(Fft4Split, WorkedCases) {
  const SplitCase cases[] = {
      {4096, 16384, false, Error::Ok, 128, 32},
      {4096, 16384, true, Error::Ok, 64, 64},
      {8192, 16384, false, Error::Ok, 512, 16},
      {8192, 16384, true, Error::FftTooLong, 0, 0},
      {1024, 16384, true, Error::Ok, 32, 32},
      {1024, 16384, false, Error::Ok, 32, 32},
      {4, 16384, false, Error::Ok, 2, 2},
      {2, 16384, false, Error::FftTooLong, 0, 0},
      {3, 16384, false, Error::FftTooLong, 0, 0},
      {13, 16384, false, Error::FftTooLong, 0, 0},
      {0, 16384, false, Error::FftTooLong, 0, 0},
      // 2049 = 3·683: 683 points need 10,928 bytes.
      {2049, 16384, false, Error::Ok, 683, 3},
      {2049, 8192, false, Error::FftTooLong, 0, 0},
      {4096, 32768, false, Error::Ok, 128, 32},
      // The smallest fitting split when none is below the bound.
      {65536, 16384, false, Error::Ok, 1024, 64},
  };
  for (const SplitCase& c : cases) {
    Fft4Split split;
    EXPECT_EQ(chooseFft4Split(c.n, c.storage, c.forced, split), c.error)
        << c.n << " " << c.storage << " forced " << c.forced;
    // Both lengths are compared even on failure, where they are expected to read 0.
    EXPECT_EQ(split.len0, c.len0) << c.n;
    EXPECT_EQ(split.len1, c.len1) << c.n;
  }
}

TEST(Fft4Pass, ShapeAndLabel) {
  struct Case {
    uint32_t length, storage;
    uint32_t lpw, wg;
    bool registersOnly;
  } cases[] = {
      // Up to 64 points an invocation holds a whole line: 64 lines per workgroup.
      {128, 16384, 8, 256, false}, {32, 16384, 64, 64, true}, {512, 16384, 2, 256, false},
      {16, 16384, 64, 64, true},   {2, 64, 64, 64, true},     {1024, 16384, 1, 256, false},
      {64, 32768, 64, 64, true},
  };
  for (const Case& c : cases) {
    Fft4PassShape shape;
    ASSERT_EQ(shapeFft4Pass(c.length, c.storage, true, shape), Error::Ok) << c.length;
    EXPECT_EQ(shape.linesPerWorkgroup, c.lpw) << c.length;
    EXPECT_EQ(shape.workgroupSize, c.wg) << c.length;
    EXPECT_EQ(shape.registersOnly, c.registersOnly) << c.length;
  }
  Fft4PassShape merged, unmerged;
  ASSERT_EQ(shapeFft4Pass(128, 16384, true, merged), Error::Ok);
  ASSERT_EQ(shapeFft4Pass(128, 16384, false, unmerged), Error::Ok);
  EXPECT_EQ(merged.radices, (RadixList{4, 8, 4}));
  EXPECT_EQ(unmerged.radices, (RadixList{8, 8, 2}));
  // The label fields are total length, pass length, lines per workgroup and direction. It carries
  // no radices, so the merged and unmerged shapes share one label.
  EXPECT_EQ(fft4Label(4096, merged, false), "fft4/4096/128/8/f");
  EXPECT_EQ(fft4Label(4096, unmerged, false), fft4Label(4096, merged, false));
  EXPECT_EQ(fft4Label(4096, merged, true), "fft4/4096/128/8/i");
  Fft4PassShape held;
  ASSERT_EQ(shapeFft4Pass(32, 16384, true, held), Error::Ok);
  // A register-only pass is marked with a trailing "/r".
  EXPECT_EQ(fft4Label(1024, held, false), "fft4/1024/32/64/f/r");
  Fft4PassShape bad;
  EXPECT_EQ(shapeFft4Pass(17, 16384, true, bad), Error::NotFactorizable);
}

TEST(Fft4Module, ScaleStagesAndPingPong) {
  struct Case {
    uint32_t length;
    bool inverse;
    const char* scale;
  } cases[] = {{32, true, "0.03125"}, {3, true, "0.3333333333333333"}, {32, false, "1"}};
  for (const Case& c : cases) {
    Fft4PassShape shape;
    ASSERT_EQ(shapeFft4Pass(c.length, 16384, true, shape), Error::Ok);
    const std::string text = emitFft4Module(shape, c.inverse, 4096);
    EXPECT_NE(text.find(std::string("const SC: f32 = ") + c.scale + ";"), std::string::npos)
        << text;
    EXPECT_NE(text.find("const NB: u32 = 4096u;"), std::string::npos);
  }

  // 128 = 4·8·4 with LPW 8: three stages alternate sa -> sb -> sa -> sb, and the
  // store reads sb.
  Fft4PassShape shape;
  ASSERT_EQ(shapeFft4Pass(128, 16384, true, shape), Error::Ok);
  const std::string text = emitFft4Module(shape, false, 4096);
  EXPECT_NE(text.find("var<workgroup> sa: array<vec2<f32>, 1024>;"), std::string::npos);
  EXPECT_NE(text.find("var<workgroup> sb: array<vec2<f32>, 1024>;"), std::string::npos);
  EXPECT_NE(text.find("@compute @workgroup_size(256, 1, 1)"), std::string::npos);
  // In stage 1, 128 loop indices cover 8 lines of 16 radix-8 butterflies, stepping by the
  // workgroup size of 256. Each line sits 128 points apart. After a radix-4 stage Ns is 4, so od =
  // (j/4)·32 + base. For example, j = 9 gives base 1 and od = 65.
  EXPECT_NE(text.find("// stage 1: radix 8, Ns=4\n    for (var idx = tid; idx < 128u; idx += 256u) {" +
                      NL + "let ll=idx/16u; let j=idx%16u; let so=ll*128u;" + NL +
                      "let base=j%4u; let od=(j/4u)*32u+base;" + NL +
                      "let a0v=sb[so+j + 0u];"),
            std::string::npos)
      << text;
  // Output k of a radix-8 butterfly lands at od + k·Ns, so o7 lands at od + 28.
  EXPECT_NE(text.find("sa[so+od + 28u]=vec2<f32>(o7r, o7i);"), std::string::npos);
  EXPECT_NE(text.find("var v = sb[s.x * N + s.y] * SC;"), std::string::npos);

  // A line held by one invocation: loaded through the input layout, transformed in
  // registers, scaled and twiddled on the way out; no workgroup memory.
  Fft4PassShape two;
  ASSERT_EQ(shapeFft4Pass(2, 16384, true, two), Error::Ok);
  // NB is 4 here, the total length given as the third argument, and the output twiddle index wraps
  // modulo NB.
  const std::string small = emitFft4Module(two, false, 4);
  EXPECT_EQ(countOf(small, "tw[base"), 0u);
  EXPECT_NE(small.find("_ = tw[0];"), std::string::npos);
  EXPECT_EQ(small.find("var<workgroup>"), std::string::npos);
  // Inputs come straight from src at a stride taken from the uniform i_sp, not through workgroup
  // memory.
  EXPECT_NE(small.find("let a1v=src[ib + 1u * u.i_sp];"), std::string::npos) << small;
  EXPECT_NE(small.find("let w = twb[(t * 1u) % NB];"), std::string::npos) << small;

  // One line per workgroup: the loop runs over j and the offset is left out.
  Fft4PassShape wide;
  ASSERT_EQ(shapeFft4Pass(1024, 16384, true, wide), Error::Ok);
  const std::string single = emitFft4Module(wide, false, 1024 * 1024);
  // One line per workgroup: the first radix-4 stage runs over j < 1024/4 = 256 with od = j·4, and
  // the "so+" line offset is left out.
  EXPECT_NE(single.find("for (var j = tid; j < 256u; j += 256u) {" + NL +
                        "let od=(j/1u)*4u;" + NL + "let a0v=sa[j + 0u];"),
            std::string::npos)
      << single.substr(0, 3000);
  EXPECT_EQ(countOf(single, "so+"), 0u);
}

}  // namespace
}  // namespace pm
