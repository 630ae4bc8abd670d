// Checks pngs in the jobs: finding them among the pngs the scanner found
// without a piece header, and the checker each package is read with.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/package/package_scanner.h"
#include "engine/package/piece_checks.h"
#include "engine/recovery/checks_reader.h"

namespace pixcrate {

struct ChecksPng {
  std::u16string path;
  ChecksPngStatus status = ChecksPngStatus::NotChecks;  // Intact or Damaged here
  ChecksHeader header;
  std::vector<PieceCheck> pieces;  // when intact
};

struct ChecksScan {
  std::vector<ChecksPng> pngs;
  std::vector<std::u16string> paths;  // of every checks png found, intact or not

  bool isChecksPng(const std::u16string& path) const;
  // The checks png of a package: an intact one when any was given, else a
  // damaged one; null when none. Of two intact ones the first given wins.
  const ChecksPng* forPackage(const PackageInfo& package) const;
};

ChecksScan scanChecksPngs(const PackageScanner& scanner);

// What a read checks its packages with: a checker for each package of the
// scanner that has an intact checks png (null for the others).
struct ReadChecks {
  std::vector<std::unique_ptr<PieceChecker>> byPackage;
  bool keepDamaged = false;  // damaged files are kept aside as NAME.damaged
  PieceChecker* checkerOf(int packageIndex) const {
    return packageIndex >= 0 && static_cast<size_t>(packageIndex) < byPackage.size()
               ? byPackage[static_cast<size_t>(packageIndex)].get()
               : nullptr;
  }
};

// Where a scan holds several copies of a piece of a package that has an
// intact checks png, the copy whose hash matches wins over the others,
// whatever the order they were given in: the paths again, each winning
// copy moved ahead of the first copy of its piece. Empty when no copy
// needs to move (the first of each is intact, or none is).
std::vector<std::u16string> pathsPreferringIntactCopies(const PackageScanner& scanner,
                                                        const ChecksScan& checks,
                                                        const std::vector<std::u16string>& paths);

ReadChecks makeReadChecks(const PackageScanner& scanner, const ChecksScan& checks,
                          bool keepDamaged);

}  // namespace pixcrate
