/*
 * Tests planPackage and the arithmetic under it. Each test plans a drop with a SealingWriter on a
 * fixed clock, so the package id and the output folder named after it are known in advance. The
 * tests check the chosen png dimensions, piece count and last-piece size. They also check the
 * refusals for pngs too small for the header, more than 9999 pngs, nothing dropped and a cancelled
 * collection. A parameter table drives pieceDimensions and lastPieceDimensions for every shape
 * mode, while pixelsNeeded and isqrt get direct cases.
 */
#include "jobs/plan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "engine/package/format.h"
#include "engine/package/package_writer.h"
#include "engine/sealed/sealing_writer.h"
#include "jobs/job_test_util.h"
#include "platform/platform.h"

namespace pixcrate {
namespace {

namespace fs = std::filesystem;
using testing::patternBytes;
using testing::RecordingHost;
using testing::TempDir;
using testing::u16;
using testing::writeBytes;

const platform::LocalTime kStamp{2011, 4, 14, 9, 5, 7, 123};
// The stamp's fields written as digits, which the tests expect as the png name and folder name of
// a package planned on this clock.
constexpr char16_t kId[] = u"20110414090507123";

// A writer on a fixed clock, and the planning of one drop with it.
struct Planner {
  platform::FixedClock clock{kStamp, 77};
  Keystreams keys;
  SealingWriter writer{keys, clock};
  RecordingHost host;
  PackagePlan plan;

  // Converts the paths and plans into the struct's own plan, so each Planner holds the result of
  // one drop.
  PlanResult run(const std::vector<fs::path>& dropped, const PackOptions& options) {
    std::vector<std::u16string> paths;
    for (const fs::path& p : dropped) paths.push_back(u16(p));
    return planPackage(paths, options, writer, host, plan);
  }
};

// Only shape and dimensions are set; every other option keeps its default.
PackOptions options(ShapeMode shape, int width, int height, bool alpha, bool sixteenBit) {
  PackOptions o;
  o.shapeMode = shape;
  o.width = width;
  o.height = height;
  o.alpha = alpha;
  o.sixteenBit = sixteenBit;
  return o;
}

// A file named "a" of `size` bytes adds size + 40 bytes to the stream
// (a record of 72 bytes, the content after its first 32).
fs::path streamOfLength(const TempDir& dir, int64_t totalStreamLength) {
  const fs::path file = dir / "a";
  // totalStreamLength must be at least 40, or the size passed to patternBytes goes negative.
  writeBytes(file, patternBytes(static_cast<size_t>(totalStreamLength - 40)));
  return file;
}

TEST(PlanPackage, SquareOneSmallFileIsOnePngNamedByTheId) {
  TempDir dir;
  writeBytes(dir / "a.txt", patternBytes(1000));
  Planner p;
  // Square ignores the 640 x 480 given in the options.
  ASSERT_EQ(p.run({dir / "a.txt"}, options(ShapeMode::Square, 640, 480, true, true)),
            PlanResult::Planned);
  // T = 80 + 968, px = 1068 / 8 + 1 = 134, side = 11 + 1.
  EXPECT_EQ(p.writer.totalStreamLength(), 1048);
  EXPECT_EQ(p.plan.outputWidth, 12);
  EXPECT_EQ(p.plan.outputHeight, 12);
  EXPECT_EQ(p.writer.pieceCount(), 1);
  EXPECT_EQ(p.plan.pngName, kId);
  // Without an outputParent the folder goes beside the dropped item: its parent, then the id, each
  // followed by the native separator.
  EXPECT_EQ(p.plan.outputFolder,
            u16(dir.path()) + platform::kNativeSeparator + kId + platform::kNativeSeparator);
  EXPECT_EQ(p.writer.folder(), p.plan.outputFolder);
}

TEST(PlanPackage, FixedWidthSplitsAndSizesTheLastPieceForWhatItHolds) {
  TempDir dir;
  Planner p;
  ASSERT_EQ(
      p.run({streamOfLength(dir, 300000)}, options(ShapeMode::FixedWidth, 4, 1, false, false)),
      PlanResult::Planned);
  // px = 100007; 100007 / 4 exceeds the limit, so the pieces are 4 x 20480.
  EXPECT_EQ(p.plan.outputWidth, 4);
  EXPECT_EQ(p.plan.outputHeight, 20480);
  EXPECT_EQ(p.writer.pieceCount(), 2);
  // With (54280 + 20) / 3 + 1 = 18101 pixels, 4 columns need ceil(18101 / 4) = 4526 rows, since 4
  // x 4525 = 18100.
  EXPECT_EQ(p.writer.lastUsedBytes(), 54280);
  EXPECT_EQ(lastPiecePixels(p.writer.lastUsedBytes(), p.writer.headerLength(), false, false),
            18101u);
  EXPECT_EQ(p.writer.lastWidth(), 4);
  EXPECT_EQ(p.writer.lastHeight(), 4526);
}

TEST(PlanPackage, StreamFillingTheLastPieceExactlyKeepsItsDimensions) {
  TempDir dir;
  Planner p;
  // Two full payloads of 4 x 20480 RGB pngs (245760 - 20 bytes each).
  ASSERT_EQ(
      p.run({streamOfLength(dir, 2 * 245740)}, options(ShapeMode::FixedWidth, 4, 1, false, false)),
      PlanResult::Planned);
  EXPECT_EQ(p.writer.pieceCount(), 2);
  // Zero used bytes in the last piece means it is full, so it keeps the 4 x 20480 of the others.
  EXPECT_EQ(p.writer.lastUsedBytes(), 0);
  EXPECT_EQ(p.writer.lastWidth(), 4);
  EXPECT_EQ(p.writer.lastHeight(), 20480);
}

TEST(PlanPackage, FixedSizeKeepsTheGivenDimensionsForEveryPiece) {
  TempDir dir;
  Planner p;
  ASSERT_EQ(p.run({streamOfLength(dir, 1000)}, options(ShapeMode::FixedSize, 10, 7, false, false)),
            PlanResult::Planned);
  // 210 bytes per png, 190 after the header: six pngs for 1000 bytes.
  EXPECT_EQ(p.writer.pieceCount(), 6);
  EXPECT_EQ(p.plan.outputWidth, 10);
  EXPECT_EQ(p.plan.outputHeight, 7);
  // FixedSize keeps 10 x 7 for the last png even though it holds only 1000 - 5 x 190 = 50 bytes.
  EXPECT_EQ(p.writer.lastWidth(), 10);
  EXPECT_EQ(p.writer.lastHeight(), 7);
}

TEST(PlanPackage, FixedSizeTooSmallForTheHeaderIsRefusedAndReleasesTheWriter) {
  TempDir dir;
  writeBytes(dir / "a.txt", patternBytes(10));
  // At 1 x 1 the four forms hold 3, 4, 6 or 8 bytes, all below the 20-byte header.
  for (const bool alpha : {false, true}) {
    for (const bool sixteenBit : {false, true}) {
      Planner p;
      EXPECT_EQ(p.run({dir / "a.txt"}, options(ShapeMode::FixedSize, 1, 1, alpha, sixteenBit)),
                PlanResult::PngTooSmall);
      // A refusal releases the writer, leaving no entries.
      EXPECT_EQ(p.writer.entryCount(), 0);
    }
  }
  EXPECT_EQ(planResultText(PlanResult::PngTooSmall),
            u"Png size is too small to hold info & files.\nPlease make output dimension larger.");
}

TEST(PlanPackage, HeaderLongerThanAFixedSideAllowsIsRefused) {
  TempDir dir;
  writeBytes(dir / "a.txt", patternBytes(10));
  // A header of 20 + 2 x 40000 bytes; a piece one pixel wide or high stops
  // at 20480 pixels, 61440 bytes in RGB at 8 bits.
  for (const ShapeMode shape : {ShapeMode::FixedWidth, ShapeMode::FixedHeight}) {
    Planner p;
    PackOptions o = options(shape, 1, 1, false, false);
    o.password = std::u16string(40000, u'p');
    EXPECT_EQ(p.run({dir / "a.txt"}, o), PlanResult::PngTooSmall);
    EXPECT_EQ(p.writer.entryCount(), 0);
  }
}

TEST(PlanPackage, MoreThan9999PngsAreRefusedAndReleaseTheWriter) {
  TempDir dir;
  // 700 MB that cost no disk: a sparse file.
  const fs::path big = dir / "big.bin";
  {
    platform::File file = platform::File::createAlways(u16(big));
    // Seeking to one byte before 700,000,000 and writing it gives a file of that length without
    // writing the rest.
    ASSERT_TRUE(file.seek(700u * 1000u * 1000u - 1));
    const uint8_t last = 1;
    ASSERT_TRUE(file.write(&last, 1));
  }
  Planner p;
  // 1 x 20480 RGB at 8 bits: 61420 bytes of stream per png.
  EXPECT_EQ(p.run({big}, options(ShapeMode::FixedSize, 1, 20480, false, false)),
            PlanResult::TooManyPieces);
  EXPECT_EQ(p.writer.entryCount(), 0);
  EXPECT_TRUE(p.writer.entries().empty());
  EXPECT_EQ(planResultText(PlanResult::TooManyPieces),
            u"Over 9999 png's will be created because png size is too small.\n"
            u"Please make output dimension larger.");
}

TEST(PlanPackage, TypedPngNameAndOutputFolderAreUsed) {
  TempDir dir;
  writeBytes(dir / "in" / "a.txt", patternBytes(10));
  Planner p;
  PackOptions o;
  o.pngName = u"holiday";
  o.outputParent = u16(dir / "out");
  // The typed name is used for the png, while the folder under the chosen parent is still named by
  // the id.
  ASSERT_EQ(p.run({dir / "in" / "a.txt"}, o), PlanResult::Planned);
  EXPECT_EQ(p.plan.pngName, u"holiday");
  EXPECT_EQ(p.plan.outputFolder,
            u16(dir / "out") + platform::kNativeSeparator + kId + platform::kNativeSeparator);
}

TEST(PlanPackage, NothingDroppedAndCancelledCollection) {
  Planner nothing;
  EXPECT_EQ(nothing.run({}, PackOptions{}), PlanResult::NothingToPlan);

  TempDir dir;
  writeBytes(dir / "a.txt", patternBytes(10));
  Planner cancelled;
  // A cancel asked for before planning stops the collection of the dropped files and releases the
  // writer.
  cancelled.host.cancelRequested = true;
  EXPECT_EQ(cancelled.run({dir / "a.txt"}, PackOptions{}), PlanResult::CollectionCancelled);
  EXPECT_EQ(cancelled.writer.entryCount(), 0);
}

// px is the pixel count of the whole stream, and lastPixels, the column headed x, that of the last
// piece.
struct ShapeCase {
  const char* name;
  ShapeMode shape;
  int64_t px;
  int width, height;  // the options' dimensions
  Dimensions piece;
  uint32_t lastPixels;
  Dimensions last;
};

class ShapeRules : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ShapeRules, PieceAndLastPieceDimensions) {
  const ShapeCase& c = GetParam();
  // Square sides are isqrt(px) + 1 even at a perfect square, so 144 gives 13. NearSquare takes
  // width isqrt(134) = 11 and a rounded-up height of 13. For FixedWidth, 204801 / 10 truncates to
  // 20480, so the height is the rounded-up 20481. Shape 9 plans as Square.
  const Dimensions piece = pieceDimensions(c.shape, c.px, c.width, c.height);
  EXPECT_EQ(piece.width, c.piece.width);
  EXPECT_EQ(piece.height, c.piece.height);
  // The last piece is sized from its own pixels. isqrt(18101) = 134 gives a square of 135, and
  // NearSquare gives 134 x 136 because 134 x 135 = 18090 falls short. The last square is not held
  // to 20480, so 500000000 gives 22361.
  const Dimensions last = lastPieceDimensions(c.shape, c.lastPixels, piece);
  EXPECT_EQ(last.width, c.last.width);
  EXPECT_EQ(last.height, c.last.height);
}

// 2^40 pixels are far past any cap, so Square and NearSquare pieces stop at 20480 x 20480.
constexpr int64_t kHuge = int64_t{1} << 40;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    AllShapes, ShapeRules,
    ::testing::Values(
        //        name                   shape                  px      w    h    piece            x           last
        ShapeCase{"SquareSmall",         ShapeMode::Square,     134,    640, 480, {12, 12},        134,        {12, 12}},
        ShapeCase{"SquarePerfectSquare", ShapeMode::Square,     144,    1,   1,   {13, 13},        18101,      {135, 135}},
        ShapeCase{"SquareLimited",       ShapeMode::Square,     kHuge,  1,   1,   {20480, 20480},  500000000u, {22361, 22361}},
        ShapeCase{"NearSquare",          ShapeMode::NearSquare, 134,    1,   1,   {11, 13},        18101,      {134, 136}},
        ShapeCase{"NearSquareLimited",   ShapeMode::NearSquare, kHuge,  1,   1,   {20480, 20480},  1,          {1, 1}},
        ShapeCase{"FixedWidth",          ShapeMode::FixedWidth, 100007, 4,   9,   {4, 20480},      18101,      {4, 4526}},
        ShapeCase{"FixedWidthFits",      ShapeMode::FixedWidth, 100,    7,   9,   {7, 15},         100,        {7, 15}},
        ShapeCase{"FixedWidthOneAboveTheLimit",
                                         ShapeMode::FixedWidth, 204801, 10,  9,   {10, 20481},     1,          {10, 1}},
        ShapeCase{"FixedWidthAtTheLimit",
                                         ShapeMode::FixedWidth, 204800, 10,  9,   {10, 20480},     1,          {10, 1}},
        ShapeCase{"FixedHeight",         ShapeMode::FixedHeight, 100007, 9,  4,   {20480, 4},      18101,      {4526, 4}},
        ShapeCase{"FixedSize",           ShapeMode::FixedSize,  100007, 30,  20,  {30, 20},        5,          {30, 20}},
        ShapeCase{"UnknownShapeIsSquare", static_cast<ShapeMode>(9), 134, 1, 1,   {12, 12},        134,        {12, 12}}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) { return info.param.name; });
// clang-format on

TEST(PlanArithmetic, PixelsNeededPerBytesPerPixel) {
  // (T + H) / bytes per pixel + 1 for 3, 4, 6 and 8 bytes per pixel.
  EXPECT_EQ(pixelsNeeded(1048, 20, true, true), 134);
  // 1068 / 6 = 178, plus 1 gives 179.
  EXPECT_EQ(pixelsNeeded(1048, 20, false, true), 179);
  // 1068 / 4 = 267, plus 1 gives 268.
  EXPECT_EQ(pixelsNeeded(1048, 20, true, false), 268);
  // 300020 / 3 = 100006, plus 1 gives 100007.
  EXPECT_EQ(pixelsNeeded(300000, 20, false, false), 100007);
}

TEST(PlanArithmetic, IsqrtIsExactAtSquaresAndAroundThem) {
  // 3037000499 is the root of the largest square below 2^63, and 4294967295 that of the largest
  // square in 64 bits, so the checks reach the top of the range.
  const uint64_t roots[] = {0, 1, 2, 11, 20480, 94906265, 3037000499u, 4294967295u};
  for (const uint64_t r : roots) {
    EXPECT_EQ(isqrt(r * r), r);
    // r = 0 is skipped because 0 - 1 would wrap to UINT64_MAX.
    if (r > 0) {
      EXPECT_EQ(isqrt(r * r - 1), r - 1);
    }
  }
  // UINT64_MAX lies between 4294967295 squared and 2^64, so its root floors to 4294967295.
  EXPECT_EQ(isqrt(UINT64_MAX), 4294967295u);
}

}  // namespace
}  // namespace pixcrate
