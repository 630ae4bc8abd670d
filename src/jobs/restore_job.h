// The restore job: restores every complete package the scanner found, a
// slice of rows per step, asking the host for each package's password.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/package/extractor.h"
#include "engine/sealed/unsealing_extractor.h"
#include "engine/package/package_scanner.h"
#include "jobs/checks_job.h"
#include "jobs/host.h"
#include "jobs/password_text.h"
#include "jobs/recovery_verdict.h"

namespace pixcrate {

struct RestoreStepPlan {
  int64_t total = 1;  // steps over every piece position of every package
  int64_t mask = 0;   // progress moves when (done & mask) is 0
  int64_t barRange = 1;
};

// Steps one piece position takes: a missing piece counts one, a whole png
// per step at kMemoryLevelMax, else ceil(height / 2^level), at least 1.
int64_t restoreStepsPerPiece(const PieceInfo* piece, int memoryLevel);
// The bar's reduction of `total` steps; kMemoryLevelMax reduces nothing.
RestoreStepPlan reduceRestoreSteps(int64_t total, int memoryLevel);
RestoreStepPlan planRestoreSteps(const PackageScanner& scanner, int memoryLevel);

struct PackageResult {
  std::u16string id;
  ExtractResult result = ExtractResult::Continue;
  // Read against its checks png: every piece checked (PackageDone: all
  // intact). After PiecesDamaged: the damaged pngs (paths), the missing
  // ones ("png N of M"), the entries left out with them (names as stored),
  // and how many more whose records were never read.
  bool checked = false;
  std::vector<std::u16string> damagedPngs;
  std::vector<std::u16string> missingPngs;
  std::vector<std::u16string> lostEntries;
  // For each of lostEntries: its record lay in a damaged png, so the name
  // is as read from the damage and may differ from the one packed.
  std::vector<bool> lostNamesFromDamage;
  int lostUnnamed = 0;
  std::vector<int> missingPieces;  // the missing pngs' numbers, from 1
};

struct RestoreOutcome {
  std::vector<PackageResult> results;  // every complete package that was stepped, in order
  int restored = 0;                    // packages that finished
  std::vector<std::u16string> restoredPackages;  // their ids, in list order
  std::u16string destination;  // where they went, with its separator
  int failed = 0;  // packages that stopped early, were incomplete or ran short
  int skippedEntries = 0;  // entries not restored while their package went on
  int lostEntries = 0;     // entries left out with damaged or missing pieces
  bool cancelled = false;
  // Files left in place by the restore's choices, and temporary files of
  // stopped earlier restores of the same packages that were removed.
  std::vector<KeptFile> kept;
  std::vector<StaleTemporaries> staleRemoved;
  // Packages with recovery pngs: what they made of each (ReadJob fills it).
  std::vector<RecoveryVerdict> recovery;
};

// Steps every package in list order; each package's result is stored in
// its PackageInfo. Every package that does not finish is reported to the
// host with its id and the reason, and so is every entry that could not be
// created while its package went on; a wrong or missing password keeps the
// fixed text "Wrong password.\nThis process is canceled.". Ends with the
// extractor's releaseReadState.
//
// A step's rows go to the extractor in sub-calls of at most `chunkBytes`
// bytes (one row at least), and cancel takes effect between any two of
// them. A package cancelled part way keeps the entries it completed; the
// file it was in the middle of is dropped with its temporary copy.
//
// With `checks`, a package that has a checker is read against it (see
// Extractor::setPieceChecker): read even with pngs missing, it restores
// every entry that lies wholly in intact pieces and ends PiecesDamaged,
// reported with the damaged pngs and the entries left out.
RestoreOutcome runRestoreJob(PackageScanner& scanner, UnsealingExtractor& extractor, int memoryLevel,
                             JobHost& host, int64_t chunkBytes = kStepChunkBytes,
                             const ReadChecks* checks = nullptr);
// The same stepping through another output (null: the file system); with
// `readToEnd` every png is read to its end and checked (see Extractor).
// `checking` (by default as `readToEnd`): the messages are a check's, which
// restores nothing (a sealed package's says nothing of files restored).
RestoreOutcome runReadJob(PackageScanner& scanner, UnsealingExtractor& extractor, int memoryLevel,
                          JobHost& host, RestoreOutput* output, bool readToEnd,
                          int64_t chunkBytes = kStepChunkBytes, const ReadChecks* checks = nullptr,
                          std::optional<bool> checking = std::nullopt);

}  // namespace pixcrate
