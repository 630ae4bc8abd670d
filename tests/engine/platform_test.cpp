// The platform seam's text conversions: names must survive the trip from
// the system to a package and back unchanged. And the folder helper.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/temp_dir.h"
#include "package_fixtures.h"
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

// What a held folder does with a link among its children: never goes
// through it, and replaces it where a file is renamed to its name.
TEST(Folder, NeverGoesThroughALinkAmongItsChildren) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  fs::create_directories(dir / "outside");
  fs::create_directories(dir / "held");
  std::error_code ec;
  std::string why;
  if (!testing::makeFolderLink(dir / "outside", dir / "held" / "link", why)) {
    GTEST_SKIP() << "this system does not let the test create folder links: " << why;
  }
  const Folder held = Folder::open(dir.path().u16string() + kNativeSeparator + u"held");
  ASSERT_TRUE(held.valid());

  EXPECT_FALSE(held.openChild(u"link").valid());
  EXPECT_EQ(lastError(), kLinkError);
  EXPECT_FALSE(held.makeChild(u"link"));
  EXPECT_TRUE(isAlreadyExists(lastError()));
  EXPECT_FALSE(held.createFile(u"link").valid());
  const PathInfo info = held.query(u"link");
  EXPECT_TRUE(info.link);
  EXPECT_EQ(info.kind, PathKind::Folder);

  // A read-only file and a link are replaced by the file renamed to their
  // names; the link's target is untouched.
  File made = held.createFile(u"new.part");
  ASSERT_TRUE(made.valid());
  ASSERT_TRUE(made.write("abc", 3));
  made.close();
  testing::writeBytes(dir / "held" / "old.txt", {'o'});
  fs::permissions(dir / "held" / "old.txt", fs::perms::owner_write | fs::perms::group_write |
                                                 fs::perms::others_write,
                  fs::perm_options::remove);
  EXPECT_TRUE(held.rename(u"new.part", u"old.txt"));
  EXPECT_EQ(testing::readBytes(dir / "held" / "old.txt"), (std::vector<uint8_t>{'a', 'b', 'c'}));
  fs::create_symlink(dir / "outside" / "target.txt", dir / "held" / "file-link", ec);
  if (!ec) {
    File other = held.createFile(u"other.part");
    ASSERT_TRUE(other.write("x", 1));
    other.close();
    EXPECT_TRUE(held.rename(u"other.part", u"file-link"));
    EXPECT_FALSE(queryPath((dir / "held" / "file-link").u16string()).link);
  }
  EXPECT_TRUE(held.remove(u"old.txt"));
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

// A chain deeper than the handles it holds opens let-go levels again by
// name, and refuses one that was swapped for a link meanwhile.
TEST(FolderChain, ReopensLevelsItLetGoOfButNeverThroughALink) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  fs::create_directories(dir / "outside");
  FolderChain chain(Folder::open(dir.path().u16string()));
  ASSERT_TRUE(chain.valid());
  PathInfo info;
  int error = 0;
  constexpr size_t kDepth = 3 * FolderChain::kHeldWindow;
  for (size_t k = 0; k < kDepth; ++k) {
    ASSERT_TRUE(chain.enter(u"d", true, info, error)) << k;
  }
  ASSERT_TRUE(chain.top(error)->createFile(u"bottom").valid());
  EXPECT_EQ(chain.depth(), kDepth);
  // Back up past the held window: the levels come back.
  for (size_t k = 0; k < FolderChain::kHeldWindow + 10; ++k) chain.leave();
  ASSERT_NE(chain.top(error), nullptr);
  EXPECT_EQ(chain.top(error)->query(u"d").kind, PathKind::Folder);

  // Level 3 was let go long ago; it is swapped for a link, then reached again.
  fs::path third = dir.path() / "d" / "d" / "d";
  std::error_code ec;
  fs::rename(third, dir / "aside", ec);
  // Windows refuses to move a folder below which a folder is held.
  if (ec) GTEST_SKIP() << "a folder above a held one cannot be moved here: " << ec.message();
  std::string why;
  if (!testing::makeFolderLink(dir / "outside", third, why)) {
    GTEST_SKIP() << "this system does not let the test create folder links: " << why;
  }
  while (chain.depth() > 4) chain.leave();
  EXPECT_EQ(chain.top(error), nullptr);
  EXPECT_EQ(error, kLinkError);
  EXPECT_EQ(chain.depth(), 2u);  // ends above the link
  EXPECT_FALSE(chain.enter(u"d", true, info, error));
  EXPECT_TRUE(info.link);
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  fs::remove(third);
  fs::rename(dir / "aside", third);
  chain = FolderChain{};
}

// What a restore leaves as holes: bytes skipped by a seek past the end,
// and a length set past the last byte, read back as zeros whether the
// volume keeps them as holes or not.
TEST(File, SkippedBytesAndAGrownLengthReadAsZeros) {
  testing::TempDir dir;
  const std::u16string path = (dir.path() / "holes.bin").u16string();
  {
    File file = File::createNew(path);
    ASSERT_TRUE(file);
    file.allowHoles();  // false where the volume takes no sparse files
    ASSERT_TRUE(file.write("a", 1));
    ASSERT_TRUE(file.seek(1 << 20));
    ASSERT_TRUE(file.write("b", 1));
    ASSERT_TRUE(file.setSize(3 << 20));
  }
  std::vector<uint8_t> expected(3 << 20, 0);
  expected[0] = 'a';
  expected[1 << 20] = 'b';
  EXPECT_EQ(testing::readBytes(std::filesystem::path(path)), expected);
}

TEST(Process, ThisOneRuns) {
  EXPECT_NE(processId(), 0u);
  EXPECT_TRUE(processRunning(processId()));
}

}  // namespace
}  // namespace pixcrate::platform
