// The png room's codec (engine/png/deflate_codec.h) and what rests on it,
// the same tests against each build of the room: this source goes into
// png_codec_tests (the engine's png room, with ISA-L by default) and
// png_codec_zlib_tests (a copy built without ISA-L, zlib and libpng alone).
// Whatever the library: the checksums are zlib's; a block deflates to raw
// deflate that zlib inflates back, primed with its dictionary; the block
// deflater's stream is a zlib stream that zlib inflates to the bytes fed
// in, from every restart point too, with the same bytes on any thread
// count; an auto png reads back to its rows through either inflater of the
// reader, and a damaged one is refused by both alike; a png written again
// in another lossless form reads as the rows it was written from.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/png/deflate_codec.h"
#include "engine/png/png_deflate.h"
#include "engine/png/png_read.h"
#include "engine/png/png_write.h"
#include "platform/platform.h"
#include "png_test_io.h"
#include "temp_dir.h"

namespace pixcrate::testing {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes zeros(size_t length) { return Bytes(length, 0); }

// Ordinary files' mix: text, then noise, a long run of zeros, text again.
Bytes mixedBytes(size_t length) {
  const size_t quarter = length / 4;
  return concat(concat(concat(textBytes(quarter), noiseBytes(quarter, 11)), zeros(quarter)),
                textBytes(length - 3 * quarter));
}

// Set by tests/CMakeLists.txt: whether the png room under test has ISA-L.
TEST(Codec, IsTheBuildThisProgramTests) {
  EXPECT_EQ(codec::withIsal(), PIXCRATE_TEST_WITH_ISAL != 0);
}

// ---- Checksums ----------------------------------------------------------------

struct ChecksumCase {
  const char* label;
  std::function<Bytes()> bytes;
};

std::ostream& operator<<(std::ostream& out, const ChecksumCase& c) { return out << c.label; }

class Checksums : public ::testing::TestWithParam<ChecksumCase> {};

// Over lengths around the vector widths and zlib's 5552-byte Adler-32 run,
// at two alignments, from the start and carried on from a running value;
// and two runs' Adler-32 combined equals that of both together.
TEST_P(Checksums, AreZlibs) {
  const Bytes bytes = GetParam().bytes();
  const uint32_t runningCrc = static_cast<uint32_t>(::crc32(0, bytes.data(), 7));
  const uint32_t runningAdler = static_cast<uint32_t>(::adler32(1, bytes.data(), 7));
  for (size_t length : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{63}, size_t{64},
                        size_t{65}, size_t{5552}, size_t{5553}, size_t{65537}, bytes.size()}) {
    for (size_t offset : {size_t{0}, size_t{3}}) {
      if (offset + length > bytes.size()) continue;
      SCOPED_TRACE(std::to_string(length) + " bytes at " + std::to_string(offset));
      const uint8_t* data = bytes.data() + offset;
      const uInt n = static_cast<uInt>(length);
      EXPECT_EQ(codec::crc32(0, data, length), static_cast<uint32_t>(::crc32(0, data, n)));
      EXPECT_EQ(codec::adler32(1, data, length), static_cast<uint32_t>(::adler32(1, data, n)));
      EXPECT_EQ(codec::crc32(runningCrc, data, length),
                static_cast<uint32_t>(::crc32(runningCrc, data, n)));
      EXPECT_EQ(codec::adler32(runningAdler, data, length),
                static_cast<uint32_t>(::adler32(runningAdler, data, n)));
    }
  }
  for (size_t cut : {size_t{0}, size_t{1}, bytes.size() / 3, bytes.size()}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const uint32_t first = codec::adler32(1, bytes.data(), cut);
    const uint32_t second = codec::adler32(1, bytes.data() + cut, bytes.size() - cut);
    EXPECT_EQ(codec::adler32Combine(first, second, bytes.size() - cut),
              static_cast<uint32_t>(::adler32(1, bytes.data(), static_cast<uInt>(bytes.size()))));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, Checksums,
    ::testing::Values(ChecksumCase{"text_and_noise",
                                   [] { return concat(noiseBytes(70000, 9), textBytes(70000)); }},
                      ChecksumCase{"zeros", [] { return zeros(70000); }},
                      ChecksumCase{"all_ones", [] { return Bytes(70000, 0xFF); }}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- One block -----------------------------------------------------------------

// zlib's raw inflate of `block`, primed with `dictionary`, then an empty
// final block of fixed codes: the block must end on a byte boundary with no
// final block of its own for that to end the stream.
bool rawInflate(const Bytes& dictionary, Bytes block, size_t expectedLength, Bytes& out) {
  block.insert(block.end(), {0x03, 0x00});
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  bool ok = dictionary.empty() ||
            inflateSetDictionary(&z, dictionary.data(), static_cast<uInt>(dictionary.size())) ==
                Z_OK;
  out.assign(expectedLength + 1, 0);
  z.next_in = block.data();
  z.avail_in = static_cast<uInt>(block.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  ok = ok && inflate(&z, Z_FINISH) == Z_STREAM_END && z.avail_in == 0;
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return ok;
}

struct BlockCase {
  const char* label;
  std::function<Bytes()> dictionary;
  std::function<Bytes()> data;
  bool shrinks;  // else the compressor leaves it to be stored
};

std::ostream& operator<<(std::ostream& out, const BlockCase& c) { return out << c.label; }

class Block : public ::testing::TestWithParam<BlockCase> {};

TEST_P(Block, DeflatesToRawDeflateThatZlibInflatesBackAtEveryLevel) {
  const BlockCase& c = GetParam();
  const Bytes dictionary = c.dictionary();
  const Bytes data = c.data();
  for (int level = 0; level <= codec::BlockCompressor::kMaxLevel; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    codec::BlockCompressor compressor(level);
    Bytes first;
    // Twice on one compressor: nothing carries over from the block before.
    for (int round = 0; round < 2; ++round) {
      Bytes out = {1, 2, 3};  // replaced
      bool shrank = true;
      ASSERT_TRUE(compressor.compress(dictionary.data(), dictionary.size(), data.data(),
                                      data.size(), out, shrank));
      EXPECT_EQ(shrank, c.shrinks);
      if (!c.shrinks) {
        EXPECT_TRUE(out.empty());
        continue;
      }
      EXPECT_LT(out.size(), data.size());
      Bytes back;
      ASSERT_TRUE(rawInflate(dictionary, out, data.size(), back));
      EXPECT_EQ(back, data);
      if (round == 0) {
        first = out;
      } else {
        EXPECT_EQ(out, first);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, Block,
    ::testing::Values(
        BlockCase{"text", [] { return Bytes(); }, [] { return textBytes(100000); }, true},
        BlockCase{"text_after_its_dictionary", [] { return textBytes(32768); },
                  [] { return textBytes(40000); }, true},
        BlockCase{"zeros", [] { return Bytes(); }, [] { return zeros(200000); }, true},
        // Only the dictionary makes it shrink: a repeat of noise before it.
        BlockCase{"noise_repeating_its_dictionary", [] { return noiseBytes(20000, 3); },
                  [] { return noiseBytes(20000, 3); }, true},
        BlockCase{"noise", [] { return Bytes(); }, [] { return noiseBytes(100000, 4); }, false},
        BlockCase{"noise_after_a_text_dictionary", [] { return textBytes(32768); },
                  [] { return noiseBytes(70000, 5); }, false}),
    [](const auto& info) { return std::string(info.param.label); });

// Levels outside 0 ... kMaxLevel are the nearest inside.
TEST(BlockCompressor, ClampsItsLevel) {
  const Bytes data = textBytes(50000);
  struct Case {
    int asked;
    int meant;
  };
  for (const Case& c : {Case{-1, 0}, Case{99, codec::BlockCompressor::kMaxLevel}}) {
    SCOPED_TRACE(c.asked);
    Bytes asked, meant;
    bool shrank = false;
    codec::BlockCompressor a(c.asked), m(c.meant);
    ASSERT_TRUE(a.compress(nullptr, 0, data.data(), data.size(), asked, shrank) && shrank);
    ASSERT_TRUE(m.compress(nullptr, 0, data.data(), data.size(), meant, shrank) && shrank);
    EXPECT_EQ(asked, meant);
  }
}

// ---- The block deflater's stream -----------------------------------------------

struct StreamCase {
  const char* label;
  std::function<Bytes()> input;
  size_t blockLength;    // 0: BlockDeflater's default (256 KiB)
  size_t restartBlocks;  // 0: the default (a restart every 2 MiB)
  double maxRatio;       // the stream is at most this times the input, and 16 bytes
};

std::ostream& operator<<(std::ostream& out, const StreamCase& c) { return out << c.label; }

struct Written {
  bool ok = false;
  Bytes zlib;
  std::vector<size_t> marks;  // where restart blocks begin in it
  BlockDeflateStats stats;
};

// Feeds `input` in pieces of 100,003 bytes (cutting blocks anywhere).
Written deflateStream(const Bytes& input, int threads, size_t blockLength, size_t restartBlocks) {
  Written w;
  BlockDeflater deflater(
      [&w](const uint8_t* data, size_t length) {
        w.zlib.insert(w.zlib.end(), data, data + length);
        return true;
      },
      threads, blockLength, BlockDeflater::kDefaultLevel,
      [&w] {
        w.marks.push_back(w.zlib.size());
        return true;
      },
      restartBlocks);
  w.ok = true;
  constexpr size_t kFeed = 100003;
  for (size_t at = 0; at < input.size() && w.ok; at += kFeed) {
    w.ok = deflater.write(input.data() + at, std::min(kFeed, input.size() - at));
  }
  w.ok = w.ok && deflater.finish();
  w.stats = deflater.stats();
  return w;
}

class Stream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(Stream, InflatesWithZlibToTheInputOnAnyThreadCount) {
  const StreamCase& c = GetParam();
  const Bytes input = c.input();
  const size_t blockLength = c.blockLength > 0 ? c.blockLength : BlockDeflater::kDefaultBlockLength;
  const size_t restartBlocks =
      c.restartBlocks > 0 ? c.restartBlocks : BlockDeflater::kDefaultRestartBytes / blockLength;
  const size_t blocks = (input.size() + blockLength - 1) / blockLength;
  Written first;
  for (int threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const Written w = deflateStream(input, threads, blockLength, c.restartBlocks);
    ASSERT_TRUE(w.ok);
    Bytes back;
    ASSERT_TRUE(inflateAll(w.zlib, input.size(), back));
    EXPECT_EQ(back, input);
    EXPECT_LE(static_cast<double>(w.zlib.size()),
              c.maxRatio * static_cast<double>(input.size()) + 16);
    EXPECT_EQ(w.marks.size(), blocks > 0 ? (blocks - 1) / restartBlocks : 0);
    for (size_t k = 0; k < w.marks.size(); ++k) {
      EXPECT_TRUE(inflatesAlone(w.zlib, w.marks[k], input, (k + 1) * restartBlocks * blockLength))
          << "restart " << k;
    }
    if (threads == 1) {
      first = w;
    } else {
      EXPECT_EQ(w.zlib, first.zlib);
      EXPECT_EQ(w.marks, first.marks);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, Stream,
    ::testing::Values(
        StreamCase{"empty", [] { return Bytes(); }, 0, 0, 1.0},
        StreamCase{"one_byte", [] { return Bytes{42}; }, 0, 0, 6.0},
        StreamCase{"tiny_text", [] { return textBytes(37); }, 0, 0, 1.2},
        StreamCase{"text_in_short_blocks", [] { return textBytes(300000); }, 7001, 3, 0.25},
        StreamCase{"random", [] { return noiseBytes(300000, 1); }, 65536, 0, 1.01},
        StreamCase{"zeros", [] { return zeros(size_t{1} << 20); }, 65536, 2, 0.01},
        StreamCase{"several_mib_default_blocks", [] { return mixedBytes(size_t{6} << 20); }, 0,
                   0, 0.5}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- Auto pngs through the reader -------------------------------------------------

struct PngCase {
  const char* label;
  uint32_t width;
  uint32_t height;
  int bitDepth;
  bool alpha;
  std::function<Bytes(size_t)> rows;  // of the given length
  size_t blockLength;    // 0: the default
  size_t restartBlocks;  // 0: the default
};

std::ostream& operator<<(std::ostream& out, const PngCase& c) { return out << c.label; }

size_t rowBytesOf(const PngCase& c) {
  return size_t{c.width} * (c.alpha ? 4 : 3) * static_cast<size_t>(c.bitDepth / 8);
}

// The png of the case written by the auto encoding on `threads`.
Bytes writeAuto(const std::u16string& path, const PngCase& c, const Bytes& rows, int threads) {
  PngEncoding encoding{PngCompression::Auto, threads, c.blockLength};
  encoding.restartBlocks = c.restartBlocks;
  EXPECT_TRUE(writePngRows(platform::toUtf8(path), encoding, c.width, c.height, c.bitDepth,
                           c.alpha, rows, 64));
  return readBytes(path);
}

class AutoPngRead : public ::testing::TestWithParam<PngCase> {};

TEST_P(AutoPngRead, GivesItsRowsThroughEitherInflater) {
  const PngCase& c = GetParam();
  const Bytes rows = c.rows(rowBytesOf(c) * c.height);
  TempDir dir;
  Bytes first;
  for (int threads : {1, 3}) {
    const std::u16string path = u16(dir / ("auto" + std::to_string(threads) + ".png"));
    const Bytes png = writeAuto(path, c, rows, threads);
    ASSERT_FALSE(png.empty());
    if (threads == 1) {
      first = png;
    } else {
      EXPECT_EQ(png, first) << threads << " threads";
    }
    const DecodedPng independent = decodePng(platform::toUtf8(path));
    ASSERT_TRUE(independent.ok);
    EXPECT_EQ(independent.stream, rows);
    for (const PngInflater inflater : {PngInflater::Isal, PngInflater::Libpng}) {
      for (const bool readAhead : {false, true}) {
        SCOPED_TRACE(std::string(inflater == PngInflater::Isal ? "Isal" : "Libpng") +
                     (readAhead ? ", read ahead, " : ", ") + std::to_string(threads) +
                     " threads");
        const PngReadOutcome read = readWith(path, inflater, readAhead, 7);
        EXPECT_TRUE(read.header && read.allRows && read.end);
        EXPECT_FALSE(read.hitEndOfFile);
        EXPECT_EQ(read.rows, rows);
        EXPECT_EQ(read.usedIsal, inflater == PngInflater::Isal && codec::withIsal());
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, AutoPngRead,
    ::testing::Values(
        PngCase{"tiny", 1, 1, 8, false, [](size_t n) { return textBytes(n); }, 0, 0},
        PngCase{"text_rgba16", 300, 200, 16, true, [](size_t n) { return textBytes(n); }, 20000,
                0},
        PngCase{"random_rgb8", 256, 300, 8, false, [](size_t n) { return noiseBytes(n, 6); },
                50000, 0},
        PngCase{"zeros_rgba8", 512, 256, 8, true, [](size_t n) { return zeros(n); }, 65536, 0},
        // 4 MiB of rows over the default blocks and two restart points.
        PngCase{"several_mib_with_restarts", 1024, 1024, 8, true,
                [](size_t n) { return mixedBytes(n); }, 0, 0},
        PngCase{"short_blocks_restart_every_two", 200, 150, 8, true,
                [](size_t n) { return mixedBytes(n); }, 3000, 2}),
    [](const auto& info) { return std::string(info.param.label); });

// A damaged auto png: both inflaters give the same rows and the same
// verdicts, and refuse it.
TEST(AutoPngRead, BothInflatersRefuseADamagedPngAlike) {
  const PngCase c{"damaged", 200, 150, 8, true, nullptr, 3000, 2};
  const Bytes rows = mixedBytes(rowBytesOf(c) * c.height);
  TempDir dir;
  const Bytes png = writeAuto(u16(dir / "whole.png"), c, rows, 2);
  ASSERT_GT(png.size(), 1000u);
  struct Damage {
    const char* label;
    std::function<Bytes()> make;
  };
  const Damage damages[] = {
      {"a byte flipped in the image data",
       [&png] {
         Bytes out = png;
         out[out.size() / 2] ^= 0x20;
         return out;
       }},
      {"cut inside the image data", [&png] { return Bytes(png.begin(), png.begin() + png.size() / 2); }},
      {"cut inside IEND", [&png] { return Bytes(png.begin(), png.end() - 5); }},
  };
  for (const Damage& damage : damages) {
    const std::u16string path = u16(dir / "damaged.png");
    writeBytes(dir / "damaged.png", damage.make());
    for (const bool readAhead : {false, true}) {
      SCOPED_TRACE(std::string(damage.label) + (readAhead ? ", read ahead" : ""));
      const PngReadOutcome libpng = readWith(path, PngInflater::Libpng, readAhead, 5);
      const PngReadOutcome isal = readWith(path, PngInflater::Isal, readAhead, 5);
      EXPECT_FALSE(libpng.allRows && libpng.end);
      EXPECT_EQ(isal.header, libpng.header);
      EXPECT_EQ(isal.allRows, libpng.allRows);
      EXPECT_EQ(isal.end, libpng.end);
      EXPECT_EQ(isal.hitEndOfFile, libpng.hitEndOfFile);
      EXPECT_EQ(isal.rows, libpng.rows);
      EXPECT_FALSE(isal.usedIsal);
    }
  }
}

}  // namespace
}  // namespace pixcrate::testing

namespace pixcrate::testing {
namespace {

// ---- Other lossless forms -----------------------------------------------------

// Rows whose pixels fit the forms the cases make of them.
struct FormSource {
  uint32_t width;
  uint32_t height;
  int bitDepth;
  bool alpha;
  // Channel c of pixel p, as a sample of the source's depth.
  std::function<uint16_t(size_t p, int c)> sample;
};

Bytes sourceRows(const FormSource& s) {
  Bytes rows;
  const int channels = s.alpha ? 4 : 3;
  for (size_t p = 0; p < size_t{s.width} * s.height; ++p) {
    for (int c = 0; c < channels; ++c) {
      const uint16_t v = s.sample(p, c);
      if (s.bitDepth == 16) rows.push_back(static_cast<uint8_t>(v >> 8));
      rows.push_back(static_cast<uint8_t>(v));
    }
  }
  return rows;
}

uint16_t mix(size_t p, int salt) {
  return static_cast<uint16_t>((p * 2654435761u + static_cast<size_t>(salt) * 40503u) >> 7);
}

// Any colours; 8 bits: at most 200 of them.
FormSource colours(uint32_t w, uint32_t h, int depth, bool alpha) {
  return {w, h, depth, alpha, [depth](size_t p, int c) {
            const uint16_t v = mix(p % 200, c);
            return depth == 16 ? static_cast<uint16_t>(v * 131u + p) : static_cast<uint16_t>(v & 0xFF);
          }};
}
// Greys of `levels` evenly spaced values (256: any), alpha any.
FormSource greys(uint32_t w, uint32_t h, int depth, bool alpha, int levels) {
  return {w, h, depth, alpha, [=](size_t p, int c) -> uint16_t {
            const uint16_t top = depth == 16 ? 0xFFFF : 0xFF;
            if (c == 3) return static_cast<uint16_t>(mix(p, 9) & top);
            return static_cast<uint16_t>((mix(p, 1) % levels) * (top / (levels - 1)));
          }};
}
// One colour wholly transparent, every other pixel opaque.
FormSource oneClearColour(uint32_t w, uint32_t h, int depth, bool grey) {
  return {w, h, depth, true, [=](size_t p, int c) -> uint16_t {
            const uint16_t top = depth == 16 ? 0xFFFF : 0xFF;
            const bool clear = p % 5 == 0;
            if (c == 3) return clear ? 0 : top;
            if (clear) return static_cast<uint16_t>(grey ? 7 : 7 + c);
            const uint16_t v = static_cast<uint16_t>(8 + mix(p, grey ? 0 : c) % (top - 8));
            return v;
          }};
}

struct FormCase {
  const char* label;
  FormSource source;
  PngForm form;
  int storedColorType;  // what the case's png holds
  int storedBitDepth;
  PngRgbTransparency transparency = PngRgbTransparency::Ignore;
};

std::ostream& operator<<(std::ostream& out, const FormCase& c) { return out << c.label; }

PngForm form(PngForm::Color color, bool interlaced = false) {
  PngForm f;
  f.color = color;
  f.interlaced = interlaced;
  return f;
}
PngForm eightBitForm(PngForm::Color color) {
  PngForm f = form(color);
  f.smallestDepth = false;
  return f;
}
PngForm layout(int filters, size_t idatBytes, bool text) {
  PngForm f;
  f.filters = filters;
  f.idatBytes = idatBytes;
  f.text = text;
  return f;
}

class OtherForms : public ::testing::TestWithParam<FormCase> {};

// The png holds the pixels in the case's form, and both inflaters give
// the rows it was written from, through libpng's transforms, never the
// ISA-L path; its header says what the rows are.
TEST_P(OtherForms, ReadAsTheRowsTheyWereWrittenFrom) {
  const FormCase& c = GetParam();
  const Bytes rows = sourceRows(c.source);
  TempDir dir;
  const std::string path = (dir / "form.png").string();
  ASSERT_TRUE(encodePng(path, c.source.width, c.source.height, c.source.bitDepth, c.source.alpha,
                        rows));
  ASSERT_EQ(recodePng(path, c.form), Recoded::Done);
  for (const PngInflater inflater : {PngInflater::Isal, PngInflater::Libpng}) {
    for (const bool readAhead : {false, true}) {
      SCOPED_TRACE(std::string(inflater == PngInflater::Isal ? "Isal" : "Libpng") +
                   (readAhead ? ", read ahead" : ""));
      const PngReadOutcome read =
          readWith(platform::fromUtf8(path), inflater, readAhead, 3, nullptr, c.transparency);
      ASSERT_TRUE(read.header);
      EXPECT_EQ(read.fields.colorType, c.storedColorType);
      EXPECT_EQ(read.fields.bitDepth, c.storedBitDepth);
      EXPECT_EQ(read.fields.interlace != 0, c.form.interlaced);
      EXPECT_EQ(read.fields.rowBitDepth, c.source.bitDepth);
      EXPECT_EQ(read.fields.rowAlpha, c.source.alpha);
      EXPECT_TRUE(read.fields.transformed);
      EXPECT_TRUE(read.allRows && read.end);
      EXPECT_EQ(read.rows, rows);
      EXPECT_FALSE(read.usedIsal);
    }
  }
}

using Color = PngForm::Color;

INSTANTIATE_TEST_SUITE_P(
    Forms, OtherForms,
    ::testing::Values(
        FormCase{"palette_8_bit", colours(23, 11, 8, false), eightBitForm(Color::Palette), 3, 8},
        FormCase{"palette_4_bit", greys(9, 7, 8, false, 16), form(Color::Palette), 3, 4},
        FormCase{"palette_1_bit", greys(17, 3, 8, false, 2), form(Color::Palette), 3, 1},
        FormCase{"palette_with_trns", colours(13, 12, 8, true), form(Color::Palette), 3, 8},
        FormCase{"grey_8_bit", greys(10, 6, 8, false, 256), form(Color::Grey), 0, 8},
        FormCase{"grey_2_bit", greys(11, 5, 8, false, 4), form(Color::Grey), 0, 2},
        FormCase{"grey_1_bit", greys(21, 4, 8, false, 2), form(Color::Grey), 0, 1},
        FormCase{"grey_16_bit", greys(6, 6, 16, false, 65536), form(Color::Grey), 0, 16},
        FormCase{"grey_with_trns", oneClearColour(8, 8, 8, true), eightBitForm(Color::Grey), 0, 8},
        FormCase{"grey_16_bit_with_trns", oneClearColour(5, 9, 16, true), form(Color::Grey), 0,
                 16},
        FormCase{"grey_alpha_8_bit", greys(7, 7, 8, true, 256), form(Color::GreyAlpha), 4, 8},
        FormCase{"grey_alpha_16_bit", greys(7, 3, 16, true, 65536), form(Color::GreyAlpha), 4,
                 16},
        FormCase{"rgb_with_trns_as_alpha", oneClearColour(9, 6, 8, false),
                 form(Color::RgbTransparency), 2, 8, PngRgbTransparency::AsAlpha},
        FormCase{"rgb16_with_trns_as_alpha", oneClearColour(4, 6, 16, false),
                 form(Color::RgbTransparency), 2, 16, PngRgbTransparency::AsAlpha},
        FormCase{"interlaced_rgb8", colours(19, 13, 8, false), form(Color::Same, true), 2, 8},
        FormCase{"interlaced_rgba16", colours(9, 17, 16, true), form(Color::Same, true), 6, 16},
        // Passes without a pixel: 1 x 1 holds only the first.
        FormCase{"interlaced_one_pixel", colours(1, 1, 8, true), form(Color::Same, true), 6, 8},
        FormCase{"interlaced_three_by_two", colours(3, 2, 16, false), form(Color::Same, true), 2,
                 16},
        FormCase{"interlaced_palette", colours(14, 9, 8, true), form(Color::Palette, true), 3, 8},
        FormCase{"interlaced_grey_alpha", greys(12, 10, 16, true, 65536),
                 form(Color::GreyAlpha, true), 4, 16}),
    [](const auto& info) { return std::string(info.param.label); });

// The kinds pieces are written in, laid out otherwise (row filters, IDAT
// lengths, ancillary chunks), are read as stored, on the ISA-L path as
// before: a chunk after the image data still hands the png to libpng.
TEST(OtherLayouts, ReadAsStoredAndOnTheIsalPath) {
  const FormSource source = colours(64, 40, 16, true);  // 20 KiB: several 8 KiB IDATs
  const Bytes rows = sourceRows(source);
  const PngForm layouts[] = {layout(PNG_FILTER_PAETH, 0, false), layout(PNG_ALL_FILTERS, 0, false),
                             layout(0, 8192, false), layout(0, 0, true),
                             layout(PNG_FILTER_SUB | PNG_FILTER_AVG, 8192, true)};
  TempDir dir;
  const std::string path = (dir / "layout.png").string();
  for (const PngForm& f : layouts) {
    SCOPED_TRACE("filters " + std::to_string(f.filters) + ", IDAT " + std::to_string(f.idatBytes) +
                 (f.text ? ", tEXt" : ""));
    ASSERT_TRUE(encodePng(path, source.width, source.height, 16, true, rows));
    ASSERT_EQ(recodePng(path, f), Recoded::Done);
    const PngReadOutcome read = readWith(platform::fromUtf8(path), PngInflater::Isal, true, 5);
    EXPECT_TRUE(read.header && read.allRows && read.end);
    EXPECT_FALSE(read.fields.transformed);
    EXPECT_EQ(read.rows, rows);
    EXPECT_EQ(read.usedIsal, codec::withIsal() && !f.text);
  }
}

// tRNS in an RGB png: passed over unless asked for, as such pngs were
// always read; asked for, it makes the rows RGBA.
TEST(RgbTransparency, IsPassedOverUnlessAskedFor) {
  // Rows of more than 16 KiB: the writer keeps the 32 KiB window the ISA-L
  // path takes.
  const FormSource source = oneClearColour(120, 80, 8, false);
  const Bytes rgba = sourceRows(source);
  Bytes rgb;
  for (size_t k = 0; k < rgba.size(); ++k) {
    if (k % 4 != 3) rgb.push_back(rgba[k]);
  }
  TempDir dir;
  const std::string path = (dir / "trns.png").string();
  ASSERT_TRUE(encodePng(path, source.width, source.height, 8, true, rgba));
  ASSERT_EQ(recodePng(path, form(Color::RgbTransparency)), Recoded::Done);
  const PngReadOutcome ignored = readWith(platform::fromUtf8(path), PngInflater::Isal, false, 2);
  EXPECT_TRUE(ignored.fields.transparency);
  EXPECT_FALSE(ignored.fields.transformed);
  EXPECT_FALSE(ignored.fields.rowAlpha);
  EXPECT_EQ(ignored.rows, rgb);
  EXPECT_EQ(ignored.usedIsal, codec::withIsal());
  const PngReadOutcome asAlpha = readWith(platform::fromUtf8(path), PngInflater::Isal, false, 2,
                                          nullptr, PngRgbTransparency::AsAlpha);
  EXPECT_TRUE(asAlpha.fields.rowAlpha);
  EXPECT_EQ(asAlpha.rows, rgba);
}

// A png of `width` x `height` RGBA16, interlaced, whose image data is a
// few bytes: the header alone decides.
Bytes interlacedHeaderOnly(uint32_t width, uint32_t height) {
  auto chunk = [](Bytes& out, const char* type, const Bytes& body) {
    const uint32_t length = static_cast<uint32_t>(body.size());
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(length >> s));
    Bytes typed(type, type + 4);
    typed.insert(typed.end(), body.begin(), body.end());
    out.insert(out.end(), typed.begin(), typed.end());
    const uint32_t crc = static_cast<uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size())));
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(crc >> s));
  };
  Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr;
  for (uint32_t v : {width, height}) {
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<uint8_t>(v >> s));
  }
  ihdr.insert(ihdr.end(), {16, 6, 0, 0, 1});
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  chunk(png, "IEND", {});
  return png;
}

// Adam7 needs the whole image before its first row: within the bound the
// rows read; beyond it the header reads and says so, and no row is read
// (nothing is allocated for them).
TEST(InterlacedBound, RefusesRowsBeyondIt) {
  TempDir dir;
  const std::u16string path = u16(dir / "big.png");
  // 8192 x 8192 RGBA16 is exactly the bound; one row more is beyond it.
  for (const uint32_t height : {8192u, 8193u}) {
    writeBytes(dir / "big.png", interlacedHeaderOnly(8192, height));
    const PngReadOutcome read = readWith(path, PngInflater::Isal, false, 1);
    ASSERT_TRUE(read.header) << height;
    EXPECT_EQ(read.fields.tooLarge, height > 8192) << height;
  }
  writeBytes(dir / "big.png", interlacedHeaderOnly(65535, 65535));
  const PngReadOutcome read = readWith(path, PngInflater::Isal, true, 1);
  ASSERT_TRUE(read.header);
  EXPECT_TRUE(read.fields.tooLarge);
  EXPECT_FALSE(read.allRows);
  EXPECT_TRUE(read.rows.empty());
}

}  // namespace
}  // namespace pixcrate::testing
