#include "jobs/report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/format.h"
#include "engine/keystream.h"
#include "engine/package_scanner.h"
#include "jobs/job_test_util.h"
#include "jobs/pack_fixture.h"
#include "jobs/plan.h"
#include "platform/platform.h"

namespace pixcrate {
namespace {

namespace fs = std::filesystem;
using testing::packWithJobs;
using testing::patternBytes;
using testing::readBytes;
using testing::TempDir;
using testing::u16;
using testing::writeBytes;
using testing::writeText;

const platform::LocalTime kStamp{2011, 4, 14, 9, 5, 7, 123};

const std::u16string kClosing =
    u"\r\n- - - - - - - - - - - - - - - - - -\r\n"
    u"Please note that the application can handle complete packages only.\r\n"
    u"Files not listed above are not in pxc-png format.\r\n";

// Three entries (a folder and two files) in pngs of 10 x 10 RGB at 8 bits.
testing::Packed packThreeEntries(const TempDir& dir, int height, bool full,
                                 std::optional<std::u16string> password) {
  writeText(dir / "data" / "a.txt", "alpha");
  writeBytes(dir / "data" / "b.bin", patternBytes(200));
  PackOptions o;
  o.shapeMode = ShapeMode::FixedSize;
  o.width = 10;
  o.height = height;
  o.alpha = false;
  o.sixteenBit = false;
  o.fullEncryption = full;
  o.password = std::move(password);
  o.outputParent = u16(dir / "pngs");
  return packWithJobs({dir / "data"}, o, kStamp);
}

TEST(Report, TwoPngPackageWithFullAndPasswordByteForByte) {
  TempDir dir;
  const testing::Packed packed = packThreeEntries(dir, 10, true, u"12345678");
  ASSERT_EQ(packed.pieces.size(), 2u);
  Keystreams keys;
  PackageScanner scanner(keys);
  const std::u16string report = buildReport(scanner, packed.pieces);
  EXPECT_EQ(report,
            u"Number of packages:1\r\n"
            u"\r\n"
            u"Package #1:20110414090507123 (860 points)\r\n"
            u"- COMPLETE package\r\n"
            u"- password:YES\r\n"
            u"- files & folders:3\r\n"
            u"- number of png's:2\r\n"
            u"   1:20110414090507123_0001_0002.png\r\n"
            u"   2:20110414090507123_0002_0002.png\r\n" +
                kClosing);
}

TEST(Report, MissingPngLeavesItsLineEmptyAndThePackageIncomplete) {
  TempDir dir;
  // Full off: a password of 4 and 3 entries give 4 x 100 + 3 x 10 points.
  const testing::Packed packed = packThreeEntries(dir, 6, false, u"four");
  ASSERT_EQ(packed.pieces.size(), 3u);
  Keystreams keys;
  PackageScanner scanner(keys);
  const std::u16string report = buildReport(scanner, {packed.pieces[0], packed.pieces[2]});
  EXPECT_EQ(report,
            u"Number of packages:1\r\n"
            u"\r\n"
            u"Package #1:20110414090507123 (430 points)\r\n"
            u"- incomplete package\r\n"
            u"- password:YES\r\n"
            u"- files & folders:3\r\n"
            u"- number of png's:3\r\n"
            u"   1:20110414090507123_0001_0003.png\r\n"
            u"   2:\r\n"
            u"   3:20110414090507123_0003_0003.png\r\n" +
                kClosing);
}

TEST(Report, NoPackageAmongTheFiles) {
  TempDir dir;
  writeText(dir / "not-a-png.txt", "hello");
  Keystreams keys;
  PackageScanner scanner(keys);
  EXPECT_EQ(buildReport(scanner, {u16(dir / "not-a-png.txt")}),
            u"Number of packages:0\r\n" + kClosing);
}

TEST(CxpExport, FileHoldsTheHeaderScrambledBehindItsSeedAndAChecksum) {
  TempDir dir;
  const testing::Packed packed = packThreeEntries(dir, 10, true, u"sesame");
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
  EXPECT_EQ(cxpFileName(u16(keysFolder), u"20110414090507123", 660), u16(file));
  std::vector<uint8_t> bytes = readBytes(file);
  ASSERT_EQ(bytes.size(), 33u);

  // The seed is the first output after seeding with the tick count.
  KeystreamGenerator reference(KeystreamKind::Record);
  reference.Seed(424242);
  const auto seed = static_cast<uint16_t>(reference.Next());
  EXPECT_EQ(getU16(bytes.data()), seed);
  reference.Seed(seed);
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
  EXPECT_EQ(bytes[32], static_cast<uint8_t>(sum));
}

TEST(CxpExport, PackageWithoutPasswordIsNotExported) {
  TempDir dir;
  const testing::Packed packed = packThreeEntries(dir, 10, false, std::nullopt);
  Keystreams keys;
  PackageScanner scanner(keys);
  scanner.scanDroppedPngs(packed.pieces);
  ASSERT_EQ(scanner.packageCount(), 1);
  platform::FixedClock clock(kStamp, 1);
  EXPECT_FALSE(exportCxpFile(scanner, u16(dir.path()), 0, keys, clock));
  EXPECT_FALSE(exportCxpFile(scanner, u16(dir.path()), 5, keys, clock));
  EXPECT_FALSE(fs::exists(dir / "20110414090507123_0.cxp"));
}

TEST(FirstDropFolder, FolderPartWithItsSeparator) {
  EXPECT_EQ(firstDropFolder({}), u"");
  EXPECT_EQ(firstDropFolder({u"a.png", u"/x/b.png"}), u"");
  EXPECT_EQ(firstDropFolder({u"/x/y/a.png"}), u"/x/y/");
  EXPECT_EQ(firstDropFolder({u"C:\\d\\a.png"}), u"C:\\d\\");
}

}  // namespace
}  // namespace pixcrate
