// pixcrate.ini: the recovery pngs, seal and checks of the desktop's
// packages, in a file of their own beside options.txt.
#include "shell/core/package_ini.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/temp_dir.h"
#include "platform/platform.h"
#include "shell/core/settings.h"

namespace pixcrate::shell {
namespace {

// Valid texts are a bare count from 0 to 9999, or a percentage from 0 to 1000 followed by a single
// "%". Empty text, a lone "%", a leading space, a sign, "%%", letters and full-width digits all
// give no value. A count leaves percent at 0, and a percentage leaves count at 0.
TEST(RecoveryText, ReadsWhatPxcRecoveryTakes) {
  const struct {
    const char16_t* text;
    bool valid;
    int count;
    int percent;
  } cases[] = {
      {u"0", true, 0, 0},      {u"3", true, 3, 0},      {u"10%", true, 0, 10},
      {u"9999", true, 9999, 0}, {u"1000%", true, 0, 1000}, {u"0%", true, 0, 0},
      {u"", false, 0, 0},      {u"%", false, 0, 0},     {u"1001%", false, 0, 0},
      {u"10000", false, 0, 0}, {u"-1", false, 0, 0},    {u" 3", false, 0, 0},
      {u"3%%", false, 0, 0},   {u"x", false, 0, 0},     {u"３", false, 0, 0},
  };
  for (const auto& c : cases) {
    const auto amount = parseRecoveryText(c.text);
    ASSERT_EQ(amount.has_value(), c.valid) << platform::toUtf8(c.text);
    if (!c.valid) continue;
    EXPECT_EQ(amount->count, c.count) << platform::toUtf8(c.text);
    EXPECT_EQ(amount->percent, c.percent) << platform::toUtf8(c.text);
  }
  // This is the reverse mapping: a non-zero percent is written as "N%", and otherwise the count is
  // written.
  EXPECT_EQ(recoveryText(0, 0), u"0");
  EXPECT_EQ(recoveryText(3, 0), u"3");
  EXPECT_EQ(recoveryText(0, 10), u"10%");
}

// Only keys inside a [package] section count. Section and key names match in any case, blanks
// around keys and values are dropped, a UTF-8 mark and LF or CRLF lines are accepted, and ";" or
// "#" lines are skipped. seal and checks take only 0 or 1, and an unreadable value leaves its
// default. So recovery=5 under [other] and seal=1 under [more] are both ignored.
TEST(PackageIni, MissingAndBadValuesMeanTheDefaults) {
  const PackageIni defaults;
  EXPECT_EQ(defaults.recoveryCount, 0);
  EXPECT_EQ(defaults.recoveryPercent, 0);
  EXPECT_FALSE(defaults.seal);
  EXPECT_TRUE(defaults.checks) << "checks are on by default, as in pxc";
  PackageIni tenPercent;
  tenPercent.recoveryPercent = 10;
  PackageIni sealedNoChecks;
  sealedNoChecks.seal = true;
  sealedNoChecks.checks = false;
  PackageIni three;
  three.recoveryCount = 3;
  const struct {
    const char* name;
    const char* text;
    PackageIni ini;
  } cases[] = {
      {"empty", "", defaults},
      {"every key", "[package]\r\nrecovery=10%\r\nseal=0\r\nchecks=1\r\n", tenPercent},
      {"lf, blanks, any case, a mark", "\xEF\xBB\xBF[Package]\n Seal = 1 \nCHECKS=0\n",
       sealedNoChecks},
      {"other sections and comments ignored",
       "; comment\n[other]\nrecovery=5\n[package]\n# note\nrecovery=3\n[more]\nseal=1\n", three},
      {"bad values ignored", "[package]\nrecovery=lots\nseal=yes\nchecks=2\n", defaults},
      {"keys outside the section", "recovery=3\nseal=1\n", defaults},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodePackageIni(c.text), c.ini) << c.name;
  }
}

// packageIniPath swaps only the file name and keeps the folder; a bare name stays bare. Saving
// writes the section and its three keys in fixed order with CRLF endings. The ".part" checks show
// no such file is left behind.
TEST(PackageIni, WrittenAndReadBackBesideOptionsTxt) {
  testing::TempDir dir;
  const std::u16string options = (dir / "options.txt").u16string();
  const std::u16string path = packageIniPath(options);
  EXPECT_EQ(path, (dir / "pixcrate.ini").u16string());
  EXPECT_EQ(packageIniPath(u"options.txt"), u"pixcrate.ini");
  EXPECT_EQ(loadPackageIni(path), PackageIni{}) << "no file: the defaults";

  PackageIni ini;
  ini.recoveryPercent = 25;
  ini.seal = true;
  ini.checks = false;
  ASSERT_TRUE(savePackageIni(path, ini));
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "[package]\r\nrecovery=25%\r\nseal=1\r\nchecks=0\r\n");
  EXPECT_EQ(loadPackageIni(path), ini);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path + u".part")));

  // A folder in its place: not written, and nothing left behind.
  const std::u16string blocked = (dir / "blocked").u16string();
  // A non-empty folder is made at the target path, so no file can be saved there.
  std::filesystem::create_directories(dir / "blocked" / "inside");
  EXPECT_FALSE(savePackageIni(blocked, ini));
  EXPECT_FALSE(std::filesystem::exists(dir / "blocked.part"));
}

// Resetting the options also returns the package settings to a default PackageIni.
TEST(PackageIni, DefaultPutsTheExtensionsBackToo) {
  Settings s;
  s.package.recoveryCount = 4;
  s.package.seal = true;
  s.package.checks = false;
  resetOptionDefaults(s);
  EXPECT_EQ(s.package, PackageIni{});
}

TEST(RecoveryEstimate, SaysWhatTheRecoveryPngsCost) {
  const struct {
    const char16_t* typed;
    const char16_t* english;
    const char16_t* japanese;
  } cases[] = {
      {u"0", u"No recovery pngs.", u"リカバリー png なし。"},
      {u"1", u"Adds 1 recovery png of the same size.", u"同じサイズのリカバリー png が 1 個加わります。"},
      {u"3", u"Adds 3 recovery pngs of the same size.", u"同じサイズのリカバリー png が 3 個加わります。"},
      // 640 x 480 x 8 - 18 bytes hold 2.3MB; with 25% the files get 4/5.
      {u"25%", u"Files: about 1.9MB/png with the recovery pngs.",
       u"リカバリー png 込みで、ファイルは約 1.9MB/png。"},
      {u"ten", u"Type 0, a count such as 3, or a percentage such as 10%.",
       u"0、3 のような個数、または 10% のような割合を入力してください。"},
  };
  // All rows use the size and flags that give 2.3MB/png below, the base from which the percentage
  // row is derived.
  for (const auto& c : cases) {
    EXPECT_EQ(recoveryEstimateText(u"640", u"480", true, true, c.typed, Language::English),
              c.english);
    EXPECT_EQ(recoveryEstimateText(u"640", u"480", true, true, c.typed, Language::Japanese),
              c.japanese);
  }
  EXPECT_EQ(capacityEstimateText(u"640", u"480", true, true), u"2.3MB/png");
}

}  // namespace
}  // namespace pixcrate::shell
