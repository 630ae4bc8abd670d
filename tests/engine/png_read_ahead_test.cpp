// Reading rows ahead on a thread of their own gives the rows, the end and
// the failures that reading on the caller's thread gives (a failure at
// most one slice of rows earlier); so does borrowing rows in place instead
// of copying them out, with read-ahead or without. A row tap sees every
// row decoded, once and in order, on the read-ahead thread when there is one.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "engine/png/png_read.h"
#include "package_fixtures.h"
#include "png_test_io.h"
#include "temp_dir.h"

namespace pixcrate::testing {
namespace {

std::vector<uint8_t> sampleStream(size_t length) {
  std::vector<uint8_t> out(length);
  uint32_t x = 12345;
  for (size_t i = 0; i < length; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>(i % 3 == 0 ? x >> 16 : i / 7);
  }
  return out;
}

// How the caller takes its rows: copied out, borrowed in place, or both
// in turn.
enum class Take { Read, Borrow, Alternate };

// A png in `dir` holding `stream`: rows of sampleStream bytes.
std::u16string writeSamplePng(const TempDir& dir, const char16_t* name, uint32_t width,
                              uint32_t height, int bitDepth, bool alpha,
                              std::vector<uint8_t>& stream) {
  const size_t rowBytes = size_t{width} * (alpha ? 4 : 3) * static_cast<size_t>(bitDepth / 8);
  stream = sampleStream(rowBytes * height);
  const std::u16string path = pathIn(dir, name);
  EXPECT_TRUE(encodePng(narrow(path), width, height, bitDepth, alpha, stream));
  return path;
}

struct ReadCase {
  const char* label;
  uint32_t width;
  uint32_t height;
  int bitDepth;
  bool alpha;
  size_t rowsPerCall;
  size_t cutBytes;  // bytes cut off the file's end; 0 for a whole png
  bool readAhead;
  Take take = Take::Read;
};

std::ostream& operator<<(std::ostream& out, const ReadCase& c) { return out << c.label; }

struct ReadOutcome {
  std::vector<uint8_t> rows;  // every row read before the first failure
  bool allRows = false;
  bool end = false;
  bool hitEndOfFile = false;
  std::vector<uint8_t> tapped;  // what the row tap saw
  bool tappedElsewhere = false;  // some of it on another thread
};

ReadOutcome readPng(const std::u16string& path, const ReadCase& c, size_t rowBytes) {
  ReadOutcome outcome;
  platform::File file = platform::File::openRead(path);
  PngReader* reader = pngCreateReader(&file, 0);
  PngImageHeader header;
  if (!reader || !pngReadHeader(reader, header)) {
    pngDestroyReader(reader);
    return outcome;
  }
  const std::thread::id caller = std::this_thread::get_id();
  pngSetRowTap(reader, [&outcome, caller](const uint8_t* rows, size_t bytes) {
    outcome.tapped.insert(outcome.tapped.end(), rows, rows + bytes);
    if (std::this_thread::get_id() != caller) outcome.tappedElsewhere = true;
  });
  if (c.readAhead) {
    EXPECT_TRUE(pngStartReadAhead(reader));
  }
  std::vector<uint8_t> rows(rowBytes * c.rowsPerCall);
  outcome.allRows = true;
  bool borrow = c.take == Take::Borrow;
  for (uint32_t y = 0; y < c.height;) {
    const size_t count = std::min<size_t>(c.rowsPerCall, c.height - y);
    uint8_t* taken = rows.data();
    size_t given = count;
    if (borrow) {
      if (!pngBorrowRows(reader, count, rowBytes, taken, given)) {
        outcome.allRows = false;
        break;
      }
      EXPECT_GE(given, 1u);
      EXPECT_LE(given, count);
    } else if (!pngReadRows(reader, rows.data(), count, rowBytes)) {
      outcome.allRows = false;
      break;
    }
    outcome.rows.insert(outcome.rows.end(), taken, taken + given * rowBytes);
    // Lent rows are the caller's to change: doing so must not touch any
    // row still to come.
    if (borrow) std::fill(taken, taken + given * rowBytes, uint8_t{0xEE});
    y += static_cast<uint32_t>(given);
    if (c.take == Take::Alternate) borrow = !borrow;
  }
  outcome.end = outcome.allRows && pngReadEnd(reader);
  outcome.hitEndOfFile = pngReaderHitEndOfFile(reader);
  pngDestroyReader(reader);
  return outcome;
}

class ReadAhead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadAhead, MatchesReadingOnTheCallersThread) {
  const ReadCase& c = GetParam();
  const size_t rowBytes = size_t{c.width} * (c.alpha ? 4 : 3) * static_cast<size_t>(c.bitDepth / 8);
  TempDir dir;
  std::vector<uint8_t> stream;
  const std::u16string path =
      writeSamplePng(dir, u"sample.png", c.width, c.height, c.bitDepth, c.alpha, stream);
  if (c.cutBytes > 0) {
    platform::File file = platform::File::openRead(path);
    uint64_t size = 0;
    ASSERT_TRUE(file.size(size));
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    ASSERT_EQ(file.read(bytes.data(), bytes.size()), bytes.size());
    file.close();
    platform::File cut = platform::File::createAlways(path);
    ASSERT_TRUE(cut.write(bytes.data(), bytes.size() - c.cutBytes));
  }
  ReadCase plainCase = c;
  plainCase.readAhead = false;
  plainCase.take = Take::Read;
  const ReadOutcome plain = readPng(path, plainCase, rowBytes);
  const ReadOutcome ahead = readPng(path, c, rowBytes);
  EXPECT_EQ(ahead.allRows, plain.allRows);
  EXPECT_EQ(ahead.end, plain.end);
  EXPECT_EQ(ahead.hitEndOfFile, plain.hitEndOfFile);
  // The tap saw every row the caller was given, and only the png's rows.
  for (const ReadOutcome* o : {&plain, &ahead}) {
    ASSERT_GE(o->tapped.size(), o->rows.size());
    ASSERT_LE(o->tapped.size(), stream.size());
    EXPECT_TRUE(std::equal(o->tapped.begin(), o->tapped.end(), stream.begin()));
  }
  EXPECT_FALSE(plain.tappedElsewhere);
  if (c.readAhead && !ahead.rows.empty()) {
    EXPECT_TRUE(ahead.tappedElsewhere);
  }
  if (c.cutBytes == 0) {
    EXPECT_EQ(ahead.rows, plain.rows);
    EXPECT_TRUE(ahead.end);
    EXPECT_EQ(ahead.rows, stream);
    EXPECT_EQ(ahead.tapped, stream);
  } else {
    // Rows arrive a slice at a time: a failure may come a few rows earlier
    // than on the caller's thread, never with other bytes.
    EXPECT_FALSE(ahead.end);
    ASSERT_LE(ahead.rows.size(), plain.rows.size());
    EXPECT_TRUE(std::equal(ahead.rows.begin(), ahead.rows.end(), plain.rows.begin()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ReadAhead,
    ::testing::Values(
        ReadCase{"rgba16_odd_steps", 300, 200, 16, true, 7, 0, true},
        ReadCase{"rgb8_one_row", 50, 1, 8, false, 1, 0, true},
        ReadCase{"rgb8_wide_rows_one_at_a_time", 20000, 30, 8, false, 1, 0, true},
        ReadCase{"rgba8_whole_png_in_one_call", 64, 64, 8, true, 64, 0, true},
        // Cut inside the image data: the rows fail, and the end of the file is named.
        ReadCase{"rgba16_cut_short", 300, 200, 16, true, 5, 20000, true},
        // Cut inside IEND: every row reads, the end does not.
        ReadCase{"rgb8_cut_in_the_last_chunk", 40, 40, 8, false, 3, 6, true},
        ReadCase{"rgba16_borrowed", 300, 200, 16, true, 7, 0, true, Take::Borrow},
        ReadCase{"rgb8_borrowed_whole_png_at_once", 64, 64, 8, false, 64, 0, true, Take::Borrow},
        ReadCase{"rgba8_borrowed_on_the_callers_thread", 64, 64, 8, true, 5, 0, false,
                 Take::Borrow},
        ReadCase{"rgba16_borrowed_and_copied_in_turn", 300, 200, 16, true, 3, 0, true,
                 Take::Alternate},
        ReadCase{"rgba16_borrowed_cut_short", 300, 200, 16, true, 5, 20000, true, Take::Borrow},
        ReadCase{"rgb8_borrowed_cut_in_the_last_chunk", 40, 40, 8, false, 3, 6, false,
                 Take::Borrow}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ReadAheadStop, DestroyingBeforeTheLastRowEndsTheThread) {
  const size_t rowBytes = 400 * 8;
  TempDir dir;
  std::vector<uint8_t> stream;
  const std::u16string path = writeSamplePng(dir, u"big.png", 400, 600, 16, true, stream);
  platform::File file = platform::File::openRead(path);
  PngReader* reader = pngCreateReader(&file, 0);
  ASSERT_NE(reader, nullptr);
  PngImageHeader header;
  ASSERT_TRUE(pngReadHeader(reader, header));
  ASSERT_TRUE(pngStartReadAhead(reader));
  EXPECT_FALSE(pngStartReadAhead(reader));  // one thread a reader
  std::vector<uint8_t> rows(rowBytes * 3);
  ASSERT_TRUE(pngReadRows(reader, rows.data(), 3, rowBytes));
  EXPECT_TRUE(std::equal(rows.begin(), rows.end(), stream.begin()));
  EXPECT_FALSE(pngReadEnd(reader));  // rows are left
  pngDestroyReader(reader);          // returns: the thread stopped
}

// Borrowing refuses what reading refuses, and a count of none.
TEST(BorrowRows, RefusesWhatReadingRefuses) {
  const size_t rowBytes = 40 * 3;
  TempDir dir;
  std::vector<uint8_t> stream;
  const std::u16string path = writeSamplePng(dir, u"small.png", 40, 10, 8, false, stream);
  for (const bool readAhead : {false, true}) {
    SCOPED_TRACE(readAhead ? "read-ahead" : "caller's thread");
    platform::File file = platform::File::openRead(path);
    PngReaderPtr reader(pngCreateReader(&file, 0));
    ASSERT_NE(reader, nullptr);
    uint8_t* rows = nullptr;
    size_t given = 0;
    EXPECT_FALSE(pngBorrowRows(reader.get(), 1, rowBytes, rows, given));  // no header yet
    PngImageHeader header;
    ASSERT_TRUE(pngReadHeader(reader.get(), header));
    if (readAhead) {
      ASSERT_TRUE(pngStartReadAhead(reader.get()));
    }
    EXPECT_FALSE(pngBorrowRows(reader.get(), 0, rowBytes, rows, given));
    EXPECT_FALSE(pngBorrowRows(reader.get(), 1, rowBytes + 1, rows, given));
    EXPECT_FALSE(pngBorrowRows(reader.get(), 11, rowBytes, rows, given));
    EXPECT_EQ(given, 0u);
    size_t taken = 0;
    while (taken < 10) {
      ASSERT_TRUE(pngBorrowRows(reader.get(), 10 - taken, rowBytes, rows, given));
      EXPECT_TRUE(std::equal(rows, rows + given * rowBytes, stream.begin() + taken * rowBytes));
      taken += given;
    }
    EXPECT_FALSE(pngBorrowRows(reader.get(), 1, rowBytes, rows, given));  // none left
    EXPECT_TRUE(pngReadEnd(reader.get()));
  }
}

}  // namespace
}  // namespace pixcrate::testing
