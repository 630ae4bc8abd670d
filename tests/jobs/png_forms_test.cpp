// Packages whose pngs went through image optimisers and converters: every
// form that keeps the pixel values restores the package as written, with
// its checks png and recovery pngs in the same form; a conversion that
// loses what a piece holds is named, and the piece is not read as one.
#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/png_test_io.h"
#include "jobs/job_test_util.h"
#include "jobs/pack_job.h"
#include "jobs/read_job.h"

namespace pixcrate {
namespace {

namespace fs = std::filesystem;
using testing::PngForm;
using testing::RecordingHost;
using testing::Recoded;
using testing::TempDir;
using testing::u16;

std::string narrow(const std::u16string& text) { return platform::toUtf8(text); }

struct Shape {
  int width;
  int height;
  bool alpha;
  bool sixteenBit;
  size_t moreBytes = 0;  // a file of noise besides the tree's, for larger pngs
};

struct Packed {
  std::vector<std::u16string> pieces;
  std::u16string checks;
  std::vector<std::u16string> recovery;
  std::u16string id;
};

// A small tree packed in pngs of `shape`, with a checks png and one
// recovery png.
class FormsFixture {
 public:
  FormsFixture() {
    src_ = dir_.path() / "tree";
    testing::writeText(src_ / "notes.txt", "the first file, a little over thirty-two bytes long");
    testing::writeBytes(src_ / "data" / "noise.bin", testing::noiseBytes(700, 5));
    testing::writeBytes(src_ / "data" / "pattern.bin", testing::patternBytes(450, 3));
    testing::writeText(src_ / "data" / "tiny", "x");
  }

  Packed pack(const Shape& shape) {
    if (shape.moreBytes > 0) {
      testing::writeBytes(src_ / "more.bin", testing::noiseBytes(shape.moreBytes, 8));
    }
    PackOptions options;
    options.shapeMode = ShapeMode::FixedSize;
    options.width = shape.width;
    options.height = shape.height;
    options.alpha = shape.alpha;
    options.sixteenBit = shape.sixteenBit;
    options.pngEncoding.compression = PngCompression::Auto;
    options.outputParent = u16(dir_.path() / "out");
    options.recoveryCount = 1;
    platform::FixedClock clock(platform::LocalTime{2024, 2, 3, 4, 5, 6, 7}, 31);
    PackJob job(clock);
    RecordingHost host;
    const PackOutcome outcome = job.run({u16(src_)}, options, host);
    EXPECT_TRUE(outcome.encode.completed) << narrow(host.allText());
    EXPECT_TRUE(outcome.checks.written) << narrow(outcome.checks.reason);
    EXPECT_TRUE(outcome.recovery.written) << narrow(outcome.recovery.reason);
    return {outcome.encode.pieces, outcome.checks.path, outcome.recovery.pngs, outcome.packageId};
  }

  fs::path destination(const std::string& name) const { return dir_.path() / name; }
  const fs::path& src() const { return src_; }

 private:
  TempDir dir_;
  fs::path src_;
};

std::vector<std::u16string> allPngs(const Packed& packed) {
  std::vector<std::u16string> pngs = packed.pieces;
  pngs.push_back(packed.checks);
  pngs.insert(pngs.end(), packed.recovery.begin(), packed.recovery.end());
  return pngs;
}

struct Restored {
  ScanFacts facts;
  RestoreOutcome verify;
  RestoreOutcome restore;
  std::vector<JobMessage> messages;  // of the verify and the restore
};

Restored readBack(const std::vector<std::u16string>& pngs, const fs::path& destination) {
  Restored r;
  {
    ReadJob job;
    r.facts = job.scan(pngs, u16(destination));
    RecordingHost host;
    r.verify = job.verify(4, host);
    r.messages = host.messages;
  }
  ReadJob job;
  job.scan(pngs, u16(destination));
  RecordingHost host;
  r.restore = job.restore(4, host);
  r.messages.insert(r.messages.end(), host.messages.begin(), host.messages.end());
  return r;
}

// ---- Without loss ---------------------------------------------------------

struct LosslessCase {
  const char* label;
  Shape shape;
  PngForm form;
  int colorType;  // what every png holds afterwards
};

std::ostream& operator<<(std::ostream& out, const LosslessCase& c) { return out << c.label; }

PngForm colour(PngForm::Color color, bool interlaced = false, bool smallestDepth = true) {
  PngForm f;
  f.color = color;
  f.interlaced = interlaced;
  f.smallestDepth = smallestDepth;
  return f;
}
PngForm interlaced() { return colour(PngForm::Color::Same, true); }
PngForm layout(int filters, size_t idatBytes, bool text) {
  PngForm f;
  f.filters = filters;
  f.idatBytes = idatBytes;
  f.text = text;
  return f;
}

class LosslessForms : public ::testing::TestWithParam<LosslessCase> {};

// Every png of the package (pieces, checks png, recovery png) is written
// again in the case's form, and really is in it; the scan finds one
// complete package and nothing else, the check finds it intact, the
// restore gives every file as it was; and with a piece lost, the recovery
// png (in that form too) rebuilds it from the others.
TEST_P(LosslessForms, RestoreThePackageAsWritten) {
  const LosslessCase& c = GetParam();
  FormsFixture f;
  const Packed packed = f.pack(c.shape);
  ASSERT_GE(packed.pieces.size(), 3u);
  for (const std::u16string& png : allPngs(packed)) {
    SCOPED_TRACE(narrow(png));
    ASSERT_EQ(testing::recodePng(narrow(png), c.form), Recoded::Done);
    const testing::DecodedPng stored = testing::decodePng(narrow(png));
    ASSERT_TRUE(stored.ok);
    EXPECT_EQ(stored.colorType, c.colorType);
  }
  const auto source = testing::treeOf(f.src());

  const Restored whole = readBack(allPngs(packed), f.destination("whole"));
  ASSERT_EQ(whole.facts.packages.size(), 1u);
  EXPECT_TRUE(whole.facts.packages[0].complete);
  EXPECT_TRUE(whole.facts.packages[0].checksIntact);
  EXPECT_EQ(whole.facts.packages[0].recoveryFound, 1);
  for (const OtherFile& other : whole.facts.others) {
    ADD_FAILURE() << narrow(other.path) << ": " << narrow(other.reason);
  }
  EXPECT_EQ(whole.verify.restored, 1);
  EXPECT_EQ(whole.restore.restored, 1);
  EXPECT_EQ(whole.restore.lostEntries, 0);
  for (const JobMessage& m : whole.messages) ADD_FAILURE() << narrow(m.text);
  EXPECT_EQ(testing::treeOf(f.destination("whole") / packed.id / "tree"), source);

  std::vector<std::u16string> short1 = allPngs(packed);
  short1.erase(short1.begin() + 1);  // the second piece
  const Restored rebuilt = readBack(short1, f.destination("rebuilt"));
  EXPECT_EQ(rebuilt.restore.restored, 1);
  EXPECT_EQ(rebuilt.restore.lostEntries, 0);
  ASSERT_EQ(rebuilt.restore.recovery.size(), 1u);
  EXPECT_EQ(rebuilt.restore.recovery[0].rebuilt.size(), 1u);
  EXPECT_EQ(testing::treeOf(f.destination("rebuilt") / packed.id / "tree"), source);
}

using Color = PngForm::Color;

// Palettes need pngs of at most 256 colours: pieces of 10 x 10 pixels
// (the checks and recovery pngs are as wide and hardly taller).
INSTANTIATE_TEST_SUITE_P(
    Forms, LosslessForms,
    ::testing::Values(
        LosslessCase{"palette_of_rgb8", {10, 10, false, false}, colour(Color::Palette), 3},
        LosslessCase{"palette_8_bit_of_rgb8", {10, 10, false, false},
                     colour(Color::Palette, false, false), 3},
        LosslessCase{"palette_with_trns_of_rgba8", {8, 8, true, false}, colour(Color::Palette), 3},
        LosslessCase{"interlaced_palette_of_rgba8", {8, 8, true, false},
                     colour(Color::Palette, true), 3},
        LosslessCase{"interlaced_rgb8", {13, 11, false, false}, interlaced(), 2},
        LosslessCase{"interlaced_rgba16", {9, 7, true, true}, interlaced(), 6},
        // Pieces of 9 KiB and more: several IDATs each.
        LosslessCase{"idat_chunks_of_8_kib", {48, 24, true, true, 24000}, layout(0, 8192, false),
                     6},
        LosslessCase{"text_chunks_added", {20, 12, false, false}, layout(0, 0, true), 2},
        LosslessCase{"paeth_filter_rgb16", {20, 12, false, true, 2000},
                     layout(PNG_FILTER_PAETH, 0, false), 2},
        LosslessCase{"every_filter_rgba8", {20, 12, true, false, 2000},
                     layout(PNG_ALL_FILTERS, 0, false), 6}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- With loss ------------------------------------------------------------

enum class Given { Everything, PiecesAndChecks, PiecesOnly };

struct LossyCase {
  const char* label;
  Shape shape;
  testing::Lossy conversion;
  Given given;
  // The reason given for the converted png; "ID" stands for the package id.
  std::u16string reason;
};

std::ostream& operator<<(std::ostream& out, const LossyCase& c) { return out << c.label; }

std::u16string withId(std::u16string text, const std::u16string& id) {
  const size_t at = text.find(u"ID");
  if (at != std::u16string::npos) text.replace(at, 2, id);
  return text;
}

class LossyForms : public ::testing::TestWithParam<LossyCase> {};

// The second piece is converted with loss. The scan names the conversion
// as the reason that png is not read, and reads nothing else amiss; the
// package is incomplete, or with its recovery png restores whole, the
// converted piece rebuilt from the others like a lost one.
TEST_P(LossyForms, NameTheConversionAndLeaveThePngUnread) {
  const LossyCase& c = GetParam();
  FormsFixture f;
  const Packed packed = f.pack(c.shape);
  ASSERT_GE(packed.pieces.size(), 4u);
  const std::u16string converted = packed.pieces[1];
  ASSERT_TRUE(testing::convertPng(narrow(converted), c.conversion));
  std::vector<std::u16string> given = packed.pieces;
  if (c.given != Given::PiecesOnly) given.push_back(packed.checks);
  if (c.given == Given::Everything) {
    given.insert(given.end(), packed.recovery.begin(), packed.recovery.end());
  }

  const Restored read = readBack(given, f.destination("out"));
  ASSERT_EQ(read.facts.others.size(), 1u);
  EXPECT_EQ(read.facts.others[0].path, converted);
  EXPECT_EQ(narrow(read.facts.others[0].reason), narrow(withId(c.reason, packed.id)));
  ASSERT_EQ(read.facts.packages.size(), 1u);
  EXPECT_FALSE(read.facts.packages[0].complete);
  EXPECT_FALSE(read.facts.packages[0].pngs[1].has_value());
  if (c.given == Given::Everything) {
    EXPECT_EQ(read.restore.restored, 1);
    ASSERT_EQ(read.restore.recovery.size(), 1u);
    ASSERT_EQ(read.restore.recovery[0].rebuilt.size(), 1u);
    EXPECT_FALSE(read.restore.recovery[0].rebuilt[0].damaged);
    EXPECT_EQ(testing::treeOf(f.destination("out") / packed.id / "tree"), testing::treeOf(f.src()));
  } else {
    // Read without the piece: incomplete, or with its checks png, read
    // around the missing piece with the files in it left out.
    const MessageCode expected = c.given == Given::PiecesOnly ? MessageCode::PackageIncomplete
                                                              : MessageCode::PackageDamaged;
    bool named = false;
    for (const JobMessage& m : read.messages) {
      named = named || (m.code == expected && m.packageId == packed.id);
    }
    EXPECT_TRUE(named) << narrow(read.messages.empty() ? u"" : read.messages[0].text);
    if (c.given == Given::PiecesOnly) {
      EXPECT_EQ(read.restore.restored, 0);
    } else {
      EXPECT_GT(read.restore.lostEntries, 0);
    }
  }
}

using testing::Lossy;

INSTANTIATE_TEST_SUITE_P(
    Conversions, LossyForms,
    ::testing::Values(
        LossyCase{"eight_bits_of_rgba16", {8, 6, true, true}, Lossy::EightBits, Given::Everything,
                  u"a png of package ID, converted from 16 to 8 bits per channel: it cannot be "
                  u"read as one of its pieces"},
        LossyCase{"eight_bits_of_rgb16_pieces_alone", {12, 8, false, true}, Lossy::EightBits,
                  Given::PiecesOnly,
                  u"a png of package ID, converted from 16 to 8 bits per channel: it cannot be "
                  u"read as one of its pieces"},
        LossyCase{"alpha_dropped_rgba8", {10, 8, true, false}, Lossy::AlphaDropped,
                  Given::Everything,
                  u"a png of package ID, its alpha channel was dropped: it cannot be read as one "
                  u"of its pieces"},
        LossyCase{"alpha_dropped_rgba16_with_checks", {8, 8, true, true}, Lossy::AlphaDropped,
                  Given::PiecesAndChecks,
                  u"a png of package ID, its alpha channel was dropped: it cannot be read as one "
                  u"of its pieces"},
        // Cut down, the header survives: the checks png, the recovery png
        // or the other pieces say what it should measure.
        LossyCase{"cropped_with_recovery", {10, 10, false, false}, Lossy::Cropped,
                  Given::Everything, u"resized to 9 x 9 from 10 x 10"},
        LossyCase{"cropped_with_checks", {12, 9, true, false}, Lossy::Cropped,
                  Given::PiecesAndChecks, u"resized to 11 x 8 from 12 x 9"},
        LossyCase{"cropped_pieces_alone", {10, 10, false, false}, Lossy::Cropped,
                  Given::PiecesOnly, u"resized to 9 x 9 from 10 x 10"}),
    [](const auto& info) { return std::string(info.param.label); });

// A png of another format altogether under a package png's name is no png.
TEST(LossyForms, AnotherFormatIsNotAPng) {
  FormsFixture f;
  const Packed packed = f.pack({10, 10, false, false});
  ASSERT_GE(packed.pieces.size(), 3u);
  testing::writeBytes(fs::path(packed.pieces[1]),
                      {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01});
  ReadJob job;
  const ScanFacts facts = job.scan(packed.pieces, u16(f.destination("out")));
  ASSERT_EQ(facts.others.size(), 1u);
  EXPECT_EQ(narrow(facts.others[0].reason), "not a png");
}

}  // namespace
}  // namespace pixcrate
