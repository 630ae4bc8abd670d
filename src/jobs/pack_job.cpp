/*
 * Drives one pack through collection, planning, encoding and the optional checks and recovery
 * pngs. It keeps the drop list, options, plan and a copy of the writer's shape between steps.
 * run() applies the password rules and starts sealing, then calls collect(), plan() and
 * encodeAndRecover() in that order; a front end may call them itself, but plan() needs collect()
 * first and encodeAndRecover() needs a Planned result. The checks builder and the parity
 * accumulator are attached to the writer before runEncodeJob, so they see the rows as they are
 * written.
 */
#include "jobs/pack_job.h"

#include "engine/recovery/recovery_format.h"
#include "jobs/password_text.h"

namespace pixcrate {

// The stored password copy is wiped here too, which covers every path on which encodeAndRecover
// never ran.
PackJob::~PackJob() { wipePasswordText(options_.password); }

const CollectionResult& PackJob::collect(const std::vector<std::u16string>& droppedPaths,
                                         JobHost& host) {
  dropped_ = droppedPaths;
  // The plan is reset so that a second collect() starts from an empty plan rather than the
  // previous drop's plan.
  plan_ = PackagePlan{};
  // The filter is passed only when it tests true; otherwise collectEntries gets null.
  plan_.collection = collectEntries(dropped_, writer_, host, filter_ ? &filter_ : nullptr);
  return plan_.collection;
}

PlanResult PackJob::plan(const PackOptions& options, JobHost& host) {
  options_ = options;
  // An empty list here means collect() was not called, or was given no paths.
  if (dropped_.empty()) return PlanResult::NothingToPlan;
  const PlanResult result = planCollectedPackage(dropped_, options_, writer_, host, plan_);
  if (result != PlanResult::Planned) return result;
  // From here on, the writer's id and sizes are copied into shape_, because the checks and
  // recovery pngs need them after the encode has released the writer.
  packageId_ = writer_.idText();
  shape_.id = writer_.idBytes();
  shape_.entryCount = writer_.entryCount();
  shape_.width = writer_.width();
  shape_.height = writer_.height();
  // A zero last side from the writer is replaced by the full piece side. For example, lastWidth 0
  // with width 2048 stores 2048.
  shape_.lastWidth = writer_.lastWidth() != 0 ? writer_.lastWidth() : writer_.width();
  shape_.lastHeight = writer_.lastHeight() != 0 ? writer_.lastHeight() : writer_.height();
  // encodeAndRecover later gives the bar range of these steps to the host.
  steps_ = planEncodeSteps(options_.memoryLevel, plan_.outputHeight, writer_.pieceCount(),
                           writer_.lastHeight());
  return result;
}

EncodeOutcome PackJob::encode(JobHost& host) {
  checks_ = ChecksOutcome{};
  checksBuilder_.clear();
  // The observer is registered before the encode job, so every row written passes through the
  // builder.
  if (options_.checks) writer_.addRowObserver(&checksBuilder_);
  EncodeOutcome outcome = runEncodeJob(writer_, steps_, host);
  // A cancelled or incomplete encode writes no checks png, and checks_.asked stays false.
  if (options_.checks && outcome.completed && !outcome.cancelled) writeChecks(outcome, host);
  return outcome;
}

void PackJob::writeChecks(const EncodeOutcome& encoded, JobHost& host) {
  checks_.asked = true;
  const int pieces = static_cast<int>(encoded.pieces.size());
  ChecksHeader header;
  header.id = shape_.id;
  header.entryCount = static_cast<uint16_t>(shape_.entryCount);
  header.pieceCount = static_cast<uint16_t>(pieces);
  // With a single piece, the only png is the last one, so its size goes into width and height. For
  // example, one 300x200 piece planned at 2048x2048 records 300x200.
  header.width = static_cast<uint32_t>(pieces == 1 ? shape_.lastWidth : shape_.width);
  header.height = static_cast<uint32_t>(pieces == 1 ? shape_.lastHeight : shape_.height);
  header.lastWidth = static_cast<uint32_t>(shape_.lastWidth);
  header.lastHeight = static_cast<uint32_t>(shape_.lastHeight);
  header.bitDepth = options_.sixteenBit ? 16 : 8;
  header.alpha = options_.alpha;
  checks_.path = checksFileName(plan_.outputFolder, plan_.pngName);
  int error = 0;
  ChecksWriteResult result = ChecksWriteResult::Unusable;
  // If the builder did not see every piece whole, nothing is written and the result stays
  // Unusable.
  if (checksBuilder_.complete(pieces)) {
    result = writeChecksPng(checks_.path, header, checksBuilder_.pieces(), options_.pngEncoding,
                            error);
  }
  // The builder is cleared whatever the result, so that it does not hold row data past this call.
  checksBuilder_.clear();
  switch (result) {
    // Only Written returns silently; every other result falls through to one error message.
    case ChecksWriteResult::Written: checks_.written = true; return;
    case ChecksWriteResult::Unusable:
      checks_.reason = u"the pieces were not seen whole as they were written";
      break;
    case ChecksWriteResult::Exists: checks_.reason = u"a file of that name exists already"; break;
    case ChecksWriteResult::Failed:
      // The system's text is used when the write reported an error code, and a fixed text
      // otherwise.
      checks_.reason = error != 0 ? platform::errorText(error) : u"the png could not be written";
      break;
  }
  JobMessage message;
  message.kind = MessageKind::Error;
  message.code = MessageCode::PackStopped;
  message.path = checks_.path;
  message.reason = checks_.reason;
  message.detail = static_cast<int>(PackStopDetail::ChecksPng);
  message.systemError = error;
  message.text = u"No checks png was written (the package's pngs are complete): " +
                 checks_.reason + u": " + checks_.path + u".";
  host.showMessage(message);
}

PackOutcome PackJob::run(const std::vector<std::u16string>& droppedPaths,
                         const PackOptions& options, JobHost& host) {
  PackOutcome outcome;
  // An empty drop list returns the default outcome, whose plan is NothingToPlan.
  if (droppedPaths.empty()) return outcome;
  // These refusals come before setSeal and the collection, so no key derivation starts and no
  // input is read.
  if (options.password && options.password->size() > kMaxPasswordLength) {
    outcome.plan = PlanResult::PasswordTooLong;  // refused before anything is read
    return outcome;
  }
  if (options.seal && (!options.password || options.password->empty())) {
    outcome.plan = PlanResult::SealNeedsPassword;
    return outcome;
  }
  // The key derivation of a sealed package starts now, on a thread of its
  // own, and runs while the inputs are walked; planning keeps it.
  if (options.seal) writer_.setSeal(options.password, options.sealParams);
  filter_ = options.exclude;
  collect(droppedPaths, host);
  outcome.plan = plan(options, host);
  // Only a cancelled collection marks the outcome cancelled at this point.
  outcome.cancelled = outcome.plan == PlanResult::CollectionCancelled;
  if (outcome.plan != PlanResult::Planned) return outcome;
  return encodeAndRecover(host);
}

void PackJob::startSeal(const std::optional<std::u16string>& password, const SealParams& params) {
  writer_.setSeal(password, params);
}

PackOutcome PackJob::encodeAndRecover(JobHost& host) {
  PackOutcome outcome;
  outcome.plan = PlanResult::Planned;
  // Recovery pngs that cannot fit the planned pngs are refused now, before
  // a png is written, not after the whole package.
  const bool recovery = options_.recoveryCount > 0 || options_.recoveryPercent > 0;
  // The recovery check is applied only for piece counts from 1 to kMaxPieces; outside that range
  // startParity also does nothing.
  const int64_t pieces = writer_.pieceCount();
  if (recovery && pieces >= 1 && pieces <= kMaxPieces &&
      planRecoveryGroups(static_cast<int>(pieces), recoveryCount(static_cast<int>(pieces)))
          .empty()) {
    // On refusal the writer is released without writing anything, and the limit and planned count
    // are reported.
    writer_.releaseWriter();
    outcome.plan = PlanResult::TooManyRecoveryPngs;
    outcome.recoveryLimit = maxRecoveryCount(static_cast<int>(pieces));
    outcome.plannedPngs = pieces;
    return outcome;
  }
  outcome.packageId = packageId_;
  outcome.outputFolder = plan_.outputFolder;
  host.setProgressRange(steps_.barRange);
  // Parity starts before the encode so that it can be built from the rows as they are written.
  if (recovery) startParity();
  outcome.encode = encode(host);
  // The writer wiped its copy when it was released; the recovery pngs do
  // not need the password.
  wipePasswordText(options_.password);
  outcome.cancelled = outcome.encode.cancelled;
  outcome.checks = checks_;
  if (outcome.encode.completed && !outcome.cancelled && recovery) writeRecovery(outcome, host);
  // The parity is released on every path past the refusal check, whether or not recovery pngs were
  // written.
  parity_.release();
  return outcome;
}

// An explicit count takes precedence. For example, a count of 0 with 10 percent uses
// recoveryCountForPercent(pieces, 10).
int PackJob::recoveryCount(int pieces) const {
  return options_.recoveryCount > 0 ? options_.recoveryCount
                                    : recoveryCountForPercent(pieces, options_.recoveryPercent);
}

void PackJob::startParity() {
  const int64_t pieces = writer_.pieceCount();
  if (pieces < 1 || pieces > kMaxPieces) return;
  const int count = recoveryCount(static_cast<int>(pieces));
  const std::vector<RecoveryGroup> groups = planRecoveryGroups(static_cast<int>(pieces), count);
  if (groups.empty()) return;  // refused after the pack, as before
  const RecoveryHeader header = recoveryPackageHeader(
      shape_.id, shape_.entryCount, static_cast<int>(pieces), count, shape_.width, shape_.height,
      shape_.lastWidth, shape_.lastHeight, options_.alpha, options_.sixteenBit);
  // Beside the package folder, not in it: a pack that stops removes the
  // folder it made, which on Windows must be empty while the scratch file
  // is still open.
  std::u16string folder = plan_.outputFolder;
  while (folder.size() > 1 && platform::isSeparator(folder.back())) folder.pop_back();
  // Trailing separators are stripped first so that the name removed is the package folder's own,
  // not an empty one after the final separator.
  const std::u16string parent = folder.substr(0, platform::nameOffset(folder));
  if (parity_.begin(header, groups, parityBudget_,
                    parent + plan_.pngName + u".recovery-parity.tmp")) {
    // The writer gets the accumulator as a row observer only when begin() succeeds.
    writer_.setRowObserver(&parity_);
  }
}

void PackJob::writeRecovery(PackOutcome& outcome, JobHost& host) {
  outcome.recoveryAsked = true;
  const int pieces = static_cast<int>(outcome.encode.pieces.size());
  // The count comes from the pieces the encode actually produced, not from the planned count.
  const int count = recoveryCount(pieces);
  outcome.recovery = writeRecoveryPngs(
      outcome.encode.pieces, shape_.id, shape_.entryCount, shape_.width, shape_.height,
      shape_.lastWidth, shape_.lastHeight, options_.alpha, options_.sixteenBit, count,
      plan_.outputFolder, plan_.pngName, options_.pngEncoding, &host.cancelRequested, &parity_);
  // A cancellation while writing recovery pngs marks the whole pack as cancelled.
  if (outcome.recovery.cancelled) {
    outcome.cancelled = true;
    return;
  }
  if (!outcome.recovery.written) {
    JobMessage message;
    message.kind = MessageKind::Error;
    message.code = MessageCode::PackStopped;
    message.path = outcome.recovery.failedPath;
    message.reason = outcome.recovery.reason;
    message.detail = static_cast<int>(PackStopDetail::RecoveryPngs);
    message.text = u"No recovery pngs were written (the package's pngs are complete): " +
                   outcome.recovery.reason +
                   (message.path.empty() ? u"." : u": " + message.path + u".");
    host.showMessage(message);
  }
}

}  // namespace pixcrate
