/*
 * Checks the text report that buildReport makes from a PackageScanner and a list of png paths,
 * comparing it character for character, CR LF line ends included. Each test packs entries with the
 * shared fixture and hands some or all of the resulting pngs to a fresh scanner. It then expects a
 * count line, one block per package and the fixed closing text.
 */
#include "jobs/report.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/package/keystream.h"
#include "engine/package/package_scanner.h"
#include "jobs/job_test_util.h"
#include "jobs/pack_fixture.h"
#include "platform/platform.h"

namespace pixcrate {
namespace {

using testing::packThreeEntries;
using testing::TempDir;
using testing::u16;
using testing::writeText;

// Stamped into every package id: year, month, day, hour, minute, second and milliseconds give
// 20110414090507123 below.
const platform::LocalTime kStamp{2011, 4, 14, 9, 5, 7, 123};

// Ends every report, also one that finds no package.
const std::u16string kClosing =
    u"\r\n- - - - - - - - - - - - - - - - - -\r\n"
    u"Please note that the application can handle complete packages only.\r\n"
    u"Files not listed above are not in pxc-png format.\r\n";

TEST(Report, TwoPngPackageWithFullAndPasswordByteForByte) {
  TempDir dir;
  const testing::Packed packed = packThreeEntries(dir, 10, true, u"12345678", kStamp);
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
  const testing::Packed packed = packThreeEntries(dir, 6, false, u"four", kStamp);
  ASSERT_EQ(packed.pieces.size(), 3u);
  Keystreams keys;
  PackageScanner scanner(keys);
  // The middle png is left out, so its numbered line stays empty, the png count still says three
  // and the package reads as incomplete.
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
  // A file that is no png yields zero packages: the count line is followed directly by the closing
  // text, with no blank line between.
  EXPECT_EQ(buildReport(scanner, {u16(dir / "not-a-png.txt")}),
            u"Number of packages:0\r\n" + kClosing);
}

}  // namespace
}  // namespace pixcrate
