// A growing byte buffer on the heap: the sink every exported text and the warp
// archive are written into. A sink whose first block cannot be allocated reports
// OutOfMemory; one that holds a block and cannot grow further reports
// WriteFailed and keeps what it already holds. Either way the owner discards
// the whole text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/errors.h"

namespace pm {

// std::realloc, as a function whose address may be taken.
void* systemReallocate(void* block, size_t bytes);

class ByteSink {
 public:
  ByteSink() = default;
  ~ByteSink();
  ByteSink(const ByteSink&) = delete;
  ByteSink& operator=(const ByteSink&) = delete;
  ByteSink(ByteSink&& other) noexcept;
  ByteSink& operator=(ByteSink&& other) noexcept;

  Error append(const void* bytes, size_t count);
  Error append(std::string_view text) { return append(text.data(), text.size()); }
  Error appendU16(uint16_t value);  // little-endian
  Error appendU32(uint32_t value);  // little-endian
  // Makes room for `count` more bytes in one step, so a buffer of known final
  // size is never grown twice.
  Error reserve(size_t count);

  const uint8_t* data() const { return bytes_; }
  uint8_t* data() { return bytes_; }  // for filling in fields written earlier
  size_t size() const { return size_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_), size_}; }
  void clear();  // frees the memory

  // The sink never grows beyond this many bytes; growing past it is WriteFailed,
  // even for the first block.
  size_t limit = SIZE_MAX;
  // Where the memory comes from, with realloc's contract (the block is freed
  // with std::free); tests swap in one that fails.
  using Reallocate = void* (*)(void* block, size_t bytes);
  Reallocate reallocate = systemReallocate;

 private:
  uint8_t* bytes_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace pm
