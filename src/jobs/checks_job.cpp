#include "jobs/checks_job.h"

#include <algorithm>

namespace pixcrate {

namespace {

bool belongsTo(const PackageInfo& package, const ChecksHeader& header) {
  return package.idBytes == header.id && package.entryCount == header.entryCount &&
         package.pieceCount == header.pieceCount;
}

}  // namespace

bool ChecksScan::isChecksPng(const std::u16string& path) const {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

const ChecksPng* ChecksScan::forPackage(const PackageInfo& package) const {
  const ChecksPng* damaged = nullptr;
  for (const ChecksPng& png : pngs) {
    if (!belongsTo(package, png.header)) continue;
    if (png.status == ChecksPngStatus::Intact) return &png;
    if (!damaged) damaged = &png;
  }
  return damaged;
}

ChecksScan scanChecksPngs(const PackageScanner& scanner) {
  ChecksScan scan;
  for (const PieceInfo& entry : scanner.pieceTable()) {
    // A checks png passes every check of a piece but its header's.
    if (!entry.isPng || entry.status != PieceStatus::NoHeader) continue;
    ChecksPng png;
    png.path = entry.path;
    png.status = readChecksPng(entry.path, png.header, png.pieces);
    if (png.status == ChecksPngStatus::NotChecks) continue;
    scan.paths.push_back(entry.path);
    scan.pngs.push_back(std::move(png));
  }
  return scan;
}

ReadChecks makeReadChecks(const PackageScanner& scanner, const ChecksScan& checks,
                          bool keepDamaged) {
  ReadChecks read;
  read.keepDamaged = keepDamaged;
  for (int i = 0; i < scanner.packageCount(); ++i) {
    const ChecksPng* png = checks.forPackage(scanner.package(i));
    if (png && png->status == ChecksPngStatus::Intact) {
      read.byPackage.push_back(std::make_unique<ChecksVerifier>(png->header, png->pieces));
    } else {
      read.byPackage.push_back(nullptr);
    }
  }
  return read;
}

}  // namespace pixcrate
