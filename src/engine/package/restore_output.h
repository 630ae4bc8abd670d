// Where a restore puts what the extractor decodes. The extractor parses and
// checks the stream; an output decides what becomes of each entry: the
// file system for a restore, nothing at all for a listing or a check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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
  TrailingData = 14,       // checked to the end: bytes other than zero after the last entry
  SealedAltered = 15,      // a sealed package's stream failed authentication, was cut short,
                           // reordered or mixed with another package's
  SealedUnsupported = 16,  // a sealed package of a later version or beyond the accepted costs
};
const char* extractResultText(ExtractResult result);

// An entry that was not restored while the package went on: its data was
// read past and nothing was left under its name.
enum class EntryProblem : int {
  CreateFailed,  // the system refused the file or folder; `error` says why
  LinkInPath,    // a folder on its way is a link, which a restore never follows
  NotAFolder,    // a file stands where its folder belongs
  PathTooLong,   // its full path is longer than platform::kMaxPathLength
};
struct SkippedEntry {
  std::u16string path;  // the path it would have had
  EntryProblem problem = EntryProblem::CreateFailed;
  int error = 0;           // the system's error, when it gave one
  std::u16string blocker;  // the folder on its way that stood in the way, if one did
};

// One entry as its record describes it.
struct EntryMeta {
  std::u16string name;  // as stored ("\" or "/" between folders); a folder ends with one
  bool folder = false;
  uint64_t size = 0;
  platform::FileTimes times;
  uint32_t attributes = 0;  // as stored
};

enum class OutputStep {
  Continue,  // go on (a file's contents follow through write())
  Skip,      // read past this entry's contents; the output has noted why
  Stop,      // end the package; the output's stopResult() says why
};

class RestoreOutput {
 public:
  virtual ~RestoreOutput() = default;
  // A package begins; `folder` is where the file system would put it
  // (destination + id, no separator).
  virtual void beginPackage(const std::u16string& folder) { (void)folder; }
  // An entry's record is complete and its name is safe. `firstBytes` are
  // its first min(size, 32) bytes; more follow through write() only when
  // the size is above 32, and endEntry() closes every entry.
  virtual OutputStep beginEntry(const EntryMeta& entry, const uint8_t* firstBytes,
                                size_t firstLength) = 0;
  virtual OutputStep write(const uint8_t* bytes, size_t size) = 0;
  virtual OutputStep endEntry() = 0;
  // The package ended in the middle of an entry: drop what is unfinished.
  virtual void abandonEntry() {}
  // After Stop: the result that ends the package and the system's error.
  virtual ExtractResult stopResult() const { return ExtractResult::Continue; }
  virtual int stopError() const { return 0; }
  // The path an entry has (or would have) in this output, for messages.
  virtual const std::u16string& currentPath() const = 0;
};

// Takes every entry and writes nothing: for checking a package.
class DiscardOutput : public RestoreOutput {
 public:
  OutputStep beginEntry(const EntryMeta& entry, const uint8_t*, size_t) override {
    path_ = entry.name;
    return OutputStep::Continue;
  }
  OutputStep write(const uint8_t*, size_t) override { return OutputStep::Continue; }
  OutputStep endEntry() override { return OutputStep::Continue; }
  const std::u16string& currentPath() const override { return path_; }

 private:
  std::u16string path_;
};

}  // namespace pixcrate
