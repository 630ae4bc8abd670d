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
#include "engine/package/piece_checks.h"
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

  // Checks every piece of the packages stepped from the next package on
  // against `checker` (null: none; it must outlive its use): every row of
  // every piece is read and handed to it, the output holds the entries it
  // completes until the piece they end in proves intact, and an entry that
  // touches a damaged or missing piece is dropped (kept aside when
  // `keepDamaged`). After a damaged piece the stream is taken up again at
  // the next record the checker knows of. A package stepped this way may
  // miss pieces; its steps name them like any other. A result the stream
  // gives inside a piece that proves damaged does not end the package;
  // one that ends it after damage was found is PiecesDamaged.
  void setPieceChecker(PieceChecker* checker, bool keepDamaged = false) {
    nextChecker_ = checker;
    nextKeepDamaged_ = keepDamaged;
  }
  // Of the package stepped: the pieces found damaged or missing (0-based,
  // in order), the entries dropped with them (names as stored), and
  // how many more were lost whose records were never read.
  const std::vector<int>& damagedPieces() const { return damagedPieces_; }
  const std::vector<std::u16string>& lostEntries() const { return lostEntries_; }
  // For each of lostEntries: true when the entry's record ended in a
  // damaged piece, so that its name was read from the damage and may not be
  // the name packed.
  const std::vector<bool>& lostNamesFromDamage() const { return lostNamesFromDamage_; }
  int lostUnnamed() const { return lostUnnamed_; }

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
  // The file system output itself, for its choices and what it kept.
  FileSystemOutput& fileOutput() { return files_; }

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
  // Checked reading.
  ExtractResult missingPiece(const PackageInfo& package);
  ExtractResult pieceEnded(const PackageInfo& package);
  // Whether `piece`'s header lets the package open with `password` (none
  // stored, the carrying marker, or the same password).
  bool opensWith(const PieceInfo& piece, const std::optional<std::u16string>& password) const;
  // The piece whose header says how the package opens: the first there is,
  // unless checks show it damaged where it refuses the password and another
  // piece does not. PiecesDamaged when the damaged piece is the only one.
  ExtractResult openingPiece(const PackageInfo& package, int first,
                             const std::optional<std::u16string>& password,
                             const PieceInfo*& opening);
  void pieceDamaged(int pieceIndex);
  void resumeIn(const PieceInfo& piece);
  // On to the next piece of the checked package, from its first row.
  void nextPiece();
  ExtractResult endChecked(const PackageInfo& package);

  PieceChecker* checker_ = nullptr;
  PieceChecker* nextChecker_ = nullptr;
  bool keepDamaged_ = false;
  bool nextKeepDamaged_ = false;
  // Reading past the rest of a piece: its stream gave a result (pending_)
  // that stands only if the piece proves intact, or the stream is lost
  // until the next record the checker knows of (resyncing_).
  bool passing_ = false;
  ExtractResult pending_ = ExtractResult::Continue;
  bool resyncing_ = false;
  int lostFrom_ = 0;         // the first entry lost since the last damage
  bool lostBegun_ = false;   // and whether the output had begun it
  bool entryBegun_ = false;  // the entry in hand was handed to the output
  std::u16string entryName_;  // its name as stored
  bool pieceDead_ = false;   // the png of the piece in hand cannot be read
  uint64_t resumeFrom_ = 0;  // where the stream is taken up in the piece in hand
  std::vector<int> damagedPieces_;
  std::vector<std::u16string> lostEntries_;
  std::vector<bool> lostNamesFromDamage_;
  // Hashes of the names of the entries whose records ended in the piece in
  // hand (a collision can only call a good name doubtful).
  std::vector<size_t> recordsInPiece_;
  int lostUnnamed_ = 0;
};

}  // namespace pixcrate
