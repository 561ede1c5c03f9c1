// A strict JSON reader for the settings text, and the number grammars the
// settings accept inside strings. The reader checks the whole text (grammar,
// UTF-8, repeated member names at any depth) and keeps only what the settings
// need: the kind of the top-level value and, for an object, its members with
// their scalar values. Nesting depth is bounded only by memory: the reader keeps
// its own stack and never recurses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace pm {

enum class JsonKind : uint8_t {
  Null,
  Bool,
  Integer,     // written without '.', 'e' or 'E' (and not -0), fits int64
  Float,       // any other finite number
  NumberText,  // a number that overflows its kind, kept as written
  String,
  Array,
  Object,
};

struct JsonValue {
  JsonKind kind = JsonKind::Null;
  bool boolean = false;
  int64_t integer = 0;
  double number = 0;
  std::string text;  // String: the unescaped bytes; NumberText: the number as written
};

struct JsonMember {
  std::string name;  // unescaped
  JsonValue value;   // an array or object value keeps only its kind
};

struct JsonDocument {
  JsonKind rootKind = JsonKind::Null;
  std::vector<JsonMember> members;  // of the top-level object, in text order
};

// Reads the whole text. Errors: SyntaxError (not JSON, or anything but
// whitespace after the value), UnexpectedEndOfInput (the text ends early, also
// when it is empty or blank), DuplicateField (an object at any depth repeats a
// member name). Throws std::bad_alloc when memory runs out.
Error readJsonDocument(std::string_view text, JsonDocument& out);

// A number held in a string, float syntax: an optional sign, then decimal digits
// with optional fraction and e-exponent, or 0x and hexadecimal digits with
// optional fraction and p-exponent, or inf, infinity or nan in any letter case.
// Underscores between two digits are ignored. Too large a value gives an
// infinity. Anything else gives InvalidCharacter.
Error parseFloatText(std::string_view text, double& out);

// Integer syntax: an optional sign and decimal digits, underscores between two
// digits ignored. `magnitude` saturates at UINT64_MAX (`overflowed` is then set).
// Anything else gives InvalidCharacter.
struct IntegerText {
  bool negative = false;
  bool overflowed = false;
  uint64_t magnitude = 0;
};
Error parseIntegerText(std::string_view text, IntegerText& out);

}  // namespace pm
