// The restore's output to the file system: the package folder below the
// destination, every file written under a temporary name in its folder and
// moved over the old one only when complete. Every folder and file is made
// and opened relative to its parent folder, held open from the destination
// down (platform::FolderChain), never through a link: a folder swapped for a
// link at any moment of the restore cannot redirect a write.
#pragma once

#include <string>
#include <vector>

#include "engine/package/restore_output.h"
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
  void holdEntries(bool on) override { hold_ = on; }
  void commitHeld() override;
  std::vector<std::u16string> discardHeld(bool keepAside) override;
  ExtractResult stopResult() const override { return stopResult_; }
  int stopError() const override { return stopError_; }
  const std::u16string& currentPath() const override { return currentPath_; }

  // Entries left out since the last call, in stream order.
  std::vector<SkippedEntry> takeSkippedEntries();

 private:
  bool openPackageFolder(SkippedEntry& problem);
  bool prepareFolder(const std::vector<std::u16string>& names, SkippedEntry& problem);
  std::u16string folderPath(const std::vector<std::u16string>& names, size_t count) const;
  OutputStep skip(SkippedEntry problem);
  // A name in the top folder of chain_ that does not exist yet, from
  // `name` + ".damaged".
  std::u16string damagedName(const platform::Folder& folder, const std::u16string& name) const;
  OutputStep stop(ExtractResult result, int error);

  std::u16string packageFolder_;  // destination + id, without a separator
  // The destination (the root), the package folder (level 1), and below it
  // the folders of the entry in hand; the next entry starts from those it
  // shares with this one.
  platform::FolderChain chain_;
  std::u16string currentPath_;
  EntryMeta entry_;
  platform::File file_;
  std::u16string tempName_;  // in the folder of entryNames_
  std::u16string fileName_;
  // The folders below the package folder that lead to the entry in hand
  // (a folder entry's own name last).
  std::vector<std::u16string> entryNames_;
  // Entries completed while holding, in stream order: a file under its
  // temporary name (its times and attributes set), or a folder whose times
  // and attributes wait (they go on after whatever is renamed into it).
  struct Held {
    std::vector<std::u16string> names;
    std::u16string tempName;  // empty for a folder
    std::u16string fileName;
    std::u16string path;
    std::u16string name;  // as stored
    platform::FileTimes times;
    uint32_t attributes = 0;
  };
  std::vector<Held> held_;
  // Folders below the package folder made while holding (the names that
  // lead to each, its own last), in the order made: what discardHeld
  // drops, it removes again when they are left empty.
  std::vector<std::vector<std::u16string>> madeWhileHeld_;
  bool hold_ = false;
  bool skipping_ = false;
  uint64_t tempCounter_ = 0;
  std::vector<SkippedEntry> skipped_;
  ExtractResult stopResult_ = ExtractResult::Continue;
  int stopError_ = 0;
};

}  // namespace pixcrate
