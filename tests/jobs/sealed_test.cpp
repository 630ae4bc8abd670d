// Sealed packages through the jobs: round trips, wrong passwords, every
// kind of damage to the pngs, what the pngs reveal, and how a reader of the
// original format alone sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/package/extractor.h"
#include "engine/sealed/unsealing_extractor.h"
#include "engine/package/package_scanner.h"
#include "engine/png_test_io.h"
#include "engine/sealed/sealed_format.h"
#include "jobs/job_test_util.h"
#include "jobs/pack_fixture.h"
#include "jobs/password_text.h"
#include "jobs/plan.h"
#include "jobs/read_job.h"
#include "jobs/restore_job.h"
#include "platform/platform.h"

namespace pixcrate {
namespace {

namespace fs = std::filesystem;
using testing::decodePng;
using testing::DecodedPng;
using testing::encodePng;
using testing::packWithJobs;
using testing::patternBytes;
using testing::readBytes;
using testing::RecordingHost;
using testing::TempDir;
using testing::treeOf;
using testing::u16;
using testing::utf16le;
using testing::writeBytes;
using testing::writeText;

const platform::LocalTime kStamp{2026, 3, 14, 15, 9, 26, 535};
const platform::LocalTime kOtherStamp{2026, 3, 14, 15, 9, 27, 1};
const std::u16string kPassword = u"correct horse";


// A tree with a folder, Unicode names, an empty file, a file of under 32
// bytes and files spanning several chunks.
fs::path makeTree(const TempDir& dir, uint32_t salt = 1) {
  const fs::path root = dir / "data";
  writeText(root / "small.txt", "short");
  writeBytes(root / "empty.bin", {});
  writeBytes(root / u8"r\u00e9sum\u00e9 \u65e5\u672c.bin", patternBytes(3000, salt));
  writeBytes(root / "sub" / "big.bin", patternBytes(9000, salt + 1));
  writeBytes(root / "sub" / "deeper" / "exact32.bin", patternBytes(32, salt + 2));
  return root;
}

// Both layouts a reader opens: the runs pxc writes (here of 4 chunks of
// 1 KiB, so that even small packages have several) and the one stream of
// the first version.
const uint16_t kVersions[] = {kSealVersionRuns, kSealVersionOneStream};

PackOptions sealedOptions(const TempDir& dir, std::optional<std::u16string> password = kPassword,
                          uint16_t version = kSealVersion) {
  PackOptions o;
  o.seal = true;
  o.password = std::move(password);
  o.sealParams = fastestSealParams();
  o.sealParams.version = version;
  o.outputParent = u16(dir / "pngs");
  o.shapeMode = ShapeMode::FixedSize;
  o.width = 40;
  o.height = 30;
  o.alpha = false;
  o.sixteenBit = false;
  return o;
}

struct ReadResult {
  RestoreOutcome outcome;
  std::vector<JobMessage> messages;
  std::vector<std::u16string> asked;
};

enum class Mode { Restore, Verify };

ReadResult readPackage(const std::vector<std::u16string>& pngs, const fs::path& destination,
                       std::optional<std::u16string> password, Mode mode = Mode::Restore,
                       int memoryLevel = 4) {
  RecordingHost host;
  host.password = std::move(password);
  ReadJob job;
  job.scan(pngs, u16(destination));
  ReadResult result;
  result.outcome = mode == Mode::Restore ? job.restore(memoryLevel, host)
                                         : job.verify(memoryLevel, host);
  result.messages = host.messages;
  result.asked = host.askedIds;
  return result;
}

TEST(SealedPackage, RefusedWithoutAPassword) {
  TempDir dir;
  const fs::path root = makeTree(dir);
  for (const std::optional<std::u16string>& password :
       {std::optional<std::u16string>(), std::optional<std::u16string>(u"")}) {
    const testing::Packed packed = packWithJobs({root}, sealedOptions(dir, password), kStamp);
    EXPECT_TRUE(packed.pieces.empty());
  }
  EXPECT_FALSE(fs::exists(dir / "pngs"));
  EXPECT_EQ(planResultText(PlanResult::SealNeedsPassword),
            u"A sealed package needs a password. Nothing was packed.");
}

struct RoundTripCase {
  const char* label;
  ShapeMode shape;
  int width;
  int height;
  bool alpha;
  bool sixteenBit;
  std::u16string password;
  bool defaultCosts;  // the costs pxc writes, not the fastest
  int memoryLevel;
};

TEST(SealedPackage, RoundTripsOverTheOptions) {
  const RoundTripCase cases[] = {
      {"square 16-bit alpha, one png", ShapeMode::Square, 0, 0, true, true, kPassword, true, 4},
      {"fixed 8-bit rgb, many pngs", ShapeMode::FixedSize, 40, 30, false, false, kPassword, false,
       4},
      {"fixed 16-bit rgb, many pngs, row by row", ShapeMode::FixedSize, 24, 20, false, true,
       u"p\u00e4ss w\u00f6rd \u5bc6\u7801 \U0001F511", false, 0},
      {"fixed width 8-bit alpha", ShapeMode::FixedWidth, 50, 0, true, false, u"x", false, 3},
      {"near square 16-bit alpha, whole pngs", ShapeMode::NearSquare, 0, 0, true, true,
       u"\u00e9\u00e9\u00e9", false, kMemoryLevelMax},
      {"fixed height 8-bit alpha", ShapeMode::FixedHeight, 0, 17, true, false, kPassword, false,
       2},
  };
  for (const uint16_t version : kVersions) {
    for (const RoundTripCase& c : cases) {
      SCOPED_TRACE(std::string(c.label) + ", version " + std::to_string(version));
      TempDir dir;
      const fs::path root = makeTree(dir);
      PackOptions o = sealedOptions(dir, c.password, version);
      o.shapeMode = c.shape;
      if (c.width) o.width = c.width;
      if (c.height) o.height = c.height;
      o.alpha = c.alpha;
      o.sixteenBit = c.sixteenBit;
      if (c.defaultCosts) {
        o.sealParams = SealParams{};
        o.sealParams.version = version;
      }
      const testing::Packed packed = packWithJobs({root}, o, kStamp);
      ASSERT_FALSE(packed.pieces.empty());

      const ReadResult read = readPackage(packed.pieces, dir / "out", c.password, Mode::Restore,
                                          c.memoryLevel);
      EXPECT_EQ(read.outcome.restored, 1) << platform::toUtf8(read.messages.empty()
                                                                  ? u""
                                                                  : read.messages[0].text);
      EXPECT_EQ(read.outcome.failed, 0);
      EXPECT_EQ(read.asked.size(), 1u);
      EXPECT_EQ(treeOf(dir / "out" / packed.id / "data"), treeOf(root));

      EXPECT_EQ(
          readPackage(packed.pieces, dir / "check", c.password, Mode::Verify).outcome.restored, 1);
      EXPECT_FALSE(fs::exists(dir / "check" / packed.id));

      // A listing shows the sealed entries, not the carrying one.
      RecordingHost host;
      host.password = c.password;
      ReadJob job;
      const ScanFacts facts = job.scan(packed.pieces);
      ASSERT_EQ(facts.packages.size(), 1u);
      EXPECT_TRUE(facts.packages[0].sealed);
      EXPECT_TRUE(facts.packages[0].hasPassword);
      EXPECT_EQ(facts.packages[0].entryCount, 1);  // the count inside is hidden
      const ListOutcome listed = job.list(4, host);
      ASSERT_EQ(listed.packages.size(), 1u);
      EXPECT_EQ(listed.packages[0].result, ExtractResult::PackageDone);
      EXPECT_EQ(listed.packages[0].entries.size(), treeOf(root).size() + 1);  // "data\" too
    }
  }
}

TEST(SealedPackage, WrongOrMissingPasswordWritesNothing) {
  TempDir dir;
  const fs::path root = makeTree(dir);
  const testing::Packed packed = packWithJobs({root}, sealedOptions(dir), kStamp);
  ASSERT_FALSE(packed.pieces.empty());
  for (const std::optional<std::u16string>& password :
       {std::optional<std::u16string>(u"correct horsf"), std::optional<std::u16string>(u""),
        std::optional<std::u16string>(sealedPasswordMarker()), std::optional<std::u16string>()}) {
    for (const Mode mode : {Mode::Restore, Mode::Verify}) {
      const ReadResult read = readPackage(packed.pieces, dir / "out", password, mode);
      EXPECT_EQ(read.outcome.restored, 0);
      EXPECT_EQ(read.outcome.failed, 1);
      ASSERT_EQ(read.messages.size(), 1u);
      EXPECT_EQ(read.messages[0].code, MessageCode::WrongPassword);
      EXPECT_EQ(read.messages[0].text, u"Wrong password.\nThis process is canceled.");
      EXPECT_FALSE(fs::exists(dir / "out"));
    }
  }
}

// The pngs of a package as decoded stream bytes, to be changed and written
// back in the same shape.
struct Piece {
  std::u16string path;
  DecodedPng png;
};

std::vector<Piece> decodeAll(const std::vector<std::u16string>& paths) {
  std::vector<Piece> pieces;
  for (const std::u16string& path : paths) {
    pieces.push_back({path, decodePng(platform::toUtf8(path))});
    EXPECT_TRUE(pieces.back().png.ok);
  }
  return pieces;
}

void encodeBack(const Piece& piece) {
  ASSERT_TRUE(encodePng(platform::toUtf8(piece.path), piece.png.width, piece.png.height,
                        piece.png.bitDepth, piece.png.colorType == 6, piece.png.stream));
}

// Where a piece's stream bytes end: the last byte not zero (the zero tail
// of the last piece is not part of the stream).
size_t usedLength(const Piece& piece) {
  const std::vector<uint8_t>& s = piece.png.stream;
  size_t end = s.size();
  while (end > 0 && s[end - 1] == 0) --end;
  return end;
}

// Every file under the restored package folder is whole and right; no
// partial file is left under any name.
void expectOnlyWholeFiles(const fs::path& restored, const fs::path& root) {
  if (!fs::exists(restored)) return;
  const auto source = treeOf(root.parent_path());
  for (const auto& [name, bytes] : treeOf(restored)) {
    const auto found = source.find(name);
    ASSERT_NE(found, source.end()) << platform::toUtf8(name) << " was never packed";
    EXPECT_EQ(found->second, bytes) << platform::toUtf8(name) << " holds bytes never packed";
  }
}

class SealedDamage : public ::testing::TestWithParam<uint16_t> {
 protected:
  void SetUp() override {
    root_ = makeTree(dir_);
    packed_ = packWithJobs({root_}, sealedOptions(dir_, kPassword, GetParam()), kStamp);
    ASSERT_GE(packed_.pieces.size(), 4u);
    for (const std::u16string& path : packed_.pieces) originals_.push_back(readBytes(path));
  }
  void restoreOriginals() {
    for (size_t k = 0; k < originals_.size(); ++k) writeBytes(packed_.pieces[k], originals_[k]);
  }
  // Restores and checks, and verifies in place: reported as altered (or,
  // with `incomplete`, as incomplete), nothing but whole files restored.
  void expectAltered(const std::string& what, std::vector<std::u16string> pngs = {},
                     bool incomplete = false) {
    SCOPED_TRACE(what);
    if (pngs.empty()) pngs = packed_.pieces;
    const fs::path out = dir_ / ("out" + std::to_string(++runs_));
    for (const Mode mode : {Mode::Restore, Mode::Verify}) {
      const ReadResult read = readPackage(pngs, out, kPassword, mode);
      EXPECT_EQ(read.outcome.restored, 0);
      EXPECT_GE(read.outcome.failed, 1);
      ASSERT_FALSE(read.messages.empty());
      const JobMessage& m = read.messages[0];
      EXPECT_EQ(m.code, incomplete ? MessageCode::PackageIncomplete : MessageCode::PackageAltered)
          << platform::toUtf8(m.text);
      if (!incomplete && mode == Mode::Restore) {
        // The message says what was restored and what was not.
        EXPECT_TRUE(m.text.find(u"restored") != std::u16string::npos) << platform::toUtf8(m.text);
      }
    }
    expectOnlyWholeFiles(out / packed_.id, root_);
    restoreOriginals();
  }

  TempDir dir_;
  fs::path root_;
  testing::Packed packed_;
  std::vector<std::vector<uint8_t>> originals_;
  int runs_ = 0;
};

TEST_P(SealedDamage, EveryPngAlteredAtItsHeadInTheMiddleAndNearItsEnd) {
  const int header = headerLength(sealedPasswordMarker().size());
  for (size_t k = 0; k < packed_.pieces.size(); ++k) {
    const std::vector<Piece> pieces = decodeAll(packed_.pieces);
    const size_t used = usedLength(pieces[k]);
    const std::pair<const char*, size_t> spots[] = {
        {"head", static_cast<size_t>(header)},
        {"middle", (static_cast<size_t>(header) + used) / 2},
        {"end", used - 1},
    };
    for (const auto& [where, at] : spots) {
      Piece changed = pieces[k];
      changed.png.stream[at] ^= 0x20;
      encodeBack(changed);
      expectAltered("png " + std::to_string(k + 1) + " at its " + where);
    }
  }
}

TEST_P(SealedDamage, ReorderedDuplicatedAndForeignPngs) {
  const std::vector<Piece> pieces = decodeAll(packed_.pieces);
  const size_t header = static_cast<size_t>(headerLength(sealedPasswordMarker().size()));
  // Pieces 2 and 3 are full and of one shape: their streams swapped behind
  // their own headers reorder the sealed stream.
  {
    Piece second = pieces[1], third = pieces[2];
    std::swap_ranges(second.png.stream.begin() + header, second.png.stream.end(),
                     third.png.stream.begin() + header);
    encodeBack(second);
    encodeBack(third);
    expectAltered("pngs 2 and 3 reordered");
  }
  {
    Piece third = pieces[2];
    std::copy(pieces[1].png.stream.begin() + header, pieces[1].png.stream.end(),
              third.png.stream.begin() + header);
    encodeBack(third);
    expectAltered("png 2's stream in png 3 too");
  }
  // The same png given twice is no change: the first of a number wins.
  {
    std::vector<std::u16string> twice = packed_.pieces;
    twice.push_back(packed_.pieces[1]);
    const ReadResult read = readPackage(twice, dir_ / "twice", kPassword);
    EXPECT_EQ(read.outcome.restored, 1);
    EXPECT_EQ(treeOf(dir_ / "twice" / packed_.id / "data"), treeOf(root_));
  }
  // Another sealed package of the same files and password: its png 2's
  // stream under this package's header.
  {
    TempDir other;
    const fs::path otherRoot = makeTree(other);
    const testing::Packed foreign =
        packWithJobs({otherRoot}, sealedOptions(other, kPassword, GetParam()), kOtherStamp);
    ASSERT_EQ(foreign.pieces.size(), packed_.pieces.size());
    const std::vector<Piece> theirs = decodeAll(foreign.pieces);
    for (size_t k = 1; k < pieces.size(); ++k) {
      Piece mixed = pieces[k];
      std::copy(theirs[k].png.stream.begin() + header,
                theirs[k].png.stream.begin() + std::min(usedLength(theirs[k]), usedLength(mixed)),
                mixed.png.stream.begin() + header);
      encodeBack(mixed);
      expectAltered("png " + std::to_string(k + 1) + " from another sealed package");
    }
    // Its png given whole instead: it belongs to the other package, so
    // this one lacks a png.
    std::vector<std::u16string> swapped = packed_.pieces;
    swapped[1] = foreign.pieces[1];
    expectAltered("another package's png 2 given instead", swapped, true);
  }
}

TEST_P(SealedDamage, TruncatedAndMissingPngs) {
  // A png file cut short is no png a reader can take: the package lacks it.
  for (size_t k = 0; k < packed_.pieces.size(); ++k) {
    std::vector<uint8_t> cut = originals_[k];
    cut.resize(cut.size() / 2);
    writeBytes(packed_.pieces[k], cut);
    expectAltered("png " + std::to_string(k + 1) + " cut in half", {}, true);
  }
  // The last png shorter by rows: the sealed stream ends early.
  {
    const std::vector<Piece> pieces = decodeAll(packed_.pieces);
    Piece last = pieces.back();
    const size_t keep = ((usedLength(last) - 1) / last.png.rowBytes) * last.png.rowBytes;
    ASSERT_GT(keep, 0u);
    last.png.height = static_cast<uint32_t>(keep / last.png.rowBytes);
    last.png.stream.resize(keep);
    encodeBack(last);
    expectAltered("the last png's last rows cut");
  }
  std::vector<std::u16string> withoutLast = packed_.pieces;
  withoutLast.pop_back();
  expectAltered("the last png missing", withoutLast, true);
}

// Files restored before the damage stay, whole; the message names where it
// stopped.
TEST_P(SealedDamage, FilesBeforeTheDamageStayAndTheMessageSaysWhichDidNot) {
  std::vector<Piece> pieces = decodeAll(packed_.pieces);
  Piece& last = pieces.back();
  last.png.stream[usedLength(last) - 1] ^= 1;
  encodeBack(last);
  const ReadResult read = readPackage(packed_.pieces, dir_ / "out", kPassword);
  ASSERT_EQ(read.messages.size(), 1u);
  const JobMessage& m = read.messages[0];
  EXPECT_EQ(m.code, MessageCode::PackageAltered);
  EXPECT_GT(m.count, 0);
  EXPECT_EQ(m.total, static_cast<int64_t>(treeOf(root_).size() + 1));
  EXPECT_LT(m.count, m.total);
  EXPECT_NE(m.text.find(u"files and folders were restored before the damage"), std::u16string::npos)
      << platform::toUtf8(m.text);
  expectOnlyWholeFiles(dir_ / "out" / packed_.id, root_);
  EXPECT_TRUE(fs::exists(dir_ / "out" / packed_.id / "data"));
  restoreOriginals();
}

INSTANTIATE_TEST_SUITE_P(BothVersions, SealedDamage, ::testing::ValuesIn(kVersions),
                         [](const ::testing::TestParamInfo<uint16_t>& info) {
                           return "Version" + std::to_string(info.param);
                         });

// The sealed stream inside the pngs: its bytes from 32 on follow the
// carrying record in piece 1 and fill every later piece after its header,
// unscrambled, so a test can move whole runs about as an attacker would.
class SealedBytes {
 public:
  explicit SealedBytes(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {
    header_ = static_cast<size_t>(headerLength(sealedPasswordMarker().size()));
    const size_t record = kRecordFixedLength + 2 * std::u16string(kSealedEntryName).size();
    first_ = header_ + record;
  }
  uint8_t& at(size_t offset) {
    size_t k = 0;
    size_t local = offset - kFirstBytesLength + first_;
    while (local >= pieces_[k].png.stream.size()) {
      local -= pieces_[k].png.stream.size();
      ++k;
      local += header_;
    }
    return pieces_[k].png.stream[local];
  }
  void writeBack() {
    for (const Piece& piece : pieces_) encodeBack(piece);
  }

 private:
  std::vector<Piece> pieces_;
  size_t header_ = 0;
  size_t first_ = 0;
};

// The tests' runs: 4 chunks of 1 KiB, each with its tag, after a 24-byte
// stream header.
constexpr size_t kRunsChunkBytes = kSealMinChunkLength + kSealTagLength;
// `count` files file100.bin, file101.bin, ... under `root`, file k of
// baseLength + k * lengthStep pattern bytes seeded with k + salt.
void writeNumberedFiles(const fs::path& root, int count, size_t baseLength, size_t lengthStep,
                        uint32_t salt) {
  for (int k = 0; k < count; ++k) {
    writeBytes(root / ("file" + std::to_string(100 + k) + ".bin"),
               patternBytes(baseLength + lengthStep * static_cast<size_t>(k),
                            static_cast<uint32_t>(k) + salt));
  }
}

constexpr size_t kRunsRunBytes = kSealStreamHeaderLength + 4 * kRunsChunkBytes;
size_t runStartOf(size_t run) { return kSealHeaderLengthV2 + run * kRunsRunBytes; }

// Runs moved, doubled, taken from another package or cut at their ends:
// every one is refused, and nothing but whole files is restored.
TEST(SealedPackage, RunsMovedDoubledForeignOrCutAreRefused) {
  TempDir dir;
  const fs::path root = dir / "many";
  writeNumberedFiles(root, 12, 1500, 211, 3);
  PackOptions o = sealedOptions(dir, kPassword, kSealVersionRuns);
  o.width = 60;
  o.height = 50;
  ASSERT_EQ(o.sealParams.runChunks, 4u);
  const testing::Packed packed = packWithJobs({root}, o, kStamp);
  ASSERT_GE(packed.pieces.size(), 3u);
  PackOptions otherOptions = o;
  otherOptions.outputParent = u16(dir / "other");
  const testing::Packed other = packWithJobs({root}, otherOptions, kOtherStamp);
  ASSERT_EQ(other.pieces.size(), packed.pieces.size());
  std::vector<std::vector<uint8_t>> originals;
  for (const std::u16string& path : packed.pieces) originals.push_back(readBytes(path));

  const size_t chunkBytes = kRunsChunkBytes;
  struct Case {
    const char* label;
    // Changes the stream; `theirs` is the other package's, with the same
    // password and files.
    void (*change)(SealedBytes& ours, SealedBytes& theirs);
  };
  const Case cases[] = {
      {"runs 1 and 2 swapped",
       [](SealedBytes& ours, SealedBytes&) {
         for (size_t i = 0; i < kRunsRunBytes; ++i) {
           std::swap(ours.at(runStartOf(1) + i), ours.at(runStartOf(2) + i));
         }
       }},
      {"run 1 in place of run 2 too",
       [](SealedBytes& ours, SealedBytes&) {
         for (size_t i = 0; i < kRunsRunBytes; ++i) {
           ours.at(runStartOf(2) + i) = ours.at(runStartOf(1) + i);
         }
       }},
      {"run 2 from another package with the same password",
       [](SealedBytes& ours, SealedBytes& theirs) {
         for (size_t i = 0; i < kRunsRunBytes; ++i) {
           ours.at(runStartOf(2) + i) = theirs.at(runStartOf(2) + i);
         }
       }},
      {"run 2's stream header from another package",
       [](SealedBytes& ours, SealedBytes& theirs) {
         for (size_t i = 0; i < kSealStreamHeaderLength; ++i) {
           ours.at(runStartOf(2) + i) = theirs.at(runStartOf(2) + i);
         }
       }},
      {"two chunks of run 2 swapped",
       [](SealedBytes& ours, SealedBytes&) {
         const size_t a = runStartOf(2) + kSealStreamHeaderLength;
         for (size_t i = 0; i < kRunsChunkBytes; ++i) {
           std::swap(ours.at(a + i), ours.at(a + kRunsChunkBytes + i));
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SealedBytes ours(decodeAll(packed.pieces));
    SealedBytes theirs(decodeAll(other.pieces));
    c.change(ours, theirs);
    ours.writeBack();
    const fs::path out = dir / "out";
    for (const Mode mode : {Mode::Restore, Mode::Verify}) {
      const ReadResult read = readPackage(packed.pieces, out, kPassword, mode);
      EXPECT_EQ(read.outcome.restored, 0);
      ASSERT_EQ(read.messages.size(), 1u);
      const JobMessage& m = read.messages[0];
      EXPECT_EQ(m.code, MessageCode::PackageAltered) << platform::toUtf8(m.text);
      // Run 0 and 1 are whole: the files they complete were restored.
      EXPECT_GT(m.count, 0);
      EXPECT_LT(m.count, m.total);
    }
    expectOnlyWholeFiles(out / packed.id, root);
    fs::remove_all(out);
    for (size_t k = 0; k < originals.size(); ++k) writeBytes(packed.pieces[k], originals[k]);
  }

  // The last png cut by rows so that the stream ends exactly where a run
  // ends, and inside a run: the run tag of a run's last chunk is no final
  // tag, so neither reads as a whole stream.
  const std::vector<Piece> pieces = decodeAll(packed.pieces);
  const Piece& last = pieces.back();
  const size_t header = static_cast<size_t>(headerLength(sealedPasswordMarker().size()));
  size_t lastStart = kFirstBytesLength;  // sealed offset of the last piece's first payload byte
  lastStart += pieces[0].png.stream.size() - header -
               (kRecordFixedLength + 2 * std::u16string(kSealedEntryName).size());
  for (size_t k = 1; k + 1 < pieces.size(); ++k) lastStart += pieces[k].png.stream.size() - header;
  const size_t rowBytes = last.png.rowBytes;
  std::vector<std::pair<const char*, size_t>> cuts;  // stream bytes kept in the last png
  for (size_t run = 0;; ++run) {
    const size_t end = runStartOf(run + 1);
    if (end <= lastStart + rowBytes) continue;
    if (header + (end - lastStart) >= usedLength(last)) break;
    cuts.push_back({"at the end of a run", header + (end - lastStart)});
    cuts.push_back({"inside a run", header + (end - lastStart) - chunkBytes - 5});
    break;
  }
  ASSERT_FALSE(cuts.empty()) << "the last png holds no run's end";
  for (const auto& [what, keep] : cuts) {
    SCOPED_TRACE(what);
    Piece cut = last;
    // Whole rows, and the bytes after the cut within the last row zeroed,
    // so that the stream ends exactly there.
    const size_t rows = (keep + rowBytes - 1) / rowBytes;
    cut.png.height = static_cast<uint32_t>(rows);
    cut.png.stream.resize(rows * rowBytes);
    std::fill(cut.png.stream.begin() + static_cast<std::ptrdiff_t>(keep), cut.png.stream.end(), 0);
    encodeBack(cut);
    const fs::path out = dir / "cut";
    const ReadResult read = readPackage(packed.pieces, out, kPassword);
    EXPECT_EQ(read.outcome.restored, 0);
    ASSERT_FALSE(read.messages.empty());
    EXPECT_EQ(read.messages[0].code, MessageCode::PackageAltered)
        << platform::toUtf8(read.messages[0].text);
    expectOnlyWholeFiles(out / packed.id, root);
    fs::remove_all(out);
    writeBytes(packed.pieces.back(), originals.back());
  }
}

// Streams of many more chunks than the sealing and the opening threads keep
// in their rings (16 of the tests' 1 KiB chunks): they round trip, and a
// change far into the stream stops the restore there, the files before it
// whole and none after.
TEST(SealedPackage, StreamsLongerThanTheThreadsRingsRoundTripAndStopWhereAltered) {
  for (const uint16_t version : kVersions) {
    SCOPED_TRACE(version);
    TempDir dir;
    const fs::path root = dir / "many";
    writeNumberedFiles(root, 24, 5000, 97, 1);
    PackOptions o = sealedOptions(dir, kPassword, version);
    o.width = 120;
    o.height = 100;
    const testing::Packed packed = packWithJobs({root}, o, kStamp);
    ASSERT_GE(packed.pieces.size(), 3u);
    const ReadResult read = readPackage(packed.pieces, dir / "out", kPassword);
    EXPECT_EQ(read.outcome.restored, 1);
    EXPECT_EQ(treeOf(dir / "out" / packed.id / "many"), treeOf(root));

    std::vector<Piece> pieces = decodeAll(packed.pieces);
    Piece& middle = pieces[pieces.size() / 2];
    middle.png.stream[usedLength(middle) / 2] ^= 4;
    encodeBack(middle);
    for (const Mode mode : {Mode::Restore, Mode::Verify}) {
      const ReadResult altered = readPackage(packed.pieces, dir / "altered", kPassword, mode);
      ASSERT_EQ(altered.messages.size(), 1u);
      const JobMessage& m = altered.messages[0];
      EXPECT_EQ(m.code, MessageCode::PackageAltered) << platform::toUtf8(m.text);
      EXPECT_GT(m.count, 0);
      EXPECT_LT(m.count, m.total);
      EXPECT_EQ(m.total, static_cast<int64_t>(treeOf(root).size() + 1));
    }
    expectOnlyWholeFiles(dir / "altered" / packed.id, root);
    const size_t restored = treeOf(dir / "altered" / packed.id / "many").size();
    EXPECT_GT(restored, 0u);
    EXPECT_LT(restored, treeOf(root).size());
  }
}

// However many threads seal and open the runs (one: in turn; more than the
// runs in the ring), the same files come back, and a change stops the
// restore at the same entry.
TEST(SealedPackage, AnyNumberOfWorkersSealsAndOpensTheSameFilesAndStopsAtTheSamePlace) {
  TempDir dir;
  const fs::path root = dir / "many";
  writeNumberedFiles(root, 20, 3000, 131, 5);
  const auto restore = [&](const std::vector<std::u16string>& pngs, const fs::path& out,
                           int workers, RestoreOutcome& outcome, RecordingHost& host) {
    Keystreams keys;
    PackageScanner scanner(keys);
    ASSERT_TRUE(scanner.scanDroppedPngs(pngs));
    ASSERT_TRUE(scanner.groupPieces(u16(out) + u"/"));
    UnsealingExtractor extractor(scanner, keys);
    extractor.setSealWorkers(workers);
    host.password = kPassword;
    outcome = runRestoreJob(scanner, extractor, 4, host);
  };
  std::optional<int64_t> stoppedAt;
  for (const int packWorkers : {1, 3}) {
    PackOptions o = sealedOptions(dir, kPassword, kSealVersionRuns);
    o.sealParams.workers = packWorkers;
    o.outputParent = u16(dir / ("pngs" + std::to_string(packWorkers)));
    o.width = 100;
    o.height = 100;
    const testing::Packed packed = packWithJobs({root}, o, kStamp);
    ASSERT_GE(packed.pieces.size(), 2u);
    std::vector<std::vector<uint8_t>> originals;
    for (const std::u16string& path : packed.pieces) originals.push_back(readBytes(path));
    for (const int openWorkers : {1, 2, 5}) {
      SCOPED_TRACE(std::to_string(packWorkers) + " sealing, " + std::to_string(openWorkers) +
                   " opening");
      const fs::path out = dir / "out";
      RestoreOutcome outcome;
      RecordingHost host;
      restore(packed.pieces, out, openWorkers, outcome, host);
      EXPECT_EQ(outcome.restored, 1);
      EXPECT_EQ(treeOf(out / packed.id / "many"), treeOf(root));
      fs::remove_all(out);

      std::vector<Piece> pieces = decodeAll(packed.pieces);
      Piece& second = pieces[1];
      second.png.stream[usedLength(second) / 2] ^= 0x10;
      encodeBack(second);
      RecordingHost altered;
      restore(packed.pieces, out, openWorkers, outcome, altered);
      EXPECT_EQ(outcome.restored, 0);
      ASSERT_EQ(altered.messages.size(), 1u);
      EXPECT_EQ(altered.messages[0].code, MessageCode::PackageAltered);
      EXPECT_GT(altered.messages[0].count, 0);
      // The same pngs sealed by any number of workers, the same byte
      // changed: the same entries restored.
      if (!stoppedAt) stoppedAt = altered.messages[0].count;
      EXPECT_EQ(altered.messages[0].count, *stoppedAt);
      expectOnlyWholeFiles(out / packed.id, root);
      fs::remove_all(out);
      for (size_t k = 0; k < originals.size(); ++k) writeBytes(packed.pieces[k], originals[k]);
    }
  }
}

TEST(SealedPackage, PngsRevealNoNameAndNoContent) {
  for (const uint16_t version : kVersions) {
    SCOPED_TRACE(version);
    TempDir dir;
    const fs::path root = dir / "data";
    const std::vector<std::u16string> names = {u"Quarterly-Report.xlsx", u"diary entry.txt",
                                               u"\u79d8\u5bc6.doc"};
    std::vector<std::vector<uint8_t>> contents;
    for (size_t k = 0; k < names.size(); ++k) {
      contents.push_back(patternBytes(700 * (k + 1), static_cast<uint32_t>(k + 7)));
      writeBytes(root / "inner" / fs::path(names[k]), contents.back());
    }
    PackOptions o = sealedOptions(dir, kPassword, version);
    o.sixteenBit = true;
    o.alpha = true;
    const testing::Packed packed = packWithJobs({root}, o, kStamp);
    ASSERT_FALSE(packed.pieces.empty());
    std::vector<uint8_t> pixels;
    for (const Piece& piece : decodeAll(packed.pieces)) {
      pixels.insert(pixels.end(), piece.png.stream.begin(), piece.png.stream.end());
    }
    std::unordered_set<std::string> windows;
    for (size_t i = 0; i + 16 <= pixels.size(); ++i) {
      windows.emplace(reinterpret_cast<const char*>(pixels.data() + i), 16);
    }
    for (const std::vector<uint8_t>& content : contents) {
      for (size_t i = 0; i + 16 <= content.size(); ++i) {
        ASSERT_EQ(windows.count(std::string(reinterpret_cast<const char*>(content.data() + i), 16)),
                  0u);
      }
    }
    const std::string haystack(pixels.begin(), pixels.end());
    for (std::u16string name : names) {
      for (const std::u16string& form : {name, u"inner\\" + name, std::u16string(u"inner")}) {
        const std::vector<uint8_t> le = utf16le(form);
        EXPECT_EQ(haystack.find(std::string(le.begin(), le.end())), std::string::npos);
        EXPECT_EQ(haystack.find(platform::toUtf8(form)), std::string::npos);
      }
    }
  }
}

// A reader that knows only the original format: it finds a complete
// package with a password, no typed password opens it, and given the
// marker itself it restores one opaque file inside its destination.
TEST(SealedPackage, AReaderOfTheOriginalFormatFindsAPackageNoTypedPasswordOpens) {
  TempDir dir;
  const fs::path root = makeTree(dir);
  const testing::Packed packed = packWithJobs({root}, sealedOptions(dir), kStamp);
  ASSERT_FALSE(packed.pieces.empty());

  Keystreams keys;
  PackageScanner scanner(keys);
  ASSERT_TRUE(scanner.scanDroppedPngs(packed.pieces));
  ASSERT_TRUE(scanner.groupPieces(u16(dir / "old")));
  ASSERT_EQ(scanner.packageCount(), 1);
  const PackageInfo& package = scanner.package(0);
  EXPECT_TRUE(package.complete());
  EXPECT_EQ(package.entryCount, 1);
  EXPECT_NE(scanner.packagePoints(0), 0);  // a password is stored

  // No password source a user has yields the marker: text files and
  // prompts end a password at its first NUL.
  const std::vector<uint8_t> markerBytes = utf16le(sealedPasswordMarker());
  EXPECT_NE(parsePasswordText(markerBytes.data(), markerBytes.size()), sealedPasswordMarker());
  EXPECT_NE(decodePasswordText(std::string(markerBytes.begin(), markerBytes.end())).password,
            sealedPasswordMarker());

  UnsealingExtractor extractor(scanner, keys);
  extractor.setSealedReading(false);
  auto run = [&](const std::optional<std::u16string>& password) {
    ExtractResult result = ExtractResult::Continue;
    for (int piece = 0; piece < package.pieceCount && result == ExtractResult::Continue; ++piece) {
      result = extractor.extractStep(0, piece, 1 << 20, password);
    }
    extractor.resetExtractor();
    return result;
  };
  for (const std::u16string& typed : {kPassword, std::u16string(), std::u16string(u"\xDFFF")}) {
    EXPECT_EQ(run(typed), ExtractResult::WrongPassword);
  }
  EXPECT_EQ(run(std::nullopt), ExtractResult::WrongPassword);
  EXPECT_FALSE(fs::exists(dir / "old"));

  // Given the marker, it restores the sealed stream as the one file it
  // sees, under its destination and nowhere else.
  EXPECT_EQ(run(sealedPasswordMarker()), ExtractResult::PackageDone);
  const auto restored = treeOf(dir / "old");
  ASSERT_EQ(restored.size(), 2u);  // the package folder and the one file
  const std::vector<uint8_t>& blob = restored.at(packed.id + u"/" + kSealedEntryName);
  ASSERT_GE(blob.size(), kSealHeaderLengthV2);
  EXPECT_TRUE(std::equal(std::begin(kSealMagic), std::end(kSealMagic), blob.begin()));
}

TEST(SealedPackage, AnalysisSaysSealedAndCxpExportIsRefused) {
  TempDir dir;
  const fs::path root = makeTree(dir);
  const testing::Packed packed = packWithJobs({root}, sealedOptions(dir), kStamp);
  ASSERT_FALSE(packed.pieces.empty());
  ReadJob job;
  job.scan(packed.pieces);
  const std::u16string report = job.reportText();
  EXPECT_NE(report.find(u"- password:YES\r\n"), std::u16string::npos);
  EXPECT_NE(report.find(u"- SEALED package"), std::u16string::npos);

  platform::FixedClock clock(kStamp, 9);
  const CxpExportOutcome exported = job.exportCxp(u16(dir / "cxp"), clock);
  EXPECT_TRUE(exported.written.empty());
  ASSERT_EQ(exported.refused.size(), 1u);
  EXPECT_NE(exported.refused[0].find(u"sealed"), std::u16string::npos);
  EXPECT_TRUE(!fs::exists(dir / "cxp") || fs::is_empty(dir / "cxp"));

  // An ordinary package's report gets no such line.
  PackOptions plain = sealedOptions(dir);
  plain.seal = false;
  plain.outputParent = u16(dir / "plain");
  const testing::Packed ordinary = packWithJobs({root}, plain, kStamp);
  ReadJob other;
  other.scan(ordinary.pieces);
  EXPECT_EQ(other.reportText().find(u"SEALED"), std::u16string::npos);
}

}  // namespace
}  // namespace pixcrate
