#include "jobs/restore_job.h"

#include <algorithm>
#include <climits>

#include "jobs/encode_job.h"
#include "jobs/plan.h"
#include "platform/platform.h"

namespace pixcrate {

namespace {

bool wholePngs(int memoryLevel) { return memoryLevel >= kMemoryLevelMax; }

// Piece number j + 1 of the package, or null where it was not found.
const PieceInfo* pieceAt(const PackageInfo& package, int j) {
  return static_cast<size_t>(j) < package.pieces.size() ? package.pieces[static_cast<size_t>(j)]
                                                        : nullptr;
}

int levelOf(int memoryLevel) { return std::clamp(memoryLevel, 0, kMemoryLevelMax); }

// Where a stopped package stopped, when the result can say.
std::u16string stopDetail(ExtractResult result, const PieceInfo* piece,
                          const Extractor& extractor) {
  switch (result) {
    case ExtractResult::PngOpenFailed:
    case ExtractResult::PngReaderFailed: return piece ? piece->path : std::u16string();
    case ExtractResult::OutputCreateFailed:
    case ExtractResult::OutputWriteFailed:
    case ExtractResult::UnsafeEntryName:  // the name as stored
      return extractor.currentPath();
    default: return {};
  }
}

JobMessage stopMessage(const PackageInfo& package, ExtractResult result, const PieceInfo* piece,
                       const Extractor& extractor) {
  JobMessage message;
  message.kind = MessageKind::Error;
  if (result == ExtractResult::WrongPassword) {
    message.text = u"Wrong password.\nThis process is canceled.";
    message.subject = u"package " + package.id;
    return message;
  }
  const std::u16string detail = stopDetail(result, piece, extractor);
  std::u16string reason = platform::fromUtf8(extractResultText(result));
  if (extractor.endError() != 0) reason += u" (" + platform::errorText(extractor.endError()) + u")";
  message.text = u"Package " + package.id + u" was not restored completely: " + reason +
                 (detail.empty() ? u"." : u": " + detail + u".");
  return message;
}

std::u16string skippedReason(const SkippedEntry& entry) {
  const std::u16string at =
      entry.blocker.empty() || entry.blocker == entry.path ? u"it" : entry.blocker;
  switch (entry.problem) {
    case EntryProblem::LinkInPath: return at + u" is a link, which a restore never follows";
    case EntryProblem::NotAFolder: return at + u" is a file where a folder belongs";
    case EntryProblem::TooDeep:
      return u"it lies more than " + decimalText(kMaxEntryDepth) + u" folders deep";
    case EntryProblem::CreateFailed: break;
  }
  if (at != u"it") return at + u": " + platform::errorText(entry.error);
  return platform::errorText(entry.error);
}

// Entries the extractor left out while the package went on.
int reportSkippedEntries(const PackageInfo& package, Extractor& extractor, JobHost& host) {
  const std::vector<SkippedEntry> skipped = extractor.takeSkippedEntries();
  for (const SkippedEntry& entry : skipped) {
    JobMessage message;
    message.kind = MessageKind::Error;
    message.text = u"Package " + package.id + u": " + entry.path + u" was not restored: " +
                   skippedReason(entry) + u".";
    host.showMessage(message);
  }
  return static_cast<int>(skipped.size());
}

JobMessage incompleteMessage(const PackageInfo& package) {
  JobMessage message;
  message.kind = MessageKind::Error;
  message.text = u"Package " + package.id + u" is incomplete (" + decimalText(package.piecesFound) +
                 u" of " + decimalText(package.pieceCount) + u" pngs found) and was not restored.";
  return message;
}

JobMessage ranShortMessage(const PackageInfo& package) {
  JobMessage message;
  message.kind = MessageKind::Error;
  message.text =
      u"Package " + package.id + u" ended before all of its files and folders were restored.";
  return message;
}

}  // namespace

int64_t restoreStepsPerPiece(const PieceInfo* piece, int memoryLevel) {
  if (piece == nullptr || wholePngs(memoryLevel)) return 1;
  const int64_t rows = int64_t{1} << levelOf(memoryLevel);
  const int64_t steps = (static_cast<int64_t>(piece->height) + rows - 1) / rows;
  return std::max<int64_t>(steps, 1);
}

RestoreStepPlan reduceRestoreSteps(int64_t total, int memoryLevel) {
  RestoreStepPlan plan;
  plan.total = total > 0 ? total : 1;
  int64_t reduced = plan.total;
  if (!wholePngs(memoryLevel)) {
    while (reduced >= kProgressStepLimit) {
      reduced >>= 1;
      plan.mask = plan.mask * 2 + 1;
    }
  }
  plan.barRange = reduced;
  return plan;
}

RestoreStepPlan planRestoreSteps(const PackageScanner& scanner, int memoryLevel) {
  int64_t total = 0;
  for (int i = 0; i < scanner.packageCount(); ++i) {
    const PackageInfo& package = scanner.package(i);
    for (int j = 0; j < package.pieceCount; ++j) {
      total += restoreStepsPerPiece(pieceAt(package, j), memoryLevel);
    }
  }
  return reduceRestoreSteps(total, memoryLevel);
}

RestoreOutcome runRestoreJob(PackageScanner& scanner, Extractor& extractor, int memoryLevel,
                             JobHost& host) {
  RestoreOutcome outcome;
  const RestoreStepPlan plan = planRestoreSteps(scanner, memoryLevel);
  const bool whole = wholePngs(memoryLevel);
  int64_t done = 0;
  bool stop = false;

  for (int i = 0; i < scanner.packageCount() && !stop; ++i) {
    PackageInfo& package = scanner.package(i);
    // A password never carries over from one package to the next.
    std::optional<std::u16string> enteredPassword;
    const int first = scanner.firstPresentPiece(i);
    if (first >= 0) {
      const PieceInfo* piece = package.pieces[static_cast<size_t>(first)];
      if (piece->passwordLength != 0 && piece->password) {
        enteredPassword = host.askPassword(package.id);
      }
    }
    const bool complete = package.complete();
    if (!complete) {
      host.showMessage(incompleteMessage(package));
      ++outcome.failed;
    }

    bool packageStopped = false;
    for (int j = 0; j < package.pieceCount && !stop && !packageStopped; ++j) {
      const PieceInfo* piece = pieceAt(package, j);
      const int64_t steps = restoreStepsPerPiece(piece, memoryLevel);
      for (int64_t k = 0; k < steps; ++k) {
        if (whole || (done & plan.mask) == 0) {
          host.stepProgress();
          host.setProgressText(percentText(done + 1, plan.total));
        }
        ++done;
        // An incomplete package is only counted, so the bar still moves
        // through its share.
        if (complete && package.result == 0 && piece != nullptr) {
          const int rows = whole ? static_cast<int>(std::min<uint32_t>(piece->height, INT_MAX))
                                 : 1 << levelOf(memoryLevel);
          package.result = static_cast<int>(extractor.extractStep(i, j, rows, enteredPassword));
          outcome.skippedEntries += reportSkippedEntries(package, extractor, host);
        }
        const auto result = static_cast<ExtractResult>(package.result);
        if (result != ExtractResult::Continue) {
          if (result == ExtractResult::PackageDone) {
            ++outcome.restored;
            outcome.restoredPackages.push_back(package.id);
          } else {
            host.showMessage(stopMessage(package, result, piece, extractor));
            ++outcome.failed;
          }
          done += whole ? package.pieceCount - j - 1 : steps - k - 1;
          packageStopped = true;
        }
        if (host.cancelRequested.load()) {
          stop = true;
          outcome.cancelled = true;
        }
        if (packageStopped || stop) break;
      }
    }
    // Every piece consumed and still entries owed: the stream ran short.
    if (complete && !packageStopped && !stop) {
      host.showMessage(ranShortMessage(package));
      ++outcome.failed;
    }
  }
  extractor.releaseReadState();
  return outcome;
}

}  // namespace pixcrate
