#include "jobs/pack_job.h"

namespace pixcrate {

const CollectionResult& PackJob::collect(const std::vector<std::u16string>& droppedPaths,
                                         JobHost& host) {
  dropped_ = droppedPaths;
  plan_ = PackagePlan{};
  plan_.collection = collectEntries(dropped_, writer_, host);
  return plan_.collection;
}

PlanResult PackJob::plan(const PackOptions& options, JobHost& host) {
  options_ = options;
  if (dropped_.empty()) return PlanResult::NothingToPlan;
  const PlanResult result = planCollectedPackage(dropped_, options_, writer_, host, plan_);
  if (result != PlanResult::Planned) return result;
  packageId_ = writer_.idText();
  steps_ = planEncodeSteps(options_.memoryLevel, plan_.outputHeight, writer_.pieceCount(),
                           writer_.lastHeight());
  return result;
}

EncodeOutcome PackJob::encode(JobHost& host) { return runEncodeJob(writer_, steps_, host); }

PackOutcome PackJob::run(const std::vector<std::u16string>& droppedPaths,
                         const PackOptions& options, JobHost& host) {
  PackOutcome outcome;
  if (droppedPaths.empty()) return outcome;
  if (options.password && options.password->size() > kMaxPasswordLength) {
    outcome.plan = PlanResult::PasswordTooLong;  // refused before anything is read
    return outcome;
  }
  if (options.seal && (!options.password || options.password->empty())) {
    outcome.plan = PlanResult::SealNeedsPassword;
    return outcome;
  }
  collect(droppedPaths, host);
  outcome.plan = plan(options, host);
  outcome.cancelled = outcome.plan == PlanResult::CollectionCancelled;
  if (outcome.plan != PlanResult::Planned) return outcome;
  outcome.packageId = packageId_;
  outcome.outputFolder = plan_.outputFolder;
  host.setProgressRange(steps_.barRange);
  outcome.encode = encode(host);
  outcome.cancelled = outcome.encode.cancelled;
  return outcome;
}

}  // namespace pixcrate
