// Collection: turns the dropped files and folders, and everything below
// each dropped folder, into the PackageWriter's entry table.
//
// Two walks over the same trees: the first counts (the count sizes the
// table and is held against the 65535-entry limit), the second collects the
// paths of one dropped item at a time and hands them to the writer in
// reverse, so that everything inside a folder comes before the folder and
// each dropped item comes last among its own entries.
//
// Every input is stored whole or reported by name with the reason: what
// cannot be stored (a path that cannot be read, a folder that cannot be
// listed, a pipe, socket or device, a link that leads nowhere, a name that
// holds the stored separator) is left out and reported as an error.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/package/package_writer.h"
#include "jobs/host.h"

namespace pixcrate {

struct CollectionResult {
  // Entries counted by the first walk; above kMaxEntries the walk stopped
  // after the dropped item that crossed the limit and no table was made.
  int64_t entryTotal = 0;
  int64_t handedOver = 0;  // slots filled, the value the counter ends at
  int64_t stored = 0;      // slots the writer filled
  int64_t leftOut = 0;     // inputs reported and not stored
  bool cancelled = false;
  bool tableFailed = false;     // the entry table could not be allocated
  bool duplicateNames = false;  // two dropped items would restore to one name
};

// Items a front end leaves out (its --exclude patterns): called with the
// item's path, its stored name so far (native separators) and whether it
// is a folder; true leaves it out, and everything below it, without a
// word. Dropped items are asked about too.
using CollectionFilter =
    std::function<bool(const std::u16string& path, const std::u16string& storedName, bool folder)>;

// Counts, creates the entry table (which stamps the package) and hands
// every entry to the writer. Two dropped items of the same name are refused
// before anything is read, with a message naming them. When the trees
// gained entries between the two walks, they are counted again, so a slot
// index never passes the table; if they keep growing, the last attempt
// keeps what fits and says what was left out. Everything left out is
// reported through the host. On cancel after the table exists, the writer
// is released.
CollectionResult collectEntries(const std::vector<std::u16string>& droppedPaths,
                                PackageWriter& writer, JobHost& host,
                                const CollectionFilter* filter = nullptr);

}  // namespace pixcrate
