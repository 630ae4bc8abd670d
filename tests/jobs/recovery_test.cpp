// Recovery pngs through the jobs, as pxc drives them: packages of one and
// of many pngs, 8 and 16 bit, with and without alpha, plain, Full and with
// a password, each put through a table of losses. Every case either
// restores the tree it packed or restores nothing and says why.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/package/keystream.h"
#include "engine/package/package_scanner.h"
#include "engine/png_test_io.h"
#include "engine/recovery/checks_reader.h"
#include "engine/recovery/recovery_coder.h"
#include "engine/recovery/recovery_format.h"
#include "jobs/job_test_util.h"
#include "jobs/pack_job.h"
#include "jobs/read_job.h"
#include "../../fuzz/recovery_harness.h"

namespace pixcrate::testing {
namespace {

namespace fs = std::filesystem;

struct Variant {
  const char* name;
  bool many;  // many pngs, else one
  bool sixteenBit;
  bool alpha;
  bool full;
  bool password;
};

const Variant kVariants[] = {
    {"one_8_rgb", false, false, false, false, false},
    {"one_16_rgba_full", false, true, true, true, false},
    {"one_8_rgba_password", false, false, true, false, true},
    {"many_8_rgb", true, false, false, false, false},
    {"many_16_rgb_full", true, true, false, true, false},
    {"many_16_rgba", true, true, true, false, false},
    {"many_8_rgba_full_password", true, false, true, true, true},
    {"many_16_rgba_password", true, true, true, false, true},
};

enum class Loss {
  None,
  EachPiece,      // every piece in turn
  RecoveryCount,  // as many pngs as there are recovery pngs, pieces first
  OneTooMany,     // one more than that
  RecoveryPng,
  Reencoded,      // a piece re-encoded as a valid png with other pixels
  Truncated,
  LastPiece,
};

const char* lossName(Loss loss) {
  switch (loss) {
    case Loss::None: return "none";
    case Loss::EachPiece: return "each_piece";
    case Loss::RecoveryCount: return "recovery_count";
    case Loss::OneTooMany: return "one_too_many";
    case Loss::RecoveryPng: return "recovery_png";
    case Loss::Reencoded: return "reencoded";
    case Loss::Truncated: return "truncated";
    case Loss::LastPiece: return "last_piece";
  }
  return "?";
}

constexpr int kRecovery = 2;

std::string narrow(const std::u16string& text) { return platform::toUtf8(text); }

platform::LocalTime stamp() {
  platform::LocalTime t;
  t.year = 2024;
  t.month = 5;
  t.day = 6;
  t.hour = 7;
  t.minute = 8;
  t.second = 9;
  t.millisecond = 10;
  return t;
}

struct Fixture {
  TempDir dir;
  fs::path input;
  std::vector<std::u16string> pieces;
  std::vector<std::u16string> recovery;
  std::u16string id;
};

// Packs a small tree the way pxc does, with kRecovery recovery pngs.
void pack(Fixture& f, const Variant& v, int recoveryCount = kRecovery) {
  f.input = f.dir / "in";
  writeText(f.input / "a.txt", "the first file, a little over thirty-two bytes long");
  std::vector<uint8_t> data(v.many ? 6000 : 900);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + i / 7);
  writeBytes(f.input / "sub" / "b.bin", data);
  writeText(f.input / "sub" / "tiny", "x");
  PackOptions options;
  options.shapeMode = v.many ? ShapeMode::FixedSize : ShapeMode::Square;
  options.width = 20;
  options.height = 12;
  options.alpha = v.alpha;
  options.sixteenBit = v.sixteenBit;
  options.fullEncryption = v.full;
  options.pngEncoding.compression = PngCompression::Auto;
  if (v.password) options.password = u"pässword";
  options.outputParent = u16(f.dir / "out");
  options.recoveryCount = recoveryCount;
  platform::FixedClock clock(stamp(), 77);
  PackJob job(clock);
  RecordingHost host;
  const PackOutcome outcome = job.run({u16(f.input)}, options, host);
  ASSERT_TRUE(outcome.encode.completed) << narrow(host.allText());
  ASSERT_TRUE(outcome.recovery.written) << narrow(outcome.recovery.reason);
  f.pieces = outcome.encode.pieces;
  f.recovery = outcome.recovery.pngs;
  f.id = outcome.packageId;
  ASSERT_EQ(f.recovery.size(), static_cast<size_t>(recoveryCount));
  ASSERT_EQ(v.many, f.pieces.size() > 2) << f.pieces.size();
}

std::string utf8(const std::u16string& path) { return fs::path(path).string(); }

// The piece re-encoded with one byte of its pixels changed.
void reencode(const std::u16string& path) {
  DecodedPng png = decodePng(utf8(path));
  ASSERT_TRUE(png.ok);
  png.stream[png.stream.size() / 2] ^= 0x40;
  ASSERT_TRUE(encodePng(utf8(path), png.width, png.height, png.bitDepth, png.colorType == 6,
                        png.stream));
}

void truncate(const std::u16string& path) {
  std::vector<uint8_t> bytes = readBytes(fs::path(path));
  bytes.resize(bytes.size() / 2);
  writeBytes(fs::path(path), bytes);
}

struct Restored {
  RestoreOutcome outcome;
  RecordingHost host;
  fs::path destination;
};

void restore(const Variant& v, const std::vector<std::u16string>& given,
             const fs::path& destination, Restored& r) {
  r.destination = destination;
  if (v.password) r.host.password = u"pässword";
  ReadJob job;
  job.scan(given, u16(destination));
  r.outcome = job.restore(4, r.host);
}

std::vector<std::u16string> existing(const Fixture& f) {
  std::vector<std::u16string> all;
  for (const auto& list : {f.pieces, f.recovery}) {
    for (const std::u16string& path : list) {
      if (fs::exists(fs::path(path))) all.push_back(path);
    }
  }
  return all;
}

bool hasCode(const RecordingHost& host, MessageCode code) {
  return std::any_of(host.messages.begin(), host.messages.end(),
                     [&](const JobMessage& m) { return m.code == code; });
}

// Applies `loss` (the `which`-th case of it) to a fresh package; true when
// the package must still restore.
bool applyLoss(Fixture& f, Loss loss, size_t which) {
  switch (loss) {
    case Loss::None: return true;
    case Loss::EachPiece: fs::remove(fs::path(f.pieces[which])); return true;
    case Loss::RecoveryCount:
    case Loss::OneTooMany: {
      const size_t count = kRecovery + (loss == Loss::OneTooMany ? 1 : 0);
      std::vector<std::u16string> all = f.pieces;
      all.insert(all.end(), f.recovery.begin(), f.recovery.end());
      for (size_t k = 0; k < count && k < all.size(); ++k) fs::remove(fs::path(all[k]));
      return loss == Loss::RecoveryCount;
    }
    case Loss::RecoveryPng: fs::remove(fs::path(f.recovery.front())); return true;
    case Loss::Reencoded: reencode(f.pieces[f.pieces.size() / 2]); return true;
    case Loss::Truncated: truncate(f.pieces.front()); return true;
    case Loss::LastPiece: fs::remove(fs::path(f.pieces.back())); return true;
  }
  return true;
}

class RecoveryLosses : public ::testing::TestWithParam<std::tuple<Variant, Loss>> {};

TEST_P(RecoveryLosses, RestoresWholeOrNothing) {
  const auto& [variant, loss] = GetParam();
  size_t cases = 1;
  for (size_t which = 0; which < cases; ++which) {
    SCOPED_TRACE(which);
    Fixture f;
    pack(f, variant);
    if (loss == Loss::EachPiece) cases = f.pieces.size();
    const bool restores = applyLoss(f, loss, which);
    Restored r;
    const std::vector<std::u16string> given = existing(f);
    restore(variant, given, f.dir / "restored", r);
    const fs::path folder = r.destination / fs::path(f.id);
    if (restores) {
      EXPECT_EQ(r.outcome.restored, 1) << narrow(r.host.allText());
      EXPECT_EQ(r.host.errors(), 0) << narrow(r.host.allText());
      EXPECT_EQ(treeOf(f.input), treeOf(folder / "in"));
      EXPECT_EQ(hasCode(r.host, MessageCode::PngRebuilt),
                loss != Loss::None && loss != Loss::RecoveryPng);
    } else {
      EXPECT_EQ(r.outcome.restored, 0);
      // With every png of a one-png package lost there is nothing to name.
      if (!given.empty()) {
        EXPECT_GE(r.host.errors(), 1);
      }
      EXPECT_FALSE(fs::exists(folder)) << "a package beyond repair restored something";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecoveryLosses,
    ::testing::Combine(::testing::ValuesIn(kVariants),
                       ::testing::Values(Loss::None, Loss::EachPiece, Loss::RecoveryCount,
                                         Loss::OneTooMany, Loss::RecoveryPng, Loss::Reencoded,
                                         Loss::Truncated, Loss::LastPiece)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + lossName(std::get<1>(info.param));
    });

TEST(Recovery, RepairThenUnpackWithoutRecoveryPngsGivesTheSameTree) {
  const Variant v = kVariants[6];
  Fixture f;
  pack(f, v);
  fs::remove(fs::path(f.pieces[1]));
  reencode(f.pieces[3]);
  const std::vector<uint8_t> damagedBytes = readBytes(fs::path(f.pieces[3]));

  ReadJob repairJob;
  repairJob.scan(existing(f));
  RecordingHost host;
  const std::vector<RecoveryVerdict> verdicts = repairJob.repair(host);
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_EQ(verdicts[0].state, RecoveryState::Repairable) << narrow(host.allText());
  EXPECT_EQ(host.errors(), 0) << narrow(host.allText());
  ASSERT_EQ(verdicts[0].rebuilt.size(), 2u);
  // The damaged png is kept beside, never replaced in silence.
  EXPECT_EQ(readBytes(fs::path(f.pieces[3] + u".damaged")), damagedBytes);
  for (const std::u16string& piece : f.pieces) EXPECT_TRUE(fs::exists(fs::path(piece)));

  for (const std::u16string& png : f.recovery) fs::remove(fs::path(png));
  Restored r;
  restore(v, f.pieces, f.dir / "restored", r);
  EXPECT_EQ(r.outcome.restored, 1) << narrow(r.host.allText());
  EXPECT_FALSE(hasCode(r.host, MessageCode::PngRebuilt));
  EXPECT_EQ(treeOf(f.input), treeOf(f.dir / "restored" / fs::path(f.id) / "in"));
}

TEST(Recovery, RepairNeverReplacesAFileThatWasNotGiven) {
  const Variant v = kVariants[3];
  Fixture f;
  pack(f, v);
  // Piece 2 is not given, but a file of its name is there.
  std::vector<std::u16string> given = existing(f);
  given.erase(std::find(given.begin(), given.end(), f.pieces[1]));
  const std::vector<uint8_t> before = readBytes(fs::path(f.pieces[1]));
  ReadJob job;
  job.scan(given);
  RecordingHost host;
  job.repair(host);
  EXPECT_EQ(host.errors(), 1) << narrow(host.allText());
  EXPECT_EQ(readBytes(fs::path(f.pieces[1])), before);
  EXPECT_FALSE(fs::exists(fs::path(f.pieces[1] + u".part")));
}

TEST(Recovery, VerifyNamesWhatItRebuilt) {
  const Variant v = kVariants[3];
  Fixture f;
  pack(f, v);
  reencode(f.pieces[0]);
  ReadJob job;
  job.scan(existing(f));
  RecordingHost host;
  const RestoreOutcome outcome = job.verify(4, host);
  EXPECT_EQ(outcome.restored, 1) << narrow(host.allText());
  ASSERT_EQ(outcome.recovery.size(), 1u);
  EXPECT_EQ(outcome.recovery[0].state, RecoveryState::Repairable);
  ASSERT_EQ(outcome.recovery[0].rebuilt.size(), 1u);
  EXPECT_EQ(outcome.recovery[0].rebuilt[0].number, 1);
  EXPECT_TRUE(outcome.recovery[0].rebuilt[0].damaged);
}

TEST(Recovery, DamagedRecoveryPngIsNamedAndNotUsed) {
  const Variant v = kVariants[3];
  Fixture f;
  pack(f, v);
  reencode(f.recovery[0]);
  fs::remove(fs::path(f.pieces[2]));
  Restored r;
  restore(v, existing(f), f.dir / "restored", r);
  EXPECT_EQ(r.outcome.restored, 1) << narrow(r.host.allText());
  EXPECT_TRUE(hasCode(r.host, MessageCode::RecoveryPngDamaged));
  EXPECT_EQ(treeOf(f.input), treeOf(f.dir / "restored" / fs::path(f.id) / "in"));
}

// Piece `path` re-encoded, valid, with the piece number in its header one
// higher: stored byte 15 is the number's low byte plus a keystream byte, so
// adding one to it adds one to the number (the number must not end in FF).
void claimNextNumber(const std::u16string& path) {
  DecodedPng png = decodePng(utf8(path));
  ASSERT_TRUE(png.ok);
  ++png.stream[15];
  ASSERT_TRUE(encodePng(utf8(path), png.width, png.height, png.bitDepth, png.colorType == 6,
                        png.stream));
}

// One damaged png that claims the next piece's number takes that piece's
// slot when it comes first, leaving its own empty: still one png lost, which
// one recovery png makes up for. The real piece behind it is used.
TEST(Recovery, APieceClaimingAnotherNumberIsOneLoss) {
  const Variant v = kVariants[3];
  Fixture f;
  pack(f, v, 1);
  claimNextNumber(f.pieces[1]);
  {
    Keystreams keys;
    PackageScanner scanner(keys);
    scanner.scanDroppedPngs(existing(f));
    ASSERT_EQ(scanner.package(0).pieces[2]->path, f.pieces[1]) << "the fixture shows no fault";
  }

  Restored r;
  restore(v, existing(f), f.dir / "restored", r);
  EXPECT_EQ(r.outcome.restored, 1) << narrow(r.host.allText());
  EXPECT_EQ(r.host.errors(), 0) << narrow(r.host.allText());
  EXPECT_EQ(treeOf(f.input), treeOf(f.dir / "restored" / fs::path(f.id) / "in"));
  ASSERT_EQ(r.outcome.recovery.size(), 1u);
  const RecoveryVerdict& verdict = r.outcome.recovery[0];
  ASSERT_EQ(verdict.rebuilt.size(), 1u);
  EXPECT_EQ(verdict.rebuilt[0].number, 2);
  EXPECT_EQ(verdict.damagedPieces, std::vector<std::u16string>{f.pieces[1]});
  EXPECT_TRUE(hasCode(r.host, MessageCode::PieceDamaged));

  // A repair puts piece 2 back in place of the damaged png, kept beside.
  const std::vector<uint8_t> damaged = readBytes(fs::path(f.pieces[1]));
  ReadJob repairJob;
  repairJob.scan(existing(f));
  RecordingHost host;
  const std::vector<RecoveryVerdict> repaired = repairJob.repair(host);
  ASSERT_EQ(repaired.size(), 1u);
  EXPECT_EQ(repaired[0].state, RecoveryState::Repairable) << narrow(host.allText());
  EXPECT_EQ(host.errors(), 0) << narrow(host.allText());
  EXPECT_EQ(readBytes(fs::path(f.pieces[1] + u".damaged")), damaged);
  Restored plain;
  restore(v, f.pieces, f.dir / "plain", plain);
  EXPECT_EQ(plain.outcome.restored, 1) << narrow(plain.host.allText());
  EXPECT_FALSE(hasCode(plain.host, MessageCode::PngRebuilt));
  EXPECT_EQ(treeOf(f.input), treeOf(f.dir / "plain" / fs::path(f.id) / "in"));
}

// More than 100 pieces: two groups, the guarantee per group.
TEST(Recovery, GroupsKeepTheirOwnGuarantee) {
  Fixture f;
  f.input = f.dir / "in";
  std::vector<uint8_t> data(110 * 700);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 300);
  writeBytes(f.input / "big.bin", data);
  PackOptions options;
  options.shapeMode = ShapeMode::FixedSize;
  options.width = 16;
  options.height = 16;
  options.alpha = false;
  options.sixteenBit = false;
  options.pngEncoding.compression = PngCompression::Auto;
  options.outputParent = u16(f.dir / "out");
  options.recoveryCount = 4;
  platform::FixedClock clock(stamp(), 5);
  PackJob job(clock);
  RecordingHost host;
  const PackOutcome outcome = job.run({u16(f.input)}, options, host);
  ASSERT_TRUE(outcome.recovery.written) << narrow(outcome.recovery.reason);
  ASSERT_GT(outcome.encode.pieces.size(), 100u);
  ASSERT_EQ(outcome.recovery.groups.size(), 2u);
  EXPECT_EQ(guaranteedLosses(outcome.recovery.groups), 2);
  f.pieces = outcome.encode.pieces;
  f.recovery = outcome.recovery.pngs;
  f.id = outcome.packageId;
  const int second = outcome.recovery.groups[1].firstPiece;

  // Two in each group: whole.
  for (int n : {1, 7, second, second + 3}) fs::remove(fs::path(f.pieces[static_cast<size_t>(n - 1)]));
  Restored r;
  restore(kVariants[3], existing(f), f.dir / "r1", r);
  EXPECT_EQ(r.outcome.restored, 1) << narrow(r.host.allText());
  EXPECT_EQ(treeOf(f.input), treeOf(f.dir / "r1" / fs::path(f.id) / "in"));

  // A third in one group: beyond repair, nothing restored.
  fs::remove(fs::path(f.pieces[2]));
  Restored r2;
  restore(kVariants[3], existing(f), f.dir / "r2", r2);
  EXPECT_EQ(r2.outcome.restored, 0);
  EXPECT_TRUE(hasCode(r2.host, MessageCode::PackageBeyondRepair));
  EXPECT_FALSE(fs::exists(f.dir / "r2" / fs::path(f.id)));
}

// Pieces over 20480 on a side, as the fixed shapes plan them: the last
// piece of a fixed width a few rows taller than the rest, of a fixed height
// a few columns wider, and the only piece of a fixed width one row more.
// Pack promises these too, so losing that piece must still restore.
//
// One file "f" of `size` bytes packs to a stream of size + 40 bytes (its
// 72-byte record, then its bytes after the first 32). At 8 bits without
// alpha a 1 x 20480 piece holds 61440 bytes, 61420 after its 20-byte
// header; a last piece holding 61410 of them is planned 20484 long. Two
// columns of 20481 rows hold 122886 bytes: a stream of 122860 fills one.
struct OversizeCase {
  const char* name;
  ShapeMode shape;
  int side;           // the fixed width or height
  size_t size;        // of the one file
  size_t pieces;
  uint32_t width;     // of the piece that is lost (the last one)
  uint32_t height;
};

const OversizeCase kOversizeCases[] = {
    {"fixed_width_last_taller", ShapeMode::FixedWidth, 1, 61420 + 61410 - 40, 2, 1, 20484},
    {"fixed_height_last_wider", ShapeMode::FixedHeight, 1, 61420 + 61410 - 40, 2, 20484, 1},
    {"fixed_width_only_piece_taller", ShapeMode::FixedWidth, 2, 122860 - 40, 1, 2, 20481},
};

class RecoveryOversize : public ::testing::TestWithParam<OversizeCase> {};

TEST_P(RecoveryOversize, LosingThePieceOver20480Restores) {
  const OversizeCase& c = GetParam();
  Fixture f;
  f.input = f.dir / "in";
  std::vector<uint8_t> data(c.size);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 29 + i / 251);
  writeBytes(f.input / "f", data);
  PackOptions options;
  options.shapeMode = c.shape;
  options.width = c.side;
  options.height = c.side;
  options.alpha = false;
  options.sixteenBit = false;
  options.pngEncoding.compression = PngCompression::Auto;
  options.outputParent = u16(f.dir / "out");
  options.recoveryCount = 1;
  platform::FixedClock clock(stamp(), 9);
  PackJob job(clock);
  RecordingHost host;
  const PackOutcome outcome = job.run({u16(f.input / "f")}, options, host);
  ASSERT_TRUE(outcome.recovery.written) << narrow(outcome.recovery.reason);
  f.pieces = outcome.encode.pieces;
  f.recovery = outcome.recovery.pngs;
  f.id = outcome.packageId;
  ASSERT_EQ(f.pieces.size(), c.pieces);
  const DecodedPng last = decodePng(utf8(f.pieces.back()));
  ASSERT_TRUE(last.ok);
  ASSERT_EQ(last.width, c.width);
  ASSERT_EQ(last.height, c.height);
  EXPECT_EQ(guaranteedLosses(outcome.recovery.groups), 1);
  // Its checks png records pieces of that size as well.
  ASSERT_TRUE(outcome.checks.written) << narrow(outcome.checks.reason);
  ChecksHeader checks;
  std::vector<PieceCheck> pieceChecks;
  EXPECT_EQ(readChecksPng(outcome.checks.path, checks, pieceChecks), ChecksPngStatus::Intact);

  fs::remove(fs::path(f.pieces.back()));
  Restored r;
  restore(kVariants[0], existing(f), f.dir / "restored", r);
  EXPECT_EQ(r.outcome.restored, 1) << narrow(r.host.allText());
  EXPECT_EQ(r.host.errors(), 0) << narrow(r.host.allText());
  EXPECT_TRUE(hasCode(r.host, MessageCode::PngRebuilt));
  EXPECT_EQ(readBytes(f.dir / "restored" / fs::path(f.id) / "f"), data);
}

INSTANTIATE_TEST_SUITE_P(Table, RecoveryOversize, ::testing::ValuesIn(kOversizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The parity a pack builds from the rows as it writes them, in memory or
// in its scratch file, over one group or two: the recovery pngs are the
// bytes the pieces' read-back (kept for the other callers) writes.
struct ParityCase {
  const char* name;
  Variant variant;
  bool twoGroups;  // over 100 pieces: two groups of the code
  size_t budget;
  ParityAccumulator::Storage storage;
};

using Storage = ParityAccumulator::Storage;
const ParityCase kParityCases[] = {
    {"one_8_rgb_memory", kVariants[0], false, kParityMemoryBudget, Storage::Memory},
    {"one_16_rgba_full_scratch", kVariants[1], false, 0, Storage::ScratchFile},
    {"many_16_rgba_memory", kVariants[5], false, kParityMemoryBudget, Storage::Memory},
    {"many_8_rgba_full_password_scratch", kVariants[6], false, 0, Storage::ScratchFile},
    {"two_groups_memory", kVariants[3], true, kParityMemoryBudget, Storage::Memory},
    {"two_groups_scratch", kVariants[3], true, 1000, Storage::ScratchFile},
};

std::vector<std::string> filesBelow(const fs::path& root) {
  std::vector<std::string> names;
  if (!fs::exists(root)) return names;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (item.is_regular_file()) names.push_back(fs::relative(item.path(), root).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> namesOf(const std::vector<std::u16string>& paths, const fs::path& root) {
  std::vector<std::string> names;
  for (const std::u16string& path : paths) {
    names.push_back(fs::relative(fs::path(path), root).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

PackOptions parityOptions(Fixture& f, const Variant& v, bool twoGroups) {
  f.input = f.dir / "in";
  std::vector<uint8_t> data(twoGroups ? 110 * 700 : v.many ? 6000 : 900);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + i / 7);
  writeBytes(f.input / "b.bin", data);
  writeText(f.input / "a.txt", "the first file, a little over thirty-two bytes long");
  PackOptions options;
  options.shapeMode = v.many ? ShapeMode::FixedSize : ShapeMode::Square;
  options.width = twoGroups ? 16 : 20;
  options.height = twoGroups ? 16 : 12;
  options.alpha = v.alpha;
  options.sixteenBit = v.sixteenBit;
  options.fullEncryption = v.full;
  options.pngEncoding.compression = PngCompression::Auto;
  if (v.password) options.password = u"pässword";
  options.outputParent = u16(f.dir / "out");
  options.recoveryCount = twoGroups ? 5 : 2;
  return options;
}

class RecoveryParity : public ::testing::TestWithParam<ParityCase> {};

TEST_P(RecoveryParity, RowsGiveTheBytesOfTheReadBack) {
  const ParityCase& c = GetParam();
  Fixture f;
  const PackOptions options = parityOptions(f, c.variant, c.twoGroups);
  platform::FixedClock clock(stamp(), 77);
  PackJob job(clock);
  job.setParityMemoryBudget(c.budget);
  RecordingHost host;
  const PackOutcome outcome = job.run({u16(f.input)}, options, host);
  ASSERT_TRUE(outcome.recovery.written) << narrow(outcome.recovery.reason);
  EXPECT_EQ(outcome.recovery.parity, c.storage);
  EXPECT_EQ(outcome.recovery.groups.size(), c.twoGroups ? 2u : 1u);
  // Nothing but the pngs: the scratch file is gone.
  std::vector<std::u16string> all = outcome.encode.pieces;
  all.insert(all.end(), outcome.recovery.pngs.begin(), outcome.recovery.pngs.end());
  ASSERT_TRUE(outcome.checks.written) << narrow(outcome.checks.reason);
  all.push_back(outcome.checks.path);
  EXPECT_EQ(filesBelow(f.dir / "out"), namesOf(all, f.dir / "out"));

  RecoveryHeader h;
  ASSERT_TRUE(readRecoveryPngHeader(outcome.recovery.pngs.front(), h));
  const std::u16string first = outcome.recovery.pngs.front();
  const std::u16string pngName = pngNameOfRecoveryFile(first.substr(platform::nameOffset(first)));
  const fs::path other = f.dir / "read-back";
  fs::create_directories(other);
  const RecoveryWriteOutcome readBack = writeRecoveryPngs(
      outcome.encode.pieces, h.id, h.entryCount, static_cast<int>(h.width),
      static_cast<int>(h.height), static_cast<int>(h.lastWidth), static_cast<int>(h.lastHeight),
      h.alpha, h.bitDepth == 16, h.recoveryCount, platform::withTrailingSeparator(u16(other)),
      pngName, options.pngEncoding, nullptr);
  ASSERT_TRUE(readBack.written) << narrow(readBack.reason);
  EXPECT_EQ(readBack.parity, Storage::None);
  ASSERT_EQ(readBack.pngs.size(), outcome.recovery.pngs.size());
  for (size_t i = 0; i < readBack.pngs.size(); ++i) {
    SCOPED_TRACE(narrow(readBack.pngs[i]));
    EXPECT_EQ(fs::path(readBack.pngs[i]).filename(), fs::path(outcome.recovery.pngs[i]).filename());
    EXPECT_EQ(readBytes(fs::path(readBack.pngs[i])), readBytes(fs::path(outcome.recovery.pngs[i])));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RecoveryParity, ::testing::ValuesIn(kParityCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A pack cancelled while its parity is in the scratch file, or while its
// recovery pngs are written from it, leaves no scratch file and no
// unfinished png behind.
TEST(RecoveryParity, NothingIsLeftBehindOnCancel) {
  const Variant v = kVariants[5];
  {
    Fixture f;
    const PackOptions options = parityOptions(f, v, false);
    platform::FixedClock clock(stamp(), 77);
    PackJob job(clock);
    job.setParityMemoryBudget(0);
    RecordingHost host;
    host.onStep = [&](int64_t step) {
      if (step == 3) host.cancelRequested = true;
    };
    const PackOutcome outcome = job.run({u16(f.input)}, options, host);
    EXPECT_TRUE(outcome.cancelled);
    EXPECT_EQ(filesBelow(f.dir / "out"), std::vector<std::string>{});
    // The package folder the pack made goes too: nothing kept it busy.
    EXPECT_FALSE(fs::exists(f.dir / "out" / fs::path(outcome.packageId)));
  }
  {
    // The cancel comes with the last step of the encode, which still runs:
    // the pieces are complete and the recovery pngs are being written.
    Fixture f;
    const PackOptions options = parityOptions(f, v, false);
    platform::FixedClock clock(stamp(), 77);
    PackJob job(clock);
    job.setParityMemoryBudget(0);
    RecordingHost host;
    host.onStep = [&](int64_t step) {
      if (step == host.range) host.cancelRequested = true;
    };
    const PackOutcome outcome = job.run({u16(f.input)}, options, host);
    ASSERT_TRUE(outcome.encode.completed) << narrow(host.allText());
    EXPECT_TRUE(outcome.cancelled);
    EXPECT_FALSE(outcome.recovery.written);
    // The package stays whole, with its checks png.
    std::vector<std::u16string> kept = outcome.encode.pieces;
    ASSERT_TRUE(outcome.checks.written) << narrow(outcome.checks.reason);
    kept.push_back(outcome.checks.path);
    EXPECT_EQ(filesBelow(f.dir / "out"), namesOf(kept, f.dir / "out"));
  }
}

// A reader that knows only pieces sees every recovery png as a png without
// a package header, in every option set, and reads the pieces as before.
TEST(Recovery, ThePieceCheckNeverTakesARecoveryPngForAPiece) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    Fixture f;
    pack(f, v);
    Keystreams keys;
    PackageScanner scanner(keys);
    std::vector<std::u16string> all = f.recovery;
    all.insert(all.end(), f.pieces.begin(), f.pieces.end());
    scanner.scanDroppedPngs(all);
    for (size_t k = 0; k < f.recovery.size(); ++k) {
      EXPECT_FALSE(scanner.pieceTable()[k].isPiece);
      EXPECT_EQ(scanner.pieceTable()[k].status, PieceStatus::NoHeader);
    }
    ASSERT_EQ(scanner.packageCount(), 1);
    EXPECT_TRUE(scanner.package(0).complete());
  }
  // Why: the piece check descrambles bytes 2.. with the record keystream
  // seeded by bytes 0-1. Those are always "PX", so the magic it reads from
  // "RC" is always the same two bytes, and they are not "XC".
  KeystreamGenerator record(KeystreamKind::Record);
  record.Seed(static_cast<uint16_t>(kRecoveryMagic[0] << 8 | kRecoveryMagic[1]));
  const uint8_t first = static_cast<uint8_t>(kRecoveryMagic[2] - record.Next());
  const uint8_t second = static_cast<uint8_t>(kRecoveryMagic[3] - record.Next());
  EXPECT_FALSE(first == kMagic0 && second == kMagic1);
}

TEST(Recovery, AnalysisReportsRecoveryOnlyWhenThereAreRecoveryPngs) {
  const Variant v = kVariants[3];
  Fixture f;
  pack(f, v);
  ReadJob plain;
  plain.scan(f.pieces);
  const std::u16string plainReport = plain.reportText();
  EXPECT_EQ(plainReport.find(u"recovery"), std::u16string::npos);

  fs::remove(fs::path(f.pieces[0]));
  ReadJob job;
  const ScanFacts facts = job.scan(existing(f));
  ASSERT_EQ(facts.packages.size(), 1u);
  EXPECT_TRUE(facts.others.empty());
  EXPECT_TRUE(facts.anyComplete());
  EXPECT_EQ(facts.packages[0].recoveryFound, kRecovery);
  const std::u16string report = job.reportText();
  EXPECT_NE(report.find(u"- recovery png's:2 of 2\r\n"), std::u16string::npos) << narrow(report);
  EXPECT_NE(report.find(u"- rebuild:YES"), std::u16string::npos) << narrow(report);

  for (size_t k = 1; k < 3; ++k) fs::remove(fs::path(f.pieces[k]));
  ReadJob short3;
  const ScanFacts three = short3.scan(existing(f));
  EXPECT_FALSE(three.anyComplete());
  EXPECT_NE(short3.reportText().find(u"- rebuild:NO"), std::u16string::npos);
}

// The recovery fuzz target's seeds and anything it ever reported, replayed.
TEST(Recovery, FuzzSeedsAndFindingsBehave) {
  const fs::path root = fs::path(__FILE__).parent_path().parent_path().parent_path();
  std::vector<fs::path> files;
  for (const fs::path& folder :
       {root / "fuzz" / "corpus" / "recovery", root / "tests" / "fixtures" / "crashers" / "recovery"}) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) files.push_back(entry.path());
  }
  ASSERT_FALSE(files.empty());
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    const std::vector<uint8_t> bytes = readBytes(file);
    TempDir dir;
    EXPECT_EQ(fuzz::runRecoveryCase(bytes.data(), bytes.size(), u16(dir.path())), "");
  }
}

TEST(RecoveryFormat, GroupsAndLimits) {
  EXPECT_TRUE(planRecoveryGroups(10, 0).empty());
  const std::vector<RecoveryGroup> one = planRecoveryGroups(10, 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].dataCount, 10);
  const std::vector<RecoveryGroup> three = planRecoveryGroups(250, 10);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].dataCount + three[1].dataCount + three[2].dataCount, 250);
  EXPECT_EQ(three[0].parityCount, 4);
  EXPECT_EQ(three[2].parityCount, 3);
  EXPECT_EQ(three[1].firstRecovery, 5);
  EXPECT_EQ(guaranteedLosses(three), 3);
  EXPECT_EQ(maxRecoveryCount(1), 254);
  EXPECT_FALSE(planRecoveryGroups(1, 254).empty());
  EXPECT_TRUE(planRecoveryGroups(1, 255).empty());
  EXPECT_TRUE(planRecoveryGroups(100, maxRecoveryCount(100) + 1).empty());
  EXPECT_EQ(recoveryCountForPercent(11, 10), 2);
  EXPECT_EQ(pngNameOfRecoveryFile(u"pics_r0001_0004.png"), u"pics");
  EXPECT_EQ(pngNameOfRecoveryFile(u"pics_0001_0004.png"), u"");
}

// The guarantee pack prints, as the groups keep it: per package, per group,
// and with groups left without a recovery png, which protect nothing and
// can be spoiled by a damaged png of another group claiming their numbers.
TEST(Recovery, TheGuaranteePrintedIsTheOneTheGroupsKeep) {
  struct Case {
    int pieces, recovery;
    const char16_t* text;
  };
  const Case cases[] = {
      {10, 2, u"any 2 of its 12 pngs may be lost or damaged and the package still restores whole"},
      {250, 9,
       u"coded in 3 groups of up to 100 pngs; in every group any 3 of its pngs (pieces or recovery "
       u"pngs) may be lost or damaged"},
      {250, 10,
       u"coded in 3 groups of up to 100 pngs; in every group any 3 of its pngs (pieces or recovery "
       u"pngs) may be lost or damaged, some groups one more"},
      {243, 1,
       u"coded in 3 groups of up to 100 pngs, 2 of them without a recovery png and not protected: a "
       u"png lost from those, or a damaged png anywhere, may spoil the package; from each of the "
       u"other groups any 1 png may be lost; 3 recovery pngs would protect every group"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pieces) + " pieces, " + std::to_string(c.recovery));
    EXPECT_EQ(narrow(recoveryGuaranteeText(planRecoveryGroups(c.pieces, c.recovery))),
              narrow(c.text));
  }
}

// A header is read for any piece a reader takes (sides 1..65535), as long
// as the recovery png it describes is one a reader takes too.
TEST(RecoveryFormat, HeaderCoversEveryPieceAReaderTakes) {
  struct Case {
    uint32_t width, height, lastWidth, lastHeight;
    bool reads;
  };
  const Case cases[] = {
      {8, 20480, 8, 20480, true},
      {8, 20480, 8, 20481, true},     // a fixed width's last piece
      {20480, 1, 20484, 1, true},     // a fixed height's last piece
      {1, 20480, 1, 40000, true},
      {1, 20480, 1, 65535, false},    // its recovery png would be over 65535 rows
      {1, 1, 65535, 65535, false},    // and there far over 32 bits of rows
      {8, 20480, 8, 65536, false},
      {8, 20480, 0, 20480, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + ", last " +
                 std::to_string(c.lastWidth) + "x" + std::to_string(c.lastHeight));
    RecoveryHeader h;
    h.id = stampPackageId(stamp());
    h.entryCount = 1;
    h.pieceCount = 2;
    h.recoveryCount = 1;
    h.recoveryIndex = 1;
    h.groupCount = 1;
    h.group = 1;
    h.firstPiece = 1;
    h.dataCount = 2;
    h.parityCount = 1;
    h.width = c.width;
    h.height = c.height;
    h.lastWidth = c.lastWidth;
    h.lastHeight = c.lastHeight;
    h.bitDepth = 8;
    uint8_t bytes[kRecoveryFixedLength];
    encodeRecoveryHeader(h, bytes);
    RecoveryHeader read;
    EXPECT_EQ(parseRecoveryHeader(bytes, read), c.reads);
    if (c.reads) {
      EXPECT_EQ(read.lastHeight, c.lastHeight);
      EXPECT_GE(recoveryPngHeight(read), c.height);
    }
  }
}

TEST(RecoveryFormat, HashIsTheCrc64OfEcma182Reflected) {
  // The check value of CRC-64/XZ, so another program can compute it.
  const char* text = "123456789";
  EXPECT_EQ(recoveryHash(0, reinterpret_cast<const uint8_t*>(text), 9), 0x995DC9BBDF1939FAull);
}

}  // namespace
}  // namespace pixcrate::testing
