// Fixtures for package tests: trees of files to pack and compare, packing
// and restoring the way the jobs do, and hand-made pieces whose headers and
// records can be anything (pngs encoded with libpng directly, bytes
// scrambled exactly as the writer scrambles them).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/package/extractor.h"
#include "engine/package/format.h"
#include "engine/package/keystream.h"
#include "engine/package/package_scanner.h"
#include "engine/png/png_write.h"
#include "platform/platform.h"
#include "temp_dir.h"

namespace pixcrate::testing {

// ---- Paths ------------------------------------------------------------------

// '/' and '\' become the native separator.
std::u16string nativePath(const std::u16string& path);
// `relative` below the temporary folder, with native separators.
std::u16string pathIn(const TempDir& dir, const std::u16string& relative = u"");
bool pathExists(const std::u16string& path);
bool isFolder(const std::u16string& path);
// Names of a folder's items, hidden ones included, sorted; empty when the
// folder is missing.
std::vector<std::u16string> namesIn(const std::u16string& folder);
// UTF-8, for test messages.
std::string narrow(const std::u16string& text);
// Makes `link` a link to the folder `target`: a symbolic link, or on
// Windows, where that is refused, a junction. False with the system's
// reason in `why` when this system makes neither.
bool makeFolderLink(const std::filesystem::path& target, const std::filesystem::path& link,
                    std::string& why);
// Removes `path` and everything below it through folder handles, so that
// trees deeper than a path the system takes in one call go too.
void removeTreeByHandles(const std::u16string& path);

// ---- Trees of files -------------------------------------------------------

struct TreeEntry {
  std::u16string name;           // relative, '/' between folders; a folder ends with '/'
  std::vector<uint8_t> content;  // files only
  platform::FileTime lastWrite = 0;

  bool operator==(const TreeEntry&) const = default;
};
std::ostream& operator<<(std::ostream& out, const TreeEntry& entry);

// A FILETIME of a whole second, for comparable time stamps everywhere.
platform::FileTime fileTime(int year, int month, int day, int hour, int minute, int second);

// Creates the entries below `root`, then gives files and folders their
// last-write times (folders last, deepest first, so nothing moves them).
void makeTree(const std::u16string& root, const std::vector<TreeEntry>& entries);
// Every file and folder below `root`, sorted by name.
std::vector<TreeEntry> readTree(const std::u16string& root);

// ---- Packing and restoring -------------------------------------------------

// The stamp of every package packed here: 2011-04-14 09:05:07.123.
constexpr platform::LocalTime kPackTime{2011, 4, 14, 9, 5, 7, 123};
inline const std::u16string kPackId = u"20110414090507123";

struct PackOptions {
  int width = 64;
  int height = 64;
  int lastWidth = 0;
  int lastHeight = 0;
  bool alpha = false;
  bool sixteenBit = false;
  bool fullEncryption = false;
  std::optional<std::u16string> password;
  int rowsPerCall = 16;
  uint32_t ticks = 4242;  // seeds the pieces
  platform::LocalTime time = kPackTime;  // the package id
  std::u16string pngName = u"pkg";
  PngEncoding encoding;  // Standard unless a case says otherwise
};

struct Packed {
  bool ok = false;
  std::vector<std::u16string> pieces;  // in piece order
};

// Packs the dropped paths as the collection and the encode job would: the
// items in drop order, inside a folder every entry before the folder's own.
Packed packItems(Keystreams& keys, const std::vector<std::u16string>& dropped,
                 const std::u16string& outFolder, const PackOptions& options);

struct RestoreOptions {
  int rowsPerStep = 4;
  bool wholePng = false;  // one step per piece, as "MAX" does
  std::optional<std::u16string> password;
};

// Steps every complete package the way the restore job does: pieces in
// order, ceil(height / rows) steps each, stopping a package at its first
// result other than Continue. One result per package (PackageIncomplete for
// packages that were not stepped, Continue when steps ran out).
std::vector<ExtractResult> restorePackages(PackageScanner& scanner, Extractor& extractor,
                                           const RestoreOptions& options);

// ---- Hand-made pieces ------------------------------------------------------

struct PngShape {
  uint32_t width = 1;
  uint32_t height = 1;
  int bitDepth = 8;
  int colorType = 2;  // 0 grey, 2 RGB, 3 palette, 4 grey-alpha, 6 RGBA
  bool interlaced = false;
};
size_t shapeRowBytes(const PngShape& shape);

// A png whose decoded rows are `stream`, padded with zeros to the image's
// size or cut where the image ends. Empty when libpng fails.
std::vector<uint8_t> encodePng(const PngShape& shape, const std::vector<uint8_t>& stream);

struct PieceHeader {
  uint16_t seed = 0x1234;
  uint8_t magic0 = kMagic0;
  uint8_t magic1 = kMagic1;
  uint16_t flags = 0;
  PackageIdBytes id = stampPackageId(kPackTime);
  uint16_t entryCount = 1;
  uint16_t pieceNumber = 1;
  uint16_t pieceCount = 1;
  std::u16string password;
  std::optional<uint16_t> passwordLength;  // stored instead of password.size()
};

struct RecordFields {
  std::u16string name;
  uint64_t size = 0;
  std::vector<uint8_t> firstBytes;  // at most 32
  platform::FileTime creation = 0;
  platform::FileTime lastAccess = 0;
  platform::FileTime lastWrite = 0;
  uint32_t attributes = platform::kAttrArchive;
  std::optional<uint16_t> length;  // stored instead of 70 + 2n
};
// The record in clear.
std::vector<uint8_t> makeRecord(const RecordFields& fields);

// The stream of one piece, scrambled exactly as the writer scrambles it.
class PieceStream {
 public:
  explicit PieceStream(const PieceHeader& header);
  // Record bytes, given in clear.
  PieceStream& record(const std::vector<uint8_t>& plain);
  // Content bytes, given in clear; scrambled when the header's flags ask.
  PieceStream& content(const std::vector<uint8_t>& plain);
  // A whole file entry: its record (size and first bytes from `content`)
  // followed by the content beyond 32 bytes.
  PieceStream& file(const std::u16string& name, const std::vector<uint8_t>& content);
  PieceStream& folder(const std::u16string& name);
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  Keystreams keys_;
  bool full_;
  std::vector<uint8_t> bytes_;
};

// Writes `stream` as the rows of a png of `shape` at `path`.
bool writePiece(const std::u16string& path, const PngShape& shape,
                const std::vector<uint8_t>& stream);

}  // namespace pixcrate::testing
