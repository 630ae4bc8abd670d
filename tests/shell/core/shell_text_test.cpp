// The command line's quoted paths, png name cleaning and the About banner.
#include "shell/core/shell_text.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include "platform/platform.h"

namespace pixcrate::shell {
namespace {

TEST(QuotedPaths, OnlyTextInsidePairsOfQuotesCounts) {
  const struct {
    const char16_t* text;
    std::vector<std::u16string> paths;
  } cases[] = {
      {u"", {}},
      {u"C:\\bare\\path.txt", {}},
      {u"\"C:\\a b\\one.png\"", {u"C:\\a b\\one.png"}},
      {u"x \"C:\\one\" between \"D:\\two\" after", {u"C:\\one", u"D:\\two"}},
      {u"\"C:\\one\" \"unpaired", {u"C:\\one"}},
      {u"\"\"", {u""}},
  };
  for (const auto& c : cases) EXPECT_EQ(quotedPaths(c.text), c.paths);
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
}

}  // namespace
}  // namespace pixcrate::shell
