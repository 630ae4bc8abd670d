// Extractor: restores a complete package, one slice of rows at a time.
//
// All progress lives in the extractor, so an entry record or a file's
// contents may straddle the end of a slice or of a piece and is continued
// by the next step. Everything read from a piece is untrusted: names are
// checked before anything is created, lengths before anything is allocated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/keystream.h"
#include "engine/package_scanner.h"
#include "platform/platform.h"

namespace pixcrate {

struct PngReader;

enum class ExtractResult : int {
  Continue = 0,
  PackageDone = 1,
  WrongPassword = 2,
  PngOpenFailed = 3,
  OutOfMemory = 4,
  OutputCreateFailed = 5,
  PngReaderFailed = 6,  // structures not created, or the png is damaged or truncated
  PackageIncomplete = 8,
  BadStep = 9,
  UnsafeEntryName = 10,  // absolute, drive or UNC prefix, "..", or a character no name may hold
  BadRecord = 11,        // record length below 70 or odd
  StreamOverrun = 12,    // the entries do not fit the package's pieces
  OutputWriteFailed = 13,  // a restored file refused bytes (for example a full disk)
};
const char* extractResultText(ExtractResult result);

// The rules stored entry names are checked against. Windows adds its
// reserved characters, device names and trailing dots or spaces to the
// rules every system shares.
enum class NameRules { Portable, Windows };
#ifdef _WIN32
constexpr NameRules kNativeNameRules = NameRules::Windows;
#else
constexpr NameRules kNativeNameRules = NameRules::Portable;
#endif

// True when a stored entry name stays inside the package folder: relative,
// no drive letter, no "." or ".." component, no empty component (a single
// trailing separator marks a folder), no NUL, and nothing the rules forbid.
bool isSafeEntryName(const std::u16string& name, NameRules rules = kNativeNameRules);

// Constructing an Extractor attaches it to the scanner, so that every
// grouping resets its progress; destroying it detaches it again.
class Extractor {
 public:
  Extractor(PackageScanner& scanner, Keystreams& keystreams);
  ~Extractor();
  Extractor(const Extractor&) = delete;
  Extractor& operator=(const Extractor&) = delete;

  // Consumes up to `rowCount` rows of piece `pieceIndex` (piece number - 1)
  // of package `packageIndex`. Steps name pieces 0, 1, 2, ... in turn; a
  // piece is named until the step that consumes its last row.
  //
  // Any result but Continue ends the package: further steps on it return
  // that result again (so a wrong password cannot be followed by a step
  // that skips the check) until another package is stepped or
  // resetExtractor runs. Memory per step is bounded whatever rowCount says.
  ExtractResult extractStep(int packageIndex, int pieceIndex, int rowCount,
                            const std::optional<std::u16string>& password);
  // Back to the start values: no package, no open file, counters zero.
  void resetExtractor();
  // Releases the scanner's lists and this state, closing open files.
  void releaseReadState();

  // Progress, for callers and tests.
  int currentPackage() const { return currentPackage_; }
  int currentPiece() const { return currentPiece_; }
  uint32_t rowsRead() const { return rowsRead_; }
  int entriesDone() const { return entriesDone_; }
  // Restored path of the entry being written or last completed (for
  // messages). After UnsafeEntryName: the offending name as stored.
  const std::u16string& currentPath() const { return currentPath_; }
  // A restored file that was left incomplete when the package stopped
  // with an error (empty when none).
  const std::u16string& partialFile() const { return partialFile_; }

 private:
  // Implementation state; see extractor.cpp.
  PackageScanner& scanner_;
  Keystreams& keys_;
  int currentPackage_ = -1;
  platform::File pngFile_;
  platform::File outputFile_;
  uint32_t recordLength_ = 0;
  std::vector<uint8_t> record_;
  int entriesDone_ = 0;
  int64_t entryOffset_ = 0;
  int currentPiece_ = 0;
  uint32_t rowsRead_ = 0;
  PngReader* png_ = nullptr;
  std::u16string currentPath_;
  std::u16string partialFile_;
  bool packageEnded_ = false;
  ExtractResult endResult_ = ExtractResult::Continue;

  ExtractResult endPackage(ExtractResult result);
  void closePiece();
  ExtractResult openPiece(const PieceInfo& piece);
  ExtractResult consumeSlice(const PackageInfo& package, const PieceInfo& piece, uint8_t* slice,
                             uint64_t start, uint64_t end);
  ExtractResult completeRecord(const PackageInfo& package);
  ExtractResult writeContent(const PieceInfo& piece, uint8_t* bytes, uint64_t available,
                             uint64_t& taken);
  void finishEntry();
};

}  // namespace pixcrate
