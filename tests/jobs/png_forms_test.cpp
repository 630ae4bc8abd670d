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

}  // namespace
}  // namespace pixcrate
