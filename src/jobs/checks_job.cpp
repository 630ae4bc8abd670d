/*
 * Finds checks pngs among the pngs the scanner saw without a piece header and matches each to a
 * package by id, entry count and piece count. The intact ones are put to two uses: reordering the
 * input paths so a copy of a piece whose stream hash matches comes before a chosen copy that
 * fails, and giving each package a checker for the read. scanChecksPngs runs first, and its
 * ChecksScan feeds both other functions.
 */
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

// An intact match is returned at once; otherwise the first damaged match, or null.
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
    // Pngs that turn out not to be checks pngs are dropped; intact and damaged ones are both kept,
    // with their paths.
    if (png.status == ChecksPngStatus::NotChecks) continue;
    scan.paths.push_back(entry.path);
    scan.pngs.push_back(std::move(png));
  }
  return scan;
}

std::vector<std::u16string> pathsPreferringIntactCopies(const PackageScanner& scanner,
                                                        const ChecksScan& checks,
                                                        const std::vector<std::u16string>& paths) {
  // winner path -> the path it must come before
  std::vector<std::pair<std::u16string, std::u16string>> moves;
  const std::vector<PieceInfo>& table = scanner.pieceTable();
  for (int i = 0; i < scanner.packageCount(); ++i) {
    const PackageInfo& package = scanner.package(i);
    const ChecksPng* png = checks.forPackage(package);
    if (!png || png->status != ChecksPngStatus::Intact) continue;
    for (size_t slot = 0; slot < package.pieces.size(); ++slot) {
      const PieceInfo* chosen = package.pieces[slot];
      if (!chosen) continue;
      std::vector<const PieceInfo*> copies;
      for (const PieceInfo& piece : table) {
        if (piece.isPiece && &piece != chosen && piece.idBytes == package.idBytes &&
            piece.entryCount == package.entryCount && piece.pieceCount == package.pieceCount &&
            piece.pieceNumber == slot + 1) {
          copies.push_back(&piece);
        }
      }
      if (copies.empty()) continue;
      const uint64_t expected = png->pieces[slot].hash;
      uint64_t hash = 0;
      // A chosen copy whose hash cannot be read counts as failing, so a matching copy is looked
      // for.
      if (pieceStreamHash(chosen->path, hash) && hash == expected) continue;
      for (const PieceInfo* copy : copies) {
        if (pieceStreamHash(copy->path, hash) && hash == expected) {
          moves.emplace_back(copy->path, chosen->path);
          break;
        }
      }
    }
  }
  // An empty result means the given order stands.
  if (moves.empty()) return {};
  std::vector<std::u16string> ordered;
  // Each winner leaves its own place and goes just before the path it beats: paths a, b, c with
  // the move (c, a) become c, a, b.
  for (const std::u16string& path : paths) {
    bool moved = false;
    for (const auto& [winner, before] : moves) moved |= path == winner;
    if (moved) continue;
    for (const auto& [winner, before] : moves) {
      if (path == before) ordered.push_back(winner);
    }
    ordered.push_back(path);
  }
  return ordered;
}

// One place per scanner package index, so checkerOf(i) matches scanner.package(i); packages with
// no checks png or a damaged one get null.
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
