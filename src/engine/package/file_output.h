// The restore's output to the file system: the package folder below the
// destination, every file written under a temporary name in its folder and
// moved over the old one only when complete. Every folder and file is made
// and opened relative to its parent folder, held open from the destination
// down (platform::FolderChain), never through a link: a folder swapped for a
// link at any moment of the restore cannot redirect a write.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_set>
#include <string>
#include <vector>

#include "engine/package/restore_output.h"
#include "platform/platform.h"

namespace pixcrate {

// What a restore does with a file that is there already.
enum class ExistingFiles {
  Replace,    // the restored file replaces it (the default)
  Keep,       // it stays and the entry is not restored
  KeepNewer,  // it stays when its last-write time is later than the stored one
};

struct RestoreChoices {
  // Entries to restore, by their names as stored; empty: all. An entry
  // left out is read past without a word.
  std::function<bool(const std::u16string& storedName, bool folder)> include;
  ExistingFiles existing = ExistingFiles::Replace;
};

// A file a restore left in place (RestoreChoices::existing).
struct KeptFile {
  std::u16string path;
  bool newer = false;  // kept because it is newer
};

// Temporary files of an earlier restore of the same package that no
// longer runs, removed from one folder.
struct StaleTemporaries {
  std::u16string folder;
  int count = 0;
};

// Temporary names: ".pixcrate-" ID "-" PROCESS "-" N ".part", in the
// folder of the file they become, ID the package's id and PROCESS the id
// of the process that restores it. Only a name of exactly that form, for
// the package being restored, is ever taken for one.
std::u16string temporaryName(const std::u16string& packageId, uint32_t process, uint64_t number);
// The process of a temporary name of package `packageId`, or false when
// `name` is not one.
bool parseTemporaryName(const std::u16string& name, const std::u16string& packageId,
                        uint32_t& process);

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
  // From the next package on.
  void setChoices(const RestoreChoices& choices) { choices_ = choices; }
  // Files kept since the last call, in stream order.
  std::vector<KeptFile> takeKeptFiles();
  // Temporary files of a stopped earlier restore of this package removed
  // since the last call. Each folder of the package is looked at once, as
  // the restore first enters it; a file of that package's temporary form
  // is removed when the process that made it no longer runs.
  std::vector<StaleTemporaries> takeStaleRemoved();

 private:
  bool openPackageFolder(SkippedEntry& problem);
  bool prepareFolder(const std::vector<std::u16string>& names, SkippedEntry& problem);
  std::u16string folderPath(const std::vector<std::u16string>& names, size_t count) const;
  OutputStep skip(SkippedEntry problem);
  // A name in the top folder of chain_ that does not exist yet, from
  // `name` + ".damaged".
  std::u16string damagedName(const platform::Folder& folder, const std::u16string& name) const;
  OutputStep stop(ExtractResult result, int error);
  // The entry `fileName_` in `folder` stays as it is, by the choices.
  bool keepsExisting(const platform::Folder& folder, bool& newer) const;
  OutputStep keep(bool newer);
  // Writes `size` bytes at offset_, leaving aligned blocks of zeros as
  // holes.
  bool writeSparse(const uint8_t* bytes, size_t size);
  // Writes the gathered bytes: the whole blocks, or `all` of them.
  bool flushStage(bool all);
  // Looks once for stale temporaries in the top folder of chain_, the
  // folder of the first `count` of `names` (levelHashes_ names it).
  void removeStale(const platform::Folder& folder, const std::vector<std::u16string>& names,
                   size_t count);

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
  RestoreChoices choices_;
  std::vector<KeptFile> kept_;
  std::vector<StaleTemporaries> staleRemoved_;
  // Folders of this package looked at for stale temporary files, by the
  // hash of their names; levelHashes_[k] is that of level k + 1 of chain_
  // (the package folder first), kept as the chain moves.
  std::unordered_set<uint64_t> cleanedFolders_;
  std::vector<uint64_t> levelHashes_;
  std::u16string packageId_;
  // The file in hand: bytes given so far, and whether they end in a hole
  // the file's size must still cover.
  uint64_t offset_ = 0;  // of the first gathered byte
  std::vector<uint8_t> stage_;
  bool pendingHole_ = false;
  bool holesAllowed_ = false;
  ExtractResult stopResult_ = ExtractResult::Continue;
  int stopError_ = 0;
};

}  // namespace pixcrate
