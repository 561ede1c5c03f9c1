#include "export/zip_writer.h"

#include <array>
#include <memory>
#include <new>

namespace pm {
namespace {

constexpr std::array<uint32_t, 256> makeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint16_t kVersion = 20;
constexpr uint64_t kLocalHeaderSize = 30;
constexpr uint64_t kCentralHeaderSize = 46;
constexpr uint64_t kEndRecordSize = 22;
constexpr uint64_t kMax32 = 0xFFFFFFFFull;
constexpr size_t kMax16 = 0xFFFF;

// Appends the fields from the version needed to extract up to the extra-field
// length, which local and central records share.
Error appendCommonFields(ByteSink& out, uint32_t crc, uint32_t size, uint16_t nameLength) {
  for (uint16_t field : {kVersion, uint16_t{0}, uint16_t{0}, uint16_t{0}, uint16_t{0}})
    if (Error e = out.appendU16(field); e != Error::Ok) return e;  // version, flags, method, time, date
  for (uint32_t field : {crc, size, size})
    if (Error e = out.appendU32(field); e != Error::Ok) return e;
  if (Error e = out.appendU16(nameLength); e != Error::Ok) return e;
  return out.appendU16(0);  // extra field length
}

}  // namespace

uint32_t crc32(const uint8_t* bytes, size_t count) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < count; ++i) c = kCrcTable[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

uint64_t zipArchiveSize(std::span<const ZipEntry> entries) {
  uint64_t size = kEndRecordSize;
  for (const ZipEntry& entry : entries)
    size += kLocalHeaderSize + kCentralHeaderSize + 2 * uint64_t{entry.name.size()} + entry.size;
  return size;
}

Error writeStoredZip(ByteSink& archive, std::span<const ZipEntry> entries) {
  if (entries.size() > kMax16) return Error::Overflow;
  uint64_t directoryOffset = 0, directorySize = 0;
  for (const ZipEntry& entry : entries) {
    if (entry.name.size() > kMax16 || entry.size > kMax32) return Error::Overflow;
    if (directoryOffset > kMax32) return Error::Overflow;  // this entry's local offset
    directoryOffset += kLocalHeaderSize + entry.name.size() + entry.size;
    directorySize += kCentralHeaderSize + entry.name.size();
  }
  if (directoryOffset > kMax32 || directorySize > kMax32) return Error::Overflow;
  if (Error e = archive.reserve(zipArchiveSize(entries)); e != Error::Ok) return e;

  std::unique_ptr<uint32_t[]> crcs(new (std::nothrow) uint32_t[entries.size() + 1]);
  if (!crcs) return Error::OutOfMemory;
  uint64_t offset = 0;
  for (size_t k = 0; k < entries.size(); ++k) {
    const ZipEntry& entry = entries[k];
    crcs[k] = crc32(entry.data, entry.size);
    uint16_t nameLength = static_cast<uint16_t>(entry.name.size());
    Error e = archive.appendU32(kLocalSignature);
    if (e == Error::Ok) e = appendCommonFields(archive, crcs[k], static_cast<uint32_t>(entry.size), nameLength);
    if (e == Error::Ok) e = archive.append(entry.name);
    if (e == Error::Ok) e = archive.append(entry.data, entry.size);
    if (e != Error::Ok) return e;
  }
  for (size_t k = 0; k < entries.size(); ++k) {
    const ZipEntry& entry = entries[k];
    uint16_t nameLength = static_cast<uint16_t>(entry.name.size());
    Error e = archive.appendU32(kCentralSignature);
    if (e == Error::Ok) e = archive.appendU16(kVersion);  // version made by
    if (e == Error::Ok) e = appendCommonFields(archive, crcs[k], static_cast<uint32_t>(entry.size), nameLength);
    for (uint16_t field : {uint16_t{0}, uint16_t{0}, uint16_t{0}})  // comment, disk, internal attributes
      if (e == Error::Ok) e = archive.appendU16(field);
    if (e == Error::Ok) e = archive.appendU32(0);  // external attributes
    if (e == Error::Ok) e = archive.appendU32(static_cast<uint32_t>(offset));
    if (e == Error::Ok) e = archive.append(entry.name);
    if (e != Error::Ok) return e;
    offset += kLocalHeaderSize + entry.name.size() + entry.size;
  }
  Error e = archive.appendU32(kEndSignature);
  for (uint16_t field : {uint16_t{0}, uint16_t{0}})  // this disk, directory's disk
    if (e == Error::Ok) e = archive.appendU16(field);
  for (int twice = 0; twice < 2; ++twice)  // entries on this disk, entries in total
    if (e == Error::Ok) e = archive.appendU16(static_cast<uint16_t>(entries.size()));
  if (e == Error::Ok) e = archive.appendU32(static_cast<uint32_t>(directorySize));
  if (e == Error::Ok) e = archive.appendU32(static_cast<uint32_t>(directoryOffset));
  if (e == Error::Ok) e = archive.appendU16(0);  // comment length
  return e;
}

}  // namespace pm
