/*
 * Builds a package's cxp file from the password held by its first present piece. The header is
 * encoded and followed by a one-byte checksum, then scrambled with the record keystream and
 * written in one call.
 */
#include "jobs/cxp_export.h"

#include <string>
#include <vector>

#include "engine/package/format.h"

namespace pixcrate {

std::u16string cxpFileName(const std::u16string& folder, const std::u16string& packageId,
                           int points) {
  return platform::withTrailingSeparator(folder) + packageId + u"_" +
         platform::fromUtf8(std::to_string(points)) + u".cxp";
}

bool exportCxpFile(const PackageScanner& scanner, const std::u16string& folder, int packageIndex,
                   Keystreams& keystreams, platform::Clock& clock, bool keepExisting) {
  // A negative slot means no piece of the package is present, so there is no password to export.
  const int slot = scanner.firstPresentPiece(packageIndex);
  if (slot < 0) return false;
  const PackageInfo& package = scanner.package(packageIndex);
  const PieceInfo* piece = package.pieces[static_cast<size_t>(slot)];
  if (piece == nullptr || piece->passwordLength == 0 || !piece->password) return false;
  const std::u16string& password = *piece->password;
  const size_t p = piece->passwordLength;
  // The header takes exactly p characters, so a shorter stored text is refused.
  if (password.size() < p) return false;

  const std::u16string path = cxpFileName(folder, package.id, scanner.packagePoints(packageIndex));
  platform::File file = keepExisting ? platform::File::createNew(path, true)
                                     : platform::File::createAlways(path);
  if (!file) return false;

  KeystreamGenerator& record = keystreams.RecordKeystream;
  record.Seed(clock.tickCount());
  // The clock only seeds the generator. Its first output, cut to 16 bits, becomes the seed stored
  // in the header, and reseeding with that stored value lets a reader rebuild the same keystream.
  const auto seed = static_cast<uint16_t>(record.Next());

  PieceHeader header;
  header.seed = seed;
  header.flags = piece->flags;
  header.id = package.idBytes;
  header.entryCount = piece->entryCount;
  header.pieceNumber = piece->pieceNumber;
  header.pieceCount = piece->pieceCount;
  header.password = password.substr(0, p);
  std::vector<uint8_t> bytes(cxpFileLength(p), 0);
  uint8_t* b = bytes.data();
  encodePieceHeader(header, b);
  const auto checksumAt = static_cast<size_t>(headerLength(p));
  unsigned sum = 0;
  // The checksum is the sum of every byte before it, keeping the low eight bits: bytes summing to
  // 0x1F3 store 0xF3.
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
