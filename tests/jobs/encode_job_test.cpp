/*
 * Tests planEncodeSteps and runEncodeJob. A table of step plans checks rows per call, total steps
 * and the progress bar's range for given memory levels and piece shapes. The job tests plan a real
 * package through planPackage with an EncodeFixture, run it, and then read back what a
 * RecordingHost saw. They cover a whole run's progress texts, cancelling between steps and between
 * a step's sub-calls, a png that cannot be created, an input that vanished after planning and one
 * that shrank. Each run plans the package first, because the writer's piece count and last height
 * feed the step plan.
 */
#include "jobs/encode_job.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/package/package_writer.h"
#include "engine/sealed/sealing_writer.h"
#include "jobs/job_test_util.h"
#include "jobs/plan.h"
#include "platform/platform.h"

namespace pixcrate {
namespace {

#ifdef _WIN32
constexpr int ENOENT_OR_NOT_FOUND = 2;  // ERROR_FILE_NOT_FOUND
#else
// On other platforms the errno value for a missing file is used, since platform::errorText of this
// code is looked for in the message the job gives for a vanished input.
constexpr int ENOENT_OR_NOT_FOUND = ENOENT;
#endif

namespace fs = std::filesystem;
using testing::patternBytes;
using testing::RecordingHost;
using testing::TempDir;
using testing::u16;
using testing::writeBytes;
using testing::writeText;

// One row of the step-plan table: the four inputs handed to planEncodeSteps, then the rowsPerCall,
// totalSteps, progressMask and barRange it must return.
struct StepCase {
  const char* name;
  int memoryLevel;
  int outputHeight;
  int64_t pieceCount;
  int lastHeight;
  int rowsPerCall;
  int64_t totalSteps;
  int64_t progressMask;
  int64_t barRange;
};

class EncodeStepPlanning : public ::testing::TestWithParam<StepCase> {};

TEST_P(EncodeStepPlanning, RowsStepsAndBarRange) {
  const StepCase& c = GetParam();
  const EncodeStepPlan plan =
      planEncodeSteps(c.memoryLevel, c.outputHeight, c.pieceCount, c.lastHeight);
  EXPECT_EQ(plan.rowsPerCall, c.rowsPerCall);
  EXPECT_EQ(plan.totalSteps, c.totalSteps);
  EXPECT_EQ(plan.progressMask, c.progressMask);
  EXPECT_EQ(plan.barRange, c.barRange);
}

// In these rows rowsPerCall is 1 at level 0, 4 at level 2 and 16 at level 4, and the whole png
// height at kMemoryLevelMax. Totals add the calls of the full pieces to those of the last:
// ShorterLastPiece needs ceil(10/4) = 3 calls for each of two pieces plus ceil(5/4) = 2, which is
// 8. A lastHeight of 0 counts as full, so 3 x 20480 = 61440.
INSTANTIATE_TEST_SUITE_P(
    Plans, EncodeStepPlanning,
    ::testing::Values(
        StepCase{"OnePieceLevel4", 4, 480, 1, 480, 16, 30, 0, 30},
        StepCase{"ThreeTallPiecesLevel0", 0, 20480, 3, 0, 1, 61440, 0, 61440},
        StepCase{"FiveTallPiecesHalveTheBar", 0, 20480, 5, 20480, 1, 102400, 1, 51200},
        StepCase{"TallerLastPieceGetsItsExtraCalls", 0, 10, 2, 13, 1, 23, 0, 23},
        StepCase{"ShorterLastPiece", 2, 10, 3, 5, 4, 8, 0, 8},
        StepCase{"MaxOnePngPerStep", kMemoryLevelMax, 480, 3, 480, 480, 3, 0, 3},
        StepCase{"MaxShorterLastPiece", kMemoryLevelMax, 100, 3, 50, 100, 3, 0, 3},
        StepCase{"MaxTallerLastPiece", kMemoryLevelMax, 100, 2, 250, 100, 4, 0, 4},
        StepCase{"MaxIsNeverReduced", kMemoryLevelMax, 1, 9999 * 7, 1, 1, 69993, 0, 69993}),
    [](const ::testing::TestParamInfo<StepCase>& info) { return info.param.name; });

// A package planned from `dropped` with FixedSize pngs of width x height
// (RGB, 8 bits), ready for the job.
struct EncodeFixture {
  // The fixed clock makes the package id, and so the output folder's name, the same on every run.
  platform::FixedClock clock{{2011, 4, 14, 9, 5, 7, 123}, 5};
  Keystreams keys;
  SealingWriter writer{keys, clock};
  RecordingHost host;
  PackagePlan plan;

  // ASSERT_EQ only returns from this helper, so after a refused plan the caller carries on with
  // the failure recorded; run() must come after it because the step plan reads the planned writer.
  void plan_(const std::vector<fs::path>& dropped, int width, int height, const fs::path& out) {
    PackOptions o;
    o.shapeMode = ShapeMode::FixedSize;
    o.width = width;
    o.height = height;
    o.alpha = false;
    o.sixteenBit = false;
    o.outputParent = u16(out);
    std::vector<std::u16string> paths;
    for (const fs::path& p : dropped) paths.push_back(u16(p));
    ASSERT_EQ(planPackage(paths, o, writer, host, plan), PlanResult::Planned);
  }
  // The steps come from the planned height and the writer's piece count and last height;
  // chunkBytes bounds the bytes of each sub-call within a step.
  EncodeOutcome run(int memoryLevel, int64_t chunkBytes = kStepChunkBytes) {
    const EncodeStepPlan steps =
        planEncodeSteps(memoryLevel, plan.outputHeight, writer.pieceCount(), writer.lastHeight());
    return runEncodeJob(writer, steps, host, chunkBytes);
  }
};

TEST(EncodeJob, OnePieceOf480RowsTakes30StepsFrom3_33To100Percent) {
  TempDir dir;
  writeBytes(dir / "in" / "a.bin", patternBytes(500));
  EncodeFixture f;
  f.plan_({dir / "in" / "a.bin"}, 10, 480, dir / "out");
  // Level 4 writes 16 rows a call, so 480 / 16 = 30 steps; the first text is 1/30 = 3.33% and the
  // last 100.00%.
  const EncodeOutcome outcome = f.run(4);
  EXPECT_TRUE(outcome.completed);
  EXPECT_EQ(f.host.steps, 30);
  ASSERT_EQ(f.host.texts.size(), 30u);
  EXPECT_EQ(f.host.texts.front(), u"3.33%");
  EXPECT_EQ(f.host.texts.back(), u"100.00%");
  ASSERT_EQ(outcome.pieces.size(), 1u);
  EXPECT_TRUE(fs::exists(fs::path(outcome.pieces[0])));
  EXPECT_TRUE(f.host.messages.empty());
  EXPECT_EQ(f.writer.entryCount(), 0);  // released
}

TEST(EncodeJob, CancelStopsBetweenStepsAndLeavesNoPngBehind) {
  TempDir dir;
  writeBytes(dir / "in" / "a.bin", patternBytes(420));
  EncodeFixture f;
  f.plan_({dir / "in" / "a.bin"}, 10, 4, dir / "out");  // 120 bytes a png, 5 pngs
  ASSERT_EQ(f.writer.pieceCount(), 5);
  // One row per step: the third png's second step is step 10.
  f.host.onStep = [&](int64_t step) {
    // onStep gets the count after it was incremented, so the flag is set during step 10 and is
    // seen before step 11.
    if (step == 10) f.host.cancelRequested = true;
  };
  const EncodeOutcome outcome = f.run(0);
  EXPECT_TRUE(outcome.cancelled);
  EXPECT_FALSE(outcome.completed);
  EXPECT_TRUE(outcome.pieces.empty());
  EXPECT_TRUE(outcome.removedUnfinished);
  // Two finished pngs and a third begun were removed, and the folder made
  // for them with them.
  EXPECT_FALSE(fs::exists(fs::path(f.plan.outputFolder)));
  ASSERT_EQ(f.host.messages.size(), 1u);
  EXPECT_EQ(f.host.messages[0].kind, MessageKind::Warning);
  EXPECT_NE(f.host.messages[0].text.find(u"pngs were removed"), std::u16string::npos);
}

struct WholePngCancelCase {
  const char* name;
  int64_t chunkBytes;
  bool cancelled;
};

class EncodeWholePngCancel : public ::testing::TestWithParam<WholePngCancelCase> {};

// A package of one png written a whole png a step has a single step; a
// cancel asked for when it begins is seen between the step's sub-calls.
// Only a package whose last rows went in one sub-call finishes first.
TEST_P(EncodeWholePngCancel, CancelDuringTheOnlyStepStopsBetweenSubCalls) {
  const WholePngCancelCase& c = GetParam();
  TempDir dir;
  writeBytes(dir / "in" / "a.bin", patternBytes(500));
  // The out folder exists before the snapshot, so the tree compared afterwards must lose only the
  // package folder the job made inside it.
  fs::create_directories(dir / "out");
  EncodeFixture f;
  f.plan_({dir / "in" / "a.bin"}, 10, 40, dir / "out");  // rows of 30 bytes, one png
  ASSERT_EQ(f.writer.pieceCount(), 1);
  const auto before = testing::treeOf(dir.path());
  // Setting the flag on every step means the cancel is already asked for when the only step begins
  // writing.
  f.host.onStep = [&](int64_t) { f.host.cancelRequested = true; };
  const EncodeOutcome outcome = f.run(kMemoryLevelMax, c.chunkBytes);

  // The progress plan is the same either way: one step, one text.
  EXPECT_EQ(f.host.steps, 1);
  EXPECT_EQ(f.host.texts, std::vector<std::u16string>{u"100.00%"});
  EXPECT_EQ(outcome.cancelled, c.cancelled);
  EXPECT_EQ(outcome.completed, !c.cancelled);
  if (c.cancelled) {
    EXPECT_TRUE(outcome.pieces.empty());
    EXPECT_TRUE(outcome.removedUnfinished);
    EXPECT_EQ(testing::treeOf(dir.path()), before);  // nothing left, not even the folder
    ASSERT_EQ(f.host.messages.size(), 1u);
    EXPECT_EQ(f.host.messages[0].kind, MessageKind::Warning);
    EXPECT_EQ(f.host.messages[0].code, MessageCode::UnfinishedRemoved);
  } else {
    ASSERT_EQ(outcome.pieces.size(), 1u);
    EXPECT_TRUE(fs::exists(fs::path(outcome.pieces[0])));
    EXPECT_TRUE(f.host.messages.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    ChunkBounds, EncodeWholePngCancel,
    ::testing::Values(WholePngCancelCase{"WholePngInOneSubCall", kStepChunkBytes, false},
                      WholePngCancelCase{"FourRowSubCalls", 4 * 30, true},
                      WholePngCancelCase{"BoundBelowOneRowStillWritesARow", 1, true}),
    [](const ::testing::TestParamInfo<WholePngCancelCase>& info) { return info.param.name; });

TEST(EncodeJob, PngThatCannotBeCreatedStopsTheJobAndNamesIt) {
  TempDir dir;
  writeBytes(dir / "in" / "a.bin", patternBytes(100));
  // A plain file at the output parent's path means the package folder, and with it the png, cannot
  // be created.
  writeText(dir / "blocker", "a file where the output folder should go");
  EncodeFixture f;
  f.plan_({dir / "in" / "a.bin"}, 64, 64, dir / "blocker");
  const EncodeOutcome outcome = f.run(0);
  EXPECT_FALSE(outcome.completed);
  EXPECT_EQ(outcome.failure, WriteResult::OutputUnavailable);
  EXPECT_EQ(f.host.texts.size(), 1u);  // no step after the failing one
  ASSERT_EQ(f.host.messages.size(), 1u);
  const JobMessage& m = f.host.messages[0];
  EXPECT_EQ(m.kind, MessageKind::Error);
  // The message carries the full png path: the output folder, which ends in a separator, then the
  // png name and ".png".
  EXPECT_NE(m.text.find(f.plan.outputFolder + f.plan.pngName + u".png"), std::u16string::npos);
  EXPECT_NE(m.text.find(u"cannot be created"), std::u16string::npos);
  EXPECT_EQ(m.text.find(u"Incomplete"), std::u16string::npos);
}

TEST(EncodeJob, FileThatVanishedBeforeItsContentStopsTheJobAndNamesBothFiles) {
  TempDir dir;
  writeBytes(dir / "in" / "a.bin", patternBytes(100));
  writeBytes(dir / "in" / "b.bin", patternBytes(400));
  EncodeFixture f;
  // Dropping the folder plans both files; b.bin is removed after planning, so its content cannot
  // be opened when the job reaches it.
  f.plan_({dir / "in"}, 10, 40, dir / "out");
  fs::remove(dir / "in" / "b.bin");
  const EncodeOutcome outcome = f.run(0);
  EXPECT_EQ(outcome.failure, WriteResult::InputOpenFailed);
  // The first error names the file, its open failure and the system's text for a missing file; the
  // second reports the pngs already written being removed together with their folder.
  ASSERT_EQ(f.host.errors(), 2);
  const std::u16string& text = f.host.messages[0].text;
  EXPECT_NE(text.find(u16(dir / "in" / "b.bin")), std::u16string::npos);
  EXPECT_NE(text.find(u"cannot be opened"), std::u16string::npos);
  EXPECT_NE(text.find(platform::errorText(ENOENT_OR_NOT_FOUND)), std::u16string::npos)
      << platform::toUtf8(text);
  EXPECT_NE(f.host.messages[1].text.find(u"pngs were removed from " + f.plan.outputFolder),
            std::u16string::npos);
  EXPECT_FALSE(fs::exists(fs::path(f.plan.outputFolder)));
}

TEST(EncodeJob, FileThatShrankIsPackedWithZerosAndReportedAsAWarning) {
  TempDir dir;
  writeBytes(dir / "in" / "a.bin", patternBytes(300));
  EncodeFixture f;
  f.plan_({dir / "in" / "a.bin"}, 64, 64, dir / "out");
  // The input is rewritten to 100 bytes after being planned at 300, so the job gets fewer bytes
  // than planned yet completes with a single warning.
  writeBytes(dir / "in" / "a.bin", patternBytes(100));
  const EncodeOutcome outcome = f.run(4);
  EXPECT_TRUE(outcome.completed);
  ASSERT_EQ(f.host.messages.size(), 1u);
  EXPECT_EQ(f.host.messages[0].kind, MessageKind::Warning);
  EXPECT_NE(f.host.messages[0].text.find(u16(dir / "in" / "a.bin") + u" delivered 100 of 300"),
            std::u16string::npos);
}

}  // namespace
}  // namespace pixcrate
