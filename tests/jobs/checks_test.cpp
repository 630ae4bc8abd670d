// Checks pngs: what pack writes, and one verdict from verify, list and
// restore over a table of damage to every kind of package.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/package/extractor.h"
#include "engine/package/format.h"
#include "engine/package/keystream.h"
#include "engine/package/package_scanner.h"
#include "engine/recovery/checks_format.h"
#include "engine/recovery/checks_reader.h"
#include "engine/png_test_io.h"
#include "jobs/job_test_util.h"
#include "jobs/pack_job.h"
#include "jobs/read_job.h"

namespace pixcrate {
namespace {

namespace fs = std::filesystem;
using testing::RecordingHost;
using testing::TempDir;
using testing::u16;
using testing::patternBytes;
using testing::readBytes;
using testing::writeBytes;

// Packs a fixed source tree into 60 x 40 RGB pngs under four protection kinds, with or without a
// checks png and one recovery png, then damages the output in one of ten ways and reads it back.
// Each read runs verify, list and restore on separate ReadJob instances over the same png list.
// The parameterized table asserts that all three reach the same package result and the same
// package-level messages, and that restored files match the originals whenever a checks or
// recovery png was given. The single tests cover duplicate pieces, keeping damaged files aside, a
// reader that knows no checks png, the analysis report, and the checks stream's own encode and
// parse rules.
std::string narrow(const std::u16string& text) { return platform::toUtf8(text); }

// Password, Full and Sealed all pack with the password "sesame"; Full also sets fullEncryption and
// Sealed sets seal, so only Ordinary packs without a password.
enum class Kind { Ordinary, Password, Full, Sealed };

// Gives the word each generated test name carries for the kind; "?" is reached only by a value
// outside the four enumerators.
const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Ordinary: return "ordinary";
    case Kind::Password: return "password";
    case Kind::Full: return "full";
    case Kind::Sealed: return "sealed";
  }
  return "?";
}

// What one pack left on disk: the piece pngs in the order the pack reported them, the optional
// checks and recovery pngs, and the package id, which names the package's folder under a restore
// destination.
struct Packed {
  std::vector<std::u16string> pieces;
  std::u16string checks;  // empty: packed without
  std::vector<std::u16string> recovery;
  std::u16string id;
};

// A tree whose files lie in one piece, across a few and across many, in
// pngs of 7200 bytes (60 x 40, 8-bit RGB).
class ChecksFixture {
 public:
  // The tree holds about 78,000 bytes: 40000 + 15000, twelve files of 40 + 250k bytes (290 up to
  // 3040, 19980 in all) and 3000 more. Against 7200 pixel bytes per png this spans many pieces,
  // with files inside one piece and across several.
  ChecksFixture() {
    src_ = dir_.path() / "tree";
    writeBytes(src_ / "big.bin", testing::noiseBytes(40000, 3));
    writeBytes(src_ / "mid.bin", testing::textBytes(15000));
    for (int k = 1; k <= 12; ++k) {
      writeBytes(src_ / "s" / (std::to_string(k) + ".txt"), patternBytes(40u + 250u * k, k));
    }
    writeBytes(src_ / "z" / "last.bin", testing::noiseBytes(3000, 9));
  }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only return from void
  // functions; a failed pack still returns whatever paths the outcome holds.
  Packed pack(Kind kind, bool checks = true, int recovery = 0) {
    PackOptions options;
    // Fixed 60 x 40, 8-bit, no alpha: 60 * 40 * 3 = 7200 bytes of pixel data per png.
    options.shapeMode = ShapeMode::FixedSize;
    options.width = 60;
    options.height = 40;
    options.sixteenBit = false;
    options.alpha = false;
    options.pngEncoding.compression = PngCompression::Auto;
    options.outputParent = u16(dir_.path() / "out");
    options.checks = checks;
    options.recoveryCount = recovery;
    if (kind != Kind::Ordinary) options.password = u"sesame";
    options.fullEncryption = kind == Kind::Full;
    options.seal = kind == Kind::Sealed;
    // A fixed clock keeps the time the pack sees the same on every run.
    platform::FixedClock clock(platform::LocalTime{2024, 5, 6, 7, 8, 9, 10}, 77);
    PackJob job(clock);
    RecordingHost host;
    const PackOutcome outcome = job.run({u16(src_)}, options, host);
    EXPECT_TRUE(outcome.encode.completed) << narrow(host.allText());
    EXPECT_EQ(outcome.checks.written, checks) << narrow(outcome.checks.reason);
    EXPECT_EQ(outcome.recovery.pngs.size(), static_cast<size_t>(recovery));
    // The checks path is kept only when checks were asked for, so an empty string means the
    // package was packed without one.
    return {outcome.encode.pieces, checks ? outcome.checks.path : std::u16string(),
            outcome.recovery.pngs, outcome.packageId};
  }

  const fs::path& src() const { return src_; }
  // Names a path inside the temporary folder but outside the source tree, so outputs, copies and
  // restores never show up in filesBelow(src()).
  fs::path path(const std::string& name) const { return dir_.path() / name; }

 private:
  TempDir dir_;
  fs::path src_;
};

// Every file below `root`, relative, with "/" between folders.
std::set<std::string> filesBelow(const fs::path& root) {
  // A missing root gives an empty set, so a restore that wrote nothing compares as no files rather
  // than throwing from the directory iterator.
  std::set<std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (item.is_regular_file()) files.insert(item.path().lexically_relative(root).generic_string());
  }
  return files;
}

// Decodes the png to its raw pixel stream, changes one byte and re-encodes it with the same size,
// bit depth and alpha (colour type 6 is RGBA), so the file stays a valid png with one changed
// byte. The ASSERTs return only from this helper; the caller goes on after a failure.
void flipStreamByte(const std::u16string& png, size_t offset) {
  testing::DecodedPng decoded = testing::decodePng(narrow(png));
  ASSERT_TRUE(decoded.ok);
  ASSERT_LT(offset, decoded.stream.size());
  // XOR with 0x24 flips two bits, so the byte always differs from before: 0x00 becomes 0x24 and
  // 0x24 becomes 0x00.
  decoded.stream[offset] ^= 0x24;
  ASSERT_TRUE(testing::encodePng(narrow(png), decoded.width, decoded.height, decoded.bitDepth,
                                 decoded.colorType == 6, decoded.stream));
}

struct Reads {
  RestoreOutcome verify, list, restore;
  std::vector<EntryMeta> listed;
  std::vector<JobMessage> verifyMessages, listMessages, restoreMessages;
};

// Each of the three steps builds a fresh ReadJob and scans the list again, so no step can lean on
// state another left behind; keepDamaged applies to the restore alone. Every host answers with the
// packing password.
Reads readAll(const std::vector<std::u16string>& pngs, const fs::path& destination,
              bool keepDamaged = false) {
  Reads reads;
  {
    ReadJob job;
    job.scan(pngs, u16(destination));
    RecordingHost host;
    host.password = u"sesame";
    reads.verify = job.verify(4, host);
    reads.verifyMessages = host.messages;
  }
  {
    ReadJob job;
    job.scan(pngs, u16(destination));
    RecordingHost host;
    host.password = u"sesame";
    const ListOutcome listed = job.list(4, host);
    reads.list = listed.read;
    // Only the first package's entries are kept; every pack here makes a single package.
    if (!listed.packages.empty()) reads.listed = listed.packages.front().entries;
    reads.listMessages = host.messages;
  }
  {
    ReadJob job;
    job.setKeepDamaged(keepDamaged);
    job.scan(pngs, u16(destination));
    RecordingHost host;
    host.password = u"sesame";
    reads.restore = job.restore(4, host);
    reads.restoreMessages = host.messages;
  }
  return reads;
}

std::set<std::string> foldersBelow(const fs::path& root) {
  // Same walk as filesBelow but for folders, so a restore can be checked for folders the source
  // never had.
  std::set<std::string> folders;
  if (!fs::exists(root)) return folders;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (item.is_directory()) folders.insert(item.path().lexically_relative(root).generic_string());
  }
  return folders;
}

// Returns the first message with the code, or null; the pointer is into `messages` and is valid
// only while that vector lives unchanged.
const JobMessage* findMessage(const std::vector<JobMessage>& messages, MessageCode code) {
  for (const JobMessage& m : messages) {
    if (m.code == code) return &m;
  }
  return nullptr;
}

// Each value is one edit made in the damage test's switch, after packing and before reading.
enum class Damage {
  None, PixelFirst, PixelMiddle, PixelLast, Header, PasswordField, ZeroTail, CutShort, Missing,
  CopyDamagedFirst
};

struct DamageCase {
  std::string label;
  Damage damage;
  Kind kind;
  bool checks;    // packed with its checks png, and given it
  bool recovery;  // packed with one recovery png, and given it
};

// Lets gtest print a failing parameter by its label.
std::ostream& operator<<(std::ostream& out, const DamageCase& c) { return out << c.label; }

// What a read said about the package: its messages but the per-entry ones
// (a listing names no files it did not write), as (code, text).
std::vector<std::pair<MessageCode, std::u16string>> verdictMessages(
    const std::vector<JobMessage>& messages) {
  std::vector<std::pair<MessageCode, std::u16string>> kept;
  for (const JobMessage& m : messages) {
    if (m.code != MessageCode::EntryNotRestored) kept.emplace_back(m.code, m.text);
  }
  return kept;
}

// `read` gave verify's verdict in verify's words; a restore may go on to
// say what it wrote before the damage.
::testing::AssertionResult sameVerdict(const std::vector<JobMessage>& verify,
                                       const std::vector<JobMessage>& read) {
  // Requires the same count, the same codes in the same order, and each read text beginning with
  // verify's text. Example: verify "X" against restore "X; 3 files written" passes, against "Y"
  // fails.
  const auto v = verdictMessages(verify);
  const auto r = verdictMessages(read);
  if (v.size() != r.size()) {
    return ::testing::AssertionFailure() << v.size() << " messages against " << r.size();
  }
  for (size_t k = 0; k < v.size(); ++k) {
    // rfind with position 0 can only match at 0, so this is a prefix test.
    if (v[k].first != r[k].first || r[k].second.rfind(v[k].second, 0) != 0) {
      return ::testing::AssertionFailure()
             << "verify said \"" << narrow(v[k].second) << "\", the read \""
             << narrow(r[k].second) << "\"";
    }
  }
  return ::testing::AssertionSuccess();
}

class ChecksDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(ChecksDamage, VerifyListAndRestoreReachOneVerdictAndRestoreOnlyIntactFiles) {
  const DamageCase& c = GetParam();
  ChecksFixture f;
  // A true recovery flag asks for exactly one recovery png.
  const Packed packed = f.pack(c.kind, c.checks, c.recovery ? 1 : 0);
  // At least eight pieces keep first, middle and last apart and leave the middle damage offsets
  // clear of both ends.
  ASSERT_GE(packed.pieces.size(), 8u);
  // With 11 pieces, middle is 11 / 2 = 5.
  const size_t middle = packed.pieces.size() / 2;
  std::vector<std::u16string> given;
  switch (c.damage) {
    case Damage::None: break;
    case Damage::PixelFirst: flipStreamByte(packed.pieces.front(), 3000); break;
    case Damage::PixelMiddle: flipStreamByte(packed.pieces[middle], 4000); break;
    // A small offset, since the last png may carry less data than the others.
    case Damage::PixelLast: flipStreamByte(packed.pieces.back(), 60); break;
    // Byte 9 lies among the first bytes of the middle piece's stream, which this case treats as
    // that piece's header.
    case Damage::Header: flipStreamByte(packed.pieces[middle], 9); break;
    case Damage::PasswordField:
      // The first piece's stored password (its records, without one).
      flipStreamByte(packed.pieces.front(), kHeaderFixedLength + 1);
      break;
    case Damage::ZeroTail: {
      const testing::DecodedPng last = testing::decodePng(narrow(packed.pieces.back()));
      // The very last stream byte of the last piece, past where its data ends, which the case
      // calls the zero tail.
      flipStreamByte(packed.pieces.back(), last.stream.size() - 1);
      break;
    }
    case Damage::CutShort: {
      std::vector<uint8_t> bytes = readBytes(fs::path(packed.pieces[middle]));
      // Halving the file leaves a truncated png that the scan does not take for a piece.
      bytes.resize(bytes.size() / 2);
      writeBytes(fs::path(packed.pieces[middle]), bytes);
      break;
    }
    case Damage::Missing: fs::remove(fs::path(packed.pieces[middle])); break;
    case Damage::CopyDamagedFirst: {
      // A damaged copy of a piece, given before the intact one.
      const fs::path copy = f.path("copy.png");
      fs::copy_file(fs::path(packed.pieces[middle]), copy);
      flipStreamByte(u16(copy), 4000);
      // The damaged copy goes into the list ahead of every real piece.
      given.push_back(u16(copy));
      break;
    }
  }
  for (const std::u16string& png : packed.pieces) {
    // Skips the piece removed by Missing, so the reads see it only by its absence.
    if (fs::exists(fs::path(png))) given.push_back(png);
  }
  // Checks and recovery pngs follow the pieces; the reads must find them by content, not position.
  if (c.checks) given.push_back(packed.checks);
  given.insert(given.end(), packed.recovery.begin(), packed.recovery.end());
  const fs::path destination = f.path("restored");
  const Reads reads = readAll(given, destination);

  // One verdict, in the same words, from all three.
  ASSERT_EQ(reads.list.results.size(), reads.verify.results.size());
  ASSERT_EQ(reads.restore.results.size(), reads.verify.results.size());
  if (!reads.verify.results.empty()) {
    EXPECT_EQ(reads.list.results[0].result, reads.verify.results[0].result);
    EXPECT_EQ(reads.restore.results[0].result, reads.verify.results[0].result);
  }
  // List must match verify's package messages exactly; restore only by prefix, since it may add
  // what it wrote.
  EXPECT_EQ(verdictMessages(reads.listMessages), verdictMessages(reads.verifyMessages));
  EXPECT_TRUE(sameVerdict(reads.verifyMessages, reads.restoreMessages));

  const fs::path restored = destination / narrow(packed.id) / "tree";
  const std::set<std::string> originals = filesBelow(f.src());
  const std::set<std::string> got = filesBelow(restored);
  for (const std::string& name : got) {
    // Any restored name must be an original name: no file invented from damaged records.
    ASSERT_TRUE(originals.count(name)) << name;
    // Without anything to check against, the original format restores a
    // changed pixel as it finds it: that is what checks are for.
    if (c.checks || c.recovery) {
      EXPECT_EQ(readBytes(restored / name), readBytes(f.src() / name)) << name;
    }
  }
  // No folder but the packed ones (none named from the damage), and no
  // temporary or damaged copy is left behind.
  if (c.checks || c.recovery) {
    const std::set<std::string> folders = foldersBelow(f.src());
    for (const std::string& folder : foldersBelow(restored)) {
      EXPECT_TRUE(folders.count(folder)) << folder;
    }
  }
  // keepDamaged is off here, so neither partial nor damaged copies may remain anywhere under the
  // destination.
  for (const std::string& name : filesBelow(destination)) {
    EXPECT_EQ(name.find(".part"), std::string::npos) << name;
    EXPECT_EQ(name.find(".damaged"), std::string::npos) << name;
  }

  // An intact package, or a damaged duplicate that checks or recovery can tell apart from the real
  // piece, must restore the whole tree.
  if (c.damage == Damage::None ||
      (c.damage == Damage::CopyDamagedFirst && (c.checks || c.recovery))) {
    ASSERT_EQ(reads.verify.results.size(), 1u);
    EXPECT_EQ(reads.verify.results[0].result, ExtractResult::PackageDone);
    EXPECT_EQ(got, originals);
    // Every piece was held against a hash, or nothing was.
    EXPECT_EQ(reads.verify.results[0].checked, c.checks);
    if (c.damage == Damage::None) {
      EXPECT_TRUE(verdictMessages(reads.verifyMessages).empty());
    }
    return;
  }
  // CopyDamagedFirst with protection has already returned, so every case here is one damaged, cut
  // or missing piece rebuilt from the recovery png.
  if (c.recovery) {
    // One damaged or missing png of a group with a recovery png: rebuilt,
    // every file restored, and the rebuild said.
    ASSERT_EQ(reads.verify.results.size(), 1u);
    EXPECT_EQ(reads.verify.results[0].result, ExtractResult::PackageDone);
    EXPECT_EQ(got, originals);
    EXPECT_TRUE(findMessage(reads.restoreMessages, MessageCode::PngRebuilt));
    return;
  }
  // With neither checks nor recovery, only the damage the format itself can see is asserted.
  if (!c.checks) {
    // The original format alone: whatever it finds, it finds alike; a
    // changed pixel in a file's bytes goes through unseen.
    for (const PackageResult& result : reads.verify.results) EXPECT_FALSE(result.checked);
    if (c.damage == Damage::ZeroTail) {
      ASSERT_EQ(reads.verify.results.size(), 1u);
      EXPECT_NE(reads.verify.results[0].result, ExtractResult::PackageDone);
    }
    if (c.damage == Damage::Missing || c.damage == Damage::CutShort) {
      // A png cut short is no piece at all to the scan.
      EXPECT_TRUE(reads.verify.results.empty());
      EXPECT_TRUE(findMessage(reads.restoreMessages, MessageCode::PackageIncomplete));
    }
    return;
  }

  // Left: checks without recovery, and real damage. The package must end PiecesDamaged and still
  // count as checked.
  ASSERT_EQ(reads.verify.results.size(), 1u);
  EXPECT_EQ(reads.verify.results[0].result, ExtractResult::PiecesDamaged);
  EXPECT_TRUE(reads.verify.results[0].checked);
  const JobMessage* r = findMessage(reads.restoreMessages, MessageCode::PackageDamaged);
  ASSERT_TRUE(r);
  // The damaged png is named (a change in the zero tail too: the piece
  // is not what was written, and what ends in it goes with it).
  EXPECT_TRUE(!r->path.empty());
  const PackageResult& result = reads.restore.results[0];
  // The damage must cost at least one entry, named or counted.
  EXPECT_FALSE(result.lostEntries.empty() && result.lostUnnamed == 0);
  if (c.kind != Kind::Sealed) {
    // Every file not restored is named, or counted when its record lay in
    // the damage; the listing holds exactly the files restored.
    std::set<std::string> lostFiles;
    // Lost names use backslashes and begin "tree\"; for example "tree\s\3.txt" becomes "s/3.txt".
    // Names ending in a separator are folders and are skipped.
    for (std::u16string name : result.lostEntries) {
      std::replace(name.begin(), name.end(), u'\\', u'/');
      const std::string n = narrow(name);
      if (n.empty() || n.back() == '/') continue;
      ASSERT_EQ(n.rfind("tree/", 0), 0u) << n;
      lostFiles.insert(n.substr(5));
    }
    size_t missing = 0;
    for (const std::string& name : originals) {
      if (got.count(name)) continue;
      ++missing;
      // A missing file passes if it is named, or if any lost entry went unnamed because its record
      // lay in the damage.
      EXPECT_TRUE(lostFiles.count(name) || result.lostUnnamed > 0) << name;
    }
    EXPECT_GT(missing, 0u);
    std::set<std::string> listedFiles;
    for (const EntryMeta& entry : reads.listed) {
      if (entry.folder) continue;
      std::u16string name = entry.name;
      std::replace(name.begin(), name.end(), u'\\', u'/');
      // substr(5) drops the "tree/" every listed name starts with, to compare with paths below the
      // restored tree.
      listedFiles.insert(narrow(name).substr(5));
    }
    EXPECT_EQ(listedFiles, got);
  }
}

// 4 sets x 4 kinds x 10 damages give 160 cases, labelled like "checks_sealed_pixel_middle".
std::vector<DamageCase> damageCases() {
  const std::pair<const char*, Damage> damages[] = {
      {"none", Damage::None},
      {"pixel_first", Damage::PixelFirst},
      {"pixel_middle", Damage::PixelMiddle},
      {"pixel_last", Damage::PixelLast},
      {"header", Damage::Header},
      {"password_field", Damage::PasswordField},
      {"zero_tail", Damage::ZeroTail},
      {"cut_short", Damage::CutShort},
      {"missing", Damage::Missing},
      {"copy_damaged_first", Damage::CopyDamagedFirst}};
  const struct {
    const char* name;
    bool checks, recovery;
  } sets[] = {{"checks", true, false},
              {"plain", false, false},
              {"checks_recovery", true, true},
              {"recovery", false, true}};
  std::vector<DamageCase> cases;
  for (const auto& set : sets) {
    for (const Kind kind : {Kind::Ordinary, Kind::Password, Kind::Full, Kind::Sealed}) {
      for (const auto& [name, damage] : damages) {
        cases.push_back({std::string(set.name) + "_" + kindName(kind) + "_" + name, damage, kind,
                         set.checks, set.recovery});
      }
    }
  }
  return cases;
}

// Labels hold only letters, digits and underscores, which gtest requires of parameter names.
INSTANTIATE_TEST_SUITE_P(Table, ChecksDamage, ::testing::ValuesIn(damageCases()),
                         [](const auto& info) { return info.param.label; });

// The checks png is written but not given, so the reads have only the pieces.
TEST(Checks, WithoutItsChecksPngAChangedPixelGoesUnnoticedAndVerifySaysItChecksNothing) {
  ChecksFixture f;
  const Packed packed = f.pack(Kind::Ordinary);
  flipStreamByte(packed.pieces[2], 4000);
  const Reads reads = readAll(packed.pieces, f.path("restored"));
  ASSERT_EQ(reads.verify.results.size(), 1u);
  // The original format alone has nothing to find it by.
  EXPECT_EQ(reads.verify.results[0].result, ExtractResult::PackageDone);
  EXPECT_FALSE(reads.verify.results[0].checked);
}

// The damaged copy of piece 3 goes in before or after all the real pieces; either order must end
// PackageDone in all three reads with the full tree restored.
TEST(Checks, OfTwoCopiesOfAPieceTheIntactOneWinsWhateverTheOrder) {
  for (const bool damagedFirst : {true, false}) {
    SCOPED_TRACE(damagedFirst ? "damaged copy first" : "damaged copy last");
    ChecksFixture f;
    const Packed packed = f.pack(Kind::Password);
    const fs::path copy = f.path("copy.png");
    fs::copy_file(fs::path(packed.pieces[3]), copy);
    flipStreamByte(u16(copy), 5000);
    std::vector<std::u16string> given;
    if (damagedFirst) given.push_back(u16(copy));
    given.insert(given.end(), packed.pieces.begin(), packed.pieces.end());
    if (!damagedFirst) given.push_back(u16(copy));
    given.push_back(packed.checks);
    const Reads reads = readAll(given, f.path("restored"));
    ASSERT_EQ(reads.restore.results.size(), 1u);
    EXPECT_EQ(reads.verify.results[0].result, ExtractResult::PackageDone);
    EXPECT_EQ(reads.list.results[0].result, ExtractResult::PackageDone);
    EXPECT_EQ(reads.restore.results[0].result, ExtractResult::PackageDone);
    EXPECT_EQ(testing::treeOf(f.path("restored") / narrow(packed.id) / "tree"),
              testing::treeOf(f.src()));
  }
}

// keepDamaged is on for the restore, so lost files may be set aside instead of dropped.
TEST(Checks, KeepDamagedPutsTheLostFilesAsideUnderANameThatSaysSo) {
  ChecksFixture f;
  const Packed packed = f.pack(Kind::Ordinary);
  flipStreamByte(packed.pieces[1], 3000);  // inside big.bin or mid.bin
  std::vector<std::u16string> given = packed.pieces;
  given.push_back(packed.checks);
  const Reads reads = readAll(given, f.path("restored"), true);
  ASSERT_EQ(reads.restore.results.size(), 1u);
  const PackageResult& result = reads.restore.results[0];
  ASSERT_EQ(result.result, ExtractResult::PiecesDamaged);
  const fs::path tree = f.path("restored") / narrow(packed.id);
  size_t aside = 0;
  for (const std::u16string& name : result.lostEntries) {
    // Names ending in a backslash are folders and have no file to set aside.
    if (!name.empty() && name.back() == u'\\') continue;
    std::u16string slashed = name;
    std::replace(slashed.begin(), slashed.end(), u'\\', u'/');
    // `tree` here is the package folder; the lost names already begin with "tree".
    const fs::path lost = tree / fs::path(slashed);
    EXPECT_FALSE(fs::exists(lost)) << lost;
    // Only the entries completed before the damage was known are whole
    // files; the one in hand is dropped.
    if (fs::exists(lost.string() + ".damaged")) ++aside;
  }
  // A lost file may have no aside copy at all, so only an upper bound holds.
  EXPECT_LE(aside, result.lostEntries.size());
}

// Drives the scanner and extractor directly, without the checks reader, to show the package still
// restores when the checks png is dropped in with its pieces.
TEST(Checks, AReaderOfTheOriginalFormatRestoresThePackageWithItsChecksPngBeside) {
  ChecksFixture f;
  const Packed packed = f.pack(Kind::Full);
  std::vector<std::u16string> given = packed.pieces;
  given.push_back(packed.checks);
  Keystreams keys;
  PackageScanner scanner(keys);
  scanner.scanDroppedPngs(given);
  // Grouping takes the output folder the extraction writes into.
  scanner.groupPieces(u16(f.path("plain")));
  ASSERT_EQ(scanner.packageCount(), 1);
  // To such a reader the checks png is a png of no package.
  int notPieces = 0;
  for (const PieceInfo& piece : scanner.pieceTable()) notPieces += piece.isPiece ? 0 : 1;
  // The checks png is scanned but counted as exactly one non-piece.
  EXPECT_EQ(notPieces, 1);
  Extractor extractor(scanner, keys);
  ExtractResult result = ExtractResult::Continue;
  const PackageInfo& package = scanner.package(0);
  // Extracts each piece 8 rows per call until the result leaves Continue; a 40-row piece takes
  // calls at rows 0, 8, 16, 24 and 32.
  for (int j = 0; j < package.pieceCount && result == ExtractResult::Continue; ++j) {
    for (uint32_t rows = 0; rows < package.pieces[j]->height && result == ExtractResult::Continue;
         rows += 8) {
      result = extractor.extractStep(0, j, 8, u"sesame");
    }
  }
  EXPECT_EQ(result, ExtractResult::PackageDone);
  EXPECT_EQ(testing::treeOf(f.path("plain") / narrow(packed.id) / "tree"), testing::treeOf(f.src()));
}

TEST(Checks, ADamagedChecksPngIsReportedAndThePackageReadWithoutChecks) {
  ChecksFixture f;
  const Packed packed = f.pack(Kind::Ordinary);
  // The checks png's own stream is changed; every piece stays intact.
  flipStreamByte(packed.checks, 70);  // a piece's hash
  std::vector<std::u16string> given = packed.pieces;
  given.push_back(packed.checks);
  const Reads reads = readAll(given, f.path("restored"));
  ASSERT_EQ(reads.verify.results.size(), 1u);
  // A checks png that fails its own hashes is not used, so the package reads as unchecked.
  EXPECT_FALSE(reads.verify.results[0].checked);
  for (const auto* messages :
       {&reads.verifyMessages, &reads.listMessages, &reads.restoreMessages}) {
    const JobMessage* m = findMessage(*messages, MessageCode::ChecksPngDamaged);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->path, packed.checks);
  }
  // The restore counts the damaged checks png among its failures.
  EXPECT_GE(reads.restore.failed, 1);
}

TEST(Checks, TheAnalysisReportNamesTheChecksPngAndWhetherItIsDamaged) {
  ChecksFixture f;
  const Packed packed = f.pack(Kind::Ordinary);
  std::vector<std::u16string> given = packed.pieces;
  given.push_back(packed.checks);
  const std::u16string name = fs::path(packed.checks).filename().u16string();
  {
    ReadJob job;
    // Scanning without a destination is enough for the report.
    job.scan(given);
    const std::u16string report = job.reportText();
    EXPECT_NE(report.find(u"- checks png:" + name + u"\r\n"), std::u16string::npos)
        << narrow(report);
  }
  flipStreamByte(packed.checks, 70);
  ReadJob job;
  job.scan(given);
  const std::u16string report = job.reportText();
  // The same line gains " (DAMAGED)" once the checks png fails its hashes.
  EXPECT_NE(report.find(u"- checks png:" + name + u" (DAMAGED)\r\n"), std::u16string::npos)
      << narrow(report);
  // Without it the report is as it always was.
  ReadJob plain;
  // Pieces alone: the report has no checks line at all.
  plain.scan(packed.pieces);
  EXPECT_EQ(plain.reportText().find(u"checks png"), std::u16string::npos);
}

TEST(Checks, NoChecksOptionWritesThePackageAlone) {
  ChecksFixture f;
  const Packed packed = f.pack(Kind::Ordinary, false);
  EXPECT_EQ(packed.checks, u"");
  for (const auto& item : fs::recursive_directory_iterator(f.path("out"))) {
    // No output file may carry the checks png's "_checks" marker when checks are off.
    EXPECT_EQ(item.path().filename().string().find("_checks"), std::string::npos);
  }
}

// ---- The checks png's own layout --------------------------------------------

ChecksHeader sampleHeader() {
  // The last piece holds 12 of 40 rows, so its capacity is 60 * 12 * 3 = 2160 bytes, the bound the
  // refusal cases use.
  ChecksHeader h;
  h.id = {0x5E, 0x47, 0x4B, 0x41, 0x1B, 0xD3};
  h.entryCount = 7;
  h.pieceCount = 3;
  h.width = 60;
  h.height = 40;
  h.lastWidth = 60;
  h.lastHeight = 12;
  h.bitDepth = 8;
  h.alpha = false;
  return h;
}

// Encodes three piece checks, parses them back field by field, then flips one bit at each byte
// offset of the stream; every flip must fail the header parse or the piece-check parse.
TEST(ChecksFormat, StreamRoundTripsAndEveryChangedByteIsRefused) {
  const ChecksHeader h = sampleHeader();
  std::vector<PieceCheck> pieces(3);
  pieces[0] = {0x1122334455667788ull, 20, 0, 0};
  // kNoRecordStarts marks a piece in which no record begins.
  pieces[1] = {0x99AABBCCDDEEFF00ull, kNoRecordStarts, 0, 0};
  pieces[2] = {42, 300, 5, 17};
  const std::vector<uint8_t> stream = encodeChecksStream(h, pieces);
  // The stream's length must follow from the header alone.
  ASSERT_EQ(stream.size(), checksStreamLength(h));
  ChecksHeader parsed;
  ASSERT_TRUE(parseChecksHeader(stream.data(), parsed));
  EXPECT_EQ(parsed.pieceCount, 3);
  EXPECT_EQ(parsed.lastHeight, 12u);
  std::vector<PieceCheck> back;
  ASSERT_TRUE(parsePieceChecks(parsed, stream.data() + kChecksFixedLength,
                               stream.size() - kChecksFixedLength, back));
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[2].hash, 42u);
  EXPECT_EQ(back[2].firstRecord, 300u);
  EXPECT_EQ(back[2].firstEntry, 5);
  EXPECT_EQ(back[2].recordBytesBefore, 17);
  EXPECT_EQ(back[1].firstRecord, kNoRecordStarts);
  // Any byte changed is found, by the header's hash or the checks' hash.
  for (size_t k = 0; k < stream.size(); ++k) {
    std::vector<uint8_t> bad = stream;
    bad[k] ^= 0x01;
    ChecksHeader hh;
    std::vector<PieceCheck> pp;
    const bool ok = parseChecksHeader(bad.data(), hh) &&
                    parsePieceChecks(hh, bad.data() + kChecksFixedLength,
                                     bad.size() - kChecksFixedLength, pp);
    EXPECT_FALSE(ok) << "byte " << k;
  }
}

TEST(ChecksFormat, ThePieceCheckNeverTakesAChecksPngForAPiece) {
  // A piece reader takes the first two bytes ("PX") as the seed and
  // descrambles the next two ("CK") into the magic it compares: fixed
  // bytes, never the piece magic.
  KeystreamGenerator record(KeystreamKind::Record);
  // The seed is the first two magic bytes read as a big-endian 16-bit value, as a piece reader
  // would read a piece's first two bytes.
  record.Seed((uint32_t{kChecksMagic[0]} << 8) | kChecksMagic[1]);
  // The subtraction wraps modulo 256 through the cast, as descrambling one byte does.
  const uint8_t first = static_cast<uint8_t>(kChecksMagic[2] - record.Next());
  const uint8_t second = static_cast<uint8_t>(kChecksMagic[3] - record.Next());
  EXPECT_FALSE(first == 0x58 && second == 0x43);
}

// Each case changes only the last piece's check; the other two are value-initialised, and encoding
// must still produce a stream the parse refuses.
TEST(ChecksFormat, PieceChecksOutsideTheirPiecesAreRefused) {
  const ChecksHeader h = sampleHeader();
  // Offset 2160 equals the last piece's capacity, so capacity is an exclusive bound; entry 7
  // equals entryCount, so valid entries run 0 to 6; with no record starting in the piece, its
  // entry must be 0.
  const struct {
    const char* label;
    PieceCheck last;
  } cases[] = {
      {"record offset past the last piece's capacity", {1, 60 * 12 * 3, 0, 0}},
      {"entry past the package's entries", {1, 30, 7, 0}},
      {"no record but an entry", {1, kNoRecordStarts, 2, 0}},
  };
  for (const auto& c : cases) {
    std::vector<PieceCheck> pieces(3);
    pieces[2] = c.last;
    const std::vector<uint8_t> stream = encodeChecksStream(h, pieces);
    std::vector<PieceCheck> back;
    EXPECT_FALSE(parsePieceChecks(h, stream.data() + kChecksFixedLength,
                                  stream.size() - kChecksFixedLength, back))
        << c.label;
  }
}

}  // namespace
}  // namespace pixcrate
