// A fixed-capacity byte text, the form of every error text the library keeps.
#pragma once

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace pm {

template <size_t Capacity>
struct ErrorText {
  size_t length = 0;
  char bytes[Capacity] = {};

  std::string_view view() const { return {bytes, length}; }
  bool empty() const { return length == 0; }
  void clear() { length = 0; }
  size_t room() const { return Capacity - length; }

  // Appends all of the parts or, when they do not fit together, none of them.
  bool appendAll(std::initializer_list<std::string_view> parts) {
    size_t total = 0;
    for (std::string_view part : parts) total += part.size();
    if (total > room()) return false;
    for (std::string_view part : parts) {
      std::memcpy(bytes + length, part.data(), part.size());
      length += part.size();
    }
    return true;
  }

  // Keeps the first text: fills an empty text with as much of the message as fits.
  void keepFirst(std::string_view message) {
    if (length != 0) return;
    length = message.size() < Capacity ? message.size() : Capacity;
    std::memcpy(bytes, message.data(), length);
  }

  // Copies min(length, capacity) bytes out; returns the count.
  size_t copyTo(void* out, size_t capacity) const {
    size_t n = length < capacity ? length : capacity;
    if (n && out) std::memcpy(out, bytes, n);
    return n;
  }
};

}  // namespace pm
