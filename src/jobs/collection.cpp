#include "jobs/collection.h"

#include "engine/package/extractor.h"
#include "platform/platform.h"

namespace pixcrate {

namespace {

// The paths one walk produced. Counting only counts; collecting also keeps
// the paths and the reports of what was left out.
struct PathList {
  std::vector<std::u16string> paths;
  int64_t count = 0;
  std::vector<JobMessage> leftOut;
  // Items the front end leaves out, and where stored names begin.
  const CollectionFilter* filter = nullptr;
  size_t prefix = 0;
};

// Left out at the front end's asking: not walked, counted nor reported.
bool filteredOut(const PathList& list, const std::u16string& path, bool folder) {
  if (list.filter == nullptr || !*list.filter || path.size() < list.prefix) return false;
  return (*list.filter)(path, path.substr(list.prefix), folder);
}

// The walk below `path`: the path itself, then, when it is a folder, its
// items in the order the system lists them, each subfolder walked in turn
// before the next item. `path` itself is followed when it is a link (the
// user named it); folders met inside through a symbolic link or another
// reparse point are stored but never listed, since a link back to an
// ancestor would make the walk endless. A set cancel flag stops the walk at
// its next item.
void walkTree(PathList& list, const std::u16string& path, bool collect,
              const std::atomic<bool>& cancelRequested);

// Where the stored name of a dropped path begins: after its last separator
// ("/" only on POSIX, where "\" is an ordinary character of a name).
size_t droppedNameOffset(const std::u16string& path);

// When the trees keep gaining entries between the walks, counting again
// could go on for ever; after this many counts the last one stands.
constexpr int kCollectAttempts = 3;

bool skippedName(const std::u16string& name) {
  return name.empty() || name == u"." || name == u"..";
}

JobMessage leftOutMessage(const std::u16string& path, const std::u16string& why,
                          LeftOutReason detail, int error = 0) {
  JobMessage message;
  message.kind = MessageKind::Error;
  message.code = MessageCode::LeftOut;
  message.path = path;
  message.reason = why;
  message.detail = static_cast<int>(detail);
  message.systemError = error;
  message.text = path + u" was left out: " + why + u".";
  return message;
}

std::u16string systemReason(int error) { return platform::errorText(error); }

#ifndef _WIN32
// Stored names separate folders with "\", so a POSIX name holding one
// would come back as a folder path.
bool holdsStoredSeparator(const std::u16string& name) {
  return name.find(u'\\') != std::u16string::npos;
}
#else
bool holdsStoredSeparator(const std::u16string&) { return false; }
#endif

const char16_t* const kBackslashReason =
    u"its name holds \"\\\", which packages use between folders";

// Reports an item the walk does not store; false when it is stored.
bool leftOutKind(PathList& list, const std::u16string& path, platform::PathKind kind, int error,
                 bool collect) {
  std::u16string why;
  LeftOutReason detail = LeftOutReason::Unknown;
  switch (kind) {
    case platform::PathKind::File:
    case platform::PathKind::Folder: return false;
    case platform::PathKind::Unreadable:
      why = systemReason(error);
      detail = LeftOutReason::Unreadable;
      break;
    case platform::PathKind::Special:
      why = u"it is not a regular file (a pipe, socket or device)";
      detail = LeftOutReason::NotRegular;
      break;
    case platform::PathKind::BrokenLink:
      why = u"it is a link that leads nowhere (" + systemReason(error) + u")";
      detail = LeftOutReason::BrokenLink;
      break;
  }
  if (collect) list.leftOut.push_back(leftOutMessage(path, why, detail, error));
  return true;
}

void visit(PathList& list, const std::u16string& path, bool collect) {
  if (collect) list.paths.push_back(path);
  ++list.count;
}

JobMessage contentsLeftOutMessage(const std::u16string& path, const std::u16string& why,
                                  bool inPart, int error) {
  JobMessage message;
  message.kind = MessageKind::Error;
  message.code = MessageCode::LeftOut;
  message.path = path;
  message.reason = why;
  message.detail = static_cast<int>(error == platform::kLinkError ? LeftOutReason::FolderReplaced
                                                                  : LeftOutReason::FolderUnlisted);
  message.systemError = error;
  message.count = inPart ? 1 : 0;
  message.text = u"The contents of " + path + u" were left out" + (inPart ? u" in part" : u"") +
                 u": " + why + u".";
  return message;
}

std::u16string folderReason(int error) {
  return error == platform::kLinkError ? u"it was replaced by a link while it was read"
                                      : systemReason(error);
}

// One folder of the walk: its path, its items as listed, the next to visit.
struct WalkLevel {
  std::u16string path;
  std::vector<platform::FolderItem> items;
  size_t next = 0;
};

// Lists the folder at the top of `chain` into a new level.
WalkLevel listLevel(PathList& list, platform::FolderChain& chain, const std::u16string& path,
                    bool collect) {
  WalkLevel level{path, {}, 0};
  int error = 0;
  const platform::Folder* folder = chain.top(error);
  if (!folder || !folder->list(level.items)) {
    if (folder) error = platform::lastError();
    if (collect) {
      list.leftOut.push_back(
          contentsLeftOutMessage(path, folderReason(error), !level.items.empty(), error));
    }
  }
  return level;
}

// The walk below the folder `root` at `path`. Each subfolder is opened from
// the handle of its parent and never through a link, so a folder swapped for
// a link during the walk is not followed, and the depth of a tree is limited
// by nothing but memory: no path is handed to the system whole.
void walkFolder(PathList& list, platform::Folder root, const std::u16string& path, bool collect,
                const std::atomic<bool>& cancelRequested) {
  platform::FolderChain chain(std::move(root));
  std::vector<WalkLevel> levels;
  levels.push_back(listLevel(list, chain, path, collect));
  while (!levels.empty()) {
    if (cancelRequested.load()) return;
    WalkLevel& level = levels.back();
    if (level.next == level.items.size()) {
      levels.pop_back();
      chain.leave();
      continue;
    }
    const platform::FolderItem item = level.items[level.next++];
    if (skippedName(item.name)) continue;
    const std::u16string child = platform::joinPath(level.path, item.name);
    if (holdsStoredSeparator(item.name)) {
      if (collect) {
        list.leftOut.push_back(
            leftOutMessage(child, kBackslashReason, LeftOutReason::StoredSeparator));
      }
      continue;
    }
    if (filteredOut(list, child, item.kind == platform::PathKind::Folder)) continue;
    if (leftOutKind(list, child, item.kind, item.error, collect)) continue;
    visit(list, child, collect);
    const bool isLink = (item.attributes & platform::kAttrReparsePoint) != 0;
    if (item.kind != platform::PathKind::Folder || isLink) continue;
    platform::PathInfo info;
    int error = 0;
    if (!chain.enter(item.name, false, info, error)) {
      if (collect) {
        list.leftOut.push_back(contentsLeftOutMessage(child, folderReason(error), false, error));
      }
      continue;
    }
    levels.push_back(listLevel(list, chain, child, collect));
  }
}

bool sameStoredName(const std::u16string& a, const std::u16string& b) {
#ifdef _WIN32
  // Windows names differ by more than letter case to be two files.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto fold = [](char16_t c) {
      return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
    };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
#else
  return a == b;
#endif
}

// One message per clash, naming every dropped path of that name.
bool reportDuplicateNames(const std::vector<std::u16string>& droppedPaths, JobHost& host) {
  bool found = false;
  std::vector<bool> reported(droppedPaths.size(), false);
  for (size_t i = 0; i < droppedPaths.size(); ++i) {
    if (reported[i]) continue;
    const std::u16string name = droppedPaths[i].substr(droppedNameOffset(droppedPaths[i]));
    std::u16string paths = droppedPaths[i];
    bool clash = false;
    for (size_t j = i + 1; j < droppedPaths.size(); ++j) {
      if (!sameStoredName(name, droppedPaths[j].substr(droppedNameOffset(droppedPaths[j])))) {
        continue;
      }
      reported[j] = true;
      clash = true;
      paths += u" and " + droppedPaths[j];
    }
    if (!clash) continue;
    found = true;
    JobMessage message;
    message.kind = MessageKind::Error;
    message.code = MessageCode::DuplicateNames;
    message.path = paths;
    message.text = paths + u" would all be stored as " + name +
                   u" and overwrite each other when restored; nothing was packed.";
    host.showMessage(message);
  }
  return found;
}

JobMessage refusedEntryMessage(const PackageWriter& writer, EntryStatus status,
                               const std::u16string& path) {
  switch (status) {
    case EntryStatus::NameUnstorable:
      return leftOutMessage(path, u"its stored name would be empty or too long",
                            LeftOutReason::NameUnstorable);
    case EntryStatus::Special:
      return leftOutMessage(path, u"it is not a regular file (a pipe, socket or device)",
                            LeftOutReason::NotRegular);
    case EntryStatus::BrokenLink:
      return leftOutMessage(path,
                            u"it is a link that leads nowhere (" +
                                systemReason(writer.entryError()) + u")",
                            LeftOutReason::BrokenLink, writer.entryError());
    case EntryStatus::OutOfMemory:
      return leftOutMessage(path, u"out of memory", LeftOutReason::OutOfMemory);
    case EntryStatus::Unreadable:
    case EntryStatus::OpenFailed:
      return leftOutMessage(path, systemReason(writer.entryError()), LeftOutReason::Unreadable,
                            writer.entryError());
    case EntryStatus::Added:
    case EntryStatus::NoSuchSlot: break;
  }
  return leftOutMessage(path, u"it could not be added", LeftOutReason::Unknown);
}

size_t droppedNameOffset(const std::u16string& path) {
#ifdef _WIN32
  return platform::nameOffset(path);
#else
  const size_t slash = path.rfind(u'/');
  return slash == std::u16string::npos ? 0 : slash + 1;
#endif
}

void walkTree(PathList& list, const std::u16string& path, bool collect,
              const std::atomic<bool>& cancelRequested) {
  if (cancelRequested.load()) return;
  const std::u16string name = path.substr(droppedNameOffset(path));
  const platform::PathInfo info = platform::queryPath(path);
  list.prefix = droppedNameOffset(path);
  if (filteredOut(list, path, info.kind == platform::PathKind::Folder)) return;
  if (holdsStoredSeparator(name)) {
    if (collect) {
      list.leftOut.push_back(leftOutMessage(path, kBackslashReason, LeftOutReason::StoredSeparator));
    }
    return;
  }
  // A stored name begins with the dropped item's own name; a POSIX name
  // like "c:" would read as a drive there, which no restore accepts.
  if (!isSafeEntryName(name, NameRules::Portable)) {
    if (collect) {
      list.leftOut.push_back(leftOutMessage(path, u"its name would read as a drive letter",
                                            LeftOutReason::DriveName));
    }
    return;
  }
  if (leftOutKind(list, path, info.kind, info.error, collect)) return;
  visit(list, path, collect);
  if (info.kind != platform::PathKind::Folder) return;
  platform::Folder root = platform::Folder::open(path);
  if (!root) {
    if (collect) {
      const int error = platform::lastError();
      list.leftOut.push_back(contentsLeftOutMessage(path, systemReason(error), false, error));
    }
    return;
  }
  walkFolder(list, std::move(root), path, collect, cancelRequested);
}

// The first walk: counts every dropped tree. The limit is checked between
// dropped items only, so one large folder is counted to its end; the total
// then says by how much it is over.
void countEntries(const std::vector<std::u16string>& droppedPaths,
                  const std::atomic<bool>& cancel, const CollectionFilter* filter,
                  CollectionResult& result) {
  for (const std::u16string& path : droppedPaths) {
    PathList list;
    list.filter = filter;
    walkTree(list, path, false, cancel);
    result.entryTotal += list.count;
    if (cancel.load() || result.entryTotal > kMaxEntries) break;
  }
  result.cancelled = cancel.load();
}

JobMessage appearedMessage(int64_t appeared) {
  JobMessage message;
  message.kind = MessageKind::Error;
  message.code = MessageCode::EntriesAppeared;
  message.count = appeared;
  message.text = decimalText(appeared) +
                 u" files or folders appeared while the dropped items were being collected "
                 u"and were left out.";
  return message;
}

// The second walk of one attempt: collects each dropped tree and hands its
// entries to the writer in reverse. False when a tree gained entries and
// another attempt should count again.
class HandOver {
 public:
  HandOver(PackageWriter& writer, JobHost& host, CollectionResult& result,
           std::vector<JobMessage>& notes, const CollectionFilter* filter)
      : writer_(writer), host_(host), result_(result), notes_(notes), filter_(filter) {}

  bool run(const std::vector<std::u16string>& droppedPaths, bool lastAttempt) {
    const int64_t slots = result_.entryTotal;
    for (const std::u16string& path : droppedPaths) {
      PathList list;
      list.filter = filter_;
      walkTree(list, path, true, host_.cancelRequested);
      for (JobMessage& note : list.leftOut) notes_.push_back(std::move(note));
      result_.leftOut += static_cast<int64_t>(list.leftOut.size());
      if (list.count > slots - result_.handedOver && !lastAttempt) return false;
      // Each dropped item is stored under its own name, wherever it lies.
      handOverList(list, static_cast<int>(droppedNameOffset(path)), slots);
      if (host_.cancelRequested.load()) {
        result_.cancelled = true;
        return true;
      }
    }
    if (appeared_ > 0) {
      notes_.push_back(appearedMessage(appeared_));
      result_.leftOut += appeared_;
    }
    return true;
  }

 private:
  void handOverList(const PathList& list, int prefixLength, int64_t slots) {
    for (size_t k = list.paths.size(); k-- > 0;) {
      if (host_.cancelRequested.load()) return;
      if (result_.handedOver == slots) {
        appeared_ += static_cast<int64_t>(k) + 1;
        return;
      }
      const int index = static_cast<int>(result_.handedOver);
      const EntryStatus status = writer_.addEntry(prefixLength, index, list.paths[k]);
      if (status == EntryStatus::Added) {
        ++result_.stored;
      } else {
        notes_.push_back(refusedEntryMessage(writer_, status, list.paths[k]));
        ++result_.leftOut;
      }
      ++result_.handedOver;
      host_.setCounterText(decimalText(result_.handedOver));
    }
  }

  PackageWriter& writer_;
  JobHost& host_;
  CollectionResult& result_;
  std::vector<JobMessage>& notes_;
  const CollectionFilter* filter_;
  int64_t appeared_ = 0;
};

}  // namespace

CollectionResult collectEntries(const std::vector<std::u16string>& droppedPaths,
                                PackageWriter& writer, JobHost& host,
                                const CollectionFilter* filter) {
  CollectionResult result;
  if (reportDuplicateNames(droppedPaths, host)) {
    result.duplicateNames = true;
    return result;
  }
  std::vector<JobMessage> notes;  // shown once the attempt that stands is known
  for (int attempt = 1;; ++attempt) {
    result = CollectionResult{};
    notes.clear();
    countEntries(droppedPaths, host.cancelRequested, filter, result);
    if (result.cancelled || result.entryTotal > kMaxEntries) return result;
    if (result.entryTotal > 0 && !writer.createEntryTable(static_cast<int>(result.entryTotal))) {
      result.tableFailed = true;
      return result;
    }
    HandOver handOver(writer, host, result, notes, filter);
    if (!handOver.run(droppedPaths, attempt == kCollectAttempts)) continue;
    if (result.cancelled) {
      writer.releaseWriter();
      return result;
    }
    for (const JobMessage& note : notes) host.showMessage(note);
    return result;
  }
}

}  // namespace pixcrate
