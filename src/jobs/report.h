// The analysis report over scanned pngs.
#pragma once

#include <string>
#include <vector>

#include "engine/package/package_scanner.h"
#include "jobs/checks_job.h"

namespace pixcrate {

struct RecoveryScan;

// True when the package stores the sealed marker as its password: its
// files are sealed and only the password opens them.
bool packageIsSealed(const PackageScanner& scanner, int packageIndex);
// The report text for what the scanner holds. Lines end with "\r\n".
// With recovery pngs, packages that have them get lines of their own and
// packages known only from them are listed after the others; without,
// the report is what it always was.
// A package given with its checks png gets a line naming it (intact or
// damaged); other reports stay as they were.
std::u16string reportText(const PackageScanner& scanner, const RecoveryScan* recovery = nullptr,
                          const ChecksScan* checks = nullptr);
// Scans the dropped paths, then returns reportText.
std::u16string buildReport(PackageScanner& scanner,
                           const std::vector<std::u16string>& droppedPaths);

}  // namespace pixcrate
