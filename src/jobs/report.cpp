#include "jobs/report.h"

#include <cstdio>
#include <vector>

#include "engine/sealed_format.h"
#include "platform/platform.h"

namespace pixcrate {

namespace {

// The report's formats are fixed ASCII; only ids and file names are
// UTF-16, and those are appended as they are.
std::u16string ascii(const char* text) { return platform::fromUtf8(text); }

template <typename... Args>
std::u16string format(const char* pattern, Args... args) {
  char text[128];
  std::snprintf(text, sizeof text, pattern, args...);
  return ascii(text);
}

}  // namespace

bool packageIsSealed(const PackageScanner& scanner, int packageIndex) {
  const int slot = scanner.firstPresentPiece(packageIndex);
  if (slot < 0) return false;
  const PieceInfo* piece = scanner.package(packageIndex).pieces[static_cast<size_t>(slot)];
  return piece != nullptr && piece->password && isSealedPasswordMarker(*piece->password);
}

std::u16string reportText(const PackageScanner& scanner) {
  std::u16string report = format("Number of packages:%d\r\n", scanner.packageCount());
  for (int i = 0; i < scanner.packageCount(); ++i) {
    const PackageInfo& package = scanner.package(i);
    const int points = scanner.packagePoints(i);
    report += format("\r\nPackage #%d:", i + 1) + package.id + format(" (%d points)\r\n", points);
    report += package.complete() ? u"- COMPLETE package\r\n" : u"- incomplete package\r\n";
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
