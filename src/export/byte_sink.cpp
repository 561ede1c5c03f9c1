/*
 * Implements ByteSink's growable heap buffer. Appends copy bytes to the end, growing the block
 * through the swappable reallocate function and never past limit. A move transfers the block and
 * leaves the source empty; clear and the destructor free the block with std::free.
 */
#include "export/byte_sink.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace pm {

void* systemReallocate(void* block, size_t bytes) { return std::realloc(block, bytes); }

ByteSink::~ByteSink() { std::free(bytes_); }

ByteSink::ByteSink(ByteSink&& other) noexcept
    : limit(other.limit),
      reallocate(other.reallocate),
      bytes_(std::exchange(other.bytes_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteSink& ByteSink::operator=(ByteSink&& other) noexcept {
  if (this != &other) {
    std::free(bytes_);
    limit = other.limit;
    reallocate = other.reallocate;
    bytes_ = std::exchange(other.bytes_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void ByteSink::clear() {
  std::free(bytes_);
  bytes_ = nullptr;
  size_ = capacity_ = 0;
}

Error ByteSink::reserve(size_t count) {
  // Tests size_ + count > limit without overflow: count > limit is checked first, so limit - count
  // cannot wrap.
  if (count > limit || size_ > limit - count) return Error::WriteFailed;
  size_t needed = size_ + count;
  if (needed <= capacity_) return Error::Ok;
  void* grown = reallocate(bytes_, needed);
  // A failed realloc leaves the old block intact, so the bytes already written survive; with no
  // block yet, the failure is OutOfMemory, otherwise WriteFailed.
  if (!grown) return bytes_ ? Error::WriteFailed : Error::OutOfMemory;
  bytes_ = static_cast<uint8_t*>(grown);
  capacity_ = needed;
  return Error::Ok;
}

Error ByteSink::append(const void* bytes, size_t count) {
  if (count == 0) return Error::Ok;
  if (count > limit || size_ > limit - count) return Error::WriteFailed;
  size_t needed = size_ + count;
  if (needed > capacity_) {
    // Grow by half again plus a little, so many small appends stay linear.
    size_t room = limit - needed;
    // Example: size 1000 and count 24 give needed 1024 and extra 640, so with ample room it
    // reserves 664 more bytes and the capacity becomes 1664.
    size_t extra = needed / 2 + 128;
    if (Error e = reserve(count + (extra < room ? extra : room)); e != Error::Ok) {
      // If the generous growth fails, it retries for just the bytes needed before giving up.
      if (Error exact = reserve(count); exact != Error::Ok) return exact;
    }
  }
  std::memcpy(bytes_ + size_, bytes, count);
  size_ += count;
  return Error::Ok;
}

Error ByteSink::appendU16(uint16_t value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  return append(bytes, 2);
}

Error ByteSink::appendU32(uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return append(bytes, 4);
}

}  // namespace pm
