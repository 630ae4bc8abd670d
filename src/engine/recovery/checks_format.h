// The checks png: a png beside a package that records, for every piece,
// the hash of its capacity stream (as recovery pngs record it) and where
// the first entry record that starts in it begins. A reader finds from it
// any change to any piece's content, whatever lossless form the piece's
// png has taken, and can go on after a damaged piece at the next record.
// Nothing in the pieces changes: a reader of pieces alone takes the checks
// png for a png of no package (see docs/format.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/package/format.h"

namespace pixcrate {

constexpr uint8_t kChecksMagic[4] = {0x50, 0x58, 0x43, 0x4B};  // "PXCK"
constexpr uint16_t kChecksVersion = 1;
constexpr size_t kChecksFixedLength = 64;
constexpr size_t kChecksHeaderHashOffset = 56;
constexpr size_t kPieceCheckLength = 16;
// firstRecord of a piece in which no record starts.
constexpr uint32_t kNoRecordStarts = 0xFFFFFFFF;
// A checks png may be taller than a piece: it holds 16 bytes a piece.
constexpr uint32_t kMaxChecksHeight = 65535;

struct ChecksHeader {
  PackageIdBytes id{};
  uint16_t entryCount = 0;
  uint16_t pieceCount = 0;
  uint32_t width = 0;  // pieces 1..pieceCount-1 (the only piece when there is one)
  uint32_t height = 0;
  uint32_t lastWidth = 0;  // the last piece
  uint32_t lastHeight = 0;
  uint8_t bitDepth = 0;  // 8 or 16
  bool alpha = false;
};

struct PieceCheck {
  uint64_t hash = 0;  // of the piece's capacity stream (recoveryHash)
  // Offset in the piece's capacity stream of the first entry record that
  // starts in it, and that entry's index (0-based); kNoRecordStarts when
  // the piece holds only the middle or end of one entry.
  uint32_t firstRecord = kNoRecordStarts;
  uint16_t firstEntry = 0;
  // Bytes of the entry before it that lie in this piece ahead of it and
  // belong to that entry's record (a record cut by the piece's start); the
  // rest of what lies there is its contents. A reader that goes on from
  // firstRecord moves its keystreams past them.
  uint16_t recordBytesBefore = 0;
};

// Stream bytes a checks png needs: header, piece checks, their hash.
uint64_t checksStreamLength(const ChecksHeader& header);
// Rows of piece 1's width the checks png has (0 when the header is unusable).
uint32_t checksPngHeight(const ChecksHeader& header);

// The whole stream (checksStreamLength bytes); `pieces` holds one check a
// piece, in piece order.
std::vector<uint8_t> encodeChecksStream(const ChecksHeader& header,
                                        const std::vector<PieceCheck>& pieces);
// The first kChecksFixedLength stream bytes: magic, version, the header's
// own hash and every field checked.
bool parseChecksHeader(const uint8_t* bytes, ChecksHeader& out);
// The piece checks from the bytes after the fixed header (pieceCount × 16
// + 8 bytes): false when their hash does not match or a record offset lies
// outside its piece or an entry index past the package's entries.
bool parsePieceChecks(const ChecksHeader& header, const uint8_t* bytes, size_t length,
                      std::vector<PieceCheck>& out);

// NAME_checks.png in `folder`.
std::u16string checksFileName(const std::u16string& folder, const std::u16string& pngName);

}  // namespace pixcrate
