// The restore's output to the file system: the package folder below the
// destination, every file written under a temporary name in its folder and
// moved over the old one only when complete, folders made or checked once
// each, never through a link.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "engine/restore_output.h"
#include "platform/platform.h"

namespace pixcrate {

class FileSystemOutput : public RestoreOutput {
 public:
  FileSystemOutput() = default;
  ~FileSystemOutput() override;
  FileSystemOutput(const FileSystemOutput&) = delete;
  FileSystemOutput& operator=(const FileSystemOutput&) = delete;

  void beginPackage(const std::u16string& folder) override;
  OutputStep beginEntry(const EntryMeta& entry, const uint8_t* firstBytes,
                        size_t firstLength) override;
  OutputStep write(const uint8_t* bytes, size_t size) override;
  OutputStep endEntry() override;
  void abandonEntry() override;
  ExtractResult stopResult() const override { return stopResult_; }
  int stopError() const override { return stopError_; }
  const std::u16string& currentPath() const override { return currentPath_; }

  // Entries left out since the last call, in stream order.
  std::vector<SkippedEntry> takeSkippedEntries();

 private:
  bool prepareFolder(const std::u16string& folder, SkippedEntry& problem);
  OutputStep skip(SkippedEntry problem);
  OutputStep stop(ExtractResult result, int error);

  std::u16string packageFolder_;  // destination + id, without a separator
  std::unordered_set<std::u16string> verifiedFolders_;
  std::u16string currentPath_;
  EntryMeta entry_;
  platform::File file_;
  std::u16string tempPath_;
  bool skipping_ = false;
  uint64_t tempCounter_ = 0;
  std::vector<SkippedEntry> skipped_;
  ExtractResult stopResult_ = ExtractResult::Continue;
  int stopError_ = 0;
};

}  // namespace pixcrate
