/*
 * Lays out and checks the checks stream. It starts with a fixed 64-byte header: magic, version,
 * id, counts, piece dimensions, bit depth and alpha, with a hash of bytes 0..55 stored at 56. Then
 * come 16 bytes per piece (hash, first record offset, entry index, record bytes before) and an
 * 8-byte hash over those piece checks. encodeChecksStream writes all of it. parseChecksHeader and
 * parsePieceChecks read it back in two steps; the second needs the header from the first, because
 * the piece count and piece sizes bound what it accepts.
 */
#include "engine/recovery/checks_format.h"

#include <cstring>

#include "engine/recovery/recovery_format.h"

namespace pixcrate {

namespace {

constexpr size_t kVersionOffset = 4;
constexpr size_t kIdOffset = 6;
constexpr size_t kEntryCountOffset = 12;
constexpr size_t kPieceCountOffset = 14;
// 16..31 are zero; the dimensions sit where a recovery png keeps them.
constexpr size_t kWidthOffset = 32;
constexpr size_t kHeightOffset = 36;
constexpr size_t kLastWidthOffset = 40;
constexpr size_t kLastHeightOffset = 44;
constexpr size_t kBitDepthOffset = 48;
constexpr size_t kAlphaOffset = 49;

// number counts from 1: only number == pieceCount takes the last piece's dimensions, so
// parsePieceChecks passes i + 1.
uint64_t pieceCapacity(const ChecksHeader& header, int number) {
  const bool last = number == header.pieceCount;
  return recoveryPieceCapacity(last ? header.lastWidth : header.width,
                               last ? header.lastHeight : header.height, header.bitDepth,
                               header.alpha);
}

}  // namespace

uint64_t checksStreamLength(const ChecksHeader& header) {
  // Fixed header, one 16-byte check a piece, then the 8-byte hash of the checks; three pieces give
  // 64 + 48 + 8 = 120 bytes.
  return kChecksFixedLength + uint64_t{kPieceCheckLength} * header.pieceCount + 8;
}

uint32_t checksPngHeight(const ChecksHeader& header) {
  // Bytes one png row holds, taken as the capacity of a one-row piece of that width.
  const uint64_t rowBytes = recoveryPieceCapacity(header.width, 1, header.bitDepth, header.alpha);
  if (rowBytes == 0) return 0;
  // Rounds up: with 100 bytes a row, 120 stream bytes need 2 rows, the second one padded.
  const uint64_t rows = (checksStreamLength(header) + rowBytes - 1) / rowBytes;
  // 0 is the failure value, both for a zero row capacity and for a stream needing more than
  // kMaxChecksHeight rows.
  return rows <= kMaxChecksHeight ? static_cast<uint32_t>(rows) : 0;
}

std::vector<uint8_t> encodeChecksStream(const ChecksHeader& header,
                                        const std::vector<PieceCheck>& pieces) {
  // Zero-filled, so the padding at 16..31 and 50..55 that parseChecksHeader requires to be zero
  // stays zero, as does any check slot that pieces does not fill.
  std::vector<uint8_t> out(checksStreamLength(header), 0);
  uint8_t* h = out.data();
  std::memcpy(h, kChecksMagic, sizeof kChecksMagic);
  putU16(h + kVersionOffset, kChecksVersion);
  std::memcpy(h + kIdOffset, header.id.data(), header.id.size());
  putU16(h + kEntryCountOffset, header.entryCount);
  putU16(h + kPieceCountOffset, header.pieceCount);
  putU32(h + kWidthOffset, header.width);
  putU32(h + kHeightOffset, header.height);
  putU32(h + kLastWidthOffset, header.lastWidth);
  putU32(h + kLastHeightOffset, header.lastHeight);
  h[kBitDepthOffset] = header.bitDepth;
  h[kAlphaOffset] = header.alpha ? 1 : 0;
  // Written after every other header field, since the hash covers bytes 0..55.
  putU64(h + kChecksHeaderHashOffset, recoveryHash(0, h, kChecksHeaderHashOffset));
  uint8_t* at = h + kChecksFixedLength;
  // Stops at the smaller of pieceCount and pieces.size(); the trailing hash still spans all
  // pieceCount slots.
  for (size_t i = 0; i < header.pieceCount && i < pieces.size(); ++i, at += kPieceCheckLength) {
    putU64(at, pieces[i].hash);
    putU32(at + 8, pieces[i].firstRecord);
    putU16(at + 12, pieces[i].firstEntry);
    putU16(at + 14, pieces[i].recordBytesBefore);
  }
  const size_t checksLength = kPieceCheckLength * header.pieceCount;
  putU64(h + kChecksFixedLength + checksLength,
         recoveryHash(0, h + kChecksFixedLength, checksLength));
  return out;
}

bool parseChecksHeader(const uint8_t* bytes, ChecksHeader& out) {
  if (std::memcmp(bytes, kChecksMagic, sizeof kChecksMagic) != 0) return false;
  if (getU16(bytes + kVersionOffset) != kChecksVersion) return false;
  // The hash is compared before any field is read, so a damaged header fails here.
  if (getU64(bytes + kChecksHeaderHashOffset) != recoveryHash(0, bytes, kChecksHeaderHashOffset)) {
    return false;
  }
  // Bytes 16..31 and 50..55 carry nothing and must be zero.
  for (size_t k = 16; k < kWidthOffset; ++k) {
    if (bytes[k] != 0) return false;
  }
  for (size_t k = kAlphaOffset + 1; k < kChecksHeaderHashOffset; ++k) {
    if (bytes[k] != 0) return false;
  }
  ChecksHeader h;
  std::memcpy(h.id.data(), bytes + kIdOffset, h.id.size());
  h.entryCount = getU16(bytes + kEntryCountOffset);
  h.pieceCount = getU16(bytes + kPieceCountOffset);
  h.width = getU32(bytes + kWidthOffset);
  h.height = getU32(bytes + kHeightOffset);
  h.lastWidth = getU32(bytes + kLastWidthOffset);
  h.lastHeight = getU32(bytes + kLastHeightOffset);
  h.bitDepth = bytes[kBitDepthOffset];
  if (bytes[kAlphaOffset] > 1) return false;
  h.alpha = bytes[kAlphaOffset] == 1;
  // Besides the hash, each field must lie in its range: a valid id, at least one entry,
  // 1..kMaxPieces pieces, depth 8 or 16, and piece sides that fit.
  if (!isValidPackageId(h.id) || h.entryCount == 0) return false;
  if (h.pieceCount < 1 || h.pieceCount > kMaxPieces) return false;
  if (h.bitDepth != 8 && h.bitDepth != 16) return false;
  if (!pieceSidesFit(h.width, h.height) || !pieceSidesFit(h.lastWidth, h.lastHeight)) return false;
  // With one piece, that piece is also the last, so both sets of dimensions must agree.
  if (h.pieceCount == 1 && (h.width != h.lastWidth || h.height != h.lastHeight)) return false;
  if (checksPngHeight(h) == 0) return false;
  // out is written only when every check has passed.
  out = h;
  return true;
}

bool parsePieceChecks(const ChecksHeader& header, const uint8_t* bytes, size_t length,
                      std::vector<PieceCheck>& out) {
  const size_t checksLength = kPieceCheckLength * header.pieceCount;
  // length must reach past the trailing hash: pieceCount × 16 + 8 bytes.
  if (length < checksLength + 8) return false;
  if (getU64(bytes + checksLength) != recoveryHash(0, bytes, checksLength)) return false;
  std::vector<PieceCheck> pieces(header.pieceCount);
  for (size_t i = 0; i < pieces.size(); ++i) {
    const uint8_t* at = bytes + i * kPieceCheckLength;
    PieceCheck& p = pieces[i];
    p.hash = getU64(at);
    p.firstRecord = getU32(at + 8);
    p.firstEntry = getU16(at + 12);
    p.recordBytesBefore = getU16(at + 14);
    // A piece with no record start must carry zeros in both other fields; otherwise the offset
    // must lie inside the piece's capacity and the entry index below entryCount.
    if (p.firstRecord == kNoRecordStarts) {
      if (p.firstEntry != 0 || p.recordBytesBefore != 0) return false;
    } else if (p.firstRecord >= pieceCapacity(header, static_cast<int>(i) + 1) ||
               p.firstEntry >= header.entryCount) {
      return false;
    }
  }
  // On any failure out is left as it was.
  out = std::move(pieces);
  return true;
}

std::u16string checksFileName(const std::u16string& folder, const std::u16string& pngName) {
  // folder is joined as given, with no separator added.
  return folder + pngName + u"_checks.png";
}

}  // namespace pixcrate
