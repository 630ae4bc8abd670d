#include "engine/file_output.h"

#include <algorithm>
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

}  // namespace

FileSystemOutput::~FileSystemOutput() { abandonEntry(); }

void FileSystemOutput::beginPackage(const std::u16string& folder) {
  abandonEntry();
  packageFolder_ = folder;
  verifiedFolders_.clear();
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

void FileSystemOutput::abandonEntry() {
  // A file cut short is not left behind: its earlier copy, if any, stays.
  file_.close();
  if (!tempPath_.empty()) platform::removeFile(tempPath_);
  tempPath_.clear();
  skipping_ = false;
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

bool FileSystemOutput::prepareFolder(const std::u16string& folder, SkippedEntry& problem) {
  // The folders from the package folder down to `folder` are created or
  // checked once each, so an entry costs time in proportion to its own
  // path and not to its depth. A link among them is never followed: the
  // restore writes inside the package folder only.
  std::vector<size_t> ends;
  size_t end = folder.size();
  while (end > 0) {
    if (verifiedFolders_.count(folder.substr(0, end)) != 0) break;
    ends.push_back(end);
    if (end <= packageFolder_.size()) break;
    size_t separator = end - 1;
    while (separator > packageFolder_.size() && !platform::isSeparator(folder[separator])) {
      --separator;
    }
    end = separator;
  }
  for (size_t k = ends.size(); k-- > 0;) {
    const std::u16string prefix = folder.substr(0, ends[k]);
    platform::PathInfo info = platform::queryPath(prefix);
    if (info.kind == platform::PathKind::Unreadable) {
      // The destination is the user's choice: its missing folders are made
      // as they are named, links and all.
      if (ends[k] == packageFolder_.size()) {
        platform::makeDirectories(packageFolder_.substr(0, platform::nameOffset(packageFolder_)));
      }
      if (!platform::createDirectory(prefix)) {
        const int error = platform::lastError();
        // Another restore may have made it meanwhile.
        info = platform::queryPath(prefix);
        if (info.kind == platform::PathKind::Unreadable) {
          problem = {prefix, EntryProblem::CreateFailed, error, {}};
          return false;
        }
      } else {
        info = platform::queryPath(prefix);
      }
    }
    if (info.link) {
      problem = {prefix, EntryProblem::LinkInPath, 0, {}};
      return false;
    }
    if (info.kind != platform::PathKind::Folder) {
      problem = {prefix, EntryProblem::NotAFolder, 0, {}};
      return false;
    }
    verifiedFolders_.insert(prefix);
  }
  return true;
}

OutputStep FileSystemOutput::beginEntry(const EntryMeta& entry, const uint8_t* firstBytes,
                                        size_t firstLength) {
  abandonEntry();
  entry_ = entry;
  currentPath_ = packageFolder_;
  currentPath_.push_back(platform::kNativeSeparator);
  for (const char16_t c : entry.name) {
    currentPath_.push_back(platform::isSeparator(c) ? platform::kNativeSeparator : c);
  }

  const std::u16string target = withoutTrailingSeparators(currentPath_);
  const size_t parentEnd = platform::nameOffset(target);
  const auto depth = std::count_if(entry.name.begin(), entry.name.end() - (entry.folder ? 1 : 0),
                                   [](char16_t c) { return platform::isSeparator(c); });
  if (depth > kMaxEntryDepth) return skip({currentPath_, EntryProblem::TooDeep, 0, {}});
  SkippedEntry problem;
  if (!prepareFolder(entry.folder ? target : target.substr(0, parentEnd - 1), problem)) {
    return skip(problem);
  }
  if (entry.folder) {
    platform::setTimes(target, entry.times);
    platform::setAttributes(target, restorableAttributes(entry.attributes));
    return OutputStep::Continue;
  }

  const std::u16string folder = target.substr(0, parentEnd);
  int error = 0;
  for (int attempt = 0; attempt < kTempNameAttempts && !file_; ++attempt) {
    tempPath_ = folder + u".pixcrate-" + platform::fromUtf8(std::to_string(++tempCounter_)) + u".part";
    file_ = platform::File::createNew(tempPath_);
    error = platform::lastError();
    if (!file_ && !platform::isAlreadyExists(error)) break;
  }
  if (!file_) {
    tempPath_.clear();
    return skip({currentPath_, EntryProblem::CreateFailed, error, {}});
  }
  return write(firstBytes, firstLength);
}

OutputStep FileSystemOutput::write(const uint8_t* bytes, size_t size) {
  if (skipping_ || size == 0) return OutputStep::Continue;
  if (!file_.write(bytes, size)) return stop(ExtractResult::OutputWriteFailed, platform::lastError());
  return OutputStep::Continue;
}

OutputStep FileSystemOutput::endEntry() {
  if (skipping_ || entry_.folder) {
    skipping_ = false;
    return OutputStep::Continue;
  }
  // The times go on last, since every write moves the last-write time.
  file_.setTimes(entry_.times);
  file_.close();
  if (!platform::moveFile(tempPath_, currentPath_, true)) {
    const int error = platform::lastError();
    platform::removeFile(tempPath_);
    tempPath_.clear();
    const OutputStep step = skip({currentPath_, EntryProblem::CreateFailed, error, {}});
    skipping_ = false;
    return step == OutputStep::Stop ? step : OutputStep::Continue;
  }
  tempPath_.clear();
  platform::setAttributes(currentPath_, restorableAttributes(entry_.attributes));
  return OutputStep::Continue;
}

}  // namespace pixcrate
