// How the extractor refuses, stops and fails: passwords, hostile names and
// records, streams that run out, damaged pngs, output that cannot be
// written, and steps out of order. Restores that succeed are covered by the
// round trips.
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "engine/package/extractor.h"
#include "engine/package/package_scanner.h"
#include "engine/package/package_writer.h"
#include "package_fixtures.h"

namespace pixcrate::testing {
namespace {

// Restores the default file system behaviour when a test ends, however it
// ends.
class FaultGuard {
 public:
  // Installs the hooks for the whole platform layer, and the destructor clears them. Copying is
  // deleted so that no copy's destructor can clear hooks that another guard still relies on.
  explicit FaultGuard(platform::FaultHooks hooks) { platform::setFaultHooks(std::move(hooks)); }
  ~FaultGuard() { platform::clearFaultHooks(); }
  FaultGuard(const FaultGuard&) = delete;
  FaultGuard& operator=(const FaultGuard&) = delete;
};

// Only the entry count and password are set; every other header field keeps PieceHeader's
// defaults. The default empty password is what the "none stored" case and most other tests use.
PieceHeader headerFor(uint16_t entryCount, std::u16string password = u"") {
  PieceHeader h;
  h.entryCount = entryCount;
  h.password = std::move(password);
  return h;
}

// Each test gets a fresh temporary folder, its own keystreams, a scanner built on them and an
// extractor bound to both. Members are initialised in declaration order, so keys_ must stay above
// scanner_, and scanner_ above extractor_.
class ExtractorTest : public ::testing::Test {
 protected:
  // Pieces live in "in", so restored packages land in "in/<id>".
  std::u16string inputPath(const std::u16string& name) { return pathIn(dir_, u"in/" + name); }
  // Restores of crafted and packed packages are expected to land in the folder named kPackId below
  // "in", so most checks on output look here.
  std::u16string packageFolder() { return pathIn(dir_, u"in/" + kPackId); }

  // Writes a single-piece package holding `stream` and scans it.
  void scanCrafted(const PieceStream& stream, PngShape shape = {32, 32}) {
    // A failed ASSERT in this helper returns only from the helper. The test body still runs, and
    // its later expectations then fail as well.
    const std::u16string path = inputPath(u"piece.png");
    platform::makeDirectories(path);
    ASSERT_TRUE(writePiece(path, shape, stream.bytes()));
    ASSERT_TRUE(scanner_.scanDroppedPngs({path}));
    // A single piece must be enough for the scanner to call the package complete, because the
    // extractor refuses to step incomplete packages.
    ASSERT_TRUE(scanner_.package(0).complete());
  }

  // Packs `files` (name, content) from a source folder into "in" and scans
  // the pieces.
  Packed scanPacked(const std::vector<TreeEntry>& files, const PackOptions& options) {
    // EXPECT is used rather than ASSERT because this helper returns a value. A failed pack or scan
    // is recorded, but the Packed result is still handed back.
    std::vector<std::u16string> dropped;
    for (const TreeEntry& file : files) {
      const std::u16string path = pathIn(dir_, u"source/" + file.name);
      platform::makeDirectories(path);
      writeBytes(std::filesystem::path(path), file.content);
      dropped.push_back(path);
    }
    // options carries the png width and height, so a smaller image spreads the same content over
    // more pieces.
    const Packed packed = packItems(keys_, dropped, pathIn(dir_, u"in"), options);
    EXPECT_TRUE(packed.ok);
    EXPECT_TRUE(scanner_.scanDroppedPngs(packed.pieces));
    return packed;
  }

  // restorePackages runs over every scanned package, but only the first package's result is
  // returned; at(0) throws if none was restored. A small rows value forces many steps, so entries
  // get cut across step boundaries.
  ExtractResult restore(std::optional<std::u16string> password = std::nullopt, int rows = 4) {
    RestoreOptions options;
    options.rowsPerStep = rows;
    options.password = std::move(password);
    // at(0) both picks the first package and fails loudly if restorePackages returned an empty
    // list.
    return restorePackages(scanner_, extractor_, options).at(0);
  }

  TempDir dir_;
  Keystreams keys_;
  PackageScanner scanner_{keys_};
  Extractor extractor_{scanner_, keys_};
};

// ---- Passwords ------------------------------------------------------------------

struct PasswordCase {
  // The label becomes the gtest instance name through the name generator passed to
  // INSTANTIATE_TEST_SUITE_P.
  const char* label;
  // stored is the password written into the header; an empty stored password means none is
  // required.
  std::u16string stored;
  // given is the password offered at restore; nullopt means none is offered at all, which is a
  // different case from offering an empty string.
  std::optional<std::u16string> given;
  ExtractResult expected;
};

// Printing only the label keeps gtest's failure messages readable instead of dumping the u16string
// fields.
std::ostream& operator<<(std::ostream& out, const PasswordCase& c) { return out << c.label; }

class PasswordCheck : public ExtractorTest, public ::testing::WithParamInterface<PasswordCase> {};

// The entry sits in a subfolder, so a restore would have to create folders. Because the folder
// check is tied to the result, only PackageDone may leave the package folder behind: a refused
// password must be decided before anything is made.
TEST_P(PasswordCheck, DecidesBeforeAnythingIsCreated) {
  const PasswordCase& c = GetParam();
  scanCrafted(PieceStream(headerFor(1, c.stored)).file(u"sub\\f.txt", patternBytes(50, 1)));
  EXPECT_EQ(restore(c.given), c.expected);
  EXPECT_EQ(pathExists(packageFolder()), c.expected == ExtractResult::PackageDone);
}

// Any difference in case, length or prefix is refused. An empty stored password accepts whatever
// is given. The two-unit stored string begins with a NUL, so the comparison has to use the full
// length rather than stop at the first NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, PasswordCheck,
    ::testing::Values(
        PasswordCase{"right", u"secret", u"secret", ExtractResult::PackageDone},
        PasswordCase{"missing", u"secret", std::nullopt, ExtractResult::WrongPassword},
        PasswordCase{"empty", u"secret", u"", ExtractResult::WrongPassword},
        PasswordCase{"other_case", u"secret", u"Secret", ExtractResult::WrongPassword},
        PasswordCase{"prefix", u"secret", u"secre", ExtractResult::WrongPassword},
        PasswordCase{"longer", u"secret", u"secret ", ExtractResult::WrongPassword},
        PasswordCase{"empty_against_leading_nul", std::u16string(u"\0x", 2), u"",
                     ExtractResult::WrongPassword},
        PasswordCase{"none_stored_any_given", u"", u"whatever", ExtractResult::PackageDone}),
    [](const auto& info) { return std::string(info.param.label); });

// extractStep takes the package index, piece index, rows for this step and password. The first
// call fails the check, and the second, with the right password, is still refused.
TEST_F(ExtractorTest, AWrongPasswordStopsThePackageUntilReset) {
  scanCrafted(PieceStream(headerFor(1, u"pw")).file(u"f.txt", patternBytes(10, 1)));
  EXPECT_EQ(extractor_.extractStep(0, 0, 32, u"nope"), ExtractResult::WrongPassword);
  // The check runs only when a package starts; a stopped package must not
  // go on with the next step.
  EXPECT_EQ(extractor_.extractStep(0, 0, 32, u"pw"), ExtractResult::WrongPassword);
  EXPECT_FALSE(pathExists(packageFolder()));
  // After the reset the package starts again from the beginning, so the password is checked afresh
  // and the right one is now accepted.
  extractor_.resetExtractor();
  EXPECT_EQ(extractor_.extractStep(0, 0, 32, u"pw"), ExtractResult::PackageDone);
  EXPECT_EQ(readBytes(std::filesystem::path(pathIn(dir_, u"in/" + kPackId + u"/f.txt"))),
            patternBytes(10, 1));
}

// A header that promises zero entries finishes on its first one-row step, and no package folder is
// made when there is nothing to put in it.
TEST_F(ExtractorTest, APackageOfNoEntriesCreatesNothing) {
  scanCrafted(PieceStream(headerFor(0)));
  EXPECT_EQ(extractor_.extractStep(0, 0, 1, std::nullopt), ExtractResult::PackageDone);
  EXPECT_FALSE(pathExists(packageFolder()));
}

// ---- Entry names ---------------------------------------------------------------

struct NameCase {
  std::u16string name;
  // portable is the expected result under NameRules::Portable.
  bool portable;
  // windows is the expected result under NameRules::Windows, which refuses every name the portable
  // rules refuse and more besides.
  bool windows;
};

// narrow turns the u16 name into printable text for gtest's failure output.
std::ostream& operator<<(std::ostream& out, const NameCase& c) { return out << narrow(c.name); }

// Plain TestWithParam is enough here, because isSafeEntryName needs no files, scanner or
// extractor.
class EntryNameRules : public ::testing::TestWithParam<NameCase> {};

TEST_P(EntryNameRules, AcceptOnlyNamesInsideThePackageFolder) {
  EXPECT_EQ(isSafeEntryName(GetParam().name, NameRules::Portable), GetParam().portable);
  EXPECT_EQ(isSafeEntryName(GetParam().name, NameRules::Windows), GetParam().windows);
}

// Both rule sets refuse empty names, "." and ".." components, leading separators, drive prefixes
// such as "a:" or "C:", doubled separators and embedded NULs. Dots inside a component ("..a",
// "a..b") and trailing separators on folder entries pass. Windows rules also refuse any colon, the
// characters <>?*|" and tab, a trailing dot or space, and device names in any case, even with an
// extension or in a subfolder. "console" and "com10" pass because they are not device names.
INSTANTIATE_TEST_SUITE_P(
    Table, EntryNameRules,
    ::testing::Values(
        NameCase{u"a.txt", true, true}, NameCase{u"dir\\sub\\a.txt", true, true},
        NameCase{u"dir/sub/a.txt", true, true}, NameCase{u"dir\\", true, true},
        NameCase{u"dir/", true, true}, NameCase{u"\u65e5\u672c\\\U0001F600.txt", true, true},
        NameCase{u".hidden", true, true}, NameCase{u"..a", true, true},
        NameCase{u"a..b\\c", true, true}, NameCase{u"", false, false},
        NameCase{u"..", false, false}, NameCase{u"..\\x", false, false},
        NameCase{u"a/../../x", false, false}, NameCase{u"a\\..", false, false},
        NameCase{u".", false, false}, NameCase{u"a\\.\\b", false, false},
        NameCase{u"\\x", false, false}, NameCase{u"/x", false, false},
        NameCase{u"\\\\server\\share\\x", false, false}, NameCase{u"\\\\?\\C:\\x", false, false},
        NameCase{u"C:x", false, false}, NameCase{u"c:\\x", false, false},
        NameCase{u"a\\\\b", false, false}, NameCase{u"a\\\\", false, false},
        NameCase{u"\\", false, false}, NameCase{std::u16string(u"a\0b", 3), false, false},
        NameCase{u"a:b", false, false}, NameCase{u"file:stream", true, false},
        NameCase{u"a<b>", true, false},
        NameCase{u"what?", true, false}, NameCase{u"a*", true, false},
        NameCase{u"a|b", true, false}, NameCase{u"say \"hi\"", true, false},
        NameCase{u"tab\there", true, false}, NameCase{u"dot.", true, false},
        NameCase{u"space ", true, false}, NameCase{u"CON", true, false},
        NameCase{u"dir\\nul.txt", true, false}, NameCase{u"Com1", true, false},
        NameCase{u"lpt9.log", true, false}, NameCase{u"console", true, true},
        NameCase{u"com10", true, true}));

// The parameter is the raw name placed in a crafted record, including names that hold a NUL.
class UnsafeEntry : public ExtractorTest, public ::testing::WithParamInterface<std::u16string> {};

TEST_P(UnsafeEntry, StopsThePackageBeforeWritingIt) {
  const std::u16string& name = GetParam();
  // The bad record sits between two good ones. The first must be restored and the third never
  // reached, which shows the package stops at the bad name rather than skipping it.
  RecordFields evil;
  evil.name = name;
  evil.size = 5;
  evil.firstBytes = {'e', 'v', 'i', 'l', '!'};
  scanCrafted(PieceStream(headerFor(3))
                  .file(u"first.txt", patternBytes(40, 1))
                  .record(makeRecord(evil))
                  .file(u"never.txt", patternBytes(5, 2)));
  // With one row per step the stop comes mid-package. currentPath then returns the offending name
  // exactly as stored, NUL included.
  EXPECT_EQ(restore(std::nullopt, 1), ExtractResult::UnsafeEntryName);
  EXPECT_EQ(extractor_.currentPath(), name);

  // Only the entry before it was restored, and nothing appeared elsewhere.
  std::vector<std::u16string> names;
  // readTree walks all of dir_, so anything written above or beside the package folder would show
  // up in this list.
  for (const TreeEntry& e : readTree(pathIn(dir_))) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"in/", u"in/" + kPackId + u"/",
                                                u"in/" + kPackId + u"/first.txt", u"in/piece.png"}));
  EXPECT_EQ(readBytes(std::filesystem::path(pathIn(dir_, u"in/" + kPackId + u"/first.txt"))),
            patternBytes(40, 1));
}

// Each one is built to escape or confuse the package folder: parent steps with either separator,
// rooted, network and drive-relative paths, a doubled separator, ".", an empty name, and a name of
// five units so the embedded NUL is kept.
INSTANTIATE_TEST_SUITE_P(Names, UnsafeEntry,
                         ::testing::Values(u"..\\evil", u"../evil", u"sub\\..\\..\\evil",
                                           u"\\evil", u"/evil", u"\\\\server\\share\\evil",
                                           u"C:evil", u"sub\\\\evil", u".", u"",
                                           std::u16string(u"ev\0il", 5)));

// ---- Records and streams -------------------------------------------------------

class BadRecordLength : public ExtractorTest, public ::testing::WithParamInterface<uint16_t> {};

// Only the name and the length field of the second record are set. The first entry is restored
// before the bad record is met, and it stays in place after the package stops.
TEST_P(BadRecordLength, StopsThePackage) {
  RecordFields fields;
  fields.name = u"a";
  fields.length = GetParam();
  scanCrafted(PieceStream(headerFor(2)).file(u"ok.bin", patternBytes(3, 1)).record(makeRecord(fields)));
  EXPECT_EQ(restore(), ExtractResult::BadRecord);
  EXPECT_TRUE(pathExists(pathIn(dir_, u"in/" + kPackId + u"/ok.bin")));
}

// Each of these record lengths is refused, including zero and the largest a uint16_t can hold.
INSTANTIATE_TEST_SUITE_P(Lengths, BadRecordLength,
                         ::testing::Values(uint16_t{0}, uint16_t{2}, uint16_t{69}, uint16_t{71},
                                           uint16_t{65535}));

TEST_F(ExtractorTest, EntriesMissingAtTheEndOfTheLastPieceStopTheStep) {
  // Three entries promised, one stored: the rest of the png is zeros,
  // which descramble to records that make no sense or no progress.
  const PngShape shape{4, 40};
  // The png is 4 pixels wide and 40 rows tall. Only the folder entry is stored, so the remaining
  // two entries come from the zeroed rest of the image.
  scanCrafted(PieceStream(headerFor(3)).folder(u"only\\"), shape);
  int steps = 0;
  ExtractResult result = ExtractResult::Continue;
  // The loop is capped at height + 1 calls, so an extractor that keeps answering Continue fails
  // EXPECT_LE instead of hanging the test. Any result other than Continue is accepted.
  while (result == ExtractResult::Continue && steps <= static_cast<int>(shape.height)) {
    result = extractor_.extractStep(0, 0, 1, std::nullopt);
    ++steps;
  }
  EXPECT_NE(result, ExtractResult::Continue);
  EXPECT_LE(steps, static_cast<int>(shape.height));
  // The one real entry, a folder, was still made before the step stopped.
  EXPECT_TRUE(isFolder(pathIn(dir_, u"in/" + kPackId + u"/only")));
}

TEST_F(ExtractorTest, AStreamThatRunsOutIsAnOverrun) {
  // A size near 2^64 must neither wrap nor loop; the cut file is not kept.
  RecordFields fields;
  fields.name = u"huge.bin";
  // A size of all ones cannot be met by any stream. firstBytes fills its 32 bytes and 500 more
  // bytes follow, and then the 10x10 image runs out.
  fields.size = ~uint64_t{0};
  fields.firstBytes = patternBytes(32, 1);
  PieceStream stream(headerFor(1));
  stream.record(makeRecord(fields)).content(patternBytes(500, 2));
  scanCrafted(stream, {10, 10});
  EXPECT_EQ(restore(std::nullopt, 3), ExtractResult::StreamOverrun);
  // The package folder must be empty: the partly written huge.bin is removed once the stream runs
  // out.
  EXPECT_EQ(namesIn(packageFolder()), std::vector<std::u16string>{});
}

TEST_F(ExtractorTest, AFileEndingWithTheSliceIsClosedInThatStep) {
  // 30-byte rows, 4 rows a step: header 20 + record 72 + content 28 = 120.
  const std::vector<uint8_t> content = patternBytes(60, 1);
  RecordFields fields;
  fields.name = u"f";
  fields.size = content.size();
  // The record carries the first 32 content bytes itself; the remaining 28 follow as raw content,
  // which gives the 28 in the sum above.
  fields.firstBytes.assign(content.begin(), content.begin() + 32);
  fields.lastWrite = fileTime(2001, 2, 3, 4, 5, 6);
  scanCrafted(PieceStream(headerFor(2))
                  .record(makeRecord(fields))
                  .content(std::vector<uint8_t>(content.begin() + 32, content.end()))
                  .folder(u"later\\"),
              {10, 10});
  // One step of 4 rows ends exactly on the file's last byte. The file must already be closed,
  // complete and stamped with its time, not left for the next step.
  ASSERT_EQ(extractor_.extractStep(0, 0, 4, std::nullopt), ExtractResult::Continue);
  EXPECT_EQ(extractor_.entriesDone(), 1);
  const std::u16string path = pathIn(dir_, u"in/" + kPackId + u"/f");
  EXPECT_EQ(readBytes(std::filesystem::path(path)), content);
  platform::FileTimes times;
  ASSERT_TRUE(platform::getTimes(path, times));
  EXPECT_EQ(times.lastWrite, fields.lastWrite);
}

TEST_F(ExtractorTest, NamesWithForwardSlashesRestoreAsTheirFolders) {
  // The folder entry "dir/" comes after the file inside it. The file's parent must therefore be
  // made when the file is restored, and the later folder entry must still succeed on the existing
  // folder.
  scanCrafted(PieceStream(headerFor(2)).file(u"dir/in.txt", patternBytes(3, 1)).folder(u"dir/"));
  EXPECT_EQ(restore(), ExtractResult::PackageDone);
  EXPECT_TRUE(isFolder(pathIn(dir_, u"in/" + kPackId + u"/dir")));
  EXPECT_EQ(readBytes(std::filesystem::path(pathIn(dir_, u"in/" + kPackId + u"/dir/in.txt"))),
            patternBytes(3, 1));
}

// ---- Damaged pngs ---------------------------------------------------------------

struct DamageCase {
  const char* label;
  // Changes the piece at `path` after the scan.
  std::function<void(const std::u16string& path)> damage;
  ExtractResult expected;
};

std::ostream& operator<<(std::ostream& out, const DamageCase& c) { return out << c.label; }

// Keeps the leading fraction of the file's bytes; for example 0.6 of a 1000-byte file keeps the
// first 600 and drops the rest.
void cutTo(const std::u16string& path, double fraction) {
  std::vector<uint8_t> bytes = readBytes(std::filesystem::path(path));
  bytes.resize(static_cast<size_t>(static_cast<double>(bytes.size()) * fraction));
  writeBytes(std::filesystem::path(path), bytes);
}

class DamagedPiece : public ExtractorTest, public ::testing::WithParamInterface<DamageCase> {};

// With 128x128 pieces, 40000 bytes fit in one piece, which is asserted. The test then checks that
// the piece can be deleted, which on Windows shows the extractor closed the png after failing.
TEST_P(DamagedPiece, EndsThePackageAndReleasesThePng) {
  PackOptions options;
  options.width = 128;
  options.height = 128;
  const Packed packed = scanPacked({{u"big.bin", patternBytes(40000, 7), 0}}, options);
  ASSERT_EQ(packed.pieces.size(), 1u);
  GetParam().damage(packed.pieces[0]);

  RestoreOptions whole;
  whole.wholePng = true;
  // wholePng is set in the restore options for every damage case.
  EXPECT_EQ(restorePackages(scanner_, extractor_, whole).at(0), GetParam().expected);
  // Windows would refuse while the png were still open.
  if (pathExists(packed.pieces[0])) {
    EXPECT_TRUE(platform::removeFile(packed.pieces[0]));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedPiece,
    ::testing::Values(
        DamageCase{"truncated", [](const std::u16string& p) { cutTo(p, 0.6); },
                   ExtractResult::PngReaderFailed},
        DamageCase{"corrupt_image_data",
                   [](const std::u16string& p) {
                     std::vector<uint8_t> bytes = readBytes(std::filesystem::path(p));
                     // Changing one byte three quarters of the way into the file must be caught by
                     // the reader and reported as PngReaderFailed, rather than passed on as wrong
                     // output.
                     bytes[bytes.size() * 3 / 4] ^= 0x55;
                     writeBytes(std::filesystem::path(p), bytes);
                   },
                   ExtractResult::PngReaderFailed},
        DamageCase{"replaced_by_another_size",
                   [](const std::u16string& p) {
                     // The replacement is a valid png of 128x64, not the 128x128 that was scanned,
                     // so the size change has to be caught when the png is read.
                     writeBytes(std::filesystem::path(p), encodePng({128, 64}, {}));
                   },
                   ExtractResult::PngReaderFailed},
        DamageCase{"removed", [](const std::u16string& p) { platform::removeFile(p); },
                   ExtractResult::PngOpenFailed}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- Checking to the end ---------------------------------------------------------

struct CheckCase {
  // The label names the instance.
  const char* label;
  std::vector<uint8_t> tail;  // raw stream bytes after the last entry
  // expected is PackageDone for a clean tail and TrailingData otherwise.
  ExtractResult expected;
};

std::ostream& operator<<(std::ostream& out, const CheckCase& c) { return out << c.label; }

class CheckToTheEnd : public ExtractorTest, public ::testing::WithParamInterface<CheckCase> {};

// A check reads past the last entry: the rest must be the zeros the writer
// leaves, and nothing is written anywhere.
TEST_P(CheckToTheEnd, ReadsEveryRowAndWritesNothing) {
  // The crafted stream is built by hand here, unlike scanCrafted, because tail bytes have to be
  // appended to the stream before it is written into the png.
  const CheckCase& c = GetParam();
  PieceStream stream(headerFor(2));
  stream.file(u"a.bin", patternBytes(100, 1)).folder(u"sub\\");
  std::vector<uint8_t> bytes = stream.bytes();
  bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
  const std::u16string path = inputPath(u"piece.png");
  platform::makeDirectories(path);
  ASSERT_TRUE(writePiece(path, {32, 32}, bytes));
  ASSERT_TRUE(scanner_.scanDroppedPngs({path}));
  // DiscardOutput takes every write, and setReadToEnd makes the extractor read every row, not stop
  // after the last entry.
  DiscardOutput output;
  extractor_.setOutput(&output);
  extractor_.setReadToEnd(true);
  ExtractResult result = ExtractResult::Continue;
  int steps = 0;
  // Each step reads 4 of the 32 rows, so a package that reads to the end needs exactly 8 steps.
  // The loop stops early on any other result.
  for (uint32_t row = 0; row < 32 && result == ExtractResult::Continue; row += 4, ++steps) {
    result = extractor_.extractStep(0, 0, 4, std::nullopt);
  }
  EXPECT_EQ(result, c.expected);
  if (c.expected == ExtractResult::PackageDone) {
    EXPECT_EQ(steps, 8);  // all 32 rows, though the entries end in the first four
  }
  // Only the piece remains in "in": a check makes no package folder and no files.
  EXPECT_EQ(namesIn(pathIn(dir_, u"in")), std::vector<std::u16string>{u"piece.png"});
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckToTheEnd,
    ::testing::Values(CheckCase{"zeros_after_the_last_entry", {}, ExtractResult::PackageDone},
                      CheckCase{"a_byte_after_the_last_entry", {0, 0, 7}, ExtractResult::TrailingData}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- Times and depth ----------------------------------------------------------------

TEST_F(ExtractorTest, AStoredTimeOfZeroLeavesTheFilesTimeAlone) {
  // unknown's lastWrite is left at its default, unlike known's.
  RecordFields unknown;
  unknown.name = u"unknown.txt";
  unknown.size = 3;
  unknown.firstBytes = {'a', 'b', 'c'};
  // known is a copy of unknown, so the two records differ only in name and last-write time.
  RecordFields known = unknown;
  known.name = u"known.txt";
  known.lastWrite = fileTime(2001, 2, 3, 4, 5, 6);
  scanCrafted(PieceStream(headerFor(2)).record(makeRecord(unknown)).record(makeRecord(known)));
  EXPECT_EQ(restore(), ExtractResult::PackageDone);
  platform::FileTimes times;
  ASSERT_TRUE(platform::getTimes(packageFolder() + u"/unknown.txt", times));
  // Written just now, not stamped 1601-01-01.
  EXPECT_GT(times.lastWrite, fileTime(2020, 1, 1, 0, 0, 0));
  EXPECT_GT(times.lastAccess, fileTime(2020, 1, 1, 0, 0, 0));
  ASSERT_TRUE(platform::getTimes(packageFolder() + u"/known.txt", times));
  EXPECT_EQ(times.lastWrite, fileTime(2001, 2, 3, 4, 5, 6));
}

// The label names the instance.
struct DepthCase {
  const char* label;
  // depth is the number of "a" folders above f.txt.
  int depth;
};

std::ostream& operator<<(std::ostream& out, const DepthCase& c) { return out << c.label; }

class EntryDepth : public ExtractorTest, public ::testing::WithParamInterface<DepthCase> {};

// Folders are made and opened relative to their parents, so depth costs no
// more than the folders themselves: an entry as deep as a stored name can
// reach is restored whole, or, where the system cannot reach so long a
// path (Windows), reported by name, and the package goes on either way.
TEST_P(EntryDepth, DeepEntriesAreRestoredWhereTheSystemCanReachThem) {
  // The deep entry is followed by a shallow one to show the package carries on after a deep entry,
  // whether that entry was restored or skipped.
  const DepthCase& c = GetParam();
  RecordFields deep;
  for (int k = 0; k < c.depth; ++k) deep.name += u"a\\";
  deep.name += u"f.txt";
  deep.size = 1;
  deep.firstBytes = {'x'};
  RecordFields shallow;
  shallow.name = u"next.txt";
  shallow.size = 1;
  shallow.firstBytes = {'y'};
  const std::u16string deepPath = packageFolder() + u"/" + deep.name;
  // A kMaxPathLength of 0 means the platform sets no limit. Otherwise the whole path, counted in
  // u16 units from the package folder down, must fit within the limit.
  const bool reachable =
      platform::kMaxPathLength == 0 || deepPath.size() <= platform::kMaxPathLength;
  scanCrafted(PieceStream(headerFor(2)).record(makeRecord(deep)).record(makeRecord(shallow)),
              {400, 400});
  std::vector<SkippedEntry> skipped;
  ExtractResult result = ExtractResult::Continue;
  // Steps of 50 rows cover the 400-row piece in at most 8 calls. takeSkippedEntries hands over the
  // entries skipped so far, so they are gathered after every step.
  for (uint32_t row = 0; row < 400 && result == ExtractResult::Continue; row += 50) {
    result = extractor_.extractStep(0, 0, 50, std::nullopt);
    for (SkippedEntry& entry : extractor_.takeSkippedEntries()) skipped.push_back(entry);
  }
  EXPECT_EQ(result, ExtractResult::PackageDone);
  if (reachable) {
    EXPECT_TRUE(skipped.empty());
    // Read back one folder at a time: the whole path may be longer than
    // the system takes in one call.
    platform::Folder folder = platform::Folder::open(packageFolder());
    // Opening stops as soon as a child cannot be opened, and the ASSERT on valid() then reports
    // it.
    for (int k = 0; k < c.depth && folder; ++k) folder = folder.openChild(u"a");
    ASSERT_TRUE(folder.valid());
    platform::File file = folder.openFile(u"f.txt", false);
    ASSERT_TRUE(file.valid());
    char byte = 0;
    EXPECT_EQ(file.read(&byte, 1), 1u);
    EXPECT_EQ(byte, 'x');
  } else {
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].problem, EntryProblem::PathTooLong);
    EXPECT_FALSE(isFolder(packageFolder() + u"/a"));  // nothing made for it
  }
  // The shallow entry after the deep one is restored in every case.
  EXPECT_EQ(readBytes(std::filesystem::path(packageFolder() + u"/next.txt")),
            (std::vector<uint8_t>{'y'}));
  // The deep tree is removed here through handles before TempDir's own cleanup runs.
  removeTreeByHandles(packageFolder() + u"/a");
}

INSTANTIATE_TEST_SUITE_P(
    Table, EntryDepth,
    ::testing::Values(DepthCase{"a_hundred_folders", 100},
                      // 300 characters of "a\\" below the package folder: past the
                      // 260 that Windows paths were once limited to.
                      DepthCase{"past_the_old_windows_limit", 150},
#ifndef _WIN32
                      // Wine, which runs the Windows tests, reaches no file system path
                      // past 4,096 bytes, so this depth is held on POSIX systems only.
                      DepthCase{"five_thousand_folders", 5000},
#endif
                      // "a\\" 16,360 times and "f.txt": the longest name a record holds.
                      DepthCase{"as_deep_as_a_name_can_hold",
                                static_cast<int>((kMaxNameLength - 5) / 2)}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- Output that cannot be written, and what was there before ---------------------

TEST_F(ExtractorTest, AReadOnlyFileFromAnEarlierRestoreIsReplaced) {
  // The source file is made read-only before packing, so the package records that attribute.
  const std::u16string source = pathIn(dir_, u"source/locked.txt");
  platform::makeDirectories(source);
  writeBytes(std::filesystem::path(source), patternBytes(20, 1));
  platform::setAttributes(source, platform::kAttrReadOnly);
  const Packed packed = packItems(keys_, {source}, pathIn(dir_, u"in"), PackOptions{});
  ASSERT_TRUE(scanner_.scanDroppedPngs(packed.pieces));

  EXPECT_EQ(restore(), ExtractResult::PackageDone);
  const std::u16string restored = pathIn(dir_, u"in/" + kPackId + u"/locked.txt");
  // The first restore gives the restored file the read-only attribute again.
  EXPECT_TRUE(platform::getAttributes(restored) & platform::kAttrReadOnly);
  writeBytes(std::filesystem::path(restored + u".other"), {1});  // a neighbour stays
  // The same pieces are scanned again for a second restore into the same package folder, where the
  // read-only copy now stands.
  ASSERT_TRUE(scanner_.scanDroppedPngs(packed.pieces));
  EXPECT_EQ(restore(), ExtractResult::PackageDone);
  // The second restore writes over the read-only copy, sets the attribute again, and leaves the
  // neighbour where it was.
  EXPECT_EQ(readBytes(std::filesystem::path(restored)), patternBytes(20, 1));
  EXPECT_TRUE(platform::getAttributes(restored) & platform::kAttrReadOnly);
  EXPECT_EQ(namesIn(packageFolder()),
            (std::vector<std::u16string>{u"locked.txt", u"locked.txt.other"}));
}

TEST_F(ExtractorTest, AnEntryThatCannotBeCreatedIsSkippedAndTheRestRestored) {
  // 16x16 pieces spread the three files over several pieces, so the steps below walk each piece in
  // turn.
  PackOptions options;
  options.width = 16;
  options.height = 16;
  scanPacked({{u"a.bin", patternBytes(300, 1), 0},
              {u"b.bin", patternBytes(300, 2), 0},
              {u"c.txt", patternBytes(10, 3), 0}},
             options);
  // A folder takes a.bin's place, and c.txt's.
  platform::makeDirectories(pathIn(dir_, u"in/" + kPackId + u"/a.bin/"));
  platform::makeDirectories(pathIn(dir_, u"in/" + kPackId + u"/c.txt/"));
  std::vector<SkippedEntry> skipped;
  // The destination is asserted before stepping, since every entry here is restored into it.
  ASSERT_TRUE(scanner_.destination());
  ExtractResult result = ExtractResult::Continue;
  const PackageInfo& package = scanner_.package(0);
  // Pieces are stepped in order, 2 rows at a time, up to each piece's own height, and stepping
  // stops at the first result other than Continue.
  for (int piece = 0; piece < package.pieceCount && result == ExtractResult::Continue; ++piece) {
    for (uint32_t row = 0; row < package.pieces[static_cast<size_t>(piece)]->height &&
                           result == ExtractResult::Continue;
         row += 2) {
      result = extractor_.extractStep(0, piece, 2, std::nullopt);
      for (SkippedEntry& entry : extractor_.takeSkippedEntries()) skipped.push_back(entry);
    }
  }
  EXPECT_EQ(result, ExtractResult::PackageDone);
  // Both blocked entries are reported as CreateFailed with a nonzero error, and the package still
  // finishes with b.bin restored.
  ASSERT_EQ(skipped.size(), 2u);
  for (const SkippedEntry& entry : skipped) {
    EXPECT_EQ(entry.problem, EntryProblem::CreateFailed);
    EXPECT_NE(entry.error, 0);
  }
  EXPECT_EQ(skipped[0].path, pathIn(dir_, u"in/" + kPackId + u"/a.bin"));
  EXPECT_EQ(readBytes(std::filesystem::path(pathIn(dir_, u"in/" + kPackId + u"/b.bin"))),
            patternBytes(300, 2));
  EXPECT_TRUE(isFolder(pathIn(dir_, u"in/" + kPackId + u"/a.bin")));
  // The blocking folders are left as they were, and no other file is added beside them.
  EXPECT_EQ(namesIn(packageFolder()),
            (std::vector<std::u16string>{u"a.bin", u"b.bin", u"c.txt"}));
}

TEST_F(ExtractorTest, AFailedPackageDoesNotDisturbTheNext) {
  const std::u16string fileA = pathIn(dir_, u"source/a.bin");
  const std::u16string fileB = pathIn(dir_, u"source/b.bin");
  platform::makeDirectories(fileA);
  writeBytes(std::filesystem::path(fileA), patternBytes(300, 1));
  writeBytes(std::filesystem::path(fileB), patternBytes(300, 2));
  // 4x4 pieces make package A span more than two pieces. The two packs get different times and
  // output folders, and the scan must find two packages.
  PackOptions small;
  small.width = 4;
  small.height = 4;
  small.time.second = 1;
  PackOptions other;
  other.time.second = 2;
  const Packed packedA = packItems(keys_, {fileA}, pathIn(dir_, u"in/a"), small);
  const Packed packedB = packItems(keys_, {fileB}, pathIn(dir_, u"in/b"), other);
  ASSERT_GT(packedA.pieces.size(), 2u);
  std::vector<std::u16string> pieces = packedA.pieces;
  pieces.insert(pieces.end(), packedB.pieces.begin(), packedB.pieces.end());
  ASSERT_TRUE(scanner_.scanDroppedPngs(pieces));
  ASSERT_EQ(scanner_.packageCount(), 2);
  // A's third piece goes after the scan, so A stops in the middle of a.bin.
  ASSERT_TRUE(platform::removeFile(packedA.pieces[2]));

  RestoreOptions options;
  options.rowsPerStep = 1;
  // restorePackages returns one result per package, in scan order: A fails, and B is still
  // restored in full.
  EXPECT_EQ(restorePackages(scanner_, extractor_, options),
            (std::vector<ExtractResult>{ExtractResult::PngOpenFailed,
                                        ExtractResult::PackageDone}));
  // a.bin was cut short: neither it nor its temporary file is left.
  EXPECT_EQ(namesIn(pathIn(dir_, u"in/b/" + scanner_.package(0).id)), std::vector<std::u16string>{});
  EXPECT_EQ(readBytes(std::filesystem::path(
                pathIn(dir_, u"in/b/" + scanner_.package(1).id + u"/b.bin"))),
            patternBytes(300, 2));
}

struct WriteFaultCase {
  const char* label;
  // The budget is shared by every write the hook sees during the restore, not counted per file.
  size_t bytesAllowed;  // in all, before the disk is "full"
};

std::ostream& operator<<(std::ostream& out, const WriteFaultCase& c) { return out << c.label; }

class WriteFault : public ExtractorTest, public ::testing::WithParamInterface<WriteFaultCase> {};

TEST_P(WriteFault, StopsThePackageAndKeepsTheEarlierCopies) {
  PackOptions options;
  options.width = 32;
  options.height = 32;
  // 32x32 pieces hold a 20-byte file followed by a 2000-byte one.
  scanPacked({{u"small.txt", patternBytes(20, 1), 0}, {u"big.bin", patternBytes(2000, 2), 0}},
             options);
  // An earlier restore's copies, which a failed one must not destroy.
  const std::u16string small = pathIn(dir_, u"in/" + kPackId + u"/small.txt");
  const std::u16string big = pathIn(dir_, u"in/" + kPackId + u"/big.bin");
  platform::makeDirectories(small);
  writeBytes(std::filesystem::path(small), {'o', 'l', 'd'});
  writeBytes(std::filesystem::path(big), {'o', 'l', 'd', '2'});
  // allowed is captured by reference and outlives the guard, so each write draws down the same
  // budget.
  size_t allowed = GetParam().bytesAllowed;
  {
    // Each write is granted at most what is left of the budget. Once it reaches zero every write
    // gets 0 bytes, which the extractor reports as a full disk.
    FaultGuard guard({[&allowed](size_t size) {
      const size_t granted = std::min(size, allowed);
      allowed -= granted;
      return granted;
    }});
    // The guard's scope closes before the checks, so the files are read back with normal writes
    // restored.
    EXPECT_EQ(restore(std::nullopt, 2), ExtractResult::OutputWriteFailed);
  }
  EXPECT_TRUE(platform::isDiskFull(extractor_.endError()));
  // Only the two earlier copies remain, so no partial or temporary file is left behind.
  EXPECT_EQ(namesIn(packageFolder()), (std::vector<std::u16string>{u"big.bin", u"small.txt"}));
  EXPECT_EQ(readBytes(std::filesystem::path(big)), (std::vector<uint8_t>{'o', 'l', 'd', '2'}));
  // small.txt is replaced only when the budget covers all 20 of its bytes. An old copy gives way
  // only to a complete new one, and big.bin never gets that far in any case.
  if (GetParam().bytesAllowed < 20) {
    EXPECT_EQ(readBytes(std::filesystem::path(small)), (std::vector<uint8_t>{'o', 'l', 'd'}));
  } else {
    EXPECT_EQ(readBytes(std::filesystem::path(small)), patternBytes(20, 1));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WriteFault,
                         ::testing::Values(WriteFaultCase{"first_file", 0},
                                           WriteFaultCase{"first_bytes_of_a_long_file", 30},
                                           WriteFaultCase{"contents_of_a_long_file", 1000}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Steps out of order -----------------------------------------------------------

struct StepCase {
  // The label names the instance.
  const char* label;
  // Steps before the one checked.
  std::vector<std::pair<int, int>> before;  // package, piece
  // package is the index of the package in the step under test.
  int package;
  // piece is the index of the piece in the step under test.
  int piece;
  // rows is the row count of the step under test.
  int rows;
  // expected is the result of the step under test.
  ExtractResult expected;
};

std::ostream& operator<<(std::ostream& out, const StepCase& c) { return out << c.label; }

class StepOrder : public ExtractorTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(StepOrder, RefusesStepsOutOfOrder) {
  const StepCase& c = GetParam();
  // 8x8 pieces spread the 600 bytes over at least three pieces, which is asserted below.
  PackOptions options;
  options.width = 8;
  options.height = 8;
  const Packed packed = scanPacked({{u"f.bin", patternBytes(600, 1), 0}}, options);
  ASSERT_GE(packed.pieces.size(), 3u);
  for (const auto& [package, piece] : c.before) {
    ASSERT_EQ(extractor_.extractStep(package, piece, INT_MAX, std::nullopt), ExtractResult::Continue);
  }
  EXPECT_EQ(extractor_.extractStep(c.package, c.piece, c.rows, std::nullopt), c.expected);
}

// A package starts at piece 0, pieces go in order one at a time, a finished piece is not stepped
// again, a step needs at least one row, and indexes must be in range. Only the piece after a
// finished one is accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, StepOrder,
    ::testing::Values(StepCase{"later_piece_first", {}, 0, 1, 8, ExtractResult::BadStep},
                      StepCase{"negative_piece", {}, 0, -1, 8, ExtractResult::BadStep},
                      StepCase{"no_rows", {}, 0, 0, 0, ExtractResult::BadStep},
                      StepCase{"finished_piece_again", {{0, 0}}, 0, 0, 8, ExtractResult::BadStep},
                      StepCase{"skipping_a_piece", {{0, 0}}, 0, 2, 8, ExtractResult::BadStep},
                      StepCase{"package_out_of_range", {}, 1, 0, 8, ExtractResult::BadStep},
                      StepCase{"negative_package", {}, -1, 0, 8, ExtractResult::BadStep},
                      StepCase{"next_piece", {{0, 0}}, 0, 1, 8, ExtractResult::Continue}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ExtractorTest, IncompletePackagesAreNotStepped) {
  PackOptions options;
  options.width = 8;
  options.height = 8;
  const Packed packed = scanPacked({{u"f.bin", patternBytes(600, 1), 0}}, options);
  // Scanning a drop of only the second piece replaces the earlier scan, leaving package 0
  // incomplete.
  ASSERT_TRUE(scanner_.scanDroppedPngs({packed.pieces[1]}));
  // The step is refused as PackageIncomplete even though it names piece 1, and currentPackage
  // stays -1 because no package was started.
  EXPECT_EQ(extractor_.extractStep(0, 1, 8, std::nullopt), ExtractResult::PackageIncomplete);
  EXPECT_EQ(extractor_.currentPackage(), -1);
}

}  // namespace
}  // namespace pixcrate::testing
