/*
 * Checks the package writer, which lays a header and then, for each entry, a record and the rest
 * of its content into the pixel rows of one or more PNG pieces. Each test fills an entry table
 * (createEntryTable, then addEntry per slot), calls beginPackage, and then drives writeRows until
 * the last piece finishes or another result stops it. The finished PNGs are decoded, and
 * StreamCursor reads the stream back on its own, undoing the keystreams piece by piece, so
 * headers, records and contents can be compared with what the writer planned. Other tests cover
 * piece names, .part files, the planning arithmetic, and how failed reads and writes are reported.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/package/format.h"
#include "engine/package/package_writer.h"
#include "png_test_io.h"
#include "temp_dir.h"

namespace pixcrate {
namespace {

namespace fs = std::filesystem;
using testing::decodePng;
using testing::patternBytes;
using testing::readBytes;
using testing::TempDir;
using testing::u16;
using testing::writeBytes;

// The writer's id text is these fields written as digits; the header test checks this.
const platform::LocalTime kStamp{2011, 4, 14, 9, 5, 7, 123};

// An independent reading of the stream the writer laid down: headers
// descrambled per piece, records and contents followed across pieces.
struct ReadBack {
  std::vector<std::vector<uint8_t>> headers;
  std::vector<std::vector<uint8_t>> records;
  std::vector<std::vector<uint8_t>> contents;  // bytes after the first 32
  std::vector<size_t> recordStarts;           // stream offset of each record in its piece
  std::vector<uint8_t> tail;                   // last piece, after the last entry
  bool ok = true;
};

// Reads the stream across pieces the way a reader would. Each piece starts with a header whose
// first two bytes seed both keystreams. The rest of that header and every record byte are undone
// with the record keystream; content bytes are undone with the content keystream only in Full
// mode. Both streams are reseeded at each piece, so a record split across pieces continues with
// the new piece's keystream.
class StreamCursor {
 public:
  StreamCursor(const std::vector<std::vector<uint8_t>>& pieces, size_t headerLength, bool full,
               ReadBack& out)
      : pieces_(pieces), headerLength_(headerLength), full_(full), out_(out) {
    startPiece();
  }
  bool recordByte(uint8_t& b) {
    if (!advance()) return false;
    // The subtraction wraps modulo 256 through the uint8_t cast.
    b = static_cast<uint8_t>(pieces_[piece_][pos_++] - keys_.RecordKeystream.Next());
    return true;
  }
  bool contentByte(uint8_t& b) {
    if (!advance()) return false;
    b = pieces_[piece_][pos_++];
    if (full_) b = static_cast<uint8_t>(b - keys_.ContentKeystream.Next());
    return true;
  }
  // Advances first, so a record that starts exactly where a piece ends reports its offset just
  // past the next piece's header.
  size_t position() {
    advance();
    return pos_;
  }
  // Returns the unread rest of the current piece; called after the last entry, this is the tail.
  std::vector<uint8_t> rest() const {
    return {pieces_[piece_].begin() + static_cast<std::ptrdiff_t>(pos_), pieces_[piece_].end()};
  }

 private:
  // Loops because a piece may hold nothing after its header; false means the stream ran out before
  // the bytes asked for.
  bool advance() {
    while (pos_ >= pieces_[piece_].size()) {
      if (piece_ + 1 >= pieces_.size()) return false;
      ++piece_;
      startPiece();
    }
    return true;
  }
  // Expects each piece to hold at least headerLength_ bytes. The header is descrambled before any
  // record byte, so the record keystream has already moved headerLength_ - 2 steps when the
  // records begin.
  void startPiece() {
    const auto& s = pieces_[piece_];
    std::vector<uint8_t> header(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(headerLength_));
    // The seed is stored plain, which is why descrambling starts at byte 2.
    const uint16_t seed = getU16(header.data());
    keys_.RecordKeystream.Seed(seed);
    keys_.ContentKeystream.Seed(seed);
    for (size_t k = 2; k < headerLength_; ++k) {
      header[k] = static_cast<uint8_t>(header[k] - keys_.RecordKeystream.Next());
    }
    out_.headers.push_back(header);
    pos_ = headerLength_;
  }
  const std::vector<std::vector<uint8_t>>& pieces_;
  size_t headerLength_;
  bool full_;
  ReadBack& out_;
  Keystreams keys_;
  size_t piece_ = 0;
  size_t pos_ = 0;
};

// For each entry, reads the two length bytes high byte first, then the rest of the record, then
// size - 32 content bytes, because the first 32 bytes of every file live in its record. At the
// first byte it cannot find, it clears ok and stops.
ReadBack readBack(const std::vector<std::vector<uint8_t>>& pieces, size_t headerLength, bool full,
                  int entryCount) {
  ReadBack out;
  StreamCursor cursor(pieces, headerLength, full, out);
  for (int i = 0; i < entryCount && out.ok; ++i) {
    out.recordStarts.push_back(cursor.position());
    uint8_t hi = 0, lo = 0;
    if (!cursor.recordByte(hi) || !cursor.recordByte(lo)) {
      out.ok = false;
      break;
    }
    std::vector<uint8_t> record{hi, lo};
    const size_t length = static_cast<size_t>(hi) << 8 | lo;
    for (size_t k = 2; k < length && out.ok; ++k) {
      uint8_t b = 0;
      out.ok = cursor.recordByte(b);
      record.push_back(b);
    }
    // A record has 70 fixed bytes around a UTF-16 name of n units: 2 length bytes, the name, 36
    // bytes that start with the 8-byte size, and 32 first bytes. For example, dir\big.bin gives
    // length 92 and n = 11.
    const size_t n = (length - 70) / 2;
    const uint64_t size = getU64(record.data() + 2 + 2 * n);
    std::vector<uint8_t> content;
    // Files of 32 bytes or fewer add no content; a 1000-byte file adds 968.
    for (uint64_t k = 32; k < size && out.ok; ++k) {
      uint8_t b = 0;
      out.ok = cursor.contentByte(b);
      content.push_back(b);
    }
    out.records.push_back(record);
    out.contents.push_back(content);
  }
  if (out.ok) out.tail = cursor.rest();
  return out;
}

class WriterTest : public ::testing::Test {
 protected:
  fs::path input(const std::string& rel) const { return dir_ / "in" / rel; }
  fs::path outFolder() const { return dir_ / "out"; }

  std::vector<uint8_t> makeFile(const std::string& rel, size_t size, uint32_t salt = 7) {
    auto bytes = patternBytes(size, salt);
    writeBytes(input(rel), bytes);
    return bytes;
  }

  // Adds the given inputs (relative to in/) in order.
  void collect(const std::vector<std::string>& rels) {
    ASSERT_TRUE(writer_.createEntryTable(static_cast<int>(rels.size())));
    // The length of the in folder's path plus one for the separator, so stored names start after
    // in/, as in dir\big.bin.
    const int prefix = static_cast<int>(u16(dir_ / "in").size()) + 1;
    for (size_t i = 0; i < rels.size(); ++i) {
      writer_.addEntry(prefix, static_cast<int>(i), u16(input(rels[i])));
    }
  }

  void begin(int width, int height, bool alpha = false, bool sixteen = false, bool full = false,
             std::optional<std::u16string> password = std::nullopt, int lastWidth = 0,
             int lastHeight = 0) {
    // A last width or height of 0 gives the last piece the same size as the others.
    ASSERT_TRUE(writer_.beginPackage(width, height, lastWidth ? lastWidth : width,
                                     lastHeight ? lastHeight : height, alpha, sixteen, full,
                                     password, u16(outFolder()), u"pkg"));
  }

  // Writes every piece with `rows` rows per call; returns the results seen.
  std::vector<WriteResult> writeAll(int rows) {
    std::vector<WriteResult> results;
    // The guard only bounds the loop.
    for (int guard = 0; guard < 100000; ++guard) {
      const WriteResult r = writer_.writeRows(rows);
      results.push_back(r);
      // Any other result is a failure or a refusal; it is kept as the last element for the test to
      // check.
      if (r != WriteResult::RowsWritten && r != WriteResult::PieceFinished) break;
      // Once the last piece finishes, pieceIndex equals pieceCount, and a further call would be
      // refused.
      if (r == WriteResult::PieceFinished && writer_.pieceIndex() == writer_.pieceCount()) break;
    }
    return results;
  }

  // Decodes each finished piece, in order, back into the raw byte stream its pixels carry.
  std::vector<std::vector<uint8_t>> pieceStreams() {
    std::vector<std::vector<uint8_t>> streams;
    for (const auto& p : writer_.finishedPieces()) {
      auto decoded = decodePng(fs::path(p).string());
      EXPECT_TRUE(decoded.ok) << fs::path(p).string();
      streams.push_back(decoded.stream);
    }
    return streams;
  }

  TempDir dir_;
  Keystreams keys_;
  // The tick count seeds the pieces, so a fixed clock makes every run byte-identical.
  platform::FixedClock clock_{kStamp, 0xC0FFEE};
  // writer_ holds keys_ and clock_; members are built in declaration order, so both exist before
  // it.
  PackageWriter writer_{keys_, clock_};
};

TEST_F(WriterTest, HeaderDescramblesToWhatWasBegun) {
  makeFile("a.txt", 40);
  collect({"a.txt"});
  begin(16, 16, /*alpha=*/true, /*sixteen=*/false, /*full=*/true, u"pw\u00e9");
  writeAll(16);
  const auto pieces = pieceStreams();
  ASSERT_EQ(pieces.size(), 1u);
  // 26 bytes: the 20-byte header plus three UTF-16 units of password.
  const ReadBack rb = readBack(pieces, 26, true, 1);
  ASSERT_TRUE(rb.ok);
  const auto& h = rb.headers[0];
  // The header as read here: the seed at 0, two fixed bytes, the mode at 4, a six-byte id, then
  // entry count, piece number, piece count and password length at two bytes each, and the password
  // as UTF-16LE from byte 20.
  EXPECT_EQ(h[2], 0x58);
  EXPECT_EQ(h[3], 0x43);
  EXPECT_EQ(getU16(&h[4]), 1);  // Full
  const std::vector<uint8_t> id(h.begin() + 6, h.begin() + 12);
  EXPECT_EQ(id, (std::vector<uint8_t>{0x5E, 0x47, 0x4B, 0x41, 0x1B, 0xD3}));
  EXPECT_EQ(getU16(&h[12]), 1);  // entries
  EXPECT_EQ(getU16(&h[14]), 1);  // piece number
  EXPECT_EQ(getU16(&h[16]), 1);  // piece count
  EXPECT_EQ(getU16(&h[18]), 3);  // password length
  EXPECT_EQ((std::vector<uint8_t>(h.begin() + 20, h.end())),
            (std::vector<uint8_t>{'p', 0, 'w', 0, 0xE9, 0}));
  // The id text is the clock's stamp as digits, from the year through the milliseconds.
  EXPECT_EQ(writer_.idText(), u"20110414090507123");
}

TEST_F(WriterTest, RecordsAndContentsLandAtTheirOffsetsAndTailStaysZero) {
  const auto big = makeFile("dir/big.bin", 1000, 3);
  const auto small = makeFile("dir/small.txt", 10, 4);
  fs::create_directories(input("dir"));
  collect({"dir/big.bin", "dir/small.txt", "dir"});
  begin(64, 64);
  EXPECT_EQ(writer_.totalStreamLength(), (70 + 2 * 11 + 968) + (70 + 2 * 13) + (70 + 2 * 4));
  writeAll(8);
  const auto pieces = pieceStreams();
  ASSERT_EQ(pieces.size(), 1u);
  // A 20-byte header: there is no password.
  const ReadBack rb = readBack(pieces, 20, false, 3);
  ASSERT_TRUE(rb.ok);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rb.records[i], writer_.entries()[i].record) << i;
  EXPECT_EQ(rb.recordStarts[0], 20u);
  // The second record starts after the first record (92 bytes) and its content (968 bytes).
  EXPECT_EQ(rb.recordStarts[1], 20u + 92 + 968);
  EXPECT_EQ(rb.recordStarts[2], 20u + 92 + 968 + 96);
  // Without Full the content after byte 32 stands in the pixels unchanged.
  EXPECT_EQ(rb.contents[0], std::vector<uint8_t>(big.begin() + 32, big.end()));
  EXPECT_TRUE(rb.contents[1].empty());
  // Stored name uses backslashes; firstBytes hold the first 32 bytes.
  const auto& r0 = rb.records[0];
  // Name units are two bytes, low byte first: byte 2 is the first unit's low byte, and byte 8 is
  // the fourth unit's, the separator.
  EXPECT_EQ(r0[2], 'd');
  EXPECT_EQ(r0[8], '\\');
  EXPECT_EQ(std::vector<uint8_t>(r0.begin() + 2 + 22 + 36, r0.end()),
            std::vector<uint8_t>(big.begin(), big.begin() + 32));
  const auto& r1 = rb.records[1];
  // The ten bytes of the file are padded with zeros to the 32 first bytes.
  std::vector<uint8_t> expectedFirst(32, 0);
  std::copy(small.begin(), small.end(), expectedFirst.begin());
  EXPECT_EQ(std::vector<uint8_t>(r1.begin() + 2 + 26 + 36, r1.end()), expectedFirst);
  // The folder: name ends with a backslash, attribute 0x10, size 0.
  const auto& r2 = rb.records[2];
  EXPECT_EQ(getU16(r2.data()), 78);
  // Offset 8 is the fourth name unit, offset 10 the size, and offset 42 (10 + 32) the attribute
  // field.
  EXPECT_EQ(r2[2 + 6], '\\');
  EXPECT_EQ(getU64(r2.data() + 10), 0u);
  EXPECT_NE(getU32(r2.data() + 10 + 32) & 0x10, 0u);
  for (uint8_t b : rb.tail) ASSERT_EQ(b, 0);
  // The piece holds more than the stream, so a zero tail must remain.
  EXPECT_FALSE(rb.tail.empty());
}

TEST_F(WriterTest, FileTimesAreRecorded) {
  makeFile("t.txt", 5);
  // A time set explicitly, well in the past, which the entry must carry exactly as the platform
  // reports it.
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  fs::last_write_time(input("t.txt"), when);
  collect({"t.txt"});
  platform::FileTimes times;
  ASSERT_TRUE(platform::getTimes(u16(input("t.txt")), times));
  EXPECT_EQ(writer_.entries()[0].lastWriteTime, times.lastWrite);
  EXPECT_NE(times.lastWrite, 0u);
}

struct SplitCase {
  int width;
  bool alpha;
  bool sixteen;
};

class WriterRowSplit : public WriterTest, public ::testing::WithParamInterface<SplitCase> {};

// The same seed gives the same piece however its rows are divided among calls.
TEST_P(WriterRowSplit, PieceBytesDoNotDependOnRowsPerCall) {
  const SplitCase c = GetParam();
  makeFile("x.bin", 700);
  collect({"x.bin"});
  std::vector<std::vector<uint8_t>> files;
  // Every begin uses the same clock and so the same seed; 3 rows per call leaves a final call of
  // one row.
  for (int rows : {4, 2, 1, 3}) {
    begin(c.width, 4, c.alpha, c.sixteen, /*full=*/true, u"secret");
    writeAll(rows);
    ASSERT_EQ(writer_.finishedPieces().size(), 1u);
    files.push_back(readBytes(fs::path(writer_.finishedPieces()[0])));
  }
  // The whole PNG files must match byte for byte, not only the decoded streams.
  for (size_t i = 1; i < files.size(); ++i) EXPECT_EQ(files[i], files[0]) << i;
  const auto decoded = decodePng(fs::path(writer_.finishedPieces()[0]).string());
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.bitDepth, c.sixteen ? 16 : 8);
  // PNG colour type 6 is RGBA and 2 is RGB.
  EXPECT_EQ(decoded.colorType, c.alpha ? 6 : 2);
  EXPECT_EQ(decoded.width, static_cast<uint32_t>(c.width));
}

INSTANTIATE_TEST_SUITE_P(Shapes, WriterRowSplit,
                         ::testing::Values(SplitCase{80, false, false}, SplitCase{60, true, false},
                                           SplitCase{40, false, true}, SplitCase{30, true, true}));

TEST_F(WriterTest, HeaderLongerThanOneRowContinuesRowAfterRow) {
  makeFile("a", 40);
  collect({"a"});
  // 1 x 40 RGB 8-bit: rows of 3 bytes, a 30-byte header spans ten rows.
  begin(1, 40, false, false, false, u"abcde");
  const auto results = writeAll(1);
  // One result per row: 39 RowsWritten, then PieceFinished.
  EXPECT_EQ(results.back(), WriteResult::PieceFinished);
  EXPECT_EQ(results.size(), 40u);
  const ReadBack rb = readBack(pieceStreams(), 30, false, 1);
  ASSERT_TRUE(rb.ok);
  // The password length 5 is at byte 18, with units from byte 20: 'a' at 20 and 'e' at 28.
  EXPECT_EQ(getU16(&rb.headers[0][18]), 5);
  EXPECT_EQ(rb.headers[0][20], 'a');
  EXPECT_EQ(rb.headers[0][28], 'e');
  EXPECT_EQ(rb.records[0], writer_.entries()[0].record);
}

struct StraddleCase {
  bool full;
  bool sixteen;
};

class WriterStraddle : public WriterTest, public ::testing::WithParamInterface<StraddleCase> {};

// Small pieces force records and content runs across piece boundaries.
TEST_P(WriterStraddle, RecordsAndContentsContinueInTheNextPiece) {
  const StraddleCase c = GetParam();
  const auto a = makeFile("a.bin", 333, 1);
  const auto b = makeFile("b.bin", 33, 2);
  const auto e = makeFile("empty", 0, 3);
  const auto d = makeFile("d.bin", 32, 4);
  collect({"a.bin", "b.bin", "empty", "d.bin"});
  begin(8, 4, false, c.sixteen, c.full);
  ASSERT_GE(writer_.pieceCount(), 3);
  // Give the last piece just the rows its bytes need, as planning does.
  const int64_t rowBytes = rowLength(8, false, c.sixteen);
  // Ceiling division: for example, 50 used bytes in rows of 24 need 3 rows.
  const int lastHeight = static_cast<int>((writer_.lastUsedBytes() + rowBytes - 1) / rowBytes);
  ASSERT_LT(lastHeight, 4);
  // The first begin only learned the plan; this one sets the shorter last piece.
  begin(8, 4, false, c.sixteen, c.full, std::nullopt, 8, lastHeight);
  const auto results = writeAll(3);
  EXPECT_EQ(results.back(), WriteResult::PieceFinished);
  const auto pieces = pieceStreams();
  ASSERT_EQ(static_cast<int64_t>(pieces.size()), writer_.pieceCount());
  const ReadBack rb = readBack(pieces, 20, c.full, 4);
  ASSERT_TRUE(rb.ok);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rb.records[i], writer_.entries()[i].record) << i;
  EXPECT_EQ(rb.contents[0], std::vector<uint8_t>(a.begin() + 32, a.end()));
  // b.bin has 33 bytes, so only byte 32 is content; empty and the 32-byte d.bin have none.
  EXPECT_EQ(rb.contents[1], std::vector<uint8_t>{b[32]});
  EXPECT_TRUE(rb.contents[2].empty());
  EXPECT_TRUE(rb.contents[3].empty());
  for (size_t p = 0; p < rb.headers.size(); ++p) {
    // Piece numbers in the headers count from 1, and each header carries the total.
    EXPECT_EQ(getU16(&rb.headers[p][14]), p + 1);
    EXPECT_EQ(getU16(&rb.headers[p][16]), pieces.size());
  }
  // The last piece has its own dimensions.
  const auto last = decodePng(fs::path(writer_.finishedPieces().back()).string());
  EXPECT_EQ(last.height, static_cast<uint32_t>(lastHeight));
}

INSTANTIATE_TEST_SUITE_P(Modes, WriterStraddle,
                         ::testing::Values(StraddleCase{false, false}, StraddleCase{true, false},
                                           StraddleCase{false, true}, StraddleCase{true, true}));

TEST_F(WriterTest, SinglePieceNameHasNoNumbersAndManyPiecesAllDo) {
  makeFile("a.bin", 100);
  collect({"a.bin"});
  begin(64, 64);
  writeAll(64);
  ASSERT_EQ(writer_.finishedPieces().size(), 1u);
  EXPECT_EQ(fs::path(writer_.finishedPieces()[0]).filename().string(), "pkg.png");

  begin(4, 4);
  ASSERT_GT(writer_.pieceCount(), 2);
  writeAll(1);
  const int64_t count = writer_.pieceCount();
  ASSERT_EQ(static_cast<int64_t>(writer_.finishedPieces().size()), count);
  char expected[32];
  // With many pieces, each name holds the piece number and the count, four digits each.
  std::snprintf(expected, sizeof expected, "pkg_0002_%04d.png", static_cast<int>(count));
  EXPECT_EQ(fs::path(writer_.finishedPieces()[1]).filename().string(), expected);
  std::snprintf(expected, sizeof expected, "pkg_%04d_%04d.png", static_cast<int>(count),
                static_cast<int>(count));
  EXPECT_EQ(fs::path(writer_.finishedPieces().back()).filename().string(), expected);
}

TEST_F(WriterTest, AfterTheLastPieceNothingMoreIsWritten) {
  makeFile("a.bin", 10);
  collect({"a.bin"});
  begin(8, 8);
  writeAll(100);  // more rows than the piece has: writes what is left
  EXPECT_EQ(writer_.pieceIndex(), 1);
  const auto before = readBytes(fs::path(writer_.finishedPieces()[0]));
  EXPECT_EQ(writer_.writeRows(1), WriteResult::OutputUnavailable);
  EXPECT_EQ(readBytes(fs::path(writer_.finishedPieces()[0])), before);
}

TEST_F(WriterTest, ArgumentRefusals) {
  makeFile("a.bin", 10);
  collect({"a.bin"});
  begin(8, 8);
  EXPECT_EQ(writer_.writeRows(0), WriteResult::NoRows);
  begin(1, 6, false, false, false, u"x");  // 18 bytes cannot hold a 22-byte header
  EXPECT_FALSE(writer_.canHoldHeader());
  // A header that cannot fit leads to no pieces being planned.
  EXPECT_EQ(writer_.pieceCount(), 0);
  EXPECT_EQ(writer_.writeRows(1), WriteResult::HeaderTooLarge);
  // A table of zero slots is refused, and slot 0 then reports NoSuchSlot.
  EXPECT_FALSE(writer_.createEntryTable(0));
  EXPECT_EQ(writer_.addEntry(0, 0, u"whatever"), EntryStatus::NoSuchSlot);
}

TEST_F(WriterTest, PackageThatCannotBePlannedIsNotBegun) {
  makeFile("a.bin", 10);
  collect({"a.bin"});
  struct Case {
    const char* name;
    int side;
    size_t passwordLength;
  };
  // A password longer than the header's 16-bit length, and pieces whose
  // capacity 64 bits cannot hold.
  for (const Case& c : {Case{"password", 8, 65536}, Case{"capacity", INT_MAX, 0}}) {
    SCOPED_TRACE(c.name);
    const std::optional<std::u16string> password =
        c.passwordLength ? std::optional(std::u16string(c.passwordLength, u'p')) : std::nullopt;
    // 65536 units is one more than a 16-bit length can hold. With a side of INT_MAX in 16-bit
    // RGBA, a piece is about 2^62 pixels of 8 bytes each, about 2^65 bytes.
    EXPECT_FALSE(writer_.beginPackage(c.side, c.side, c.side, c.side, true, true, false, password,
                                      u16(outFolder()), u"pkg"));
    EXPECT_EQ(writer_.pieceCount(), 0);
    EXPECT_EQ(writer_.writeRows(1), WriteResult::HeaderTooLarge);
    // A refused begin creates no output folder.
    EXPECT_FALSE(fs::exists(outFolder()));
  }
}

TEST_F(WriterTest, EmptyPasswordIsStoredLikeNone) {
  makeFile("a.bin", 10);
  collect({"a.bin"});
  begin(8, 8, false, false, false, u"");
  // An empty password stores no units, so the header stays at 20 bytes, as with no password.
  EXPECT_EQ(writer_.headerLength(), 20);
  writeAll(8);
  const ReadBack rb = readBack(pieceStreams(), 20, false, 1);
  ASSERT_TRUE(rb.ok);
  EXPECT_EQ(getU16(&rb.headers[0][18]), 0);
}

TEST_F(WriterTest, PlanningArithmetic) {
  makeFile("a", 40);  // record 72 + 8 content bytes
  collect({"a"});
  begin(10, 10);  // capacity 300, payload 280
  EXPECT_EQ(writer_.totalStreamLength(), 80);
  EXPECT_EQ(writer_.pieceCount(), 1);
  // The last piece uses the 20-byte header plus the 80-byte stream.
  EXPECT_EQ(writer_.lastUsedBytes(), 100);
  begin(2, 10);  // capacity 60, payload 40: exactly two pieces
  EXPECT_EQ(writer_.pieceCount(), 2);
  // A last piece that is filled exactly reports 0 used bytes.
  EXPECT_EQ(writer_.lastUsedBytes(), 0);
}

struct UnstorableCase {
  const char* label;
  std::function<void(const fs::path&)> make;  // makes the path
  EntryStatus expected;
  bool systemError;  // entryError() says why
};

std::ostream& operator<<(std::ostream& out, const UnstorableCase& c) { return out << c.label; }

class UnstorablePath : public WriterTest, public ::testing::WithParamInterface<UnstorableCase> {};

// Nothing that cannot be read as a file or a folder takes a slot: no
// all-ones attributes passing for a folder, no empty placeholder files.
TEST_P(UnstorablePath, LeavesItsSlotUnfilled) {
  const UnstorableCase& c = GetParam();
  makeFile("good.bin", 40);
  ASSERT_TRUE(writer_.createEntryTable(2));
  const int prefix = static_cast<int>(u16(dir_ / "in").size()) + 1;
  // Slot 0 gets the odd path and slot 1 a good file, to show the table still works after a
  // refusal.
  c.make(input("odd"));
  EXPECT_EQ(writer_.addEntry(prefix, 0, u16(input("odd"))), c.expected);
  EXPECT_EQ(writer_.entryError() != 0, c.systemError);
  EXPECT_TRUE(writer_.entries()[0].record.empty());
  EXPECT_EQ(writer_.addEntry(prefix, 1, u16(input("good.bin"))), EntryStatus::Added);
  begin(8, 8);
  // The unfilled slot is dropped at begin, leaving one entry.
  EXPECT_EQ(writer_.entryCount(), 1);
  EXPECT_EQ(writeAll(8).back(), WriteResult::PieceFinished);
}

// The link and named-pipe cases are built only off Windows; each test takes its label as its name.
INSTANTIATE_TEST_SUITE_P(
    Table, UnstorablePath,
    ::testing::Values(
        UnstorableCase{"missing", [](const fs::path&) {}, EntryStatus::Unreadable, true}
#ifndef _WIN32
        ,
        UnstorableCase{"dangling_link",
                       [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); },
                       EntryStatus::BrokenLink, true},
        UnstorableCase{"link_loop", [](const fs::path& p) { fs::create_symlink(p, p); },
                       EntryStatus::BrokenLink, true},
        UnstorableCase{"pipe", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
                       EntryStatus::Special, false}
#endif
        ),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(WriterTest, UnfilledSlotsAreDroppedBeforeWriting) {
  makeFile("a.bin", 50);
  // Slots 0 and 2 are never filled.
  ASSERT_TRUE(writer_.createEntryTable(3));
  const int prefix = static_cast<int>(u16(dir_ / "in").size()) + 1;
  writer_.addEntry(prefix, 1, u16(input("a.bin")));
  begin(16, 16);
  EXPECT_EQ(writer_.entryCount(), 1);
  writeAll(16);
  const ReadBack rb = readBack(pieceStreams(), 20, false, 1);
  ASSERT_TRUE(rb.ok);
  // The header counts only the filled slot.
  EXPECT_EQ(getU16(&rb.headers[0][12]), 1);
}

// What the writer finds when it reads a file's contents is reported the
// same way whoever reads them: the writer itself, or the read-ahead thread
// the auto compression uses when it may have more than one thread.
struct ReadingCase {
  const char* label;
  PngEncoding encoding;
};

std::ostream& operator<<(std::ostream& out, const ReadingCase& c) { return out << c.label; }

class WriterReading : public WriterTest, public ::testing::WithParamInterface<ReadingCase> {
 protected:
  // The encoding is set before each test begins its package.
  void SetUp() override { writer_.setPngEncoding(GetParam().encoding); }
};

INSTANTIATE_TEST_SUITE_P(
    Encodings, WriterReading,
    ::testing::Values(ReadingCase{"standard", PngEncoding{}},
                      ReadingCase{"auto_one_thread", PngEncoding{PngCompression::Auto, 1, 0}},
                      ReadingCase{"auto_every_core", PngEncoding{PngCompression::Auto, 0, 0}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_P(WriterReading, FileThatVanishedBeforeItsContentFailsTheStep) {
  makeFile("a.bin", 32);  // no content bytes follow, but the file is still opened
  collect({"a.bin"});
  begin(16, 16);
  fs::remove(input("a.bin"));
  EXPECT_EQ(writer_.writeRows(16), WriteResult::InputOpenFailed);
  // entryIndex stays at the file that failed.
  EXPECT_EQ(writer_.entryIndex(), 0);
  // The stream cannot resume consistently: the writer keeps refusing.
  makeFile("a.bin", 32);
  EXPECT_EQ(writer_.writeRows(16), WriteResult::InputOpenFailed);
}

TEST_P(WriterReading, ShrunkFileKeepsTheStreamAndIsReported) {
  const auto original = makeFile("a.bin", 500);
  makeFile("b.bin", 100, 9);
  collect({"a.bin", "b.bin"});
  begin(32, 32);
  // The file shrinks from 500 to 200 bytes after planning.
  writeBytes(input("a.bin"), std::vector<uint8_t>(original.begin(), original.begin() + 200));
  writeAll(32);
  ASSERT_EQ(writer_.shortReads().size(), 1u);
  EXPECT_EQ(writer_.shortReads()[0].entryIndex, 0);
  EXPECT_EQ(writer_.shortReads()[0].expected, 500);
  EXPECT_EQ(writer_.shortReads()[0].delivered, 200);
  const ReadBack rb = readBack(pieceStreams(), 20, false, 2);
  ASSERT_TRUE(rb.ok);
  std::vector<uint8_t> expected(original.begin() + 32, original.begin() + 200);
  // The 168 bytes read are padded with zeros to the planned 468 (500 - 32), so the next record
  // stays at its planned offset.
  expected.resize(468, 0);
  EXPECT_EQ(rb.contents[0], expected);
  EXPECT_EQ(rb.records[1], writer_.entries()[1].record);
}

// While alive, installs a fault hook that is given a size and returns how many bytes may pass:
// min(size, left). The one that crosses the budget therefore comes up short, and every one after
// it gets nothing. The count sits in a shared_ptr, so every copy of the hook spends the same
// budget; the destructor clears the hooks for later code.
class FullDisk {
 public:
  explicit FullDisk(size_t bytesLeft) {
    auto left = std::make_shared<size_t>(bytesLeft);
    platform::setFaultHooks({[left](size_t size) {
      const size_t allowed = std::min(size, *left);
      *left -= allowed;
      return allowed;
    }});
  }
  ~FullDisk() { platform::clearFaultHooks(); }
};

TEST_F(WriterTest, FullDiskIsReportedAndStopsThePiece) {
  makeFile("a.bin", 100000);
  collect({"a.bin"});
  // 100000 bytes in 16-bit RGBA pieces need far more than the 2000 bytes allowed.
  begin(100, 100, true, true);
  std::vector<WriteResult> results;
  {
    // The scope ends the fault before the later calls.
    FullDisk disk(2000);
    results = writeAll(10);
  }
  EXPECT_EQ(results.back(), WriteResult::OutputWriteFailed);
  EXPECT_TRUE(writer_.openPiecePath().empty());  // structures gone, file closed
  EXPECT_TRUE(writer_.finishedPieces().empty());
  // Calls stay refused until beginPackage is called again.
  EXPECT_EQ(writer_.writeRows(10), WriteResult::OutputWriteFailed);
  // Beginning again starts over and succeeds.
  begin(100, 100, true, true);
  EXPECT_EQ(writeAll(10).back(), WriteResult::PieceFinished);
}

TEST_F(WriterTest, OutputFolderThatCannotBeCreated) {
  makeFile("a.bin", 10);
  collect({"a.bin"});
  // A plain file stands where a folder is needed, so the folder under it cannot be made.
  writeBytes(dir_ / "blocker", {1});
  ASSERT_TRUE(writer_.beginPackage(8, 8, 8, 8, false, false, false, std::nullopt,
                                   u16(dir_ / "blocker" / "sub"), u"pkg"));
  // beginPackage accepted the path; the failure shows only when rows are first written.
  EXPECT_EQ(writer_.writeRows(8), WriteResult::OutputUnavailable);
}

TEST_F(WriterTest, SeedsComeFromTheTickCount) {
  makeFile("a.bin", 10);
  collect({"a.bin"});
  begin(8, 8);
  writeAll(8);
  const auto first = readBytes(fs::path(writer_.finishedPieces()[0]));
  fs::remove_all(outFolder());  // a finished png is never replaced
  begin(8, 8);
  writeAll(8);
  EXPECT_EQ(readBytes(fs::path(writer_.finishedPieces()[0])), first);

  // A tick count one apart gives different bytes.
  platform::FixedClock other{kStamp, 0xC0FFEF};
  PackageWriter second(keys_, other);
  ASSERT_TRUE(second.createEntryTable(1));
  second.addEntry(static_cast<int>(u16(dir_ / "in").size()) + 1, 0, u16(input("a.bin")));
  ASSERT_TRUE(second.beginPackage(8, 8, 8, 8, false, false, false, std::nullopt,
                                  u16(dir_ / "out2"), u"pkg"));
  // Writes until any result other than RowsWritten, the finish included.
  while (second.writeRows(8) == WriteResult::RowsWritten) {
  }
  EXPECT_NE(readBytes(dir_ / "out2" / "pkg.png"), first);
}

// ---- Unfinished packages --------------------------------------------------------

std::vector<std::string> namesInFolder(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // A missing folder yields no names through the error code, instead of throwing.
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(WriterTest, PiecesGetTheirNamesOnlyWhenThePackageIsComplete) {
  makeFile("a.bin", 400);
  collect({"a.bin"});
  begin(4, 4);  // 48 bytes a piece: several pieces
  ASSERT_GT(writer_.pieceCount(), 2);
  EXPECT_EQ(writer_.writeRows(4), WriteResult::PieceFinished);
  char first[32];
  // Until the package is complete, a finished piece keeps a .part suffix.
  std::snprintf(first, sizeof first, "pkg_0001_%04d.png.part", static_cast<int>(writer_.pieceCount()));
  EXPECT_EQ(namesInFolder(outFolder()), std::vector<std::string>{first});
  EXPECT_FALSE(writer_.packageComplete());
  writeAll(4);
  EXPECT_TRUE(writer_.packageComplete());
  // Once the package is complete, every piece has been renamed to .png.
  const std::vector<std::string> names = namesInFolder(outFolder());
  ASSERT_EQ(static_cast<int64_t>(names.size()), writer_.pieceCount());
  for (const std::string& name : names) EXPECT_EQ(fs::path(name).extension(), ".png") << name;
  for (const auto& piece : writer_.finishedPieces()) EXPECT_TRUE(fs::exists(fs::path(piece)));
}

TEST_F(WriterTest, AnExistingPngIsNeverReplaced) {
  makeFile("a.bin", 10);
  collect({"a.bin"});
  fs::create_directories(outFolder());
  writeBytes(outFolder() / "pkg.png", {'k', 'e', 'e', 'p'});
  begin(8, 8);
  EXPECT_EQ(writeAll(8).back(), WriteResult::OutputExists);
  // The failure names the file that was in the way.
  EXPECT_EQ(writer_.failurePath(), u16(outFolder() / "pkg.png"));
  writer_.releaseWriter();
  // Its bytes are untouched, and no .part file is left beside it.
  EXPECT_EQ(readBytes(outFolder() / "pkg.png"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(namesInFolder(outFolder()), std::vector<std::string>{"pkg.png"});
}

TEST_F(WriterTest, AnUnfinishedPackageIsDiscardedWithTheFolderItMade) {
  makeFile("a.bin", 400);
  collect({"a.bin"});
  begin(4, 4);
  EXPECT_EQ(writer_.writeRows(4), WriteResult::PieceFinished);
  EXPECT_EQ(writer_.writeRows(2), WriteResult::RowsWritten);
  // Discarding removes the pieces along with the output folder the writer made.
  EXPECT_TRUE(writer_.discardUnfinished());
  EXPECT_FALSE(fs::exists(outFolder()));
  // A folder that was there before stays, and so does what else it holds.
  fs::create_directories(outFolder());
  writeBytes(outFolder() / "mine.txt", {1});
  begin(4, 4);
  EXPECT_EQ(writer_.writeRows(4), WriteResult::PieceFinished);
  writer_.releaseWriter();
  // Releasing mid-package leaves only what the folder already held.
  EXPECT_EQ(namesInFolder(outFolder()), std::vector<std::string>{"mine.txt"});
}

TEST_P(WriterReading, AFileThatGrewWhileReadIsReported) {
  makeFile("a.bin", 100);
  collect({"a.bin"});
  begin(32, 32);
  makeFile("a.bin", 150);
  writeAll(32);
  ASSERT_EQ(writer_.shortReads().size(), 1u);
  EXPECT_EQ(writer_.shortReads()[0].expected, 100);
  // sizeNow reports the size found when the file was read.
  EXPECT_EQ(writer_.shortReads()[0].sizeNow, 150);
}

TEST_P(WriterReading, AFailedStepNamesTheFileAndTheSystemsReason) {
  makeFile("a.bin", 100);
  collect({"a.bin"});
  begin(16, 16);
  fs::remove(input("a.bin"));
  EXPECT_EQ(writer_.writeRows(16), WriteResult::InputOpenFailed);
  EXPECT_EQ(writer_.failurePath(), u16(input("a.bin")));
  EXPECT_NE(writer_.failureError(), 0);
}

TEST_P(WriterReading, ALaterFileThatVanishedFailsAtItsOwnTurnByName) {
  // The files before it are stored whole; the failure names the one gone.
  for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin"}) makeFile(name, 300);
  collect({"a.bin", "b.bin", "c.bin", "d.bin"});
  begin(32, 32);
  fs::remove(input("c.bin"));
  // One row per call, so the failure comes at c.bin's own turn.
  const std::vector<WriteResult> results = writeAll(1);
  EXPECT_EQ(results.back(), WriteResult::InputOpenFailed);
  EXPECT_EQ(writer_.entryIndex(), 2);
  EXPECT_EQ(writer_.failurePath(), u16(input("c.bin")));
  EXPECT_NE(writer_.failureError(), 0);
  // a.bin and b.bin were read in full.
  EXPECT_TRUE(writer_.shortReads().empty());
}

}  // namespace
}  // namespace pixcrate
