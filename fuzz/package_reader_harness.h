// One run of the package reader, shared by the fuzz targets, their replay
// driver and the regression tests. Each run saves a png in a work folder,
// scans it, and when it forms a complete package restores it next to
// itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/package/extractor.h"
#include "engine/package/package_scanner.h"

namespace pixcrate::fuzz {

struct ReaderOutcome {
  PieceStatus status = PieceStatus::NotChecked;
  bool extracted = false;
  ExtractResult result = ExtractResult::Continue;
  // Faults the run detected itself; any of them is a finding.
  bool stalled = false;  // the steps stopped consuming rows without ending
  bool escaped = false;  // something appeared beside the package folder
};

// The bytes are the png file itself.
ReaderOutcome readPackagePng(const uint8_t* data, size_t size, const std::u16string& workDir);

// The bytes describe a piece: four control bytes (format flags, width,
// rows per step, entry count), then the entry stream in clear. The stream
// is scrambled as the writer scrambles it and encoded into a valid png, so
// that every input reaches the record parser past libpng's checksums.
ReaderOutcome readPackageStream(const uint8_t* data, size_t size, const std::u16string& workDir);

// The bytes describe a sealed package of one piece: four control bytes
// (format flags and damage, width, rows per step, where the damage goes),
// then the sealed plaintext (entry count, records, contents), which the
// harness seals with the password "pw" and the smallest costs, so that
// every input reaches the sealed entries' parser past authentication.
ReaderOutcome readSealedStream(const uint8_t* data, size_t size, const std::u16string& workDir);

}  // namespace pixcrate::fuzz
