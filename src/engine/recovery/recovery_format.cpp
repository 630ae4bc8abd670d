/*
 * Lays out and checks the fixed header of recovery pngs, and works out how a package's pieces and
 * recovery pngs split into groups. planRecoveryGroups is the one source of the group layout:
 * encoding writes a header's group fields, and parseRecoveryHeader accepts a header only when
 * those fields equal what planRecoveryGroups gives for its counts. Capacity, symbol and stream
 * lengths follow from the header's dimensions, depth and alpha. The png's row count is the stream
 * length divided by one row's capacity, rounded up. The header ends with a CRC-64 of its earlier
 * bytes, computed by recoveryHash, which also hashes piece bytes. File names carry a fixed-width
 * numbered suffix that pngNameOfRecoveryFile strips.
 */
#include "engine/recovery/recovery_format.h"

#include <isa-l/crc64.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/png/png_read.h"

namespace pixcrate {

namespace {

// Byte offsets of the header fields: 16-bit fields from offset 4, 32-bit fields from 32, then two
// single bytes, all below kRecoveryHeaderHashOffset, so the header hash covers each of them.
constexpr size_t kVersionOffset = 4;
constexpr size_t kIdOffset = 6;
constexpr size_t kEntryCountOffset = 12;
constexpr size_t kPieceCountOffset = 14;
constexpr size_t kRecoveryCountOffset = 16;
constexpr size_t kRecoveryIndexOffset = 18;
constexpr size_t kGroupCountOffset = 20;
constexpr size_t kGroupOffset = 22;
constexpr size_t kFirstPieceOffset = 24;
constexpr size_t kDataCountOffset = 26;
constexpr size_t kParityCountOffset = 28;
constexpr size_t kParityIndexOffset = 30;
constexpr size_t kWidthOffset = 32;
constexpr size_t kHeightOffset = 36;
constexpr size_t kLastWidthOffset = 40;
constexpr size_t kLastHeightOffset = 44;
constexpr size_t kBitDepthOffset = 48;
constexpr size_t kAlphaOffset = 49;

// Ceiling division for positive b; e.g. divideUp(250, 100) = 3.
int divideUp(int a, int b) { return (a + b - 1) / b; }


// Rows of a recovery png, in 64 bits: with sides up to kMaxReadDimension
// they need not fit 32.
uint64_t recoveryPngRows(const RecoveryHeader& header) {
  // One row's capacity, taken as the capacity of a piece with the header's width and a height of
  // 1.
  const uint64_t rowBytes = recoveryPieceCapacity(header.width, 1, header.bitDepth, header.alpha);
  if (rowBytes == 0) return 0;
  // Rounds up so a partly filled last row still counts; e.g. width 100 at 8 bits without alpha
  // gives 300 bytes a row, and a 1000-byte stream needs 4 rows.
  return (recoveryStreamLength(header) + rowBytes - 1) / rowBytes;
}

}  // namespace

std::vector<RecoveryGroup> planRecoveryGroups(int pieceCount, int recoveryCount) {
  std::vector<RecoveryGroup> groups;
  if (pieceCount < 1 || pieceCount > kMaxPieces || recoveryCount < 1 ||
      recoveryCount > kMaxRecoveryPngs) {
    return groups;
  }
  // One group per kMaxGroupPieces pieces, rounded up: 250 pieces make 3 groups.
  const int count = divideUp(pieceCount, kMaxGroupPieces);
  int piece = 1;
  int recovery = 1;
  for (int g = 0; g < count; ++g) {
    RecoveryGroup group;
    group.firstPiece = piece;
    // The first pieceCount % count groups take one extra piece: 250 pieces in 3 groups gives 84,
    // 83 and 83. Recovery pngs are shared the same way, so 10 of them give 4, 3 and 3.
    group.dataCount = pieceCount / count + (g < pieceCount % count ? 1 : 0);
    group.parityCount = recoveryCount / count + (g < recoveryCount % count ? 1 : 0);
    // Recovery indices are 1-based and run on across groups. A group left with no recovery png, as
    // when recoveryCount < count, records 0.
    group.firstRecovery = group.parityCount > 0 ? recovery : 0;
    // One oversized group voids the whole plan, not just that group.
    if (group.dataCount + group.parityCount > kMaxGroupPngs) return {};
    piece += group.dataCount;
    recovery += group.parityCount;
    groups.push_back(group);
  }
  return groups;
}

int maxRecoveryCount(int pieceCount) {
  if (pieceCount < 1 || pieceCount > kMaxPieces) return 0;
  const int count = divideUp(pieceCount, kMaxGroupPieces);
  // The first group holds the most pieces and takes the largest share:
  // ceil(N / count) <= kMaxGroupPngs - ceil(P / count).
  const int largest = divideUp(pieceCount, count);
  // Each group may take at most kMaxGroupPngs minus its pieces. With 250 pieces: count 3, largest
  // 84, so (255 - 84) * 3 = 513, and 513 shared as 171 each keeps the first group at exactly 255.
  return std::min(kMaxRecoveryPngs, (kMaxGroupPngs - largest) * count);
}

int recoveryCountForPercent(int pieceCount, int percent) {
  if (pieceCount < 1 || percent < 1) return 0;
  // Widened to 64 bits before multiplying, and adding 99 rounds up: 5 percent of 30 pieces gives
  // (150 + 99) / 100 = 2.
  return static_cast<int>((static_cast<int64_t>(pieceCount) * percent + 99) / 100);
}

int guaranteedLosses(const std::vector<RecoveryGroup>& groups) {
  if (groups.empty()) return 0;
  // The minimum over all groups; 0 when some group has no recovery png.
  int least = groups.front().parityCount;
  for (const RecoveryGroup& group : groups) least = std::min(least, group.parityCount);
  return least;
}

bool pieceSidesFit(uint32_t width, uint32_t height) {
  return width >= 1 && height >= 1 && width <= kMaxReadDimension && height <= kMaxReadDimension;
}

uint64_t recoveryPieceCapacity(uint32_t width, uint32_t height, int bitDepth, bool alpha) {
  // Three or four channels of one or two bytes each; any depth other than 16 counts as one byte.
  // E.g. 10x10 at 16 bits with alpha holds 800 bytes.
  return static_cast<uint64_t>(width) * height * (alpha ? 4 : 3) * (bitDepth == 16 ? 2 : 1);
}

uint64_t recoverySymbolLength(const RecoveryHeader& header) {
  // Every piece is padded to one symbol, and the last piece may be larger or smaller than the
  // rest, so the larger capacity wins.
  return std::max(recoveryPieceCapacity(header.width, header.height, header.bitDepth, header.alpha),
                  recoveryPieceCapacity(header.lastWidth, header.lastHeight, header.bitDepth,
                                        header.alpha));
}

uint64_t recoveryStreamLength(const RecoveryHeader& header) {
  // Fixed header, one symbol of parity, an 8-byte hash per piece of the group, then one final
  // 8-byte hash.
  return kRecoveryFixedLength + recoverySymbolLength(header) + 8u * header.dataCount + 8u;
}

uint32_t recoveryPngHeight(const RecoveryHeader& header) {
  const uint64_t rows = recoveryPngRows(header);
  // Too many rows yields 0 rather than a truncated count.
  return rows > kMaxReadDimension ? 0 : static_cast<uint32_t>(rows);
}

void recoveryPieceDimensions(const RecoveryHeader& header, int number, uint32_t& width,
                             uint32_t& height) {
  // Only the number equal to pieceCount takes the last dimensions; every other number, in range or
  // not, gets the common ones.
  const bool last = number == header.pieceCount;
  width = last ? header.lastWidth : header.width;
  height = last ? header.lastHeight : header.height;
}

void encodeRecoveryHeader(const RecoveryHeader& header, uint8_t* out) {
  // Zeroing first keeps the unused bytes before the hash offset defined, so the hash depends only
  // on the fields.
  std::memset(out, 0, kRecoveryFixedLength);
  std::memcpy(out, kRecoveryMagic, sizeof kRecoveryMagic);
  putU16(out + kVersionOffset, kRecoveryVersion);
  std::memcpy(out + kIdOffset, header.id.data(), header.id.size());
  putU16(out + kEntryCountOffset, header.entryCount);
  putU16(out + kPieceCountOffset, header.pieceCount);
  putU16(out + kRecoveryCountOffset, header.recoveryCount);
  putU16(out + kRecoveryIndexOffset, header.recoveryIndex);
  putU16(out + kGroupCountOffset, header.groupCount);
  putU16(out + kGroupOffset, header.group);
  putU16(out + kFirstPieceOffset, header.firstPiece);
  putU16(out + kDataCountOffset, header.dataCount);
  putU16(out + kParityCountOffset, header.parityCount);
  putU16(out + kParityIndexOffset, header.parityIndex);
  putU32(out + kWidthOffset, header.width);
  putU32(out + kHeightOffset, header.height);
  putU32(out + kLastWidthOffset, header.lastWidth);
  putU32(out + kLastHeightOffset, header.lastHeight);
  out[kBitDepthOffset] = header.bitDepth;
  out[kAlphaOffset] = header.alpha ? 1 : 0;
  // Written last, over every byte before its own offset, once all fields are in place.
  putU64(out + kRecoveryHeaderHashOffset, recoveryHash(0, out, kRecoveryHeaderHashOffset));
}

bool parseRecoveryHeader(const uint8_t* bytes, RecoveryHeader& out) {
  // Magic, version and the header hash are checked before any field is read.
  if (std::memcmp(bytes, kRecoveryMagic, sizeof kRecoveryMagic) != 0) return false;
  if (getU16(bytes + kVersionOffset) != kRecoveryVersion) return false;
  if (getU64(bytes + kRecoveryHeaderHashOffset) !=
      recoveryHash(0, bytes, kRecoveryHeaderHashOffset)) {
    return false;
  }
  // Parsed into a local and copied to out only at the end, so a rejected header leaves out
  // untouched.
  RecoveryHeader h;
  std::memcpy(h.id.data(), bytes + kIdOffset, h.id.size());
  h.entryCount = getU16(bytes + kEntryCountOffset);
  h.pieceCount = getU16(bytes + kPieceCountOffset);
  h.recoveryCount = getU16(bytes + kRecoveryCountOffset);
  h.recoveryIndex = getU16(bytes + kRecoveryIndexOffset);
  h.groupCount = getU16(bytes + kGroupCountOffset);
  h.group = getU16(bytes + kGroupOffset);
  h.firstPiece = getU16(bytes + kFirstPieceOffset);
  h.dataCount = getU16(bytes + kDataCountOffset);
  h.parityCount = getU16(bytes + kParityCountOffset);
  h.parityIndex = getU16(bytes + kParityIndexOffset);
  h.width = getU32(bytes + kWidthOffset);
  h.height = getU32(bytes + kHeightOffset);
  h.lastWidth = getU32(bytes + kLastWidthOffset);
  h.lastHeight = getU32(bytes + kLastHeightOffset);
  h.bitDepth = bytes[kBitDepthOffset];
  // The alpha byte must be exactly 0 or 1.
  if (bytes[kAlphaOffset] > 1) return false;
  h.alpha = bytes[kAlphaOffset] == 1;

  if (!isValidPackageId(h.id) || h.entryCount == 0) return false;
  if (h.bitDepth != 8 && h.bitDepth != 16) return false;
  if (!pieceSidesFit(h.width, h.height) || !pieceSidesFit(h.lastWidth, h.lastHeight)) return false;
  // With one piece, both dimension pairs describe that piece and must agree.
  if (h.pieceCount == 1 && (h.width != h.lastWidth || h.height != h.lastHeight)) return false;
  // The recovery png itself must be one a reader takes.
  if (recoveryPngRows(h) > kMaxReadDimension) return false;
  // Group fields must match the plan. E.g. 250 pieces and 10 recovery pngs give 3 groups, and a
  // header for group 2 must claim firstPiece 85, dataCount 83, parityCount 3 and recoveryIndex 5 +
  // parityIndex.
  const std::vector<RecoveryGroup> groups = planRecoveryGroups(h.pieceCount, h.recoveryCount);
  if (groups.empty() || h.groupCount != groups.size() || h.group < 1 || h.group > h.groupCount) {
    return false;
  }
  // group is 1-based, already checked to lie in 1..groupCount.
  const RecoveryGroup& group = groups[h.group - 1u];
  if (h.firstPiece != group.firstPiece || h.dataCount != group.dataCount ||
      h.parityCount != group.parityCount || h.parityIndex >= h.parityCount ||
      h.recoveryIndex != group.firstRecovery + h.parityIndex) {
    return false;
  }
  out = h;
  return true;
}

uint64_t recoveryHash(uint64_t previous, const uint8_t* bytes, size_t length) {
  return crc64_ecma_refl(previous, bytes, length);
}

std::u16string recoveryFileName(const std::u16string& folder, const std::u16string& pngName,
                                int index, int count) {
  char suffix[32];
  // Indices and counts up to 9999 give the 15-unit suffix that pngNameOfRecoveryFile expects.
  std::snprintf(suffix, sizeof suffix, "_r%04d_%04d.png", index, count);
  // No separator is inserted between folder and pngName.
  std::u16string name = folder + pngName;
  // The suffix is ASCII, so each char widens to one UTF-16 unit.
  for (const char* c = suffix; *c; ++c) name.push_back(static_cast<char16_t>(*c));
  return name;
}

std::u16string pngNameOfRecoveryFile(const std::u16string& fileName) {
  // "_rNNNN_NNNN.png" is 15 units.
  constexpr size_t kSuffix = 15;
  // At least one unit of name must come before the suffix; a bare suffix yields empty.
  if (fileName.size() <= kSuffix) return {};
  const std::u16string suffix = fileName.substr(fileName.size() - kSuffix);
  const std::u16string pattern = u"_r0000_0000.png";
  for (size_t k = 0; k < kSuffix; ++k) {
    // Each '0' of the pattern stands for any digit and every other unit must match exactly, so
    // "scan_r0003_0010.png" yields "scan".
    const bool digit = pattern[k] == u'0';
    if (digit ? (suffix[k] < u'0' || suffix[k] > u'9') : suffix[k] != pattern[k]) return {};
  }
  return fileName.substr(0, fileName.size() - kSuffix);
}

}  // namespace pixcrate
