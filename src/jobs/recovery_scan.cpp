// Finding recovery pngs among the pngs the scanner found without a piece
// header, sorting them into one set per package, and what a set can be
// counted on for before anything is read.
#include "jobs/recovery_job.h"

#include <algorithm>

#include "jobs/recovery_internal.h"
#include "platform/platform.h"

namespace pixcrate {

using recovery_internal::pieceOf;

namespace {

// Two recovery pngs join one set only when every field that fixes the package's shape and png
// sizes agrees, not just the id, so a png that differs in, say, bit depth starts a set of its own
// under the same id.
bool samePackage(const RecoveryHeader& a, const RecoveryHeader& b) {
  return a.id == b.id && a.entryCount == b.entryCount && a.pieceCount == b.pieceCount &&
         a.recoveryCount == b.recoveryCount && a.width == b.width && a.height == b.height &&
         a.lastWidth == b.lastWidth && a.lastHeight == b.lastHeight &&
         a.bitDepth == b.bitDepth && a.alpha == b.alpha;
}

// Looser than samePackage: only the id, entry count and piece count tie a recovery header to a
// scanned package.
bool belongsTo(const PackageInfo& package, const RecoveryHeader& header) {
  return package.idBytes == header.id && package.entryCount == header.entryCount &&
         package.pieceCount == header.pieceCount;
}

}  // namespace

// A linear search over the table indexes gathered in the first pass of scanRecoveryPngs.
bool RecoveryScan::isRecoveryPng(int tableIndex) const {
  return std::find(tableIndexes.begin(), tableIndexes.end(), tableIndex) != tableIndexes.end();
}

// The first set naming this package index, or nullptr when no set does.
const RecoverySet* RecoveryScan::setOfPackage(int index) const {
  for (const RecoverySet& set : sets) {
    if (set.package == index) return &set;
  }
  return nullptr;
}

// Works in two passes: the first keeps each headerless png whose recovery header reads, filling
// tableIndexes and pngs side by side; the second sorts those pngs into sets and fills each set's
// slots with indexes into pngs.
RecoveryScan scanRecoveryPngs(const PackageScanner& scanner) {
  RecoveryScan scan;
  const std::vector<PieceInfo>& table = scanner.pieceTable();
  for (size_t i = 0; i < table.size(); ++i) {
    // A recovery png passes every check of a piece but its header's.
    if (!table[i].isPng || table[i].status != PieceStatus::NoHeader) continue;
    RecoveryHeader header;
    // A png whose recovery header does not read is not a recovery png and is left out of the scan.
    if (!readRecoveryPngHeader(table[i].path, header)) continue;
    scan.tableIndexes.push_back(static_cast<int>(i));
    scan.pngs.push_back({table[i].path, header});
  }
  for (size_t p = 0; p < scan.pngs.size(); ++p) {
    const RecoveryHeader& header = scan.pngs[p].header;
    auto set = std::find_if(scan.sets.begin(), scan.sets.end(),
                            [&](const RecoverySet& s) { return samePackage(s.header, header); });
    if (set == scan.sets.end()) {
      RecoverySet fresh;
      fresh.id = formatPackageId(header.id);
      fresh.header = header;
      fresh.groups = planRecoveryGroups(header.pieceCount, header.recoveryCount);
      fresh.pngs.assign(header.recoveryCount, -1);
      // The loop does not stop at a match, so when several scanned packages fit, the last one is
      // kept.
      for (int i = 0; i < scanner.packageCount(); ++i) {
        if (belongsTo(scanner.package(i), header)) fresh.package = i;
      }
      scan.sets.push_back(std::move(fresh));
      set = scan.sets.end() - 1;
    }
    // Recovery indexes count from 1, so recovery png 1 fills slot 0.
    int& slot = set->pngs[header.recoveryIndex - 1u];
    if (slot >= 0) continue;  // the earlier path wins, as with pieces
    slot = static_cast<int>(p);
    ++set->found;
  }
  return scan;
}

// Counts only presence, not damage: a group is too far gone when more of its pieces are missing
// than it has recovery pngs. For example, 3 missing pieces against 2 present recovery pngs clears
// rebuildable for the whole set, whatever the other groups hold.
RecoveryCount countRecovery(const PackageScanner& scanner, const RecoverySet& set) {
  RecoveryCount count;
  for (const RecoveryGroup& group : set.groups) {
    int missing = 0;
    for (int j = 0; j < group.dataCount; ++j) {
      if (!pieceOf(scanner, set, group.firstPiece + j)) ++missing;
    }
    int present = 0;
    for (int i = 0; i < group.parityCount; ++i) {
      if (set.pngs[static_cast<size_t>(group.firstRecovery - 1 + i)] >= 0) ++present;
    }
    count.missingPieces += missing;
    if (missing > present) count.rebuildable = false;
  }
  return count;
}

// The name comes from the first filled slot whose file name yields a png name; the set's id stands
// in when none does.
std::u16string recoveryPngName(const RecoveryScan& scan, const RecoverySet& set) {
  for (int slot : set.pngs) {
    if (slot < 0) continue;
    const std::u16string& path = scan.pngs[static_cast<size_t>(slot)].path;
    const std::u16string name = pngNameOfRecoveryFile(path.substr(platform::nameOffset(path)));
    if (!name.empty()) return name;
  }
  return set.id;
}

}  // namespace pixcrate
