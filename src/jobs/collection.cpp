#include "jobs/collection.h"

#include "platform/platform.h"

namespace pixcrate {

namespace {

// When the trees keep gaining entries between the walks, counting again
// could go on for ever; after this many counts the last one stands.
constexpr int kCollectAttempts = 3;

bool walksInto(uint32_t attributes) {
  // An unreadable path reports all bits set, reparse point included: it is
  // visited once and not listed, which is all its listing could give.
  return (attributes & platform::kAttrDirectory) != 0 &&
         (attributes & platform::kAttrReparsePoint) == 0;
}

bool skippedName(const std::u16string& name) {
  return name.empty() || name == u"." || name == u"..";
}

void visit(PathList& list, const std::u16string& path, bool collect) {
  if (collect) list.paths.push_back(path);
  ++list.count;
}

void walk(PathList& list, const std::u16string& path, uint32_t attributes, bool collect,
          const std::atomic<bool>& cancelRequested) {
  if (cancelRequested.load()) return;
  visit(list, path, collect);
  if (!walksInto(attributes)) return;
  for (const platform::FolderItem& item : platform::listFolder(path)) {
    if (skippedName(item.name)) continue;
    if (cancelRequested.load()) return;
    const std::u16string child = platform::joinPath(path, item.name);
    if (walksInto(item.attributes)) {
      walk(list, child, item.attributes, collect, cancelRequested);
    } else {
      visit(list, child, collect);
    }
  }
}

void walkFrom(PathList& list, const std::u16string& folder, const std::u16string& name,
              bool collect, const std::atomic<bool>& cancelRequested) {
  const std::u16string path = name.empty() ? folder : platform::joinPath(folder, name);
  walk(list, path, platform::getAttributes(path), collect, cancelRequested);
}

JobMessage unreadableEntryMessage(const PackageWriter& writer, int index,
                                  const std::u16string& path) {
  JobMessage message;
  message.kind = MessageKind::Error;
  if (writer.entries()[static_cast<size_t>(index)].record.empty()) {
    // The writer drops such a slot when the package begins.
    message.text = path + u" was left out: its stored name would be empty or too long.";
  } else {
    message.text = u"Cannot open " + path + u"; it was stored as an empty file.";
  }
  return message;
}

}  // namespace

void appendJoinedPath(const std::u16string& name, PathList& list, const std::u16string& folder) {
  list.paths.push_back(name.empty() ? folder : platform::joinPath(folder, name));
  ++list.count;
}

void countTree(PathList& list, const std::u16string& folder, const std::u16string& name,
               const std::atomic<bool>& cancelRequested) {
  walkFrom(list, folder, name, false, cancelRequested);
}

void collectTree(PathList& list, const std::u16string& folder, const std::u16string& name,
                 const std::atomic<bool>& cancelRequested) {
  walkFrom(list, folder, name, true, cancelRequested);
}

CollectionResult collectEntries(const std::vector<std::u16string>& droppedPaths,
                                PackageWriter& writer, JobHost& host) {
  const std::atomic<bool>& cancel = host.cancelRequested;
  CollectionResult result;
  std::vector<JobMessage> notes;  // shown once the attempt that stands is known

  for (int attempt = 1;; ++attempt) {
    const bool lastAttempt = attempt == kCollectAttempts;
    result = CollectionResult{};
    notes.clear();

    // The limit is checked between dropped items only, so one large folder
    // is counted to its end; the total then says by how much it is over.
    for (const std::u16string& path : droppedPaths) {
      PathList list;
      countTree(list, path, {}, cancel);
      result.entryTotal += list.count;
      if (cancel.load() || result.entryTotal > kMaxEntries) break;
    }
    if (cancel.load()) {
      result.cancelled = true;
      return result;
    }
    if (result.entryTotal == 0 || result.entryTotal > kMaxEntries) return result;
    if (!writer.createEntryTable(static_cast<int>(result.entryTotal))) {
      result.tableFailed = true;
      return result;
    }

    const int64_t slots = result.entryTotal;
    size_t prefixLength = 0;
    bool grew = false;
    int64_t leftOut = 0;
    for (const std::u16string& path : droppedPaths) {
      if (prefixLength == 0) prefixLength = platform::nameOffset(path);
      PathList list;
      collectTree(list, path, {}, cancel);
      if (list.count > slots - result.handedOver && !lastAttempt) {
        grew = true;
        break;
      }
      for (size_t k = list.paths.size(); k-- > 0;) {
        if (cancel.load()) break;
        if (result.handedOver == slots) {
          leftOut += static_cast<int64_t>(k) + 1;
          break;
        }
        const int index = static_cast<int>(result.handedOver);
        if (!writer.addEntry(static_cast<int>(prefixLength), index, list.paths[k])) {
          notes.push_back(unreadableEntryMessage(writer, index, list.paths[k]));
        }
        ++result.handedOver;
        host.setCounterText(decimalText(result.handedOver));
      }
      if (cancel.load()) {
        writer.releaseWriter();
        result.cancelled = true;
        return result;
      }
    }
    if (grew) continue;

    if (leftOut > 0) {
      JobMessage message;
      message.kind = MessageKind::Error;
      message.text = decimalText(leftOut) +
                     u" files or folders appeared while the dropped items were being collected "
                     u"and were left out.";
      notes.push_back(message);
    }
    for (const JobMessage& note : notes) host.showMessage(note);
    return result;
  }
}

}  // namespace pixcrate
