// The encode job: writes a planned package step by step, a bounded number
// of rows per step, keeping the host's progress moving.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/package/package_writer.h"
#include "jobs/host.h"

namespace pixcrate {

struct EncodeStepPlan {
  int rowsPerCall = 1;
  int64_t totalSteps = 0;
  int64_t progressMask = 0;
  int64_t barRange = 0;
};

// Calls a piece of `height` rows takes at `rowsPerCall` rows per call.
int64_t stepsPerPiece(int height, int rowsPerCall);

// memoryLevel 0..7 gives 2^level rows per call; kMemoryLevelMax writes
// `outputHeight` rows per call (a whole piece, unless the last is taller).
// lastHeight 0 means the last piece is as tall as the others.
EncodeStepPlan planEncodeSteps(int memoryLevel, int outputHeight, int64_t pieceCount,
                               int lastHeight);

struct EncodeOutcome {
  bool completed = false;  // every piece was written
  bool cancelled = false;
  WriteResult failure = WriteResult::RowsWritten;  // the step that stopped the job
  std::vector<std::u16string> pieces;              // the package's pngs when completed, in order
  bool removedUnfinished = false;  // an unfinished package's pngs were removed
  // Failed with InputOpenFailed: the input that could no longer be opened.
  std::u16string failedInput;
};

// Runs the plan against a begun writer and releases the writer at the end.
// A failing step stops the job; the host hears which file failed and why.
// A package that does not finish (failure or cancel) leaves no png behind:
// its pngs are removed and the host is told so. Files that delivered fewer
// bytes than planned, or grew, are reported as warnings. A step's rows go
// to the writer in sub-calls of at most `chunkBytes` bytes (one row at
// least), and cancel takes effect between any two of them; the pngs are the
// same whatever the bound.
EncodeOutcome runEncodeJob(PackageWriter& writer, const EncodeStepPlan& plan, JobHost& host,
                           int64_t chunkBytes = kStepChunkBytes);

}  // namespace pixcrate
