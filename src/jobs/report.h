// The analysis report over scanned pngs, the cxp export of a package's
// password header, and the folder of a drop.
#pragma once

#include <string>
#include <vector>

#include "engine/keystream.h"
#include "engine/package_scanner.h"
#include "platform/platform.h"

namespace pixcrate {

// The folder part of the first dropped path, with its final separator;
// empty when there is no path or it has no folder part.
std::u16string firstDropFolder(const std::vector<std::u16string>& droppedPaths);

// The report text for what the scanner holds. Lines end with "\r\n".
std::u16string reportText(const PackageScanner& scanner);
// Scans the dropped paths, then returns reportText.
std::u16string buildReport(PackageScanner& scanner,
                           const std::vector<std::u16string>& droppedPaths);

// folder + separator (unless it ends with one) + id + "_" + points + ".cxp".
std::u16string cxpFileName(const std::u16string& folder, const std::u16string& packageId,
                           int points);
// Bytes of a cxp file in the clear: seed, "XC", flags, id, entry count,
// piece number, piece count, password length, password and checksum.
constexpr size_t cxpFileLength(size_t passwordLength) { return 21 + 2 * passwordLength; }

// Writes the cxp file of package `packageIndex` into `folder`, replacing a
// file of the same name. False when the package stores no password or the
// file cannot be written. The seed comes from the clock's tick count.
bool exportCxpFile(const PackageScanner& scanner, const std::u16string& folder, int packageIndex,
                   Keystreams& keystreams, platform::Clock& clock);

}  // namespace pixcrate
