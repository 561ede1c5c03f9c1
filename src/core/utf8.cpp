/*
 * Validates UTF-8 by decoding each multi-byte sequence from its lead byte, then checking its
 * continuation bytes and the decoded value's range.
 */
#include "core/utf8.h"

#include <cstdint>

namespace pm {

bool isValidUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* end = p + bytes.size();
  while (p < end) {
    uint8_t lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    int extra;
    uint32_t minimum;
    uint32_t code;
    if ((lead & 0xE0) == 0xC0) {
      extra = 1, minimum = 0x80, code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, minimum = 0x800, code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, minimum = 0x10000, code = lead & 0x07;
    } else {
      return false;
    }
    // The lead needs `extra` bytes after it, so a two-byte lead that is the last byte of the input
    // fails.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3F);
    }
    // A value below the minimum for its length is an overlong form; for example, a two-byte
    // sequence that decodes to 0x41 is rejected.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

}  // namespace pm
