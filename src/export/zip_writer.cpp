#include "export/zip_writer.h"

#include <array>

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

// The running form: start from 0xFFFFFFFF, complement at the end.
uint32_t crcUpdate(uint32_t c, const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) c = kCrcTable[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
  return c;
}

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint16_t kVersion = 20;
constexpr uint64_t kLocalHeaderSize = 30;
constexpr uint64_t kCentralHeaderSize = 46;
constexpr uint64_t kEndRecordSize = 22;
constexpr size_t kCrcField = 14;  // offset of the checksum inside either record's shared fields
constexpr uint64_t kMax32 = 0xFFFFFFFFull;
constexpr size_t kMax16 = 0xFFFF;
// General-purpose flag: the name is UTF-8. Without it readers take names as
// code page 437, so only names beyond ASCII carry it.
constexpr uint16_t kUtf8NameFlag = 0x0800;

uint16_t nameFlags(std::string_view name) {
  for (char c : name)
    if (static_cast<uint8_t>(c) >= 0x80) return kUtf8NameFlag;
  return 0;
}

void storeU32(uint8_t* at, uint32_t value) {
  for (int k = 0; k < 4; ++k) at[k] = static_cast<uint8_t>(value >> (8 * k));
}

// The fields from the version needed to extract up to the extra-field length,
// which local and central records share.
Error appendCommonFields(ByteSink& out, uint16_t flags, uint32_t crc, uint32_t size, uint16_t nameLength) {
  Error e = Error::Ok;
  for (uint16_t field : {kVersion, flags, uint16_t{0}, uint16_t{0}, uint16_t{0}})
    if (e == Error::Ok) e = out.appendU16(field);  // version, flags, method, time, date
  for (uint32_t field : {crc, size, size})
    if (e == Error::Ok) e = out.appendU32(field);
  if (e == Error::Ok) e = out.appendU16(nameLength);
  if (e == Error::Ok) e = out.appendU16(0);  // extra field length
  return e;
}

}  // namespace

uint32_t crc32(const uint8_t* bytes, size_t count) {
  return crcUpdate(0xFFFFFFFFu, bytes, count) ^ 0xFFFFFFFFu;
}

uint64_t zipArchiveSize(std::span<const ZipEntrySize> entries) {
  uint64_t size = kEndRecordSize;
  for (const ZipEntrySize& entry : entries)
    size += kLocalHeaderSize + kCentralHeaderSize + 2 * uint64_t{entry.nameLength} + entry.dataLength;
  return size;
}

Error StoredZipWriter::beginEntry(std::string_view name) {
  if (open_ || count_ == kMaxEntries || name.size() > kMax16) return Error::Overflow;
  Entry& entry = entries_[count_];
  entry = Entry{};
  entry.offset = out_.size();
  if (entry.offset > kMax32) return Error::Overflow;
  entry.nameLength = static_cast<uint16_t>(name.size());
  entry.flags = nameFlags(name);
  // Checksum and sizes are placeholders until endEntry.
  Error e = out_.appendU32(kLocalSignature);
  if (e == Error::Ok) e = appendCommonFields(out_, entry.flags, 0, 0, entry.nameLength);
  if (e == Error::Ok) e = out_.append(name);
  if (e != Error::Ok) return e;
  ++count_;
  open_ = true;
  crcState_ = 0xFFFFFFFFu;
  return Error::Ok;
}

Error StoredZipWriter::append(const void* bytes, size_t count) {
  if (!open_) return Error::InvalidArgument;
  Entry& entry = entries_[count_ - 1];
  if (count > kMax32 - entry.dataLength) return Error::Overflow;
  if (Error e = out_.append(bytes, count); e != Error::Ok) return e;
  crcState_ = crcUpdate(crcState_, static_cast<const uint8_t*>(bytes), count);
  entry.dataLength += count;
  return Error::Ok;
}

Error StoredZipWriter::endEntry() {
  if (!open_) return Error::InvalidArgument;
  Entry& entry = entries_[count_ - 1];
  entry.crc = crcState_ ^ 0xFFFFFFFFu;
  uint8_t* record = out_.data() + entry.offset;
  storeU32(record + kCrcField, entry.crc);
  storeU32(record + kCrcField + 4, static_cast<uint32_t>(entry.dataLength));
  storeU32(record + kCrcField + 8, static_cast<uint32_t>(entry.dataLength));
  open_ = false;
  return Error::Ok;
}

Error StoredZipWriter::finish() {
  if (open_) return Error::InvalidArgument;
  const uint64_t directoryOffset = out_.size();
  uint64_t directorySize = 0;
  for (size_t k = 0; k < count_; ++k) directorySize += kCentralHeaderSize + entries_[k].nameLength;
  if (directoryOffset > kMax32 || directorySize > kMax32) return Error::Overflow;

  for (size_t k = 0; k < count_; ++k) {
    const Entry& entry = entries_[k];
    // The name is copied from the local record: with the room reserved first,
    // appending cannot move the buffer under it.
    Error e = out_.reserve(kCentralHeaderSize + entry.nameLength);
    const uint8_t* name = out_.data() + entry.offset + kLocalHeaderSize;
    if (e == Error::Ok) e = out_.appendU32(kCentralSignature);
    if (e == Error::Ok) e = out_.appendU16(kVersion);  // version made by
    if (e == Error::Ok) e = appendCommonFields(out_, entry.flags, entry.crc, static_cast<uint32_t>(entry.dataLength), entry.nameLength);
    for (uint16_t field : {uint16_t{0}, uint16_t{0}, uint16_t{0}})  // comment, disk, internal attributes
      if (e == Error::Ok) e = out_.appendU16(field);
    if (e == Error::Ok) e = out_.appendU32(0);  // external attributes
    if (e == Error::Ok) e = out_.appendU32(static_cast<uint32_t>(entry.offset));
    if (e == Error::Ok) e = out_.append(name, entry.nameLength);
    if (e != Error::Ok) return e;
  }
  Error e = out_.appendU32(kEndSignature);
  for (uint16_t field : {uint16_t{0}, uint16_t{0}})  // this disk, directory's disk
    if (e == Error::Ok) e = out_.appendU16(field);
  for (int twice = 0; twice < 2; ++twice)  // entries on this disk, entries in total
    if (e == Error::Ok) e = out_.appendU16(static_cast<uint16_t>(count_));
  if (e == Error::Ok) e = out_.appendU32(static_cast<uint32_t>(directorySize));
  if (e == Error::Ok) e = out_.appendU32(static_cast<uint32_t>(directoryOffset));
  if (e == Error::Ok) e = out_.appendU16(0);  // comment length
  return e;
}

}  // namespace pm
