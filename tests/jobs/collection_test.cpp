/*
 * Tests how dropped paths become package entries through collectEntries and planPackage. Each test
 * builds a file tree in a TempDir and converts the dropped paths to UTF-16. The entries go into a
 * SealingWriter while a RecordingHost keeps the counter text and messages. The stored names are
 * then read back from the writer's entry records. The cases cover entry order, duplicate dropped
 * names, links, items that cannot be stored, trees that change between the counting walk and the
 * hand-over, cancellation, and the 65535-entry limit. Host counter callbacks change the tree or
 * request cancellation partway through a run.
 */
#include "jobs/collection.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "engine/package/package_writer.h"
#include "engine/sealed/sealing_writer.h"
#include "jobs/job_test_util.h"
#include "jobs/plan.h"
#include "platform/platform.h"

namespace pixcrate {
namespace {

namespace fs = std::filesystem;
using testing::patternBytes;
using testing::RecordingHost;
using testing::TempDir;
using testing::u16;
using testing::writeBytes;
using testing::writeText;

// The nothing-to-plan test checks for the folder "20110414090507123", which is these fields run
// together with zero-padding (04, 09) and three millisecond digits.
const platform::LocalTime kStamp{2011, 4, 14, 9, 5, 7, 123};

// Built by appending: gcc 12 at -O3 warns falsely about "x" + to_string(i).
std::string numbered(const char* prefix, int i) {
  std::string name = prefix;
  name += std::to_string(i);
  return name;
}

struct Collector {
  platform::FixedClock clock{kStamp, 1};
  Keystreams keys;
  // Constructed after keys and clock because members initialise in declaration order, and the
  // writer is built from both.
  SealingWriter writer{keys, clock};
  RecordingHost host;

  // Keeps the drop order, because the order of the dropped paths sets both entry order and which
  // paths are compared for duplicate names.
  CollectionResult run(const std::vector<fs::path>& dropped) {
    std::vector<std::u16string> paths;
    for (const fs::path& p : dropped) paths.push_back(u16(p));
    return collectEntries(paths, writer, host);
  }
  // Stored names of the filled slots, in slot order ('\' between folders).
  std::vector<std::u16string> names() const {
    std::vector<std::u16string> out;
    for (const EntryInfo& e : writer.entries()) {
      // A slot with an empty record was never filled, so it is skipped and only stored entries are
      // listed.
      if (e.record.empty()) continue;
      std::u16string name;
      for (size_t k = 0; k < e.nameLength; ++k) {
        // Name units are little-endian pairs starting at byte 2, so unit k sits at bytes 2+2k and
        // 3+2k; for k = 1 that means bytes 4 and 5.
        name.push_back(static_cast<char16_t>(e.record[2 + 2 * k] | (e.record[3 + 2 * k] << 8)));
      }
      out.push_back(name);
    }
    return out;
  }
};

TEST(Collection, OneFileIsOneEntryNamedByTheFile) {
  TempDir dir;
  writeText(dir / "notes.txt", "x");
  Collector c;
  const CollectionResult r = c.run({dir / "notes.txt"});
  EXPECT_EQ(r.entryTotal, 1);
  EXPECT_EQ(r.handedOver, 1);
  EXPECT_EQ(c.names(), std::vector<std::u16string>{u"notes.txt"});
  // The host's counter holds the last counter text shown, here the one entry handed over.
  EXPECT_EQ(c.host.counter, u"1");
}

TEST(Collection, EmptyFolderIsOneEntry) {
  TempDir dir;
  fs::create_directory(dir / "empty");
  Collector c;
  EXPECT_EQ(c.run({dir / "empty"}).entryTotal, 1);
  // A folder is stored with a trailing backslash even when it has nothing inside.
  EXPECT_EQ(c.names(), std::vector<std::u16string>{u"empty\\"});
}

TEST(Collection, ContentsComeBeforeTheirFolderInReverseListingOrder) {
  TempDir dir;
  const fs::path photos = dir / "photos";
  writeText(photos / "a.jpg", "a");
  writeText(photos / "z.jpg", "z");
  writeText(photos / "sub" / "b.jpg", "b");
  writeText(photos / ".hidden", "h");
  writeText(dir / "notes.txt", "n");

  // The walk follows the system's listing order, so the expectation is
  // built from that order: each item in reverse, a folder after its
  // contents, the dropped folder last, then the next dropped path.
  std::vector<std::u16string> expected;
  std::vector<platform::FolderItem> listing;
  // The expected order cannot be built without the listing, so the test stops here if the listing
  // fails.
  ASSERT_TRUE(platform::listFolder(u16(photos), listing));
  for (auto it = listing.rbegin(); it != listing.rend(); ++it) {
    // The subfolder expands in place: its file first, then the folder itself.
    if (it->name == u"sub") {
      expected.push_back(u"photos\\sub\\b.jpg");
      expected.push_back(u"photos\\sub\\");
    } else {
      // .hidden is expected like any other name, so entries starting with a dot are not skipped.
      expected.push_back(u"photos\\" + it->name);
    }
  }
  expected.push_back(u"photos\\");
  expected.push_back(u"notes.txt");

  Collector c;
  const CollectionResult r = c.run({photos, dir / "notes.txt"});
  EXPECT_EQ(r.entryTotal, 7);
  EXPECT_EQ(r.handedOver, 7);
  EXPECT_EQ(c.names(), expected);
  EXPECT_TRUE(c.host.messages.empty()) << platform::toUtf8(c.host.allText());
}

TEST(Collection, EachDroppedPathIsStoredUnderItsOwnName) {
  TempDir dir;
  writeText(dir / "ab" / "one.txt", "1");
  writeText(dir / "cdef" / "two.txt", "2");
  writeText(dir / "x" / "three.txt", "3");
  Collector c;
  c.run({dir / "ab" / "one.txt", dir / "cdef" / "two.txt", dir / "x" / "three.txt"});
  // Only the last component of each dropped path is stored; the folders above it never appear in
  // the name.
  EXPECT_EQ(c.names(), (std::vector<std::u16string>{u"one.txt", u"two.txt", u"three.txt"}));
}

TEST(Collection, TwoDroppedItemsOfOneNameAreRefusedBeforeAnythingIsRead) {
  TempDir dir;
  writeText(dir / "a" / "x.txt", "1");
  writeText(dir / "b" / "x.txt", "2");
  writeText(dir / "c" / "x.txt" / "inner.txt", "3");
  writeText(dir / "y.txt", "4");
  Collector c;
  const CollectionResult r =
      c.run({dir / "a" / "x.txt", dir / "y.txt", dir / "b" / "x.txt", dir / "c" / "x.txt"});
  // a/x.txt, b/x.txt and the folder c/x.txt all clash on "x.txt", so a folder and a file of the
  // same name count as duplicates.
  EXPECT_TRUE(r.duplicateNames);
  EXPECT_EQ(r.handedOver, 0);
  // Nothing was handed to the writer, not even the unique y.txt.
  EXPECT_EQ(c.writer.entryCount(), 0);
  ASSERT_EQ(c.host.messages.size(), 1u);
  const std::u16string& text = c.host.messages[0].text;
  // The single message names the full path of every clashing item.
  for (const char* folder : {"a", "b", "c"}) {
    EXPECT_NE(text.find(u16(dir / folder / "x.txt")), std::u16string::npos) << folder;
  }
  // A dropped path with no clash is kept out of the message.
  EXPECT_EQ(text.find(u16(dir / "y.txt")), std::u16string::npos);
}

// Uses the error_code overload so a failure returns false instead of throwing, letting the caller
// skip the test.
bool makeFolderLink(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::create_directory_symlink(target, link, ec);
  return !ec;
}

TEST(Collection, LinkToAFolderIsOneEntryAndNeverWalked) {
  TempDir dir;
  const fs::path root = dir / "root";
  writeText(root / "inner" / "file.txt", "f");
  // A link back to an ancestor would make a following walk endless.
  if (!makeFolderLink(root, root / "inner" / "loop") ||
      !makeFolderLink(root / "inner", dir / "shortcut")) {
    GTEST_SKIP() << "this system does not let the test create folder links";
  }
  Collector c;
  const CollectionResult r = c.run({root});
  // loop is stored with a folder's trailing backslash, but its target is not entered, so root is
  // listed only once.
  EXPECT_EQ(r.entryTotal, 4);  // root, inner, file.txt, loop
  std::vector<std::u16string> names = c.names();
  // Sorted because the walk follows the system's listing order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::u16string>{u"root\\", u"root\\inner\\",
                                                u"root\\inner\\file.txt", u"root\\inner\\loop\\"}));

  // A link the user drops (or names) is followed: they mean the folder.
  Collector dropped;
  // Three entries: shortcut\, file.txt and loop\. The dropped link is followed, but the loop link
  // inside it still is not.
  EXPECT_EQ(dropped.run({dir / "shortcut"}).entryTotal, 3);
  std::vector<std::u16string> viaLink = dropped.names();
  std::sort(viaLink.begin(), viaLink.end());
  EXPECT_EQ(viaLink, (std::vector<std::u16string>{u"shortcut\\", u"shortcut\\file.txt",
                                                  u"shortcut\\loop\\"}));
}

#ifndef _WIN32
// One kind of item that cannot be stored. label names the test instance, name is the item made
// under root, make creates it, and reason must appear in the error message.
struct LeftOutCase {
  const char* label;
  const char* name;
  std::function<void(const fs::path&)> make;
  const char16_t* reason;  // part of the message
};

// Lets gtest print the label in failure output instead of raw struct bytes.
std::ostream& operator<<(std::ostream& out, const LeftOutCase& c) { return out << c.label; }

const LeftOutCase kLeftOutCases[] = {
    {"pipe", "fifo", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
     u"not a regular file"},
    {"socket", "sock",
     [](const fs::path& p) {
       // Binding creates the socket file at the path, and that file stays after close.
       const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
       sockaddr_un address{};
       address.sun_family = AF_UNIX;
       const std::string path = p.string();
       // sun_path is a fixed array; the strict bound leaves room for the terminating zero that
       // address{} already supplies.
       ASSERT_LT(path.size(), sizeof address.sun_path) << "temporary path too long for a socket";
       std::copy(path.begin(), path.end(), address.sun_path);
       ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
       close(fd);
     },
     u"not a regular file"},
    {"dangling_link", "dangling",
     [](const fs::path& p) { fs::create_symlink(p.parent_path() / "missing", p); },
     u"a link that leads nowhere"},
    {"link_loop", "loop", [](const fs::path& p) { fs::create_symlink(p, p); },
     u"a link that leads nowhere"},
    {"backslash_in_a_name", "back\\slash", [](const fs::path& p) { writeText(p, "b"); },
     u"holds \"\\\""},
    {"backslash_in_a_folder_name", "sub\\dir",
     [](const fs::path& p) { writeText(p / "inner.txt", "i"); }, u"holds \"\\\""},
};

class LeftOut : public ::testing::TestWithParam<LeftOutCase> {};

// Inside a dropped folder and as a dropped item of its own, what cannot be
// stored is reported by name and left out; nothing else is lost.
TEST_P(LeftOut, IsReportedByNameAndNotStored) {
  const LeftOutCase& c = GetParam();
  TempDir dir;
  writeText(dir / "root" / "keep.txt", "k");
  c.make(dir / "root" / c.name);
  // Every case runs twice, with a fresh Collector each time, against the same tree.
  for (const bool dropItself : {false, true}) {
    SCOPED_TRACE(dropItself ? "dropped itself" : "inside a dropped folder");
    Collector collector;
    std::vector<fs::path> dropped{dir / "root"};
    // keep.txt is dropped beside the bad item, so the run still has one storable entry to compare.
    if (dropItself) dropped = {dir / "root" / "keep.txt", dir / "root" / c.name};
    const CollectionResult r = collector.run(dropped);
    EXPECT_EQ(r.leftOut, 1);
    ASSERT_EQ(collector.host.messages.size(), 1u);
    const JobMessage& message = collector.host.messages[0];
    EXPECT_EQ(message.kind, MessageKind::Error);
    EXPECT_NE(message.text.find(u16(dir / "root" / c.name)), std::u16string::npos)
        << platform::toUtf8(message.text);
    EXPECT_NE(message.text.find(c.reason), std::u16string::npos) << platform::toUtf8(message.text);
    const std::vector<std::u16string> names = collector.names();
    // Inside a folder the survivor comes first and the folder after it; dropped on its own,
    // keep.txt is stored under its bare name.
    EXPECT_EQ(names, dropItself ? std::vector<std::u16string>{u"keep.txt"}
                                : (std::vector<std::u16string>{u"root\\keep.txt", u"root\\"}));
  }
}

// Instance names come from the label, so a failing case reads as its label.
INSTANTIATE_TEST_SUITE_P(Table, LeftOut, ::testing::ValuesIn(kLeftOutCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Stored names begin with the dropped item's name, where "c:" would read
// as a drive; deeper down it is an ordinary name.
TEST(Collection, ADroppedItemNamedLikeADriveIsLeftOutDeeperOnesAreStored) {
  TempDir dir;
  writeText(dir / "c:notes.txt", "c");
  writeText(dir / "root" / "d:inner.txt", "d");
  Collector c;
  const CollectionResult r = c.run({dir / "c:notes.txt", dir / "root"});
  EXPECT_EQ(r.leftOut, 1);
  ASSERT_EQ(c.host.messages.size(), 1u);
  // The message is the full dropped path followed directly by the fixed " was left out: …"
  // wording.
  EXPECT_NE(c.host.messages[0].text.find(u16(dir / "c:notes.txt") + u" was left out: its name would read as a drive letter"),
            std::u16string::npos);
  // The deeper d:inner.txt is stored unchanged because it does not start the stored name.
  EXPECT_EQ(c.names(), (std::vector<std::u16string>{u"root\\d:inner.txt", u"root\\"}));
}

TEST(Collection, ADropOfNothingStorableIsNothingToPlan) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  platform::FixedClock clock{kStamp, 1};
  Keystreams keys;
  SealingWriter writer{keys, clock};
  RecordingHost host;
  PackagePlan plan;
  // The fifo is the only dropped item; once it is left out nothing remains to plan.
  EXPECT_EQ(planPackage({u16(dir / "fifo")}, PackOptions{}, writer, host, plan),
            PlanResult::NothingToPlan);
  EXPECT_EQ(host.messages.size(), 1u);
  // No output folder named after the clock stamp is created when there is nothing to plan.
  EXPECT_FALSE(fs::exists(dir / "20110414090507123"));
}
#endif

TEST(Collection, EntriesAddedBetweenTheWalksAreCountedAgainNotWrittenPastTheTable) {
  TempDir dir;
  writeText(dir / "first" / "a.txt", "a");
  writeText(dir / "second" / "b.txt", "b");
  Collector c;
  bool added = false;
  // The counter moves during the hand-over of the first dropped folder,
  // after the second one was counted.
  c.host.onCounter = [&](const std::u16string&) {
    // Writes the extra file only on the first counter update, so the tree changes exactly once.
    if (!added) writeText(dir / "second" / "late.txt", "late");
    added = true;
  };
  const CollectionResult r = c.run({dir / "first", dir / "second"});
  // Five, not four: first\a.txt, first\, second\b.txt, second\late.txt and second\, because second
  // is counted again instead of overflowing the entry table.
  EXPECT_EQ(r.entryTotal, 5);
  EXPECT_EQ(r.handedOver, 5);
  EXPECT_EQ(c.writer.entryCount(), 5);
  const std::vector<std::u16string> names = c.names();
  EXPECT_NE(std::find(names.begin(), names.end(), u"second\\late.txt"), names.end());
  EXPECT_TRUE(c.host.messages.empty()) << platform::toUtf8(c.host.allText());
}

TEST(Collection, TreeThatKeepsGrowingKeepsWhatFitsAndSaysSo) {
  TempDir dir;
  writeText(dir / "first" / "a.txt", "a");
  fs::create_directory(dir / "second");
  Collector c;
  int added = 0;
  c.host.onCounter = [&](const std::u16string&) {
    // Adds new0, new1, … on every counter update, so each walk finds more files than the one
    // before.
    writeText(dir / "second" / numbered("new", added++), "n");
  };
  const CollectionResult r = c.run({dir / "first", dir / "second"});
  // Whatever the final total is, every counted entry is handed over and no more.
  EXPECT_EQ(r.handedOver, r.entryTotal);
  EXPECT_EQ(c.writer.entryCount(), r.entryTotal);
  ASSERT_EQ(c.host.messages.size(), 1u);
  // The growth is reported with a single message.
  EXPECT_NE(c.host.messages[0].text.find(u"appeared while"), std::u16string::npos);
}

TEST(Collection, EntriesRemovedBetweenTheWalksLeaveNoSlotInThePackage) {
  TempDir dir;
  writeText(dir / "first" / "a.txt", "a");
  writeText(dir / "second" / "b.txt", "b");
  writeText(dir / "second" / "gone.txt", "g");
  Collector c;
  c.host.onCounter = [&](const std::u16string&) {
    std::error_code ec;
    // Removes gone.txt on every counter update; the error_code form keeps later calls from
    // throwing once the file is gone.
    fs::remove(dir / "second" / "gone.txt", ec);
  };
  const CollectionResult r = c.run({dir / "first", dir / "second"});
  // gone.txt was still there when counting, so it is in the total of five but not in the four
  // handed over.
  EXPECT_EQ(r.entryTotal, 5);
  EXPECT_EQ(r.handedOver, 4);
  ASSERT_TRUE(c.writer.beginPackage(64, 64, 64, 64, false, false, false, std::nullopt,
                                    u16(dir / "out"), u"p"));
  // Even after beginPackage, only four entries remain, so no empty slot is left for the removed
  // file.
  EXPECT_EQ(c.writer.entryCount(), 4);
}

TEST(Collection, CancelDuringHandOverReleasesTheWriter) {
  TempDir dir;
  for (int i = 0; i < 5; ++i) writeText(dir / "f" / numbered("x", i), "x");
  Collector c;
  c.host.onCounter = [&](const std::u16string& text) {
    // Cancellation is requested once the counter reads "2", so exactly two entries get handed
    // over.
    if (text == u"2") c.host.cancelRequested = true;
  };
  const CollectionResult r = c.run({dir / "f"});
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.handedOver, 2);
  // After cancelling, the writer holds no entries, even though two were handed over.
  EXPECT_EQ(c.writer.entryCount(), 0);
}

// Creates empty files f<from> to f<to - 1>; each temporary ofstream creates its file and closes it
// at the end of the statement.
void addEmptyFiles(const fs::path& folder, int from, int to) {
  fs::create_directories(folder);
  for (int i = from; i < to; ++i) std::ofstream(folder / numbered("f", i));
}

// One large fixture, made once: the dropped folder, 434 folders in it and
// 150 files in each are 65535 entries, the most one drop may hold; one file
// more is one too many. Small folders keep the fixture quick to make on
// systems that search a folder's whole listing for every new name.
TEST(CollectionLimit, SixtyFiveThousandFiveHundredThirtyFiveEntriesPassOneMoreDoesNot) {
  TempDir dir;
  const fs::path big = dir / "big";
  // 434 × 150 = 65100 files, plus 434 folders and the dropped folder, gives 65535.
  for (int k = 0; k < 434; ++k) addEmptyFiles(big / numbered("d", k), 0, 150);
  {
    platform::FixedClock clock{kStamp, 1};
    Keystreams keys;
    SealingWriter writer{keys, clock};
    RecordingHost host;
    PackagePlan plan;
    EXPECT_EQ(planPackage({u16(big)}, PackOptions{}, writer, host, plan), PlanResult::Planned);
    EXPECT_EQ(plan.collection.entryTotal, 65535);
    EXPECT_EQ(writer.entryCount(), 65535);
  }

  // Adds big\f0, making 65536.
  addEmptyFiles(big, 0, 1);
  writeText(dir / "small" / "s.txt", "s");
  platform::FixedClock clock{kStamp, 1};
  Keystreams keys;
  SealingWriter writer{keys, clock};
  RecordingHost host;
  PackagePlan plan;
  EXPECT_EQ(planPackage({u16(big), u16(dir / "small")}, PackOptions{}, writer, host, plan),
            PlanResult::TooManyEntries);
  // Counting stopped after the dropped folder that crossed the limit.
  EXPECT_EQ(plan.collection.entryTotal, 65536);
  // A refused plan leaves no entries in the writer.
  EXPECT_EQ(writer.entryCount(), 0);
  EXPECT_EQ(planResultText(PlanResult::TooManyEntries),
            u"Over 65535 files are dropped.\nPlease reduce files to drop.");
}

}  // namespace
}  // namespace pixcrate
