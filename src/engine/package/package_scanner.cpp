#include "engine/package/package_scanner.h"

#include <algorithm>
#include <new>

#include "engine/png/png_read.h"

namespace pixcrate {

namespace {

constexpr int kColorTypeRgb = 2;

// The decoded rows of a piece, read only as far as the header needs them.
class HeaderRows {
 public:
  HeaderRows(PngReader* reader, uint32_t rowBytes, uint32_t height)
      : reader_(reader), rowBytes_(rowBytes), height_(height) {}

  // Reads further rows until `bytes` stream bytes are held or the image
  // ends. False when memory or libpng fails.
  bool holdAtLeast(uint64_t bytes, PieceStatus& failure) {
    const uint64_t wantedRows = std::min<uint64_t>(height_, (bytes + rowBytes_ - 1) / rowBytes_);
    if (wantedRows <= rowsHeld_) return true;
    const uint64_t newRows = wantedRows - rowsHeld_;
    try {
      bytes_.resize(static_cast<size_t>(wantedRows * rowBytes_));
    } catch (const std::bad_alloc&) {
      failure = PieceStatus::OutOfMemory;
      return false;
    }
    if (!pngReadRows(reader_, bytes_.data() + rowsHeld_ * rowBytes_, static_cast<size_t>(newRows),
                     rowBytes_)) {
      failure = PieceStatus::PngDamaged;
      return false;
    }
    rowsHeld_ = wantedRows;
    return true;
  }
  uint8_t at(size_t k) const { return bytes_[k]; }

 private:
  PngReader* reader_;
  uint64_t rowBytes_;
  uint32_t height_;
  uint64_t rowsHeld_ = 0;
  std::vector<uint8_t> bytes_;
};

uint64_t capacityOf(const PieceInfo& info) {
  return static_cast<uint64_t>(info.rowBytes) * info.height;
}

// At least 8 bytes that start with the PNG signature.
bool readSignature(platform::File& file, PieceInfo& info) {
  uint64_t fileSize = 0;
  if (!file.size(fileSize) || fileSize < 8) return false;
  uint8_t signature[8];
  if (file.read(signature, sizeof signature) != sizeof signature) return false;
  info.isPng = pngIsSignature(signature);
  return info.isPng;
}

// The IHDR of a piece and the rows it reads as: 8 or 16-bit RGB or RGBA,
// however it is stored (a form libpng expands to one of them without loss).
// Fills the piece's dimensions, kind and row length.
PieceStatus readImageHeader(PngReader* reader, PieceInfo& info,
                            PngRgbTransparency rgbTransparency) {
  PngImageHeader ihdr;
  if (!pngReadHeader(reader, ihdr, rgbTransparency)) return PieceStatus::PngDamaged;
  info.storedBitDepth = ihdr.bitDepth;
  info.storedColorType = ihdr.colorType;
  info.interlaced = ihdr.interlace != 0;
  info.transparency = ihdr.transparency;
  info.transparencyAsAlpha = rgbTransparency == PngRgbTransparency::AsAlpha;
  if (ihdr.compression != 0 || ihdr.filter != 0) return PieceStatus::UnsupportedPng;
  // libpng already refused dimensions above kMaxReadDimension, so neither
  // the row length nor the capacity can overflow.
  if (ihdr.width == 0 || ihdr.height == 0 || ihdr.width > kMaxReadDimension ||
      ihdr.height > kMaxReadDimension) {
    return PieceStatus::UnsupportedPng;
  }
  const uint32_t channels = ihdr.rowAlpha ? 4 : 3;
  const uint32_t rowBytes = ihdr.width * static_cast<uint32_t>(ihdr.rowBitDepth) / 8 * channels;
  if (rowBytes != ihdr.rowBytes) return PieceStatus::UnsupportedPng;
  info.width = ihdr.width;
  info.height = ihdr.height;
  info.rowBytes = rowBytes;
  info.bitDepth = ihdr.rowBitDepth;
  info.alpha = ihdr.rowAlpha;
  if (ihdr.tooLarge) return PieceStatus::TooLargeInterlaced;

  info.isPiece = true;  // provisionally, until the header disagrees
  return PieceStatus::Piece;
}

// The header's fixed part: the seed in the clear, the rest scrambled after
// it. Fills the header fields, and the password length once they are a
// piece's.
PieceStatus readHeaderFields(HeaderRows& rows, PieceInfo& info, KeystreamGenerator& record) {
  PieceStatus failure = PieceStatus::Piece;
  if (!rows.holdAtLeast(kHeaderFixedLength, failure)) return failure;
  if (capacityOf(info) < kHeaderFixedLength) return PieceStatus::TooSmall;

  uint8_t plain[kHeaderFixedLength] = {rows.at(0), rows.at(1)};
  record.Seed(getU16(plain));
  for (size_t k = 2; k < kHeaderFixedLength; ++k) {
    plain[k] = static_cast<uint8_t>(rows.at(k) - record.Next());
  }
  PieceHeader header;
  const uint16_t passwordLength = parsePieceHeaderFields(plain, header);
  info.seed = header.seed;
  info.magic = header.magic;
  info.flags = header.flags;
  info.idBytes = header.id;
  info.entryCount = header.entryCount;
  info.pieceNumber = header.pieceNumber;
  info.pieceCount = header.pieceCount;
  if (!isPieceHeader(header)) return PieceStatus::NoHeader;
  info.passwordLength = passwordLength;
  info.password.reset();
  return PieceStatus::Piece;
}

// The password after the fixed part, the keystream going on from there.
PieceStatus readPassword(HeaderRows& rows, PieceInfo& info, KeystreamGenerator& record) {
  const auto headerBytes = static_cast<uint64_t>(headerLength(info.passwordLength));
  if (capacityOf(info) < headerBytes) return PieceStatus::TooSmall;
  PieceStatus failure = PieceStatus::Piece;
  if (!rows.holdAtLeast(headerBytes, failure)) return failure;
  try {
    std::vector<uint8_t> units(2u * info.passwordLength);
    for (size_t j = 0; j < units.size(); ++j) {
      units[j] = static_cast<uint8_t>(rows.at(kHeaderPasswordOffset + j) - record.Next());
    }
    info.password = getUtf16le(units.data(), info.passwordLength);
  } catch (const std::bad_alloc&) {
    return PieceStatus::OutOfMemory;
  }
  return PieceStatus::Piece;
}

// The image header and the piece header of the png open in `file`, its
// signature already read when `signatureBytesRead` is 8.
PieceStatus readPieceFrom(platform::File& file, int signatureBytesRead, PieceInfo& info,
                          KeystreamGenerator& record, PngRgbTransparency rgbTransparency) {
  const PngReaderPtr reader(pngCreateReader(&file, signatureBytesRead));
  if (!reader) return PieceStatus::OutOfMemory;
  const PieceStatus image = readImageHeader(reader.get(), info, rgbTransparency);
  if (image != PieceStatus::Piece) return image;

  HeaderRows rows(reader.get(), info.rowBytes, info.height);
  const PieceStatus fields = readHeaderFields(rows, info, record);
  if (fields != PieceStatus::Piece || info.passwordLength == 0) return fields;
  return readPassword(rows, info, record);
}

// The checks of a piece, in order; fills `info` as far as it gets.
PieceStatus readPiece(PieceInfo& info, KeystreamGenerator& record) {
  if (platform::getAttributes(info.path) & platform::kAttrDirectory) return PieceStatus::Folder;
  platform::File file = platform::File::openRead(info.path);
  if (!file) return PieceStatus::OpenFailed;
  if (!readSignature(file, info)) return PieceStatus::NotPng;

  const PieceStatus status = readPieceFrom(file, 8, info, record, PngRgbTransparency::Ignore);
  // An RGB png is read as RGB first, as it always was; its tRNS chunk, if
  // it has one, may stand for an RGBA piece's alpha.
  if (info.storedColorType == kColorTypeRgb && info.transparency &&
      (status == PieceStatus::NoHeader || status == PieceStatus::TooSmall)) {
    PieceInfo again;
    again.path = info.path;
    again.nameOffset = info.nameOffset;
    again.isPng = true;
    if (file.seek(0) &&
        readPieceFrom(file, 0, again, record, PngRgbTransparency::AsAlpha) == PieceStatus::Piece) {
      info = std::move(again);
      return PieceStatus::Piece;
    }
  }
  return status;
}

// ---- Pieces converted with loss -------------------------------------------
//
// A piece converted with loss no longer holds its header, but what is left
// of it is enough to tell it from any other png: the fields a package's
// pieces share (magic, flags, id, counts, password length) at the bytes
// that survived. Dropping alpha keeps three of every four samples exactly,
// the seed among them; rounding 16 bits to 8 keeps each sample's high byte
// within one, and the seed's low byte has to be tried in all 256 values.

// The plain header bytes 2..19 every piece of a package holds, as `piece`
// of it has them; the piece number (14, 15) differs from piece
// to piece and is not compared.
void sharedHeaderBytes(const PieceInfo& piece, uint8_t (&plain)[kHeaderFixedLength]) {
  std::fill(std::begin(plain), std::end(plain), uint8_t{0});
  putU16(plain + kHeaderMagicOffset, kMagic);
  putU16(plain + kHeaderFlagsOffset, piece.flags);
  std::copy(piece.idBytes.begin(), piece.idBytes.end(), plain + kHeaderIdOffset);
  putU16(plain + kHeaderEntryCountOffset, piece.entryCount);
  putU16(plain + kHeaderPieceCountOffset, piece.pieceCount);
  putU16(plain + kHeaderPasswordLengthOffset, piece.passwordLength);
}

bool comparedByte(size_t k) {
  return k >= kHeaderMagicOffset && k != kHeaderPieceNumberOffset &&
         k != kHeaderPieceNumberOffset + 1;
}

// RGB rows that may be an RGBA piece's with the alpha samples left out.
bool matchesAlphaDropped(const std::vector<uint8_t>& rows, int bitDepth,
                         const uint8_t (&plain)[kHeaderFixedLength], KeystreamGenerator& record) {
  const size_t bytes = bitDepth == 16 ? 2 : 1;
  uint8_t scrambled[kHeaderFixedLength];
  bool known[kHeaderFixedLength];
  for (size_t k = 0; k < kHeaderFixedLength; ++k) {
    const size_t sample = k / bytes;
    known[k] = sample % 4 != 3;
    const size_t at = (sample / 4 * 3 + sample % 4) * bytes + k % bytes;
    scrambled[k] = known[k] && at < rows.size() ? rows[at] : 0;
    if (known[k] && at >= rows.size()) return false;
  }
  if (!known[0] || !known[1]) return false;
  record.Seed(static_cast<uint32_t>(scrambled[0]) << 8 | scrambled[1]);
  int compared = 0;
  for (size_t k = 2; k < kHeaderFixedLength; ++k) {
    const uint8_t key = static_cast<uint8_t>(record.Next());
    if (!known[k] || !comparedByte(k)) continue;
    if (static_cast<uint8_t>(scrambled[k] - key) != plain[k]) return false;
    ++compared;
  }
  return compared >= 8;
}

// 8-bit rows that may be a 16-bit piece's, each sample rounded to 8 bits.
bool matchesEightBits(const std::vector<uint8_t>& rows, const uint8_t (&plain)[kHeaderFixedLength],
                      KeystreamGenerator& record) {
  if (rows.size() < kHeaderFixedLength / 2) return false;
  for (int high = rows[0] - 1; high <= rows[0] + 1; ++high) {
    if (high < 0 || high > 255) continue;
    for (int low = 0; low < 256; ++low) {
      record.Seed(static_cast<uint32_t>(high) << 8 | static_cast<uint32_t>(low));
      bool all = true;
      for (size_t k = 2; all && k < kHeaderFixedLength; ++k) {
        const uint8_t key = static_cast<uint8_t>(record.Next());
        if (k % 2 != 0 || !comparedByte(k)) continue;
        const uint8_t off = static_cast<uint8_t>(rows[k / 2] - key - plain[k]);
        all = off == 0 || off == 1 || off == 0xFF;
      }
      if (all) return true;
    }
  }
  return false;
}

// The first rows of the png at `path`, as read, holding at least `bytes`.
bool firstRows(const PieceInfo& info, size_t bytes, std::vector<uint8_t>& rows) {
  platform::File file = platform::File::openRead(info.path);
  if (!file) return false;
  const PngReaderPtr reader(pngCreateReader(&file, 0));
  PngImageHeader ihdr;
  if (!reader || !pngReadHeader(reader.get(), ihdr) || ihdr.tooLarge ||
      ihdr.rowBytes != info.rowBytes || ihdr.height != info.height || info.rowBytes == 0) {
    return false;
  }
  const size_t count = std::min<size_t>(info.height, (bytes + info.rowBytes - 1) / info.rowBytes);
  try {
    rows.resize(count * info.rowBytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return pngReadRows(reader.get(), rows.data(), count, info.rowBytes);
}

}  // namespace

const char* pieceStatusText(PieceStatus status) {
  switch (status) {
    case PieceStatus::Piece: return "package png";
    case PieceStatus::NotChecked: return "not examined";
    case PieceStatus::Folder: return "a folder or a path that cannot be read";
    case PieceStatus::OpenFailed: return "cannot be opened";
    case PieceStatus::NotPng: return "not a png";
    case PieceStatus::PngDamaged: return "damaged or truncated png";
    case PieceStatus::UnsupportedPng: return "png of a kind no package uses";
    case PieceStatus::TooSmall: return "png too small for a package header";
    case PieceStatus::NoHeader: return "png without a package header";
    case PieceStatus::OutOfMemory: return "out of memory";
    case PieceStatus::TooLargeInterlaced:
      return "interlaced png too large to read (its rows would take more than 512 MiB)";
    case PieceStatus::Converted: return "package png converted with loss";
    case PieceStatus::OtherShape: return "package png whose dimensions or kind differ from its package's";
  }
  return "unknown status";
}

std::u16string PackageInfo::pieceName(int k) const {
  if (k < 1 || static_cast<size_t>(k) > pieces.size()) return {};
  const PieceInfo* piece = pieces[static_cast<size_t>(k - 1)];
  return piece ? piece->fileName() : std::u16string();
}

bool PackageScanner::scanDroppedPngs(const std::vector<std::u16string>& paths) {
  // The old package list views the old piece table: it goes first, whatever
  // happens to the new table.
  releasePackages();
  pieceTable_.clear();
  pieceTable_.shrink_to_fit();
  bool tableBuilt = !paths.empty();
  if (tableBuilt) {
    try {
      pieceTable_.resize(paths.size());
    } catch (const std::bad_alloc&) {
      tableBuilt = false;
    }
  }
  if (!tableBuilt) {
    ++grouping_;  // the packages viewed so far are gone
    return false;
  }
  for (size_t i = 0; i < paths.size(); ++i) examinePng(static_cast<int>(i), paths[i]);
  const std::u16string& last = paths.back();
  groupPieces(last.substr(0, platform::nameOffset(last)));
  recogniseConverted();
  return !packages_.empty();
}

void PackageScanner::refusePiece(int index, PieceStatus status) {
  if (index < 0 || static_cast<size_t>(index) >= pieceTable_.size()) return;
  PieceInfo& info = pieceTable_[static_cast<size_t>(index)];
  info.isPiece = false;
  info.status = status;
}

void PackageScanner::recogniseConverted() {
  for (PieceInfo& info : pieceTable_) {
    if (!info.isPng || info.status != PieceStatus::NoHeader) continue;
    for (const auto& package : packages_) {
      const int slot = [&] {
        for (size_t k = 0; k < package->pieces.size(); ++k) {
          if (package->pieces[k]) return static_cast<int>(k);
        }
        return -1;
      }();
      if (slot < 0) continue;
      const PieceInfo& piece = *package->pieces[static_cast<size_t>(slot)];
      PieceConversion conversion = PieceConversion::None;
      if (piece.bitDepth == 16 && info.bitDepth == 8 && piece.alpha == info.alpha) {
        conversion = PieceConversion::EightBits;
      } else if (piece.alpha && !info.alpha && piece.bitDepth == info.bitDepth) {
        conversion = PieceConversion::AlphaDropped;
      } else {
        continue;
      }
      uint8_t plain[kHeaderFixedLength];
      sharedHeaderBytes(piece, plain);
      std::vector<uint8_t> rows;
      if (!firstRows(info, 2 * kHeaderFixedLength, rows)) break;
      const bool matches = conversion == PieceConversion::EightBits
                               ? matchesEightBits(rows, plain, keys_.RecordKeystream)
                               : matchesAlphaDropped(rows, info.bitDepth, plain,
                                                     keys_.RecordKeystream);
      if (!matches) continue;
      info.status = PieceStatus::Converted;
      info.conversion = conversion;
      info.convertedFromBitDepth = piece.bitDepth;
      info.convertedFromAlpha = piece.alpha;
      info.idBytes = piece.idBytes;
      info.entryCount = piece.entryCount;
      info.pieceCount = piece.pieceCount;
      break;
    }
  }
}

void PackageScanner::examinePng(int index, const std::u16string& path) {
  if (index < 0 || static_cast<size_t>(index) >= pieceTable_.size()) return;
  PieceInfo& info = pieceTable_[static_cast<size_t>(index)];
  info = PieceInfo{};
  info.path = path;
  info.nameOffset = platform::nameOffset(path);
  info.status = readPiece(info, keys_.RecordKeystream);
  if (info.status != PieceStatus::Piece) {
    info.isPiece = false;
    info.password.reset();
  }
}

bool PackageScanner::matchesPackage(const PackageInfo& package, const PieceInfo& piece) const {
  return piece.pieceCount == package.pieceCount && piece.entryCount == package.entryCount &&
         piece.idBytes == package.idBytes;
}

bool PackageScanner::groupPieces(const std::u16string& folder) {
  packageFolders_ = true;
  // A path without any folder names the current one; an empty destination
  // with a separator appended would name the root instead.
  destination_ = platform::withTrailingSeparator(folder.empty() ? std::u16string(u".") : folder);
  releasePackages();

  bool built = true;
  for (const PieceInfo& piece : pieceTable_) {
    if (!piece.isPng || !piece.isPiece) continue;
    const size_t slot = static_cast<size_t>(piece.pieceNumber) - 1;
    auto match = std::find_if(packages_.begin(), packages_.end(),
                              [&](const auto& p) { return matchesPackage(*p, piece); });
    if (match != packages_.end()) {
      PackageInfo& package = **match;
      if (package.pieces[slot]) continue;  // the earlier path in drop order wins
      package.pieces[slot] = &piece;
      ++package.piecesFound;
      continue;
    }
    try {
      auto package = std::make_unique<PackageInfo>();
      package->id = formatPackageId(piece.idBytes);
      package->idBytes = piece.idBytes;
      package->pieceCount = piece.pieceCount;
      package->entryCount = piece.entryCount;
      package->pieces.assign(piece.pieceCount, nullptr);
      package->pieces[slot] = &piece;
      package->piecesFound = 1;
      packages_.push_back(std::move(package));
    } catch (const std::bad_alloc&) {
      destination_.reset();
      built = false;
      break;
    }
  }

  ++grouping_;
  if (!built) return false;
  return std::any_of(packages_.begin(), packages_.end(),
                     [](const auto& p) { return p->complete(); });
}

int PackageScanner::firstPresentPiece(int packageIndex) const {
  if (packageIndex < 0 || packageIndex >= packageCount()) return -1;
  const PackageInfo* package = packages_[static_cast<size_t>(packageIndex)].get();
  if (!package || package->piecesFound == 0) return -1;
  for (size_t k = 0; k < package->pieces.size(); ++k) {
    if (package->pieces[k]) return static_cast<int>(k);
  }
  return -1;
}

int PackageScanner::packagePoints(int packageIndex) const {
  const int slot = firstPresentPiece(packageIndex);
  if (slot < 0) return 0;
  const PieceInfo& piece = *package(packageIndex).pieces[static_cast<size_t>(slot)];
  if (piece.passwordLength == 0 || !piece.password) return 0;
  const int perEntry = (piece.flags & kFlagFullEncryption) ? 20 : 10;
  return piece.passwordLength * 100 + piece.entryCount * perEntry;
}

void PackageScanner::releasePackages() {
  ++grouping_;
  packages_.clear();
  packages_.shrink_to_fit();
}

void PackageScanner::releaseAll() {
  destination_.reset();
  releasePackages();
  pieceTable_.clear();
  pieceTable_.shrink_to_fit();
}

}  // namespace pixcrate
