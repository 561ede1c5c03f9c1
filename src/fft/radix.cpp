/*
 * Generates WGSL statement text for FFT kernels. Lengths are factored into butterfly radices, and
 * each radix becomes a straight-line DFT with literal cosine and sine coefficients. Several
 * radices can be fused into one register-held DFT through Stockham stages with constant twiddles.
 * Coefficient terms pass through formatCoefTerm and joinSignedTerms, which drop near-zero terms
 * and write ±1 as a bare name, so the emitted sums stay short. The stage snippets write index,
 * twiddle-load and twiddle-multiply lines whose names (j, base, od, tw, a/z/w{k}) must match the
 * surrounding kernel text, and twiddleTable supplies the values those loads read.
 */
#include "fft/radix.h"

#include <charconv>
#include <cmath>

namespace pm {
namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

void appendNumber(std::string& text, uint64_t value) { text += std::to_string(value); }

// "a3r", "s1i": a generated identifier of prefix, number and part letter.
std::string identifier(std::string_view prefix, uint32_t number, char part) {
  std::string name(prefix);
  appendNumber(name, number);
  name += part;
  return name;
}

// Writes `let name=value;` with no spaces and no trailing separator; callers add the spacing and
// kStatementBreak between statements.
void appendStatement(std::string& text, std::string_view name, std::string_view value) {
  text += "let ";
  text += name;
  text += '=';
  text += value;
  text += ';';
}

}  // namespace

// Greedy division: each radix is taken as often as it divides, and 8 comes before 7 and 5 so that
// powers of two become 8s. Example: 48 gives 8, then 3, then a lone 2, so the list is [8,3,2].
// With mergeRadix the 8 becomes 4 and the trailing 2 becomes 4, giving [4,3,4], still product 48.
// On NotFactorizable the radices already appended stay in the list.
Error factorRadices(uint32_t length, bool mergeRadix, RadixList& radices) {
  if (length == 0) return Error::NotFactorizable;
  uint32_t n = length;
  auto takeAll = [&](uint32_t radix) {
    while (n % radix == 0) {
      radices.push_back(radix);
      n /= radix;
    }
  };
  takeAll(13);
  takeAll(11);
  takeAll(8);
  takeAll(7);
  takeAll(5);
  takeAll(4);  // at most once: the 8s are gone
  takeAll(3);
  // After the 8s and the 4, the remaining power of two is 1 or 2, so at most one 2 is left, and a
  // lone 2 never comes together with a 4.
  bool loneTwo = false;
  if (n % 2 == 0) {
    radices.push_back(2);
    n /= 2;
    loneTwo = true;
  }
  if (n != 1) return Error::NotFactorizable;
  // The lone 2 is the last entry, so back() is that 2; 8·2 = 4·4 keeps the product. When there is
  // no 8 (length 2 times an odd number), the 2 stays as it is.
  if (loneTwo && mergeRadix) {
    for (uint32_t& radix : radices) {
      if (radix == 8) {
        radix = 4;
        radices.back() = 4;
        break;
      }
    }
  }
  return Error::Ok;
}

std::string shortestDecimal(double value) {
  // Fixed format without a precision yields the shortest round-trip digits, never an exponent; 400
  // characters hold every finite double written that way, including the widest large and subnormal
  // values.
  char digits[400];
  auto result = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed);
  return std::string(digits, result.ptr);
}

// The 1e-12 thresholds absorb rounding in cos and sin: cos(pi/2) comes out near 6e-17, which drops
// the term instead of emitting a tiny product. The magnitude goes into the parentheses and the
// sign into `negative`, so joinSignedTerms picks the operator. Example: -0.5 with s1r gives the
// text (0.5)*s1r, marked negative.
CoefTerm formatCoefTerm(double coefficient, std::string_view name) {
  CoefTerm term;
  if (std::fabs(coefficient) < 1e-12) return term;
  term.present = true;
  if (std::fabs(coefficient - 1.0) < 1e-12) {
    term.text = name;
  } else if (std::fabs(coefficient + 1.0) < 1e-12) {
    term.text = name;
    term.negative = true;
  } else {
    term.negative = coefficient < 0;
    term.text = "(" + shortestDecimal(std::fabs(coefficient)) + ")*";
    term.text += name;
  }
  return term;
}

// A negative term always writes '-', and a positive term gets '+' only after the first present
// one. Example: a0r, an absent term and -a2r join to a0r-a2r. With nothing present the result is
// 0.0, so the statement still has a value.
std::string joinSignedTerms(const std::vector<CoefTerm>& terms) {
  std::string joined;
  bool first = true;
  for (const CoefTerm& term : terms) {
    if (!term.present) continue;
    if (term.negative) {
      joined += '-';
    } else if (!first) {
      joined += '+';
    }
    joined += term.text;
    first = false;
  }
  return first ? std::string("0.0") : joined;
}

// Uses the symmetric form: pairs (k, r-k) for k = 1..h with h = (r-1)/2, plus the middle input
// a{m} when r is even. Each output pair then shares one cosine sum R and one sine sum Q, with o_j
// = R + iQ and o_(r-j) = R - iQ, which halves the multiplies. Radix 2 has no pairs and reduces to
// o0 = a0+a1 and o1 = a0-a1.
void emitButterfly(std::string& text, uint32_t radix, double sign) {
  const uint32_t r = radix;
  const uint32_t h = (r - 1) / 2;
  const bool even = r % 2 == 0;
  const uint32_t m = r / 2;

  // Pair sums and differences of inputs k and r-k.
  for (uint32_t k = 1; k <= h; ++k) {
    for (char part : {'r', 'i'}) {
      if (part == 'i') text += ' ';
      appendStatement(text, identifier("s", k, part),
                      identifier("a", k, part) + "+" + identifier("a", r - k, part));
    }
    text += kStatementBreak;
    for (char part : {'r', 'i'}) {
      if (part == 'i') text += ' ';
      appendStatement(text, identifier("d", k, part),
                      identifier("a", k, part) + "-" + identifier("a", r - k, part));
    }
    text += kStatementBreak;
  }

  // Output 0: the plain sum.
  for (char part : {'r', 'i'}) {
    if (part == 'i') text += ' ';
    std::string sum = identifier("a", 0, part);
    for (uint32_t k = 1; k <= h; ++k) sum += "+" + identifier("s", k, part);
    if (even) sum += "+" + identifier("a", m, part);
    appendStatement(text, identifier("o", 0, part), sum);
  }
  text += kStatementBreak;

  // Output pairs j and r-j from cosine sums of the pair sums and sine sums of the
  // pair differences.
  for (uint32_t j = 1; j <= h; ++j) {
    // The cosine sums start from a0 with coefficient 1; the sine sums have no a0 term because
    // sin(0) = 0.
    std::vector<CoefTerm> cosR{{"a0r", false, true}}, cosI{{"a0i", false, true}}, sinR, sinI;
    for (uint32_t k = 1; k <= h; ++k) {
      const double theta = static_cast<double>(j * k) * kTwoPi / static_cast<double>(r);
      const double c = std::cos(theta);
      // `sign` multiplies only the sine, which matches e^(i·sign·theta) for forward and inverse.
      const double s = sign * std::sin(theta);
      cosR.push_back(formatCoefTerm(c, identifier("s", k, 'r')));
      cosI.push_back(formatCoefTerm(c, identifier("s", k, 'i')));
      sinR.push_back(formatCoefTerm(s, identifier("d", k, 'r')));
      sinI.push_back(formatCoefTerm(s, identifier("d", k, 'i')));
    }
    if (even) {
      // For k = m = r/2 the angle is j·pi, so the cosine is (-1)^j and the sine is 0: the middle
      // input enters only the cosine sums.
      const double middle = j % 2 == 0 ? 1.0 : -1.0;
      cosR.push_back(formatCoefTerm(middle, identifier("a", m, 'r')));
      cosI.push_back(formatCoefTerm(middle, identifier("a", m, 'i')));
    }
    const std::string jr = std::to_string(j);
    appendStatement(text, "rr" + jr, joinSignedTerms(cosR));
    text += ' ';
    appendStatement(text, "ri" + jr, joinSignedTerms(cosI));
    text += kStatementBreak;
    appendStatement(text, "qr" + jr, joinSignedTerms(sinR));
    text += ' ';
    appendStatement(text, "qi" + jr, joinSignedTerms(sinI));
    text += kStatementBreak;
    // (R + iQ) with Q = qr + i·qi expands to the real part rr - qi and the imaginary part ri + qr;
    // the mirror output r-j takes R - iQ.
    appendStatement(text, identifier("o", j, 'r'), "rr" + jr + "-qi" + jr);
    text += ' ';
    appendStatement(text, identifier("o", j, 'i'), "ri" + jr + "+qr" + jr);
    text += kStatementBreak;
    appendStatement(text, identifier("o", r - j, 'r'), "rr" + jr + "+qi" + jr);
    text += ' ';
    appendStatement(text, identifier("o", r - j, 'i'), "ri" + jr + "-qr" + jr);
    // An odd radix ends here without a trailing break; an even radix still has o{m} to write.
    if (even || j < h) text += kStatementBreak;
  }

  // Output r/2 of an even radix: the alternating sum.
  if (even) {
    for (char part : {'r', 'i'}) {
      if (part == 'i') text += ' ';
      std::string sum = identifier("a", 0, part);
      // At k = m the factor e^(i·pi·i) alternates in sign, so o{m} = a0 - a1 + a2 - ...
      for (uint32_t i = 1; i < r; ++i) sum += (i % 2 ? "-" : "+") + identifier("a", i, part);
      appendStatement(text, identifier("o", m, part), sum);
    }
  }
}

// turn = exponent mod period folds whole turns away, and a zero turn copies the source unchanged.
// Otherwise (re + i·im)(c + i·s) gives re·c - im·s and re·s + im·c, with near-zero and unit
// coefficients simplified by formatCoefTerm. Example: period 4, turn 1, forward: c is about 0 and
// s = -1, so a{k}r = im and a{k}i = -re.
void emitConstantTwiddle(std::string& text, uint32_t k, std::string_view source,
                         uint64_t exponent, uint64_t period, double sign) {
  const std::string re = std::string(source) + "r", im = std::string(source) + "i";
  const uint64_t turn = exponent % period;
  std::string real, imaginary;
  if (turn == 0) {
    real = re;
    imaginary = im;
  } else {
    const double theta = sign * static_cast<double>(turn) * kTwoPi / static_cast<double>(period);
    const double c = std::cos(theta), s = std::sin(theta);
    real = joinSignedTerms({formatCoefTerm(c, re), formatCoefTerm(-s, im)});
    imaginary = joinSignedTerms({formatCoefTerm(s, re), formatCoefTerm(c, im)});
  }
  appendStatement(text, identifier("a", k, 'r'), real);
  text += ' ';
  appendStatement(text, identifier("a", k, 'i'), imaginary);
}

void emitRegisterDft(std::string& text, const RadixList& factors, double sign,
                     std::string_view valueType) {
  if (factors.size() == 1) {
    emitButterfly(text, factors[0], sign);
    return;
  }
  // Example with factors [4,2], size 8. Stage 0 has radix 4, two butterflies and ns = 1; j = 0
  // reads g0_0, g0_2, g0_4, g0_6 and writes g1_0..g1_3, and j = 1 writes g1_4..g1_7. Stage 1 has
  // radix 2, four butterflies and ns = 4; j reads g1_j and g1_(j+4), twiddled by base·k over
  // period 8, and writes g2_j and g2_(j+4).
  const uint32_t size = productOf(factors);
  // Stage values g{stage}_{index}: g0 are the inputs, the last stage the outputs.
  const auto value = [](uint32_t stage, uint32_t index) {
    return "g" + std::to_string(stage) + "_" + std::to_string(index);
  };
  // The inputs are copied into stage 0 so that every stage reads g{stage-1} in the same way.
  for (uint32_t k = 0; k < size; ++k) {
    for (char part : {'r', 'i'}) {
      appendStatement(text, value(0, k) + part, identifier("a", k, part));
      text += ' ';
    }
  }
  text += kStatementBreak;
  uint32_t ns = 1;
  for (size_t stage = 0; stage < factors.size(); ++stage) {
    const uint32_t radix = factors[stage];
    const uint32_t butterflies = size / radix;
    const uint32_t next = static_cast<uint32_t>(stage) + 1;
    // Every value of the next stage is declared with var before the butterflies, because each
    // butterfly assigns its outputs from inside its own block.
    for (uint32_t k = 0; k < size; ++k) {
      for (char part : {'r', 'i'}) {
        text += "var " + value(next, k) + part + ": ";
        text += valueType;
        text += "; ";
      }
    }
    text += kStatementBreak;
    for (uint32_t j = 0; j < butterflies; ++j) {
      // base = j mod ns selects the twiddle. In the first stage ns = 1, so base is 0, every
      // exponent is 0, and each input is a plain copy.
      const uint32_t base = j % ns;
      // The block scopes the butterfly's lets (a, s, d, o, rr, qr and so on), so the next
      // butterfly can declare the same names again.
      text += "{";
      text += kStatementBreak;
      for (uint32_t k = 0; k < radix; ++k) {
        emitConstantTwiddle(text, k, value(next - 1, j + k * butterflies), uint64_t{base} * k,
                            uint64_t{ns} * radix, sign);
        text += ' ';
      }
      text += kStatementBreak;
      emitButterfly(text, radix, sign);
      text += kStatementBreak;
      // Stockham output index. With ns = 4, radix 2 and j = 3: out = 0·8 + 3 = 3, and the outputs
      // go to 3 and 7.
      const uint32_t out = (j / ns) * ns * radix + base;
      for (uint32_t m = 0; m < radix; ++m) {
        for (char part : {'r', 'i'}) {
          text += value(next, out + m * ns) + part + "=" + identifier("o", m, part) + "; ";
        }
      }
      text += "}";
      text += kStatementBreak;
    }
    ns *= radix;
  }
  const uint32_t last = static_cast<uint32_t>(factors.size());
  // The last stage's values become o{m}, keeping emitButterfly's output contract; the space
  // separates statements except before the first one.
  for (uint32_t m = 0; m < size; ++m) {
    for (char part : {'r', 'i'}) {
      if (m > 0 || part == 'i') text += ' ';
      appendStatement(text, identifier("o", m, part), value(last, m) + part);
    }
  }
}

uint32_t productOf(const RadixList& radices) {
  // An empty list gives 1.
  uint32_t product = 1;
  for (uint32_t radix : radices) product *= radix;
  return product;
}

// Greedy from left to right: a radix joins the current group while the product stays within limit,
// otherwise it starts a new group. A single radix above the limit forms its own group, over the
// limit. Example: [8,4,2] with limit 16 gives [[8],[4,2]]. The product is formed in 64 bits, so it
// cannot wrap.
std::vector<RadixList> groupRegisterStages(const RadixList& radices, uint32_t limit) {
  std::vector<RadixList> stages;
  for (uint32_t radix : radices) {
    if (stages.empty() || uint64_t{productOf(stages.back())} * radix > limit) {
      stages.emplace_back();
    }
    stages.back().push_back(radix);
  }
  return stages;
}

// Emits `let base=j%{ns}u;`, the twiddle base that emitTwiddleLoad reads and emitOutIndex may add
// to od.
void emitBaseIndex(std::string& text, uint32_t ns) {
  text += "let base=j%";
  appendNumber(text, ns);
  text += "u; ";
}

// od = (j/ns)·ns·radix, plus base when withBase is set; this is the same index emitRegisterDft
// computes for its butterflies. The caller passes ns·radix already multiplied.
void emitOutIndex(std::string& text, uint32_t ns, uint32_t nsTimesRadix, bool withBase) {
  text += "let od=(j/";
  appendNumber(text, ns);
  text += "u)*";
  appendNumber(text, nsTimesRadix);
  text += 'u';
  if (withBase) text += "+base";
  text += ';';
  text += kStatementBreak;
}

// Reads tw at base·stride as one (cos, sin) pair laid out by twiddleTable and splits it into w{k}r
// and w{k}i.
void emitTwiddleLoad(std::string& text, uint32_t k, uint32_t stride) {
  const std::string w = "w" + std::to_string(k);
  text += "let " + w + "v=tw[base*";
  appendNumber(text, stride);
  text += "u]; let " + w + "r=" + w + "v.x; let " + w + "i=" + w + "v.y;";
  text += kStatementBreak;
}

// Complex product a{k} = z{k}·w{k} of the loaded input and its twiddle.
void emitTwiddleMul(std::string& text, uint32_t k) {
  const std::string n = std::to_string(k);
  const std::string a = "a" + n, z = "z" + n, w = "w" + n;
  text += "let " + a + "r=" + z + "r*" + w + "r-" + z + "i*" + w + "i; ";
  text += "let " + a + "i=" + z + "r*" + w + "i+" + z + "i*" + w + "r;";
}

// Inputs must be emitted in increasing k starting from 1, because a stepped w{k} needs w{k-1} and
// w1 already declared. Loads happen at k = 1 and at multiples of kTwiddleReload. With a
// twiddleStride of 1, the twiddles of k = 1, 8 and 16 come from tw[base·k] and the others come
// from steps.
void emitStageInput(std::string& text, std::string_view array, std::string_view offset,
                    uint32_t k, uint32_t pointStride, uint32_t ns, uint32_t twiddleStride) {
  const bool twiddled = k != 0 && ns != 1;
  const std::string v = (twiddled ? "z" : "a") + std::to_string(k);
  text += "let " + v + "v=";
  text += array;
  text += '[';
  text += offset;
  text += " + ";
  appendNumber(text, static_cast<uint64_t>(k) * pointStride);
  text += "u]; let " + v + "r=" + v + "v.x; let " + v + "i=" + v + "v.y;";
  text += kStatementBreak;
  if (twiddled) {
    if (k == 1 || k % kTwiddleReload == 0) {
      emitTwiddleLoad(text, k, k * twiddleStride);
    } else {
      emitTwiddleStep(text, k, k - 1);
    }
    emitTwiddleMul(text, k);
    text += kStatementBreak;
  }
}

// Emits w{k} = w{previous}·w1, which equals the k-th power only when previous is k-1.
void emitTwiddleStep(std::string& text, uint32_t k, uint32_t previous) {
  const std::string w = "w" + std::to_string(k), p = "w" + std::to_string(previous);
  text += "let " + w + "r=" + p + "r*w1r-" + p + "i*w1i; let " + w + "i=" + p + "r*w1i+" + p +
          "i*w1r;";
  text += kStatementBreak;
}

// For ns = 1, base would be j % 1 = 0, so it is left out and only od is emitted.
void emitStageOutIndex(std::string& text, uint32_t ns, uint32_t radix) {
  if (ns > 1) emitBaseIndex(text, ns);
  emitOutIndex(text, ns, ns * radix, ns > 1);
}

// Example: length 4 forward gives (1,0), (≈0,-1), (-1,≈0), (≈0,1). Each angle is rounded only
// once, when it is cast to f32.
std::vector<float> twiddleTable(uint32_t length, bool inverse) {
  const double sign = inverse ? 1.0 : -1.0;
  std::vector<float> table(2 * static_cast<size_t>(length));
  for (uint32_t t = 0; t < length; ++t) {
    const double phi = static_cast<double>(t) * sign * kTwoPi / static_cast<double>(length);
    table[2 * t] = static_cast<float>(std::cos(phi));
    table[2 * t + 1] = static_cast<float>(std::sin(phi));
  }
  return table;
}

}  // namespace pm
