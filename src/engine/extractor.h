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

class Extractor {
 public:
  Extractor(PackageScanner& scanner, Keystreams& keystreams);
  ~Extractor();
  Extractor(const Extractor&) = delete;
  Extractor& operator=(const Extractor&) = delete;

  // Consumes up to `rowCount` rows of piece `pieceIndex` (piece number - 1)
  // of package `packageIndex`. Steps name pieces 0, 1, 2, ... in turn.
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
  // Restored path of the entry being written or last completed (for messages).
  const std::u16string& currentPath() const { return currentPath_; }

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
};

}  // namespace pixcrate
