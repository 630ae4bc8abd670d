// Writes the seed corpora of the package reader fuzz targets: for
// package_png, small package pngs in every format the writer makes, each a
// complete single-piece package (plus one piece of a larger package, for
// the scanner alone), and a few of them written again in the lossless forms
// image optimisers give them (a palette with or without tRNS, Adam7), which
// the reader expands back to the piece's rows; for package_stream, the same entries in clear behind
// a few choices of control bytes; for roundtrip, trees and pack options in
// the layout fuzz/roundtrip_harness.h describes; for png_inflate, plain
// pngs of every encoding (fuzz/corpus/png_inflate also holds a few made by
// hand by fuzz/make_png_inflate_seeds.py).
// The fixed clock keeps package ids and seeds stable; the entries' times
// come from the scratch files (birth times cannot be set on every system),
// so the bytes differ from run to run.
//
// usage: make_fuzz_corpus OUTPUT_FOLDER   (fills OUTPUT_FOLDER/package_png,
//                                          OUTPUT_FOLDER/package_stream,
//                                          OUTPUT_FOLDER/roundtrip and
//                                          OUTPUT_FOLDER/png_inflate)
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <png.h>

#include "engine/package/package_writer.h"
#include "engine/png/png_write.h"
#include "platform/platform.h"

namespace {

using pixcrate::Keystreams;
using pixcrate::PackageWriter;
using pixcrate::WriteResult;
namespace platform = pixcrate::platform;

struct Seed {
  const char* name;
  int width, height;
  bool alpha, sixteenBit, full;
  std::optional<std::u16string> password;
  int lastPiece;  // pieces to keep; 0 keeps all
};

const platform::FileTimes kTimes{130000000000000000u, 130000000100000000u, 130000000200000000u};

bool writeFile(const std::u16string& path, size_t size, uint8_t salt) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + salt);
  platform::File file = platform::File::createAlways(path);
  if (!file || !file.write(bytes.data(), bytes.size())) return false;
  file.setTimes(kTimes);
  return true;
}

// Entries in collection order: inside a folder everything before the
// folder itself.
std::vector<std::u16string> makeSource(const std::u16string& root) {
  const std::u16string dir = platform::joinPath(root, u"d\u00efr");
  const std::u16string sub = platform::joinPath(dir, u"sub");
  platform::makeDirectories(sub + platform::kNativeSeparator);
  const std::vector<std::pair<std::u16string, size_t>> files = {
      {platform::joinPath(dir, u"empty"), 0},
      {platform::joinPath(dir, u"five.txt"), 5},
      {platform::joinPath(dir, u"exact32"), 32},
      {platform::joinPath(sub, u"\u65e5\u672c.bin"), 33},
      {platform::joinPath(dir, u"long.bin"), 200},
  };
  uint8_t salt = 1;
  for (const auto& [path, size] : files) writeFile(path, size, salt++);
  platform::setTimes(sub, kTimes);
  platform::setTimes(dir, kTimes);
  return {files[0].first, files[1].first, files[2].first, files[3].first, sub,
          files[4].first, dir};
}

// The entries' stream in clear: each record, then the content beyond its
// first 32 bytes.
std::vector<uint8_t> plainStream(const PackageWriter& writer) {
  std::vector<uint8_t> stream;
  for (const pixcrate::EntryInfo& entry : writer.entries()) {
    stream.insert(stream.end(), entry.record.begin(), entry.record.end());
    if (entry.size <= 32) continue;
    platform::File file = platform::File::openRead(entry.path);
    std::vector<uint8_t> rest(static_cast<size_t>(entry.size - 32));
    file.seek(32);
    file.read(rest.data(), rest.size());
    stream.insert(stream.end(), rest.begin(), rest.end());
  }
  return stream;
}

bool writeStreamSeeds(const PackageWriter& writer, const std::filesystem::path& output) {
  // Control bytes: format flags (1 alpha, 2 16-bit, 4 Full, 8 password),
  // width - 1, rows per step - 1, entry count.
  const uint8_t entries = static_cast<uint8_t>(writer.entryCount());
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> controls = {
      {"rgb8-plain", {0x00, 19, 3, entries}},
      {"rgba16-full", {0x07, 4, 0, entries}},
      {"rgb8-one-pixel-wide-password", {0x0C, 0, 6, entries}},
  };
  const std::vector<uint8_t> stream = plainStream(writer);
  for (const auto& [name, control] : controls) {
    std::vector<uint8_t> seed = control;
    seed.insert(seed.end(), stream.begin(), stream.end());
    std::ofstream out(output / (std::string(name) + ".bin"), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    if (!out) return false;
  }
  return true;
}

bool writeSeed(const Seed& seed, const std::vector<std::u16string>& entries, size_t prefix,
               const std::u16string& scratch, const std::u16string& output) {
  Keystreams keys;
  platform::FixedClock clock({2011, 4, 14, 9, 5, 7, 123}, 4242);
  PackageWriter writer(keys, clock);
  if (!writer.createEntryTable(static_cast<int>(entries.size()))) return false;
  for (size_t i = 0; i < entries.size(); ++i) {
    writer.addEntry(static_cast<int>(prefix), static_cast<int>(i), entries[i]);
  }
  if (!writer.beginPackage(seed.width, seed.height, 0, 0, seed.alpha, seed.sixteenBit, seed.full,
                           seed.password, scratch, u"seed")) {
    return false;
  }
  while (writer.pieceIndex() < writer.pieceCount()) {
    const WriteResult result = writer.writeRows(8);
    if (result != WriteResult::RowsWritten && result != WriteResult::PieceFinished) return false;
  }
  const std::vector<std::u16string>& pieces = writer.finishedPieces();
  const size_t keep = seed.lastPiece == 0 ? pieces.size() : static_cast<size_t>(seed.lastPiece);
  if (pieces.empty() || (seed.lastPiece == 0 && pieces.size() != 1)) return false;
  std::error_code error;
  std::filesystem::copy_file(std::filesystem::path(pieces[keep - 1]),
                             std::filesystem::path(output) / "package_png" /
                                 (std::string(seed.name) + ".png"),
                             std::filesystem::copy_options::overwrite_existing, error);
  for (const std::u16string& piece : pieces) platform::removeFile(piece);
  if (error) return false;
  return seed.lastPiece != 0 || std::string(seed.name) != "rgb8-plain" ||
         writeStreamSeeds(writer, std::filesystem::path(output) / "package_stream");
}

// ---- package_png in other forms -------------------------------------------

// The rows of an 8 or 16-bit RGB or RGBA png, as stored.
struct Image {
  png_uint_32 width = 0, height = 0;
  int bitDepth = 0, colorType = 0;
  std::vector<uint8_t> rows;
  size_t rowBytes = 0;
};

bool readImage(FILE* f, Image& image) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  image.width = png_get_image_width(png, info);
  image.height = png_get_image_height(png, info);
  image.bitDepth = png_get_bit_depth(png, info);
  image.colorType = png_get_color_type(png, info);
  image.rowBytes = png_get_rowbytes(png, info);
  image.rows.resize(image.rowBytes * image.height);
  for (png_uint_32 y = 0; y < image.height; ++y) {
    png_read_row(png, image.rows.data() + y * image.rowBytes, nullptr);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// `image` written again: as a palette of its colours (alpha in tRNS) when
// `palette`, interlaced when `interlaced`, every pixel value kept.
bool writeImage(FILE* f, const Image& image, bool palette, bool interlaced) {
  std::vector<png_color> colours;
  std::vector<png_byte> alphas;
  std::vector<uint8_t> rows = image.rows;
  size_t rowBytes = image.rowBytes;
  const bool alpha = image.colorType == PNG_COLOR_TYPE_RGB_ALPHA;
  if (palette) {
    const size_t channels = alpha ? 4 : 3;
    std::vector<uint32_t> seen;
    rowBytes = image.width;
    rows.assign(rowBytes * image.height, 0);
    for (size_t p = 0; p < size_t{image.width} * image.height; ++p) {
      const uint8_t* px = image.rows.data() + p * channels;
      const uint32_t c = uint32_t{px[0]} << 24 | uint32_t{px[1]} << 16 | uint32_t{px[2]} << 8 |
                         (alpha ? px[3] : 0xFFu);
      size_t k = 0;
      while (k < seen.size() && seen[k] != c) ++k;
      if (k == seen.size()) {
        if (k == 256) return false;
        seen.push_back(c);
        colours.push_back(png_color{px[0], px[1], px[2]});
        alphas.push_back(static_cast<png_byte>(c));
      }
      rows[p] = static_cast<uint8_t>(k);
    }
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, image.width, image.height, palette ? 8 : image.bitDepth,
               palette ? PNG_COLOR_TYPE_PALETTE : image.colorType,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (palette) {
    png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
    if (alpha) png_set_tRNS(png, info, alphas.data(), static_cast<int>(alphas.size()), nullptr);
  }
  png_write_info(png, info);
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < image.height; ++y) png_write_row(png, rows.data() + y * rowBytes);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

bool writeFormSeed(const std::filesystem::path& folder, const char* from, const char* to,
                   bool palette, bool interlaced) {
  Image image;
  FILE* in = std::fopen((folder / (std::string(from) + ".png")).string().c_str(), "rb");
  if (!in) return false;
  const bool read = readImage(in, image);
  std::fclose(in);
  FILE* out = std::fopen((folder / (std::string(to) + ".png")).string().c_str(), "wb");
  if (!out) return false;
  const bool written = read && writeImage(out, image, palette, interlaced);
  return std::fclose(out) == 0 && written;
}

bool writeFormSeeds(const std::filesystem::path& folder) {
  return writeFormSeed(folder, "rgb8-piece-1-of-many", "palette-of-rgb8-piece-1-of-many", true,
                       false) &&
         writeFormSeed(folder, "rgba8-full", "palette-trns-of-rgba8-full", true, false) &&
         writeFormSeed(folder, "rgba8-full", "interlaced-palette-trns-of-rgba8-full", true, true) &&
         writeFormSeed(folder, "rgb8-plain", "interlaced-rgb8-plain", false, true) &&
         writeFormSeed(folder, "rgba16-full-password", "interlaced-rgba16-full-password", false,
                       true);
}

// ---- roundtrip --------------------------------------------------------------

// Name characters by their place in the round-trip alphabet: a-z are 0-25,
// 0-9 are 26-35, then - _ space . at 36-39.
constexpr uint8_t kE = 60, kSharpS = 61, kZhe = 63, kNichi = 64, kHon = 65, kAlpha = 69,
                  kCombiningAcute = 70, kGrin = 71;

std::vector<uint8_t> name(std::initializer_list<uint8_t> characters) {
  std::vector<uint8_t> out{static_cast<uint8_t>(characters.size() - 1)};
  out.insert(out.end(), characters);
  return out;
}
std::vector<uint8_t> name(const char* ascii) {
  std::vector<uint8_t> out{static_cast<uint8_t>(std::strlen(ascii) - 1)};
  for (const char* c = ascii; *c; ++c) {
    if (*c >= 'a' && *c <= 'z') out.push_back(static_cast<uint8_t>(*c - 'a'));
    else if (*c >= '0' && *c <= '9') out.push_back(static_cast<uint8_t>(26 + *c - '0'));
    else if (*c == '-') out.push_back(36);
    else if (*c == '_') out.push_back(37);
    else if (*c == ' ') out.push_back(38);
    else out.push_back(39);  // '.'
  }
  return out;
}

// The part of a case before its entries: format, memory levels, width,
// height, password (control byte and units), png name, ticks, stamp and
// rotation.
struct RoundTripHead {
  uint8_t format, levels, width, height, password;
  std::vector<uint16_t> passwordUnits;
  std::vector<uint8_t> pngName;  // empty: the id
  uint8_t rotation;
};

constexpr uint8_t kFile = 0, kFolder = 2, kEnd = 3, kNotDropped = 0x40;
constexpr uint8_t kSize0 = 0, kSize1 = 1, kSize31 = 3, kSize32 = 4, kSize33 = 5, kSize64 = 8,
                  kSize65 = 9;

std::vector<uint8_t> roundTripCase(const RoundTripHead& head,
                                   std::initializer_list<std::vector<uint8_t>> entries) {
  std::vector<uint8_t> out{head.format, head.levels, head.width, head.height, head.password};
  for (const uint16_t unit : head.passwordUnits) {
    out.push_back(static_cast<uint8_t>(unit >> 8));
    out.push_back(static_cast<uint8_t>(unit));
  }
  out.push_back(static_cast<uint8_t>(head.pngName.empty() ? 0 : head.pngName.size() - 1));
  if (!head.pngName.empty()) out.insert(out.end(), head.pngName.begin() + 1, head.pngName.end());
  // Ticks 4242, stamp 2011-04-14 09:05:07.123.
  const std::vector<uint8_t> clock = {0, 0, 0x10, 0x92, 110, 3, 13, 9, 5, 7, 0, 123};
  out.insert(out.end(), clock.begin(), clock.end());
  out.push_back(head.rotation);
  for (const std::vector<uint8_t>& e : entries) out.insert(out.end(), e.begin(), e.end());
  return out;
}

// An entry: op, name, then for a file size and content bytes, then a time.
std::vector<uint8_t> entry(uint8_t op, const std::vector<uint8_t>& entryName,
                           std::initializer_list<uint8_t> rest) {
  std::vector<uint8_t> out{op};
  out.insert(out.end(), entryName.begin(), entryName.end());
  out.insert(out.end(), rest);
  return out;
}

bool writeRoundTripSeeds(const std::filesystem::path& output) {
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> seeds = {
      // A folder with files around 32 bytes, a subfolder with a non-ASCII
      // name, an empty folder, a file beside them and one left undropped.
      {"square-rgba16-tree",
       roundTripCase({0x03, 0x44, 0, 0, 0x00, {}, {}, 0},
                     {entry(kFolder, name("docs"), {0x12, 0x34}),
                      entry(kFile, name("empty"), {kSize0, 7, 0x10, 0x00}),
                      entry(kFile, name("exact32"), {kSize32, 8, 0x10, 0x01}),
                      entry(kFile, name("over33.bin"), {kSize33, 9, 0x10, 0x02}),
                      entry(kFolder, name({kNichi, kHon}), {0x20, 0x00}),
                      entry(kFile, name({kZhe, 26, 39, 19}), {kSize31, 0, 0x20, 0x01}),
                      entry(kEnd, {}, {}), entry(kEnd, {}, {}),
                      entry(kFolder, name("void"), {0x30, 0x00}), entry(kEnd, {}, {}),
                      entry(kFile, name("top file"), {116, 1, 0x40, 0x00}),
                      entry(kFile | kNotDropped, name("left"), {kSize1, 5, 0x40, 0x01})})},
      // Full encryption and a password with a character outside the BMP,
      // a fixed size that takes several pngs, a row at a time.
      {"fixed-size-rgb8-full-password",
       roundTripCase({0x44, 0x00, 11, 6, 0x05, {0x0070, 0x00e4, 0xd83d, 0xde00},
                      name({kAlpha, 37, 15}), 0},
                     {entry(kFile, name("a"), {kSize31, 2, 0x00, 0x10}),
                      entry(kFile, name("b"), {kSize33, 3, 0x00, 0x20}),
                      entry(kFolder, name({kE, kCombiningAcute, 23}), {0x00, 0x30}),
                      entry(kFile, name("c64"), {kSize64, 4, 0x00, 0x40}),
                      entry(kFile, name("c65"), {kSize65, 1, 0x00, 0x50})})},
      // The empty password, which is no password, and a 1 KiB file.
      {"near-square-rgb16-empty-password",
       roundTripCase({0x12, 0x23, 0, 0, 0x01, {}, name({kSharpS, kGrin}), 0},
                     {entry(kFile, name("kilo.bin"), {240, 77, 0x55, 0x55}),
                      entry(kFile, name(".hidden"), {kSize33, 78, 0x55, 0x56})})},
      // One pixel wide; the first restore gets a wrong password, the pngs
      // reach the scanner from the second on, whole pngs per step.
      {"fixed-width-one-wide-wrong-password-first",
       roundTripCase({0x25, 0x88, 0, 0, 0x13, {0x0041, 0x0000}, name("w"), 1},
                     {entry(kFolder, name("x"), {0x01, 0x00}),
                      entry(kFolder, name("y"), {0x01, 0x01}),
                      entry(kFile, name("z"), {60, 9, 0x01, 0x02})})},
      // One row high and several KiB; the first restore declines to give
      // the password.
      {"fixed-height-one-high-declined-first",
       roundTripCase({0x33, 0x17, 0, 0, 0x33, {0x0031, 0x0032}, {}, 0},
                     {entry(kFile, name("big"), {242, 200, 0x7f, 0xff}),
                      entry(kFile, name("small"), {kSize1, 201, 0x7f, 0xfe})})},
  };
  for (const auto& [seedName, bytes] : seeds) {
    std::ofstream out(output / (std::string(seedName) + ".bin"),
                      std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  return true;
}

}  // namespace

// png_inflate: plain pngs (no package inside) of every shape the writer
// makes, standard and auto (with and without restart points), 8 and 16 bit,
// with and without alpha; their rows mix noise (stored blocks, every row
// filter under standard) with smooth runs (deflated blocks), and auto uses
// short blocks so that a small png holds several.
bool writePngInflateSeeds(const std::filesystem::path& folder) {
  struct Shape {
    uint32_t width, height;
  };
  bool ok = true;
  // 0: standard; 1: auto; 2: auto with a restart point every other block,
  // so that the reader's segments have marks to start at.
  for (const int encodingKind : {0, 1, 2}) {
    const bool autoCompression = encodingKind > 0;
    for (const int bitDepth : {8, 16}) {
      for (const bool alpha : {false, true}) {
        for (const Shape shape : {Shape{12, 9}, Shape{1, 40}, Shape{40, 2}}) {
          const size_t rowBytes =
              size_t{shape.width} * (alpha ? 4u : 3u) * static_cast<size_t>(bitDepth / 8);
          std::vector<uint8_t> rows(rowBytes * shape.height);
          uint32_t x = 0x2545F491u + shape.width * 7u + shape.height;
          for (size_t i = 0; i < rows.size(); ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            rows[i] = (i / 97) % 2 ? static_cast<uint8_t>(x) : static_cast<uint8_t>(i / 5);
          }
          char name[96];
          std::snprintf(name, sizeof name, "%s-%s%d-%ux%u.png",
                        encodingKind == 2 ? "auto-restarts" : autoCompression ? "auto" : "standard",
                        alpha ? "rgba" : "rgb", bitDepth, shape.width, shape.height);
          platform::File file = platform::File::createAlways((folder / name).u16string());
          pixcrate::PngWriteSink sink{&file, false};
          pixcrate::PngEncoding encoding;
          if (autoCompression) encoding = {pixcrate::PngCompression::Auto, 1, 64};
          if (encodingKind == 2) encoding.restartBlocks = 2;
          pixcrate::PngWriterPtr writer(pixcrate::pngCreateWriter(&sink, encoding));
          bool written = file && writer &&
                         pixcrate::pngWriteHeader(writer.get(), shape.width, shape.height, bitDepth,
                                                  alpha);
          for (uint32_t y = 0; written && y < shape.height; ++y) {
            written = pixcrate::pngWriteRows(writer.get(), rows.data() + y * rowBytes, 1, rowBytes);
          }
          written = written && pixcrate::pngWriteEnd(writer.get());
          if (!written) {
            std::fprintf(stderr, "make_fuzz_corpus: %s failed\n", name);
            ok = false;
          }
        }
      }
    }
  }
  return ok;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_corpus OUTPUT_FOLDER\n");
    return 2;
  }
  const std::u16string output = platform::fromUtf8(argv[1]);
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(output) / "package_png", error);
  std::filesystem::create_directories(std::filesystem::path(output) / "package_stream", error);
  std::filesystem::create_directories(std::filesystem::path(output) / "roundtrip", error);
  std::filesystem::create_directories(std::filesystem::path(output) / "png_inflate", error);
  const std::filesystem::path scratch =
      std::filesystem::temp_directory_path() / "pixcrate-fuzz-corpus";
  std::filesystem::remove_all(scratch, error);
  std::filesystem::create_directories(scratch / "source");
  const std::u16string source = (scratch / "source").u16string();
  const std::vector<std::u16string> entries = makeSource(source);
  const size_t prefix = source.size() + 1;

  const std::vector<Seed> seeds = {
      {"rgb8-plain", 20, 16, false, false, false, std::nullopt, 0},
      {"rgba8-full", 16, 14, true, false, true, std::nullopt, 0},
      {"rgb16-password", 12, 12, false, true, false, u"pw", 0},
      {"rgba16-full-password", 11, 11, true, true, true, u"p\u00e4ss", 0},
      {"rgb8-one-pixel-wide", 1, 300, false, false, true, std::nullopt, 0},
      {"rgb8-piece-2-of-many", 6, 6, false, false, false, std::nullopt, 2},
      // 256 pixels: few enough colours for a palette (writeFormSeeds); the
      // first of several pieces.
      {"rgb8-piece-1-of-many", 16, 16, false, false, false, std::nullopt, 1},
  };
  int failures = 0;
  for (const Seed& seed : seeds) {
    if (!writeSeed(seed, entries, prefix, scratch.u16string(), output)) {
      std::fprintf(stderr, "make_fuzz_corpus: %s failed\n", seed.name);
      ++failures;
    }
  }
  std::filesystem::remove_all(scratch, error);
  if (!writeFormSeeds(std::filesystem::path(output) / "package_png")) {
    std::fprintf(stderr, "make_fuzz_corpus: the package_png seeds in other forms failed\n");
    ++failures;
  }
  if (!writeRoundTripSeeds(std::filesystem::path(output) / "roundtrip")) {
    std::fprintf(stderr, "make_fuzz_corpus: the roundtrip seeds failed\n");
    ++failures;
  }
  if (!writePngInflateSeeds(std::filesystem::path(output) / "png_inflate")) ++failures;
  return failures == 0 ? 0 : 1;
}
