// Writes the seed corpora of the package reader fuzz targets: for
// package_png, small package pngs in every format the writer makes, each a
// complete single-piece package (plus one piece of a larger package, for
// the scanner alone); for package_stream, the same entries in clear behind
// a few choices of control bytes.
// The fixed clock keeps package ids and seeds stable; the entries' times
// come from the scratch files (birth times cannot be set on every system),
// so the bytes differ from run to run.
//
// usage: make_fuzz_corpus OUTPUT_FOLDER   (fills OUTPUT_FOLDER/package_png
//                                          and OUTPUT_FOLDER/package_stream)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "engine/package_writer.h"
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_corpus OUTPUT_FOLDER\n");
    return 2;
  }
  const std::u16string output = platform::fromUtf8(argv[1]);
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(output) / "package_png", error);
  std::filesystem::create_directories(std::filesystem::path(output) / "package_stream", error);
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
  };
  int failures = 0;
  for (const Seed& seed : seeds) {
    if (!writeSeed(seed, entries, prefix, scratch.u16string(), output)) {
      std::fprintf(stderr, "make_fuzz_corpus: %s failed\n", seed.name);
      ++failures;
    }
  }
  std::filesystem::remove_all(scratch, error);
  return failures == 0 ? 0 : 1;
}
