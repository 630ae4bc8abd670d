// Recovery pngs in the jobs: finding them among dropped pngs, rebuilding
// the missing or damaged pieces of a package before it is read, writing
// recovery pngs after a pack, and repairing a package in place.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "engine/package/package_scanner.h"
#include "engine/png/png_write.h"
#include "engine/recovery/recovery_coder.h"
#include "engine/recovery/recovery_format.h"
#include "jobs/host.h"
#include "jobs/recovery_verdict.h"

namespace pixcrate {

struct RecoveryPngInfo {
  std::u16string path;
  RecoveryHeader header;
};

// One package's recovery pngs.
struct RecoverySet {
  std::u16string id;
  RecoveryHeader header;  // of its first png: the fields every png of the package shares
  std::vector<RecoveryGroup> groups;
  std::vector<int> pngs;  // slot index - 1: index into RecoveryScan::pngs, or -1
  int found = 0;
  int package = -1;  // the scanner's package of its pieces, or -1 when none was found
};

struct RecoveryScan {
  std::vector<RecoveryPngInfo> pngs;
  std::vector<RecoverySet> sets;
  // Scanner table indexes that are recovery pngs.
  std::vector<int> tableIndexes;
  bool isRecoveryPng(int tableIndex) const;
  // The set of the scanner's package `index`, or null.
  const RecoverySet* setOfPackage(int index) const;
};

// Looks at every png the scanner found without a piece header.
RecoveryScan scanRecoveryPngs(const PackageScanner& scanner);

// Counting alone: whether every group has at least as many recovery pngs
// as pieces missing (damage inside pngs shows only when they are read).
struct RecoveryCount {
  int missingPieces = 0;
  bool rebuildable = true;
};
RecoveryCount countRecovery(const PackageScanner& scanner, const RecoverySet& set);

// Where rebuilt pieces go: a folder of the reader's own (a restore), or
// beside the package's pngs under their own names (a repair).
struct RebuildTarget {
  std::u16string folder;   // with its separator
  std::u16string pngName;  // NAME of the rebuilt pieces' file names
  bool inPlace = false;    // a repair: write NAME.part, then rename
};

// Reads every png of the set's groups, checks each piece against its
// recorded hash and rebuilds what is missing or damaged. Never leaves a
// png behind that does not match its hash.
RecoveryVerdict rebuildPackage(const PackageScanner& scanner, const RecoveryScan& scan,
                               const RecoverySet& set, const RebuildTarget& target,
                               const std::vector<std::u16string>& droppedPaths,
                               const std::atomic<bool>* cancel);

// The name of a package's pngs: from its recovery pngs' names, else its id.
std::u16string recoveryPngName(const RecoveryScan& scan, const RecoverySet& set);

// A repair's last step: every rebuilt NAME.part becomes NAME. A damaged
// png in the way (or anywhere else among the given paths) is first moved
// aside to NAME.damaged (NAME.damaged2, ... when that is taken); any other
// file in the way is never replaced: the rebuilt png is dropped and the
// host told why.
void finishRepair(RecoveryVerdict& verdict, const std::vector<std::u16string>& droppedPaths,
                  const PackageScanner& scanner, JobHost& host);

// Messages for a verdict: a warning per rebuilt png, an error when beyond
// repair. `repairing` words them for a repair.
void reportVerdict(const RecoveryVerdict& verdict, JobHost& host, bool repairing);

// Writes `recoveryCount` recovery pngs for the finished pieces (in order)
// into `folder` as NAME_rXXXX_YYYY.png: from `parity` when it is given and
// complete (built as the pieces were written, see ParityAccumulator), else
// by reading the pieces back. Both give the same bytes. On failure nothing
// is left behind and `error`/`failedPath` say why.
struct RecoveryWriteOutcome {
  bool written = false;
  // Where the parity came from: None when the pieces were read back.
  ParityAccumulator::Storage parity = ParityAccumulator::Storage::None;
  std::vector<std::u16string> pngs;
  std::vector<RecoveryGroup> groups;
  std::u16string failedPath;
  std::u16string reason;
  bool cancelled = false;
};
// The fields every recovery png of a package shares (the group fields
// left 0).
RecoveryHeader recoveryPackageHeader(const PackageIdBytes& id, int entryCount, int pieceCount,
                                     int recoveryCount, int width, int height, int lastWidth,
                                     int lastHeight, bool alpha, bool sixteenBit);
RecoveryWriteOutcome writeRecoveryPngs(const std::vector<std::u16string>& pieces,
                                       const PackageIdBytes& id, int entryCount, int width,
                                       int height, int lastWidth, int lastHeight, bool alpha,
                                       bool sixteenBit, int recoveryCount,
                                       const std::u16string& folder, const std::u16string& pngName,
                                       const PngEncoding& encoding, const std::atomic<bool>* cancel,
                                       ParityAccumulator* parity = nullptr);

// The guarantee, as pack prints it and the manual states it.
std::u16string recoveryGuaranteeText(const std::vector<RecoveryGroup>& groups);

}  // namespace pixcrate
