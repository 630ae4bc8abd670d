// The command line's paths, png name cleaning and the About banner.
#include "shell/core/shell_text.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sodium.h>
#include <zlib.h>

#include "jobs/versions.h"
#include "platform/platform.h"
#include "shell/argument_cases.h"

namespace pixcrate::shell {
namespace {

// Each argument text and the paths it gives; the same table is checked
// against the system's own splitting in shell_window_test.cpp.
TEST(SplitArguments, AsWindowsSplitsACommandLine) {
  for (const ArgumentCase& c : kArgumentCases) {
    EXPECT_EQ(splitArguments(c.text), c.paths) << platform::toUtf8(c.text);
  }
}

TEST(CommandLineProblem, NamesWhatCannotBeUsed) {
  const auto exists = [](const std::u16string& path) { return path.rfind(u"C:\\here", 0) == 0; };
  const struct {
    std::vector<std::u16string> paths;
    const char16_t* problem;
  } cases[] = {
      {{u"C:\\here\\a", u"C:\\here\\b c"}, u""},
      {{u""}, u"The command line names no file or folder: \"\"\nNothing was done."},
      {{u"", u""}, u"The command line names no file or folder: \"\" \"\"\nNothing was done."},
      {{u"C:\\here\\a", u"D:\\gone\\x y", u"", u"E:\\gone"},
       u"These paths of the command line do not exist, so nothing was done:\n"
       u"D:\\gone\\x y\nE:\\gone"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commandLineProblem(c.paths, exists), c.problem)
        << platform::toUtf8(commandLineProblem(c.paths, exists));
  }
}

TEST(HandOver, PathsAndTimeTravelWholeAndBrokenBlocksAreRefused) {
  const HandOver sent{18446744073709551615ull, {u"C:\\a b\\one.png", u"D:\\データ"}};
  const std::u16string units = encodeHandOver(sent);
  EXPECT_EQ(units, std::u16string(u"18446744073709551615\0C:\\a b\\one.png\0D:\\データ\0", 43));
  const std::optional<HandOver> got = decodeHandOver(units);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->takeBefore, sent.takeBefore);
  EXPECT_EQ(got->paths, sent.paths);

  const std::u16string_view broken[] = {
      std::u16string_view(),
      std::u16string_view(u"123\0", 4),             // no path
      std::u16string_view(u"123\0C:\\a", 8),       // last part not ended
      std::u16string_view(u"12x\0C:\\a\0", 9),     // not a time
      std::u16string_view(u"\0C:\\a\0", 6),        // no time
      std::u16string_view(u"123\0C:\\a\0\0", 10),  // an empty path
  };
  for (std::u16string_view units : broken) {
    EXPECT_FALSE(decodeHandOver(units).has_value()) << platform::toUtf8(std::u16string(units));
  }
}

TEST(PngName, ForbiddenCharactersBecomeSpacesAndEndsAreCut) {
  const struct {
    const char16_t* typed;
    const char16_t* stored;
  } cases[] = {
      {u"  a:b ", u"a b"},
      {u"", u""},
      {u"plain", u"plain"},
      {u"\\/:*?\"<>|", u"         "},
      {u" ? ", u"   "},
      {u"<名前>", u"名前"},
      {u"a|b|c", u"a b c"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPngName(c.typed), c.stored) << platform::toUtf8(c.typed);
}

TEST(AboutBanner, NamesPixcrateAndTheLinkedLibrariesWithoutBlankLines) {
  const std::u16string banner = aboutBanner();
  EXPECT_EQ(banner.rfind(u"pixcrate ", 0), 0u);
  EXPECT_NE(banner.find(platform::fromUtf8(png_get_copyright(nullptr))), std::u16string::npos);
  EXPECT_NE(banner.find(platform::fromUtf8(std::string("zlib version ") + zlibVersion() + "\n")),
            std::u16string::npos);
  EXPECT_EQ(banner.find(u"\n\n"), std::u16string::npos);
  // The libpng text's own line breaks start it and the zlib banner on lines of their own.
  EXPECT_NE(banner.find(u"\nlibpng version "), std::u16string::npos);
  EXPECT_NE(banner.find(u"\nzlib version "), std::u16string::npos);
  EXPECT_EQ(banner.find(u"1.2.5"), std::u16string::npos) << "no fixed version text";
  // The libraries of recovery pngs and sealing, by their own version texts.
  EXPECT_NE(banner.find(u"\nISA-L version " + linkedIsalVersion() + u"\n"), std::u16string::npos);
  EXPECT_NE(linkedIsalVersion().find(u'.'), std::u16string::npos) << "the build found its version";
  EXPECT_NE(banner.find(u"\nlibsodium version " +
                        platform::fromUtf8(sodium_version_string()) + u"\n"),
            std::u16string::npos);
}

}  // namespace
}  // namespace pixcrate::shell
