// Shared by the recovery job's source files; not for callers.
#pragma once

#include <string>

#include "engine/recovery/recovery_format.h"
#include "jobs/recovery_job.h"
#include "platform/platform.h"

namespace pixcrate::recovery_internal {

inline std::u16string text(const char* ascii) { return platform::fromUtf8(ascii); }

// Piece `number` of the set's package as the scanner found it, or null.
inline const PieceInfo* pieceOf(const PackageScanner& scanner, const RecoverySet& set, int number) {
  if (set.package < 0) return nullptr;
  const PackageInfo& package = scanner.package(set.package);
  return number >= 1 && static_cast<size_t>(number) <= package.pieces.size()
             ? package.pieces[static_cast<size_t>(number - 1)]
             : nullptr;
}

// Piece `number` of a package as the code pass reads it.
inline CodeInput pieceInput(const RecoveryHeader& header, int number, const std::u16string& path) {
  CodeInput input;
  input.path = path;
  recoveryPieceDimensions(header, number, input.width, input.height);
  input.bitDepth = header.bitDepth;
  input.alpha = header.alpha;
  input.length = recoveryPieceCapacity(input.width, input.height, header.bitDepth, header.alpha);
  return input;
}

}  // namespace pixcrate::recovery_internal
