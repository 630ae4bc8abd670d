#include "jobs/report.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/format.h"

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

std::u16string firstDropFolder(const std::vector<std::u16string>& droppedPaths) {
  if (droppedPaths.empty()) return {};
  const std::u16string& first = droppedPaths.front();
  return first.substr(0, platform::nameOffset(first));
}

std::u16string reportText(const PackageScanner& scanner) {
  std::u16string report = format("Number of packages:%d\r\n", scanner.packageCount());
  for (int i = 0; i < scanner.packageCount(); ++i) {
    const PackageInfo& package = scanner.package(i);
    const int points = scanner.packagePoints(i);
    report += format("\r\nPackage #%d:", i + 1) + package.id + format(" (%d points)\r\n", points);
    report += package.complete() ? u"- COMPLETE package\r\n" : u"- incomplete package\r\n";
    report += points != 0 ? u"- password:YES\r\n" : u"- password:no\r\n";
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

std::u16string cxpFileName(const std::u16string& folder, const std::u16string& packageId,
                           int points) {
  return platform::withTrailingSeparator(folder) + packageId + format("_%d", points) + u".cxp";
}

bool exportCxpFile(const PackageScanner& scanner, const std::u16string& folder, int packageIndex,
                   Keystreams& keystreams, platform::Clock& clock) {
  const int slot = scanner.firstPresentPiece(packageIndex);
  if (slot < 0) return false;
  const PackageInfo& package = scanner.package(packageIndex);
  const PieceInfo* piece = package.pieces[static_cast<size_t>(slot)];
  if (piece == nullptr || piece->passwordLength == 0 || !piece->password) return false;
  const std::u16string& password = *piece->password;
  const size_t p = piece->passwordLength;
  if (password.size() < p) return false;

  const std::u16string path = cxpFileName(folder, package.id, scanner.packagePoints(packageIndex));
  platform::File file = platform::File::createAlways(path);
  if (!file) return false;

  KeystreamGenerator& record = keystreams.RecordKeystream;
  record.Seed(clock.tickCount());
  const auto seed = static_cast<uint16_t>(record.Next());

  std::vector<uint8_t> bytes(cxpFileLength(p), 0);
  uint8_t* b = bytes.data();
  putU16(b + kHeaderSeedOffset, seed);
  b[kHeaderMagicOffset] = kMagic0;
  b[kHeaderMagicOffset + 1] = kMagic1;
  putU16(b + kHeaderFlagsOffset, piece->flags);
  std::memcpy(b + kHeaderIdOffset, package.idBytes.data(), package.idBytes.size());
  putU16(b + kHeaderEntryCountOffset, piece->entryCount);
  putU16(b + kHeaderPieceNumberOffset, piece->pieceNumber);
  putU16(b + kHeaderPieceCountOffset, piece->pieceCount);
  putU16(b + kHeaderPasswordLengthOffset, static_cast<uint16_t>(p));
  for (size_t j = 0; j < p; ++j) {
    b[kHeaderPasswordOffset + 2 * j] = static_cast<uint8_t>(password[j] & 0xFF);
    b[kHeaderPasswordOffset + 2 * j + 1] = static_cast<uint8_t>(password[j] >> 8);
  }
  const size_t checksumAt = kHeaderPasswordOffset + 2 * p;
  unsigned sum = 0;
  for (size_t k = 0; k < checksumAt; ++k) sum += b[k];
  b[checksumAt] = static_cast<uint8_t>(sum);

  // Like a piece's stream: everything after the seed is scrambled, the
  // checksum included.
  record.Seed(seed);
  record.AddKeystream(b + kHeaderMagicOffset, bytes.size() - kHeaderMagicOffset);
  if (!file.write(bytes.data(), bytes.size())) {
    // A short cxp file would only fail later, when it is read.
    file.close();
    platform::removeFile(path);
    return false;
  }
  return true;
}

}  // namespace pixcrate
