// pxc run as a user runs it: arguments in, exit code, stdout and stderr out.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/run_process.h"
#include "jobs/job_test_util.h"
#include "platform/platform.h"

namespace pixcrate {
namespace {

namespace fs = std::filesystem;
using testing::patternBytes;
using testing::ProcessResult;
using testing::readBytes;
using testing::TempDir;
using testing::treeOf;
using testing::writeBytes;
using testing::writeText;

using Environment = std::vector<std::pair<std::string, std::string>>;

// The system's errors the messages quote.
#ifdef _WIN32
constexpr int kNotFoundError = 2;     // ERROR_FILE_NOT_FOUND
constexpr int kNotAFolderError = 3;   // ERROR_PATH_NOT_FOUND
#else
constexpr int kNotFoundError = ENOENT;
constexpr int kNotAFolderError = ENOTDIR;
#endif

std::string utf8(const fs::path& p) { return platform::toUtf8(p.u16string()); }

fs::path fromUtf8Path(const std::string& text) { return fs::path(platform::fromUtf8(text)); }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<uint8_t> utf16le(const std::u16string& text) {
  std::vector<uint8_t> bytes;
  for (const char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return bytes;
}

class Pxc : public ::testing::Test {
 protected:
  Pxc() {
    fs::create_directories(scratch_);
    src_ = dir_ / "src";
    writeText(src_ / "a.txt", "hello\n");
    writeBytes(src_ / "sub" / "b.bin", patternBytes(5000));
    writeText(src_ / "sub" / "deeper" / "c.txt", std::string(100, 'c'));
    writeText(src_ / "sub" / "empty", "");
    writeText(src_ / fs::path(u"Gr\u00FC\u00DFe \u6587\u5B57.txt"), "non-ASCII name");
    fs::create_directories(src_ / "nothing here");
  }

  ProcessResult pxc(const std::vector<std::string>& args, const std::string& input = "",
                    const Environment& environment = {}) {
    return testing::runProcess(PXC_PROGRAM, args, input, environment, scratch_);
  }

  // Packs the example tree into `out`; the pngs pxc printed.
  std::vector<std::string> pack(std::vector<std::string> extra, const fs::path& out,
                                const std::string& input = "") {
    std::vector<std::string> args = {"pack", utf8(src_), "-o", utf8(out)};
    args.insert(args.end(), extra.begin(), extra.end());
    const ProcessResult r = pxc(args, input);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return lines(r.out);
  }

  std::vector<std::string> withArgs(std::vector<std::string> head,
                                    const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  }

  TempDir dir_;
  fs::path scratch_ = dir_ / "scratch";
  fs::path src_;
};

struct RoundTripCase {
  const char* name;
  std::vector<std::string> packArgs;
  std::vector<std::string> unpackArgs;
  std::string input;  // standard input of both runs
};

class PxcRoundTrip : public Pxc, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(PxcRoundTrip, RestoredTreeEqualsTheOriginal) {
  const RoundTripCase& c = GetParam();
  const fs::path passwordFile = dir_ / "password.txt";
  writeBytes(passwordFile, utf16le(u"\uFEFFpa\u00DF word\r\nignored\r\n"));
  auto expand = [&](std::vector<std::string> args) {
    for (std::string& a : args) {
      if (a == "{password-file}") a = utf8(passwordFile);
    }
    return args;
  };

  const std::vector<std::string> pngs = pack(expand(c.packArgs), dir_ / "out", c.input);
  ASSERT_FALSE(pngs.empty());
  for (const std::string& png : pngs) EXPECT_TRUE(fs::exists(fromUtf8Path(png))) << png;
  const std::string id = fromUtf8Path(pngs[0]).parent_path().filename().string();
  EXPECT_EQ(id.size(), 17u);

  std::vector<std::string> unpackArgs = {"unpack"};
  unpackArgs.insert(unpackArgs.end(), pngs.begin(), pngs.end());
  unpackArgs.push_back("-d");
  unpackArgs.push_back(utf8(dir_ / "restored"));
  const ProcessResult r = pxc(withArgs(unpackArgs, expand(c.unpackArgs)), c.input);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(lines(r.out), std::vector<std::string>{utf8(dir_ / "restored" / id)});
  EXPECT_EQ(treeOf(dir_ / "restored" / id / "src"), treeOf(src_));
}

INSTANTIATE_TEST_SUITE_P(
    Options, PxcRoundTrip,
    ::testing::Values(
        RoundTripCase{"Defaults", {}, {}, ""},
        RoundTripCase{"NearSquare", {"--shape", "near-square"}, {}, ""},
        RoundTripCase{"FixedWidthRgb8",
                      {"--shape", "fixed-width", "--width", "7", "--bits", "8", "--no-alpha"},
                      {},
                      ""},
        RoundTripCase{"FixedHeight", {"--shape", "fixed-height", "--height", "5"}, {}, ""},
        RoundTripCase{"FixedSizeManyPngsFullOneRowPerStep",
                      {"--shape", "fixed-size", "--width", "16", "--height", "9", "--full",
                       "--memory-level", "1"},
                      {"--memory-level", "1"},
                      ""},
        RoundTripCase{
            "WholePngPerStep",
            {"--shape", "fixed-size", "--width", "50", "--height", "33", "--memory-level", "MAX"},
            {"--memory-level", "max"},
            ""},
        RoundTripCase{"NamedPngsQuiet", {"--name", "holiday", "-q"}, {"--quiet"}, ""},
        RoundTripCase{"PasswordFile",
                      {"--password-file", "{password-file}", "--full"},
                      {"--password-file", "{password-file}"},
                      ""},
        RoundTripCase{
            "PasswordStdin",
            {"--password-stdin", "--shape", "fixed-size", "--width", "40", "--height", "30"},
            {"--password-stdin"},
            "s\xC3\xA9same\n"}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return info.param.name; });

TEST_F(Pxc, DefaultsWriteBesideTheFirstPathAndRestoreBesideTheLastPng) {
  const ProcessResult packed = pxc({"pack", utf8(src_), "--name", "holiday"});
  ASSERT_EQ(packed.exitCode, 0) << packed.err;
  const std::vector<std::string> pngs = lines(packed.out);
  ASSERT_EQ(pngs.size(), 1u);
  const fs::path png = fromUtf8Path(pngs[0]);
  EXPECT_EQ(png.filename(), "holiday.png");
  EXPECT_EQ(png.parent_path().parent_path(), dir_.path());

  const ProcessResult restored = pxc({"unpack", pngs[0]});
  ASSERT_EQ(restored.exitCode, 0) << restored.err;
  const fs::path packageFolder = png.parent_path() / png.parent_path().filename();
  EXPECT_EQ(lines(restored.out), std::vector<std::string>{utf8(packageFolder)});
  EXPECT_EQ(treeOf(packageFolder / "src"), treeOf(src_));
}

TEST_F(Pxc, WrongOrMissingPasswordRestoresNothing) {
  const std::vector<std::string> pngs = pack({"--password-stdin"}, dir_ / "out", "right\n");
  ASSERT_EQ(pngs.size(), 1u);
  const std::string id = fromUtf8Path(pngs[0]).parent_path().filename().string();
  const std::string expected =
      "pxc: error: package " + id + ": Wrong password. This process is canceled.\n";

  const ProcessResult wrong =
      pxc({"unpack", pngs[0], "-d", utf8(dir_ / "r"), "--password-stdin"}, "wrong\n");
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_EQ(wrong.err, expected);
  EXPECT_EQ(wrong.out, "");
  EXPECT_FALSE(fs::exists(dir_ / "r" / id));

  // Without a terminal nobody can be asked: the line says how to give one.
  const ProcessResult none = pxc({"unpack", pngs[0], "-d", utf8(dir_ / "r")});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.err, "pxc: error: package " + id +
                          ": needs a password; give it with --password-file or "
                          "--password-stdin, or run on a terminal to be asked\n");
  EXPECT_FALSE(fs::exists(dir_ / "r" / id));
}

TEST_F(Pxc, DamagedPngFailsAndANonPngIsANote) {
  writeBytes(src_ / "big.bin", patternBytes(200000, 5));
  const std::vector<std::string> pngs =
      pack({"--shape", "fixed-size", "--width", "100", "--height", "100"}, dir_ / "out");
  ASSERT_GE(pngs.size(), 3u);
  std::vector<uint8_t> bytes = readBytes(fromUtf8Path(pngs[1]));
  bytes.resize(bytes.size() / 2);
  writeBytes(fromUtf8Path(pngs[1]), bytes);
  writeText(dir_ / "notes.txt", "not a png");

  std::vector<std::string> args = {"unpack", utf8(dir_ / "notes.txt")};
  args.insert(args.end(), pngs.begin(), pngs.end());
  args.push_back("-d");
  args.push_back(utf8(dir_ / "r"));
  const ProcessResult r = pxc(args);
  EXPECT_EQ(r.exitCode, 1);
  const std::vector<std::string> errors = lines(r.err);
  ASSERT_EQ(errors.size(), 2u) << r.err;
  EXPECT_EQ(errors[0],
            "pxc: note: " + utf8(dir_ / "notes.txt") + ": not a package png (not a png)");
  EXPECT_NE(errors[1].find("was not restored completely"), std::string::npos) << errors[1];
  EXPECT_NE(errors[1].find(pngs[1]), std::string::npos) << errors[1];
}

TEST_F(Pxc, UnwritableDestinationsFail) {
  writeText(dir_ / "blocker", "a file, not a folder");
  const ProcessResult packed = pxc({"pack", utf8(src_), "-o", utf8(dir_ / "blocker" / "out")});
  EXPECT_EQ(packed.exitCode, 1);
  EXPECT_EQ(packed.out, "");
  ASSERT_EQ(lines(packed.err).size(), 1u) << packed.err;
  EXPECT_NE(packed.err.find("pxc: error: Packing stopped at " + utf8(dir_ / "blocker" / "out")),
            std::string::npos)
      << packed.err;

  const std::vector<std::string> pngs = pack({}, dir_ / "out");
  const ProcessResult restored = pxc({"unpack", pngs[0], "-d", utf8(dir_ / "blocker" / "r")});
  EXPECT_EQ(restored.exitCode, 1);
  ASSERT_EQ(lines(restored.err).size(), 1u) << restored.err;
  EXPECT_NE(restored.err.find("a restored file or folder cannot be created (" +
                              platform::toUtf8(platform::errorText(kNotAFolderError)) + ")"),
            std::string::npos)
      << restored.err;
}

TEST_F(Pxc, MissingInputFails) {
  const ProcessResult r = pxc({"pack", utf8(dir_ / "absent"), "-o", utf8(dir_ / "out")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "pxc: error: " + utf8(dir_ / "absent") + ": " +
                       platform::toUtf8(platform::errorText(kNotFoundError)) + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
};

class PxcUsage : public Pxc, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(PxcUsage, ExitsWithTwoAndOneLine) {
  std::vector<std::string> args = GetParam().args;
  for (std::string& a : args) {
    if (a == "{src}") a = utf8(src_);
  }
  const ProcessResult r = pxc(args);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
  EXPECT_EQ(r.err.rfind("pxc: error: ", 0), 0u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    BadCommandLines, PxcUsage,
    ::testing::Values(UsageCase{"NoCommand", {}}, UsageCase{"UnknownCommand", {"frobnicate"}},
                      UsageCase{"PackWithoutPaths", {"pack"}},
                      UsageCase{"UnpackWithoutPngs", {"unpack"}},
                      UsageCase{"BitsNot8Or16", {"pack", "--bits", "9", "{src}"}},
                      UsageCase{"UnknownShape", {"pack", "--shape", "round", "{src}"}},
                      UsageCase{"WidthOverTheLimit", {"pack", "--width", "20481", "{src}"}},
                      UsageCase{"MemoryLevelZero", {"pack", "--memory-level", "0", "{src}"}},
                      UsageCase{"NameWithAFolder", {"pack", "--name", "a/b", "{src}"}},
                      UsageCase{"TwoPasswordSources",
                                {"pack", "--password-file", "f", "--password-stdin", "{src}"}},
                      UsageCase{"AskPasswordWithoutTerminal", {"pack", "--ask-password", "{src}"}},
                      UsageCase{"UnknownOption", {"analyze", "--color", "x.png"}}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return info.param.name; });

TEST_F(Pxc, BadSourceDateEpochIsAUsageError) {
  const ProcessResult r = pxc({"pack", utf8(src_)}, "", {{"SOURCE_DATE_EPOCH", "yesterday"}});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
}

TEST_F(Pxc, HelpAndVersion) {
  const ProcessResult help = pxc({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("export-cxp"), std::string::npos);
  const ProcessResult packHelp = pxc({"pack", "--help"});
  EXPECT_EQ(packHelp.exitCode, 0);
  EXPECT_NE(packHelp.out.find("--memory-level"), std::string::npos);
  const ProcessResult version = pxc({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out.rfind("pxc ", 0), 0u);
}

// Packages store last-access times, and reading a file can move its
// access time (relatime moves it when it is not after the change and
// modification times). Ten seconds ahead of both, it stays put, so the
// input stays the same from one pack to the next.
void settleAccessTimes(const fs::path& root) {
  std::vector<fs::path> all = {root};
  for (const auto& item : fs::recursive_directory_iterator(root)) all.push_back(item.path());
  for (const fs::path& p : all) {
    platform::FileTimes times;
    ASSERT_TRUE(platform::getTimes(p.u16string(), times));
    times.lastAccess = times.lastWrite + 10 * 10000000ULL;
    ASSERT_TRUE(platform::setTimes(p.u16string(), times));
  }
}

TEST_F(Pxc, SourceDateEpochMakesPackingReproducible) {
  settleAccessTimes(src_);
  // 2011-04-14 09:05:07 UTC.
  const Environment epoch = {{"SOURCE_DATE_EPOCH", "1302771907"}};
  std::vector<std::vector<uint8_t>> runs;
  for (const char* out : {"first", "second"}) {
    const ProcessResult r = pxc({"pack", utf8(src_), "-o", utf8(dir_ / out), "--shape",
                                 "fixed-size", "--width", "20", "--height", "20", "--full"},
                                "", epoch);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> pngs = lines(r.out);
    ASSERT_GT(pngs.size(), 1u);
    EXPECT_EQ(fromUtf8Path(pngs[0]).parent_path().filename(), "20110414090507000");
    std::vector<uint8_t> all;
    for (const std::string& png : pngs) {
      const std::vector<uint8_t> bytes = readBytes(fromUtf8Path(png));
      all.insert(all.end(), bytes.begin(), bytes.end());
    }
    runs.push_back(all);
  }
  EXPECT_EQ(runs[0], runs[1]);
}

TEST_F(Pxc, AnalyzeReportsPackagesAsTextAndJson) {
  const std::vector<std::string> pngs =
      pack({"--shape", "fixed-size", "--width", "20", "--height", "20", "--password-stdin"},
           dir_ / "out", "four\n");
  ASSERT_GT(pngs.size(), 1u);
  const std::string id = fromUtf8Path(pngs[0]).parent_path().filename().string();
  // One png missing: the package is incomplete and its line stays empty.
  std::vector<std::string> args = {"analyze"};
  args.insert(args.end(), pngs.begin() + 1, pngs.end());

  const ProcessResult text = pxc(args);
  EXPECT_EQ(text.exitCode, 0) << text.err;
  const std::vector<std::string> report = lines(text.out);
  ASSERT_GE(report.size(), 8u);
  EXPECT_EQ(report[0], "Number of packages:1");
  EXPECT_EQ(report[2], "Package #1:" + id + " (490 points)");
  EXPECT_EQ(report[3], "- incomplete package");
  EXPECT_EQ(report[4], "- password:YES");
  EXPECT_EQ(report[7], "   1:");

  args.push_back("--json");
  const ProcessResult json = pxc(args);
  EXPECT_EQ(json.exitCode, 0) << json.err;
  EXPECT_NE(json.out.find("\"id\": \"" + id + "\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"complete\": false"), std::string::npos);
  EXPECT_NE(json.out.find("\"file\": null"), std::string::npos);

  // A missing path is treated as a folder is: not a package png.
  fs::create_directory(dir_ / "folder.png");
  std::vector<std::string> texts;
  for (const fs::path& other : {dir_ / "absent.png", dir_ / "folder.png"}) {
    const ProcessResult missing = pxc({"analyze", utf8(other)});
    EXPECT_EQ(missing.exitCode, 0) << missing.err;
    EXPECT_EQ(missing.err, "");
    texts.push_back(missing.out);
    const ProcessResult asJson = pxc({"analyze", "--json", utf8(other)});
    EXPECT_EQ(asJson.exitCode, 0) << asJson.err;
    std::string escaped;  // JSON doubles the backslashes of Windows paths
    for (const char c : utf8(other)) {
      if (c == '\\') escaped.push_back(c);
      escaped.push_back(c);
    }
    EXPECT_NE(asJson.out.find("\"path\": \"" + escaped + "\""), std::string::npos) << asJson.out;
  }
  EXPECT_EQ(texts[0], texts[1]);
}

TEST_F(Pxc, ExportCxpWritesOneFilePerPasswordPackage) {
  const std::vector<std::string> pngs = pack({"--password-stdin"}, dir_ / "out", "sesame\n");
  const ProcessResult r = pxc({"export-cxp", pngs[0], "-d", utf8(dir_ / "keys")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> written = lines(r.out);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(fromUtf8Path(written[0]).parent_path(), dir_ / "keys");
  EXPECT_EQ(fs::file_size(fromUtf8Path(written[0])), 33u);

  const std::vector<std::string> open = pack({}, dir_ / "open");
  const ProcessResult none = pxc({"export-cxp", open[0], "-d", utf8(dir_ / "keys2")});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.err, "pxc: error: no package that stores a password was found\n");
}

}  // namespace
}  // namespace pixcrate
