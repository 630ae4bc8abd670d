// The block deflater and the Auto png encoding: the zlib stream inflates to
// the bytes fed in, whatever the cuts; the bytes written do not depend on
// the thread count; noise is stored and text deflated, side by side; Auto
// pngs decode (with libpng, apart from the engine's reader) to the same
// pixels as Standard pngs of the same rows.
#include <gtest/gtest.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/png/png_deflate.h"
#include "engine/png/png_write.h"
#include "package_fixtures.h"
#include "png_test_io.h"
#include "temp_dir.h"

namespace pixcrate::testing {
namespace {

struct Deflated {
  bool ok = false;
  std::vector<uint8_t> zlib;
  BlockDeflateStats stats;
};

// Feeds `input` in pieces of `feed` bytes.
Deflated deflateBlocks(const std::vector<uint8_t>& input, int threads, size_t blockLength,
                       size_t feed) {
  Deflated d;
  BlockDeflater deflater(
      [&d](const uint8_t* data, size_t length) {
        d.zlib.insert(d.zlib.end(), data, data + length);
        return true;
      },
      threads, blockLength);
  d.ok = true;
  for (size_t at = 0; at < input.size() && d.ok; at += feed) {
    d.ok = deflater.write(input.data() + at, std::min(feed, input.size() - at));
  }
  d.ok = d.ok && deflater.finish();
  d.stats = deflater.stats();
  return d;
}

struct StreamCase {
  const char* label;
  std::vector<uint8_t> input;
  size_t blockLength;
  size_t feed;
};

std::ostream& operator<<(std::ostream& out, const StreamCase& c) { return out << c.label; }

class BlockStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(BlockStream, InflatesToTheInputWithAnyThreadCount) {
  const StreamCase& c = GetParam();
  const Deflated one = deflateBlocks(c.input, 1, c.blockLength, c.feed);
  ASSERT_TRUE(one.ok);
  std::vector<uint8_t> back;
  ASSERT_TRUE(inflateAll(one.zlib, c.input.size(), back));
  EXPECT_EQ(back, c.input);
  for (int threads : {2, 3, 8}) {
    const Deflated many = deflateBlocks(c.input, threads, c.blockLength, c.feed);
    ASSERT_TRUE(many.ok) << threads << " threads";
    EXPECT_EQ(many.zlib, one.zlib) << threads << " threads";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, BlockStream,
    ::testing::Values(
        StreamCase{"empty", {}, 1000, 1},
        StreamCase{"one_byte", {42}, 1000, 1},
        StreamCase{"exactly_one_block", textBytes(4096), 4096, 4096},
        StreamCase{"one_block_and_one_byte", textBytes(4097), 4096, 100},
        StreamCase{"many_blocks_fed_bytewise", textBytes(20000), 777, 1},
        StreamCase{"blocks_longer_than_a_stored_block", noiseBytes(300000, 1), 140000, 65536},
        StreamCase{"noise_then_text_then_noise",
                   concat(concat(noiseBytes(50000, 2), textBytes(50000)), noiseBytes(50000, 3)),
                   16384, 5000},
        StreamCase{"default_blocks_many_batches", concat(textBytes(3 << 20), noiseBytes(1 << 20, 4)),
                   BlockDeflater::kDefaultBlockLength, 1 << 20}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(BlockDeflater, StoresNoiseAndDeflatesTextSideBySide) {
  const std::vector<uint8_t> input =
      concat(concat(noiseBytes(40000, 5), textBytes(40000)), noiseBytes(40000, 6));
  const Deflated d = deflateBlocks(input, 2, 10000, input.size());
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.stats.storedBlocks, 8u);
  EXPECT_EQ(d.stats.deflatedBlocks, 4u);
  // The stored noise is as long as itself plus a few headers; the text shrinks.
  EXPECT_LT(d.zlib.size(), 80000u + 40000u / 4);
}

TEST(BlockDeflater, NoiseGrowsByLessThanOnePercent) {
  const std::vector<uint8_t> input = noiseBytes(2 << 20, 7);
  const Deflated d = deflateBlocks(input, 0, BlockDeflater::kDefaultBlockLength, 1 << 16);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.stats.deflatedBlocks, 0u);
  EXPECT_LE(static_cast<double>(d.zlib.size()), 1.01 * static_cast<double>(input.size()));
}

TEST(BlockDeflater, AStreamLeftUnfinishedStopsItsThreads) {
  // Batches are still being deflated when the deflater goes; its threads
  // must be done with them first (the sanitizer build sees it if not).
  const std::vector<uint8_t> input = textBytes(3 << 20);
  for (int threads : {1, 2, 4}) {
    BlockDeflater deflater([](const uint8_t*, size_t) { return true; }, threads, 1 << 16);
    EXPECT_TRUE(deflater.write(input.data(), input.size())) << threads << " threads";
  }
}

TEST(BlockDeflater, RefusedOutputFailsTheStream) {
  int calls = 0;
  BlockDeflater deflater([&calls](const uint8_t*, size_t) { return ++calls < 2; }, 1, 100);
  const std::vector<uint8_t> input = textBytes(1000);
  EXPECT_FALSE(deflater.write(input.data(), input.size()));
  EXPECT_FALSE(deflater.write(input.data(), 1));
  EXPECT_FALSE(deflater.finish());
}

// Any ISA-L level gives a stream that zlib inflates to the input, and the
// same bytes on one thread as on several.
TEST(BlockDeflater, EveryLevelInflatesToTheInput) {
  const std::vector<uint8_t> input =
      concat(concat(textBytes(300000), noiseBytes(100000, 8)), textBytes(200000));
  for (int level = 0; level <= BlockDeflater::kMaxLevel; ++level) {
    std::vector<uint8_t> streams[2];
    for (int threads : {1, 3}) {
      std::vector<uint8_t>& zlib = streams[threads == 1 ? 0 : 1];
      BlockDeflater deflater(
          [&zlib](const uint8_t* data, size_t length) {
            zlib.insert(zlib.end(), data, data + length);
            return true;
          },
          threads, 65536, level);
      ASSERT_TRUE(deflater.write(input.data(), input.size()) && deflater.finish()) << level;
    }
    std::vector<uint8_t> back;
    ASSERT_TRUE(inflateAll(streams[0], input.size(), back)) << "level " << level;
    EXPECT_EQ(back, input) << "level " << level;
    EXPECT_EQ(streams[1], streams[0]) << "level " << level;
    EXPECT_LT(streams[0].size(), input.size() * 3 / 4) << "level " << level;
  }
}

// Store-only (for a rebuilt piece read once) deflates nothing, not even
// text, and the stream still inflates to the input.
TEST(BlockDeflater, StoreOnlyStoresEveryBlock) {
  const std::vector<uint8_t> input = concat(textBytes(200000), noiseBytes(30000, 10));
  std::vector<uint8_t> zlib;
  BlockDeflater deflater(
      [&zlib](const uint8_t* data, size_t length) {
        zlib.insert(zlib.end(), data, data + length);
        return true;
      },
      2, 65536, BlockDeflater::kStoreOnly);
  ASSERT_TRUE(deflater.write(input.data(), input.size()) && deflater.finish());
  EXPECT_EQ(deflater.stats().deflatedBlocks, 0u);
  EXPECT_EQ(deflater.stats().storedBlocks, 4u);
  EXPECT_GT(zlib.size(), input.size());
  std::vector<uint8_t> back;
  ASSERT_TRUE(inflateAll(zlib, input.size(), back));
  EXPECT_EQ(back, input);
}

// Bytes marked as not compressing (a sealed package's ciphertext) are
// stored untested block by block: only blocks wholly inside the marked
// range, on any thread count, and the marks may come piece by piece as the
// bytes do. Text is marked here so that the skipped test shows.
TEST(BlockDeflater, BlocksWhollyInsideTheMarkedRangeAreStoredUntested) {
  const std::vector<uint8_t> input = textBytes(10 * 10000);
  struct Case {
    const char* label;
    std::vector<std::pair<uint64_t, uint64_t>> marks;  // given before the bytes
    uint64_t stored;
  };
  const Case cases[] = {
      {"no mark", {}, 0},
      {"blocks 2 to 5 exactly", {{20000, 60000}}, 4},
      {"a range cutting blocks 2 and 6", {{25000, 65000}}, 3},
      {"marked as the bytes come, in touching pieces", {{30000, 31000}, {31000, 52000},
                                                        {52000, 90000}}, 6},
      {"a later range replaces one it does not touch", {{0, 20000}, {70000, 100000}}, 3},
      {"an empty range", {{40000, 40000}}, 0},
  };
  for (const Case& c : cases) {
    for (const int threads : {1, 3}) {
      SCOPED_TRACE(std::string(c.label) + ", " + std::to_string(threads) + " threads");
      std::vector<uint8_t> zlib;
      BlockDeflater deflater(
          [&zlib](const uint8_t* data, size_t length) {
            zlib.insert(zlib.end(), data, data + length);
            return true;
          },
          threads, 10000);
      for (const auto& [from, to] : c.marks) deflater.storeWithoutTest(from, to);
      ASSERT_TRUE(deflater.write(input.data(), input.size()) && deflater.finish());
      EXPECT_EQ(deflater.stats().storedBlocks, c.stored);
      EXPECT_EQ(deflater.stats().deflatedBlocks, 10u - c.stored);
      std::vector<uint8_t> back;
      ASSERT_TRUE(inflateAll(zlib, input.size(), back));
      EXPECT_EQ(back, input);
    }
  }
}

// Restart points: the stream from each one inflates on its own (zlib's raw
// inflate from an empty window refuses any reference before it) to the
// bytes from there; the points and the bytes are the same for any thread
// count; a store-only stream has none.
TEST(BlockDeflater, EveryRestartPointInflatesOnItsOwn) {
  // A 5000-byte pattern over and over (6 bits of noise a byte: deflated,
  // not stored): blocks shorter than that would reach back past a restart
  // point for it if they could.
  std::vector<uint8_t> input;
  std::vector<uint8_t> pattern = noiseBytes(5000, 8);
  for (uint8_t& b : pattern) b &= 0x3F;
  for (int k = 0; k < 14; ++k) input = concat(input, pattern);
  input = concat(concat(input, noiseBytes(20000, 9)), textBytes(60000));
  struct Case {
    size_t blockLength;
    size_t restartBlocks;
  };
  for (const Case& c : {Case{3000, 1}, Case{3000, 4}, Case{7001, 3}, Case{50000, 2}}) {
    SCOPED_TRACE(std::to_string(c.blockLength) + "-byte blocks, restart every " +
                 std::to_string(c.restartBlocks));
    std::vector<uint8_t> first;
    std::vector<size_t> firstMarks;
    for (int threads : {1, 2, 5}) {
      struct Written {
        std::vector<uint8_t> zlib;
        std::vector<size_t> marks;
      } w;
      std::vector<uint8_t>& zlib = w.zlib;
      std::vector<size_t>& marks = w.marks;
      BlockDeflater deflater(
          [&w](const uint8_t* data, size_t length) {
            w.zlib.insert(w.zlib.end(), data, data + length);
            return true;
          },
          threads, c.blockLength, BlockDeflater::kDefaultLevel,
          [&w] {
            w.marks.push_back(w.zlib.size());
            return true;
          },
          c.restartBlocks);
      ASSERT_TRUE(deflater.write(input.data(), input.size()) && deflater.finish());
      const size_t blocks = (input.size() + c.blockLength - 1) / c.blockLength;
      EXPECT_EQ(marks.size(), (blocks - 1) / c.restartBlocks);
      EXPECT_EQ(deflater.stats().restarts, marks.size());
      if (threads == 1) {
        first = zlib;
        firstMarks = marks;
        std::vector<uint8_t> back;
        ASSERT_TRUE(inflateAll(zlib, input.size(), back));
        EXPECT_EQ(back, input);
      } else {
        EXPECT_EQ(zlib, first) << threads << " threads";
        EXPECT_EQ(marks, firstMarks) << threads << " threads";
      }
      for (size_t k = 0; k < marks.size(); ++k) {
        const size_t from = (k + 1) * c.restartBlocks * c.blockLength;
        EXPECT_TRUE(inflatesAlone(zlib, marks[k], input, from)) << "restart " << k;
      }
    }
  }
  std::vector<uint8_t> stored;
  BlockDeflater storeOnly(
      [&stored](const uint8_t* data, size_t length) {
        stored.insert(stored.end(), data, data + length);
        return true;
      },
      2, 3000, BlockDeflater::kStoreOnly, [] { return true; }, 1);
  ASSERT_TRUE(storeOnly.write(input.data(), input.size()) && storeOnly.finish());
  EXPECT_EQ(storeOnly.stats().restarts, 0u);
}

// The checksums taken from ISA-L are zlib's: the png CRC-32 of every chunk
// and the Adler-32 of the stream, over lengths around the vector widths and
// with a running value carried on.
TEST(IsalChecksums, MatchZlibs) {
  const std::vector<uint8_t> bytes = concat(noiseBytes(70000, 9), textBytes(70000));
  for (size_t length : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{63}, size_t{64},
                        size_t{65}, size_t{5552}, size_t{5553}, size_t{65537}, bytes.size()}) {
    for (size_t offset : {size_t{0}, size_t{3}}) {
      if (offset + length > bytes.size()) continue;
      const uint8_t* data = bytes.data() + offset;
      EXPECT_EQ(crc32_gzip_refl(0, data, length),
                static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(length))))
          << length << " at " << offset;
      EXPECT_EQ(isal_adler32(1, data, length),
                static_cast<uint32_t>(adler32(1, data, static_cast<uInt>(length))))
          << length << " at " << offset;
      const uint32_t runningCrc = static_cast<uint32_t>(crc32(0, bytes.data(), 7));
      const uint32_t runningAdler = static_cast<uint32_t>(adler32(1, bytes.data(), 7));
      EXPECT_EQ(crc32_gzip_refl(runningCrc, data, length),
                static_cast<uint32_t>(crc32(runningCrc, data, static_cast<uInt>(length))));
      EXPECT_EQ(isal_adler32(runningAdler, data, length),
                static_cast<uint32_t>(adler32(runningAdler, data, static_cast<uInt>(length))));
    }
  }
}

struct EntropyCase {
  const char* label;
  std::vector<uint8_t> bytes;
  double bits;
};

std::vector<uint8_t> everyValue(size_t repeats) {
  std::vector<uint8_t> out;
  for (size_t r = 0; r < repeats; ++r) {
    for (int v = 0; v < 256; ++v) out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

class Entropy : public ::testing::TestWithParam<EntropyCase> {};

TEST_P(Entropy, MatchesTheByteDistribution) {
  const EntropyCase& c = GetParam();
  EXPECT_NEAR(byteEntropy(c.bytes.data(), c.bytes.size()), c.bits, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Distributions, Entropy,
    ::testing::Values(EntropyCase{"none", {}, 0.0},
                      EntropyCase{"one_value", std::vector<uint8_t>(1001, 9), 0.0},
                      EntropyCase{"two_values_evenly", {1, 2, 1, 2, 2, 1}, 1.0},
                      EntropyCase{"every_value_evenly", everyValue(3), 8.0},
                      EntropyCase{"four_values_evenly_odd_length", {0, 1, 2, 3, 3, 2, 1, 0}, 2.0}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- Auto pngs ---------------------------------------------------------------

struct PngCase {
  const char* label;
  uint32_t width;
  uint32_t height;
  int bitDepth;
  bool alpha;
  size_t blockLength;  // a row is width * channels * bitDepth / 8 bytes, plus its filter byte
  int rowsPerCall;
};

std::ostream& operator<<(std::ostream& out, const PngCase& c) { return out << c.label; }

// Half noise, half text, so that stored and deflated blocks meet.
std::vector<uint8_t> pngRows(const PngCase& c, size_t rowBytes) {
  const size_t length = rowBytes * c.height;
  std::vector<uint8_t> rows = concat(noiseBytes(length / 2, c.width), textBytes(length - length / 2));
  return rows;
}

bool writeSample(const std::string& path, const PngCase& c, const PngEncoding& encoding,
                 const std::vector<uint8_t>& rows, size_t rowBytes) {
  return rows.size() == rowBytes * c.height &&
         writePngRows(path, encoding, c.width, c.height, c.bitDepth, c.alpha, rows,
                      static_cast<size_t>(c.rowsPerCall));
}

std::vector<uint8_t> fileBytes(const std::string& path) {
  platform::File file = platform::File::openRead(platform::fromUtf8(path));
  uint64_t size = 0;
  if (!file || !file.size(size)) return {};
  std::vector<uint8_t> out(static_cast<size_t>(size));
  out.resize(file.read(out.data(), out.size()));
  return out;
}

class AutoPng : public ::testing::TestWithParam<PngCase> {};

TEST_P(AutoPng, DecodesToTheSamePixelsAsStandardWithAnyThreadCount) {
  const PngCase& c = GetParam();
  const size_t rowBytes = size_t{c.width} * (c.alpha ? 4 : 3) * static_cast<size_t>(c.bitDepth / 8);
  const std::vector<uint8_t> rows = pngRows(c, rowBytes);
  TempDir dir;
  const std::string standard = narrow(pathIn(dir, u"standard.png"));
  ASSERT_TRUE(writeSample(standard, c, PngEncoding{}, rows, rowBytes));
  const DecodedPng reference = decodePng(standard);
  ASSERT_TRUE(reference.ok);
  ASSERT_EQ(reference.stream, rows);

  std::vector<uint8_t> firstAuto;
  for (int threads : {1, 2, 5}) {
    const std::string path = narrow(pathIn(dir, u"auto" + platform::fromUtf8(std::to_string(threads)) + u".png"));
    ASSERT_TRUE(writeSample(path, c, PngEncoding{PngCompression::Auto, threads, c.blockLength}, rows,
                            rowBytes));
    const DecodedPng decoded = decodePng(path);
    ASSERT_TRUE(decoded.ok) << threads << " threads";
    EXPECT_EQ(decoded.width, reference.width);
    EXPECT_EQ(decoded.height, reference.height);
    EXPECT_EQ(decoded.bitDepth, reference.bitDepth);
    EXPECT_EQ(decoded.colorType, reference.colorType);
    EXPECT_EQ(decoded.stream, reference.stream) << threads << " threads";
    const std::vector<uint8_t> bytes = fileBytes(path);
    ASSERT_FALSE(bytes.empty());
    if (firstAuto.empty()) {
      firstAuto = bytes;
    } else {
      EXPECT_EQ(bytes, firstAuto) << threads << " threads";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, AutoPng,
    ::testing::Values(
        // 3 * 8 + 1 = 25 bytes a row and 10-byte blocks: every row holds cuts.
        PngCase{"rgb8_cuts_inside_rows", 8, 30, 8, false, 10, 4},
        PngCase{"rgba16_one_row", 700, 1, 16, true, 1000, 1},
        PngCase{"rgba16_one_row_one_block", 700, 1, 16, true, 0, 1},
        PngCase{"rgb16_block_of_one_row_and_a_bit", 50, 40, 16, false, 301, 3},
        PngCase{"rgba8_many_batches", 256, 512, 8, true, 4096, 16},
        PngCase{"rgba16_default_blocks_over_one_idat", 640, 400, 16, true, 0, 32}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(AutoPngWriter, RefusesMoreRowsThanTheHeaderHolds) {
  TempDir dir;
  platform::File file = platform::File::createAlways(pathIn(dir, u"over.png"));
  ASSERT_TRUE(file);
  PngWriteSink sink{&file, false};
  PngWriter* writer = pngCreateWriter(&sink, PngEncoding{PngCompression::Auto, 1, 0});
  ASSERT_NE(writer, nullptr);
  std::vector<uint8_t> rows(3 * 4 * 3, 7);
  ASSERT_TRUE(pngWriteHeader(writer, 4, 2, 8, false));
  EXPECT_TRUE(pngWriteRows(writer, rows.data(), 2, 12));
  EXPECT_FALSE(pngWriteRows(writer, rows.data(), 1, 12));
  pngDestroyWriter(writer);
}

TEST(AutoPngWriter, EndBeforeTheLastRowFails) {
  TempDir dir;
  platform::File file = platform::File::createAlways(pathIn(dir, u"short.png"));
  ASSERT_TRUE(file);
  PngWriteSink sink{&file, false};
  PngWriter* writer = pngCreateWriter(&sink, PngEncoding{PngCompression::Auto, 1, 0});
  ASSERT_NE(writer, nullptr);
  std::vector<uint8_t> rows(12, 7);
  ASSERT_TRUE(pngWriteHeader(writer, 4, 2, 8, false));
  EXPECT_TRUE(pngWriteRows(writer, rows.data(), 1, 12));
  EXPECT_FALSE(pngWriteEnd(writer));
  pngDestroyWriter(writer);
}

// A restart point always starts an IDAT; the one before it ends there,
// shorter than the writer's usual 1 MiB.
TEST(AutoPngWriter, EndsAnIdatAtEveryRestartPoint) {
  const uint32_t width = 512;
  const uint32_t height = 1200;
  const size_t rowBytes = size_t{width} * 4;
  const std::vector<uint8_t> rows = noiseBytes(rowBytes * height, 3);  // stored: 2.4 MB of IDATs
  TempDir dir;
  const std::string path = narrow(pathIn(dir, u"restarts.png"));
  PngEncoding encoding{PngCompression::Auto, 2, 100000};
  encoding.restartBlocks = 15;
  PngCase shape{"restarts", width, height, 8, true, 0, 64};
  ASSERT_TRUE(writeSample(path, shape, encoding, rows, rowBytes));
  const std::vector<uint8_t> bytes = fileBytes(path);
  std::vector<uint32_t> lengths;
  for (size_t at = 8; at + 8 <= bytes.size();) {
    const uint32_t length = (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) |
                            (uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
    if (std::memcmp(bytes.data() + at + 4, "IDAT", 4) == 0) lengths.push_back(length);
    at += 12 + length;
  }
  // Noise goes in stored blocks: 100,010 bytes of stream a block, and one
  // restart, after 15 blocks and the 2-byte header. The chunk before it is
  // cut short there.
  ASSERT_EQ(lengths.size(), 3u);
  EXPECT_EQ(lengths[0], 1u << 20);
  EXPECT_EQ(lengths[0] + lengths[1], 2u + 15u * 100010u);
  const DecodedPng decoded = decodePng(path);
  ASSERT_TRUE(decoded.ok);
}

}  // namespace
}  // namespace pixcrate::testing
