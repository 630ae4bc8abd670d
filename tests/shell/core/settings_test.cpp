// options.txt: what a user's file turns into and what the program writes
// back, including damaged, short and hand-edited files.
#include "shell/core/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/temp_dir.h"
#include "platform/platform.h"

namespace pixcrate::shell {
namespace {

namespace fs = std::filesystem;

// Converts UTF-8 literals, so Japanese passwords and hand-made file texts can be written in source
// as UTF-8.
std::u16string u16(const char* text) { return platform::fromUtf8(text); }

// Decoding starts from a default Settings, so any field the text never reaches keeps its default.
Settings decoded(const std::u16string& text) {
  Settings s;
  decodeSettings(text, s);
  return s;
}

// Encoding the defaults gives ten fields, each ending in a slash, with no password after them.
TEST(SettingsDefaults, EmptyTextGivesTheDocumentedDefaults) {
  const Settings s = decoded(u"");
  EXPECT_EQ(s.mode, Mode::FileToPng);
  EXPECT_EQ(s.view, View::Compact);
  EXPECT_EQ(s.language, Language::Japanese);
  EXPECT_EQ(s.shapeMode, Shape::Square);
  EXPECT_EQ(s.width, 640);
  EXPECT_EQ(s.height, 480);
  EXPECT_TRUE(s.alpha);
  EXPECT_TRUE(s.sixteenBit);
  EXPECT_FALSE(s.fullEncryption);
  EXPECT_EQ(s.memoryLevel, 4);
  EXPECT_FALSE(s.password.has_value());
  EXPECT_EQ(encodeSettings(s), u"P/C/J/4/S/1/1/0/640/480/");
}

// Shape, size, output size, alpha, 16-bit, full encryption and memory level go back to their
// defaults. Mode, language, view, password and pngName are kept.
TEST(SettingsDefaults, ResetKeepsModeLanguageViewAndPassword) {
  Settings s;
  s.mode = Mode::PngAnalysis;
  s.language = Language::English;
  s.view = View::Large;
  s.password = u"pw";
  s.pngName = u"name";
  s.shapeMode = Shape::FixedSize;
  s.width = s.outputWidth = 7;
  s.height = s.outputHeight = 9;
  s.alpha = s.sixteenBit = false;
  s.fullEncryption = true;
  s.memoryLevel = 8;
  resetOptionDefaults(s);

  Settings expected;
  expected.mode = Mode::PngAnalysis;
  expected.language = Language::English;
  expected.view = View::Large;
  expected.password = u"pw";
  expected.pngName = u"name";
  EXPECT_EQ(s, expected);
}

// The password is appended raw after the tenth slash, with its own slashes left unescaped; reading
// takes everything after that slash as the password.
TEST(SettingsEncode, WritesUpperCaseLettersNumbersAndPasswordTail) {
  Settings s;
  s.mode = Mode::PngAnalysis;
  s.view = View::Large;
  s.language = Language::English;
  s.memoryLevel = 8;
  s.shapeMode = Shape::FixedHeight;
  s.alpha = false;
  s.sixteenBit = false;
  s.fullEncryption = true;
  s.width = 20480;
  s.height = 1;
  s.password = u16("a/b/パス");
  EXPECT_EQ(encodeSettings(s), u16("A/L/E/8/H/0/0/1/20480/1/a/b/パス"));

  s.password = u"";
  EXPECT_EQ(encodeSettings(s), u"A/L/E/8/H/0/0/1/20480/1/") << "empty password writes nothing";
}

TEST(SettingsEncode, EveryModeAndShapeSurvivesARoundTrip) {
  for (Mode mode : {Mode::FileToPng, Mode::PngToFile, Mode::PngAnalysis}) {
    for (Shape shape : {Shape::Square, Shape::NearSquare, Shape::FixedWidth, Shape::FixedHeight,
                        Shape::FixedSize}) {
      Settings s;
      s.mode = mode;
      s.shapeMode = shape;
      const Settings back = decoded(encodeSettings(s));
      EXPECT_EQ(back.mode, mode);
      EXPECT_EQ(back.shapeMode, shape);
    }
  }
}

// Each row holds a file text and the field values expected after decoding it.
struct DecodeCase {
  const char* name;
  const char* text;  // UTF-8 here, UTF-16 in the file
  Mode mode;
  View view;
  Language language;
  int memoryLevel;
  Shape shape;
  bool alpha, sixteenBit, full;
  int width, height;
  const char* password;  // null: absent
};

class SettingsDecode : public ::testing::TestWithParam<DecodeCase> {};

// A field is read only once its closing slash is present. "P/L/E/3" keeps memory level 4, and
// "…/800" without a slash keeps width 640. Each loaded width and height is also copied to the
// output size.
TEST_P(SettingsDecode, ReadsFieldsByPosition) {
  const DecodeCase& c = GetParam();
  const Settings s = decoded(u16(c.text));
  EXPECT_EQ(s.mode, c.mode);
  EXPECT_EQ(s.view, c.view);
  EXPECT_EQ(s.language, c.language);
  EXPECT_EQ(s.memoryLevel, c.memoryLevel);
  EXPECT_EQ(s.shapeMode, c.shape);
  EXPECT_EQ(s.alpha, c.alpha);
  EXPECT_EQ(s.sixteenBit, c.sixteenBit);
  EXPECT_EQ(s.fullEncryption, c.full);
  EXPECT_EQ(s.width, c.width);
  EXPECT_EQ(s.height, c.height);
  EXPECT_EQ(s.outputWidth, c.width) << "loading sets the output width to the width";
  EXPECT_EQ(s.outputHeight, c.height);
  if (c.password == nullptr) {
    EXPECT_FALSE(s.password.has_value());
  } else {
    ASSERT_TRUE(s.password.has_value());
    EXPECT_EQ(*s.password, u16(c.password));
  }
}

// These one-letter aliases keep each table row on one line.
constexpr Mode P = Mode::FileToPng, F = Mode::PngToFile, A = Mode::PngAnalysis;
constexpr View C = View::Compact, L = View::Large;
constexpr Language E = Language::English, J = Language::Japanese;
constexpr Shape S = Shape::Square, N = Shape::NearSquare, W = Shape::FixedWidth,
                H = Shape::FixedHeight, X = Shape::FixedSize;

// Memory levels 9 and -1 are refused and keep 4, while an empty one reads as 0. Width 0 rises to
// 1, and an empty height reads as 0 and rises to 1. 99999, 20481 and -1 become 20480. "1a" reads
// as 59 (1 × 10 + 49). Shape letter F reads as FixedSize, and unknown letters and flags keep their
// defaults.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsDecode,
    ::testing::Values(
        DecodeCase{"Full", "F/L/E/7/W/0/0/1/800/600/pw", F, L, E, 7, W, false, false, true, 800, 600, "pw"},
        DecodeCase{"OnlyMode", "A", A, C, J, 4, S, true, true, false, 640, 480, nullptr},
        DecodeCase{"ModeAndView", "F/L", F, L, J, 4, S, true, true, false, 640, 480, nullptr},
        DecodeCase{"StopsWithoutMemoryLevelSlash", "P/L/E/3", P, L, E, 4, S, true, true, false, 640, 480, nullptr},
        DecodeCase{"LowerCase", "a/l/e/2/h/0/0/1/10/20/", A, L, E, 2, H, false, false, true, 10, 20, nullptr},
        DecodeCase{"UnknownLettersKeepDefaults", "Q/Z/K/1/Y/7/x/2/100/200/", P, C, J, 1, S, true, true, false, 100, 200, nullptr},
        DecodeCase{"MemoryLevelNine", "P/C/J/9/S/1/1/0/640/480/", P, C, J, 4, S, true, true, false, 640, 480, nullptr},
        DecodeCase{"MemoryLevelMinusOne", "P/C/J/-1/S/1/1/0/640/480/", P, C, J, 4, S, true, true, false, 640, 480, nullptr},
        DecodeCase{"MemoryLevelEmptyIsZero", "P/C/J//S/1/1/0/640/480/", P, C, J, 0, S, true, true, false, 640, 480, nullptr},
        DecodeCase{"WidthZeroAndEmptyHeight", "P/C/J/4/N/1/1/0/0//", P, C, J, 4, N, true, true, false, 1, 1, nullptr},
        DecodeCase{"WidthTooLarge", "P/C/J/4/F/1/1/0/99999/20481/", P, C, J, 4, X, true, true, false, 20480, 20480, nullptr},
        DecodeCase{"NegativeWidthClampsHigh", "P/C/J/4/S/1/1/0/-1/5/", P, C, J, 4, S, true, true, false, 20480, 5, nullptr},
        DecodeCase{"LettersInNumbers", "P/C/J/4/S/1/1/0/1a/480/", P, C, J, 4, S, true, true, false, 59, 480, nullptr},
        DecodeCase{"WidthWithoutSlash", "P/C/J/4/S/0/1/0/800", P, C, J, 4, S, false, true, false, 640, 480, nullptr},
        DecodeCase{"HeightWithoutSlash", "P/C/J/4/S/0/1/0/800/600", P, C, J, 4, S, false, true, false, 800, 480, nullptr},
        DecodeCase{"PasswordWithSlashes", "P/X/M/2/I/2/5/6/334/236//c/n/", P, C, J, 4, S, true, true, false, 640, 480, "/a/b/"},
        DecodeCase{"JapanesePassword", "P/C/J/4/S/1/1/0/640/480/秘密", P, C, J, 4, S, true, true, false, 640, 480, "秘密"},
        DecodeCase{"EmptyPasswordIsAbsent", "P/C/J/4/S/1/1/0/640/480/", P, C, J, 4, S, true, true, false, 640, 480, nullptr},
        DecodeCase{"LongMemoryLevelShiftsFlags", "P/C/E/0004/W/0/1/1/33/44/x", P, C, E, 4, W, false, true, true, 33, 44, "x"},
        // A byte-order mark is read as the mode and shifts every field.
        DecodeCase{"ByteOrderMark", "\xEF\xBB\xBF" "A/L/E/4/S/1/1/0/640/480/", P, C, J, 0, S, true, true, true, 1, 640, "480/"}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// Each character adds (c - '0') to value × 10 in 32 bits, with nothing refused. "-1" gives -3 × 10
// + 1 = -29. "a" gives 49. 4294967296 wraps to 0, and 2147483648 wraps to INT32_MIN.
TEST(SettingsNumbers, ParseDecimalWrapsAndRejectsNothing) {
  const struct {
    const char16_t* text;
    int32_t value;
  } cases[] = {
      {u"", 0},          {u"0", 0},         {u"7", 7},
      {u"20480", 20480}, {u"-1", -29},      {u"00012", 12},
      {u"a", 49},        {u"4294967296", 0}, {u"2147483648", INT32_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseDecimal(c.text), c.value) << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text));
  }
}

// Because the comparison is unsigned, negative values look huge and clamp to 20480. 0 rises to 1.
TEST(SettingsNumbers, ClampDimensionComparesUnsigned) {
  const struct {
    int32_t in, out;
  } cases[] = {{0, 1}, {1, 1}, {640, 640}, {20480, 20480}, {20481, 20480}, {-1, 20480}, {INT32_MIN, 20480}};
  for (const auto& c : cases) EXPECT_EQ(clampDimension(c.in), c.out) << c.in;
}

// Capacity is width × height × (3, or 4 with alpha) × (2 with 16-bit) - 18 bytes, in units of
// 1024. 100 × 100 × 3 - 18 = 29982 bytes, about 29.3KB. 1 × 1 × 3 - 18 = -15, shown as -0.0KB. An
// empty width reads as 0 and gives the same result.
TEST(SettingsEstimate, ShowsThePerPngCapacityInTheRightUnit) {
  const struct {
    const char16_t* width;
    const char16_t* height;
    bool alpha, sixteenBit;
    const char16_t* text;
  } cases[] = {
      {u"640", u"480", true, true, u"2.3MB/png"},
      {u"640", u"480", true, false, u"1.2MB/png"},
      {u"100", u"100", false, false, u"29.3KB/png"},
      {u"20480", u"20480", true, true, u"3.1GB/png"},
      {u"1", u"1", false, false, u"-0.0KB/png"},
      {u"", u"480", true, true, u"-0.0KB/png"},
      // Typed values beyond the limit are estimated as they stand.
      {u"99999", u"99999", true, true, u"74.5GB/png"},
  };
  for (const auto& c : cases) {
    const std::u16string got = capacityEstimateText(c.width, c.height, c.alpha, c.sixteenBit);
    EXPECT_EQ(got, c.text) << platform::toUtf8(got);
  }
}

// The folder is used exactly as given, forward slashes included. A backslash is added only when
// the folder lacks a trailing separator, so "D:\" gives "D:\options.txt".
TEST(SettingsLocation, ProgramFolderWhenStartedWithPathsElseCurrentDirectory) {
  const struct {
    bool startedWithPaths;
    const char16_t* programFolder;
    const char16_t* currentDirectory;
    const char16_t* path;
  } cases[] = {
      {true, u"C:\\Apps\\", u"D:\\Work", u"C:\\Apps\\options.txt"},
      {false, u"C:\\Apps\\", u"D:\\Work", u"D:\\Work\\options.txt"},
      {false, u"C:\\Apps\\", u"D:\\", u"D:\\options.txt"},
      {true, u"C:/Apps/", u"D:\\Work", u"C:/Apps/options.txt"},
      // No folder known: the name alone, which the system resolves in the
      // current directory, rather than the root of a drive.
      {true, u"", u"D:\\Work", u"options.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settingsFilePath(c.startedWithPaths, c.programFolder, c.currentDirectory), c.path)
        << platform::toUtf8(c.path);
  }
}

// The file itself: bytes on disk, both directions.
class SettingsFile : public ::testing::Test {
 protected:
  std::u16string path() const { return platform::fromUtf8((dir_ / "options.txt").string()); }
  // Reads the raw bytes, so the tests can check the encoding and length.
  std::string bytesOnDisk() const {
    std::ifstream in(dir_ / "options.txt", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void writeBytes(const std::string& bytes) const {
    std::ofstream(dir_ / "options.txt", std::ios::binary) << bytes;
  }
  testing::TempDir dir_;
};

// The 24 characters of the default text take 2 bytes each in UTF-16LE, 48 bytes with no byte-order
// mark.
TEST_F(SettingsFile, DefaultsAreFortyEightBytesOfUtf16LeWithoutMark) {
  ASSERT_TRUE(saveSettings(path(), Settings{}));
  const std::string bytes = bytesOnDisk();
  ASSERT_EQ(bytes.size(), 48u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("P\0/\0", 4));
  EXPECT_EQ(bytes.substr(44), std::string("0\0/\0", 4));
}

// Loading replaces the stale password with the saved one.
TEST_F(SettingsFile, PasswordWithSlashSurvivesSaveAndLoad) {
  Settings s;
  s.mode = Mode::PngToFile;
  s.password = u16("a/b/c/パス");
  ASSERT_TRUE(saveSettings(path(), s));
  Settings back;
  back.password = u"stale";
  loadSettings(path(), back);
  EXPECT_EQ(back.password, s.password);
  EXPECT_EQ(back.mode, Mode::PngToFile);
}

// A missing file resets the settings to defaults; earlier values are not kept.
TEST_F(SettingsFile, MissingFileGivesDefaults) {
  Settings s;
  s.width = 5;
  loadSettings(path(), s);
  EXPECT_EQ(s.width, 640);
  EXPECT_EQ(s.mode, Mode::FileToPng);
}

// Seven bytes hold three whole UTF-16 characters, "A/L". The odd last byte is dropped.
TEST_F(SettingsFile, OddLastByteIsIgnored) {
  writeBytes(std::string("A\0/\0L\0X", 7));
  Settings s;
  loadSettings(path(), s);
  EXPECT_EQ(s.mode, Mode::PngAnalysis);
  EXPECT_EQ(s.view, View::Large);
}

// Saving fails rather than creating the missing folder.
TEST_F(SettingsFile, SaveIntoMissingFolderFails) {
  const std::u16string missing = platform::fromUtf8((dir_ / "no" / "options.txt").string());
  EXPECT_FALSE(saveSettings(missing, Settings{}));
}

}  // namespace
}  // namespace pixcrate::shell
