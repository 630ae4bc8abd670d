// The format's own pieces: the piece arithmetic, the piece header's layout
// and the UTF-16 byte order of names and passwords.
#include "engine/package/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace pixcrate {
namespace {

// 2011-04-14 09:05:07.123: months 24135, minutes 19265, milliseconds 7123.
const PackageIdBytes kId{0x5E, 0x47, 0x4B, 0x41, 0x1B, 0xD3};

// Every field gets a distinct non-zero value and the password has two units, so a field written at
// the wrong offset or in the wrong byte order changes the expected bytes below.
PieceHeader sampleHeader() {
  PieceHeader h;
  h.seed = 0x1234;
  h.flags = kFlagFullEncryption;
  h.id = kId;
  h.entryCount = 3;
  h.pieceNumber = 2;
  h.pieceCount = 5;
  h.password = u"a\u00E9";
  return h;
}

// The buffer is exactly headerLength(password units) long and is pre-filled with 0xEE, so any byte
// that encodePieceHeader leaves unwritten stays 0xEE and fails a comparison; for the sample, 20
// fixed bytes plus 2 per unit give 24.
std::vector<uint8_t> encoded(const PieceHeader& h) {
  std::vector<uint8_t> bytes(static_cast<size_t>(headerLength(h.password.size())), 0xEE);
  encodePieceHeader(h, bytes.data());
  return bytes;
}

TEST(PieceHeaderLayout, EncodesEveryFieldAtItsOffset) {
  // Ties the sample id to a real stamp: the six bytes must be exactly what stampPackageId makes of
  // that moment.
  EXPECT_EQ(stampPackageId({2011, 4, 14, 9, 5, 7, 123}), kId);
  const std::vector<uint8_t> expected = {
      0x12, 0x34,                          // seed
      0x58, 0x43,                          // "XC"
      0x00, 0x01,                          // flags
      0x5E, 0x47, 0x4B, 0x41, 0x1B, 0xD3,  // id
      0x00, 0x03,                          // entries
      0x00, 0x02,                          // piece number
      0x00, 0x05,                          // piece count
      0x00, 0x02,                          // password length
      0x61, 0x00, 0xE9, 0x00,              // password, little-endian units
  };
  // The comparison covers both length and values, and the 0xEE fill means it also shows that no
  // byte was skipped.
  EXPECT_EQ(encoded(sampleHeader()), expected);
}

// One row of the round-trip table: the fields changed from the sample header, plus the name used
// as the test's label.
struct RoundTripCase {
  const char* name;
  uint16_t flags;
  uint16_t pieceNumber;
  uint16_t pieceCount;
  std::u16string password;
};

class PieceHeaderRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Encodes a changed sample and reads it back two ways: the full parse must return every field, and
// the fields-only parse must return every field except the password, while reporting the stored
// password length in units.
TEST_P(PieceHeaderRoundTrip, ParseGivesBackWhatWasEncoded) {
  const RoundTripCase& c = GetParam();
  PieceHeader h = sampleHeader();
  h.flags = c.flags;
  h.pieceNumber = c.pieceNumber;
  h.pieceCount = c.pieceCount;
  h.password = c.password;
  const std::vector<uint8_t> bytes = encoded(h);

  PieceHeader parsed;
  // ASSERT stops the test on refusal, because the comparisons below mean nothing after a failed
  // parse.
  ASSERT_TRUE(parsePieceHeader(bytes.data(), bytes.size(), parsed));
  EXPECT_EQ(parsed, h);

  PieceHeader fields;
  // parsePieceHeaderFields gets no length and reads only the fixed part; its return value is the
  // stored password length, for example 300 for LargestCounts.
  EXPECT_EQ(parsePieceHeaderFields(bytes.data(), fields), c.password.size());
  EXPECT_TRUE(fields.password.empty());
  // Copying the password back in lets one equality check cover all the other fields.
  fields.password = c.password;
  EXPECT_EQ(fields, h);

  // One byte short of the password is not a whole header.
  EXPECT_FALSE(parsePieceHeader(bytes.data(), bytes.size() - 1, parsed));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, PieceHeaderRoundTrip,
    ::testing::Values(
        RoundTripCase{"NoPassword",       0,                   1,     1,     u""},
        RoundTripCase{"FullEncryption",   kFlagFullEncryption, 9999,  9999,  u"x"},
        RoundTripCase{"WideUnits",        0,                   1,     2,     u"\u00E9\u6587\U0001F600\xD800\xFFFF"},
        RoundTripCase{"LargestCounts",    0,                   65535, 65535, std::u16string(300, u'\u0101')}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

struct RefusalCase {
  // One refusal row: the byte at offset in the valid sample is overwritten with value, and the
  // header must then be rejected.
  const char* name;
  size_t offset;  // the byte that is changed
  uint8_t value;
};

class PieceHeaderRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Checks both layers: parsePieceHeader must refuse the changed bytes, and isPieceHeader must
// refuse the same fields when they are read without checks. PieceNumberAbove writes 6 into the low
// byte of the piece number while the sample's count is 5, and PieceNumberZero writes 0 there.
TEST_P(PieceHeaderRefusal, IsNoPiecesHeader) {
  const RefusalCase& c = GetParam();
  std::vector<uint8_t> bytes = encoded(sampleHeader());
  PieceHeader parsed;
  // The untouched sample must parse first, so a later refusal can only come from the one changed
  // byte.
  ASSERT_TRUE(parsePieceHeader(bytes.data(), bytes.size(), parsed));
  bytes[c.offset] = c.value;
  EXPECT_FALSE(parsePieceHeader(bytes.data(), bytes.size(), parsed));
  // The return value is not needed here; only the fields it fills in are checked.
  parsePieceHeaderFields(bytes.data(), parsed);
  EXPECT_FALSE(isPieceHeader(parsed));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, PieceHeaderRefusal,
    ::testing::Values(
        RefusalCase{"Magic",             kHeaderMagicOffset + 1,       0x44},
        RefusalCase{"UnknownFlag",       kHeaderFlagsOffset,           0x01},
        RefusalCase{"YearOutOfRange",    kHeaderIdOffset,              0x00},
        RefusalCase{"PieceNumberZero",   kHeaderPieceNumberOffset + 1, 0x00},
        RefusalCase{"PieceNumberAbove",  kHeaderPieceNumberOffset + 1, 0x06}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(PieceHeaderLayout, ShorterThanTheFixedPartIsRefused) {
  const std::vector<uint8_t> bytes = encoded(sampleHeader());
  PieceHeader parsed;
  // A length one byte short of the fixed part must be refused, even though the buffer behind the
  // pointer is longer.
  EXPECT_FALSE(parsePieceHeader(bytes.data(), kHeaderFixedLength - 1, parsed));
}

// 0x0102 must come out as 02 01 and 0xFFFE as FE FF, so a byte swap in either direction is caught;
// a count of zero must read nothing.
TEST(Utf16le, LowByteFirstBothWays) {
  const std::u16string units = u"A\u0102\uFFFE";
  uint8_t bytes[6] = {};
  putUtf16le(bytes, units);
  const uint8_t expected[6] = {0x41, 0x00, 0x02, 0x01, 0xFE, 0xFF};
  EXPECT_TRUE(std::equal(bytes, bytes + 6, expected));
  EXPECT_EQ(getUtf16le(bytes, 3), units);
  EXPECT_EQ(getUtf16le(bytes, 0), u"");
}

// One planPieces row: the stream length and piece shape going in, and the expected fit, header
// length, piece count and bytes used in the last piece coming out.
struct PiecePlanCase {
  const char* name;
  int64_t total;
  int width, height;
  bool alpha, sixteenBit;
  size_t passwordLength;
  PieceFit fit;
  int headerLength;
  int64_t pieceCount;
  int64_t lastUsedBytes;
};

class PiecePlans : public ::testing::TestWithParam<PiecePlanCase> {};

// Worked rows: in OnePiece, 10 x 10 RGB is 300 bytes, and 280 remain after the 20-byte header, so
// 80 stream bytes need one piece using 20 + 80 = 100 bytes. In ThreeWithARest, 2 x 10 RGB leaves
// 60 - 20 = 40 per piece, so 81 bytes take 3 pieces with 20 + 1 = 21 used in the last;
// FillsTwoExactly takes 2 pieces and expects 0 last used bytes.
TEST_P(PiecePlans, CountAndLastPieceUse) {
  const PiecePlanCase& c = GetParam();
  const PiecePlan plan =
      planPieces(c.total, c.width, c.height, c.alpha, c.sixteenBit, c.passwordLength);
  EXPECT_EQ(plan.fit, c.fit);
  EXPECT_EQ(plan.headerLength, c.headerLength);
  EXPECT_EQ(plan.pieceCount, c.pieceCount);
  // In LongestPassword, 65535 units make a 20 + 131070 = 131090 byte header, and the single piece
  // uses 131090 + 80 = 131170 bytes. Rows that do not fit expect zero pieces and zero last used
  // bytes; PasswordTooLong also expects header length 0, because 65536 units exceed the two-byte
  // length field.
  EXPECT_EQ(plan.lastUsedBytes, c.lastUsedBytes);
}

// Short names keep the table's columns aligned.
constexpr PieceFit kFits = PieceFit::Fits;
constexpr PieceFit kTooSmall = PieceFit::TooSmall;
constexpr PieceFit kOutOfRange = PieceFit::OutOfRange;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, PiecePlans,
    ::testing::Values(
        //            name                     total      w         h        alpha  16bit  pw     fit          H       pieces       last used
        // 10 x 10 RGB: 300 bytes, 280 after the header.
        PiecePlanCase{"OnePiece",              80,        10,       10,      false, false, 0,     kFits,       20,     1,           100},
        PiecePlanCase{"PasswordInTheHeader",   80,        10,       10,      false, false, 1,     kFits,       22,     1,           102},
        PiecePlanCase{"FillsTwoExactly",       80,        2,        10,      false, false, 0,     kFits,       20,     2,           0},
        PiecePlanCase{"ThreeWithARest",        81,        2,        10,      false, false, 0,     kFits,       20,     3,           21},
        PiecePlanCase{"EightBytesPerPixel",    1048,      12,       12,      true,  true,  0,     kFits,       20,     1,           1068},
        PiecePlanCase{"EmptyStream",           0,         10,       10,      false, false, 0,     kFits,       20,     0,           0},
        PiecePlanCase{"LongestStream",         INT64_MAX, 20480,    20480,   true,  true,  0,     kFits,       20,     2748779086,  2764885527},
        PiecePlanCase{"LongestPassword",       80,        400,      400,     true,  true,  65535, kFits,       131090, 1,           131170},
        // 1 x 5 RGBA: 20 bytes, no more than the header.
        PiecePlanCase{"HeaderFillsThePiece",   80,        1,        5,       true,  false, 0,     kTooSmall,   20,     0,           0},
        PiecePlanCase{"HeaderLargerThanPiece", 80,        1,        6,       false, false, 1,     kTooSmall,   22,     0,           0},
        PiecePlanCase{"ZeroWidth",             80,        0,        10,      false, false, 0,     kTooSmall,   20,     0,           0},
        PiecePlanCase{"NegativeHeight",        80,        10,       -1,      false, false, 0,     kTooSmall,   20,     0,           0},
        PiecePlanCase{"PasswordTooLong",       80,        10,       10,      false, false, 65536, kOutOfRange, 0,      0,           0},
        PiecePlanCase{"NegativeStream",        -1,        10,       10,      false, false, 0,     kOutOfRange, 20,     0,           0},
        PiecePlanCase{"CapacityOverflows",     80,        INT_MAX,  INT_MAX, true,  true,  0,     kOutOfRange, 20,     0,           0}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
}  // namespace pixcrate
