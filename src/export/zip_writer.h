// A minimal ZIP writer: stored (uncompressed) entries with CRC-32 checksums, no
// timestamps, extra fields, comments, data descriptors or ZIP64 records, so the
// same entries always give the same bytes. Entry data is streamed: the local
// record's checksum and sizes are filled in when the entry ends, so large data
// never needs a copy of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/errors.h"
#include "export/byte_sink.h"

namespace pm {

// The ZIP checksum (reflected polynomial 0xEDB88320); 0 for no bytes.
uint32_t crc32(const uint8_t* bytes, size_t count);

struct ZipEntrySize {
  size_t nameLength = 0;
  uint64_t dataLength = 0;
};

// The archive's size in bytes for entries of these sizes.
uint64_t zipArchiveSize(std::span<const ZipEntrySize> entries);

// Names beyond ASCII are marked as UTF-8 (general-purpose flag bit 11).
// Writes the archive into `out`, one entry after another:
// beginEntry, append as often as needed, endEntry; then finish. Overflow when
// an entry, an offset or the directory does not fit the format's 32-bit fields,
// a name is longer than 65,535 bytes or there are more than 8 entries. After an
// error the archive is incomplete and must be discarded.
class StoredZipWriter {
 public:
  static constexpr size_t kMaxEntries = 8;

  explicit StoredZipWriter(ByteSink& out) : out_(out) {}

  Error beginEntry(std::string_view name);
  Error append(const void* bytes, size_t count);
  Error endEntry();
  Error finish();

 private:
  struct Entry {
    uint64_t offset = 0;  // of the local record
    uint64_t dataLength = 0;
    uint32_t crc = 0;
    uint16_t nameLength = 0;
    uint16_t flags = 0;
  };

  ByteSink& out_;
  Entry entries_[kMaxEntries];
  size_t count_ = 0;
  bool open_ = false;
  uint32_t crcState_ = 0;
};

}  // namespace pm
