#include "recovery_harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <vector>

#include "engine/package/package_scanner.h"
#include "engine/png/png_read.h"
#include "engine/png/png_write.h"
#include "jobs/pack_job.h"
#include "jobs/read_job.h"
#include "platform/platform.h"

namespace pixcrate::fuzz {

namespace {

namespace fs = std::filesystem;

class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
  bool done() const { return at_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

class QuietHost : public JobHost {
 public:
  std::optional<std::u16string> askPassword(const std::u16string&) override { return password; }
  void showMessage(const JobMessage& message) override {
    if (message.kind == MessageKind::Error) ++errors;
    // PIXCRATE_FUZZ_VERBOSE=1 shows what the jobs said, for a finding.
    if (std::getenv("PIXCRATE_FUZZ_VERBOSE")) {
      std::fprintf(stderr, "%s\n", platform::toUtf8(message.text).c_str());
    }
  }
  std::optional<std::u16string> password;
  int errors = 0;
};

std::vector<uint8_t> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::map<std::string, std::vector<uint8_t>> treeOf(const fs::path& root) {
  std::map<std::string, std::vector<uint8_t>> tree;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    tree[rel] = it->is_directory() ? std::vector<uint8_t>{'/'} : readFile(it->path());
  }
  return tree;
}

// The png at `path` written again, valid, with one pixel byte changed.
bool rewriteWithOtherPixels(const std::u16string& path, uint8_t where) {
  platform::File in = platform::File::openRead(path);
  if (!in) return false;
  uint8_t signature[8];
  if (in.read(signature, 8) != 8 || !pngIsSignature(signature)) return false;
  PngReaderPtr reader(pngCreateReader(&in, 8));
  PngImageHeader ihdr;
  if (!reader || !pngReadHeader(reader.get(), ihdr)) return false;
  std::vector<uint8_t> rows(ihdr.rowBytes * ihdr.height);
  if (!pngReadRows(reader.get(), rows.data(), ihdr.height, ihdr.rowBytes)) return false;
  reader.reset();
  in.close();
  rows[rows.size() * where / 256] ^= 0x01;
  const std::u16string temp = path + u".new";
  platform::File out = platform::File::createAlways(temp);
  PngWriteSink sink{&out, false};
  PngWriterPtr writer(pngCreateWriter(&sink));
  const bool ok = writer &&
                  pngWriteHeader(writer.get(), ihdr.width, ihdr.height, ihdr.bitDepth,
                                 ihdr.colorType == 6) &&
                  pngWriteRows(writer.get(), rows.data(), ihdr.height, ihdr.rowBytes) &&
                  pngWriteEnd(writer.get()) && !sink.writeFailed;
  writer.reset();
  out.close();
  return ok && platform::moveFile(temp, path, true);
}

// The piece number a png claims, when it reads as a piece of the package
// of `id` and `pieceCount` pieces; 0 otherwise.
int claimedPieceNumber(const std::u16string& path, const std::u16string& id, size_t pieceCount) {
  Keystreams keys;
  PackageScanner scanner(keys);
  scanner.scanDroppedPngs({path});
  const PieceInfo& piece = scanner.pieceTable().front();
  if (!piece.isPiece || formatPackageId(piece.idBytes) != id ||
      static_cast<size_t>(piece.pieceCount) != pieceCount) {
    return 0;
  }
  return piece.pieceNumber;
}

}  // namespace

std::string runRecoveryCase(const uint8_t* data, size_t size, const std::u16string& workDir) {
  Bytes bytes(data, size);
  const fs::path work(workDir);
  const fs::path input = work / "in";
  fs::create_directories(input);

  const uint8_t format = bytes.next();
  PackOptions options;
  options.alpha = format & 1;
  options.sixteenBit = format & 2;
  options.fullEncryption = format & 4;
  if (format & 8) options.password = u"fuzz";
  options.shapeMode = ShapeMode::FixedSize;
  options.width = 4 + bytes.next() % 24;
  options.height = 4 + bytes.next() % 24;
  options.recoveryCount = 1 + bytes.next() % 4;
  options.pngEncoding.compression = PngCompression::Auto;
  options.pngEncoding.threads = 1;
  options.outputParent = (work / "out").u16string();
  const int files = 1 + bytes.next() % 3;
  for (int f = 0; f < files; ++f) {
    std::vector<uint8_t> content(static_cast<size_t>(bytes.next()) * 37);
    const uint8_t pattern = bytes.next();
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(pattern * i + i / 5);
    const char name[] = {'f', static_cast<char>('0' + f), '\0'};
    writeFile(input / name, content);
  }

  platform::LocalTime stamp;
  stamp.year = 2025;
  stamp.month = 1;
  stamp.day = 2;
  platform::FixedClock clock(stamp, 3);
  QuietHost packHost;
  PackJob pack(clock);
  const PackOutcome packed = pack.run({input.u16string()}, options, packHost);
  if (!packed.encode.completed) return {};  // a size below the header: refused, as it should be
  if (!packed.recovery.written) return "the recovery pngs were not written";

  std::vector<std::u16string> pngs = packed.encode.pieces;
  const size_t pieceCount = pngs.size();
  pngs.insert(pngs.end(), packed.recovery.pngs.begin(), packed.recovery.pngs.end());
  std::set<size_t> lost;
  while (!bytes.done()) {
    const size_t which = bytes.next() % pngs.size();
    const uint8_t action = bytes.next() & 3;
    const uint8_t where = bytes.next();
    const fs::path path(pngs[which]);
    if (!fs::exists(path)) continue;
    std::vector<uint8_t> file = readFile(path);
    if (file.empty() && action != 0) continue;
    switch (action) {
      case 0: fs::remove(path); lost.insert(which); break;
      case 1:
        file.resize(file.size() * where / 256);
        writeFile(path, file);
        lost.insert(which);
        break;
      case 2:
        file[file.size() * where / 256] ^= 0x80;
        writeFile(path, file);
        lost.insert(which);
        break;
      case 3:
        if (rewriteWithOtherPixels(pngs[which], where)) lost.insert(which);
        break;
    }
  }

  // A damaged piece that now claims another piece's number (its header was
  // hit) costs that piece's group a png too when the group has no recovery
  // png: nothing there tells it from the real one. A group with one tells
  // them apart by the recorded hashes.
  std::set<size_t> claimed;
  for (size_t which : lost) {
    if (which >= pieceCount || !fs::exists(fs::path(pngs[which]))) continue;
    const int number = claimedPieceNumber(pngs[which], packed.packageId, pieceCount);
    if (number > 0 && static_cast<size_t>(number) != which + 1) {
      claimed.insert(static_cast<size_t>(number) - 1);
    }
  }

  // Which groups can be rebuilt, by the format's arithmetic.
  bool mustRestore = true;
  // A group without a recovery png keeps no hash of its pieces either: a
  // piece of it re-encoded with other pixels reads as it always did, with
  // nothing to tell it from the one packed.
  bool unprotectedDamage = false;
  for (const RecoveryGroup& group : packed.recovery.groups) {
    int lostPieces = 0;
    int lostAll = 0;
    for (int j = 0; j < group.dataCount; ++j) {
      const size_t piece = static_cast<size_t>(group.firstPiece - 1 + j);
      if (lost.count(piece) || (group.parityCount == 0 && claimed.count(piece))) ++lostPieces;
    }
    if (lostPieces > 0 && group.parityCount == 0) unprotectedDamage = true;
    for (int i = 0; i < group.parityCount; ++i) {
      if (lost.count(pieceCount + static_cast<size_t>(group.firstRecovery - 1 + i))) ++lostAll;
    }
    lostAll += lostPieces;
    if (lostPieces > 0 && lostAll > group.parityCount) mustRestore = false;
  }

  // With every recovery png lost the reader knows nothing of them and reads
  // the pieces as any reader would: a piece damaged where a restore does
  // not look (the zero tail) then restores, as it always did.
  size_t recoveryLost = 0;
  for (size_t k = pieceCount; k < pngs.size(); ++k) recoveryLost += lost.count(k);
  if (!mustRestore && recoveryLost == pngs.size() - pieceCount) return {};

  std::vector<std::u16string> given;
  for (const std::u16string& png : pngs) {
    if (fs::exists(fs::path(png))) given.push_back(png);
  }
  // With its checks png too, when the input says so.
  const bool withChecks = (format & 16) != 0 && packed.checks.written;
  if (withChecks) given.push_back(packed.checks.path);
  const fs::path destination = work / "restored";
  QuietHost host;
  host.password = options.password;
  ReadJob read;
  const ScanFacts facts = read.scan(given, destination.u16string());
  const RestoreOutcome outcome = read.restore(4, host);
  const fs::path restored = destination / fs::path(packed.packageId);
  if (mustRestore) {
    // A piece re-encoded with other header bytes can read as a package of
    // another id, which a restore treats as any other package; this
    // package must be among those restored.
    if (std::find(outcome.restoredPackages.begin(), outcome.restoredPackages.end(),
                  packed.packageId) == outcome.restoredPackages.end()) {
      return "a package within its guarantee was not restored";
    }
    if (treeOf(restored / "in") != treeOf(input)) return "the restored tree differs";
  } else {
    const bool restoredIt = std::find(outcome.restoredPackages.begin(),
                                      outcome.restoredPackages.end(),
                                      packed.packageId) != outcome.restoredPackages.end();
    if (withChecks && fs::exists(restored)) {
      // Read against its checks, whatever was restored is what was packed,
      // under its own name, and nothing half-written is left.
      const auto packedTree = treeOf(input);
      for (const auto& [name, content] : treeOf(restored / "in")) {
        const auto original = packedTree.find(name);
        if (original == packedTree.end()) {
          return "a checked restore beyond the guarantee left " + name + ", which was never packed";
        }
        if (original->second != content) {
          return "a checked restore beyond the guarantee restored " + name + " changed";
        }
      }
      if (!restoredIt && host.errors == 0) return "a checked restore left files out in silence";
      return {};
    }
    if (restoredIt || fs::exists(restored)) {
      // Damage that the read never reaches (a png cut after its pixels, a
      // flipped bit in a checksum after them) leaves that png whole in
      // content, and its hash says so: the package may then restore, but
      // only exactly as it was packed.
      if (!restoredIt) return "a package beyond its guarantee left files without restoring";
      if (!unprotectedDamage && treeOf(restored / "in") != treeOf(input)) {
        return "a package beyond its guarantee restored something else than its input";
      }
      return {};
    }
    // A package none of whose pngs is recognisable any more is not known
    // to the reader, so there is nothing to report.
    if (host.errors == 0 && !facts.packages.empty()) {
      return "a package beyond repair was not reported";
    }
  }
  return {};
}

}  // namespace pixcrate::fuzz
