/*
 * Exercises the restore job: the step planning that keeps the progress bar's range small, round
 * trips of two packages through PackageScanner and UnsealingExtractor, password prompts, damaged
 * and incomplete packages, cancelling, and reading a password from UTF-16 text. The Restorer
 * helper keeps the order the job needs: scan the dropped pngs, group them under a destination
 * folder, set the host's progress range from the step plan, then run. RecordingHost collects
 * prompts, messages, step counts and progress texts, which the tests compare with the outcome the
 * job returns.
 */
#include "jobs/restore_job.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/package/extractor.h"
#include "engine/sealed/unsealing_extractor.h"
#include "engine/package/package_scanner.h"
#include "jobs/job_test_util.h"
#include "jobs/pack_fixture.h"
#include "jobs/plan.h"
#include "platform/platform.h"

namespace pixcrate {
namespace {

namespace fs = std::filesystem;
using testing::packWithJobs;
using testing::patternBytes;
using testing::readBytes;
using testing::RecordingHost;
using testing::TempDir;
using testing::treeOf;
using testing::u16;
using testing::utf16le;
using testing::writeBytes;
using testing::writeText;

const platform::LocalTime kFirstStamp{2011, 4, 14, 9, 5, 7, 123};
const platform::LocalTime kSecondStamp{2012, 1, 2, 3, 4, 5, 6};

// With 100000 steps at level 4, a mask of 1 halves the bar's range to 50000. 65535 steps already
// fit with no mask, and at kMemoryLevelMax the range stays 100000 unreduced. A plan of no steps
// still counts one.
TEST(RestoreStepPlanning, ReductionKeepsTheBarBelow65536Steps) {
  const RestoreStepPlan big = reduceRestoreSteps(100000, 4);
  EXPECT_EQ(big.mask, 1);
  EXPECT_EQ(big.barRange, 50000);
  // The last text shown is for step 99999 of 100000.
  EXPECT_EQ(percentText(99999, 100000), u"100.00%");

  const RestoreStepPlan fits = reduceRestoreSteps(65535, 0);
  EXPECT_EQ(fits.mask, 0);
  EXPECT_EQ(fits.barRange, 65535);

  const RestoreStepPlan whole = reduceRestoreSteps(100000, kMemoryLevelMax);
  EXPECT_EQ(whole.mask, 0);
  EXPECT_EQ(whole.barRange, 100000);

  EXPECT_EQ(reduceRestoreSteps(0, 4).total, 1);
}

// At level 4 a 480-row piece takes 30 steps, 16 rows each; level 0 takes one step per row and
// kMemoryLevelMax one for the whole piece. A one-row piece and a missing piece still count one
// step.
TEST(RestoreStepPlanning, StepsPerPiece) {
  PieceInfo piece;
  piece.height = 480;
  EXPECT_EQ(restoreStepsPerPiece(&piece, 4), 30);
  EXPECT_EQ(restoreStepsPerPiece(&piece, 0), 480);
  EXPECT_EQ(restoreStepsPerPiece(&piece, kMemoryLevelMax), 1);
  piece.height = 1;
  EXPECT_EQ(restoreStepsPerPiece(&piece, 7), 1);
  EXPECT_EQ(restoreStepsPerPiece(nullptr, 4), 1);  // a missing piece
}

// Two packages from two folders, the first with a password.
struct TwoPackages {
  TempDir dir;
  testing::Packed first, second;

  // Packs both folders with the same options except the password, which is reset before the
  // second, so only the first package is protected; 13 by 7 pixels force each package over several
  // pngs.
  TwoPackages(int memoryLevel, bool full) {
    writeText(dir / "one" / "a.txt", "first package");
    writeBytes(dir / "one" / "sub" / "b.bin", patternBytes(3000, 7));
    writeBytes(dir / "two" / "c.bin", patternBytes(777, 9));
    PackOptions o;
    o.shapeMode = ShapeMode::FixedSize;
    o.width = 13;  // odd heights and widths, several pngs each
    o.height = 7;
    o.alpha = false;
    o.sixteenBit = false;
    o.fullEncryption = full;
    o.memoryLevel = memoryLevel;
    o.outputParent = u16(dir / "pngs");
    o.password = u"pa\u00DFword";
    first = packWithJobs({dir / "one"}, o, kFirstStamp);
    o.password.reset();
    second = packWithJobs({dir / "two"}, o, kSecondStamp);
  }
  std::vector<std::u16string> allPieces() const {
    std::vector<std::u16string> all = first.pieces;
    all.insert(all.end(), second.pieces.begin(), second.pieces.end());
    return all;
  }
};

// Bundles the scanner, the extractor built on it and a recording host, so each run starts from
// fresh keystreams.
struct Restorer {
  Keystreams keys;
  PackageScanner scanner{keys};
  UnsealingExtractor extractor{scanner, keys};
  RecordingHost host;

  RestoreOutcome run(const std::vector<std::u16string>& pieces, const fs::path& destination,
                     int memoryLevel, int64_t chunkBytes = kStepChunkBytes) {
    scanner.scanDroppedPngs(pieces);
    // The destination gets a trailing native separator before grouping; each restored package then
    // appears under it as a folder named by its id.
    scanner.groupPieces(u16(destination) + platform::kNativeSeparator);
    // The range comes from the same plan the job follows, so tests can check that the steps taken
    // never exceed it.
    host.setProgressRange(planRestoreSteps(scanner, memoryLevel).barRange);
    return runRestoreJob(scanner, extractor, memoryLevel, host, chunkBytes);
  }
};

class RestoreRoundTrip : public ::testing::TestWithParam<int> {};

TEST_P(RestoreRoundTrip, AsksOnceForTheProtectedPackageAndRestoresBoth) {
  const int level = GetParam();
  // Only level 0 packs with full encryption, so the three instantiations also cover both
  // encryption settings.
  TwoPackages packages(level, level == 0);
  ASSERT_GT(packages.first.pieces.size(), 1u);
  ASSERT_GT(packages.second.pieces.size(), 1u);
  Restorer r;
  r.host.password = u"pa\u00DFword";
  const RestoreOutcome outcome = r.run(packages.allPieces(), packages.dir / "out", level);

  // The prompt comes once, for the first package only; the second has no password.
  EXPECT_EQ(r.host.askedIds, std::vector<std::u16string>{packages.first.id});
  EXPECT_EQ(outcome.restored, 2);
  EXPECT_EQ(outcome.failed, 0);
  EXPECT_EQ(outcome.restoredPackages,
            (std::vector<std::u16string>{packages.first.id, packages.second.id}));
  EXPECT_TRUE(r.host.messages.empty()) << platform::toUtf8(r.host.allText());
  EXPECT_LE(r.host.steps, r.host.range);
  const fs::path out = packages.dir / "out";
  // Each package restores into a folder named by its id, holding the packed folder under its own
  // name.
  EXPECT_EQ(treeOf(out / fs::path(packages.first.id) / "one"), treeOf(packages.dir / "one"));
  EXPECT_EQ(treeOf(out / fs::path(packages.second.id) / "two"), treeOf(packages.dir / "two"));
}

INSTANTIATE_TEST_SUITE_P(MemoryLevels, RestoreRoundTrip, ::testing::Values(0, 4, kMemoryLevelMax));

TEST(RestoreJob, DeclinedPasswordGivesTheFixedTextAndTheNextPackageStillRestores) {
  TwoPackages packages(4, false);
  Restorer r;  // the host answers no password
  const RestoreOutcome outcome = r.run(packages.allPieces(), packages.dir / "out", 4);

  ASSERT_EQ(r.host.messages.size(), 1u);
  EXPECT_EQ(r.host.messages[0].text, u"Wrong password.\nThis process is canceled.");
  EXPECT_EQ(r.host.messages[0].code, MessageCode::WrongPassword);
  EXPECT_EQ(r.host.messages[0].packageId, packages.first.id);
  EXPECT_EQ(outcome.restored, 1);
  EXPECT_EQ(outcome.failed, 1);
  // The declined package leaves no folder behind, while the next one restores in full.
  EXPECT_FALSE(fs::exists(packages.dir / "out" / fs::path(packages.first.id)));
  EXPECT_TRUE(fs::exists(packages.dir / "out" / fs::path(packages.second.id) / "two" / "c.bin"));
}

TEST(RestoreJob, WrongPasswordIsWrongWhateverItsCase) {
  TwoPackages packages(4, false);
  Restorer r;
  // The right password in upper case is refused: the match is case sensitive.
  r.host.password = u"PA\u00DFWORD";
  r.run(packages.first.pieces, packages.dir / "out", 4);
  ASSERT_EQ(r.host.errors(), 1);
  EXPECT_EQ(r.host.messages[0].text, u"Wrong password.\nThis process is canceled.");
}

TEST(RestoreJob, DamagedPngStopsItsPackageWithIdReasonAndFile) {
  TempDir dir;
  // Random bytes do not compress, so the first half of a png still holds
  // its header rows and only the rest is lost.
  writeBytes(dir / "data" / "random.bin", patternBytes(100000, 3));
  PackOptions o;
  o.shapeMode = ShapeMode::FixedSize;
  o.width = 100;
  o.height = 100;
  o.alpha = false;
  o.sixteenBit = false;
  o.outputParent = u16(dir / "pngs");
  const testing::Packed packed = packWithJobs({dir / "data"}, o, kFirstStamp);
  // Each 100 by 100 png at three bytes per pixel holds at most 30000 bytes, so 100000 bytes need
  // four pngs.
  ASSERT_EQ(packed.pieces.size(), 4u);
  const fs::path damaged = fs::path(packed.pieces[1]);
  std::vector<uint8_t> bytes = readBytes(damaged);
  // The second png is cut to half its bytes while the first stays whole, so random.bin has already
  // been begun when the damage is met.
  bytes.resize(bytes.size() / 2);
  writeBytes(damaged, bytes);

  Restorer r;
  const RestoreOutcome outcome = r.run(packed.pieces, dir / "out", 4);
  EXPECT_EQ(outcome.restored, 0);
  EXPECT_EQ(outcome.failed, 1);
  ASSERT_EQ(r.host.errors(), 1) << platform::toUtf8(r.host.allText());
  const std::u16string& text = r.host.messages[0].text;
  // The text starts with the package id and the reason, and names the damaged png's path somewhere
  // after.
  EXPECT_EQ(text.find(u"Package " + packed.id + u" is damaged: "), 0u)
      << platform::toUtf8(text);
  EXPECT_NE(text.find(u16(damaged)), std::u16string::npos) << platform::toUtf8(text);
  // The file cut short by the damage is not left behind, nor its
  // temporary copy.
  const fs::path partial = dir / "out" / fs::path(packed.id) / "data" / "random.bin";
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_TRUE(fs::is_empty(partial.parent_path()));
}

TEST(RestoreJob, IncompletePackageIsCountedReportedAndStillPrompted) {
  TwoPackages packages(4, false);
  std::vector<std::u16string> pieces = packages.allPieces();
  pieces.erase(pieces.begin() + 1);  // the first package's second png
  Restorer r;
  r.host.password = u"pa\u00DFword";
  const RestoreOutcome outcome = r.run(pieces, packages.dir / "out", 4);

  // The incomplete package is still prompted for and reported as one error, while the second
  // package restores.
  EXPECT_EQ(r.host.askedIds, std::vector<std::u16string>{packages.first.id});
  EXPECT_EQ(outcome.restored, 1);
  ASSERT_EQ(r.host.errors(), 1);
  EXPECT_NE(r.host.messages[0].text.find(u"Package " + packages.first.id + u" is incomplete"),
            std::u16string::npos);
  // The progress text still ends at 100.00%.
  EXPECT_EQ(r.host.texts.back(), u"100.00%");
}

TEST(RestoreJob, CancelStopsAfterTheCurrentStep) {
  TwoPackages packages(0, false);
  Restorer r;
  r.host.password = u"pa\u00DFword";
  // Level 0 gives one step per row, so step 3 comes well before either package ends. The request
  // made there is seen only once that step is over, which leaves the count at 3, nothing restored
  // and no error.
  r.host.onStep = [&](int64_t step) {
    if (step == 3) r.host.cancelRequested = true;
  };
  const RestoreOutcome outcome = r.run(packages.allPieces(), packages.dir / "out", 0);
  EXPECT_TRUE(outcome.cancelled);
  EXPECT_EQ(r.host.steps, 3);
  EXPECT_EQ(outcome.restored, 0);
  EXPECT_TRUE(r.host.messages.empty());
}

// Regular files anywhere below `root`: restored ones and temporary copies.
std::vector<fs::path> filesBelow(const fs::path& root) {
  std::vector<fs::path> files;
  if (!fs::exists(root)) return files;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (!item.is_directory()) files.push_back(item.path());
  }
  return files;
}

struct WholePngCancelCase {
  const char* name;
  int64_t chunkBytes;
  bool restored;  // the package finished before the cancel was seen
};

class RestoreWholePngCancel : public ::testing::TestWithParam<WholePngCancelCase> {};

// One png read whole in a single step; a cancel asked for when the step
// begins is seen after the sub-call that has begun the file, whose
// temporary copy then goes too. Only a png read in one sub-call is
// restored first.
TEST_P(RestoreWholePngCancel, CancelDuringTheOnlyStepLeavesNoFile) {
  const WholePngCancelCase& c = GetParam();
  TempDir dir;
  writeBytes(dir / "data" / "big.bin", patternBytes(3000, 5));
  PackOptions o;
  o.shapeMode = ShapeMode::FixedSize;
  o.width = 10;  // rows of 30 bytes
  // 120 rows of 30 bytes give 3600 bytes, enough for the header, the record and the 3000-byte file
  // in one png.
  o.height = 120;
  o.alpha = false;
  o.sixteenBit = false;
  // kMemoryLevelMax reads the whole png in one step.
  o.memoryLevel = kMemoryLevelMax;
  o.outputParent = u16(dir / "pngs");
  const testing::Packed packed = packWithJobs({dir / "data"}, o, kFirstStamp);
  ASSERT_EQ(packed.pieces.size(), 1u);

  Restorer r;
  r.host.onStep = [&](int64_t) { r.host.cancelRequested = true; };
  const RestoreOutcome outcome = r.run(packed.pieces, dir / "out", kMemoryLevelMax, c.chunkBytes);
  EXPECT_EQ(r.host.steps, 1);
  // One step gives one progress text, 100.00%, however the case ends.
  EXPECT_EQ(r.host.texts, std::vector<std::u16string>{u"100.00%"});
  EXPECT_TRUE(outcome.cancelled);
  EXPECT_TRUE(r.host.messages.empty()) << platform::toUtf8(r.host.allText());
  // The first case finishes the package before the cancel is seen; the second must leave no result
  // and no file at all.
  if (c.restored) {
    EXPECT_EQ(outcome.restored, 1);
    EXPECT_EQ(treeOf(dir / "out" / fs::path(packed.id) / "data"), treeOf(dir / "data"));
  } else {
    EXPECT_EQ(outcome.restored, 0);
    EXPECT_TRUE(outcome.results.empty());
    EXPECT_EQ(filesBelow(dir / "out"), std::vector<fs::path>{});
  }
}

INSTANTIATE_TEST_SUITE_P(
    ChunkBounds, RestoreWholePngCancel,
    ::testing::Values(WholePngCancelCase{"WholePngInOneSubCall", kStepChunkBytes, true},
                      // The header and the record fit the first 20 rows, the
                      // file's 3000 bytes do not.
                      WholePngCancelCase{"TwentyRowSubCalls", 20 * 30, false}),
    [](const ::testing::TestParamInfo<WholePngCancelCase>& info) { return info.param.name; });

struct PasswordTextCase {
  const char* name;
  std::vector<uint8_t> bytes;
  std::u16string password;
};

// Appends loose bytes to encoded text, here to leave an odd byte count.
std::vector<uint8_t> plus(std::vector<uint8_t> bytes, std::initializer_list<uint8_t> more) {
  bytes.insert(bytes.end(), more);
  return bytes;
}

class PasswordText : public ::testing::TestWithParam<PasswordTextCase> {};

TEST_P(PasswordText, FirstLineOfUtf16LittleEndianText) {
  const PasswordTextCase& c = GetParam();
  // The same bytes must give the same password whether parsed from memory or read back from a
  // file.
  EXPECT_EQ(parsePasswordText(c.bytes.data(), c.bytes.size()), c.password);

  TempDir dir;
  writeBytes(dir / "password.txt", c.bytes);
  EXPECT_EQ(readPasswordFile(u16(dir / "password.txt")), c.password);
}

// A leading BOM is dropped only once, the password ends at CR LF, LF or NUL, an odd last byte is
// ignored, and spaces and later BOMs stay.
INSTANTIATE_TEST_SUITE_P(
    Files, PasswordText,
    ::testing::Values(PasswordTextCase{"BomAndCrLf",
                                       utf16le(u"\uFEFFs\u00E9cret\r\nsecond line\r\n"),
                                       u"s\u00E9cret"},
                      PasswordTextCase{"NoBom", utf16le(u"plain"), u"plain"},
                      PasswordTextCase{"LineFeedOnly", utf16le(u"one\ntwo"), u"one"},
                      PasswordTextCase{"NulEndsIt", utf16le(std::u16string(u"ab\0cd", 5)), u"ab"},
                      PasswordTextCase{"OddLastByteIgnored", plus(utf16le(u"ab"), {'x'}), u"ab"},
                      PasswordTextCase{"Empty", {}, u""},
                      PasswordTextCase{"OnlyOneBomRemoved", utf16le(u"\uFEFF\uFEFFx"), u"\uFEFFx"},
                      PasswordTextCase{"BomLaterIsKept", utf16le(u"a\uFEFF"), u"a\uFEFF"},
                      PasswordTextCase{"SpacesAreKept", utf16le(u" pw \r\n"), u" pw "},
                      // Eight-bit text pairs into other characters; CR LF become one unit.
                      PasswordTextCase{"EightBitTextIsNotRecognised",
                                       {'p', 'a', 's', 's', '\r', '\n'},
                                       u"\u6170\u7373\u0A0D"}),
    [](const ::testing::TestParamInfo<PasswordTextCase>& info) { return info.param.name; });

TEST(PasswordTextFile, MissingFileGivesNothing) {
  TempDir dir;
  // A missing file gives no value, unlike an empty file, which gives an empty password.
  EXPECT_FALSE(readPasswordFile(u16(dir / "absent.txt")).has_value());
}

}  // namespace
}  // namespace pixcrate
