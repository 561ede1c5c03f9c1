#include "export/number_printer.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace pm {
namespace {

// Unsigned integer of fixed width, little-endian 32-bit words. Wide enough for
// the extreme cases: the smallest subnormal's significand times 10^340 (about
// 1,190 bits) and divisors of 2^1074 shifted by a 64-bit quotient.
class BigUint {
 public:
  static constexpr int kWords = 48;

  explicit BigUint(uint64_t value) {
    words_[0] = static_cast<uint32_t>(value);
    words_[1] = static_cast<uint32_t>(value >> 32);
  }

  void multiplySmall(uint32_t factor) {
    uint64_t carry = 0;
    for (uint32_t& word : words_) {
      uint64_t product = static_cast<uint64_t>(word) * factor + carry;
      word = static_cast<uint32_t>(product);
      carry = product >> 32;
    }
  }

  void multiplyPow10(int exponent) {
    for (; exponent >= 9; exponent -= 9) multiplySmall(1000000000u);
    static constexpr uint32_t kSmall[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000,
                                           100000000};
    multiplySmall(kSmall[exponent]);
  }

  void shiftLeft(int bits) {
    int wordShift = bits / 32, bitShift = bits % 32;
    for (int i = kWords - 1; i >= 0; --i) {
      uint64_t high = i - wordShift >= 0 ? words_[i - wordShift] : 0;
      uint64_t low = i - wordShift - 1 >= 0 ? words_[i - wordShift - 1] : 0;
      words_[i] = static_cast<uint32_t>(((high << 32 | low) << bitShift) >> 32);
    }
  }

  void shiftRightOne() {
    for (int i = 0; i < kWords; ++i) {
      uint32_t next = i + 1 < kWords ? words_[i + 1] : 0;
      words_[i] = (words_[i] >> 1) | (next << 31);
    }
  }

  int compare(const BigUint& other) const {
    for (int i = kWords - 1; i >= 0; --i)
      if (words_[i] != other.words_[i]) return words_[i] < other.words_[i] ? -1 : 1;
    return 0;
  }

  void subtract(const BigUint& other) {  // requires *this >= other
    int64_t borrow = 0;
    for (int i = 0; i < kWords; ++i) {
      int64_t difference = static_cast<int64_t>(words_[i]) - other.words_[i] - borrow;
      borrow = difference < 0;
      words_[i] = static_cast<uint32_t>(difference + (borrow << 32));
    }
  }

 private:
  uint32_t words_[kWords] = {};
};

// The integer nearest to numerator/denominator, ties upward, when the quotient
// fits in 63 bits; returns false when it does not.
bool roundedQuotient(BigUint numerator, const BigUint& denominator, uint64_t& result) {
  BigUint shifted = denominator;
  shifted.shiftLeft(63);
  BigUint limit = shifted;
  limit.shiftLeft(1);
  if (numerator.compare(limit) >= 0) return false;
  uint64_t quotient = 0;
  for (int bit = 63; bit >= 0; --bit) {
    if (numerator.compare(shifted) >= 0) {
      numerator.subtract(shifted);
      quotient |= uint64_t{1} << bit;
    }
    shifted.shiftRightOne();
  }
  numerator.shiftLeft(1);  // twice the remainder
  result = quotient + (numerator.compare(denominator) >= 0 ? 1 : 0);
  return true;
}

using Uint128 = unsigned __int128;

int bitWidth(Uint128 value) {
  const uint64_t high = static_cast<uint64_t>(value >> 64);
  return high ? 64 + std::bit_width(high) : std::bit_width(static_cast<uint64_t>(value));
}

// Multiplies `value` by 5^exponent or shifts it left by `bits`, when the
// result stays within 127 bits; false otherwise.
bool multiplyByPow5(Uint128& value, int exponent) {
  for (; exponent > 0; --exponent) {
    if (bitWidth(value) > 124) return false;
    value *= 5;
  }
  return true;
}

bool shiftLeftWithin(Uint128& value, int bits) {
  if (bitWidth(value) + bits > 127) return false;
  value <<= bits;
  return true;
}

// The same quotient in 128-bit arithmetic, with 10^scale split into its
// fives and twos and the twos merged with x's own power of two. That covers
// every magnitude from about 1e-15 to 1e47; false when the numbers need more
// bits or the quotient does not fit in 63 bits.
bool scaledDigitsNarrow(uint64_t significand, int binaryExponent, int e, uint64_t& digits) {
  const int scale = 16 - e;
  const int twos = binaryExponent + scale;
  Uint128 numerator = significand, denominator = 1;
  if (!multiplyByPow5(scale >= 0 ? numerator : denominator, scale >= 0 ? scale : -scale)) return false;
  if (!shiftLeftWithin(twos >= 0 ? numerator : denominator, twos >= 0 ? twos : -twos)) return false;
  const Uint128 quotient = numerator / denominator, remainder = numerator % denominator;
  if (quotient >> 63) return false;
  digits = static_cast<uint64_t>(quotient) + (2 * remainder >= denominator ? 1 : 0);
  return true;
}

// D = round(|x| * 10^(16 - e)) from x's stored significand and power of two.
bool scaledDigits(uint64_t significand, int binaryExponent, int e, uint64_t& digits) {
  if (scaledDigitsNarrow(significand, binaryExponent, e, digits)) return true;
  BigUint numerator(significand), denominator(1);
  if (e <= 16) numerator.multiplyPow10(16 - e);
  else denominator.multiplyPow10(e - 16);
  if (binaryExponent >= 0) numerator.shiftLeft(binaryExponent);
  else denominator.shiftLeft(-binaryExponent);
  return roundedQuotient(numerator, denominator, digits);
}

constexpr uint64_t kTen16 = 10000000000000000ull;
constexpr uint64_t kTen17 = 100000000000000000ull;

// Writes one finite non-zero value into `text`; returns its length.
size_t formatValue(double x, char* text) {
  uint64_t bits = std::bit_cast<uint64_t>(x);
  uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  int biased = static_cast<int>((bits >> 52) & 0x7ff);
  uint64_t significand = biased ? fraction | (uint64_t{1} << 52) : fraction;
  int binaryExponent = biased ? biased - 1075 : -1074;

  int e = static_cast<int>(std::floor(std::log10(std::fabs(x))));
  uint64_t D = 0;
  // The f64 logarithm is off by at most one; the range test corrects it.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (!scaledDigits(significand, binaryExponent, e, D) || D >= kTen17) {
      ++e;
      continue;
    }
    if (D < kTen16) {
      --e;
      continue;
    }
    break;
  }

  char digits[17];
  for (int i = 16; i >= 0; --i, D /= 10) digits[i] = static_cast<char>('0' + D % 10);

  size_t length = 0;
  if (x < 0) text[length++] = '-';
  if (e < -6 || e > 16) {
    text[length++] = digits[0];
    text[length++] = '.';
    for (int i = 1; i < 17; ++i) text[length++] = digits[i];
    text[length++] = 'e';
    text[length++] = e >= 0 ? '+' : '-';
    char exponent[4];
    int count = 0;
    for (int magnitude = e < 0 ? -e : e; magnitude > 0; magnitude /= 10)
      exponent[count++] = static_cast<char>('0' + magnitude % 10);
    while (count > 0) text[length++] = exponent[--count];
  } else if (e >= 0) {
    for (int i = 0; i < 17; ++i) {
      text[length++] = digits[i];
      if (i == e && e < 16) text[length++] = '.';
    }
  } else {
    text[length++] = '0';
    text[length++] = '.';
    for (int i = 0; i < -e - 1; ++i) text[length++] = '0';
    for (int i = 0; i < 17; ++i) text[length++] = digits[i];
  }
  return length;
}

}  // namespace

Error writeF64List(ByteSink& sink, const double* values, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (i > 0)
      if (Error e = sink.append(" "); e != Error::Ok) return e;
    double x = values[i];
    Error e;
    if (!std::isfinite(x)) {
      e = sink.append("0");
    } else if (x == 0) {
      e = sink.append("0.0000000000000000");
    } else {
      char text[32];
      e = sink.append(text, formatValue(x, text));
    }
    if (e != Error::Ok) return e;
  }
  return Error::Ok;
}

}  // namespace pm
