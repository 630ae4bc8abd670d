// Recovery pngs: the layout of their stream and the arithmetic of groups.
//
// A recovery png carries Reed-Solomon parity over the capacity streams of
// a package's pieces, so that lost or damaged pieces can be rebuilt. Its
// stream starts with a fixed header that a reader of pieces can never take
// for a piece header (see docs/format.md), then the parity, then a hash of
// every piece of its group. Nothing in it is scrambled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/package/format.h"

namespace pixcrate {

constexpr uint8_t kRecoveryMagic[4] = {0x50, 0x58, 0x52, 0x43};  // "PXRC"
constexpr uint16_t kRecoveryVersion = 1;
constexpr size_t kRecoveryFixedLength = 64;
constexpr size_t kRecoveryHeaderHashOffset = 56;
// Pieces in one group at most: keeps the pngs a rebuild reads at once, and
// so its memory, bounded.
constexpr int kMaxGroupPieces = 100;
// The code's field has 256 elements: pieces plus recovery pngs of a group.
constexpr int kMaxGroupPngs = 255;
// Recovery pngs are numbered with four digits, as pieces are.
constexpr int kMaxRecoveryPngs = 9999;

struct RecoveryHeader {
  PackageIdBytes id{};
  uint16_t entryCount = 0;
  uint16_t pieceCount = 0;
  uint16_t recoveryCount = 0;
  uint16_t recoveryIndex = 0;  // 1..recoveryCount
  uint16_t groupCount = 0;
  uint16_t group = 0;          // 1..groupCount
  uint16_t firstPiece = 0;     // piece number of the group's first piece
  uint16_t dataCount = 0;      // pieces in the group (k)
  uint16_t parityCount = 0;    // recovery pngs of the group (m)
  uint16_t parityIndex = 0;    // 0..m-1: this png's row of the code
  uint32_t width = 0;          // pieces 1..pieceCount-1 (the only piece when there is one)
  uint32_t height = 0;
  uint32_t lastWidth = 0;      // the last piece
  uint32_t lastHeight = 0;
  uint8_t bitDepth = 0;        // 8 or 16
  bool alpha = false;
};

// One group: a run of pieces and the recovery pngs that protect it.
struct RecoveryGroup {
  int firstPiece = 0;     // 1-based
  int dataCount = 0;
  int parityCount = 0;
  int firstRecovery = 0;  // 1-based index of its first recovery png (0 when it has none)
};

// Groups of at most kMaxGroupPieces pieces, as even as they come (the first
// ones one piece larger), the recovery pngs shared out the same way. Empty
// when the counts are out of range or a group would pass kMaxGroupPngs.
std::vector<RecoveryGroup> planRecoveryGroups(int pieceCount, int recoveryCount);
// The most recovery pngs a package of `pieceCount` pieces can have.
int maxRecoveryCount(int pieceCount);
// percent of pieceCount, rounded up.
int recoveryCountForPercent(int pieceCount, int percent);
// The smallest number of recovery pngs any group has: the guarantee.
int guaranteedLosses(const std::vector<RecoveryGroup>& groups);

// True for the sides of any piece a reader takes: planning keeps pieces
// within 20480 on a side, but the last piece of a fixed shape may come out
// taller (fixed width) or wider (fixed height) than that, and the only
// piece of a fixed shape one row or column more. The headers of recovery
// and checks pngs must cover every one of them.
bool pieceSidesFit(uint32_t width, uint32_t height);
// Capacity a piece stream of these dimensions holds.
uint64_t recoveryPieceCapacity(uint32_t width, uint32_t height, int bitDepth, bool alpha);
// Bytes every piece is padded to: the larger of the two capacities.
uint64_t recoverySymbolLength(const RecoveryHeader& header);
// Stream bytes a recovery png needs: header, parity, hashes, their hash.
uint64_t recoveryStreamLength(const RecoveryHeader& header);
// Rows of the header's width a recovery png has; 0 when that is more than a
// reader takes (kMaxReadDimension), which no header that parses gives.
uint32_t recoveryPngHeight(const RecoveryHeader& header);
// Dimensions of piece `number` (1-based).
void recoveryPieceDimensions(const RecoveryHeader& header, int number, uint32_t& width,
                             uint32_t& height);

void encodeRecoveryHeader(const RecoveryHeader& header, uint8_t* out);  // kRecoveryFixedLength
// Every field checked: magic, version, the header's own hash, the group
// layout against planRecoveryGroups, dimensions (any piece a reader takes,
// 1..kMaxReadDimension, and a recovery png no taller than that) and depth.
bool parseRecoveryHeader(const uint8_t* bytes, RecoveryHeader& out);

// The content hash of piece bytes (CRC-64 as ECMA-182, reflected, as
// ISA-L's crc64_ecma_refl computes it); `previous` continues a hash, 0 to
// start one.
uint64_t recoveryHash(uint64_t previous, const uint8_t* bytes, size_t length);

// NAME_r%04d_%04d.png in `folder`.
std::u16string recoveryFileName(const std::u16string& folder, const std::u16string& pngName,
                                int index, int count);
// NAME from a recovery png's file name; empty when it is not of that form.
std::u16string pngNameOfRecoveryFile(const std::u16string& fileName);

}  // namespace pixcrate
