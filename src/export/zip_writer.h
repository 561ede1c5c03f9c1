// A minimal ZIP writer: stored (uncompressed) entries with CRC-32 checksums, no
// timestamps, extra fields, comments, data descriptors or ZIP64 records, so the
// same entries always give the same bytes.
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

struct ZipEntry {
  std::string_view name;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// The archive's size in bytes for these entries, without writing it.
uint64_t zipArchiveSize(std::span<const ZipEntry> entries);

// Appends the whole archive. Overflow when an entry, an offset or the directory
// does not fit the format's 32-bit fields, a name is longer than 65,535 bytes
// or there are more than 65,535 entries.
Error writeStoredZip(ByteSink& archive, std::span<const ZipEntry> entries);

}  // namespace pm
