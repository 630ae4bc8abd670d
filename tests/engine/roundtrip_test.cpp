// Packages made by the writer, found by the scanner and restored by the
// extractor come back exactly: names, contents, empty files and folders,
// last-write times, in every png format and split into many pieces.
#include <gtest/gtest.h>

#include <climits>

#include "engine/package/extractor.h"
#include "engine/package/package_scanner.h"
#include "package_fixtures.h"

namespace pixcrate::testing {
namespace {

// Sizes around the 32 bytes a record carries itself, names beyond ASCII
// (a surrogate pair included), empty folders at two depths.
std::vector<TreeEntry> sampleTree() {
  // Names ending in a slash stand for folders and carry no bytes; every entry has its own
  // last-write time, so a restore that drops or shifts one time shows up as a mismatch.
  return {
      {u"tree/", {}, fileTime(2011, 3, 1, 12, 0, 0)},
      {u"tree/empty.bin", {}, fileTime(2010, 1, 2, 3, 4, 5)},
      {u"tree/exact32.bin", patternBytes(32, 1), fileTime(2010, 2, 3, 4, 5, 6)},
      {u"tree/just33.bin", patternBytes(33, 2), fileTime(2010, 3, 4, 5, 6, 7)},
      {u"tree/日本語のファイル.txt", patternBytes(1000, 3), fileTime(2009, 12, 31, 23, 59, 59)},
      {u"tree/emptyFolder/", {}, fileTime(2008, 6, 15, 8, 30, 0)},
      {u"tree/sub/", {}, fileTime(2007, 7, 7, 7, 7, 7)},
      {u"tree/sub/nested/", {}, fileTime(2006, 1, 1, 0, 0, 1)},
      {u"tree/sub/deep\U0001F600.dat", patternBytes(4000, 4), fileTime(2005, 5, 5, 5, 5, 5)},
      {u"loose file.bin", patternBytes(300, 5), fileTime(2004, 4, 4, 4, 4, 4)},
  };
}

// One parameter set: how the package is written, how it is restored, and whether the writer is
// expected to split it into more than ten pieces or keep it in exactly one.
struct RoundTripCase {
  const char* label;
  PackOptions pack;
  RestoreOptions restore;
  bool manyPieces;
};

// Lets gtest print a failing case by its label instead of by its bytes.
std::ostream& operator<<(std::ostream& out, const RoundTripCase& c) { return out << c.label; }

PackOptions packOptions(int width, int height, bool alpha, bool sixteenBit, bool full,
                        std::optional<std::u16string> password = std::nullopt) {
  PackOptions o;
  o.width = width;
  o.height = height;
  o.alpha = alpha;
  o.sixteenBit = sixteenBit;
  o.fullEncryption = full;
  o.password = std::move(password);
  return o;
}

// Restores a few rows per step; the same password has to be given here as at packing, or no case
// could restore a protected package.
RestoreOptions restoreRows(int rows, std::optional<std::u16string> password = std::nullopt) {
  RestoreOptions o;
  o.rowsPerStep = rows;
  o.password = std::move(password);
  return o;
}

// Restores each png in one go instead of row by row.
RestoreOptions restoreWhole(std::optional<std::u16string> password = std::nullopt) {
  RestoreOptions o;
  o.wholePng = true;
  o.password = std::move(password);
  return o;
}

// Gives the final piece its own width and height, so the last piece can differ in shape from the
// rest.
PackOptions withLastPiece(PackOptions o, int lastWidth, int lastHeight) {
  o.lastWidth = lastWidth;
  o.lastHeight = lastHeight;
  return o;
}

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, RestoresTheTreeExactly) {
  const RoundTripCase& c = GetParam();
  TempDir source, pieces;
  makeTree(pathIn(source), sampleTree());
  // The expected tree is read back from disk rather than taken from sampleTree, so it holds the
  // times and names exactly as the file system kept them.
  const std::vector<TreeEntry> expected = readTree(pathIn(source));

  Keystreams keys;
  // Two items are packed: the folder and the loose file beside it, so the restored package holds
  // both at its top.
  const Packed packed =
      packItems(keys, {pathIn(source, u"tree"), pathIn(source, u"loose file.bin")}, pathIn(pieces), c.pack);
  ASSERT_TRUE(packed.ok);
  if (c.manyPieces) {
    EXPECT_GT(packed.pieces.size(), 10u);
  } else {
    EXPECT_EQ(packed.pieces.size(), 1u);
  }

  PackageScanner scanner(keys);
  Extractor extractor(scanner, keys);
  ASSERT_TRUE(scanner.scanDroppedPngs(packed.pieces));
  ASSERT_EQ(scanner.packageCount(), 1);
  EXPECT_EQ(scanner.package(0).id, kPackId);
  EXPECT_EQ(restorePackages(scanner, extractor, c.restore),
            std::vector<ExtractResult>{ExtractResult::PackageDone});

  // The restore lands in the folder of the pieces, under a folder named by the package id.
  EXPECT_EQ(readTree(pathIn(pieces, kPackId)), expected);
}

std::vector<RoundTripCase> formatCases() {
  return {
      RoundTripCase{"rgb8_plain", packOptions(64, 64, false, false, false), restoreRows(4), false},
      RoundTripCase{"rgba16_full_password", packOptions(48, 48, true, true, true, u"pässwörd"),
                    restoreRows(3, u"pässwörd"), false},
      RoundTripCase{"rgb16_full_odd_steps", packOptions(40, 40, false, true, true),
                    restoreRows(7), false},
      RoundTripCase{"rgba8_plain_whole_png", packOptions(40, 40, true, false, false),
                    restoreWhole(), false},
      RoundTripCase{"huge_row_count_cut_to_rows_left", packOptions(64, 64, false, false, true),
                    restoreRows(INT_MAX), false},
  };
}

// Payloads of a few dozen bytes per piece, so that nearly every record and
// every longer file straddles pieces; rows narrower than the header.
std::vector<RoundTripCase> manyPieceCases() {
  // Pngs of 2 to 4 pixels across: at 3 bytes a pixel, the 3-wide RGB case gives 9-byte rows.
  return {
      RoundTripCase{"rgba8_full_one_row_steps", packOptions(4, 12, true, false, true),
                    restoreRows(1), true},
      RoundTripCase{"rgb16_password_plain", packOptions(2, 12, false, true, false, u"pw1"),
                    restoreRows(2, u"pw1"), true},
      RoundTripCase{"rgb8_rows_of_nine_bytes_two_row_steps",
                    packOptions(3, 40, false, false, false), restoreRows(2), true},
      RoundTripCase{"rgba16_full_password_whole_pngs",
                    packOptions(3, 10, true, true, true, u"\u79d8\u5bc6"),
                    restoreWhole(u"\u79d8\u5bc6"), true},
      RoundTripCase{"last_piece_of_its_own_size",
                    withLastPiece(packOptions(8, 8, false, false, true), 30, 7), restoreRows(3),
                    true},
  };
}

// The same cases written with the Auto encoding, its blocks cut short so
// that the small pngs hold many: `blockLength` bytes of stream a block,
// which falls inside rows, one thread or several.
std::vector<RoundTripCase> withAuto(std::vector<RoundTripCase> cases, size_t blockLength,
                                    int threads) {
  // Only the encoding changes; label, sizes, restore options and the piece-count expectation stay
  // as in the case given.
  for (RoundTripCase& c : cases) {
    c.pack.encoding = PngEncoding{PngCompression::Auto, threads, blockLength};
  }
  return cases;
}

// Names each instance after its label; labels must stay unique within a suite and hold only
// characters gtest accepts in a name.
const auto kCaseName = [](const auto& info) { return std::string(info.param.label); };

INSTANTIATE_TEST_SUITE_P(Formats, RoundTrip, ::testing::ValuesIn(formatCases()), kCaseName);
INSTANTIATE_TEST_SUITE_P(ManyPieces, RoundTrip, ::testing::ValuesIn(manyPieceCases()),
                         kCaseName);
// 333 bytes a block: boundaries inside rows of every width above.
INSTANTIATE_TEST_SUITE_P(AutoFormats, RoundTrip,
                         ::testing::ValuesIn(withAuto(formatCases(), 333, 3)), kCaseName);
// A block length of 0 leaves the block size to the Auto encoding itself, with one thread.
INSTANTIATE_TEST_SUITE_P(AutoFormatsDefaultBlocks, RoundTrip,
                         ::testing::ValuesIn(withAuto(formatCases(), 0, 1)), kCaseName);
// 7 bytes a block over two threads: many blocks in every small piece of the many-piece cases.
INSTANTIATE_TEST_SUITE_P(AutoManyPieces, RoundTrip,
                         ::testing::ValuesIn(withAuto(manyPieceCases(), 7, 2)), kCaseName);

TEST(RoundTripTwice, RestoringAgainReplacesFilesInPlace) {
  TempDir source, pieces;
  makeTree(pathIn(source), sampleTree());
  Keystreams keys;
  const Packed packed = packItems(keys, {pathIn(source, u"tree")}, pathIn(pieces), PackOptions{});
  ASSERT_TRUE(packed.ok);
  PackageScanner scanner(keys);
  Extractor extractor(scanner, keys);
  // The same scanner and extractor serve both rounds; the second round writes over files the first
  // one made.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(scanner.scanDroppedPngs(packed.pieces));
    EXPECT_EQ(restorePackages(scanner, extractor, RestoreOptions{}),
              std::vector<ExtractResult>{ExtractResult::PackageDone})
        << "round " << round;
  }
  std::vector<TreeEntry> expected = readTree(pathIn(source));
  // Only the folder was packed, so the loose file is dropped from the expectation: rfind with
  // position 0 keeps just the names starting with "tree/", the folder entry itself included.
  std::erase_if(expected, [](const TreeEntry& e) { return e.name.rfind(u"tree/", 0) != 0; });
  EXPECT_EQ(readTree(pathIn(pieces, kPackId)), expected);
}

}  // namespace
}  // namespace pixcrate::testing
