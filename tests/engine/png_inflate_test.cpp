// The png reader's ISA-L path against libpng's: on whole pngs and on pngs
// damaged where the ISA-L path must hand the png back to libpng, both give
// the same rows, the same verdicts and the same end-of-file report, on the
// caller's thread and with read-ahead. (The fuzz target png_inflate does the
// same on mutated pngs.) Pngs with restart points are read again inflated in
// segments on other threads, which must change nothing either.
#include <gtest/gtest.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/png/png_deflate.h"
#include "engine/png/png_read.h"
#include "engine/png/png_write.h"
#include "package_fixtures.h"
#include "png_test_io.h"
#include "temp_dir.h"

namespace pixcrate::testing {
namespace {

constexpr uint32_t kWidth = 120;
constexpr uint32_t kHeight = 90;
constexpr size_t kRowBytes = kWidth * 8;  // 16-bit RGBA

using Bytes = std::vector<uint8_t>;

void append32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

Bytes chunk(const char* type, const Bytes& body) {
  Bytes out;
  out.reserve(body.size() + 12);
  append32(out, static_cast<uint32_t>(body.size()));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(type[i]));
  for (const uint8_t b : body) out.push_back(b);
  uLong crc = crc32(0, out.data() + 4, 4);
  if (!body.empty()) crc = crc32(crc, body.data(), static_cast<uInt>(body.size()));
  append32(out, static_cast<uint32_t>(crc));
  return out;
}

// The rows: noise, smooth runs and repeats, so that every kind of deflate
// block and every filter has something to do.
Bytes pixels() {
  Bytes out(kRowBytes * kHeight);
  uint32_t x = 99;
  for (size_t i = 0; i < out.size(); ++i) {
    x = x * 1103515245u + 12345u;
    const size_t row = i / kRowBytes;
    out[i] = row % 3 == 0 ? static_cast<uint8_t>(x >> 16) : static_cast<uint8_t>(i / 9 + row);
  }
  return out;
}

// The stored stream of `rows`, row y with filter y % 5 (filterOverride
// where it is not negative).
Bytes filtered(const Bytes& rows, int filterOverride = -1) {
  Bytes out;
  const size_t bpp = 8;
  for (uint32_t y = 0; y < kHeight; ++y) {
    const uint8_t* row = rows.data() + y * kRowBytes;
    const uint8_t* above = y > 0 ? row - kRowBytes : nullptr;
    const int filter = filterOverride >= 0 ? filterOverride : static_cast<int>(y % 5);
    out.push_back(static_cast<uint8_t>(filter));
    for (size_t i = 0; i < kRowBytes; ++i) {
      const int a = i >= bpp ? row[i - bpp] : 0;
      const int b = above ? above[i] : 0;
      const int c = above && i >= bpp ? above[i - bpp] : 0;
      int predicted = 0;
      if (filter == 1) predicted = a;
      if (filter == 2) predicted = b;
      if (filter == 3) predicted = (a + b) / 2;
      if (filter == 4) {
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out.push_back(static_cast<uint8_t>(row[i] - predicted));
    }
  }
  return out;
}

Bytes zlibOf(const Bytes& raw, int windowBits = 15) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, static_cast<uLong>(raw.size())));
  z.next_in = const_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Deflate bits, least significant first.
struct BitWriter {
  Bytes bytes;
  int used = 8;
  void put(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
      if (used == 8) {
        bytes.push_back(0);
        used = 0;
      }
      bytes.back() = static_cast<uint8_t>(bytes.back() | (((value >> i) & 1u) << used));
      ++used;
    }
  }
  // A Huffman code goes in from its first (most significant) bit.
  void putCode(uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) put((code >> i) & 1u, 1);
  }
};

// The canonical codes of a set of code lengths (symbol -> length).
std::map<int, std::pair<uint32_t, int>> canonical(const std::map<int, int>& lengths) {
  std::map<int, std::pair<uint32_t, int>> codes;
  uint32_t code = 0;
  for (int length = 1; length <= 15; ++length) {
    for (const auto& [symbol, l] : lengths) {
      if (l == length) codes[symbol] = {code++, length};
    }
    code <<= 1;
  }
  return codes;
}

// The zlib stream of `raw` whose first block is dynamic, built by hand with
// the given code lengths (literal/length, distance, and the code lengths'
// own code over the symbols 0, 1, 2 and 18), and holds raw[0], which must
// be 0; zlib deflates the rest after an empty stored block. The sets may be
// incomplete, which no deflater writes but a crafted png may hold.
Bytes handmadeZlib(const Bytes& raw, const std::map<int, int>& literalLengths,
                   const std::map<int, int>& distanceLengths,
                   const std::map<int, int>& codeLengthLengths) {
  std::vector<int> sequence(257 + 1, 0);  // every literal/length code, then one distance code
  for (const auto& [symbol, length] : literalLengths) sequence[static_cast<size_t>(symbol)] = length;
  for (const auto& [symbol, length] : distanceLengths) {
    if (symbol == 0) sequence[257] = length;
  }
  const int distanceCount = distanceLengths.count(1) ? 2 : 1;
  if (distanceCount == 2) sequence.push_back(distanceLengths.at(1));
  const auto clCodes = canonical(codeLengthLengths);
  BitWriter bits;
  bits.put(0, 1);  // not the last block
  bits.put(2, 2);  // dynamic
  bits.put(0, 5);  // 257 literal/length codes
  bits.put(static_cast<uint32_t>(distanceCount - 1), 5);
  static const int kOrder[] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  bits.put(15, 4);  // all 19 code length code lengths
  for (const int symbol : kOrder) {
    const auto found = codeLengthLengths.find(symbol);
    bits.put(found == codeLengthLengths.end() ? 0u : static_cast<uint32_t>(found->second), 3);
  }
  for (size_t i = 0; i < sequence.size();) {
    size_t run = 0;
    while (i + run < sequence.size() && sequence[i + run] == 0 && run < 138) ++run;
    if (run >= 11) {
      bits.putCode(clCodes.at(18).first, clCodes.at(18).second);
      bits.put(static_cast<uint32_t>(run - 11), 7);
      i += run;
      continue;
    }
    const auto& code = clCodes.at(sequence[i]);
    bits.putCode(code.first, code.second);
    ++i;
  }
  const auto literalCodes = canonical(literalLengths);
  bits.putCode(literalCodes.at(raw[0]).first, literalCodes.at(raw[0]).second);
  bits.putCode(literalCodes.at(256).first, literalCodes.at(256).second);
  bits.put(0, 3);  // an empty stored block brings the stream to a byte boundary
  Bytes out(2 + bits.bytes.size());
  out[0] = 0x78;
  out[1] = 0x01;
  std::copy(bits.bytes.begin(), bits.bytes.end(), out.begin() + 2);
  for (const uint8_t b : {0x00, 0x00, 0xFF, 0xFF}) out.push_back(b);
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  Bytes rest(deflateBound(&z, static_cast<uLong>(raw.size())));
  z.next_in = const_cast<Bytef*>(raw.data() + 1);
  z.avail_in = static_cast<uInt>(raw.size() - 1);
  z.next_out = rest.data();
  z.avail_out = static_cast<uInt>(rest.size());
  deflate(&z, Z_FINISH);
  rest.resize(z.total_out);
  deflateEnd(&z);
  out.insert(out.end(), rest.begin(), rest.end());
  append32(out, static_cast<uint32_t>(adler32(1, raw.data(), static_cast<uInt>(raw.size()))));
  return out;
}

struct Parts {
  Bytes beforeData;  // signature, IHDR and anything before the IDATs
  Bytes afterData;   // anything between the IDATs and IEND
  size_t idatLength = 1000;
};

// A png of the test's shape from a zlib stream, in IDATs of idatLength.
Bytes pngOf(const Bytes& zlib, const Parts& parts = {}) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  append32(ihdr, kWidth);
  append32(ihdr, kHeight);
  for (const uint8_t b : {16, 6, 0, 0, 0}) ihdr.push_back(b);
  const Bytes head = chunk("IHDR", ihdr);
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), parts.beforeData.begin(), parts.beforeData.end());
  for (size_t at = 0; at < zlib.size(); at += parts.idatLength) {
    const Bytes idat = chunk("IDAT", Bytes(zlib.begin() + static_cast<std::ptrdiff_t>(at),
                                           zlib.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                              zlib.size(), at + parts.idatLength))));
    out.insert(out.end(), idat.begin(), idat.end());
  }
  out.insert(out.end(), parts.afterData.begin(), parts.afterData.end());
  const Bytes end = chunk("IEND", {});
  out.insert(out.end(), end.begin(), end.end());
  return out;
}

// The whole png written by the Auto encoding, with short blocks.
Bytes autoPng(const Bytes& rows) {
  TempDir dir;
  const std::u16string path = pathIn(dir, u"auto.png");
  {
    platform::File file = platform::File::createAlways(path);
    PngWriteSink sink{&file, false};
    PngWriterPtr writer(pngCreateWriter(&sink, PngEncoding{PngCompression::Auto, 2, 3000}));
    bool ok = writer && pngWriteHeader(writer.get(), kWidth, kHeight, 16, true);
    ok = ok && pngWriteRows(writer.get(), const_cast<uint8_t*>(rows.data()), kHeight, kRowBytes);
    EXPECT_TRUE(ok && pngWriteEnd(writer.get()));
  }
  platform::File file = platform::File::openRead(path);
  uint64_t size = 0;
  file.size(size);
  Bytes out(static_cast<size_t>(size));
  out.resize(file.read(out.data(), out.size()));
  return out;
}

// Where the first IDAT's data starts: after the signature, IHDR and the
// IDAT's own length and type.
constexpr size_t kFirstData = 8 + 25 + 8;

struct DamageCase {
  const char* label;
  std::function<Bytes()> make;
  bool accepted;  // by libpng, rows and end
  bool isalThroughout = false;  // the ISA-L path reads it all without libpng
};

std::ostream& operator<<(std::ostream& out, const DamageCase& c) { return out << c.label; }

Bytes flipped(Bytes png, size_t at) {
  png[at] ^= 0x40;
  return png;
}

const Bytes& rows() {
  static const Bytes kRows = pixels();
  return kRows;
}

const Bytes& standardZlib() {
  static const Bytes kZlib = zlibOf(filtered(rows()));
  return kZlib;
}

bool writeFile(const std::u16string& path, const Bytes& bytes) {
  platform::File file = platform::File::createAlways(path);
  return file && file.write(bytes.data(), bytes.size());
}

class IsalPath : public ::testing::TestWithParam<DamageCase> {};

TEST_P(IsalPath, ReadsAndRefusesWhatLibpngDoes) {
  const DamageCase& c = GetParam();
  TempDir dir;
  const std::u16string path = pathIn(dir, u"case.png");
  ASSERT_TRUE(writeFile(path, c.make()));
  for (const bool readAhead : {false, true}) {
    for (const size_t rowsPerCall : {size_t{1}, size_t{7}, size_t{kHeight}}) {
      const PngReadOutcome reference = readWith(path, PngInflater::Libpng, readAhead, rowsPerCall);
      const PngReadOutcome isal = readWith(path, PngInflater::Isal, readAhead, rowsPerCall);
      SCOPED_TRACE(std::string(readAhead ? "read ahead, " : "") + std::to_string(rowsPerCall) +
                   " rows a call");
      EXPECT_EQ(reference.allRows && reference.end, c.accepted);
      EXPECT_EQ(isal.header, reference.header);
      EXPECT_EQ(isal.allRows, reference.allRows);
      EXPECT_EQ(isal.end, reference.end);
      EXPECT_EQ(isal.hitEndOfFile, reference.hitEndOfFile);
      EXPECT_EQ(isal.rows, reference.rows);
      if (c.accepted) {
        EXPECT_EQ(isal.rows, rows());
      }
      EXPECT_EQ(isal.usedIsal, c.isalThroughout);
      EXPECT_FALSE(reference.usedIsal);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pngs, IsalPath,
    ::testing::Values(
        DamageCase{"every_filter_many_idats", [] { return pngOf(standardZlib()); }, true, true},
        DamageCase{"one_idat", [] { return pngOf(standardZlib(), {{}, {}, 1u << 20}); }, true, true},
        DamageCase{"written_by_auto", [] { return autoPng(rows()); }, true, true},
        DamageCase{"libpng_defaults",
                   [] {
                     TempDir dir;
                     const std::string path = narrow(pathIn(dir, u"s.png"));
                     EXPECT_TRUE(encodePng(path, kWidth, kHeight, 16, true, rows()));
                     platform::File file = platform::File::openRead(platform::fromUtf8(path));
                     Bytes out(1 << 20);
                     out.resize(file.read(out.data(), out.size()));
                     return out;
                   },
                   true, true},
        DamageCase{"ancillary_chunk_after_the_data",
                   [] { return pngOf(standardZlib(), {{}, chunk("tEXt", {'k', 0, 'v'})}); }, true},
        DamageCase{"empty_idat_after_the_data",
                   [] { return pngOf(standardZlib(), {{}, chunk("IDAT", {})}); }, true, true},
        DamageCase{"small_window_header",
                   [] { return pngOf(zlibOf(filtered(rows()), 10)); }, true},
        DamageCase{"bad_crc_in_an_idat",
                   [] { return flipped(pngOf(standardZlib()), kFirstData + 2500); }, false},
        DamageCase{"bad_crc_in_iend",
                   [] {
                     Bytes png = pngOf(standardZlib());
                     return flipped(png, png.size() - 1);
                   },
                   false},
        DamageCase{"damaged_stream_right_crc",
                   [] {
                     Bytes zlib = standardZlib();
                     zlib[zlib.size() / 2] ^= 0x5A;
                     return pngOf(zlib);
                   },
                   false},
        DamageCase{"wrong_checksum",
                   [] {
                     Bytes zlib = standardZlib();
                     zlib.back() ^= 1;
                     return pngOf(zlib, {{}, {}, 1u << 20});
                   },
                   false},
        DamageCase{"bad_filter_byte",
                   [] {
                     Bytes raw = filtered(rows());
                     raw[40 * (kRowBytes + 1)] = 5;
                     return pngOf(zlibOf(raw));
                   },
                   false},
        DamageCase{"stream_short_of_the_last_row",
                   [] {
                     Bytes raw = filtered(rows());
                     raw.resize(raw.size() - 100);
                     return pngOf(zlibOf(raw));
                   },
                   false},
        // Huffman code sets built by hand: complete ones read everywhere;
        // one that leaves codes unassigned is refused by zlib, so the ISA-L
        // path must refuse it too rather than read on (only a distance code
        // of one one-bit code may be incomplete).
        DamageCase{"handmade_complete_codes",
                   [] {
                     return pngOf(handmadeZlib(filtered(rows()), {{0, 2}, {1, 2}, {2, 2}, {256, 2}},
                                               {}, {{0, 2}, {1, 2}, {2, 2}, {18, 2}}));
                   },
                   true, true},
        DamageCase{"handmade_single_one_bit_distance_code",
                   [] {
                     return pngOf(handmadeZlib(filtered(rows()), {{0, 2}, {1, 2}, {2, 2}, {256, 2}},
                                               {{0, 1}}, {{0, 2}, {1, 2}, {2, 2}, {18, 2}}));
                   },
                   true, true},
        DamageCase{"incomplete_literal_code",
                   [] {
                     return pngOf(handmadeZlib(filtered(rows()), {{0, 2}, {1, 2}, {256, 2}}, {},
                                               {{0, 2}, {1, 2}, {2, 2}, {18, 2}}));
                   },
                   false},
        DamageCase{"incomplete_distance_code",
                   [] {
                     return pngOf(handmadeZlib(filtered(rows()), {{0, 2}, {1, 2}, {2, 2}, {256, 2}},
                                               {{0, 2}, {1, 2}}, {{0, 2}, {1, 2}, {2, 2}, {18, 2}}));
                   },
                   false},
        DamageCase{"incomplete_code_length_code",
                   [] {
                     return pngOf(handmadeZlib(filtered(rows()), {{0, 2}, {1, 2}, {2, 2}, {256, 2}},
                                               {}, {{0, 2}, {2, 2}, {18, 2}}));
                   },
                   false},
        DamageCase{"stream_longer_than_the_rows",
                   [] {
                     Bytes raw = filtered(rows());
                     raw.insert(raw.end(), kRowBytes + 1, 0);
                     return pngOf(zlibOf(raw));
                   },
                   true},
        DamageCase{"junk_after_the_checksum",
                   [] {
                     Bytes zlib = standardZlib();
                     zlib.insert(zlib.end(), {1, 2, 3});
                     return pngOf(zlib, {{}, {}, 1u << 20});
                   },
                   true},
        DamageCase{"cut_inside_the_data",
                   [] {
                     Bytes png = pngOf(standardZlib());
                     png.resize(png.size() / 2);
                     return png;
                   },
                   false},
        DamageCase{"cut_inside_the_last_idat_piece",
                   [] {
                     Bytes png = pngOf(standardZlib(), {{}, {}, 1u << 20});
                     png.resize(png.size() - 30);
                     return png;
                   },
                   false},
        DamageCase{"cut_inside_iend",
                   [] {
                     Bytes png = pngOf(standardZlib());
                     png.resize(png.size() - 5);
                     return png;
                   },
                   false},
        DamageCase{"not_iend_at_the_end",
                   [] {
                     Bytes png = pngOf(standardZlib());
                     png.resize(png.size() - 12);
                     const Bytes other = chunk("IEND", {0});
                     png.insert(png.end(), other.begin(), other.end());
                     return png;
                   },
                   true}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- Segments inflated on other threads ---------------------------------

// A zlib stream and the offsets in it where an IDAT is to start: restart
// points, or places that only look like them.
struct Marked {
  Bytes zlib;
  std::vector<size_t> marks;
};

// The Auto encoding's deflate of `raw` in blocks of 3000 bytes, a restart
// point every `restartBlocks` blocks (not on row boundaries: a row is 961).
Marked restartedByAuto(const Bytes& raw, size_t restartBlocks = 4) {
  Marked m;
  BlockDeflater deflater(
      [&m](const uint8_t* data, size_t length) {
        m.zlib.insert(m.zlib.end(), data, data + length);
        return true;
      },
      2, 3000, BlockDeflater::kDefaultLevel,
      [&m] {
        m.marks.push_back(m.zlib.size());
        return true;
      },
      restartBlocks);
  EXPECT_TRUE(deflater.write(raw.data(), raw.size()) && deflater.finish());
  return m;
}

// zlib's deflate of `raw`, flushed with `flush` every `every` bytes and an
// IDAT mark at each flush: Z_FULL_FLUSH starts afresh (a restart point as
// another program makes one), Z_SYNC_FLUSH only aligns to a byte at a block
// boundary and keeps the window, so what follows reaches back before it.
Marked flushedByZlib(const Bytes& raw, size_t every, int flush) {
  Marked m;
  z_stream z{};
  deflateInit(&z, 6);
  m.zlib.resize(deflateBound(&z, static_cast<uLong>(raw.size())) + raw.size() / every * 16 + 64);
  z.next_out = m.zlib.data();
  z.avail_out = static_cast<uInt>(m.zlib.size());
  for (size_t at = 0; at < raw.size(); at += every) {
    const size_t take = std::min(every, raw.size() - at);
    z.next_in = const_cast<Bytef*>(raw.data() + at);
    z.avail_in = static_cast<uInt>(take);
    const bool last = at + take == raw.size();
    deflate(&z, last ? Z_FINISH : flush);
    if (!last) m.marks.push_back(z.total_out);
  }
  m.zlib.resize(z.total_out);
  deflateEnd(&z);
  return m;
}

// Marks at places that are no block boundary: inside zlib's blocks.
Marked unalignedMarks(const Bytes& zlib) {
  Marked m{zlib, {}};
  for (size_t at = 3001; at + 2000 < zlib.size(); at += 3001) m.marks.push_back(at);
  return m;
}

// A png of the test's shape whose IDATs hold 1000 bytes, but the one
// before each mark, which ends there and so is shorter.
Bytes pngWithMarks(const Marked& m) {
  Bytes zlib;
  std::vector<size_t> cuts;
  size_t nextMark = 0;
  for (size_t at = 0; at < m.zlib.size();) {
    while (nextMark < m.marks.size() && m.marks[nextMark] <= at) ++nextMark;
    size_t end = std::min(m.zlib.size(), at + 1000);
    if (nextMark < m.marks.size()) end = std::min(end, m.marks[nextMark]);
    cuts.push_back(end);
    at = end;
  }
  Bytes out = pngOf({}, {});  // signature, IHDR, IEND
  out.resize(out.size() - 12);
  size_t at = 0;
  for (const size_t end : cuts) {
    const Bytes idat = chunk("IDAT", Bytes(m.zlib.begin() + static_cast<std::ptrdiff_t>(at),
                                           m.zlib.begin() + static_cast<std::ptrdiff_t>(end)));
    out.insert(out.end(), idat.begin(), idat.end());
    at = end;
  }
  const Bytes end = chunk("IEND", {});
  out.insert(out.end(), end.begin(), end.end());
  return out;
}

const Bytes& filteredRows() {
  static const Bytes kRaw = filtered(rows());
  return kRaw;
}

const Marked& autoRestarts() {
  static const Marked kMarked = restartedByAuto(filteredRows());
  return kMarked;
}

// Where a later segment's data lies in the png: most of the way in.
size_t lateOffset(const Bytes& png) { return png.size() * 3 / 4; }

struct SegmentCase {
  const char* label;
  std::function<Bytes()> make;
  bool accepted;      // by libpng, rows and end
  bool segmentsUsed;  // some segment's output comes from a worker
  bool isalThroughout = true;  // when accepted: read to the end without libpng
};

std::ostream& operator<<(std::ostream& out, const SegmentCase& c) { return out << c.label; }

class Segments : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(Segments, ReadAndRefuseWhatLibpngDoes) {
  const SegmentCase& c = GetParam();
  TempDir dir;
  const std::u16string path = pathIn(dir, u"case.png");
  ASSERT_TRUE(writeFile(path, c.make()));
  struct Setting {
    const char* label;
    PngInflateSegments segments;
    bool segmentsUsable;  // a worker's output is sure to be used where it can be
  };
  const Setting settings[] = {
      {"one worker", {1, 1, size_t{1} << 20, true}, true},
      {"three workers", {3, 1, size_t{1} << 20, true}, true},
      {"segments of 4000 bytes or more", {1, 4000, size_t{1} << 20, true}, true},
      {"outputs over 2000 bytes dropped", {2, 1, 2000, true}, false},
      {"the reading thread takes what no worker has", {1, 1, size_t{1} << 20, false}, false},
  };
  for (const Setting& setting : settings) {
    for (const bool readAhead : {false, true}) {
      for (const size_t rowsPerCall : {size_t{1}, size_t{7}, size_t{kHeight}}) {
        SCOPED_TRACE(std::string(setting.label) + (readAhead ? ", read ahead, " : ", ") +
                     std::to_string(rowsPerCall) + " rows a call");
        const PngReadOutcome reference = readWith(path, PngInflater::Libpng, readAhead, rowsPerCall);
        const PngReadOutcome isal =
            readWith(path, PngInflater::Isal, readAhead, rowsPerCall, &setting.segments);
        EXPECT_EQ(reference.allRows && reference.end, c.accepted);
        EXPECT_EQ(isal.header, reference.header);
        EXPECT_EQ(isal.allRows, reference.allRows);
        EXPECT_EQ(isal.end, reference.end);
        EXPECT_EQ(isal.hitEndOfFile, reference.hitEndOfFile);
        EXPECT_EQ(isal.rows, reference.rows);
        if (c.accepted) {
          EXPECT_EQ(isal.rows, rows());
          EXPECT_EQ(isal.usedIsal, c.isalThroughout);
        }
        if (c.accepted && c.isalThroughout) {
          if (setting.segmentsUsable || !c.segmentsUsed) {
            EXPECT_EQ(isal.segmentsAccepted > 0, c.segmentsUsed && setting.segmentsUsable);
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pngs, Segments,
    ::testing::Values(
        SegmentCase{"auto_restart_points", [] { return pngWithMarks(autoRestarts()); }, true,
                    true},
        SegmentCase{"restart_every_block",
                    [] { return pngWithMarks(restartedByAuto(filteredRows(), 1)); }, true, true},
        SegmentCase{"written_by_auto_with_restarts",
                    [] {
                      TempDir dir;
                      const std::u16string path = pathIn(dir, u"auto.png");
                      {
                        platform::File file = platform::File::createAlways(path);
                        PngWriteSink sink{&file, false};
                        PngEncoding encoding{PngCompression::Auto, 2, 3000};
                        encoding.restartBlocks = 3;
                        PngWriterPtr writer(pngCreateWriter(&sink, encoding));
                        EXPECT_TRUE(writer && pngWriteHeader(writer.get(), kWidth, kHeight, 16, true) &&
                                    pngWriteRows(writer.get(), const_cast<uint8_t*>(rows().data()),
                                                 kHeight, kRowBytes) &&
                                    pngWriteEnd(writer.get()));
                      }
                      platform::File file = platform::File::openRead(path);
                      Bytes out(1 << 20);
                      out.resize(file.read(out.data(), out.size()));
                      return out;
                    },
                    true, true},
        SegmentCase{"full_flushes_by_another_deflater",
                    [] { return pngWithMarks(flushedByZlib(filteredRows(), 10000, Z_FULL_FLUSH)); },
                    true, true},
        SegmentCase{"marks_reaching_back_before_them",
                    [] { return pngWithMarks(flushedByZlib(filteredRows(), 10000, Z_SYNC_FLUSH)); },
                    true, false},
        SegmentCase{"marks_inside_blocks",
                    [] { return pngWithMarks(unalignedMarks(standardZlib())); }, true, false},
        SegmentCase{"damaged_stream_in_a_later_segment",
                    [] {
                      Marked m = autoRestarts();
                      m.zlib[m.marks[m.marks.size() - 2] + 40] ^= 0x5A;
                      return pngWithMarks(m);
                    },
                    false, false},
        SegmentCase{"bad_crc_in_a_later_idat",
                    [] {
                      const Bytes png = pngWithMarks(autoRestarts());
                      return flipped(png, lateOffset(png));
                    },
                    false, false},
        SegmentCase{"cut_inside_a_later_segment",
                    [] {
                      Bytes png = pngWithMarks(autoRestarts());
                      png.resize(lateOffset(png));
                      return png;
                    },
                    false, false},
        SegmentCase{"wrong_checksum_after_segments",
                    [] {
                      Marked m = autoRestarts();
                      m.zlib.back() ^= 1;
                      return pngWithMarks(m);
                    },
                    false, false},
        SegmentCase{"bad_filter_byte_in_a_later_segment",
                    [] {
                      Bytes raw = filteredRows();
                      raw[70 * (kRowBytes + 1)] = 5;
                      return pngWithMarks(restartedByAuto(raw));
                    },
                    false, false},
        SegmentCase{"stream_ends_short_after_segments",
                    [] {
                      Bytes raw = filteredRows();
                      raw.resize(raw.size() - 100);
                      return pngWithMarks(restartedByAuto(raw));
                    },
                    false, false},
        SegmentCase{"stream_longer_than_the_rows_after_segments",
                    [] {
                      Bytes raw = filteredRows();
                      raw.insert(raw.end(), 3 * (kRowBytes + 1), 0);
                      return pngWithMarks(restartedByAuto(raw));
                    },
                    true, false, false}),
    [](const auto& info) { return std::string(info.param.label); });

// Reading ahead stays bounded: IDATs after no mark are read a few at a
// time, however long the png; after marks, a few segments.
TEST(Segments, ReadAheadStaysAFewIdatsOrSegments) {
  struct Case {
    const char* label;
    Bytes png;
    uint64_t most;
  };
  const Marked restarts = autoRestarts();
  size_t longestSegment = 0;
  for (size_t k = 1; k < restarts.marks.size(); ++k) {
    longestSegment = std::max(longestSegment, restarts.marks[k] - restarts.marks[k - 1]);
  }
  const Case cases[] = {
      // 1000-byte IDATs throughout, as libpng writes them (of 8 KiB).
      {"no marks", pngOf(standardZlib()), 4 * 1000},
      // One segment begun at a mark, three more after the current one.
      {"restart points", pngWithMarks(restarts), 4 * (longestSegment + 1000)},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::u16string path = pathIn(dir, u"ahead.png");
    {
      platform::File file = platform::File::createAlways(path);
      ASSERT_TRUE(file.write(c.png.data(), c.png.size()));
    }
    const PngInflateSegments segments{1, 1, size_t{1} << 20, true};
    const PngReadOutcome isal = readWith(path, PngInflater::Isal, false, 1, &segments);
    EXPECT_TRUE(isal.end);
    EXPECT_GT(isal.mostInputAhead, 0u);
    EXPECT_LE(isal.mostInputAhead, c.most);
    EXPECT_LT(isal.mostInputAhead, c.png.size() / 2);
  }
}

// What the reader's acceptance of a worker's output rests on: ISA-L,
// inflating from a mark with an empty window, reports a reference before
// the mark as an error rather than reading what is not there, and inflates
// from a true restart point to exactly the bytes after it.
TEST(IsalFromAMark, RefusesReferencesBeforeItAndReadsARestartAlone) {
  const Bytes& raw = filteredRows();
  struct Case {
    const char* label;
    int flush;
    int expected;
  };
  for (const Case& c : {Case{"sync flush", Z_SYNC_FLUSH, ISAL_INVALID_LOOKBACK},
                        Case{"full flush", Z_FULL_FLUSH, ISAL_DECOMP_OK}}) {
    SCOPED_TRACE(c.label);
    const Marked m = flushedByZlib(raw, 10000, c.flush);
    ASSERT_GE(m.marks.size(), 3u);
    const size_t mark = m.marks[1];
    inflate_state state;
    isal_inflate_init(&state);
    state.crc_flag = ISAL_DEFLATE;
    Bytes out(raw.size());
    state.next_in = const_cast<uint8_t*>(m.zlib.data() + mark);
    state.avail_in = static_cast<uint32_t>(m.marks[2] - mark);
    state.next_out = out.data();
    state.avail_out = static_cast<uint32_t>(out.size());
    EXPECT_EQ(isal_inflate(&state), c.expected);
    if (c.expected == ISAL_DECOMP_OK) {
      ASSERT_EQ(out.size() - state.avail_out, 10000u);
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + 10000, raw.begin() + 20000));
    }
  }
}

}  // namespace
}  // namespace pixcrate::testing
