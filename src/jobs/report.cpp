/*
 * Builds the plain-text report of the dropped pngs, with CRLF line endings. Each package the
 * scanner found gets its own block, with its pieces, password and sealed lines, and, when given,
 * its recovery set and checks png. Recovery sets that match no scanned package follow, numbered
 * after the packages. buildReport first scans the dropped paths and then passes only the scanner
 * to reportText.
 */
#include "jobs/report.h"

#include <cstdio>
#include <vector>

#include "jobs/recovery_job.h"
#include "engine/sealed/sealed_format.h"
#include "platform/platform.h"

namespace pixcrate {

namespace {

// The report's formats are fixed ASCII; only ids and file names are
// UTF-16, and those are appended as they are.
std::u16string ascii(const char* text) { return platform::fromUtf8(text); }

// snprintf cuts the result at 127 characters, which is room for the fixed patterns and their
// integers.
template <typename... Args>
std::u16string format(const char* pattern, Args... args) {
  char text[128];
  std::snprintf(text, sizeof text, pattern, args...);
  return ascii(text);
}

// The lines of a package that has recovery pngs.
std::u16string recoveryLines(const PackageScanner& scanner, const RecoveryScan& recovery,
                             const RecoverySet& set) {
  const RecoveryCount count = countRecovery(scanner, set);
  std::u16string lines = format("- recovery png's:%d of %d\r\n", set.found,
                                static_cast<int>(set.header.recoveryCount));
  lines += u"- " + recoveryGuaranteeText(set.groups) + u"\r\n";
  // Only missing pieces are counted here; a damaged but present png shows up only when verify
  // reads it.
  if (count.missingPieces == 0) {
    lines += ascii("- rebuild:not needed unless a png is damaged (verify reads them all)\r\n");
  } else if (count.rebuildable) {
    lines += format("- rebuild:YES, the %d missing png's can be rebuilt\r\n", count.missingPieces);
  } else {
    lines += format("- rebuild:NO, %d png's missing, more than the recovery png's can rebuild\r\n",
                    count.missingPieces);
  }
  // Slot i holds recovery index i + 1, so the r-number is the png's recovery index; empty slots
  // are left out.
  for (size_t i = 0; i < set.pngs.size(); ++i) {
    if (set.pngs[i] < 0) continue;
    const std::u16string& path = recovery.pngs[static_cast<size_t>(set.pngs[i])].path;
    lines += format("  r%d:", static_cast<int>(i + 1)) + path.substr(platform::nameOffset(path)) +
             u"\r\n";
  }
  return lines;
}

}  // namespace

// Sealed is judged from the password marker of the package's first present piece; a package with
// no piece present is never sealed.
bool packageIsSealed(const PackageScanner& scanner, int packageIndex) {
  const int slot = scanner.firstPresentPiece(packageIndex);
  if (slot < 0) return false;
  const PieceInfo* piece = scanner.package(packageIndex).pieces[static_cast<size_t>(slot)];
  return piece != nullptr && piece->password && isSealedPasswordMarker(*piece->password);
}

std::u16string reportText(const PackageScanner& scanner, const RecoveryScan* recovery,
                          const ChecksScan* checks) {
  // Sets with no scanned package are counted as packages of their own, so the total includes them.
  int recoveryOnly = 0;
  if (recovery) {
    for (const RecoverySet& set : recovery->sets) {
      if (set.package < 0) ++recoveryOnly;
    }
  }
  std::u16string report =
      format("Number of packages:%d\r\n", scanner.packageCount() + recoveryOnly);
  for (int i = 0; i < scanner.packageCount(); ++i) {
    const PackageInfo& package = scanner.package(i);
    const int points = scanner.packagePoints(i);
    report += format("\r\nPackage #%d:", i + 1) + package.id + format(" (%d points)\r\n", points);
    report += package.complete() ? u"- COMPLETE package\r\n" : u"- incomplete package\r\n";
    // A nonzero point count is taken to mean the package has a password.
    report += points != 0 ? u"- password:YES\r\n" : u"- password:no\r\n";
    // Only sealed packages get the line, so other reports stay as they were.
    if (packageIsSealed(scanner, i)) {
      report += u"- SEALED package: files and folders encrypted, only the password opens them\r\n";
    }
    report += format("- files & folders:%d\r\n", package.entryCount);
    report += format("- number of png's:%d\r\n", package.pieceCount);
    for (int k = 1; k <= package.pieceCount; ++k) {
      report += format("%4d:", k) + package.pieceName(k) + u"\r\n";
    }
    if (const RecoverySet* set = recovery ? recovery->setOfPackage(i) : nullptr) {
      report += recoveryLines(scanner, *recovery, *set);
    }
    if (const ChecksPng* png = checks ? checks->forPackage(package) : nullptr) {
      report += u"- checks png:" + png->path.substr(platform::nameOffset(png->path)) +
                (png->status == ChecksPngStatus::Intact ? u"\r\n" : u" (DAMAGED)\r\n");
    }
  }
  // Recovery-only packages are numbered on from the last scanned package.
  int number = scanner.packageCount();
  for (int s = 0; recovery && s < static_cast<int>(recovery->sets.size()); ++s) {
    const RecoverySet& set = recovery->sets[static_cast<size_t>(s)];
    if (set.package >= 0) continue;
    // No piece of such a package was read, so its points are unknown.
    report += format("\r\nPackage #%d:", ++number) + set.id + ascii(" (? points)\r\n");
    report += u"- incomplete package, only its recovery png's were found\r\n";
    report += format("- files & folders:%d\r\n", static_cast<int>(set.header.entryCount));
    report += format("- number of png's:%d\r\n", static_cast<int>(set.header.pieceCount));
    report += recoveryLines(scanner, *recovery, set);
  }
  report += u"\r\n- - - - - - - - - - - - - - - - - -\r\n";
  report += u"Please note that the application can handle complete packages only.\r\n";
  report += u"Files not listed above are not in pxc-png format.\r\n";
  return report;
}

std::u16string buildReport(PackageScanner& scanner,
                           const std::vector<std::u16string>& droppedPaths) {
  scanner.scanDroppedPngs(droppedPaths);
  return reportText(scanner);
}

}  // namespace pixcrate
