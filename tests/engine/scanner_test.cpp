// What the scanner accepts as a piece, what it reads from the header, and
// how it groups pieces into packages.
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

#include "engine/package/extractor.h"
#include "engine/package/package_scanner.h"
#include "engine/package/package_writer.h"
#include "package_fixtures.h"

namespace pixcrate::testing {
namespace {

// The eight bytes that open every png; the signature_only case is a file holding them and nothing
// more.
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Defaults make a single-piece package of one entry.
PieceHeader header(uint16_t pieceNumber = 1, uint16_t pieceCount = 1, uint16_t entryCount = 1) {
  PieceHeader h;
  h.pieceNumber = pieceNumber;
  h.pieceCount = pieceCount;
  h.entryCount = entryCount;
  return h;
}

// A new key set and scanner for every call, so no earlier scan can leak into the result; at(0)
// throws rather than reading past an empty table.
PieceInfo examineOne(const std::u16string& path) {
  Keystreams keys;
  PackageScanner scanner(keys);
  scanner.scanDroppedPngs({path});
  return scanner.pieceTable().at(0);
}

// ---- Acceptance -------------------------------------------------------------

struct AcceptCase {
  const char* label;
  std::function<void(const std::u16string& path)> make;
  bool isPng;
  // The status the scanner must report; isPiece is expected true only when this is Piece.
  PieceStatus status;
};

std::ostream& operator<<(std::ostream& out, const AcceptCase& c) { return out << c.label; }

// Shape and header are captured by value, so each case writes its own piece whenever the test runs
// it.
std::function<void(const std::u16string&)> piece(PngShape shape, PieceHeader h = header()) {
  return [=](const std::u16string& path) { writePiece(path, shape, PieceStream(h).bytes()); };
}

std::function<void(const std::u16string&)> bytes(std::vector<uint8_t> content) {
  return [=](const std::u16string& path) { writeBytes(std::filesystem::path(path), content); };
}

PieceHeader withFlags(uint16_t flags) {
  PieceHeader h = header();
  h.flags = flags;
  return h;
}

PieceHeader withMagic(uint8_t magic1) {
  PieceHeader h = header();
  h.magic1 = magic1;
  return h;
}

PieceHeader withPassword(std::u16string password) {
  PieceHeader h = header();
  h.password = std::move(password);
  return h;
}

// A whole single-piece png cut to `length` bytes; at 45 it keeps the 33 bytes of signature and
// IHDR and stops 12 bytes further on.
std::vector<uint8_t> truncatedPiece(size_t length) {
  std::vector<uint8_t> png = encodePng(PngShape{16, 16}, PieceStream(header()).bytes());
  png.resize(length);
  return png;
}

// A piece whose image data is mostly missing: only its first rows survive.
std::vector<uint8_t> pieceWithoutItsLastRows() {
  // 40000 bytes of content make a stream far larger than the header, so cutting the png to a
  // quarter of its size still leaves the rows that hold the header.
  PieceStream stream(header());
  stream.content(patternBytes(40000, 3));  // hardly compressible: many data chunks
  std::vector<uint8_t> png = encodePng(PngShape{128, 128}, stream.bytes());
  png.resize(png.size() / 4);
  return png;
}

// An interlaced RGBA16 png of `width` x `height` whose image data is a few
// bytes: its header alone tells how much its rows would take.
std::vector<uint8_t> interlacedHeaderOnly(uint32_t width, uint32_t height) {
  // Built as a 1x1 png so that its image data stays a few bytes whatever size the header is then
  // made to claim.
  std::vector<uint8_t> png = encodePng(PngShape{1, 1, 16, 6, true}, {});
  // IHDR's width and height follow the signature, its length and type;
  // its CRC is made again after them.
  for (int k = 0; k < 4; ++k) {
    // Offsets follow the png layout: 8 signature bytes, 4 of chunk length and 4 of type, so width
    // sits at 16 to 19 and height at 20 to 23, most significant byte first.
    png[16 + k] = static_cast<uint8_t>(width >> (24 - 8 * k));
    png[20 + k] = static_cast<uint8_t>(height >> (24 - 8 * k));
  }
  // The CRC covers the chunk type and its 13 data bytes, 17 bytes from offset 12, and is stored
  // right after them at 29.
  const uint32_t crc = static_cast<uint32_t>(crc32(0, png.data() + 12, 17));
  for (int k = 0; k < 4; ++k) png[29 + k] = static_cast<uint8_t>(crc >> (24 - 8 * k));
  return png;
}

class Acceptance : public ::testing::TestWithParam<AcceptCase> {};

// Each case writes one file, or nothing, at the same path and checks all three outcomes the
// scanner reports for it.
TEST_P(Acceptance, ClassifiesThePath) {
  const AcceptCase& c = GetParam();
  TempDir dir;
  const std::u16string path = pathIn(dir, u"input.png");
  c.make(path);
  const PieceInfo info = examineOne(path);
  EXPECT_EQ(info.isPng, c.isPng);
  EXPECT_EQ(info.isPiece, c.status == PieceStatus::Piece);
  EXPECT_EQ(info.status, c.status) << pieceStatusText(info.status);
}

// A path that does not exist is given the same Folder status as a real folder.
INSTANTIATE_TEST_SUITE_P(
    NotPieces, Acceptance,
    ::testing::Values(
        AcceptCase{"missing_path", [](const std::u16string&) {}, false, PieceStatus::Folder},
        AcceptCase{"folder", [](const std::u16string& p) { platform::createDirectory(p); }, false,
                   PieceStatus::Folder},
        AcceptCase{"seven_bytes", bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A}), false,
                   PieceStatus::NotPng},
        AcceptCase{"text_file", bytes(std::vector<uint8_t>(100, 'a')), false, PieceStatus::NotPng},
        AcceptCase{"signature_only",
                   bytes(std::vector<uint8_t>(std::begin(kPngSignature), std::end(kPngSignature))),
                   true, PieceStatus::PngDamaged},
        AcceptCase{"cut_inside_image_data", bytes(truncatedPiece(45)), true,
                   PieceStatus::PngDamaged},
        // Read through libpng's transforms as RGB or RGBA rows, which hold
        // the header's bytes each copied to three channels (grey) or the
        // black of an empty palette: no header.
        AcceptCase{"grey", piece({16, 16, 8, 0}), true, PieceStatus::NoHeader},
        AcceptCase{"grey_4_bit", piece({64, 16, 4, 0}), true, PieceStatus::NoHeader},
        AcceptCase{"palette", piece({16, 16, 8, 3}), true, PieceStatus::NoHeader},
        AcceptCase{"grey_alpha", piece({16, 16, 8, 4}), true, PieceStatus::NoHeader},
        AcceptCase{"interlaced_beyond_the_bound", bytes(interlacedHeaderOnly(20000, 20000)), true,
                   PieceStatus::TooLargeInterlaced},
        AcceptCase{"rgb_1x6_holds_18_bytes", [](const std::u16string& p) {
                     // One RGB pixel over 6 rows gives 3 x 6 = 18 bytes, too few for a header; the
                     // 1x7 case in Pieces, 21 bytes, is accepted, so the bare header needs between
                     // 19 and 21.
                     writePiece(p, {1, 6}, {});
                   }, true, PieceStatus::TooSmall},
        AcceptCase{"wrong_magic", piece({8, 8}, withMagic('D')), true, PieceStatus::NoHeader},
        AcceptCase{"flags_2", piece({8, 8}, withFlags(2)), true, PieceStatus::NoHeader},
        AcceptCase{"piece_number_0", piece({8, 8}, header(0, 2)), true, PieceStatus::NoHeader},
        AcceptCase{"piece_3_of_2", piece({8, 8}, header(3, 2)), true, PieceStatus::NoHeader},
        // 28 bytes: capacities come in multiples of 3 or 4, so 29 cannot occur.
        AcceptCase{"password_5_in_rgba_1x7", piece({1, 7, 8, 6}, withPassword(u"12345")), true,
                   PieceStatus::TooSmall},
        AcceptCase{"password_5_in_rgb_1x9", piece({1, 9}, withPassword(u"12345")), true,
                   PieceStatus::TooSmall}),
    [](const auto& info) { return std::string(info.param.label); });

// The counterpart of the refused cases above: the smallest RGB size that fits, flags 1, a password
// that fits in 30 bytes, 16-bit, interlaced, and a file cut short after the header's rows.
INSTANTIATE_TEST_SUITE_P(
    Pieces, Acceptance,
    ::testing::Values(
        AcceptCase{"rgb_1x7_holds_21_bytes", piece({1, 7}), true, PieceStatus::Piece},
        AcceptCase{"flags_1", piece({8, 8}, withFlags(1)), true, PieceStatus::Piece},
        AcceptCase{"password_5_in_rgb_1x10", piece({1, 10}, withPassword(u"12345")), true,
                   PieceStatus::Piece},
        AcceptCase{"rgba_16_bit", piece({3, 3, 16, 6}), true, PieceStatus::Piece},
        AcceptCase{"piece_2_of_2", piece({8, 8}, header(2, 2)), true, PieceStatus::Piece},
        AcceptCase{"interlaced", piece({16, 16, 8, 2, true}), true, PieceStatus::Piece},
        AcceptCase{"interlaced_rgba_16_bit", piece({5, 3, 16, 6, true}), true, PieceStatus::Piece},
        // Only the rows holding the header are decoded.
        AcceptCase{"rows_after_the_header_missing", bytes(pieceWithoutItsLastRows()), true,
                   PieceStatus::Piece}),
    [](const auto& info) { return std::string(info.param.label); });

// The piece sits in a subfolder, so fileName() must give the last part of the path alone.
TEST(PieceHeaderFields, AreReadFromTheDescrambledHeader) {
  TempDir dir;
  const std::u16string path = pathIn(dir, u"sub/piece.png");
  platform::makeDirectories(path);
  PieceHeader h;
  h.seed = 0xBEEF;
  h.flags = 1;
  h.id = {0x5E, 0x47, 0x4B, 0x41, 0x1B, 0xD3};
  h.entryCount = 700;
  h.pieceNumber = 3;
  h.pieceCount = 9;
  h.password = u"S\u00e9same \U0001F511";
  // 16-bit samples keep their big-endian byte order in the stream; a
  // password of 9 units needs rows beyond the first.
  ASSERT_TRUE(writePiece(path, {1, 12, 16, 2}, PieceStream(h).bytes()));

  const PieceInfo info = examineOne(path);
  ASSERT_TRUE(info.isPiece);
  EXPECT_EQ(info.fileName(), u"piece.png");
  EXPECT_EQ(info.width, 1u);
  EXPECT_EQ(info.height, 12u);
  // One pixel of three 16-bit channels: 1 x 3 x 2 = 6 bytes a row.
  EXPECT_EQ(info.rowBytes, 6u);
  EXPECT_EQ(info.seed, 0xBEEF);
  EXPECT_EQ(info.magic, 0x5843);
  EXPECT_EQ(info.flags, 1);
  EXPECT_EQ(info.idBytes, h.id);
  EXPECT_EQ(info.entryCount, 700);
  EXPECT_EQ(info.pieceNumber, 3);
  EXPECT_EQ(info.pieceCount, 9);
  // The length is counted in UTF-16 units, the key's surrogate pair as two.
  EXPECT_EQ(info.passwordLength, h.password.size());
  EXPECT_EQ(info.password, h.password);
}

// ---- Package ids --------------------------------------------------------------

struct IdCase {
  const char* label;
  platform::LocalTime time;
  bool valid;
};

std::ostream& operator<<(std::ostream& out, const IdCase& c) { return out << c.label; }

class PackageIdValidity : public ::testing::TestWithParam<IdCase> {};

// The only field changed is the package id, stamped from a time; whether the piece is accepted
// then rests on that time alone.
TEST_P(PackageIdValidity, DecidesWhetherThePngIsAPiece) {
  TempDir dir;
  const std::u16string path = pathIn(dir, u"id.png");
  PieceHeader h = header();
  h.id = stampPackageId(GetParam().time);
  ASSERT_TRUE(writePiece(path, {8, 8}, PieceStream(h).bytes()));
  EXPECT_EQ(examineOne(path).isPiece, GetParam().valid);
}

// Feb 29 of 2011 is accepted while Feb 30 and Apr 31 are refused; years are accepted from 1901 to
// 2099 and a 60th second is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, PackageIdValidity,
    ::testing::Values(IdCase{"feb_29_of_a_common_year", {2011, 2, 29, 12, 0, 0, 0}, true},
                      IdCase{"feb_30", {2012, 2, 30, 12, 0, 0, 0}, false},
                      IdCase{"apr_31", {2011, 4, 31, 12, 0, 0, 0}, false},
                      IdCase{"jan_31", {2011, 1, 31, 23, 59, 59, 999}, true},
                      IdCase{"year_1900", {1900, 6, 1, 0, 0, 0, 0}, false},
                      IdCase{"year_1901", {1901, 1, 1, 0, 0, 0, 0}, true},
                      IdCase{"year_2099", {2099, 12, 31, 0, 0, 0, 0}, true},
                      IdCase{"year_2100", {2100, 1, 1, 0, 0, 0, 0}, false},
                      IdCase{"second_60", {2011, 4, 14, 9, 5, 60, 0}, false}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- Grouping -----------------------------------------------------------------

class Grouping : public ::testing::Test {
 protected:
  // A piece of the package keyed by `id`, `pieceCount` and `entryCount`.
  std::u16string makePiece(const std::u16string& name, uint16_t pieceNumber, uint16_t pieceCount,
                           uint16_t entryCount = 1, uint8_t idLastByte = 0xD3,
                           uint16_t seed = 0x1234) {
    // Each piece gets 8x8 RGB; idLastByte and the counts decide which package it joins, while seed
    // only changes how it is scrambled.
    PieceHeader h = header(pieceNumber, pieceCount, entryCount);
    h.id[5] = idLastByte;
    h.seed = seed;
    const std::u16string path = pathIn(dir_, name);
    platform::makeDirectories(path);
    // EXPECT rather than ASSERT, since an ASSERT cannot stop the test from a function that returns
    // a value.
    EXPECT_TRUE(writePiece(path, {8, 8}, PieceStream(h).bytes()));
    return path;
  }

  TempDir dir_;
  Keystreams keys_;
  // Declared after keys_, so the scanner is built from keys that already exist; members are
  // constructed in declaration order.
  PackageScanner scanner_{keys_};
};

TEST_F(Grouping, PiecesDroppedInReverseOrderFillTheirSlots) {
  const std::u16string p1 = makePiece(u"a_1.png", 1, 3);
  const std::u16string p2 = makePiece(u"a_2.png", 2, 3);
  const std::u16string p3 = makePiece(u"a_3.png", 3, 3);
  // Dropped as 3, 2, 1; each piece still lands in the slot of its own number.
  ASSERT_TRUE(scanner_.scanDroppedPngs({p3, p2, p1}));
  ASSERT_EQ(scanner_.packageCount(), 1);
  const PackageInfo& package = scanner_.package(0);
  EXPECT_TRUE(package.complete());
  EXPECT_EQ(package.piecesFound, 3);
  EXPECT_EQ(package.id, kPackId);
  for (int k = 1; k <= 3; ++k) {
    // Slots are indexed by piece number minus one, while pieceName takes the number itself.
    EXPECT_EQ(package.pieces[static_cast<size_t>(k - 1)]->pieceNumber, k);
  }
  EXPECT_EQ(package.pieceName(1), u"a_1.png");
  EXPECT_EQ(package.pieceName(3), u"a_3.png");
  EXPECT_EQ(scanner_.firstPresentPiece(0), 0);
}

TEST_F(Grouping, TheFirstDuplicateInDropOrderWins) {
  const std::u16string first = makePiece(u"first/a_1.png", 1, 2, 1, 0xD3, 0x1111);
  const std::u16string second = makePiece(u"second/a_1.png", 1, 2, 1, 0xD3, 0x2222);
  const std::u16string other = makePiece(u"a_2.png", 2, 2);
  ASSERT_TRUE(scanner_.scanDroppedPngs({first, second, other}));
  ASSERT_EQ(scanner_.packageCount(), 1);
  EXPECT_EQ(scanner_.package(0).piecesFound, 2);
  // The second copy of piece 1, with another seed, is ignored: the slot keeps the path dropped
  // first.
  EXPECT_EQ(scanner_.package(0).pieces[0]->path, first);
  EXPECT_TRUE(scanner_.package(0).complete());
}

TEST_F(Grouping, TheKeyIsIdPieceCountAndEntryCount) {
  const std::vector<std::u16string> paths = {
      makePiece(u"p1.png", 1, 1),           // package A
      makePiece(u"p2.png", 1, 2),           // same id, other piece count: B
      makePiece(u"p3.png", 1, 1, 2),        // other entry count: C
      makePiece(u"p4.png", 1, 1, 1, 0xD4),  // other id: D
      makePiece(u"p5.png", 2, 2, 1, 0xD3, 0x9999),  // B again, another seed
  };
  ASSERT_TRUE(scanner_.scanDroppedPngs(paths));
  // Four packages, in the order their first piece was dropped: A, B with p2 and p5, C, D.
  ASSERT_EQ(scanner_.packageCount(), 4);
  EXPECT_EQ(scanner_.package(0).pieceCount, 1);
  EXPECT_EQ(scanner_.package(1).pieceCount, 2);
  EXPECT_EQ(scanner_.package(1).piecesFound, 2);
  EXPECT_EQ(scanner_.package(2).entryCount, 2);
  // Differs from kPackId only in the last id byte.
  EXPECT_EQ(scanner_.package(3).id, u"20110414090507124");
}

TEST_F(Grouping, IncompletePackagesAreListedButNotComplete) {
  const std::u16string p2 = makePiece(u"a_2.png", 2, 3);
  // Grouping with nothing scanned gives false.
  EXPECT_FALSE(scanner_.groupPieces(u""));  // empty table: nothing
  EXPECT_TRUE(scanner_.scanDroppedPngs({p2}));
  ASSERT_EQ(scanner_.packageCount(), 1);
  EXPECT_FALSE(scanner_.package(0).complete());
  // Piece 1 is missing, so the first present slot is 1 and slot 1 has no name.
  EXPECT_EQ(scanner_.firstPresentPiece(0), 1);
  EXPECT_EQ(scanner_.package(0).pieceName(1), u"");
  EXPECT_FALSE(scanner_.groupPieces(u"x/"));
}

// Every dropped path keeps its own row in the table, in drop order, while only the piece joins a
// package.
TEST_F(Grouping, OtherPathsAmongThePiecesAreSkipped) {
  const std::u16string piece = makePiece(u"a.png", 1, 1);
  const std::u16string folder = pathIn(dir_, u"folder");
  platform::createDirectory(folder);
  const std::u16string text = pathIn(dir_, u"notes.txt");
  writeBytes(std::filesystem::path(text), {'h', 'i'});
  const std::u16string missing = pathIn(dir_, u"missing.png");
  const std::u16string plainPng = pathIn(dir_, u"plain.png");
  writeBytes(std::filesystem::path(plainPng), encodePng({8, 8, 8, 0}, {}));

  ASSERT_TRUE(scanner_.scanDroppedPngs({folder, text, piece, missing, plainPng}));
  ASSERT_EQ(scanner_.pieceTableSize(), 5);
  EXPECT_EQ(scanner_.pieceTable()[0].status, PieceStatus::Folder);
  EXPECT_EQ(scanner_.pieceTable()[1].status, PieceStatus::NotPng);
  EXPECT_EQ(scanner_.pieceTable()[2].status, PieceStatus::Piece);
  // A missing path is classed as Folder, as in the acceptance table.
  EXPECT_EQ(scanner_.pieceTable()[3].status, PieceStatus::Folder);
  // A plain grey png without a header decodes as a png but is no piece.
  EXPECT_EQ(scanner_.pieceTable()[4].status, PieceStatus::NoHeader);
  ASSERT_EQ(scanner_.packageCount(), 1);
  EXPECT_TRUE(scanner_.package(0).complete());
}

TEST_F(Grouping, DestinationIsTheFolderOfTheLastPath) {
  const std::u16string piece = makePiece(u"a.png", 1, 1);
  const std::u16string last = pathIn(dir_, u"elsewhere/whatever.txt");
  scanner_.scanDroppedPngs({piece, last});
  // The destination is the folder of the last dropped path even when that path is not a png, and
  // it ends in a separator.
  EXPECT_EQ(scanner_.destination(), pathIn(dir_, u"elsewhere/"));
  EXPECT_TRUE(scanner_.packageFolders());

  scanner_.scanDroppedPngs({piece, u"bare-name.png"});
  // A bare name has no folder, so the destination is "." plus the separator.
  EXPECT_EQ(scanner_.destination(), std::u16string(u".") + platform::kNativeSeparator)
      << "a path without a folder names the current folder, not the root";

  // An explicit folder given to groupPieces replaces the destination and gets a separator added.
  scanner_.groupPieces(u"C:\\dir");
  EXPECT_EQ(scanner_.destination(), std::u16string(u"C:\\dir") + platform::kNativeSeparator);
}

TEST_F(Grouping, APackageHasPointsWhenItStoresAPassword) {
  PieceHeader h = header(1, 1, 4);
  h.password = u"abc";
  h.flags = 1;
  const std::u16string full = pathIn(dir_, u"full.png");
  ASSERT_TRUE(writePiece(full, {8, 8}, PieceStream(h).bytes()));
  // A different last id byte puts the flags-0 piece in a package of its own; otherwise it would
  // share the full piece's key.
  h.flags = 0;
  h.id[5] = 0x01;
  const std::u16string plain = pathIn(dir_, u"plain.png");
  ASSERT_TRUE(writePiece(plain, {8, 8}, PieceStream(h).bytes()));
  const std::u16string none = makePiece(u"none.png", 1, 1);

  ASSERT_TRUE(scanner_.scanDroppedPngs({full, plain, none}));
  ASSERT_EQ(scanner_.packageCount(), 3);
  // Points come to the password length times 100 plus the entry count times 20 when flags is 1, or
  // times 10 when it is 0: 3 x 100 + 4 x 20 = 380 here.
  EXPECT_EQ(scanner_.packagePoints(0), 3 * 100 + 4 * 20);
  EXPECT_EQ(scanner_.packagePoints(1), 3 * 100 + 4 * 10);
  EXPECT_EQ(scanner_.packagePoints(2), 0);
  // Index 3 is past the three packages and gives 0 points, as a package without a password does.
  EXPECT_EQ(scanner_.packagePoints(3), 0);
  // Indexes outside the package list give -1.
  EXPECT_EQ(scanner_.firstPresentPiece(-1), -1);
  EXPECT_EQ(scanner_.firstPresentPiece(3), -1);
}

TEST_F(Grouping, EachScanReplacesTheLastOne) {
  const std::u16string piece = makePiece(u"a.png", 1, 1);
  ASSERT_TRUE(scanner_.scanDroppedPngs({piece}));
  // A scan that finds no piece returns false and leaves no package, though the missing path still
  // takes a row.
  EXPECT_FALSE(scanner_.scanDroppedPngs({pathIn(dir_, u"missing.png")}));
  EXPECT_EQ(scanner_.packageCount(), 0);
  EXPECT_EQ(scanner_.pieceTableSize(), 1);
  // An empty drop clears the table too and returns false.
  EXPECT_FALSE(scanner_.scanDroppedPngs({}));
  EXPECT_EQ(scanner_.pieceTableSize(), 0);

  ASSERT_TRUE(scanner_.scanDroppedPngs({piece}));
  // releaseAll drops pieces, packages and the destination together.
  scanner_.releaseAll();
  EXPECT_EQ(scanner_.packageCount(), 0);
  EXPECT_EQ(scanner_.pieceTableSize(), 0);
  EXPECT_FALSE(scanner_.destination().has_value());
}

TEST_F(Grouping, AnExtractorStartsOverAfterANewGrouping) {
  const std::u16string file = pathIn(dir_, u"big.bin");
  // 600 bytes cannot fit in one 8x8 RGB piece, so the package is split into at least two.
  writeBytes(std::filesystem::path(file), patternBytes(600));
  PackOptions options;
  options.width = 8;
  options.height = 8;
  const Packed packed = packItems(keys_, {file}, pathIn(dir_, u"out"), options);
  ASSERT_GE(packed.pieces.size(), 2u);
  Extractor extractor(scanner_, keys_);
  ASSERT_TRUE(scanner_.scanDroppedPngs(packed.pieces));
  // All of piece 1: the file is unfinished, so the package goes on.
  ASSERT_EQ(extractor.extractStep(0, 0, 8, std::nullopt), ExtractResult::Continue);
  EXPECT_EQ(extractor.currentPackage(), 0);
  // The extractor now waits for the second piece, at index 1.
  EXPECT_EQ(extractor.currentPiece(), 1);
  scanner_.groupPieces(pathIn(dir_));
  // Its views into the old package list are gone: piece 1 of the old
  // progress is refused, the package starts again at piece 0.
  EXPECT_EQ(extractor.extractStep(0, 1, 8, std::nullopt), ExtractResult::BadStep);
  scanner_.groupPieces(pathIn(dir_));
  ASSERT_EQ(extractor.extractStep(0, 0, 8, std::nullopt), ExtractResult::Continue);
  // After starting again at piece 0 and reading it whole, it again waits at index 1.
  EXPECT_EQ(extractor.currentPiece(), 1);
}

}  // namespace
}  // namespace pixcrate::testing
