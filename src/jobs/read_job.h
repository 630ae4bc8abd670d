// Reading packages as the front ends drive it: one object that owns the
// keystreams, the scanner and the extractor, with the scan as its first
// step and then a restore, a listing, a check, the analysis report or the
// cxp export over what the scan found. Everything comes back as data.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/package/extractor.h"
#include "engine/sealed/unsealing_extractor.h"
#include "engine/package/package_scanner.h"
#include "jobs/checks_job.h"
#include "jobs/host.h"
#include "jobs/cxp_export.h"
#include "jobs/drop_paths.h"
#include "jobs/recovery_job.h"
#include "jobs/report.h"
#include "jobs/restore_job.h"
#include "platform/platform.h"

namespace pixcrate {

// One package the scan found.
struct PackageFacts {
  int number = 0;  // 1-based, in the report's order
  std::u16string id;
  bool complete = false;
  bool hasPassword = false;
  bool sealed = false;  // entryCount is then the carrying entry's 1, not the files'
  int points = 0;  // the report's points (0 without a password)
  int entryCount = 0;
  int pngCount = 0;
  // Slot k - 1 for png number k: its path, or nullopt where it was not given.
  std::vector<std::optional<std::u16string>> pngs;
  // Recovery pngs: how many the package has, how many were given, and
  // whether, counting alone, its missing pieces can be rebuilt.
  int recoveryCount = 0;
  int recoveryFound = 0;
  bool rebuildable = false;
  std::vector<std::u16string> recoveryPngs;  // the ones given
  // Its checks png, when one was given (the intact one if any was).
  std::u16string checksPng;
  bool checksIntact = false;
};

// A given path that is not a package png.
struct OtherFile {
  std::u16string path;
  std::u16string reason;  // short English text
  bool missing = false;   // the path names nothing at all
  int error = 0;          // why, when missing
};

struct ScanFacts {
  std::vector<PackageFacts> packages;
  std::vector<OtherFile> others;
  std::u16string destination;  // where restored packages go, with its separator
  // Complete, or rebuildable from its recovery pngs.
  bool anyComplete() const;
};

struct ListedPackage {
  std::u16string id;
  std::vector<EntryMeta> entries;  // in stream order
  ExtractResult result = ExtractResult::Continue;
};

struct ListOutcome {
  std::vector<ListedPackage> packages;  // every complete package stepped
  RestoreOutcome read;
};

struct CxpExportOutcome {
  std::vector<std::u16string> written;
  std::vector<std::u16string> failed;  // with the system's reason after ": "
  // Sealed packages, with the reason none is written after ": ".
  std::vector<std::u16string> refused;
  int withPassword = 0;
};

class ReadJob {
 public:
  ReadJob() : scanner_(keys_), extractor_(scanner_, keys_) {}
  ReadJob(const ReadJob&) = delete;
  ReadJob& operator=(const ReadJob&) = delete;

  // Step 1: recognises and groups the pieces among `paths`. Restored
  // packages go to `destination` when given, else beside the last path.
  ScanFacts scan(const std::vector<std::u16string>& paths,
                 const std::optional<std::u16string>& destination = std::nullopt);
  // Then one of these. Each ends by releasing the scan.
  RestoreOutcome restore(int memoryLevel, JobHost& host);
  ListOutcome list(int memoryLevel, JobHost& host);
  // Reads every complete package to its end, every checksum and record
  // checked, and writes nothing.
  RestoreOutcome verify(int memoryLevel, JobHost& host);
  // The analysis report of the scan ("\r\n" line ends).
  std::u16string reportText() const;
  // A cxp file for every package of the scan that stores a password, into
  // `folder` (empty: the folder of the first scanned path).
  // `keepExisting`: see exportCxpFile; a file of the name there already is
  // listed among the failures.
  CxpExportOutcome exportCxp(const std::u16string& folder, platform::Clock& clock,
                             bool keepExisting = false);
  // Writes every missing or damaged piece of the packages that have
  // recovery pngs back beside their pngs, under their own names; a damaged
  // png is first renamed to NAME.damaged. Releases the scan.
  std::vector<RecoveryVerdict> repair(JobHost& host);
  // A restore keeps the files that lie in damaged pieces aside as
  // NAME.damaged instead of dropping them.
  void setKeepDamaged(bool keep) { keepDamaged_ = keep; }
  // Which entries a restore writes and what it does with files that are
  // there already.
  void setRestoreChoices(const RestoreChoices& choices) {
    extractor_.fileOutput().setChoices(choices);
  }
  // What the recovery pngs made of each package the last restore, listing
  // or check read.
  const std::vector<RecoveryVerdict>& recoveryVerdicts() const { return verdicts_; }

  // The restore's plan, for a front end's progress bar.
  int64_t progressRange(int memoryLevel) const;

 private:
  Keystreams keys_;
  PackageScanner scanner_;
  UnsealingExtractor extractor_;
  std::vector<std::u16string> paths_;
  RecoveryScan recovery_;
  ChecksScan checks_;
  bool keepDamaged_ = false;
  std::vector<RecoveryVerdict> verdicts_;
  std::u16string rebuildFolder_;  // private folder of the rebuilt pieces, while a read runs
  std::vector<std::u16string> rebuiltFiles_;

  // Before a read: rebuilds what packages with recovery pngs miss into a
  // private folder and scans again with the rebuilt pieces in place of the
  // missing or damaged ones. Returns the packages beyond repair.
  int prepareRecovery(JobHost& host);
  // A restore, listing or check: recovery first, then every package read
  // to its end through `output` (null: the file system), against its
  // checks png where it has one; `checking` words the messages as a
  // check's.
  RestoreOutcome read(int memoryLevel, JobHost& host, RestoreOutput* output, bool checking,
                      bool keepDamaged);
  void removeRebuilt();
};

}  // namespace pixcrate
