// Radix factorisation of FFT lengths and the WGSL text pieces that the one-pass
// and the four-step generators share: the radix-r butterfly with literal
// coefficients and the small index and twiddle snippets of a stage.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace pm {

// Radices in stage order, first stage first.
using RadixList = std::vector<uint32_t>;

// Appends the radices of `length` (13s, 11s, 8s, 7s, 5s, at most one 4, 3s, at
// most one 2). With `mergeRadix`, a lone 2 and the first 8 become two 4s in place.
// A prime factor above 13, or a length of 0, gives NotFactorizable.
Error factorRadices(uint32_t length, bool mergeRadix, RadixList& radices);

// The shortest decimal that reads back as the same f64, positional, never with an
// exponent ("1", "0.125", "0.7071067811865476").
std::string shortestDecimal(double value);

// One term of a generated sum such as (0.5)*s1r.
struct CoefTerm {
  std::string text;
  bool negative = false;
  bool present = false;
};

// The term coefficient × name: absent below 1e-12, the bare name for ±1.
CoefTerm formatCoefTerm(double coefficient, std::string_view name);
// Present terms joined with their signs and no spaces; "0.0" when none is present.
std::string joinSignedTerms(const std::vector<CoefTerm>& terms);

// Statements of one radix-r DFT from inputs a{k}r, a{k}i to outputs o{k}r, o{k}i:
// X_j = sum_k a_k e^(i sign 2 pi j k / r), sign -1 forward, +1 inverse.
void emitButterfly(std::string& text, uint32_t radix, double sign);

// Statements of one radix-R DFT held in registers, R the product of `factors`
// (butterfly radices in stage order), with the same contract as emitButterfly:
// inputs a{k}r, a{k}i, outputs o{m}r, o{m}i. The factors run as Stockham stages
// over the R values, each butterfly in a block of its own, and the twiddles
// between them are literal constants. A single factor is emitButterfly itself.
// `valueType` is the WGSL type of one part of a value: f32, or vec2<f32> when one
// invocation carries two transforms side by side.
void emitRegisterDft(std::string& text, const RadixList& factors, double sign,
                     std::string_view valueType = "f32");

// let a{k}r, a{k}i = (source r, source i) · e^(i sign 2 pi exponent / period), with
// literal coefficients (a quarter turn is a swap and a sign, no product).
void emitConstantTwiddle(std::string& text, uint32_t k, std::string_view source,
                         uint64_t exponent, uint64_t period, double sign);

// Groups butterfly radices, in order, into register stages whose products stay
// within `limit`, each group as large as the limit allows.
std::vector<RadixList> groupRegisterStages(const RadixList& radices, uint32_t limit);
uint32_t productOf(const RadixList& radices);

// The Stockham stage snippets: twiddle base, output index and twiddle product.
void emitBaseIndex(std::string& text, uint32_t ns);
void emitOutIndex(std::string& text, uint32_t ns, uint32_t nsTimesRadix, bool withBase);
void emitTwiddleLoad(std::string& text, uint32_t k, uint32_t stride);
void emitTwiddleMul(std::string& text, uint32_t k);

// Twiddles of a stage past its first are powers of the first, w_k = w_(k-1)·w_1;
// every kTwiddleReload-th is loaded from the table again, which bounds the rounding
// a chain of products gathers.
inline constexpr uint32_t kTwiddleReload = 8;
void emitTwiddleStep(std::string& text, uint32_t k, uint32_t previous);

// Input k of a stage butterfly, read from `array` at `offset` + k·pointStride
// (offset is "so+j" or "j"). Input 0 and every input of a first stage (ns = 1)
// enter as loaded; the others are first multiplied by tw[base·k·twiddleStride].
void emitStageInput(std::string& text, std::string_view array, std::string_view offset,
                    uint32_t k, uint32_t pointStride, uint32_t ns, uint32_t twiddleStride);
// The output index line of a stage: base and od, or od alone for ns = 1.
void emitStageOutIndex(std::string& text, uint32_t ns, uint32_t radix);

// The twiddle table of a length and direction: entry t = (cos phi, sin phi) with
// phi = t·sign·2pi/length (sign -1 forward, +1 inverse), evaluated in f64 and
// rounded to f32, as interleaved (re, im) pairs.
std::vector<float> twiddleTable(uint32_t length, bool inverse);

// A WGSL u32 literal: the decimal number and the suffix u.
inline std::string u32Literal(uint64_t value) { return std::to_string(value) + "u"; }

// The scale a pass applies to its results: 1 forward, 1/length inverse.
inline double passScale(uint32_t length, bool inverse) {
  return inverse ? 1.0 / static_cast<double>(length) : 1.0;
}

// The separator between generated statement lines inside a butterfly item.
inline constexpr std::string_view kStatementBreak = "\n        ";

}  // namespace pm
