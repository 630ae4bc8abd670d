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

#include "engine/package/carried_entries.h"
#include "engine/package/file_output.h"
#include "engine/package/keystream.h"
#include "engine/package/package_scanner.h"
#include "engine/package/restore_output.h"
#include "engine/png/png_read.h"
#include "platform/platform.h"

namespace pixcrate {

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

// Restores through an output: by default the file system below the
// scanner's destination; setOutput() gives another (a listing, a check).
// A new grouping of the scanner's pieces resets the extractor's progress
// at its next step.
class Extractor {
 public:
  Extractor(PackageScanner& scanner, Keystreams& keystreams);
  ~Extractor();
  Extractor(const Extractor&) = delete;
  Extractor& operator=(const Extractor&) = delete;

  // Where entries go from the next package on; null: the file system.
  // The output must outlive its use.
  void setOutput(RestoreOutput* output);
  // Checking to the end: after the last entry the rest of the last piece
  // is read too and must hold only zeros (else TrailingData), and the png
  // is read to its end, so that every checksum is checked.
  void setReadToEnd(bool readToEnd) { readToEnd_ = readToEnd; }
  // Packages whose header stores a marker `reader` carries are read
  // through it from the next package on (engine/package/carried_entries.h);
  // null (the default): as a reader of the original format alone would,
  // which takes the marker for a password. The reader must outlive its use.
  void setCarriedReader(CarriedEntriesReader* reader) { nextCarriedReader_ = reader; }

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
  // Path of the entry being restored or last completed, as the output
  // names it (for messages). After UnsafeEntryName: the offending name as
  // stored.
  const std::u16string& currentPath() const;
  // The system's error behind the result that ended the package (0 when it
  // gave none).
  int endError() const { return endError_; }
  // Whether the package stepped now is read through the carried reader.
  bool carriedPackage() const { return carriedOutput_ != nullptr && output_ == carriedOutput_; }
  // Entries the file system output left out since the last call.
  std::vector<SkippedEntry> takeSkippedEntries() { return files_.takeSkippedEntries(); }

 private:
  PackageScanner& scanner_;
  Keystreams& keys_;
  FileSystemOutput files_;
  CarriedEntriesReader* carriedReader_ = nullptr;
  CarriedEntriesReader* nextCarriedReader_ = nullptr;
  RestoreOutput* carriedOutput_ = nullptr;  // the carried reader's, for the package stepped
  RestoreOutput* output_ = &files_;
  RestoreOutput* nextOutput_ = &files_;
  bool readToEnd_ = false;
  uint64_t grouping_ = 0;  // the scanner's grouping the progress belongs to
  int currentPackage_ = -1;
  platform::File pngFile_;
  uint32_t recordLength_ = 0;
  std::vector<uint8_t> record_;
  int entriesDone_ = 0;
  int64_t entryOffset_ = 0;
  uint64_t contentLeft_ = 0;  // bytes of the current file still to come
  uint64_t streamEnd_ = 0;    // where in its piece the last consumed slice's stream ended
  int currentPiece_ = 0;
  uint32_t rowsRead_ = 0;
  PngReaderPtr png_;
  std::optional<std::u16string> unsafeName_;  // the name that ended the package
  int endError_ = 0;
  bool packageEnded_ = false;
  ExtractResult endResult_ = ExtractResult::Continue;

  ExtractResult endPackage(ExtractResult result, int error = 0);
  ExtractResult fromOutput(OutputStep step);
  void closePiece();
  ExtractResult openPiece(const PieceInfo& piece);
  ExtractResult consumeRows(const PackageInfo& package, const PieceInfo& piece, uint32_t rows);
  ExtractResult afterRows(const PackageInfo& package, const PieceInfo& piece);
  ExtractResult consumeSlice(const PackageInfo& package, const PieceInfo& piece, uint8_t* slice,
                             uint64_t start, uint64_t end);
  ExtractResult completeRecord();
  ExtractResult writeContent(const PieceInfo& piece, uint8_t* bytes, uint64_t available,
                             uint64_t& taken);
  ExtractResult finishEntry();
};

}  // namespace pixcrate
