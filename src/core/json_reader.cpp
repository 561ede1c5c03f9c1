/*
 * Parses JSON strictly into a JsonDocument, and separately parses number and integer texts written
 * in a looser form. Reader walks the text once without recursion: a stack of frames stands for the
 * open objects and arrays. Each value is read at the top of the loop and then handed upward,
 * closing every container that ends with it. Only the members of the top-level object are stored
 * with their values; nested containers are checked but kept only as their kind. Numbers too large
 * for their field are kept as written text, and floats that underflow become zero.
 */
#include "core/json_reader.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "core/utf8.h"

namespace pm {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  // Called only after isHexDigit. OR-ing with 0x20 lower-cases a letter, so 'B' becomes 'b' and
  // gives 11.
  return (c | 0x20) - 'a' + 10;
}

bool equalsIgnoringCase(std::string_view text, std::string_view lowerWord) {
  if (text.size() != lowerWord.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Only the text is folded, so lowerWord must already be lower case.
    if (c >= 'A' && c <= 'Z') c = char(c | 0x20);
    if (c != lowerWord[i]) return false;
  }
  return true;
}

// Writes one to four bytes. For U+00E9, 0xE9 >> 6 is 3 and gives 0xC3; 0xE9 & 0x3F is 0x29 and
// gives 0xA9.
void appendUtf8(std::string& out, uint32_t codePoint) {
  if (codePoint < 0x80) {
    out += char(codePoint);
  } else if (codePoint < 0x800) {
    out += char(0xC0 | (codePoint >> 6));
    out += char(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += char(0xE0 | (codePoint >> 12));
    out += char(0x80 | ((codePoint >> 6) & 0x3F));
    out += char(0x80 | (codePoint & 0x3F));
  } else {
    out += char(0xF0 | (codePoint >> 18));
    out += char(0x80 | ((codePoint >> 12) & 0x3F));
    out += char(0x80 | ((codePoint >> 6) & 0x3F));
    out += char(0x80 | (codePoint & 0x3F));
  }
}

// from_chars leaves the value alone when it is out of range; this tells whether
// the written number was too large (rather than too small) from where its first
// non-zero digit stands. `bitsPerDigit` is 1 for decimal (the exponent counts
// powers of ten) and 4 for hexadecimal (the exponent counts powers of two).
bool beyondLargest(std::string_view mantissa, int64_t exponent, int64_t bitsPerDigit) {
  int64_t integerDigits = 0, leadingZeros = 0;
  bool afterPoint = false, seenNonZero = false;
  for (char c : mantissa) {
    if (c == '.') {
      afterPoint = true;
      continue;
    }
    if (!afterPoint) ++integerDigits;
    if (!seenNonZero && c != '0') seenNonZero = true;
    if (!seenNonZero) ++leadingZeros;
  }
  // integerDigits - 1 - leadingZeros is the power of the first non-zero digit. For "0.005" with
  // exponent 400: 1 - 1 - 3 = -3, and -3 + 400 > 0, so it is too large. For "12" with exponent
  // -400: 2 - 1 - 0 = 1, and 1 - 400 < 0, so it is too small.
  return (integerDigits - 1 - leadingZeros) * bitsPerDigit + exponent > 0;
}

// Digits, with underscores allowed only between two digits; appends the digits
// without underscores and returns how many there were.
template <class IsDigit>
size_t scanDigits(std::string_view text, size_t& pos, IsDigit isDigitOfRun, std::string& out) {
  size_t count = 0;
  while (pos < text.size()) {
    char c = text[pos];
    if (isDigitOfRun(c)) {
      out += c;
      ++count;
      ++pos;
    } else if (c == '_' && count > 0 && pos + 1 < text.size() && isDigitOfRun(text[pos + 1])) {
      ++pos;
    } else {
      break;
    }
  }
  return count;
}

int64_t saturatingDecimal(std::string_view digits) {
  constexpr int64_t kLimit = int64_t(1) << 40;  // far beyond any double exponent
  int64_t value = 0;
  // Once value reaches 2^40 it stays there, so an exponent thousands of digits long cannot
  // overflow int64.
  for (char c : digits) value = value >= kLimit ? kLimit : value * 10 + (c - '0');
  return value;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Error read(JsonDocument& out) {
    skipWhitespace();
    for (;;) {
      // A value starts here.
      if (atEnd()) return Error::UnexpectedEndOfInput;
      JsonValue value;
      char c = text_[pos_];
      if (c == '{' || c == '[') {
        ++pos_;
        bool isObject = c == '{';
        // The frame is pushed before its first member name is read, so readMemberName stores
        // pendingName in the new frame.
        stack_.push_back(Frame{isObject, {}, {}});
        skipWhitespace();
        if (atEnd()) return Error::UnexpectedEndOfInput;
        // "{}" or "[]" is a complete value at once; otherwise the loop restarts at the top to read
        // the first member's or item's value.
        if (text_[pos_] != (isObject ? '}' : ']')) {
          if (isObject) {
            if (Error e = readMemberName(stack_.back()); e != Error::Ok) return e;
          }
          continue;  // to the first member's or item's value
        }
        ++pos_;
        stack_.pop_back();
        value.kind = isObject ? JsonKind::Object : JsonKind::Array;
      } else if (c == '"') {
        value.kind = JsonKind::String;
        if (Error e = readString(value.text); e != Error::Ok) return e;
      } else if (c == '-' || isDigit(c)) {
        if (Error e = readNumber(value); e != Error::Ok) return e;
      } else if (c == 't' || c == 'f') {
        value.kind = JsonKind::Bool;
        value.boolean = c == 't';
        if (Error e = readWord(value.boolean ? "true" : "false"); e != Error::Ok) return e;
      } else if (c == 'n') {
        if (Error e = readWord("null"); e != Error::Ok) return e;
      } else {
        return Error::SyntaxError;
      }

      // The value is complete: hand it to its container, and close every
      // container that ends with it.
      for (;;) {
        // An empty stack means the root value has ended; only whitespace may follow it.
        if (stack_.empty()) {
          out.rootKind = value.kind;
          skipWhitespace();
          return atEnd() ? Error::Ok : Error::SyntaxError;
        }
        Frame& parent = stack_.back();
        if (parent.isObject) {
          // Every object frame keeps its own name set, so duplicates are refused at any depth.
          // insert copies pendingName before it is moved into the member below.
          if (!parent.names.insert(parent.pendingName).second) return Error::DuplicateField;
          // Only members of the top-level object, at stack depth one, are stored.
          if (stack_.size() == 1) {
            out.members.push_back(JsonMember{std::move(parent.pendingName), std::move(value)});
          }
        }
        skipWhitespace();
        if (atEnd()) return Error::UnexpectedEndOfInput;
        char next = text_[pos_++];
        if (next == ',') {
          skipWhitespace();
          if (parent.isObject) {
            if (Error e = readMemberName(parent); e != Error::Ok) return e;
          }
          break;  // to the next value
        }
        // Once a container closes, the inner loop repeats with that container as the finished
        // value, so "]]}" closes three levels in one pass.
        if (next != (parent.isObject ? '}' : ']')) return Error::SyntaxError;
        value = JsonValue{};
        value.kind = parent.isObject ? JsonKind::Object : JsonKind::Array;
        stack_.pop_back();
      }
    }
  }

 private:
  struct Frame {
    bool isObject;
    std::string pendingName;  // the name of the member whose value is being read
    std::unordered_set<std::string> names;
  };

  bool atEnd() const { return pos_ >= text_.size(); }

  void skipWhitespace() {
    while (!atEnd()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // A member name, the colon and the whitespace before the value.
  Error readMemberName(Frame& frame) {
    if (atEnd()) return Error::UnexpectedEndOfInput;
    if (text_[pos_] != '"') return Error::SyntaxError;
    if (Error e = readString(frame.pendingName); e != Error::Ok) return e;
    skipWhitespace();
    if (atEnd()) return Error::UnexpectedEndOfInput;
    if (text_[pos_++] != ':') return Error::SyntaxError;
    skipWhitespace();
    return Error::Ok;
  }

  Error readWord(std::string_view word) {
    for (char expected : word) {
      if (atEnd()) return Error::UnexpectedEndOfInput;
      if (text_[pos_++] != expected) return Error::SyntaxError;
    }
    return Error::Ok;
  }

  Error readHex4(uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (atEnd()) return Error::UnexpectedEndOfInput;
      char c = text_[pos_++];
      if (!isHexDigit(c)) return Error::SyntaxError;
      out = out * 16 + uint32_t(hexValue(c));
    }
    return Error::Ok;
  }

  // After "\u": one code point, a surrogate pair counting as one.
  Error readUnicodeEscape(std::string& out) {
    uint32_t unit;
    if (Error e = readHex4(unit); e != Error::Ok) return e;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return Error::SyntaxError;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (Error e = readWord("\\u"); e != Error::Ok) return e;
      uint32_t low;
      if (Error e = readHex4(low); e != Error::Ok) return e;
      if (low < 0xDC00 || low > 0xDFFF) return Error::SyntaxError;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUtf8(out, unit);
    return Error::Ok;
  }

  Error readString(std::string& out) {
    out.clear();
    size_t start = ++pos_;  // after the opening quotation mark
    bool raw8Bit = false;
    for (;;) {
      if (atEnd()) return Error::UnexpectedEndOfInput;
      unsigned char c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') break;
      // Control characters must be escaped inside strings.
      if (c < 0x20) return Error::SyntaxError;
      raw8Bit |= c >= 0x80;
      if (c != '\\') {
        out += char(c);
        continue;
      }
      if (atEnd()) return Error::UnexpectedEndOfInput;
      switch (text_[pos_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u':
          if (Error e = readUnicodeEscape(out); e != Error::Ok) return e;
          break;
        default: return Error::SyntaxError;
      }
    }
    // Escapes are ASCII, so the bytes as written are UTF-8 exactly when the
    // string is.
    if (raw8Bit && !isValidUtf8(text_.substr(start, pos_ - 1 - start))) return Error::SyntaxError;
    return Error::Ok;
  }

  Error skipDigits(bool atLeastOne) {
    if (atLeastOne) {
      if (atEnd()) return Error::UnexpectedEndOfInput;
      if (!isDigit(text_[pos_])) return Error::SyntaxError;
    }
    while (!atEnd() && isDigit(text_[pos_])) ++pos_;
    return Error::Ok;
  }

  Error readNumber(JsonValue& out) {
    size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    if (atEnd()) return Error::UnexpectedEndOfInput;
    if (text_[pos_] == '0') {
      ++pos_;  // no further integer digits: "01" ends the number after the 0
    } else if (Error e = skipDigits(true); e != Error::Ok) {
      return e;
    }
    bool integral = true;
    if (!atEnd() && text_[pos_] == '.') {
      ++pos_;
      integral = false;
      if (Error e = skipDigits(true); e != Error::Ok) return e;
    }
    size_t mantissaEnd = pos_;
    if (!atEnd() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      integral = false;
      if (!atEnd() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (Error e = skipDigits(true); e != Error::Ok) return e;
    }
    std::string_view written = text_.substr(start, pos_ - start);
    const char* first = written.data();
    const char* last = first + written.size();

    // "-0" is read as a float so its sign survives; as an integer it would become plain 0.
    if (integral && written != "-0") {
      auto result = std::from_chars(first, last, out.integer);
      // Text that does not fit the integer field is kept as NumberText instead of failing.
      out.kind = result.ec == std::errc() ? JsonKind::Integer : JsonKind::NumberText;
    } else {
      auto result = std::from_chars(first, last, out.number);
      out.kind = JsonKind::Float;
      // from_chars leaves number unchanged here, so the written digits decide. "1e400" is kept as
      // text, "1e-400" becomes 0.0, and "-1e-400" becomes -0.0.
      if (result.ec == std::errc::result_out_of_range) {
        std::string_view mantissa = text_.substr(start, mantissaEnd - start);
        bool negative = mantissa.front() == '-';
        if (negative) mantissa.remove_prefix(1);
        int64_t exponent = 0;
        if (mantissaEnd < pos_) {
          std::string_view e = text_.substr(mantissaEnd + 1, pos_ - mantissaEnd - 1);
          bool negativeExponent = e.front() == '-';
          if (e.front() == '-' || e.front() == '+') e.remove_prefix(1);
          exponent = saturatingDecimal(e) * (negativeExponent ? -1 : 1);
        }
        if (beyondLargest(mantissa, exponent, 1)) {
          out.kind = JsonKind::NumberText;
        } else {
          out.number = negative ? -0.0 : 0.0;  // too small: rounds to zero
        }
      }
    }
    if (out.kind == JsonKind::NumberText) out.text.assign(written);
    return Error::Ok;
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::vector<Frame> stack_;
};

}  // namespace

Error readJsonDocument(std::string_view text, JsonDocument& out) {
  // out starts empty on every call; after a failure it may hold members read before the error.
  out = JsonDocument{};
  return Reader(text).read(out);
}

// Accepts a sign, "inf", "infinity" or "nan" in any case, a "0x" hex mantissa with a binary 'p'
// exponent, or a decimal one with 'e'. Underscores are allowed between digits.
Error parseFloatText(std::string_view text, double& out) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (equalsIgnoringCase(text, "inf") || equalsIgnoringCase(text, "infinity")) {
    out = negative ? -std::numeric_limits<double>::infinity()
                   : std::numeric_limits<double>::infinity();
    return Error::Ok;
  }
  if (equalsIgnoringCase(text, "nan")) {
    out = std::numeric_limits<double>::quiet_NaN();
    return Error::Ok;
  }
  bool hex = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (hex) text.remove_prefix(2);
  auto isMantissaDigit = [hex](char c) { return hex ? isHexDigit(c) : isDigit(c); };

  std::string mantissa;
  size_t pos = 0;
  size_t digits = scanDigits(text, pos, isMantissaDigit, mantissa);
  if (pos < text.size() && text[pos] == '.') {
    mantissa += '.';
    ++pos;
    digits += scanDigits(text, pos, isMantissaDigit, mantissa);
  }
  // At least one mantissa digit is needed on either side of the point, so "." alone is refused.
  if (digits == 0) return Error::InvalidCharacter;

  std::string exponentDigits;
  bool negativeExponent = false;
  // Hex needs 'p' because 'e' is a hex digit and would already have been scanned into the
  // mantissa.
  char exponentMark = hex ? 'p' : 'e';
  if (pos < text.size() && (text[pos] | 0x20) == exponentMark) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
      negativeExponent = text[pos] == '-';
      ++pos;
    }
    // Exponent digits are decimal even for a hex mantissa.
    if (scanDigits(text, pos, isDigit, exponentDigits) == 0) return Error::InvalidCharacter;
  }
  if (pos != text.size()) return Error::InvalidCharacter;

  // The clean text holds no underscores and no leading sign, which from_chars would refuse; the
  // sign is applied at the end, so "-0" keeps it.
  std::string clean = mantissa;
  if (!exponentDigits.empty()) {
    clean += exponentMark;
    if (negativeExponent) clean += '-';
    clean += exponentDigits;
  }
  double value = 0;
  auto result = std::from_chars(clean.data(), clean.data() + clean.size(), value,
                                hex ? std::chars_format::hex : std::chars_format::general);
  // Overflow becomes infinity and underflow 0.0 before the sign is applied, so "-1e999" gives
  // -infinity.
  if (result.ec == std::errc::result_out_of_range) {
    int64_t exponent = saturatingDecimal(exponentDigits) * (negativeExponent ? -1 : 1);
    value = beyondLargest(mantissa, exponent, hex ? 4 : 1)
                ? std::numeric_limits<double>::infinity()
                : 0.0;
  } else if (result.ec != std::errc() || result.ptr != clean.data() + clean.size()) {
    return Error::InvalidCharacter;
  }
  out = negative ? -value : value;
  return Error::Ok;
}

// Keeps sign and magnitude apart. A magnitude beyond uint64 saturates with overflowed set, and the
// result is still Ok.
Error parseIntegerText(std::string_view text, IntegerText& out) {
  out = IntegerText{};
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    out.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::string digits;
  size_t pos = 0;
  if (scanDigits(text, pos, isDigit, digits) == 0 || pos != text.size()) {
    return Error::InvalidCharacter;
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : digits) {
    uint64_t digit = uint64_t(c - '0');
    // Checks before multiplying. For 2^64 = 18446744073709551616, the last digit 6 meets magnitude
    // 1844674407370955161, which is above (max - 6) / 10 = 1844674407370955160, so the result
    // overflows. For 18446744073709551615 the check passes and the magnitude reaches max exactly.
    if (out.magnitude > (kMax - digit) / 10) {
      out.magnitude = kMax;
      out.overflowed = true;
      break;
    }
    out.magnitude = out.magnitude * 10 + digit;
  }
  return Error::Ok;
}

}  // namespace pm
