// The package stream format shared by the writer and the readers: the
// header and record layout, the package id, the size and piece arithmetic
// and the piece file names. Every integer of the format is big-endian;
// names and passwords are UTF-16 units stored little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace pixcrate {

// PackageHeader layout (offsets in a piece's stream).
constexpr size_t kHeaderSeedOffset = 0;
constexpr size_t kHeaderMagicOffset = 2;
constexpr size_t kHeaderFlagsOffset = 4;
constexpr size_t kHeaderIdOffset = 6;
constexpr size_t kHeaderEntryCountOffset = 12;
constexpr size_t kHeaderPieceNumberOffset = 14;
constexpr size_t kHeaderPieceCountOffset = 16;
constexpr size_t kHeaderPasswordLengthOffset = 18;
constexpr size_t kHeaderPasswordOffset = 20;
constexpr size_t kHeaderFixedLength = 20;
constexpr uint8_t kMagic0 = 0x58;  // 'X'
constexpr uint8_t kMagic1 = 0x43;  // 'C'
constexpr uint16_t kMagic = kMagic0 << 8 | kMagic1;
constexpr uint16_t kFlagFullEncryption = 0x0001;
// Longest password a header can hold, in UTF-16 units.
constexpr size_t kMaxPasswordLength = 0xFFFF;

// EntryRecord layout: length, name, then fields at B = 2 + 2n.
constexpr size_t kRecordFixedLength = 70;
constexpr size_t kRecordSizeOffset = 0;  // relative to B
constexpr size_t kRecordCreationOffset = 8;
constexpr size_t kRecordAccessOffset = 16;
constexpr size_t kRecordWriteOffset = 24;
constexpr size_t kRecordAttributesOffset = 32;
constexpr size_t kRecordFirstBytesOffset = 36;
constexpr size_t kFirstBytesLength = 32;
constexpr size_t kMaxNameLength = (0xFFFF - kRecordFixedLength) / 2;  // 32732

// Limits of a package.
constexpr int kMaxEntries = 65535;
constexpr int kMaxPieces = 9999;
constexpr int kMaxDimension = 20480;

constexpr uint32_t kAttrDirectory = platform::kAttrDirectory;

// Big-endian helpers: the only way format integers are read or written.
inline void putU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void putU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void putU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
inline uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t getU32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t getU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// UTF-16 units as little-endian byte pairs: `units.size()` pairs at `out`.
void putUtf16le(uint8_t* out, std::u16string_view units);
// `count` units from as many little-endian byte pairs. May throw
// std::bad_alloc.
std::u16string getUtf16le(const uint8_t* in, size_t count);

// The six id bytes: months since year 0, minutes in the month,
// milliseconds in the minute, each 16-bit big-endian.
using PackageIdBytes = std::array<uint8_t, 6>;

PackageIdBytes stampPackageId(const platform::LocalTime& time);
// Seventeen digits, "%04d%02d%02d%02d%02d%02d%03d" of the local time.
std::u16string formatLocalTimeId(const platform::LocalTime& time);
// The same text decoded from id bytes.
std::u16string formatPackageId(const PackageIdBytes& id);
// Year 1901..2099, day within the month (February always 29), second < 60.
bool isValidPackageId(const PackageIdBytes& id);

// The header at the start of every piece's stream, in the clear. Its bytes
// after the seed are scrambled by the record keystream seeded with it.
struct PieceHeader {
  uint16_t seed = 0;
  uint16_t magic = kMagic;
  uint16_t flags = 0;
  PackageIdBytes id{};
  uint16_t entryCount = 0;
  uint16_t pieceNumber = 0;  // 1-based
  uint16_t pieceCount = 0;
  std::u16string password;  // empty: none; at most kMaxPasswordLength units

  bool operator==(const PieceHeader& other) const = default;
};

// Writes `header` in the clear: headerLength(header.password.size())
// bytes at `out`.
void encodePieceHeader(const PieceHeader& header, uint8_t* out);
// Reads the fixed part, kHeaderFixedLength bytes in the clear, into every
// field but the password, and returns the password length it announces.
// The password's units follow at kHeaderPasswordOffset.
uint16_t parsePieceHeaderFields(const uint8_t* clear, PieceHeader& out);
// True when the fields are a piece's: the magic, no unknown flag, a valid
// id and a piece number from 1 to the piece count.
bool isPieceHeader(const PieceHeader& header);
// The whole header from `length` bytes in the clear; false when they do
// not hold all of it or it is no piece's. May throw std::bad_alloc.
bool parsePieceHeader(const uint8_t* clear, size_t length, PieceHeader& out);

// Bytes per pixel: 3 or 4 channels of 1 or 2 bytes.
inline int bytesPerPixel(bool alpha, bool sixteenBit) {
  return (alpha ? 4 : 3) * (sixteenBit ? 2 : 1);
}
inline int64_t rowLength(int width, bool alpha, bool sixteenBit) {
  return static_cast<int64_t>(width) * bytesPerPixel(alpha, sixteenBit);
}
inline int64_t pngCapacity(int width, int height, bool alpha, bool sixteenBit) {
  return rowLength(width, alpha, sixteenBit) * height;
}
inline int headerLength(size_t passwordLength) {
  return static_cast<int>(kHeaderFixedLength + 2 * passwordLength);
}
// Stream bytes one entry adds: its record plus content beyond 32 bytes.
inline int64_t entryStreamLength(int nameLength, int64_t size) {
  return static_cast<int64_t>(kRecordFixedLength) + 2 * nameLength +
         (size > static_cast<int64_t>(kFirstBytesLength) ? size - 32 : 0);
}

// How a stream fills pieces of one size. Every piece starts with the
// header; the stream goes on in the bytes after it.
enum class PieceFit : int {
  Fits = 0,
  TooSmall,    // a side is not positive, or a piece holds no more than its header
  OutOfRange,  // a negative stream length, a password longer than the header
               // can count, or a piece too large for 64-bit arithmetic
};
struct PiecePlan {
  PieceFit fit = PieceFit::OutOfRange;
  int headerLength = 0;  // set unless the password is out of range
  int64_t pieceCount = 0;     // 0 unless the stream fits
  // Header plus stream bytes in the last piece; 0 when the stream fills
  // the last piece exactly.
  int64_t lastUsedBytes = 0;
};
// The pieces of width x height (the last piece's own size does not change
// the count) that a stream of `totalStreamLength` bytes needs.
PiecePlan planPieces(int64_t totalStreamLength, int width, int height, bool alpha,
                     bool sixteenBit, size_t passwordLength);

// Piece file name: folder + name + ".png" for a single piece, else
// folder + name + "_%04d_%04d.png".
std::u16string pieceFileName(const std::u16string& folder, const std::u16string& pngName,
                             int pieceNumber, int pieceCount);

}  // namespace pixcrate
