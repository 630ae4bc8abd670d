#include "jobs/encode_job.h"

#include <algorithm>

#include "engine/package/format.h"
#include "jobs/plan.h"
#include "platform/platform.h"

namespace pixcrate {

namespace {

// The file a failed step concerns: the input that could not be read, or
// the png that could not be written.
std::u16string failedFile(const PackageWriter& writer, WriteResult result) {
  if (!writer.failurePath().empty()) return writer.failurePath();
  const int index = writer.entryIndex();
  if (result == WriteResult::InputOpenFailed && index >= 0 &&
      static_cast<size_t>(index) < writer.entries().size()) {
    return writer.entries()[static_cast<size_t>(index)].path;
  }
  return pieceFileName(writer.folder(), writer.pngName(), writer.pieceIndex() + 1,
                       static_cast<int>(writer.pieceCount()));
}

JobMessage failureMessage(const PackageWriter& writer, WriteResult result) {
  std::u16string reason = platform::fromUtf8(writeResultText(result));
  if (writer.failureError() != 0) reason += u" (" + platform::errorText(writer.failureError()) + u")";
  JobMessage message;
  message.kind = MessageKind::Error;
  message.code = MessageCode::PackStopped;
  message.path = failedFile(writer, result);
  message.reason = reason;
  message.systemError = writer.failureError();
  message.text = u"Packing stopped at " + message.path + u": " + reason + u".";
  return message;
}

void reportShortReads(const PackageWriter& writer, JobHost& host) {
  for (const ShortRead& shortRead : writer.shortReads()) {
    JobMessage message;
    message.kind = MessageKind::Warning;
    message.path = shortRead.path;
    if (shortRead.sizeNow >= 0) {
      message.code = MessageCode::FileGrew;
      message.count = shortRead.expected;
      message.total = shortRead.sizeNow;
      message.text = shortRead.path + u" grew from " + decimalText(shortRead.expected) + u" to " +
                     decimalText(shortRead.sizeNow) +
                     u" bytes while it was packed; only the first " +
                     decimalText(shortRead.expected) + u" bytes were stored.";
    } else {
      message.code = MessageCode::FileShortRead;
      message.count = shortRead.delivered;
      message.total = shortRead.expected;
      message.text = shortRead.path + u" delivered " + decimalText(shortRead.delivered) +
                     u" of " + decimalText(shortRead.expected) +
                     u" bytes while it was packed; the missing bytes were stored as zeros.";
    }
    host.showMessage(message);
  }
}

// One step of the plan: `rows` rows, in sub-calls of at most `chunk` rows.
// The writer never runs a call past the end of its piece, so a step ends
// where the piece does (PieceFinished), just as one call of all the rows
// would; the rows laid are the same either way. A cancel between two
// sub-calls leaves `cancelled` set and the step unfinished.
WriteResult writeStep(PackageWriter& writer, int rows, int chunk, JobHost& host,
                      bool& cancelled) {
  for (int left = rows;;) {
    const int count = std::min(left, chunk);
    const WriteResult result = writer.writeRows(count);
    left -= count;
    if (result != WriteResult::RowsWritten || left == 0) return result;
    if (host.cancelRequested.load()) {
      cancelled = true;
      return result;
    }
  }
}

}  // namespace

int64_t stepsPerPiece(int height, int rowsPerCall) {
  if (height <= 0 || rowsPerCall <= 0) return 0;
  return (static_cast<int64_t>(height) + rowsPerCall - 1) / rowsPerCall;
}

EncodeStepPlan planEncodeSteps(int memoryLevel, int outputHeight, int64_t pieceCount,
                               int lastHeight) {
  EncodeStepPlan plan;
  const bool whole = memoryLevel >= kMemoryLevelMax || memoryLevel < 0;
  plan.rowsPerCall = whole ? outputHeight : 1 << memoryLevel;
  if (plan.rowsPerCall < 1) plan.rowsPerCall = 1;
  const int last = lastHeight != 0 ? lastHeight : outputHeight;
  if (pieceCount > 0) {
    plan.totalSteps = (pieceCount - 1) * stepsPerPiece(outputHeight, plan.rowsPerCall) +
                      stepsPerPiece(last, plan.rowsPerCall);
  }
  const ProgressReduction reduction = reduceProgressSteps(plan.totalSteps, whole);
  plan.progressMask = reduction.mask;
  plan.barRange = reduction.barRange;
  return plan;
}

EncodeOutcome runEncodeJob(PackageWriter& writer, const EncodeStepPlan& plan, JobHost& host,
                           int64_t chunkBytes) {
  EncodeOutcome outcome;
  // The last piece may be wider than the others: its rows bound the chunk.
  const int chunk = chunkRows(
      rowLength(std::max(writer.width(), writer.lastWidth()), writer.alpha(), writer.sixteenBit()),
      chunkBytes);
  for (int64_t i = 0; i < plan.totalSteps; ++i) {
    if (i > 0 && host.cancelRequested.load()) {
      outcome.cancelled = true;
      break;
    }
    // Bar and text move before the step they count, so the text reads
    // 100.00% while the last rows are still being written.
    if ((i & plan.progressMask) == 0) host.stepProgress();
    host.setProgressText(percentText(i + 1, plan.totalSteps));
    const WriteResult result = writeStep(writer, plan.rowsPerCall, chunk, host, outcome.cancelled);
    if (outcome.cancelled) break;
    if (result != WriteResult::RowsWritten && result != WriteResult::PieceFinished) {
      outcome.failure = result;
      if (result == WriteResult::InputOpenFailed) outcome.failedInput = failedFile(writer, result);
      host.showMessage(failureMessage(writer, result));
      break;
    }
  }
  outcome.completed = !outcome.cancelled && outcome.failure == WriteResult::RowsWritten &&
                      writer.packageComplete();
  if (outcome.completed) {
    outcome.pieces = writer.finishedPieces();
  } else {
    if (!outcome.cancelled && outcome.failure == WriteResult::RowsWritten) {
      JobMessage message;
      message.text = u"Packing stopped before every png was written.";
      host.showMessage(message);
    }
    // No png of an unfinished package stays behind to pass for a whole one.
    outcome.removedUnfinished = writer.discardUnfinished();
    if (outcome.removedUnfinished) {
      JobMessage message;
      message.kind = outcome.cancelled ? MessageKind::Warning : MessageKind::Error;
      message.code = MessageCode::UnfinishedRemoved;
      message.path = writer.folder();
      message.text = u"The unfinished package's pngs were removed from " + writer.folder() + u".";
      host.showMessage(message);
    }
  }
  reportShortReads(writer, host);
  writer.releaseWriter();
  return outcome;
}

}  // namespace pixcrate
