// Where a restore puts what the extractor decodes. The extractor parses and
// checks the stream; an output decides what becomes of each entry: the
// file system for a restore, nothing at all for a listing or a check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
  PiecesDamaged = 17,      // checked: pieces were damaged or missing, and the entries in them
                           // were not restored (the rest were)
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
  // Holding (pieces checked as they are read): entries completed from now
  // on are kept back, not under their final names, until commitHeld()
  // gives them their names or discardHeld() drops them (keeping a file
  // aside under a name that says it is damaged, when asked) and tells
  // their names as stored. Outputs that make nothing lasting need not hold.
  virtual void holdEntries(bool on) { (void)on; }
  virtual void commitHeld() {}
  virtual std::vector<std::u16string> discardHeld(bool keepAside) {
    (void)keepAside;
    return {};
  }
  // After Stop: the result that ends the package and the system's error.
  virtual ExtractResult stopResult() const { return ExtractResult::Continue; }
  virtual int stopError() const { return 0; }
  // The path an entry has (or would have) in this output, for messages.
  virtual const std::u16string& currentPath() const = 0;
};

// Takes every entry and writes nothing: for checking a package. Holding
// keeps only the names, so that a check names what a damaged piece holds
// as a restore would.
class DiscardOutput : public RestoreOutput {
 public:
  OutputStep beginEntry(const EntryMeta& entry, const uint8_t*, size_t) override {
    path_ = entry.name;
    return OutputStep::Continue;
  }
  OutputStep write(const uint8_t*, size_t) override { return OutputStep::Continue; }
  OutputStep endEntry() override {
    if (hold_) held_.push_back(path_);  // the name as stored
    return OutputStep::Continue;
  }
  const std::u16string& currentPath() const override { return path_; }
  void beginPackage(const std::u16string&) override { held_.clear(); }
  void holdEntries(bool on) override { hold_ = on; }
  void commitHeld() override { held_.clear(); }
  std::vector<std::u16string> discardHeld(bool) override {
    std::vector<std::u16string> names;
    names.swap(held_);
    return names;
  }

 private:
  std::u16string path_;
  bool hold_ = false;
  std::vector<std::u16string> held_;
};

}  // namespace pixcrate
