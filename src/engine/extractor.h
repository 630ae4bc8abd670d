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
#include <unordered_set>
#include <vector>

#include "engine/keystream.h"
#include "engine/package_scanner.h"
#include "engine/png_read.h"
#include "platform/platform.h"

namespace pixcrate {

enum class ExtractResult : int {
  Continue = 0,
  PackageDone = 1,
  WrongPassword = 2,
  PngOpenFailed = 3,
  OutOfMemory = 4,
  OutputCreateFailed = 5,  // a restored file or folder cannot be created on a full disk
  PngReaderFailed = 6,  // structures not created, or the png is damaged or truncated
  PackageIncomplete = 8,
  BadStep = 9,
  UnsafeEntryName = 10,  // absolute, drive or UNC prefix, "..", or a character no name may hold
  BadRecord = 11,        // record length below 70 or odd
  StreamOverrun = 12,    // the entries do not fit the package's pieces
  OutputWriteFailed = 13,  // a restored file refused bytes (for example a full disk)
};
const char* extractResultText(ExtractResult result);

// An entry that was not restored while the package went on: its data was
// read past and nothing was left under its name.
enum class EntryProblem : int {
  CreateFailed,  // the system refused the file or folder; `error` says why
  LinkInPath,    // a folder on its way is a link, which a restore never follows
  NotAFolder,    // a file stands where its folder belongs
  TooDeep,       // more than kMaxEntryDepth folders deep
};

// Deeper entries are skipped: every system call on a path walks all of its
// folders, so one hostile entry thousands of folders deep would keep a
// restore busy for minutes (Windows allows paths of 32767 units).
constexpr int kMaxEntryDepth = 512;
struct SkippedEntry {
  std::u16string path;  // the path it would have had
  EntryProblem problem = EntryProblem::CreateFailed;
  int error = 0;           // the system's error, when it gave one
  std::u16string blocker;  // the folder on its way that stood in the way, if one did
};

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
  // The system's error behind the result that ended the package (0 when it
  // gave none).
  int endError() const { return endError_; }
  // Entries left out since the last call, in stream order.
  std::vector<SkippedEntry> takeSkippedEntries();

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
  PngReaderPtr png_;  // after pngFile_, so that it is destroyed before it
  std::u16string currentPath_;
  // A file's contents go to a temporary name in its folder; it takes its
  // own name, replacing what was there, only once it is complete.
  std::u16string tempPath_;
  bool skipping_ = false;  // the current entry's contents are read past
  uint64_t tempCounter_ = 0;
  std::u16string packageFolder_;  // destination + id, without a separator
  std::unordered_set<std::u16string> verifiedFolders_;
  std::vector<SkippedEntry> skipped_;
  int endError_ = 0;
  bool packageEnded_ = false;
  ExtractResult endResult_ = ExtractResult::Continue;

  ExtractResult endPackage(ExtractResult result, int error = 0);
  void abandonOutput();
  bool prepareFolder(const std::u16string& folder, SkippedEntry& problem);
  ExtractResult skipEntry(EntryProblem problem, int error);
  ExtractResult finishFile(const uint8_t* fields);
  void closePiece();
  ExtractResult openPiece(const PieceInfo& piece);
  ExtractResult consumeSlice(const PackageInfo& package, const PieceInfo& piece, uint8_t* slice,
                             uint64_t start, uint64_t end);
  ExtractResult completeRecord();
  ExtractResult writeContent(const PieceInfo& piece, uint8_t* bytes, uint64_t available,
                             uint64_t& taken);
  void finishEntry();
};

}  // namespace pixcrate
