// The platform seam's text conversions: names must survive the trip from
// the system to a package and back unchanged. And the folder helper.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/temp_dir.h"
#include "platform/platform.h"

namespace pixcrate::platform {
namespace {

struct NameCase {
  const char* label;
  std::string bytes;
  std::u16string text;  // what the package stores
};

std::ostream& operator<<(std::ostream& out, const NameCase& c) { return out << c.label; }

class NativeNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(NativeNames, RoundTripByteForByte) {
  const NameCase& c = GetParam();
  EXPECT_EQ(pathFromNative(c.bytes), c.text);
  EXPECT_EQ(pathToNative(c.text), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NativeNames,
    ::testing::Values(
        NameCase{"ascii", "a/b.txt", u"a/b.txt"},
        NameCase{"utf8", "Gr\xC3\xBC\xC3\x9F" "e \xE6\x96\x87.txt", u"Gr\u00FC\u00DFe \u6587.txt"},
        NameCase{"outside_the_bmp", "\xF0\x9F\x98\x80", u"\U0001F600"}
#ifndef _WIN32
        ,
        // POSIX names are bytes; what is not UTF-8 travels as U+DC80..U+DCFF.
        NameCase{"latin1", "caf\xE9", u"caf\xDCE9"},
        NameCase{"lone_continuation", "\x80x", u"\xDC80x"},
        NameCase{"cut_sequence", "\xE6\x96", u"\xDCE6\xDC96"},
        NameCase{"encoded_surrogate", "\xED\xB2\x80", u"\xDCED\xDCB2\xDC80"},
        NameCase{"overlong_slash", "\xC0\xAF", u"\xDCC0\xDCAF"}
#endif
        ),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Utf8, ValidityAndReplacement) {
  EXPECT_TRUE(isValidUtf8("plain \xC3\xA4 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(isValidUtf8("p\xE4ss"));
  EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));  // an encoded surrogate
  EXPECT_EQ(fromUtf8("p\xE4ss"), u"p\uFFFDss");
  EXPECT_EQ(toUtf8(u"a\xD800z"), "a\xEF\xBF\xBDz");
}

TEST(MakeDirectories, CreatesTheFoldersBeforeEachSeparator) {
  testing::TempDir dir;
  const std::u16string root = dir.path().u16string() + kNativeSeparator;
  // Without a final separator the last component is a name, not a folder.
  makeDirectories(root + u"a" + kNativeSeparator + u"b" + kNativeSeparator + u"file.txt");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "b"));
  EXPECT_FALSE(std::filesystem::exists(dir / "a" / "b" / "file.txt"));
  // With one, it is made too; folders already there are left as they are.
  makeDirectories(root + u"a" + kNativeSeparator + u"c" + kNativeSeparator);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "c"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "b"));
}

}  // namespace
}  // namespace pixcrate::platform
