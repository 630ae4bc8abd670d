#include "engine/package/file_output.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace pixcrate {

namespace {

// Attribute bits a restore may set; the rest (folder, reparse point,
// compression, ...) describe how the original was stored, and Windows
// refuses or ignores them.
constexpr uint32_t kRestorableAttributes = 0x01 | 0x02 | 0x04 | 0x20 | 0x100 | 0x1000 | 0x2000;
constexpr uint32_t kAttrNormal = 0x80;

uint32_t restorableAttributes(uint32_t attributes) {
  const uint32_t kept = attributes & kRestorableAttributes;
  return kept != 0 ? kept : kAttrNormal;  // Windows wants "normal" rather than no bits at all
}

std::u16string withoutTrailingSeparators(std::u16string path) {
  while (path.size() > 1 && platform::isSeparator(path.back())) path.pop_back();
  return path;
}

// Tries names until one is free: a temporary name is never one that exists.
constexpr int kTempNameAttempts = 64;

// Runs of zeros this long, at offsets that are multiples of it, are left
// as holes: the block of the file systems that keep holes.
constexpr uint64_t kHoleBlock = 4096;
// Bytes gathered before they are looked at and written.
constexpr size_t kStageBytes = 64 * 1024;

bool allZero(const uint8_t* bytes, size_t size) {
  return size > 0 && bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0;
}

std::u16string decimal(uint64_t value) { return platform::fromUtf8(std::to_string(value)); }

// Digits from `at`, at least one and at most `most`; `at` moves past them.
bool takeDigits(const std::u16string& text, size_t& at, size_t most, uint64_t& value) {
  const size_t begin = at;
  value = 0;
  while (at < text.size() && at - begin < most && text[at] >= u'0' && text[at] <= u'9') {
    value = value * 10 + static_cast<uint64_t>(text[at] - u'0');
    ++at;
  }
  return at > begin && (at == text.size() || text[at] < u'0' || text[at] > u'9');
}

// A folder's hash from its parent's and its name (FNV-1a over the units).
constexpr uint64_t kPackageLevelSeed = 1469598103934665603ULL;
uint64_t nameHash(uint64_t parent, const std::u16string& name) {
  uint64_t hash = parent ^ 0x9E3779B97F4A7C15ULL;
  for (const char16_t c : name) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  hash ^= 0x2F;  // the separator
  return hash * 1099511628211ULL;
}

const std::u16string kTempPrefix = u".pixcrate-";
const std::u16string kTempSuffix = u".part";

}  // namespace

std::u16string temporaryName(const std::u16string& packageId, uint32_t process, uint64_t number) {
  return kTempPrefix + packageId + u"-" + decimal(process) + u"-" + decimal(number) + kTempSuffix;
}

bool parseTemporaryName(const std::u16string& name, const std::u16string& packageId,
                        uint32_t& process) {
  const std::u16string head = kTempPrefix + packageId + u"-";
  if (packageId.empty() || name.compare(0, head.size(), head) != 0) return false;
  size_t at = head.size();
  uint64_t value = 0;
  if (!takeDigits(name, at, 10, value) || value > UINT32_MAX) return false;
  process = static_cast<uint32_t>(value);
  if (at >= name.size() || name[at] != u'-') return false;
  ++at;
  uint64_t number = 0;
  if (!takeDigits(name, at, 20, number)) return false;
  return name.compare(at, std::u16string::npos, kTempSuffix) == 0;
}

FileSystemOutput::~FileSystemOutput() {
  abandonEntry();
  discardHeld(false);
}

void FileSystemOutput::beginPackage(const std::u16string& folder) {
  abandonEntry();
  discardHeld(false);
  packageFolder_ = folder;
  packageId_ = folder.substr(platform::nameOffset(folder));
  cleanedFolders_.clear();
  levelHashes_.clear();
  chain_ = platform::FolderChain{};
  skipped_.clear();
  currentPath_.clear();
  stopResult_ = ExtractResult::Continue;
  stopError_ = 0;
}

std::vector<SkippedEntry> FileSystemOutput::takeSkippedEntries() {
  std::vector<SkippedEntry> out;
  out.swap(skipped_);
  return out;
}

std::vector<KeptFile> FileSystemOutput::takeKeptFiles() {
  std::vector<KeptFile> out;
  out.swap(kept_);
  return out;
}

std::vector<StaleTemporaries> FileSystemOutput::takeStaleRemoved() {
  std::vector<StaleTemporaries> out;
  out.swap(staleRemoved_);
  return out;
}

void FileSystemOutput::removeStale(const platform::Folder& folder,
                                   const std::vector<std::u16string>& names, size_t count) {
  // Each folder once a package, known by a hash of its names: a folder
  // taken for another costs only the look for leftovers, never a file.
  if (!cleanedFolders_.insert(levelHashes_.back()).second) return;
  std::vector<platform::FolderItem> items;
  folder.list(items);
  const uint32_t self = platform::processId();
  int removed = 0;
  for (const platform::FolderItem& item : items) {
    uint32_t process = 0;
    // Only a plain file of this package's temporary form whose process has
    // gone; a link, a folder or any other name is never touched.
    if (item.kind != platform::PathKind::File ||
        (item.attributes & platform::kAttrReparsePoint) != 0 ||
        !parseTemporaryName(item.name, packageId_, process) || process == self ||
        platform::processRunning(process)) {
      continue;
    }
    const platform::PathInfo info = folder.query(item.name);
    if (info.link || info.kind != platform::PathKind::File) continue;
    if (folder.remove(item.name)) ++removed;
  }
  if (removed > 0) staleRemoved_.push_back({folderPath(names, count), removed});
}

bool FileSystemOutput::keepsExisting(const platform::Folder& folder, bool& newer) const {
  newer = false;
  if (choices_.existing == ExistingFiles::Replace) return false;
  const platform::PathInfo info = folder.query(fileName_);
  if (info.kind == platform::PathKind::Unreadable && !info.link) return false;  // nothing there
  if (choices_.existing == ExistingFiles::Keep) return true;
  // Newer: only a file's own time counts; anything else is replaced or
  // refused as it would be without the choice.
  if (info.link || info.kind != platform::PathKind::File) return false;
  platform::File existing = folder.openFile(fileName_, false);
  platform::FileTimes times;
  if (!existing || !existing.getTimes(times)) return false;
  newer = times.lastWrite > entry_.times.lastWrite;
  return newer;
}

OutputStep FileSystemOutput::keep(bool newer) {
  kept_.push_back({currentPath_, newer});
  skipping_ = true;
  return OutputStep::Skip;
}

void FileSystemOutput::abandonEntry() {
  // A file cut short is not left behind: its earlier copy, if any, stays.
  file_.close();
  if (!tempName_.empty()) {
    // The chain may have moved on to commit held entries: back to the
    // entry's own folder first.
    SkippedEntry problem;
    int error = 0;
    if (prepareFolder(entryNames_, problem)) {
      if (const platform::Folder* folder = chain_.top(error)) folder->remove(tempName_);
    }
  }
  tempName_.clear();
  skipping_ = false;
}

void FileSystemOutput::commitHeld() {
  madeWhileHeld_.clear();
  std::vector<Held> held;
  held.swap(held_);
  // The entry in hand keeps its path for messages.
  const std::u16string inHand = currentPath_;
  for (Held& h : held) {
    currentPath_ = h.path;
    SkippedEntry problem;
    if (!prepareFolder(h.names, problem)) {
      skip(problem);
      skipping_ = false;
      continue;
    }
    int error = 0;
    const platform::Folder* folder = chain_.top(error);
    if (!folder) {
      skip({h.path, EntryProblem::CreateFailed, error, {}});
      skipping_ = false;
      continue;
    }
    if (h.tempName.empty()) {
      folder->setTimes(h.times);
      folder->setAttributes(restorableAttributes(h.attributes));
    } else if (choices_.existing == ExistingFiles::Keep &&
               (folder->query(h.fileName).kind != platform::PathKind::Unreadable ||
                folder->query(h.fileName).link)) {
      // Made while this one was read.
      folder->remove(h.tempName);
      kept_.push_back({h.path, false});
    } else if (!folder->rename(h.tempName, h.fileName)) {
      error = platform::lastError();
      folder->remove(h.tempName);
      skip({h.path, EntryProblem::CreateFailed, error, {}});
      skipping_ = false;
    }
  }
  currentPath_ = inHand;
}

std::u16string FileSystemOutput::damagedName(const platform::Folder& folder,
                                             const std::u16string& name) const {
  for (int attempt = 1; attempt <= kTempNameAttempts; ++attempt) {
    std::u16string candidate = name;
    candidate.append(u".damaged");
    if (attempt > 1) {
      candidate.push_back(u'-');
      candidate.append(platform::fromUtf8(std::to_string(attempt)));
    }
    if (folder.query(candidate).kind == platform::PathKind::Unreadable) return candidate;
  }
  return {};
}

std::vector<std::u16string> FileSystemOutput::discardHeld(bool keepAside) {
  std::vector<Held> held;
  held.swap(held_);
  std::vector<std::u16string> paths;
  for (Held& h : held) {
    paths.push_back(h.name);
    if (h.tempName.empty()) continue;  // a folder: it stays, without its times
    SkippedEntry problem;
    if (!prepareFolder(h.names, problem)) continue;
    int error = 0;
    const platform::Folder* folder = chain_.top(error);
    if (!folder) continue;
    const std::u16string aside = keepAside ? damagedName(*folder, h.fileName) : std::u16string();
    if (aside.empty() || !folder->rename(h.tempName, aside)) folder->remove(h.tempName);
  }
  // The folders made for what was dropped (their names may come from the
  // damage), the last made first; one that holds anything stays.
  std::vector<std::vector<std::u16string>> made;
  made.swap(madeWhileHeld_);
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    const std::vector<std::u16string> parent(it->begin(), it->end() - 1);
    SkippedEntry problem;
    if (!prepareFolder(parent, problem)) continue;
    int error = 0;
    if (const platform::Folder* folder = chain_.top(error)) folder->remove(it->back());
  }
  madeWhileHeld_.clear();
  return paths;
}

OutputStep FileSystemOutput::stop(ExtractResult result, int error) {
  abandonEntry();
  stopResult_ = result;
  stopError_ = error;
  return OutputStep::Stop;
}

OutputStep FileSystemOutput::skip(SkippedEntry problem) {
  // Without its own folder nothing of the package can be restored.
  if (problem.path == packageFolder_) {
    currentPath_ = packageFolder_;
    return stop(ExtractResult::OutputCreateFailed, problem.error);
  }
  // A full disk stops the package; any other refusal costs this entry only.
  if (problem.problem == EntryProblem::CreateFailed && platform::isDiskFull(problem.error)) {
    return stop(ExtractResult::OutputCreateFailed, problem.error);
  }
  problem.blocker = problem.path;
  problem.path = currentPath_;
  skipped_.push_back(std::move(problem));
  skipping_ = true;
  return OutputStep::Skip;
}

namespace {

SkippedEntry folderProblem(const std::u16string& path, const platform::PathInfo& info, int error) {
  if (info.link || error == platform::kLinkError) return {path, EntryProblem::LinkInPath, 0, {}};
  if (info.kind != platform::PathKind::Unreadable && info.kind != platform::PathKind::Folder) {
    return {path, EntryProblem::NotAFolder, 0, {}};
  }
  return {path, EntryProblem::CreateFailed, error, {}};
}

}  // namespace

bool FileSystemOutput::openPackageFolder(SkippedEntry& problem) {
  // The destination is the user's choice: its missing folders are made as
  // they are named, links and all. From the package folder down nothing is
  // reached by its path again.
  std::u16string destination = packageFolder_.substr(0, platform::nameOffset(packageFolder_));
  platform::makeDirectories(destination);
  // "/" and "C:\" keep their separator; other folders need none.
  if (destination.size() > 1 && platform::isSeparator(destination.back()) &&
      destination[destination.size() - 2] != u':') {
    destination.pop_back();
  }
  platform::Folder root = platform::Folder::open(destination.empty() ? u"." : destination);
  if (!root) {
    problem = {packageFolder_, EntryProblem::CreateFailed, platform::lastError(), {}};
    return false;
  }
  chain_ = platform::FolderChain(std::move(root));
  platform::PathInfo info;
  int error = 0;
  if (!chain_.enter(packageFolder_.substr(platform::nameOffset(packageFolder_)), true, info, error)) {
    chain_ = platform::FolderChain{};
    problem = folderProblem(packageFolder_, info, error);
    return false;
  }
  levelHashes_.assign(1, nameHash(kPackageLevelSeed, packageFolder_));
  if (const platform::Folder* folder = chain_.top(error)) removeStale(*folder, {}, 0);
  return true;
}

std::u16string FileSystemOutput::folderPath(const std::vector<std::u16string>& names,
                                            size_t count) const {
  std::u16string path = packageFolder_;
  for (size_t k = 0; k < count; ++k) {
    path.push_back(platform::kNativeSeparator);
    path += names[k];
  }
  return path;
}

bool FileSystemOutput::prepareFolder(const std::vector<std::u16string>& names,
                                     SkippedEntry& problem) {
  if (!chain_.valid() && !openPackageFolder(problem)) return false;
  // Levels of the chain: the destination, the package folder, then names.
  size_t shared = 0;
  while (shared < names.size() && shared + 2 <= chain_.depth() &&
         chain_.name(shared + 2) == names[shared]) {
    ++shared;
  }
  while (chain_.depth() > shared + 1) chain_.leave();
  levelHashes_.resize(chain_.depth());
  int error = 0;
  if (!chain_.top(error)) {
    // A folder let go of could not be opened again: the chain now ends just
    // above it (the package folder is level 1, names[k] level k + 2).
    problem = folderProblem(folderPath(names, chain_.depth()), {}, error);
    if (chain_.depth() == 0) chain_ = platform::FolderChain{};
    return false;
  }
  for (size_t k = shared; k < names.size(); ++k) {
    platform::PathInfo info;
    bool made = false;
    if (!chain_.enter(names[k], true, info, error, &made)) {
      problem = folderProblem(folderPath(names, k + 1), info, error);
      return false;
    }
    if (made && hold_) madeWhileHeld_.emplace_back(names.begin(), names.begin() + k + 1);
    levelHashes_.push_back(nameHash(levelHashes_.empty() ? kPackageLevelSeed : levelHashes_.back(),
                                    names[k]));
    if (const platform::Folder* folder = chain_.top(error)) removeStale(*folder, names, k + 1);
  }
  return true;
}

OutputStep FileSystemOutput::beginEntry(const EntryMeta& entry, const uint8_t* firstBytes,
                                        size_t firstLength) {
  abandonEntry();
  entry_ = entry;
  offset_ = 0;
  pendingHole_ = false;
  holesAllowed_ = false;
  stage_.clear();
  if (choices_.include && !choices_.include(entry.name, entry.folder)) {
    // Not asked for: read past, nothing made, nothing said.
    skipping_ = true;
    return OutputStep::Skip;
  }
  currentPath_ = packageFolder_;
  currentPath_.push_back(platform::kNativeSeparator);
  for (const char16_t c : entry.name) {
    currentPath_.push_back(platform::isSeparator(c) ? platform::kNativeSeparator : c);
  }
  if (platform::kMaxPathLength != 0 &&
      withoutTrailingSeparators(currentPath_).size() > platform::kMaxPathLength) {
    return skip({currentPath_, EntryProblem::PathTooLong, 0, {}});
  }

  std::vector<std::u16string> names;
  std::u16string name;
  for (const char16_t c : entry.name) {
    if (!platform::isSeparator(c)) {
      name.push_back(c);
    } else if (!name.empty()) {
      names.push_back(std::move(name));
      name.clear();
    }
  }
  if (!name.empty()) names.push_back(std::move(name));
  if (!entry.folder) {
    fileName_ = names.empty() ? std::u16string{} : std::move(names.back());
    if (!names.empty()) names.pop_back();
  }
  entryNames_ = names;
  SkippedEntry problem;
  if (!prepareFolder(names, problem)) return skip(problem);
  int error = 0;
  const platform::Folder* folder = chain_.top(error);
  if (!folder) return skip({currentPath_, EntryProblem::CreateFailed, error, {}});
  if (entry.folder) {
    if (hold_) {
      held_.push_back({names, {}, {}, currentPath_, entry.name, entry.times, entry.attributes});
      return OutputStep::Continue;
    }
    folder->setTimes(entry.times);
    folder->setAttributes(restorableAttributes(entry.attributes));
    return OutputStep::Continue;
  }

  bool newer = false;
  if (keepsExisting(*folder, newer)) return keep(newer);
  for (int attempt = 0; attempt < kTempNameAttempts && !file_; ++attempt) {
    tempName_ = temporaryName(packageId_, platform::processId(), ++tempCounter_);
    file_ = folder->createFile(tempName_);
    error = platform::lastError();
    if (!file_ && !platform::isAlreadyExists(error)) break;
  }
  if (!file_) {
    tempName_.clear();
    return skip({currentPath_, EntryProblem::CreateFailed, error, {}});
  }
  return write(firstBytes, firstLength);
}

OutputStep FileSystemOutput::write(const uint8_t* bytes, size_t size) {
  if (skipping_ || size == 0) return OutputStep::Continue;
  if (!writeSparse(bytes, size)) return stop(ExtractResult::OutputWriteFailed, platform::lastError());
  return OutputStep::Continue;
}

bool FileSystemOutput::writeSparse(const uint8_t* bytes, size_t size) {
  // Bytes gather until whole blocks can be told zero or not, whatever
  // lengths the extractor hands over.
  stage_.insert(stage_.end(), bytes, bytes + size);
  if (stage_.size() < kStageBytes) return true;
  return flushStage(false);
}

bool FileSystemOutput::flushStage(bool all) {
  const size_t whole = stage_.size() - stage_.size() % kHoleBlock;
  const size_t end = all ? stage_.size() : whole;
  const uint8_t* bytes = stage_.data();
  const uint64_t base = offset_;
  size_t dataStart = 0;
  const auto writeData = [&](size_t to) {
    if (to == dataStart) return true;
    if (pendingHole_) {
      if (!file_.seek(base + dataStart)) return false;
      pendingHole_ = false;
    }
    return file_.write(bytes + dataStart, to - dataStart);
  };
  for (size_t at = 0; at < whole; at += kHoleBlock) {
    if (!allZero(bytes + at, kHoleBlock)) continue;
    if (!writeData(at)) return false;
    if (!holesAllowed_) {
      // Where the volume cannot keep holes the skipped bytes are written
      // as zeros by the system: the same bytes either way.
      file_.allowHoles();
      holesAllowed_ = true;
    }
    pendingHole_ = true;
    dataStart = at + kHoleBlock;
  }
  if (!writeData(end)) return false;
  offset_ = base + end;
  stage_.erase(stage_.begin(), stage_.begin() + static_cast<std::ptrdiff_t>(end));
  return true;
}

OutputStep FileSystemOutput::endEntry() {
  if (skipping_ || entry_.folder) {
    skipping_ = false;
    return OutputStep::Continue;
  }
  if (!flushStage(true)) return stop(ExtractResult::OutputWriteFailed, platform::lastError());
  // A file that ends in a hole is given its whole length.
  if (pendingHole_) {
    if (!file_.setSize(offset_)) return stop(ExtractResult::OutputWriteFailed, platform::lastError());
    pendingHole_ = false;
  }
  // The times go on last, since every write moves the last-write time; the
  // attributes go on the open file, so that nothing is set by name.
  file_.setTimes(entry_.times);
  file_.setAttributes(restorableAttributes(entry_.attributes));
  file_.close();
  if (hold_) {
    held_.push_back({entryNames_, tempName_, fileName_, currentPath_, entry_.name, entry_.times,
                     entry_.attributes});
    tempName_.clear();
    return OutputStep::Continue;
  }
  int error = 0;
  const platform::Folder* folder = chain_.top(error);
  bool newer = false;
  if (folder && choices_.existing == ExistingFiles::Keep && keepsExisting(*folder, newer)) {
    // Made while this one was read: it stays.
    folder->remove(tempName_);
    tempName_.clear();
    kept_.push_back({currentPath_, false});
    return OutputStep::Continue;
  }
  if (!folder || !folder->rename(tempName_, fileName_)) {
    if (folder) error = platform::lastError();
    if (folder) folder->remove(tempName_);
    tempName_.clear();
    const OutputStep step = skip({currentPath_, EntryProblem::CreateFailed, error, {}});
    skipping_ = false;
    return step == OutputStep::Stop ? step : OutputStep::Continue;
  }
  tempName_.clear();
  return OutputStep::Continue;
}

}  // namespace pixcrate
