// The cxp file: a package's password header, exported on its own.
#pragma once

#include <cstddef>
#include <string>

#include "engine/package/keystream.h"
#include "engine/package/package_scanner.h"
#include "platform/platform.h"

namespace pixcrate {

// folder + separator (unless it ends with one) + id + "_" + points + ".cxp".
std::u16string cxpFileName(const std::u16string& folder, const std::u16string& packageId,
                           int points);
// Bytes of a cxp file in the clear: seed, "XC", flags, id, entry count,
// piece number, piece count, password length, password and checksum.
constexpr size_t cxpFileLength(size_t passwordLength) { return 21 + 2 * passwordLength; }

// Writes the cxp file of package `packageIndex` into `folder`, replacing a
// file of the same name. False when the package stores no password or the
// file cannot be written. The seed comes from the clock's tick count.
// With `keepExisting` a file of that name is never replaced (the call then
// fails, lastError() saying it exists) and a new file is readable by its
// owner alone where the system can say so: it holds the password.
bool exportCxpFile(const PackageScanner& scanner, const std::u16string& folder, int packageIndex,
                   Keystreams& keystreams, platform::Clock& clock, bool keepExisting = false);

}  // namespace pixcrate
