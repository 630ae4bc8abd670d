// PackageScanner: recognises package pngs among dropped paths, reads and
// descrambles each piece's header, and groups the pieces into packages.
//
// Only the rows that hold the header are decoded. Every byte read from a
// png is untrusted: a damaged or hostile file just makes its record "not a
// piece".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/package/format.h"
#include "engine/package/keystream.h"

namespace pixcrate {


// Why a dropped path is not a piece (NotChecked until examined).
enum class PieceStatus : int {
  Piece = 0,
  NotChecked,
  Folder,          // a folder, or a path that cannot be queried
  OpenFailed,
  NotPng,          // shorter than 8 bytes or no PNG signature
  PngDamaged,      // the png library failed (truncated or corrupt file)
  UnsupportedPng,  // dimensions or methods no piece has
  TooSmall,        // capacity below the header
  NoHeader,        // magic, flags, id or piece number wrong
  OutOfMemory,
  TooLargeInterlaced,  // interlaced, its rows beyond kMaxInterlacedImageBytes
  Converted,           // a piece of a package found, converted with loss (PieceConversion)
  OtherShape,          // a piece whose dimensions or kind differ from its package's
};

// How a piece was converted with loss, when what is left of its header
// still reads as one of a package found beside it.
enum class PieceConversion : int {
  None = 0,
  EightBits,     // its 16 bits per channel rounded to 8
  AlphaDropped,  // RGBA made RGB
};
const char* pieceStatusText(PieceStatus status);

struct PieceInfo {
  std::u16string path;
  size_t nameOffset = 0;  // file name = path from here on
  bool isPng = false;
  bool isPiece = false;
  PieceStatus status = PieceStatus::NotChecked;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t rowBytes = 0;
  // The rows as read (8 or 16-bit RGB or RGBA), whatever form the png
  // stores them in (engine/png/png_read.h), and that form.
  int bitDepth = 0;
  bool alpha = false;
  int storedBitDepth = 0;
  int storedColorType = 0;
  bool interlaced = false;
  bool transparency = false;  // a tRNS chunk
  // An RGB png whose tRNS chunk was read as alpha: it gave no header read
  // as RGB, and one as RGBA. Every later reading of it does the same.
  bool transparencyAsAlpha = false;
  uint16_t seed = 0;
  uint16_t magic = 0;
  uint16_t flags = 0;
  PackageIdBytes idBytes{};
  uint16_t entryCount = 0;
  uint16_t pieceNumber = 0;
  uint16_t pieceCount = 0;
  uint16_t passwordLength = 0;
  std::optional<std::u16string> password;  // absent when passwordLength is 0
  // Converted: how, and of which package (its id bytes, entry and piece
  // counts above; the rows' kind it was written in here).
  PieceConversion conversion = PieceConversion::None;
  int convertedFromBitDepth = 0;
  bool convertedFromAlpha = false;

  std::u16string fileName() const { return path.substr(nameOffset); }
};

struct PackageInfo {
  std::u16string id;  // 17 digits
  int pieceCount = 0;
  int piecesFound = 0;
  int entryCount = 0;
  PackageIdBytes idBytes{};
  // Slot k - 1 views the piece numbered k (null where it was not dropped);
  // the views point into the scanner's piece table.
  std::vector<const PieceInfo*> pieces;

  bool complete() const { return pieceCount != 0 && piecesFound == pieceCount; }
  // File name of piece k (1-based), empty when that piece is missing.
  std::u16string pieceName(int k) const;
};

class PackageScanner {
 public:
  explicit PackageScanner(Keystreams& keystreams) : keys_(keystreams) {}
  PackageScanner(const PackageScanner&) = delete;
  PackageScanner& operator=(const PackageScanner&) = delete;

  // Counts the groupings (and releases): whoever holds views into the
  // package list notices by it that they are gone.
  uint64_t grouping() const { return grouping_; }

  // Examines every path in order, then groups the pieces; the destination
  // is the folder of the last path. True when at least one package (complete
  // or not) was found. An empty list leaves no table and returns false.
  // The previous scan's package list is dropped first in any case.
  bool scanDroppedPngs(const std::vector<std::u16string>& paths);
  void examinePng(int index, const std::u16string& path);
  // Builds the package list from the piece table and sets the destination
  // to `folder` with a separator appended (an empty folder means the
  // current one, "./"); true when some package is complete.
  bool groupPieces(const std::u16string& folder);
  bool matchesPackage(const PackageInfo& package, const PieceInfo& piece) const;
  int firstPresentPiece(int packageIndex) const;
  int packagePoints(int packageIndex) const;
  void releasePackages();
  // Takes piece `index` of the table out of the pieces with `status` (a
  // caller that found it does not fit its package); the next grouping
  // leaves it out.
  void refusePiece(int index, PieceStatus status);
  // Every png without a header whose rows are of a kind some package's
  // pieces could be converted to with loss (8 bits from 16, RGB from RGBA)
  // is read again under that conversion: where what is left of its header
  // agrees with that package's, it becomes Converted. scanDroppedPngs
  // does it after grouping.
  void recogniseConverted();
  // Releases the destination, the piece table and the package list.
  void releaseAll();

  int pieceTableSize() const { return static_cast<int>(pieceTable_.size()); }
  const std::vector<PieceInfo>& pieceTable() const { return pieceTable_; }
  int packageCount() const { return static_cast<int>(packages_.size()); }
  PackageInfo& package(int index) { return *packages_[static_cast<size_t>(index)]; }
  const PackageInfo& package(int index) const { return *packages_[static_cast<size_t>(index)]; }
  const std::optional<std::u16string>& destination() const { return destination_; }
  bool packageFolders() const { return packageFolders_; }

 private:
  Keystreams& keys_;
  uint64_t grouping_ = 0;
  std::vector<PieceInfo> pieceTable_;
  std::vector<std::unique_ptr<PackageInfo>> packages_;
  std::optional<std::u16string> destination_;
  bool packageFolders_ = false;
};

}  // namespace pixcrate
