#include "jobs/encode_job.h"

#include "engine/format.h"
#include "jobs/plan.h"
#include "platform/platform.h"

namespace pixcrate {

namespace {

// The piece a failed step was writing. The writer forgets the open piece's
// path when it closes the piece after a failure, but its name follows from
// the counters, which a failure leaves alone.
std::u16string pieceBeingWritten(const PackageWriter& writer) {
  if (!writer.openPiecePath().empty()) return writer.openPiecePath();
  return pieceFileName(writer.folder(), writer.pngName(), writer.pieceIndex() + 1,
                       static_cast<int>(writer.pieceCount()));
}

JobMessage failureMessage(const PackageWriter& writer, WriteResult result) {
  const std::u16string reason = platform::fromUtf8(writeResultText(result));
  const std::u16string piece = pieceBeingWritten(writer);
  JobMessage message;
  message.kind = MessageKind::Error;
  const int index = writer.entryIndex();
  if (result == WriteResult::InputOpenFailed && index >= 0 &&
      static_cast<size_t>(index) < writer.entries().size()) {
    message.text = u"Packing stopped at " + writer.entries()[static_cast<size_t>(index)].path +
                   u": " + reason + u".";
  } else {
    message.text = u"Packing stopped at " + piece + u": " + reason + u".";
  }
  // A piece that could not be created left nothing behind; any other
  // failure stopped inside a piece that is now on disk without its end.
  const bool pieceLeftBehind = result != WriteResult::OutputUnavailable &&
                               result != WriteResult::NoRows &&
                               writer.pieceIndex() < writer.pieceCount();
  if (pieceLeftBehind) message.text += u"\nIncomplete png left behind: " + piece;
  return message;
}

void reportShortReads(const PackageWriter& writer, JobHost& host) {
  for (const ShortRead& shortRead : writer.shortReads()) {
    JobMessage message;
    message.kind = MessageKind::Warning;
    message.text = shortRead.path + u" delivered " + decimalText(shortRead.delivered) + u" of " +
                   decimalText(shortRead.expected) +
                   u" bytes while it was packed; the missing bytes were stored as zeros.";
    host.showMessage(message);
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
  // A whole png per step keeps the steps few enough as they are.
  int64_t reduced = plan.totalSteps;
  if (!whole) {
    while (reduced >= kProgressStepLimit) {
      reduced >>= 1;
      plan.progressMask = plan.progressMask * 2 + 1;
    }
  }
  plan.barRange = reduced;
  return plan;
}

EncodeOutcome runEncodeJob(PackageWriter& writer, const EncodeStepPlan& plan, JobHost& host) {
  EncodeOutcome outcome;
  for (int64_t i = 0; i < plan.totalSteps; ++i) {
    if (i > 0 && host.cancelRequested.load()) {
      outcome.cancelled = true;
      break;
    }
    // Bar and text move before the step they count, so the text reads
    // 100.00% while the last rows are still being written.
    if ((i & plan.progressMask) == 0) host.stepProgress();
    host.setProgressText(percentText(i + 1, plan.totalSteps));
    const WriteResult result = writer.writeRows(plan.rowsPerCall);
    if (result != WriteResult::RowsWritten && result != WriteResult::PieceFinished) {
      outcome.failure = result;
      host.showMessage(failureMessage(writer, result));
      break;
    }
  }
  outcome.pieces = writer.finishedPieces();
  outcome.completed = !outcome.cancelled && outcome.failure == WriteResult::RowsWritten &&
                      writer.pieceCount() > 0 && writer.pieceIndex() >= writer.pieceCount();
  if (!outcome.completed && !outcome.cancelled && outcome.failure == WriteResult::RowsWritten) {
    JobMessage message;
    message.text = u"Packing stopped before every png was written.\nIncomplete png left behind: " +
                   pieceBeingWritten(writer);
    host.showMessage(message);
  }
  reportShortReads(writer, host);
  writer.releaseWriter();
  return outcome;
}

}  // namespace pixcrate
