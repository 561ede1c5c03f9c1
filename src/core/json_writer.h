// JSON text as the library writes it (the settings text and the event lines):
// minified; numbers as the shortest digits that read back to the same double,
// always positional; non-finite numbers as the strings "nan", "inf" and "-inf";
// strings escaped only where JSON requires it, or written as an array of their
// byte values when they are not valid UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pm {

// Room formatShortestPositional needs: a sign, then 309 integer digits, or "0.",
// 323 zeros and 17 significant digits for the smallest subnormal.
inline constexpr size_t kMaxPositionalLength = 352;

// Writes a finite `value` as the shortest digits that read back to it, laid out
// without an exponent (1e21 gives a 1 and 21 zeros, 1e-6 gives 0.000001,
// -0.0 gives -0). Returns the length; `out` needs kMaxPositionalLength bytes.
size_t formatShortestPositional(double value, char* out);

// Appends JSON text to a string. Members and array items are separated
// automatically. Growing the string may throw std::bad_alloc; the callers that
// must not fail catch it and drop what they were writing.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& beginObject() { return open('{'); }
  JsonWriter& endObject() { return close('}'); }
  JsonWriter& beginArray() { return open('['); }
  JsonWriter& endArray() { return close(']'); }
  // A member name; always written as a string, whatever its bytes.
  JsonWriter& key(std::string_view name);

  JsonWriter& number(double value);
  JsonWriter& unsignedInteger(uint64_t value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  // A string value, or the array of its byte values when it is not UTF-8.
  JsonWriter& text(std::string_view bytes);

  JsonWriter& numbers(const double* values, size_t count);
  // 32-bit floats are widened first, so they show their exact widened value.
  JsonWriter& numbers(const float* values, size_t count);

 private:
  void beforeValue();
  JsonWriter& open(char bracket);
  JsonWriter& close(char bracket);
  void quoted(std::string_view bytes);

  std::string& out_;
  bool needsComma_ = false;
};

}  // namespace pm
