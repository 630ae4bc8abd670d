// Packing as the front ends drive it: one object that owns the keystreams
// and the writer of one pack, with its steps one by one (the desktop runs
// the collection on a worker, plans on its own thread, then runs the encode
// job on a worker) or all at once (pxc).
#pragma once

#include <string>
#include <vector>

#include "engine/recovery/checks_writer.h"
#include "jobs/collection.h"
#include "jobs/encode_job.h"
#include "jobs/host.h"
#include "jobs/plan.h"
#include "jobs/recovery_job.h"
#include "platform/platform.h"

namespace pixcrate {

struct ChecksOutcome {
  bool asked = false;
  bool written = false;
  std::u16string path;    // the checks png, or the one that could not be written
  std::u16string reason;  // why not, when not
};

struct PackOutcome {
  PlanResult plan = PlanResult::NothingToPlan;
  EncodeOutcome encode;  // meaningful when plan is Planned
  std::u16string packageId;
  std::u16string outputFolder;
  bool cancelled = false;  // during the collection or the encode job
  // Asked for recovery pngs: what was written (the package's pngs stay
  // whatever becomes of them).
  bool recoveryAsked = false;
  RecoveryWriteOutcome recovery;
  // The checks png (asked unless the options turned checks off).
  ChecksOutcome checks;
  // TooManyRecoveryPngs: the most that fit the planned pngs, and how many
  // pngs were planned.
  int recoveryLimit = 0;
  int64_t plannedPngs = 0;
};

class PackJob {
 public:
  // The clock stamps the package id and seeds its keystreams.
  explicit PackJob(platform::Clock& clock) : writer_(keys_, clock) {}
  ~PackJob();
  PackJob(const PackJob&) = delete;
  PackJob& operator=(const PackJob&) = delete;

  // Step 1: walks the dropped paths into the entry table.
  const CollectionResult& collect(const std::vector<std::u16string>& droppedPaths, JobHost& host);
  // Step 2: the dimensions, the output folder and the png name; refusals
  // come back as the result (the writer is then released).
  PlanResult plan(const PackOptions& options, JobHost& host);
  // Step 3: writes every png, and the checks png when the options ask for
  // it. Releases the writer.
  EncodeOutcome encode(JobHost& host);
  // What became of the checks png of the last encode.
  const ChecksOutcome& checksOutcome() const { return checks_; }
  // For a front end that runs the steps itself, what run() adds to them:
  // before the collection, a sealed package's key derivation (it runs
  // while the inputs are walked); after planning, step 3 with the recovery
  // pngs the options ask for.
  void startSeal(const std::optional<std::u16string>& password, const SealParams& params);
  PackOutcome encodeAndRecover(JobHost& host);
  // All three.
  PackOutcome run(const std::vector<std::u16string>& droppedPaths, const PackOptions& options,
                  JobHost& host);

  // The most parity of recovery pngs kept in memory while packing; more
  // goes to a scratch file beside the package folder (tests make it small).
  void setParityMemoryBudget(size_t bytes) { parityBudget_ = bytes; }

  const PackagePlan& packagePlan() const { return plan_; }
  const std::u16string& packageId() const { return packageId_; }
  // The encode job's plan, for a front end's progress bar.
  const EncodeStepPlan& encodeSteps() const { return steps_; }

 private:
  Keystreams keys_;
  SealingWriter writer_;
  std::vector<std::u16string> dropped_;
  CollectionFilter filter_;  // run() takes it from the options
  PackOptions options_;
  PackagePlan plan_;
  EncodeStepPlan steps_;
  std::u16string packageId_;
  // What the recovery pngs need of the plan, kept before the writer goes.
  struct Shape {
    PackageIdBytes id{};
    int entryCount = 0;
    int width = 0;
    int height = 0;
    int lastWidth = 0;
    int lastHeight = 0;
  } shape_;

  PackageChecksBuilder checksBuilder_;
  ChecksOutcome checks_;
  void writeChecks(const EncodeOutcome& encoded, JobHost& host);

  ParityAccumulator parity_;
  size_t parityBudget_ = kParityMemoryBudget;

  int recoveryCount(int pieces) const;
  // Before the encode: the parity is then built from the rows as written.
  void startParity();
  void writeRecovery(PackOutcome& outcome, JobHost& host);
};

}  // namespace pixcrate
