/*
 * Runs the restore and read jobs by stepping each package the scanner found through an
 * UnsealingExtractor, one slice of rows at a time, and turning every result other than Continue
 * into a host message and a tally in RestoreOutcome. planRestoreSteps first counts the progress
 * steps over every piece position, so the bar's range is fixed before any package runs. runReadJob
 * then configures the extractor and runs one PackageStepper over the packages in list order,
 * stopping at the first cancel, and afterwards resets the extractor. The stepper's done_ counter
 * carries over from package to package, so the bar moves steadily through the whole plan. Message
 * builders in the anonymous namespace turn the extractor's state into the JobMessage text and
 * fields the host shows.
 */
#include "jobs/restore_job.h"

#include <algorithm>
#include <climits>

#include "engine/sealed/sealed_format.h"
#include "jobs/encode_job.h"
#include "jobs/plan.h"
#include "platform/platform.h"

namespace pixcrate {

namespace {

// At or above the top level, every step reads a whole png and progress is not thinned by a mask.
bool wholePngs(int memoryLevel) { return memoryLevel >= kMemoryLevelMax; }

// Piece number j + 1 of the package, or null where it was not found.
const PieceInfo* pieceAt(const PackageInfo& package, int j) {
  // A negative j wraps to a huge size_t in the cast, so it also gives null rather than reading out
  // of range.
  return static_cast<size_t>(j) < package.pieces.size() ? package.pieces[static_cast<size_t>(j)]
                                                        : nullptr;
}

// The clamp keeps the level a valid shift count for 1 << level, even for a negative or oversized
// memory level.
int levelOf(int memoryLevel) { return std::clamp(memoryLevel, 0, kMemoryLevelMax); }

// Where a stopped package stopped, when the result can say.
std::u16string stopDetail(ExtractResult result, const PieceInfo* piece,
                          const UnsealingExtractor& extractor) {
  // Png failures name the piece's path (empty when no piece is known), and output failures and
  // unsafe names name the extractor's current path. Every other result carries no path.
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

// Results that say the package's pngs are not what was written.
bool damageResult(ExtractResult result) {
  // stopMessage uses this to choose between "is damaged" and "was not restored completely".
  switch (result) {
    case ExtractResult::PngReaderFailed:
    case ExtractResult::BadRecord:
    case ExtractResult::StreamOverrun:
    case ExtractResult::TrailingData:
    case ExtractResult::UnsafeEntryName: return true;
    default: return false;
  }
}

// For a sealed package every result that means its bytes are not what was
// written: its stream is authenticated, so none of them is a mere fault of
// the format.
bool sealedDamage(ExtractResult result, const UnsealingExtractor& extractor) {
  // An unsafe name counts as damage only while sealedEntryCount() is negative. Otherwise it falls
  // through to the ordinary stop message.
  switch (result) {
    case ExtractResult::SealedAltered:
    case ExtractResult::PngReaderFailed:
    case ExtractResult::BadRecord:
    case ExtractResult::StreamOverrun:
    case ExtractResult::TrailingData: return true;
    case ExtractResult::UnsafeEntryName: return extractor.sealedEntryCount() < 0;
    default: return false;
  }
}

// Which of a sealed package's files were restored before the damage was
// found: every one before it was authenticated whole, none after it.
std::u16string sealedRestoredText(const UnsealingExtractor& extractor) {
  // For example, done 3 of 10 with pending entry "a/b" gives "The first 3 of its 10 files and
  // folders were restored before the damage; a/b and those after it were not."
  const int done = extractor.sealedEntriesDone();
  if (done == 0) return u"None of its files and folders was restored.";
  std::u16string text = u"The first " + decimalText(done) + u" of its " +
                        decimalText(extractor.sealedEntryCount()) +
                        u" files and folders were restored before the damage; ";
  const std::u16string& pending = extractor.sealedPendingEntry();
  text += pending.empty() ? u"the rest were not." : pending + u" and those after it were not.";
  return text;
}

// The count, total and otherPath fields carry the same progress as the text, for front ends. When
// checking, the sentence about restored files is left out, because a check restores nothing.
JobMessage alteredMessage(const PackageInfo& package, ExtractResult result, const PieceInfo* piece,
                          const UnsealingExtractor& extractor, bool checking) {
  JobMessage message;
  message.kind = MessageKind::Error;
  message.code = MessageCode::PackageAltered;
  message.packageId = package.id;
  message.detail = static_cast<int>(result);
  message.path = stopDetail(result, piece, extractor);
  message.reason = platform::fromUtf8(extractResultText(result));
  message.count = extractor.sealedEntriesDone();
  message.total = extractor.sealedEntryCount();
  message.otherPath = extractor.sealedPendingEntry();
  // SealedAltered's own text stands alone; any other result is wrapped as "the sealed package was
  // altered (…)".
  const std::u16string reason = result == ExtractResult::SealedAltered
                                    ? message.reason
                                    : u"the sealed package was altered (" + message.reason + u")";
  message.text = u"Package " + package.id + u" is sealed and " + reason +
                 (message.path.empty() ? u"." : u": " + message.path + u".");
  if (!checking) message.text += u" " + sealedRestoredText(extractor);
  return message;
}

JobMessage stopMessage(const PackageInfo& package, ExtractResult result, const PieceInfo* piece,
                       const UnsealingExtractor& extractor, bool checking) {
  JobMessage message;
  message.kind = MessageKind::Error;
  message.packageId = package.id;
  // A wrong password is tested before sealed damage, so it never reads as an altered package.
  if (result == ExtractResult::WrongPassword) {
    message.code = MessageCode::WrongPassword;
    message.text = u"Wrong password.\nThis process is canceled.";
    return message;
  }
  if (extractor.sealedPackage() && sealedDamage(result, extractor)) {
    return alteredMessage(package, result, piece, extractor, checking);
  }
  const std::u16string detail = stopDetail(result, piece, extractor);
  std::u16string reason = platform::fromUtf8(extractResultText(result));
  // When the extractor recorded a system error at the end, its text is appended to the reason in
  // parentheses.
  if (extractor.endError() != 0) reason += u" (" + platform::errorText(extractor.endError()) + u")";
  message.code = MessageCode::PackageStopped;
  message.path = detail;
  message.reason = reason;
  message.detail = static_cast<int>(result);
  message.systemError = extractor.endError();
  // Damage reads alike whether the package was restored, listed or
  // checked; a restore that failed for its own reasons (a full disk) says
  // so.
  message.text = u"Package " + package.id +
                 (checking || damageResult(result) ? u" is damaged: "
                                                   : u" was not restored completely: ") +
                 reason +
                 (detail.empty() ? u"." : u": " + detail + u".");
  return message;
}

std::u16string skippedReason(const SkippedEntry& entry) {
  // The entry is called "it" when no blocker is recorded or the blocker is the entry itself;
  // otherwise the blocking path is named.
  const std::u16string at =
      entry.blocker.empty() || entry.blocker == entry.path ? u"it" : entry.blocker;
  switch (entry.problem) {
    case EntryProblem::LinkInPath: return at + u" is a link, which a restore never follows";
    case EntryProblem::NotAFolder: return at + u" is a file where a folder belongs";
    case EntryProblem::PathTooLong:
      return u"its path is longer than the " + decimalText(static_cast<int64_t>(platform::kMaxPathLength)) +
             u" characters this system can reach";
    // A creation failure falls through to the system error text, prefixed by the blocker's path
    // when there is one.
    case EntryProblem::CreateFailed: break;
  }
  if (at != u"it") return at + u": " + platform::errorText(entry.error);
  return platform::errorText(entry.error);
}

// Entries the extractor left out while the package went on.
int reportSkippedEntries(const PackageInfo& package, UnsealingExtractor& extractor, JobHost& host) {
  // Taking the list drains it from the extractor, so each skipped entry is reported once. The
  // count is added to outcome.skippedEntries.
  const std::vector<SkippedEntry> skipped = extractor.takeSkippedEntries();
  for (const SkippedEntry& entry : skipped) {
    JobMessage message;
    message.kind = MessageKind::Error;
    message.code = MessageCode::EntryNotRestored;
    message.packageId = package.id;
    message.path = entry.path;
    message.reason = skippedReason(entry);
    message.detail = static_cast<int>(entry.problem);
    message.systemError = entry.error;
    // otherPath stays unset when the entry blocked itself.
    if (entry.blocker != entry.path) message.otherPath = entry.blocker;
    message.text = u"Package " + package.id + u": " + entry.path + u" was not restored: " +
                   message.reason + u".";
    host.showMessage(message);
  }
  return static_cast<int>(skipped.size());
}

JobMessage incompleteMessage(const PackageInfo& package) {
  JobMessage message;
  message.kind = MessageKind::Error;
  message.code = MessageCode::PackageIncomplete;
  message.packageId = package.id;
  message.count = package.piecesFound;
  message.total = package.pieceCount;
  // For example, 2 of 3 pieces found gives "(2 of 3 pngs found)".
  message.text = u"Package " + package.id + u" is incomplete (" + decimalText(package.piecesFound) +
                 u" of " + decimalText(package.pieceCount) + u" pngs found) and was not restored.";
  return message;
}

// The pngs of a package a checked read found damaged (their paths) and
// missing ("png N of M").
void damagedPngNames(const PackageInfo& package, const std::vector<int>& pieces,
                     PackageResult& result) {
  // j is zero-based. For example, a missing j of 2 in a 5-piece package adds "png 3 of 5" and the
  // number 3 to missingPieces.
  for (const int j : pieces) {
    if (const PieceInfo* piece = pieceAt(package, j)) {
      result.damagedPngs.push_back(piece->path);
    } else {
      result.missingPngs.push_back(u"png " + decimalText(j + 1) + u" of " +
                                   decimalText(package.pieceCount));
      result.missingPieces.push_back(j + 1);
    }
  }
}

// For example, {"a","b","c"} gives "a, b and c", a single name stands alone, and an empty list
// gives an empty text.
std::u16string joinedNames(const std::vector<std::u16string>& names) {
  std::u16string text;
  for (size_t k = 0; k < names.size(); ++k) {
    if (k > 0) text += k + 1 == names.size() ? u" and " : u", ";
    text += names[k];
  }
  return text;
}

// `entryCount`: the package's entries as its reader counts them (a sealed
// package's own, when its stream told them).
JobMessage damagedMessage(const PackageInfo& package, const PackageResult& result,
                          int64_t entryCount) {
  JobMessage message;
  message.kind = MessageKind::Error;
  message.code = MessageCode::PackageDamaged;
  message.packageId = package.id;
  // Entries whose records were never read count toward the total as well as the named ones.
  message.count = static_cast<int64_t>(result.lostEntries.size()) + result.lostUnnamed;
  // The total is raised to at least the count, so the text never says "5 of its 3".
  message.total = std::max(entryCount, message.count);
  // The path is the first damaged png, else the first missing one, else empty.
  message.path = !result.damagedPngs.empty() ? result.damagedPngs.front()
                 : !result.missingPngs.empty() ? result.missingPngs.front()
                                               : std::u16string();
  std::u16string what;
  if (!result.damagedPngs.empty()) {
    what = joinedNames(result.damagedPngs) +
           (result.damagedPngs.size() == 1 ? u" does" : u" do") +
           u" not match the package's checks png";
  }
  if (!result.missingPngs.empty()) {
    if (!what.empty()) what += u"; ";
    what += joinedNames(result.missingPngs) +
            (result.missingPngs.size() == 1 ? u" is missing" : u" are missing");
  }
  message.reason = what;
  message.names = result.lostEntries;
  message.namesFromDamage = result.lostNamesFromDamage;
  message.pngs = result.damagedPngs;
  message.pieceCount = package.pieceCount;
  message.missing.assign(result.missingPieces.begin(), result.missingPieces.end());
  message.text = u"Package " + package.id + u" is damaged: " + what + u".";
  if (message.count == 0) {
    message.text += u" No file or folder lies in them.";
    return message;
  }
  message.text += u" " + decimalText(message.count) + u" of its " +
                  decimalText(message.total) +
                  u" files and folders lie in them, and only those were left out:";
  for (size_t k = 0; k < result.lostEntries.size(); ++k) {
    std::u16string name = result.lostEntries[k];
    // Stored names use backslashes; they are shown with this system's separator.
    std::replace(name.begin(), name.end(), u'\\', platform::kNativeSeparator);
    const bool fromDamage =
        k < result.lostNamesFromDamage.size() && result.lostNamesFromDamage[k];
    message.text += u"\n  " + name + (fromDamage ? u" (name as read from a damaged png)" : u"");
  }
  if (result.lostUnnamed > 0) {
    message.text += u"\n  and " + decimalText(result.lostUnnamed) +
                    u" whose names lie in the damaged pngs themselves";
  }
  return message;
}

JobMessage ranShortMessage(const PackageInfo& package) {
  JobMessage message;
  message.kind = MessageKind::Error;
  message.code = MessageCode::PackageRanShort;
  message.packageId = package.id;
  // Used when every piece was consumed but the extractor never returned a final result.
  message.text =
      u"Package " + package.id + u" ended before all of its files and folders were restored.";
  return message;
}

}  // namespace

int64_t restoreStepsPerPiece(const PieceInfo* piece, int memoryLevel) {
  if (piece == nullptr || wholePngs(memoryLevel)) return 1;
  const int64_t rows = int64_t{1} << levelOf(memoryLevel);
  // For example, height 1000 at level 8 gives 256 rows per step and (1000 + 255) / 256 = 4 steps.
  // A zero height gives 0, which the max raises to 1.
  const int64_t steps = (static_cast<int64_t>(piece->height) + rows - 1) / rows;
  return std::max<int64_t>(steps, 1);
}

RestoreStepPlan reduceRestoreSteps(int64_t total, int memoryLevel) {
  RestoreStepPlan plan;
  // A scan with no steps still plans one, so the plan's total is never zero.
  plan.total = total > 0 ? total : 1;
  const ProgressReduction reduction = reduceProgressSteps(plan.total, wholePngs(memoryLevel));
  plan.mask = reduction.mask;
  plan.barRange = reduction.barRange;
  return plan;
}

RestoreStepPlan planRestoreSteps(const PackageScanner& scanner, int memoryLevel) {
  int64_t total = 0;
  for (int i = 0; i < scanner.packageCount(); ++i) {
    const PackageInfo& package = scanner.package(i);
    for (int j = 0; j < package.pieceCount; ++j) {
      // Missing pieces and packages that will not be read are counted too, matching the one
      // moveProgress call per step that run makes for them.
      total += restoreStepsPerPiece(pieceAt(package, j), memoryLevel);
    }
  }
  return reduceRestoreSteps(total, memoryLevel);
}

namespace {

// Steps one package, piece by piece, keeping the shared progress moving.
class PackageStepper {
 public:
  // The plan, host and outcome are held by reference and must outlive the stepper.
  PackageStepper(UnsealingExtractor& extractor, const RestoreStepPlan& plan, int memoryLevel,
                 JobHost& host, RestoreOutcome& outcome, bool checking, int64_t chunkBytes,
                 const ReadChecks* checks)
      : checks_(checks),
        checking_(checking),
        chunkBytes_(chunkBytes),
        extractor_(extractor),
        plan_(plan),
        memoryLevel_(memoryLevel),
        whole_(wholePngs(memoryLevel)),
        host_(host),
        outcome_(outcome) {}

  // False once the user cancelled.
  bool run(int index, const PackageScanner& scanner) {
    const PackageInfo& package = scanner.package(index);
    // A password never carries over from one package to the next, and is
    // wiped when its package is done.
    std::optional<std::u16string> password;
    // The destructor wipes the password on every return path, cancel and errors included.
    struct Wipe {
      std::optional<std::u16string>& password;
      ~Wipe() {
        if (password) wipePassword(*password);
      }
    } wipe{password};
    // Packages without a checker get a null one, which clears any checker left from the previous
    // package.
    PieceChecker* const checker = checks_ ? checks_->checkerOf(index) : nullptr;
    extractor_.setPieceChecker(checker, checks_ && checks_->keepDamaged);
    // The password is asked for once, from the first present piece; a package with no piece
    // present never prompts.
    const int first = scanner.firstPresentPiece(index);
    if (first >= 0) {
      const PieceInfo* piece = package.pieces[static_cast<size_t>(first)];
      if (piece->passwordLength != 0 && piece->password) password = host_.askPassword(package.id);
    }
    const bool complete = package.complete();
    // A checked package is read with pngs missing: they count as damaged.
    const bool read = complete || (checker != nullptr && first >= 0);
    if (!read) {
      host_.showMessage(incompleteMessage(package));
      ++outcome_.failed;
    }
    ExtractResult result = ExtractResult::Continue;
    for (int j = 0; j < package.pieceCount; ++j) {
      const PieceInfo* piece = pieceAt(package, j);
      const int64_t steps = restoreStepsPerPiece(piece, memoryLevel_);
      for (int64_t k = 0; k < steps; ++k) {
        moveProgress();
        // An incomplete package is only counted, so the bar still moves
        // through its share.
        if (read && piece != nullptr) {
          // Skipped entries and output notes are collected after every step, so they are reported
          // while the package is still running.
          result = extractStep(index, j, *piece, k, password);
          outcome_.skippedEntries += reportSkippedEntries(package, extractor_, host_);
          takeOutputNotes();
        } else if (read && k == 0) {
          // A missing piece of a package that is read gets one extractor call with a single row at
          // its first step, so the extractor can account for the absent piece.
          result = extractor_.extractStep(index, j, 1, password);
        }
        if (result != ExtractResult::Continue) {
          finish(package, result, piece, checker != nullptr);
          // This moves done_ past steps the package will no longer take: with whole pngs, the
          // later pieces; otherwise, the rest of this piece's steps.
          done_ += whole_ ? package.pieceCount - j - 1 : steps - k - 1;
          // Even a package that ended returns false when a cancel was seen, which stops
          // runReadJob.
          return !cancelled();
        }
        if (cancelled()) return false;
      }
    }
    // Every piece consumed and still entries owed: the stream ran short.
    if (read) {
      host_.showMessage(ranShortMessage(package));
      ++outcome_.failed;
    }
    return true;
  }

 private:
  void moveProgress() {
    // Without whole pngs, the bar moves only when done_ & mask is 0. For example, with mask 3 it
    // moves at steps 0, 4, 8 and so on, while the text shows the percentage for done_ + 1.
    if (whole_ || (done_ & plan_.mask) == 0) {
      host_.stepProgress();
      host_.setProgressText(percentText(done_ + 1, plan_.total));
    }
    ++done_;
  }

  // Step `k` of piece `j`: the rows it covers, in sub-calls of at most
  // chunkBytes_ bytes of the piece's rows, with a look at the cancel flag
  // between them. The extractor keeps all of its progress between calls and never
  // reads past its piece, so the sub-calls consume exactly what one call of
  // all the rows would; the first result other than Continue ends the step
  // there, as it would have ended that one call. A cancel leaves the step
  // unfinished and the result Continue.
  ExtractResult extractStep(int index, int j, const PieceInfo& piece, int64_t k,
                            const std::optional<std::u16string>& password) {
    const int64_t height = piece.height;
    // With whole pngs, one step covers the png's full height, clamped into int range for the
    // extractor's row count.
    const int64_t rows =
        whole_ ? std::clamp<int64_t>(height, 1, INT_MAX) : int64_t{1} << levelOf(memoryLevel_);
    // For example, height 1000 with 256 rows per step gives 232 rows at k = 3. The lower clamp
    // keeps at least one row for a zero height.
    int64_t left = std::clamp<int64_t>(height - k * rows, 1, rows);
    const int64_t chunk = chunkRows(piece.rowBytes, chunkBytes_);
    for (;;) {
      const int64_t count = std::min(left, chunk);
      const ExtractResult result =
          extractor_.extractStep(index, j, static_cast<int>(count), password);
      left -= count;
      // The step ends on a final result, when its rows run out, or when a cancel is seen.
      if (result != ExtractResult::Continue || left == 0 || cancelled()) return result;
    }
  }

  void finish(const PackageInfo& package, ExtractResult result, const PieceInfo* piece,
              bool checked) {
    PackageResult done;
    done.id = package.id;
    done.result = result;
    done.checked = checked;
    // Damaged pieces collect the damaged and missing png names and the entries lost with them. The
    // message's total uses the sealed entry count when it is positive, and the package's own count
    // otherwise.
    if (result == ExtractResult::PiecesDamaged) {
      damagedPngNames(package, extractor_.damagedPieces(), done);
      done.lostEntries = extractor_.lostEntries();
      done.lostNamesFromDamage = extractor_.lostNamesFromDamage();
      done.lostUnnamed = extractor_.lostUnnamed();
      outcome_.lostEntries += static_cast<int>(done.lostEntries.size()) + done.lostUnnamed;
      const int64_t entries = extractor_.sealedPackage() && extractor_.sealedEntryCount() > 0
                                  ? extractor_.sealedEntryCount()
                                  : package.entryCount;
      host_.showMessage(damagedMessage(package, done, entries));
      ++outcome_.failed;
      outcome_.results.push_back(std::move(done));
      return;
    }
    // Every other result is stored too. Only PackageDone counts as restored; any other result is
    // reported and counted as failed.
    outcome_.results.push_back(std::move(done));
    if (result == ExtractResult::PackageDone) {
      ++outcome_.restored;
      outcome_.restoredPackages.push_back(package.id);
    } else {
      host_.showMessage(stopMessage(package, result, piece, extractor_, checking_));
      ++outcome_.failed;
    }
  }

  // This moves kept files and removed stale temporaries into the outcome, draining the output's
  // lists.
  void takeOutputNotes() {
    FileSystemOutput& files = extractor_.fileOutput();
    for (KeptFile& kept : files.takeKeptFiles()) outcome_.kept.push_back(std::move(kept));
    for (StaleTemporaries& stale : files.takeStaleRemoved()) {
      outcome_.staleRemoved.push_back(std::move(stale));
    }
  }

  // The flag is sticky: once a cancel is seen, the outcome stays cancelled even if the host's
  // request is cleared.
  bool cancelled() {
    if (host_.cancelRequested.load()) outcome_.cancelled = true;
    return outcome_.cancelled;
  }

  const ReadChecks* checks_;
  bool checking_;
  int64_t chunkBytes_;
  UnsealingExtractor& extractor_;
  const RestoreStepPlan& plan_;
  int memoryLevel_;
  bool whole_;
  JobHost& host_;
  RestoreOutcome& outcome_;
  // This counter spans every package this stepper runs and drives the mask test and the percentage
  // text.
  int64_t done_ = 0;
};

}  // namespace

RestoreOutcome runReadJob(PackageScanner& scanner, UnsealingExtractor& extractor, int memoryLevel,
                          JobHost& host, RestoreOutput* output, bool readToEnd,
                          int64_t chunkBytes, const ReadChecks* checks,
                          std::optional<bool> checking) {
  RestoreOutcome outcome;
  // The destination is empty when the scanner has none.
  outcome.destination = scanner.destination().value_or(std::u16string());
  const RestoreStepPlan plan = planRestoreSteps(scanner, memoryLevel);
  extractor.setOutput(output);
  extractor.setReadToEnd(readToEnd);
  // The output, read-to-end mode and reset are all set before any package is stepped.
  extractor.resetExtractor();
  PackageStepper stepper(extractor, plan, memoryLevel, host, outcome,
                         checking.value_or(readToEnd), chunkBytes, checks);
  for (int i = 0; i < scanner.packageCount(); ++i) {
    if (!stepper.run(i, scanner)) break;
  }
  // This returns the extractor to no output, no read-to-end mode and no checker, so the next job
  // starts from a plain state.
  extractor.releaseReadState();
  extractor.setOutput(nullptr);
  extractor.setReadToEnd(false);
  extractor.setPieceChecker(nullptr);
  extractor.resetExtractor();
  return outcome;
}

RestoreOutcome runRestoreJob(PackageScanner& scanner, UnsealingExtractor& extractor, int memoryLevel,
                             JobHost& host, int64_t chunkBytes, const ReadChecks* checks) {
  // A restore writes through the file system (null output) and does not read pngs to their end.
  return runReadJob(scanner, extractor, memoryLevel, host, nullptr, false, chunkBytes, checks);
}

}  // namespace pixcrate
