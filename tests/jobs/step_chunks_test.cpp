// Steps written and read in sub-calls: the pngs and the restored trees do
// not depend on the memory level nor on how a step is divided, whatever
// the shape of the last png.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/package/extractor.h"
#include "engine/sealed/unsealing_extractor.h"
#include "engine/package/format.h"
#include "engine/package/package_scanner.h"
#include "jobs/encode_job.h"
#include "jobs/job_test_util.h"
#include "jobs/pack_fixture.h"
#include "jobs/plan.h"
#include "jobs/restore_job.h"
#include "platform/platform.h"

namespace pixcrate {
namespace {

namespace fs = std::filesystem;
using testing::PieceShape;
using testing::patternBytes;
using testing::readBytes;
using testing::RecordingHost;
using testing::ShapedPack;
using testing::TempDir;
using testing::treeOf;
using testing::u16;
using testing::writeBytes;
using testing::writeText;

const platform::LocalTime kStamp{2013, 6, 7, 8, 9, 10, 11};

struct ShapeCase {
  const char* name;
  PieceShape shape;
};

class ChunkedSteps : public ::testing::TestWithParam<ShapeCase> {
 protected:
  void SetUp() override {
    writeText(dir_ / "data" / "a.txt", "short");
    writeBytes(dir_ / "data" / "b.bin", patternBytes(2500, 11));
    writeBytes(dir_ / "data" / "sub" / "c.bin", patternBytes(700, 12));
    // Every pack stores the access times, which reading may move: they are
    // set ahead of the last-write and change times, where reading leaves
    // them as they are, so that one pack does not change the next.
    std::vector<fs::path> all{dir_ / "data"};
    for (const auto& item : fs::recursive_directory_iterator(dir_ / "data")) {
      all.push_back(item.path());
    }
    constexpr platform::FileTime kHour = platform::FileTime{36000000000};
    for (const fs::path& p : all) {
      platform::FileTimes times;
      ASSERT_TRUE(platform::getTimes(u16(p), times));
      times.creation = 0;
      times.lastAccess = times.lastWrite + kHour;
      times.lastWrite -= kHour;
      ASSERT_TRUE(platform::setTimes(u16(p), times));
    }
  }

  // Three rows of the widest png a sub-call: no step height in the table
  // is a multiple of it, so steps end in the middle of a sub-call sequence.
  int64_t threeRows() const {
    const PieceShape& s = GetParam().shape;
    return 3 * rowLength(std::max(s.width, s.lastWidth), s.alpha, s.sixteenBit);
  }

  ShapedPack pack(const std::string& label, int memoryLevel, int64_t chunkBytes) const {
    return testing::packShaped({dir_ / "data"}, GetParam().shape, memoryLevel, chunkBytes,
                               dir_ / ("pngs-" + label), kStamp);
  }

  TempDir dir_;
};

constexpr int kLevels[] = {0, 4, 7, kMemoryLevelMax};

// The reference is written a row a call (level 0, one row per sub-call
// anyway); every level with three-row sub-calls gives the same bytes and
// the same progress plan.
TEST_P(ChunkedSteps, PngsAreTheSameBytesAtEveryLevel) {
  const PieceShape& shape = GetParam().shape;
  const ShapedPack reference = pack("reference", 0, kStepChunkBytes);
  ASSERT_GT(reference.packed.pieces.size(), 2u);
  if (shape.lastExtraRows > 0) {
    EXPECT_GT(reference.lastHeight, shape.height);
  } else if (shape.lastExtraRows < 0) {
    EXPECT_LT(reference.lastHeight, shape.height);
  }

  for (const int level : kLevels) {
    SCOPED_TRACE("memory level " + std::to_string(level));
    const ShapedPack chunked = pack("level" + std::to_string(level), level, threeRows());
    EXPECT_EQ(chunked.packed.id, reference.packed.id);
    ASSERT_EQ(chunked.packed.pieces.size(), reference.packed.pieces.size());
    for (size_t k = 0; k < chunked.packed.pieces.size(); ++k) {
      EXPECT_TRUE(readBytes(fs::path(chunked.packed.pieces[k])) ==
                  readBytes(fs::path(reference.packed.pieces[k])))
          << "png " << k + 1 << " of " << chunked.packed.pieces.size();
    }
    // One stepProgress and one text a planned step, however it was divided.
    EXPECT_EQ(chunked.progressSteps, chunked.plannedSteps);
    EXPECT_EQ(chunked.barSteps, chunked.plannedSteps);
    EXPECT_EQ(static_cast<int64_t>(chunked.progressTexts), chunked.plannedSteps);
  }
}

TEST_P(ChunkedSteps, RestoresTheSameTreeAtEveryLevel) {
  const ShapedPack packed = pack("pngs", 4, kStepChunkBytes);
  ASSERT_GT(packed.packed.pieces.size(), 2u);
  for (const int level : kLevels) {
    SCOPED_TRACE("memory level " + std::to_string(level));
    const fs::path out = dir_ / ("out" + std::to_string(level));
    Keystreams keys;
    PackageScanner scanner(keys);
    UnsealingExtractor extractor(scanner, keys);
    RecordingHost host;
    scanner.scanDroppedPngs(packed.packed.pieces);
    scanner.groupPieces(u16(out) + platform::kNativeSeparator);
    const RestoreOutcome outcome = runRestoreJob(scanner, extractor, level, host, threeRows());
    EXPECT_EQ(outcome.restored, 1);
    EXPECT_TRUE(host.messages.empty()) << platform::toUtf8(host.allText());
    EXPECT_EQ(treeOf(out / fs::path(packed.packed.id) / "data"), treeOf(dir_ / "data"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ChunkedSteps,
    ::testing::Values(
        ShapeCase{"TallerLastRgb8", {5, 37, 0, 20, false, false, false}},
        ShapeCase{"ShorterLastRgba8Full", {7, 37, 0, -1, true, false, true}},
        ShapeCase{"WiderShorterLastRgb16", {5, 21, 9, -1, false, true, false}},
        ShapeCase{"NarrowerTallerLastRgba8", {6, 33, 4, 7, true, false, false}},
        ShapeCase{"OddHeightsRgba16Full", {3, 19, 0, 0, true, true, true}}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace pixcrate
