/*
 * Builds minified JSON text by appending to a caller's string, with no tree kept. Each value
 * writer calls beforeValue, which adds a comma when needsComma_ is set and then sets it. open and
 * key clear the flag, so the first item of a container and the value after a colon get no comma.
 * Finite doubles go through formatShortestPositional, which lays out to_chars' scientific digits
 * without an exponent. NaN, infinities and non-UTF-8 strings are rerouted through text.
 */
#include "core/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/utf8.h"

namespace pm {

// Worked case: 0.0015 gives "1.5e-03", digits "15", exponent -3, so integerDigits is -2 and the
// output is "0.", two zeros, then "15".
size_t formatShortestPositional(double value, char* out) {
  // to_chars gives the shortest round-trip digits (nearest of equal length) in
  // scientific form, "-d.ddde+XX"; only the layout is ours.
  char scientific[40];
  auto [end, ec] = std::to_chars(scientific, scientific + sizeof scientific, value,
                                 std::chars_format::scientific);
  const char* p = scientific;
  char* o = out;
  if (*p == '-') *o++ = *p++;
  char digits[20];
  int digitCount = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[digitCount++] = *p;
    ++p;
  }
  int exponent = 0;
  // Skips the 'e' and a '+', which from_chars does not accept for integers, though it takes a '-'.
  std::from_chars(p + 1 + (p[1] == '+'), end, exponent);

  // The first digit stands at 10^exponent, so exponent+1 digits precede the point.
  int integerDigits = exponent + 1;
  if (digitCount == 1 && digits[0] == '0') {
    *o++ = '0';
  } else if (integerDigits <= 0) {
    *o++ = '0';
    *o++ = '.';
    std::memset(o, '0', size_t(-integerDigits));
    o += -integerDigits;
    std::memcpy(o, digits, size_t(digitCount));
    o += digitCount;
  } else if (integerDigits >= digitCount) {
    std::memcpy(o, digits, size_t(digitCount));
    o += digitCount;
    std::memset(o, '0', size_t(integerDigits - digitCount));
    o += integerDigits - digitCount;
  } else {
    std::memcpy(o, digits, size_t(integerDigits));
    o += integerDigits;
    *o++ = '.';
    std::memcpy(o, digits + integerDigits, size_t(digitCount - integerDigits));
    o += digitCount - integerDigits;
  }
  return size_t(o - out);
}

void JsonWriter::beforeValue() {
  if (needsComma_) out_ += ',';
  needsComma_ = true;
}

JsonWriter& JsonWriter::open(char bracket) {
  beforeValue();
  out_ += bracket;
  // Cleared so the first item inside the container gets no leading comma.
  needsComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::close(char bracket) {
  out_ += bracket;
  // Set so a sibling after the closed container is separated.
  needsComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  beforeValue();
  quoted(name);
  out_ += ':';
  needsComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::number(double value) {
  // These go out as strings, and text calls beforeValue itself.
  if (std::isnan(value)) return text("nan");
  if (std::isinf(value)) return text(value > 0 ? "inf" : "-inf");
  beforeValue();
  char digits[kMaxPositionalLength];
  out_.append(digits, formatShortestPositional(value, digits));
  return *this;
}

JsonWriter& JsonWriter::unsignedInteger(uint64_t value) {
  beforeValue();
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, size_t(result.ptr - digits));
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::text(std::string_view bytes) {
  if (isValidUtf8(bytes)) {
    beforeValue();
    quoted(bytes);
    return *this;
  }
  // Bytes 0xFF 0x41 give [255,65]; beginArray handles the separator before the array.
  beginArray();
  for (char byte : bytes) unsignedInteger(static_cast<unsigned char>(byte));
  return endArray();
}

JsonWriter& JsonWriter::numbers(const double* values, size_t count) {
  beginArray();
  for (size_t i = 0; i < count; ++i) number(values[i]);
  return endArray();
}

JsonWriter& JsonWriter::numbers(const float* values, size_t count) {
  beginArray();
  for (size_t i = 0; i < count; ++i) number(double(values[i]));
  return endArray();
}

void JsonWriter::quoted(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  size_t plainStart = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char byte = static_cast<unsigned char>(bytes[i]);
    // Bytes from 0x20 up, other than quote and backslash, are copied in runs starting at
    // plainStart, so UTF-8 lead and continuation bytes and 0x7F pass through.
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    out_.append(bytes.data() + plainStart, i - plainStart);
    plainStart = i + 1;
    switch (byte) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      default:
        out_ += "\\u00";
        out_ += kHex[byte >> 4];
        out_ += kHex[byte & 15];
    }
  }
  // Flushes the run after the last escaped byte, or the whole text when none was escaped.
  out_.append(bytes.data() + plainStart, bytes.size() - plainStart);
  out_ += '"';
}

}  // namespace pm
