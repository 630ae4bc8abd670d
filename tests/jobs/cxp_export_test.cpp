/*
 * Tests exportCxpFile on packages found by a PackageScanner. Three packed entries with the
 * password "sesame" are scanned, the key file is exported, and its name and every byte are
 * checked. After a 2-byte seed, the bytes are unscrambled with a Record keystream seeded from that
 * seed, and the last byte must be the low byte of the sum of the bytes before it. A package with
 * no password, or a package index that does not exist, exports nothing.
 */
#include "jobs/cxp_export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/package/format.h"
#include "engine/package/keystream.h"
#include "engine/package/package_scanner.h"
#include "jobs/job_test_util.h"
#include "jobs/pack_fixture.h"
#include "platform/platform.h"

namespace pixcrate {
namespace {

namespace fs = std::filesystem;
using testing::packThreeEntries;
using testing::readBytes;
using testing::TempDir;
using testing::u16;

const platform::LocalTime kStamp{2011, 4, 14, 9, 5, 7, 123};

TEST(CxpExport, FileHoldsTheHeaderScrambledBehindItsSeedAndAChecksum) {
  TempDir dir;
  const testing::Packed packed = packThreeEntries(dir, 10, true, u"sesame", kStamp);
  Keystreams keys;
  PackageScanner scanner(keys);
  scanner.scanDroppedPngs(packed.pieces);
  ASSERT_EQ(scanner.packageCount(), 1);
  platform::FixedClock clock(kStamp, 424242);
  const fs::path keysFolder = dir / "keys";
  fs::create_directory(keysFolder);
  ASSERT_TRUE(exportCxpFile(scanner, u16(keysFolder), 0, keys, clock));

  // 6 x 100 + 3 x 20 points.
  const fs::path file = keysFolder / "20110414090507123_660.cxp";
  // The file name is the export folder, the clock stamp, "_" and the point count.
  EXPECT_EQ(cxpFileName(u16(keysFolder), u"20110414090507123", 660), u16(file));
  std::vector<uint8_t> bytes = readBytes(file);
  // The 33 bytes are 20 bytes of fields, 12 bytes for the six UTF-16 units of "sesame", and one
  // checksum byte.
  ASSERT_EQ(bytes.size(), 33u);

  // The seed is the first output after seeding with the tick count.
  KeystreamGenerator reference(KeystreamKind::Record);
  // The clock's tick count of 424242 is the seed for the stored value.
  reference.Seed(424242);
  const auto seed = static_cast<uint16_t>(reference.Next());
  EXPECT_EQ(getU16(bytes.data()), seed);
  reference.Seed(seed);
  // Removes the keystream in place from offset 2 through the checksum byte; the 2-byte seed itself
  // stays as written.
  reference.SubtractKeystream(bytes.data() + 2, bytes.size() - 2);

  const PieceInfo& first = *scanner.package(0).pieces[0];
  EXPECT_EQ(bytes[2], 0x58);
  EXPECT_EQ(bytes[3], 0x43);
  EXPECT_EQ(getU16(bytes.data() + 4), kFlagFullEncryption);
  EXPECT_TRUE(std::equal(first.idBytes.begin(), first.idBytes.end(), bytes.begin() + 6));
  EXPECT_EQ(getU16(bytes.data() + 12), 3);
  EXPECT_EQ(getU16(bytes.data() + 14), 1);
  EXPECT_EQ(getU16(bytes.data() + 16), 2);
  EXPECT_EQ(getU16(bytes.data() + 18), 6);
  const std::u16string password = u"sesame";
  for (size_t j = 0; j < password.size(); ++j) {
    EXPECT_EQ(bytes[20 + 2 * j] | (bytes[21 + 2 * j] << 8), password[j]);
  }
  unsigned sum = 0;
  for (size_t k = 0; k < 32; ++k) sum += bytes[k];
  // The sum covers the raw seed bytes and the unscrambled fields and wraps to 8 bits.
  EXPECT_EQ(bytes[32], static_cast<uint8_t>(sum));
}

TEST(CxpExport, PackageWithoutPasswordIsNotExported) {
  TempDir dir;
  const testing::Packed packed = packThreeEntries(dir, 10, false, std::nullopt, kStamp);
  Keystreams keys;
  PackageScanner scanner(keys);
  scanner.scanDroppedPngs(packed.pieces);
  ASSERT_EQ(scanner.packageCount(), 1);
  platform::FixedClock clock(kStamp, 1);
  // Index 0 has no password and index 5 is past the single scanned package, so both calls return
  // false.
  EXPECT_FALSE(exportCxpFile(scanner, u16(dir.path()), 0, keys, clock));
  EXPECT_FALSE(exportCxpFile(scanner, u16(dir.path()), 5, keys, clock));
  // A refused export leaves no file behind.
  EXPECT_FALSE(fs::exists(dir / "20110414090507123_0.cxp"));
}

}  // namespace
}  // namespace pixcrate
