// Collection: turns the dropped files and folders, and everything below
// each dropped folder, into the PackageWriter's entry table.
//
// Two walks over the same trees: the first counts (the count sizes the
// table and is held against the 65535-entry limit), the second collects the
// paths of one dropped item at a time and hands them to the writer in
// reverse, so that everything inside a folder comes before the folder and
// each dropped item comes last among its own entries.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/package_writer.h"
#include "jobs/host.h"

namespace pixcrate {

// The paths one walk produced. countTree only counts; collectTree fills.
struct PathList {
  std::vector<std::u16string> paths;
  int64_t count = 0;
};

// Appends folder + separator + name, or folder alone when name is empty.
void appendJoinedPath(const std::u16string& name, PathList& list, const std::u16string& folder);

// The walk below folder/name (folder alone when name is empty): the path
// itself, then, when it is a folder, its items in the order the system
// lists them, each subfolder walked in turn before the next item. Folders
// reached through a symbolic link or another reparse point are visited but
// never listed: a link back to an ancestor would make the walk endless.
// A set cancel flag stops the walk at its next item.
void countTree(PathList& list, const std::u16string& folder, const std::u16string& name,
               const std::atomic<bool>& cancelRequested);
void collectTree(PathList& list, const std::u16string& folder, const std::u16string& name,
                 const std::atomic<bool>& cancelRequested);

struct CollectionResult {
  // Entries counted by the first walk; above kMaxEntries the walk stopped
  // after the dropped item that crossed the limit and no table was made.
  int64_t entryTotal = 0;
  int64_t handedOver = 0;  // slots filled, the value the counter ends at
  bool cancelled = false;
  bool tableFailed = false;  // the entry table could not be allocated
};

// Counts, creates the entry table (which stamps the package) and hands
// every entry to the writer. When the trees gained entries between the two
// walks, they are counted again, so a slot index never passes the table;
// if they keep growing, the last attempt keeps what fits and says what was
// left out. Entries the writer could not read are reported through the
// host. On cancel after the table exists, the writer is released.
CollectionResult collectEntries(const std::vector<std::u16string>& droppedPaths,
                                PackageWriter& writer, JobHost& host);

}  // namespace pixcrate
