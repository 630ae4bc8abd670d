// pxc run as a user runs it: arguments in, exit code, stdout and stderr out.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <functional>
#include <iterator>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/run_process.h"
#include "engine/package_fixtures.h"
#include "engine/png_test_io.h"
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
using testing::utf16le;
using testing::writeBytes;
using testing::writeText;

using Environment = std::vector<std::pair<std::string, std::string>>;

// The system's errors the messages quote.
#ifdef _WIN32
constexpr int kNotFoundError = 2;     // ERROR_FILE_NOT_FOUND
constexpr int kNotAFolderError = 3;   // ERROR_PATH_NOT_FOUND
#else
// These are the POSIX counterparts of the two Windows codes. The tests pass them to
// platform::errorText to build the exact text pxc quotes.
constexpr int kNotFoundError = ENOENT;
constexpr int kNotAFolderError = ENOTDIR;
#endif

// Paths cross pxc's command line as UTF-8 in both directions. Going through UTF-16 and platform's
// converters keeps fs::path's own narrow encoding out of it.
std::string utf8(const fs::path& p) { return platform::toUtf8(p.u16string()); }

fs::path fromUtf8Path(const std::string& text) { return fs::path(platform::fromUtf8(text)); }

// Splits at '\n' and drops it. "a\nb\n" gives {"a", "b"}, an unterminated last line still counts,
// empty text gives no lines, and carriage returns stay in the lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Each test gets a new temporary folder holding a source tree. The tree has a top file, a nested
// binary, a deeper text file, an empty file, a non-ASCII name and an empty folder with a space in
// its name. Every run of pxc is given scratch_, and sizesOf leaves that folder out when it
// compares trees.
class Pxc : public ::testing::Test {
 protected:
  Pxc() {
    fs::create_directories(scratch_);
    src_ = dir_ / "src";
    writeText(src_ / "a.txt", "hello\n");
    writeBytes(src_ / "sub" / "b.bin", patternBytes(5000));
    writeText(src_ / "sub" / "deeper" / "c.txt", std::string(100, 'c'));
    writeText(src_ / "sub" / "empty", "");
    // The name is built as a UTF-16 path, so it is made the same way on every platform and later
    // reaches pxc through utf8.
    writeText(src_ / fs::path(u"Gr\u00FC\u00DFe \u6587\u5B57.txt"), "non-ASCII name");
    // An empty folder must still come back from a round trip, and the collection counter below
    // counts it too.
    fs::create_directories(src_ / "nothing here");
  }

  // Runs the built program PXC_PROGRAM with the given arguments, standard input text and extra
  // environment. It returns the exit code and both output streams.
  ProcessResult pxc(const std::vector<std::string>& args, const std::string& input = "",
                    const Environment& environment = {}) {
    return testing::runProcess(PXC_PROGRAM, args, input, environment, scratch_);
  }

  // Packs the example tree into `out`; the pngs pxc printed.
  // The package's pngs a pack printed, without its checks png (kept in
  // checksPng_): given alone, they read as the original format reads them.
  std::vector<std::string> pngsOf(const std::string& out) {
    std::vector<std::string> pngs;
    // Cleared first, so checksPng_ never keeps the name from an earlier pack when this output has
    // no checks png.
    checksPng_.clear();
    for (const std::string& line : lines(out)) {
      // A line counts as the checks png only if it is longer than the suffix and ends with it. If
      // several lines match, the last one is kept. Every other line goes to pngs, recovery pngs
      // included.
      const std::string suffix = "_checks.png";
      if (line.size() > suffix.size() &&
          line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
        checksPng_ = line;
      } else {
        pngs.push_back(line);
      }
    }
    return pngs;
  }

  // Any nonzero exit or any standard error text is recorded as a failure, but the test goes on.
  // The pngs are still returned, so checksPng_ belongs to this run.
  std::vector<std::string> pack(std::vector<std::string> extra, const fs::path& out,
                                const std::string& input = "") {
    std::vector<std::string> args = {"pack", utf8(src_), "-o", utf8(out)};
    args.insert(args.end(), extra.begin(), extra.end());
    const ProcessResult r = pxc(args, input);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return pngsOf(r.out);
  }

  std::string checksPng_;  // of the last pack

  // head is taken by value, so the caller's vector stays as it was. For example, {"verify"} with
  // two pngs gives {"verify", png1, png2}.
  std::vector<std::string> withArgs(std::vector<std::string> head,
                                    const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  }

  TempDir dir_;
  // This relies on dir_ being declared above. Members are built in declaration order, so dir_
  // exists before its path is read here.
  fs::path scratch_ = dir_ / "scratch";
  fs::path src_;
};

// A case packs the fixture tree with packArgs and unpacks it with unpackArgs. A "{password-file}"
// placeholder stands for the file the test writes.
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
  // The file is UTF-16LE with a byte order mark and CRLF line ends. Its second line is there to be
  // ignored, and pack and unpack read the same file.
  writeBytes(passwordFile, utf16le(u"\uFEFFpa\u00DF word\r\nignored\r\n"));
  // The placeholder is swapped at run time, because the file's path depends on the temporary
  // folder.
  auto expand = [&](std::vector<std::string> args) {
    for (std::string& a : args) {
      if (a == "{password-file}") a = utf8(passwordFile);
    }
    return args;
  };

  const std::vector<std::string> pngs = pack(expand(c.packArgs), dir_ / "out", c.input);
  ASSERT_FALSE(pngs.empty());
  for (const std::string& png : pngs) EXPECT_TRUE(fs::exists(fromUtf8Path(png))) << png;
  // The package folder is named after its id: 17 digits, such as 20110414090507000 in the
  // reproducibility test.
  const std::string id = fromUtf8Path(pngs[0]).parent_path().filename().string();
  EXPECT_EQ(id.size(), 17u);

  std::vector<std::string> unpackArgs = {"unpack"};
  unpackArgs.insert(unpackArgs.end(), pngs.begin(), pngs.end());
  unpackArgs.push_back("-d");
  unpackArgs.push_back(utf8(dir_ / "restored"));
  const ProcessResult r = pxc(withArgs(unpackArgs, expand(c.unpackArgs)), c.input);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // unpack prints one line, the package folder it made under -d. The source tree is restored below
  // that folder by its own name.
  EXPECT_EQ(lines(r.out), std::vector<std::string>{utf8(dir_ / "restored" / id)});
  EXPECT_EQ(treeOf(dir_ / "restored" / id / "src"), treeOf(src_));
}

// Shapes, bit depths, memory levels, names, quiet runs and each password source. The memory
// level's spelling is "MAX" for pack and "max" for unpack. The standard input texts are UTF-8
// bytes and are fed to both runs.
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
            "s\xC3\xA9same\n"},
        RoundTripCase{"SealedPasswordStdinManyPngs8Bit",
                      {"--seal", "--password-stdin", "--shape", "fixed-size", "--width", "40",
                       "--height", "30", "--bits", "8"},
                      {"--password-stdin"},
                      "s\xC3\xA9same \xE5\xAF\x86\n"},
        RoundTripCase{"SealedPasswordFile",
                      {"--seal", "--password-file", "{password-file}"},
                      {"--password-file", "{password-file}"},
                      ""}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return info.param.name; });

// Without -o, the pngs go into a package folder beside the first input. Without -d, the restore
// goes into the folder of the last png.
TEST_F(Pxc, DefaultsWriteBesideTheFirstPathAndRestoreBesideTheLastPng) {
  const ProcessResult packed = pxc({"pack", utf8(src_), "--name", "holiday"});
  ASSERT_EQ(packed.exitCode, 0) << packed.err;
  const std::vector<std::string> pngs = pngsOf(packed.out);
  ASSERT_EQ(pngs.size(), 1u);
  EXPECT_EQ(fromUtf8Path(checksPng_).filename(), "holiday_checks.png");
  const fs::path png = fromUtf8Path(pngs[0]);
  EXPECT_EQ(png.filename(), "holiday.png");
  // The png's folder is the package folder, and that folder's parent is dir_, the folder that
  // holds src.
  EXPECT_EQ(png.parent_path().parent_path(), dir_.path());

  const ProcessResult restored = pxc({"unpack", pngs[0]});
  ASSERT_EQ(restored.exitCode, 0) << restored.err;
  // The restore makes a folder named after the id inside the package folder itself, giving
  // dir_/<id>/<id>/src.
  const fs::path packageFolder = png.parent_path() / png.parent_path().filename();
  EXPECT_EQ(lines(restored.out), std::vector<std::string>{utf8(packageFolder)});
  EXPECT_EQ(treeOf(packageFolder / "src"), treeOf(src_));
}

TEST_F(Pxc, WrongOrMissingPasswordRestoresNothing) {
  const std::vector<std::string> pngs = pack({"--password-stdin"}, dir_ / "out", "right\n");
  ASSERT_EQ(pngs.size(), 1u);
  const std::string id = fromUtf8Path(pngs[0]).parent_path().filename().string();
  // A wrong password fails the package with exit 1 and prints nothing on standard output. It also
  // leaves no package folder under -d.
  const std::string expected = "pxc: error: package " + id + ": wrong password; not restored\n";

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

// The whole recovery path as a user drives it: pack with recovery pngs,
// lose and damage pngs, analyze, verify, unpack, repair, and an unpack of
// the repaired set without the recovery pngs.
TEST_F(Pxc, RecoveryPngsRebuildWhatIsLostAndRepairMakesTheSetWhole) {
  // A 60000-byte file makes the 60x40 RGB8 pngs spread over at least eight pieces.
  writeBytes(src_ / "big.bin", patternBytes(60000, 3));
  const ProcessResult packed =
      pxc({"pack", utf8(src_), "-o", utf8(dir_ / "out"), "--shape", "fixed-size", "--width", "60",
           "--height", "40", "--bits", "8", "--no-alpha", "--recovery", "20%", "--name", "set"});
  ASSERT_EQ(packed.exitCode, 0) << packed.err;
  std::vector<std::string> pieces, recovery;
  for (const std::string& png : pngsOf(packed.out)) {
    (png.find("_r0") != std::string::npos ? recovery : pieces).push_back(png);
  }
  ASSERT_GE(pieces.size(), 8u);
  // 20% means one recovery png for every five pieces, rounded up. Eight pieces give (8+4)/5 = 2.
  ASSERT_EQ(recovery.size(), (pieces.size() + 4) / 5);
  // The note says how many pngs the set can lose. With 8 pieces and 2 recovery pngs it reads "any
  // 2 of its 10 pngs may be lost".
  EXPECT_NE(packed.err.find("pxc: note: recovery: any " + std::to_string(recovery.size()) +
                            " of its " + std::to_string(pieces.size() + recovery.size()) +
                            " pngs may be lost"),
            std::string::npos)
      << packed.err;

  // One piece is deleted and another is cut in half. Together they use up both recovery pngs when
  // there are exactly two.
  fs::remove(fromUtf8Path(pieces[0]));
  std::vector<uint8_t> bytes = readBytes(fromUtf8Path(pieces[3]));
  bytes.resize(bytes.size() / 2);
  writeBytes(fromUtf8Path(pieces[3]), bytes);
  // The deleted piece is left out of the arguments, but the truncated one is passed, so pxc itself
  // must find the damage.
  std::vector<std::string> given(pieces.begin() + 1, pieces.end());
  given.insert(given.end(), recovery.begin(), recovery.end());

  const ProcessResult analysis = pxc(withArgs({"analyze"}, given));
  EXPECT_EQ(analysis.exitCode, 0);
  EXPECT_NE(analysis.out.find("- rebuild:YES, the 2 missing png's can be rebuilt"), std::string::npos)
      << analysis.out;

  const ProcessResult verified = pxc(withArgs({"verify"}, given));
  EXPECT_EQ(verified.exitCode, 1) << verified.err;
  EXPECT_NE(verified.out.find(": damaged, repairable (pxc repair): set_0001_"), std::string::npos)
      << verified.out;
  EXPECT_NE(verified.out.find("set_0004_"), std::string::npos) << verified.out;

  // The files come back whole, and unpack and list give verify's verdict on
  // the set: damaged (exit 1), in the same words.
  const ProcessResult listed = pxc(withArgs({"list"}, given));
  EXPECT_EQ(listed.exitCode, 1) << listed.err;
  const ProcessResult unpacked = pxc(withArgs({"unpack", "-d", utf8(dir_ / "r1")}, given));
  EXPECT_EQ(unpacked.exitCode, 1) << unpacked.err;
  // list and unpack report the set's state in the same words as verify, while unpack still
  // restores the files from the rebuilt pngs.
  EXPECT_EQ(unpacked.err, verified.err);
  EXPECT_EQ(listed.err, verified.err);
  EXPECT_NE(unpacked.err.find("rebuilt set_0001_"), std::string::npos) << unpacked.err;
  const std::vector<std::string> restored = lines(unpacked.out);
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(treeOf(fromUtf8Path(restored[0]) / "src"), treeOf(src_));

  // repair prints one line per png it wrote back, here the lost piece and the truncated one.
  const ProcessResult repaired = pxc(withArgs({"repair"}, given));
  EXPECT_EQ(repaired.exitCode, 0) << repaired.err;
  EXPECT_EQ(lines(repaired.out).size(), 2u) << repaired.out;
  EXPECT_TRUE(fs::exists(fromUtf8Path(pieces[0])));
  // The truncated piece is kept under a ".damaged" name beside the rebuilt one, so nothing of the
  // user's is lost.
  EXPECT_TRUE(fs::exists(fromUtf8Path(pieces[3] + ".damaged")));

  // After repair the pieces alone verify and unpack cleanly, with nothing on standard error, so
  // the recovery pngs are no longer needed.
  const ProcessResult whole = pxc(withArgs({"verify"}, pieces));
  EXPECT_EQ(whole.exitCode, 0) << whole.err;
  const ProcessResult plain = pxc(withArgs({"unpack", "-d", utf8(dir_ / "r2")}, pieces));
  EXPECT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  ASSERT_EQ(pngsOf(plain.out).size(), 1u);
  EXPECT_EQ(treeOf(fromUtf8Path(pngsOf(plain.out)[0]) / "src"), treeOf(src_));

  // More lost than the recovery pngs make up for: nothing restored.
  for (size_t k = 0; k <= recovery.size(); ++k) fs::remove(fromUtf8Path(pieces[k]));
  // One piece more than there are recovery pngs has just been removed. With two recovery pngs,
  // three pieces are gone, so unpack fails and restores nothing.
  const ProcessResult beyond = pxc(withArgs({"unpack", "-d", utf8(dir_ / "r3")}, given));
  EXPECT_EQ(beyond.exitCode, 1);
  EXPECT_NE(beyond.err.find("cannot be rebuilt"), std::string::npos) << beyond.err;
  EXPECT_FALSE(fs::exists(dir_ / "r3" / fromUtf8Path(restored[0]).filename()));

  // "ten" is not a count or a percentage, so it is a usage error, exit 2.
  EXPECT_EQ(pxc({"pack", utf8(src_), "--recovery", "ten"}).exitCode, 2);
}

TEST_F(Pxc, DamagedPngFailsAndANonPngIsANote) {
  // 200000 bytes in 100x100 pngs spread over at least three pngs. The middle one is then cut in
  // half.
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
  // The note about the non-png and the damage error are the only two lines. The exit code 1 comes
  // from the damage, since a non-png alone still exits 0.
  ASSERT_EQ(errors.size(), 2u) << r.err;
  EXPECT_EQ(errors[0],
            "pxc: note: " + utf8(dir_ / "notes.txt") + ": not a package png (not a png)");
  EXPECT_NE(errors[1].find("is damaged"), std::string::npos) << errors[1];
  EXPECT_NE(errors[1].find(pngs[1]), std::string::npos) << errors[1];
}

TEST_F(Pxc, UnwritableDestinationsFail) {
  // A plain file named blocker makes every path below it impossible to create.
  writeText(dir_ / "blocker", "a file, not a folder");
  const ProcessResult packed = pxc({"pack", utf8(src_), "-o", utf8(dir_ / "blocker" / "out")});
  EXPECT_EQ(packed.exitCode, 1);
  EXPECT_EQ(packed.out, "");
  ASSERT_EQ(lines(packed.err).size(), 1u) << packed.err;
  // The pack reports the output folder it could not make, in one line, and prints no png.
  EXPECT_NE(packed.err.find("pxc: error: packing stopped at " + utf8(dir_ / "blocker" / "out")),
            std::string::npos)
      << packed.err;

  const std::vector<std::string> pngs = pack({}, dir_ / "out");
  const ProcessResult restored = pxc({"unpack", pngs[0], "-d", utf8(dir_ / "blocker" / "r")});
  EXPECT_EQ(restored.exitCode, 1);
  ASSERT_EQ(lines(restored.err).size(), 1u) << restored.err;
  // Restoring below the file reports the system's "path not found" or ENOTDIR text.
  EXPECT_NE(restored.err.find("a restored file or folder cannot be created (" +
                              platform::toUtf8(platform::errorText(kNotAFolderError)) + ")"),
            std::string::npos)
      << restored.err;
}

// A missing input stops the pack before anything is written, and the error quotes the system's
// text for the missing file.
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

// Every bad command line exits with 2 and prints exactly one line that starts with "pxc: error: ".
TEST_P(PxcUsage, ExitsWithTwoAndOneLine) {
  std::vector<std::string> args = GetParam().args;
  for (std::string& a : args) {
    // "{src}" is replaced, so the error comes from the option under test and not from a missing
    // path.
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

// SOURCE_DATE_EPOCH must be a number, so "yesterday" is refused as a usage error.
TEST_F(Pxc, BadSourceDateEpochIsAUsageError) {
  const ProcessResult r = pxc({"pack", utf8(src_)}, "", {{"SOURCE_DATE_EPOCH", "yesterday"}});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
}

// The general help lists export-cxp and pack's help lists --memory-level. unpack's help names the
// password file encodings, and --version starts with "pxc ".
TEST_F(Pxc, HelpAndVersion) {
  const ProcessResult help = pxc({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("export-cxp"), std::string::npos);
  const ProcessResult packHelp = pxc({"pack", "--help"});
  EXPECT_EQ(packHelp.exitCode, 0);
  EXPECT_NE(packHelp.out.find("--memory-level"), std::string::npos);
  // The password file's encodings, as decodePasswordText reads them.
  const ProcessResult unpackHelp = pxc({"unpack", "--help"});
  EXPECT_NE(unpackHelp.out.find("UTF-16LE (with or without a byte order"), std::string::npos)
      << unpackHelp.out;
  EXPECT_NE(unpackHelp.out.find("or else UTF-8"), std::string::npos) << unpackHelp.out;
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
  // root itself is included. Every path is collected first and only then is its access time
  // changed.
  for (const auto& item : fs::recursive_directory_iterator(root)) all.push_back(item.path());
  for (const fs::path& p : all) {
    platform::FileTimes times;
    ASSERT_TRUE(platform::getTimes(p.u16string(), times));
    // The times are in FILETIME's 100 ns ticks, so 10 * 10000000 is ten seconds past the last
    // write.
    times.lastAccess = times.lastWrite + 10 * 10000000ULL;
    ASSERT_TRUE(platform::setTimes(p.u16string(), times));
  }
}

TEST_F(Pxc, SourceDateEpochMakesPackingReproducible) {
  settleAccessTimes(src_);
  // 2011-04-14 09:05:07 UTC.
  const Environment epoch = {{"SOURCE_DATE_EPOCH", "1302771907"}};
  std::vector<std::vector<uint8_t>> runs;
  // Two packs into separate folders, each with several 20x20 pngs, whose bytes are concatenated in
  // output order.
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
  // Identical bytes across both runs show that nothing else, such as the time of the run, reaches
  // the pngs.
  EXPECT_EQ(runs[0], runs[1]);
}

TEST_F(Pxc, AnalyzeReportsPackagesAsTextAndJson) {
  const std::vector<std::string> pngs =
      pack({"--shape", "fixed-size", "--width", "20", "--height", "20", "--password-stdin"},
           dir_ / "out", "four\n");
  // At least two pngs are needed, so dropping the first one still leaves something to analyze.
  ASSERT_GT(pngs.size(), 1u);
  const std::string id = fromUtf8Path(pngs[0]).parent_path().filename().string();
  // One png missing: the package is incomplete and its line stays empty.
  std::vector<std::string> args = {"analyze"};
  args.insert(args.end(), pngs.begin() + 1, pngs.end());

  const ProcessResult text = pxc(args);
  EXPECT_EQ(text.exitCode, 0) << text.err;
  const std::vector<std::string> report = lines(text.out);
  ASSERT_GE(report.size(), 8u);
  // The text report is checked by line index: 0 gives the count, 2 the package header, 3 and 4 its
  // state, and 7 the entry for png 1, the one left out.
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
  // In the JSON report the missing png's "file" is null.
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
  // The two text reports must match, which shows that both are treated alike.
  EXPECT_EQ(texts[0], texts[1]);
}

TEST_F(Pxc, ExportCxpWritesOneFilePerPasswordPackage) {
  const std::vector<std::string> pngs = pack({"--password-stdin"}, dir_ / "out", "sesame\n");
  // export-cxp writes one file into the -d folder for a package that stores a password and prints
  // its path.
  const ProcessResult r = pxc({"export-cxp", pngs[0], "-d", utf8(dir_ / "keys")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> written = lines(r.out);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(fromUtf8Path(written[0]).parent_path(), dir_ / "keys");
  EXPECT_EQ(fs::file_size(fromUtf8Path(written[0])), 33u);

  const std::vector<std::string> open = pack({}, dir_ / "open");
  const ProcessResult none = pxc({"export-cxp", open[0], "-d", utf8(dir_ / "keys2")});
  EXPECT_EQ(none.exitCode, 1);
  // For a package without a password there is nothing to export, so the exit is 1 with this
  // message.
  EXPECT_EQ(none.err, "pxc: error: no package that stores a password was found\n");
}

// ---- Nothing lost: pack ------------------------------------------------------

TEST_F(Pxc, TwoInputsOfOneNameAreRefusedBeforeAnythingIsWritten) {
  // Both inputs are called x.txt, so they would collide at the package's top level.
  writeText(dir_ / "a" / "x.txt", "1");
  writeText(dir_ / "b" / "x.txt", "2");
  const ProcessResult r =
      pxc({"pack", utf8(dir_ / "a" / "x.txt"), utf8(dir_ / "b" / "x.txt"), "-o", utf8(dir_ / "out")});
  EXPECT_EQ(r.exitCode, 1);
  ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
  EXPECT_NE(r.err.find(utf8(dir_ / "a" / "x.txt") + " and " + utf8(dir_ / "b" / "x.txt")),
            std::string::npos)
      << r.err;
  // The clash is found before output starts, so the -o folder is never made.
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

// Files given from different folders are each stored at the top level under their own names,
// whatever the length of their folders' paths.
TEST_F(Pxc, ItemsFromDifferentFoldersKeepTheirOwnNames) {
  writeText(dir_ / "a" / "one.txt", "1");
  writeText(dir_ / "bbbb" / "two.txt", "2");
  const ProcessResult packed = pxc({"pack", utf8(dir_ / "a" / "one.txt"),
                                    utf8(dir_ / "bbbb" / "two.txt"), "-o", utf8(dir_ / "out")});
  ASSERT_EQ(packed.exitCode, 0) << packed.err;
  const ProcessResult restored =
      pxc(withArgs({"unpack", "-d", utf8(dir_ / "r")}, lines(packed.out)));
  ASSERT_EQ(restored.exitCode, 0) << restored.err;
  const fs::path folder = fromUtf8Path(lines(restored.out).at(0));
  EXPECT_EQ(readBytes(folder / "one.txt"), (std::vector<uint8_t>{'1'}));
  EXPECT_EQ(readBytes(folder / "two.txt"), (std::vector<uint8_t>{'2'}));
}

TEST_F(Pxc, ASecondPackageOfTheSameIdNeverReplacesTheFirst) {
  // A fixed epoch gives both packs the same id and so the same package folder.
  const Environment fixed = {{"SOURCE_DATE_EPOCH", "1300000000"}};
  const std::vector<std::string> args = {"pack", utf8(src_), "-o", utf8(dir_ / "out")};
  const ProcessResult first = pxc(args, "", fixed);
  ASSERT_EQ(first.exitCode, 0) << first.err;
  const fs::path png = fromUtf8Path(pngsOf(first.out).at(0));
  const std::vector<uint8_t> before = readBytes(png);
  writeText(src_ / "a.txt", "changed, so the second package would differ");
  const ProcessResult second = pxc(args, "", fixed);
  // The second pack refuses to write over the existing package folder. The first png keeps its
  // bytes.
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_NE(second.err.find(utf8(png.parent_path()) + " exists already"), std::string::npos)
      << second.err;
  EXPECT_EQ(readBytes(png), before);
  // The png and its checks png.
  EXPECT_EQ(std::distance(fs::directory_iterator(png.parent_path()), fs::directory_iterator()), 2);
}

// A case writes fileBytes as the password file when they are not empty, or when stdinText is also
// empty. Otherwise it feeds stdinText to --password-stdin.
struct PasswordSourceCase {
  const char* label;
  std::vector<uint8_t> fileBytes;  // the password file; empty: none, stdin is used
  std::string stdinText;
  std::string error;  // part of the one error line; empty: the pack succeeds
};

// Lets gtest print a case by its label in failure messages.
std::ostream& operator<<(std::ostream& out, const PasswordSourceCase& c) { return out << c.label; }

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

class PxcPasswordSource : public Pxc, public ::testing::WithParamInterface<PasswordSourceCase> {};

// A pack that succeeds restores with the same password given on standard
// input as UTF-8, so the file's text was read as the user meant it.
TEST_P(PxcPasswordSource, IsReadAsMeantOrRefused) {
  const PasswordSourceCase& c = GetParam();
  std::vector<std::string> args = {"pack", utf8(src_), "-o", utf8(dir_ / "out")};
  // The empty_file case has no bytes and no stdin text, so it still goes through an empty password
  // file.
  if (!c.fileBytes.empty() || c.stdinText.empty()) {
    writeBytes(dir_ / "password.txt", c.fileBytes);
    args.insert(args.end(), {"--password-file", utf8(dir_ / "password.txt")});
  } else {
    args.push_back("--password-stdin");
  }
  const ProcessResult packed = pxc(args, c.stdinText);
  if (!c.error.empty()) {
    EXPECT_EQ(packed.exitCode, 1);
    ASSERT_EQ(lines(packed.err).size(), 1u) << packed.err;
    EXPECT_NE(packed.err.find(c.error), std::string::npos) << packed.err;
    EXPECT_FALSE(fs::exists(dir_ / "out"));
    return;
  }
  ASSERT_EQ(packed.exitCode, 0) << packed.err;
  // Every case that succeeds packs the same password. This restore gives it as UTF-8 on standard
  // input, which checks how each encoding was decoded.
  const ProcessResult restored = pxc(
      withArgs({"unpack", "--password-stdin", "-d", utf8(dir_ / "r")}, lines(packed.out)),
      "p\u00E4ss w\u00F6rd\n");
  EXPECT_EQ(restored.exitCode, 0) << restored.err;
}

// The file encodings are UTF-8 with and without a byte order mark and UTF-16LE with and without
// one. Empty passwords, text that is not UTF-8 and an over-long password are each refused with
// their own words.
INSTANTIATE_TEST_SUITE_P(
    Table, PxcPasswordSource,
    ::testing::Values(
        PasswordSourceCase{"utf8_file", bytesOf("p\u00E4ss w\u00F6rd\nsecond line\n"), "", ""},
        PasswordSourceCase{"utf8_file_with_bom", bytesOf("\xEF\xBB\xBFp\u00E4ss w\u00F6rd\r\n"), "",
                           ""},
        PasswordSourceCase{"utf16_file_with_bom", utf16le(u"\uFEFFp\u00E4ss w\u00F6rd\r\n"), "",
                           ""},
        PasswordSourceCase{"utf16_file_without_bom", utf16le(u"p\u00E4ss w\u00F6rd"), "", ""},
        PasswordSourceCase{"empty_file", {}, "", "is empty"},
        PasswordSourceCase{"file_with_an_empty_first_line", bytesOf("\nsecret\n"), "", "is empty"},
        PasswordSourceCase{"file_not_utf8", bytesOf("p\xE4ss\n"), "", "not valid UTF-8"},
        PasswordSourceCase{"empty_stdin", {}, "\n", "is empty"},
        PasswordSourceCase{"stdin_not_utf8", {}, "p\xE4ss\n", "not valid UTF-8"},
        PasswordSourceCase{"too_long_for_the_header", bytesOf(std::string(65536, 'x')), "",
                           "longer than 65535 characters"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- Nothing lost: restore ----------------------------------------------------

TEST_F(Pxc, AnEntryThatCannotBeCreatedIsReportedAndTheRestRestored) {
  // A folder already stands where a.txt must go. The restore reports that one entry and still
  // writes the rest.
  const std::vector<std::string> pngs = pack({}, dir_ / "out");
  const std::string id = fromUtf8Path(pngs[0]).parent_path().filename().string();
  // A folder where a.txt belongs.
  fs::create_directories(dir_ / "r" / id / "src" / "a.txt");
  const ProcessResult r = pxc(withArgs({"unpack", "-d", utf8(dir_ / "r")}, pngs));
  EXPECT_EQ(r.exitCode, 1);
  // The one error line names a.txt's full path. b.bin is checked afterwards to show that later
  // entries were restored.
  ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
  EXPECT_NE(r.err.find(utf8(dir_ / "r" / id / "src" / "a.txt") + " was not restored: "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(readBytes(dir_ / "r" / id / "src" / "sub" / "b.bin"), patternBytes(5000));
}

// The earlier copy of a.txt is edited and then made read-only. A second unpack of the same package
// must still replace it and exit 0.
TEST_F(Pxc, APackageIsRestoredAgainOverItsEarlierCopy) {
  const std::vector<std::string> pngs = pack({}, dir_ / "out");
  const ProcessResult first = pxc(withArgs({"unpack", "-d", utf8(dir_ / "r")}, pngs));
  ASSERT_EQ(first.exitCode, 0) << first.err;
  const fs::path restored = fromUtf8Path(lines(first.out).at(0));
  writeText(restored / "src" / "a.txt", "edited since");
  fs::permissions(restored / "src" / "a.txt", fs::perms::owner_write | fs::perms::group_write |
                                                  fs::perms::others_write,
                  fs::perm_options::remove);
  const ProcessResult second = pxc(withArgs({"unpack", "-d", utf8(dir_ / "r")}, pngs));
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(treeOf(restored / "src"), treeOf(src_));
}

// A non-png among real pngs is a note, and the exit is 0. -q silences the note.
TEST_F(Pxc, NonPngsAmongTheInputsAreNotesNotFailures) {
  const std::vector<std::string> pngs = pack({}, dir_ / "out");
  writeText(dir_ / "notes.txt", "not a png");
  const ProcessResult r =
      pxc(withArgs({"unpack", utf8(dir_ / "notes.txt"), "-d", utf8(dir_ / "r")}, pngs));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(lines(r.err),
            std::vector<std::string>{"pxc: note: " + utf8(dir_ / "notes.txt") +
                                     ": not a package png (not a png)"});
  const ProcessResult quiet =
      pxc(withArgs({"unpack", "-q", utf8(dir_ / "notes.txt"), "-d", utf8(dir_ / "q")}, pngs));
  EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  // When the inputs hold only non-pngs, unpack finds no package and exits 1.
  const ProcessResult nothing = pxc({"unpack", utf8(dir_ / "notes.txt"), "-d", utf8(dir_ / "n")});
  EXPECT_EQ(nothing.exitCode, 1);
  EXPECT_NE(nothing.err.find("pxc: error: no package found"), std::string::npos) << nothing.err;
}

#ifndef _WIN32
// ---- POSIX: names, links, users and signals ----------------------------------

TEST_F(Pxc, NamesThatAreNotUtf8RoundTripByteForByte) {
  // These names are raw bytes that are not valid UTF-8, so the test works only where names are
  // bytes.
  const std::string odd = "caf\xE9 \xFF\xFE.txt";  // Latin-1 bytes, not UTF-8
  const fs::path folder = dir_ / "bytes";
  fs::create_directories(folder / ("sub\xC3(" + std::string("x")));
  writeText(folder / odd, "latin");
  writeText(folder / ("sub\xC3(" + std::string("x")) / "inner.txt", "inner");
  // folder.string() passes the raw bytes to pxc. utf8 would convert them.
  const ProcessResult packed = pxc({"pack", folder.string(), "-o", utf8(dir_ / "out")});
  ASSERT_EQ(packed.exitCode, 0) << packed.err;
  const ProcessResult restored = pxc(withArgs({"unpack", "-d", utf8(dir_ / "r")}, lines(packed.out)));
  ASSERT_EQ(restored.exitCode, 0) << restored.err;
  // The printed folder is used as raw bytes too, so the odd names are compared byte for byte.
  const fs::path back = fs::path(lines(restored.out).at(0)) / "bytes";
  EXPECT_EQ(readBytes(back / odd), bytesOf("latin"));
  EXPECT_EQ(readBytes(back / ("sub\xC3(" + std::string("x")) / "inner.txt"), bytesOf("inner"));
}

TEST_F(Pxc, ALinkInTheDestinationIsNeverWrittenThrough) {
  const std::vector<std::string> pngs = pack({}, dir_ / "out");
  const std::string id = fromUtf8Path(pngs[0]).parent_path().filename().string();
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(dir_ / "r" / id / "src");
  // The destination already has a folder link where sub belongs and a file link where a.txt
  // belongs. Both point outside the package folder.
  fs::create_directory_symlink(outside, dir_ / "r" / id / "src" / "sub");
  fs::create_symlink(outside / "target.txt", dir_ / "r" / id / "src" / "a.txt");
  const ProcessResult r = pxc(withArgs({"unpack", "-d", utf8(dir_ / "r")}, pngs));
  // The folder link is an error with exit 1. Nothing is written through it, which the empty
  // outside folder shows.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find(utf8(dir_ / "r" / id / "src" / "sub") + " is a link, which a restore never follows"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::is_empty(outside));
  // The link in a file's place is replaced by the file itself.
  EXPECT_FALSE(fs::is_symlink(dir_ / "r" / id / "src" / "a.txt"));
  EXPECT_EQ(readBytes(dir_ / "r" / id / "src" / "a.txt"), bytesOf("hello\n"));
  // The folder link is left in place, but the link at a.txt is replaced by a real file.
  EXPECT_TRUE(fs::is_symlink(dir_ / "r" / id / "src" / "sub"));
}

TEST_F(Pxc, AFileThatChangesSizeWhileReadFailsThePackWithAWarning) {
  // The kernel says 4096 bytes for such a file and delivers fewer.
  const fs::path shrinking = "/sys/kernel/mm/transparent_hugepage/enabled";
  std::error_code ec;
  // The test runs only if a file exists here that reports 4096 bytes and yields fewer when read.
  // Otherwise it is skipped.
  if (fs::file_size(shrinking, ec) != 4096 || readBytes(shrinking).size() >= 4096) {
    GTEST_SKIP() << "no file here whose size and contents differ";
  }
  fs::create_symlink(shrinking, src_ / "kernel-setting");
  const ProcessResult r = pxc({"pack", utf8(src_), "-o", utf8(dir_ / "out")});
  EXPECT_EQ(r.exitCode, 1);
  // A short read is a warning with exit 1, but the package is still written.
  EXPECT_EQ(pngsOf(r.out).size(), 1u);  // the package is written all the same
  ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
  EXPECT_NE(r.err.find("pxc: warning: " + utf8(src_ / "kernel-setting") + " delivered "),
            std::string::npos)
      << r.err;
}

// Reads the tree below `fd`, one folder at a time relative to its parent:
// names and file contents, sorted, folders ending with "/".
void readTreeAt(int fd, const std::string& prefix, std::vector<std::string>& out) {
  // fdopendir takes ownership of the descriptor it is given, and closedir closes it. The duplicate
  // keeps fd open for the openat calls below.
  DIR* dir = fdopendir(dup(fd));
  ASSERT_NE(dir, nullptr);
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // O_NOFOLLOW makes a link fail to open rather than be followed, so the listing shows only real
    // files and folders.
    const int child = openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW);
    ASSERT_GE(child, 0) << name;
    struct stat st{};
    fstat(child, &st);
    if (S_ISDIR(st.st_mode)) {
      out.push_back(prefix + name + "/");
      readTreeAt(child, prefix + name + "/", out);
    } else {
      // Each file is read in one call of st_size bytes. The EXPECT catches a short read.
      std::string content(static_cast<size_t>(st.st_size), '\0');
      EXPECT_EQ(read(child, content.data(), content.size()), static_cast<ssize_t>(content.size()));
      out.push_back(prefix + name + "=" + content);
    }
    close(child);
  }
}

// Walking by descriptors avoids building a full path, which in the deep test is longer than one
// call accepts. An unopenable root gives an empty list.
std::vector<std::string> treeAt(const fs::path& root) {
  std::vector<std::string> out;
  const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return out;
  readTreeAt(fd, "", out);
  close(fd);
  return out;
}

TEST_F(Pxc, TreesPastThePathLengthLimitArePackedAndRestoredWhole) {
  // Twenty folders of 250-character names, about 5,000 characters of path:
  // built one level at a time relative to its parent, since the whole path
  // is longer than the system takes in one call.
  fs::create_directories(src_ / "deep");
  int fd = open((src_ / "deep").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int k = 0; k < 20; ++k) {
    const std::string level(250, static_cast<char>('a' + k));
    // Each level gets its own here.txt before the next folder is made. Twenty of them plus
    // bottom.txt make the 21 files counted below.
    const int file = openat(fd, "here.txt", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(file, 0);
    const std::string content = "level " + std::to_string(k);
    ASSERT_EQ(write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(file);
    ASSERT_EQ(mkdirat(fd, level.c_str(), 0755), 0);
    const int next = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
    // Only the new level's descriptor stays open, so the loop holds one descriptor at a time.
    close(fd);
    fd = next;
    ASSERT_GE(fd, 0);
  }
  const int file = openat(fd, "bottom.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(write(file, "bottom", 6), 6);
  close(file);
  close(fd);
  const ProcessResult packed = pxc({"pack", utf8(src_), "-o", utf8(dir_ / "out")});
  EXPECT_EQ(packed.exitCode, 0) << packed.err;
  EXPECT_EQ(packed.err, "");
  const ProcessResult restored =
      pxc(withArgs({"unpack", "-d", utf8(dir_ / "r")}, lines(packed.out)));
  ASSERT_EQ(restored.exitCode, 0) << restored.err;
  const std::vector<std::string> original = treeAt(src_);
  // "deep/", its 20 levels and 21 files, beside what the fixture put there.
  EXPECT_EQ(std::count_if(original.begin(), original.end(),
                          [](const std::string& item) { return item.rfind("deep/", 0) == 0; }),
            1 + 20 + 21);
  // The restored copy sits below the package folder under the source folder's name, and it must
  // match the original entry for entry.
  EXPECT_EQ(treeAt(fromUtf8Path(lines(restored.out).at(0)) / src_.filename()), original);
  // The test folder's own clean-up cannot reach that deep; rm walks by
  // handles.
  EXPECT_EQ(std::system(("rm -rf '" + dir_.path().string() + "/src/deep' '" +
                         dir_.path().string() + "/r'")
                            .c_str()),
            0);
}

// Root reads every folder; the folder that cannot be listed needs a second
// user, so as root the pack runs as "nobody".
TEST_F(Pxc, AFolderThatCannotBeListedIsReported) {
  // 65534 is the user the existing comment calls "nobody". For any other user -1 is passed, and
  // the pack runs under the test's own account.
  const int user = geteuid() == 0 ? 65534 : -1;
  fs::create_directories(src_ / "locked" / "inside");
  // dir_ and its parents are opened to everyone, stopping at the temporary folder, so the second
  // user can reach the tree.
  for (fs::path p = dir_.path(); p.has_relative_path() && p != p.root_path(); p = p.parent_path()) {
    if (p == fs::temp_directory_path()) break;
    fs::permissions(p, fs::perms::all, fs::perm_options::add);
  }
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    fs::permissions(entry.path(), fs::perms::all, fs::perm_options::add);
  }
  // Only this folder is closed to everyone. The rest of the tree stays readable to the second
  // user.
  fs::permissions(src_ / "locked", fs::perms::none, fs::perm_options::replace);
  // The build tree may lie in a folder only its owner can enter: the
  // second user runs a copy from the test's own folder.
  std::string program = PXC_PROGRAM;
  // The copy is given every permission, so the second user can run it.
  if (user >= 0) {
    fs::copy_file(program, dir_ / "pxc-copy");
    fs::permissions(dir_ / "pxc-copy", fs::perms::all, fs::perm_options::add);
    program = (dir_ / "pxc-copy").string();
  }
  const testing::RunningProcess running = testing::startProcess(
      program, {"pack", utf8(src_), "-o", utf8(dir_ / "out")}, scratch_, user);
  const ProcessResult r = testing::waitProcess(running);
  // The owner's permissions are restored before any check, so the folder can be listed and removed
  // afterwards even if an assertion fails.
  fs::permissions(src_ / "locked", fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("pxc: error: " + utf8(src_ / "locked") + ": contents left out: " +
                       platform::toUtf8(platform::errorText(EACCES))),
            std::string::npos)
      << r.err;
  // The locked folder is reported with the EACCES text and exit 1, but the package is still
  // written as one png.
  EXPECT_EQ(pngsOf(r.out).size(), 1u);
}

// A case gives the signal to send and whether it interrupts an unpack or a pack.
struct InterruptCase {
  const char* label;
  int signal;
  bool unpack;
};

std::ostream& operator<<(std::ostream& out, const InterruptCase& c) { return out << c.label; }

class PxcInterrupt : public Pxc, public ::testing::WithParamInterface<InterruptCase> {};

// Waits until `ready` says the child is at work, up to a minute.
bool waitFor(const std::function<bool()>& ready) {
  for (int k = 0; k < 6000; ++k) {
    if (ready()) return true;
    usleep(10000);
  }
  return false;
}

// The error_code form returns false for a folder that does not exist yet, or that fails mid-walk,
// instead of throwing.
bool holdsPartFile(const fs::path& folder) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".part") return true;
  }
  return false;
}

TEST_P(PxcInterrupt, StopsWith130AndLeavesNothingUnfinished) {
  const InterruptCase& c = GetParam();
  // Big enough, at one row a step, to be caught at work.
  writeBytes(src_ / "big.bin", patternBytes(24u << 20, 3));
  // The library's own deflate is the slow one: the job is caught at work.
  std::vector<std::string> packArgs = {"pack", utf8(src_), "-o", utf8(dir_ / "out"),
                                       "--memory-level", "1", "--bits", "8", "--no-alpha",
                                       "--compression", "standard"};
  // The unpack cases pack first with default settings. Only the unpack runs at memory level 1.
  std::vector<std::string> pngs;
  if (c.unpack) {
    const ProcessResult packed =
        pxc({"pack", utf8(src_), "-o", utf8(dir_ / "out"), "--compression", "standard"});
    ASSERT_EQ(packed.exitCode, 0) << packed.err;
    pngs = lines(packed.out);
  }
  // A .part file in this folder shows the job is writing, and none must be left after the signal.
  const fs::path watched = c.unpack ? dir_ / "r" : dir_ / "out";
  const std::vector<std::string> args =
      c.unpack ? withArgs({"unpack", "--memory-level", "1", "-d", utf8(dir_ / "r")}, pngs) : packArgs;
  if (c.unpack) {
    // An earlier copy of the file being written when the signal comes.
    const std::string id = fromUtf8Path(pngs[0]).parent_path().filename().string();
    // The restore's target already exists, and the interrupted restore must leave that earlier
    // copy as it was.
    writeText(dir_ / "r" / id / "src" / "big.bin", "earlier copy");
  }
  const testing::RunningProcess running = testing::startProcess(PXC_PROGRAM, args, scratch_);
  ASSERT_TRUE(waitFor([&] { return holdsPartFile(watched); }));
  kill(running.pid, c.signal);
  const ProcessResult r = testing::waitProcess(running);
  // Both signals end the run with 130 and the "pxc: interrupted" line. No .part file stays behind.
  EXPECT_EQ(r.exitCode, 130) << r.err;
  EXPECT_NE(r.err.find("pxc: interrupted"), std::string::npos) << r.err;
  EXPECT_FALSE(holdsPartFile(watched));
  if (c.unpack) {
    const std::string id = fromUtf8Path(pngs[0]).parent_path().filename().string();
    EXPECT_EQ(readBytes(dir_ / "r" / id / "src" / "big.bin"), bytesOf("earlier copy"));
  } else {
    // An interrupted pack removes the pngs it wrote. Because it also made the -o folder, that
    // folder is gone too.
    EXPECT_NE(r.err.find("pngs were removed"), std::string::npos) << r.err;
    // The output folder was made by the pack: it goes too.
    EXPECT_FALSE(fs::exists(dir_ / "out"));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PxcInterrupt,
                         ::testing::Values(InterruptCase{"pack_sigint", SIGINT, false},
                                           InterruptCase{"pack_sigterm", SIGTERM, false},
                                           InterruptCase{"unpack_sigint", SIGINT, true},
                                           InterruptCase{"unpack_sighup", SIGHUP, true}),
                         [](const auto& info) { return std::string(info.param.label); });
#endif

// ---- list and verify ----------------------------------------------------------

// Every path below `root`, with a "/" after folders, for comparing trees
// (the runs' own scratch files left out).
std::map<std::string, uintmax_t> sizesOf(const fs::path& root) {
  std::map<std::string, uintmax_t> out;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::string rel = platform::toUtf8(item.path().lexically_relative(root).generic_u16string());
    // Any path whose relative name starts with "scratch" is skipped. That skips the scratch folder
    // and everything in it.
    if (rel.rfind("scratch", 0) == 0) continue;
    out[item.is_directory() ? rel + "/" : rel] = item.is_directory() ? 0 : item.file_size();
  }
  return out;
}

TEST_F(Pxc, ListShowsEveryEntryAndWritesNothing) {
  const std::vector<std::string> pngs = pack({"--password-stdin"}, dir_ / "out", "sesame\n");
  // A snapshot of the whole test folder, which is compared at the end to show that list wrote
  // nothing.
  const auto before = sizesOf(dir_.path());
  const ProcessResult json = pxc(withArgs({"list", "--json", "--password-stdin"}, pngs), "sesame\n");
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const nlohmann::json parsed = nlohmann::json::parse(json.out);
  ASSERT_EQ(parsed["packages"].size(), 1u);
  std::map<std::string, uintmax_t> listed;
  for (const auto& entry : parsed["packages"][0]["entries"]) {
    // Each listed path is mapped back to the "src/..." form sizesOf gives the source. "src/"
    // itself maps to "src/".
    listed["src/" + entry["path"].get<std::string>().substr(4)] = entry["size"].get<uintmax_t>();
    if (entry["path"] == "src/a.txt") {
      const auto written = fs::last_write_time(src_ / "a.txt");
      const auto stored = entry["modified"].get<uint64_t>();
      // FILETIME ticks against the file system's clock, to the second.
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::file_clock::to_sys(written).time_since_epoch()).count();
      // The stored value counts 100 ns ticks since 1601. Dividing by 10000000 and subtracting the
      // 11644473600 seconds from 1601 to 1970 gives Unix seconds.
      EXPECT_EQ(static_cast<int64_t>(stored / 10000000u) - 11644473600LL, seconds);
    }
  }
  std::map<std::string, uintmax_t> expected;
  for (const auto& [rel, size] : sizesOf(src_)) expected["src/" + rel] = size;
  // The listing also holds the top folder, which sizesOf(src_) does not return.
  expected["src/"] = 0;
  EXPECT_EQ(listed, expected);

  const ProcessResult text = pxc(withArgs({"list", "--password-stdin"}, pngs), "sesame\n");
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find(" src/sub/b.bin\n"), std::string::npos) << text.out;
  // The text listing shows b.bin's path and a "5000 " size column.
  EXPECT_NE(text.out.find("5000 "), std::string::npos) << text.out;

  // Its lock covers its names too.
  const ProcessResult locked = pxc(withArgs({"list", "--password-stdin"}, pngs), "wrong\n");
  // With a wrong password, list exits 1 and shows no names. The snapshot shows nothing was
  // written.
  EXPECT_EQ(locked.exitCode, 1);
  EXPECT_EQ(locked.out.find("a.txt"), std::string::npos) << locked.out;
  EXPECT_EQ(sizesOf(dir_.path()), before);
}

// A byte changed after the last entry (in the zero tail): without checks the
// format itself still finds it, and verify, list and unpack all fail alike.
TEST_F(Pxc, AByteChangedAfterTheLastEntryFailsEveryReadAlike) {
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "ordinary");
    const fs::path out = dir_ / (sealed ? "sealed" : "plain");
    std::vector<std::string> extra = {"--bits", "8"};
    if (sealed) extra = {"--bits", "8", "--seal", "--password-stdin"};
    // Each run packs into a single 8-bit png, first unsealed and then sealed with a password from
    // standard input.
    const std::vector<std::string> pngs = pack(extra, out, sealed ? "sesame\n" : "");
    ASSERT_EQ(pngs.size(), 1u);
    testing::DecodedPng png = testing::decodePng(pngs[0]);
    ASSERT_TRUE(png.ok);
    // The next-to-last byte of the decoded stream is changed, and the png is written again with
    // valid chunk checksums.
    png.stream[png.stream.size() - 2] ^= 0x01;
    ASSERT_TRUE(testing::encodePng(pngs[0], png.width, png.height, png.bitDepth,
                                   png.colorType == 6, png.stream));
    std::vector<std::string> firstLines;
    for (const char* command : {"verify", "list", "unpack"}) {
      std::vector<std::string> args = {command};
      if (sealed) args.push_back("--password-stdin");
      if (std::string(command) == "unpack") {
        args.push_back("-d");
        args.push_back(utf8(out / "r"));
      }
      const ProcessResult r = pxc(withArgs(args, pngs), sealed ? "sesame\n" : "");
      EXPECT_EQ(r.exitCode, 1) << command << ": " << r.err;
      const std::vector<std::string> errors = lines(r.err);
      ASSERT_FALSE(errors.empty()) << command;
      // The verdict; a restore says what it restored after it.
      const std::string verdict = errors[0].substr(0, errors[0].find("; "));
      firstLines.push_back(verdict);
    }
    EXPECT_EQ(firstLines[0], firstLines[1]);
    EXPECT_EQ(firstLines[0], firstLines[2]);
  }
}

// The damage table through the command line: verify, list and unpack give
// one verdict (exit code and words) for every kind of package and damage.
TEST_F(Pxc, DamageGetsOneVerdictFromVerifyListAndUnpack) {
  // A 60000-byte file spreads the 60x60 RGB8 pngs over at least three pieces.
  writeBytes(src_ / "big.bin", testing::noiseBytes(60000, 5));
  enum class Damage { Pixel, ZeroTail, Missing, CopyDamagedFirst };
  const struct {
    const char* label;
    std::vector<std::string> packArgs;
    Damage damage;
    // All three commands must exit with this code. A damaged copy given before an intact piece
    // ends in 0.
    int exitCode;  // of all three
  } cases[] = {
      {"checks, pixel", {}, Damage::Pixel, 1},
      {"checks, zero tail", {}, Damage::ZeroTail, 1},
      {"checks, missing", {}, Damage::Missing, 1},
      {"checks, damaged copy first", {}, Damage::CopyDamagedFirst, 0},
      {"no checks, zero tail", {"--no-checks"}, Damage::ZeroTail, 1},
      {"no checks, missing", {"--no-checks"}, Damage::Missing, 1},
      {"recovery, pixel", {"--recovery", "1"}, Damage::Pixel, 1},
      {"recovery, damaged copy first", {"--recovery", "1"}, Damage::CopyDamagedFirst, 0},
      {"sealed, pixel", {"--seal", "--password-stdin"}, Damage::Pixel, 1},
      {"sealed, missing", {"--seal", "--password-stdin"}, Damage::Missing, 1},
      {"sealed without checks, pixel", {"--seal", "--password-stdin", "--no-checks"},
       Damage::Pixel, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path out = dir_ / ("case" + std::to_string(++n));
    const bool sealed =
        std::find(c.packArgs.begin(), c.packArgs.end(), "--seal") != c.packArgs.end();
    const std::string input = sealed ? "sesame\n" : "";
    std::vector<std::string> args = {"pack",  utf8(src_), "-o",      utf8(out), "--shape",
                                     "fixed-size", "--width", "60",  "--height", "60",
                                     "--bits", "8",     "--no-alpha", "-q"};
    args.insert(args.end(), c.packArgs.begin(), c.packArgs.end());
    const ProcessResult packed = pxc(args, input);
    ASSERT_EQ(packed.exitCode, 0) << packed.err;
    std::vector<std::string> given = lines(packed.out);
    std::vector<std::string> pieces;
    for (const std::string& png : given) {
      if (png.find("_checks.png") == std::string::npos && png.find("_r0") == std::string::npos) {
        pieces.push_back(png);
      }
    }
    ASSERT_GE(pieces.size(), 3u);
    // With at least three pieces, the middle one is neither the first nor the last. For three
    // pieces it is index 1.
    const std::string& middle = pieces[pieces.size() / 2];
    auto flip = [](const std::string& png, size_t at) {
      testing::DecodedPng decoded = testing::decodePng(png);
      ASSERT_TRUE(decoded.ok);
      // The decoded image byte is changed and the png written again. at throws if the offset
      // passes the stream's end.
      decoded.stream.at(at) ^= 0x24;
      ASSERT_TRUE(testing::encodePng(png, decoded.width, decoded.height, decoded.bitDepth,
                                     decoded.colorType == 6, decoded.stream));
    };
    switch (c.damage) {
      case Damage::Pixel: flip(middle, 5000); break;
      // 60*60*3-1 is 10799, the offset this case uses in the last piece.
      case Damage::ZeroTail: flip(pieces.back(), 60 * 60 * 3 - 1); break;
      case Damage::Missing:
        fs::remove(fromUtf8Path(middle));
        given.erase(std::find(given.begin(), given.end(), middle));
        break;
      // The damaged copy is put first among the arguments, ahead of the intact original, which is
      // still given.
      case Damage::CopyDamagedFirst: {
        const std::string copy = utf8(out / "copy.png");
        fs::copy_file(fromUtf8Path(middle), fromUtf8Path(copy));
        flip(copy, 5000);
        given.insert(given.begin(), copy);
        break;
      }
    }
    std::vector<std::string> errors;
    for (const char* command : {"verify", "list", "unpack"}) {
      std::vector<std::string> read = {command};
      if (sealed) read.push_back("--password-stdin");
      if (std::string(command) == "unpack") {
        read.push_back("-d");
        read.push_back(utf8(out / "r"));
      }
      const ProcessResult r = pxc(withArgs(read, given), input);
      EXPECT_EQ(r.exitCode, c.exitCode) << command << ": " << r.err;
      errors.push_back(r.err);
    }
    // The same verdict in the same words: each message's first clause
    // (what is wrong, and where) and the files it names; what follows the
    // first "; " says what the command itself did not do (check, list or
    // restore).
    const auto verdicts = [](const std::string& err) {
      std::vector<std::string> kept;
      for (const std::string& line : lines(err)) {
        kept.push_back(line.rfind("pxc: ", 0) == 0 ? line.substr(0, line.find("; ")) : line);
      }
      return kept;
    };
    EXPECT_EQ(verdicts(errors[1]), verdicts(errors[0])) << errors[1];
    EXPECT_EQ(verdicts(errors[2]), verdicts(errors[0])) << errors[2];
    // Where all three commands succeed, the restored tree must still equal the source.
    if (c.exitCode == 0) {
      EXPECT_EQ(treeOf(out / "r" / fs::path(fromUtf8Path(pieces[0])).parent_path().filename() /
                       "src"),
                treeOf(src_));
    }
  }
}

// A case puts the flip at a share of the png's length, or a fixed count of bytes before its end.
struct FlipCase {
  const char* label;
  double where;  // share of the png's length
  int fromEnd;   // or bytes from its end, when not 0
};

std::ostream& operator<<(std::ostream& out, const FlipCase& c) { return out << c.label; }

class PxcVerify : public Pxc, public ::testing::WithParamInterface<FlipCase> {};

// The png and deflate checksums catch a flipped byte wherever it lands.
TEST_P(PxcVerify, NamesTheDamageAndWritesNothing) {
  const FlipCase& c = GetParam();
  writeBytes(src_ / "big.bin", patternBytes(300000, 7));
  const std::vector<std::string> pngs = pack({}, dir_ / "out");
  const ProcessResult whole = pxc(withArgs({"verify"}, pngs));
  ASSERT_EQ(whole.exitCode, 0) << whole.err;
  EXPECT_EQ(whole.err, "");
  const fs::path png = fromUtf8Path(pngs.at(0));
  std::vector<uint8_t> bytes = readBytes(png);
  // For example, a 10000-byte png gives offset 5000 at share 0.5, and offset 9980 at 20 from the
  // end.
  const size_t at = c.fromEnd != 0 ? bytes.size() - static_cast<size_t>(c.fromEnd)
                                   : static_cast<size_t>(c.where * static_cast<double>(bytes.size()));
  // The bit is flipped in the file's raw bytes. The png or deflate checksums must catch it.
  bytes[at] ^= 0x10;
  writeBytes(png, bytes);
  const auto before = sizesOf(dir_.path());
  const ProcessResult damaged = pxc(withArgs({"verify"}, pngs));
  EXPECT_EQ(damaged.exitCode, 1);
  ASSERT_EQ(lines(damaged.err).size(), 1u) << damaged.err;
  EXPECT_EQ(damaged.out, "");
  // A failing verify prints one error line and nothing on standard output. The snapshot shows it
  // wrote nothing.
  EXPECT_EQ(sizesOf(dir_.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Table, PxcVerify,
                         ::testing::Values(FlipCase{"header_chunk", 0, 20},
                                           FlipCase{"image_data_start", 0.1, 0},
                                           FlipCase{"image_data_middle", 0.5, 0},
                                           FlipCase{"image_data_end", 0, 40},
                                           FlipCase{"end_chunk", 0, 6}),
                         [](const auto& info) { return std::string(info.param.label); });

// Only the documented options are options: a path may begin with "/"
// (Windows takes "/" in paths too).
TEST_F(Pxc, APathStartingWithASlashIsAPath) {
  const ProcessResult r = pxc({"unpack", "/no-such-folder/a.png"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("/no-such-folder/a.png"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("is required"), std::string::npos) << r.err;
}

TEST_F(Pxc, SealedPackagesOpenOnlyWithTheirPasswordAndReportDamage) {
  // --seal with no password source is a usage error, and no output folder is made.
  const ProcessResult refused = pxc({"pack", utf8(src_), "-o", utf8(dir_ / "none"), "--seal"});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("--seal needs a password"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(dir_ / "none"));

  const std::vector<std::string> pngs =
      pack({"--seal", "--password-stdin", "--shape", "fixed-size", "--width", "60", "--height",
            "40"},
           dir_ / "out", "sesame\n");
  ASSERT_GE(pngs.size(), 2u);
  const std::string id = fromUtf8Path(pngs[0]).parent_path().filename().string();

  const ProcessResult wrong =
      pxc(withArgs({"unpack", "-d", utf8(dir_ / "r"), "--password-stdin"}, pngs), "sesam\n");
  EXPECT_EQ(wrong.exitCode, 1);
  // The wrong password stops the restore before the -d folder is made.
  EXPECT_EQ(wrong.err, "pxc: error: package " + id + ": wrong password; not restored\n");
  EXPECT_FALSE(fs::exists(dir_ / "r"));

  const ProcessResult verified = pxc(withArgs({"verify", "--password-stdin"}, pngs), "sesame\n");
  EXPECT_EQ(verified.exitCode, 0) << verified.err;

  const ProcessResult listed =
      pxc(withArgs({"list", "--json", "--password-stdin"}, pngs), "sesame\n");
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  const nlohmann::json parsed = nlohmann::json::parse(listed.out);
  // The entries are everything in src plus "src/" itself.
  EXPECT_EQ(parsed["packages"][0]["entries"].size(), sizesOf(src_).size() + 1);

  const ProcessResult analyzed = pxc(withArgs({"analyze", "--json"}, pngs));
  ASSERT_EQ(analyzed.exitCode, 0) << analyzed.err;
  const nlohmann::json report = nlohmann::json::parse(analyzed.out);
  // analyze reads a sealed package without its password. It reports both the password and the
  // seal.
  EXPECT_EQ(report["packages"][0]["password"], true);
  EXPECT_EQ(report["packages"][0]["sealed"], true);
  const ProcessResult text = pxc(withArgs({"analyze"}, pngs));
  EXPECT_NE(text.out.find("- SEALED package"), std::string::npos) << text.out;

  const ProcessResult cxp = pxc({"export-cxp", pngs[0], "-d", utf8(dir_ / "keys")});
  EXPECT_EQ(cxp.exitCode, 1);
  EXPECT_EQ(cxp.err, "pxc: error: no cxp file for package " + id +
                         ": the package is sealed; its password is not stored in it, so a cxp "
                         "file would be of no use\n");
  // A sealed package gets no cxp file. The keys folder is either not made or left empty.
  EXPECT_TRUE(!fs::exists(dir_ / "keys") || fs::is_empty(dir_ / "keys"));

  // One byte changed in the middle of the last png's pixels.
  const fs::path last = fromUtf8Path(pngs.back());
  testing::DecodedPng png = testing::decodePng(utf8(last));
  ASSERT_TRUE(png.ok);
  // The byte at rowBytes in the last png's decoded stream is changed, and the png is written again
  // with valid checksums.
  png.stream[png.rowBytes] ^= 0x40;
  ASSERT_TRUE(testing::encodePng(utf8(last), png.width, png.height, png.bitDepth,
                                 png.colorType == 6, png.stream));
  const ProcessResult altered =
      pxc(withArgs({"unpack", "-d", utf8(dir_ / "r2"), "--password-stdin"}, pngs), "sesame\n");
  EXPECT_EQ(altered.exitCode, 1);
  // The restore reports the sealed package as altered and prints nothing on standard output.
  EXPECT_NE(altered.err.find("pxc: error: package " + id + ": the sealed package was altered"),
            std::string::npos)
      << altered.err;
  EXPECT_EQ(altered.out, "");
}

// ---- Hostile names -------------------------------------------------------------

// Where `text` would act on a terminal or break a line: a control
// character but the line end, DEL, a C1 control, bytes that are not UTF-8,
// an encoded surrogate, or an invisible mark that reorders text. Empty
// when nothing does.
std::string rawProblem(const std::string& text) {
  for (size_t k = 0; k < text.size();) {
    const auto b = static_cast<unsigned char>(text[k]);
    // Each message names the byte offset where the problem starts.
    const std::string at = " at byte " + std::to_string(k);
    if (b < 0x80) {
      if ((b < 0x20 && b != '\n') || b == 0x7F) return "control " + std::to_string(b) + at;
      ++k;
      continue;
    }
    // The lead byte gives the length: 0xF0 and above give four, 0xE0 three, 0xC2 two. Continuation
    // bytes and 0xC0 or 0xC1 give zero, which counts as not UTF-8.
    const int length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    if (length == 0 || k + static_cast<size_t>(length) > text.size()) return "not UTF-8" + at;
    // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    // For the bytes C3 A9 it gives 0x03, then (0x03<<6)|0x29 = 0xE9.
    char32_t c = b & (0x7F >> length);
    for (int i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[k + static_cast<size_t>(i)]);
      if ((next & 0xC0) != 0x80) return "not UTF-8" + at;
      c = (c << 6) | (next & 0x3F);
    }
    // U+0080 to U+009F are the C1 controls. Written as UTF-8 they start with C2.
    if (c >= 0x80 && c <= 0x9F) return "C1 control" + at;
    if (c >= 0xD800 && c <= 0xDFFF) return "surrogate" + at;
    // These are the zero-width and direction marks U+200B to U+200F, the line and paragraph
    // separators, the embeddings and overrides up to U+202E, and the isolates U+2066 to U+2069.
    if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
        (c >= 0x2066 && c <= 0x2069)) {
      return "invisible mark" + at;
    }
    k += static_cast<size_t>(length);
  }
  return {};
}

// A case is a name to store below "sub/" and the exact text list must show for it.
struct HostileName {
  const char* label;
  std::u16string name;
  std::string listed;  // the entry "sub/NAME" as list shows it
  bool windowsName = true;  // a name Windows can hold (no control characters)
};

std::ostream& operator<<(std::ostream& out, const HostileName& c) { return out << c.label; }

class PxcHostileNames : public Pxc, public ::testing::WithParamInterface<HostileName> {
 protected:
  // A package of one png holding "sub/NAME" (and its folder), made by hand
  // since such a name may not be possible on disk; id by `minute`.
  std::string craft(const std::u16string& entry, int minute, int entries) {
    testing::PieceHeader header;
    // With two entries the package holds the file and its folder. The verify case stores only the
    // file.
    header.entryCount = static_cast<uint16_t>(entries);
    // The minute keeps the two crafted packages apart. Minute 5 gives the id 20110414090507123
    // that the restore below expects.
    header.id = stampPackageId({2011, 4, 14, 9, minute, 7, 123});
    testing::PieceStream stream(header);
    stream.file(entry, patternBytes(300, 4));
    if (entries > 1) stream.folder(u"sub/");
    const fs::path png = dir_ / ("crafted-" + std::to_string(minute) + ".png");
    // The piece is written as a single 64x64 png holding the stream.
    EXPECT_TRUE(testing::writePiece(png.u16string(), {64, 64}, stream.bytes()));
    return utf8(png);
  }
};

TEST_P(PxcHostileNames, NothingRawReachesTheOutputAndJsonKeepsTheName) {
  const HostileName& c = GetParam();
  const std::u16string stored = u"sub/" + c.name;
  const std::string png = craft(stored, 5, 2);
#ifdef _WIN32
  // Names with control characters cannot exist on Windows. There every command refuses them with
  // exit 1 and names them quoted, with backslashes.
  if (!c.windowsName) {
    // Refused as a name no entry may have here: every read says so, quoted,
    // with this system's separator.
    std::string shown = c.listed;
    std::replace(shown.begin(), shown.end(), '/', '\\');
    for (const char* command : {"list", "verify", "unpack"}) {
      std::vector<std::string> args = {command, png};
      if (std::string(command) == "unpack") args.insert(args.end(), {"-d", utf8(dir_ / "r")});
      const ProcessResult refused = pxc(args);
      EXPECT_EQ(refused.exitCode, 1) << command;
      EXPECT_NE(refused.err.find("points outside the package folder: " + shown), std::string::npos)
          << refused.err;
      EXPECT_EQ(rawProblem(refused.out + refused.err), "") << refused.err;
    }
    return;
  }
#endif

  const ProcessResult listed = pxc({"list", png});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(rawProblem(listed.out + listed.err), "") << listed.out;
  // One line an entry, after the two header lines; the name as quoted.
  const std::vector<std::string> rows = lines(listed.out);
  // There are two header lines and then one row per entry, here the file and "sub/". The quoted
  // name ends the file's row.
  ASSERT_EQ(rows.size(), 4u) << listed.out;
  const std::string row = rows[2];
  ASSERT_GE(row.size(), c.listed.size());
  EXPECT_EQ(row.substr(row.size() - c.listed.size()), c.listed) << row;

  const ProcessResult json = pxc({"list", "--json", png});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const nlohmann::json parsed = nlohmann::json::parse(json.out);
  const nlohmann::json& entry = parsed["packages"][0]["entries"][0];
  std::u16string back;
  // If pxc adds pathUtf16, those units are the exact stored name, and "path" must be their UTF-8
  // conversion. Otherwise "path" alone must convert back to the name.
  if (entry.contains("pathUtf16")) {
    for (const auto& unit : entry["pathUtf16"]) back.push_back(static_cast<char16_t>(unit.get<int>()));
    EXPECT_EQ(entry["path"].get<std::string>(), platform::toUtf8(back));
  } else {
    back = platform::fromUtf8(entry["path"].get<std::string>());
  }
  EXPECT_EQ(back, stored);

  // Restored where a file stands in the way of its folder: the message
  // names it.
  const std::string id = "20110414090507123";
  // A file stands where the package's "sub" folder must be made, so the file entry cannot be
  // restored and its message must show the name quoted.
  writeText(dir_ / "r" / id / "sub", "in the way");
  const ProcessResult unpacked = pxc({"unpack", png, "-d", utf8(dir_ / "r")});
  EXPECT_EQ(unpacked.exitCode, 1);
  EXPECT_NE(unpacked.err.find("was not restored"), std::string::npos) << unpacked.err;
  EXPECT_EQ(rawProblem(unpacked.out + unpacked.err), "") << unpacked.err;

  // A name that leaves the package folder: verify names it as stored.
  const std::string unsafe = craft(c.name + u"/../x", 6, 1);
  // This name climbs out through "..". verify refuses it, and no raw byte reaches either stream.
  const ProcessResult verified = pxc({"verify", unsafe});
  EXPECT_EQ(verified.exitCode, 1);
  EXPECT_NE(verified.err.find("points outside the package folder"), std::string::npos)
      << verified.err;
  EXPECT_EQ(rawProblem(verified.out + verified.err), "") << verified.err;
  // The name as pxc quotes it, with this system's separator.
  EXPECT_NE(verified.err.find("x"), std::string::npos);
}

#ifdef _WIN32
// The quoted form list gives for the byte_not_utf8 name differs between Windows and POSIX.
#define NOT_UTF8_BYTE "'$'\\uDCE9''"
#else
#define NOT_UTF8_BYTE "'$'\\351''"
#endif

// Names with special characters are quoted shell-style in '...' with $'...' escapes. Only "plain"
// is shown bare. The first three cases have control characters and are marked as impossible names
// on Windows.
INSTANTIATE_TEST_SUITE_P(
    Table, PxcHostileNames,
    ::testing::Values(
        HostileName{"escape_sequences", u"evil\x1b]0;PWNED\x07\x1b[2J.txt",
                    "'sub/evil'$'\\033'']0;PWNED'$'\\a\\033''[2J.txt'", false},
        HostileName{"newline", u"two\nlines.txt", "'sub/two'$'\\n''lines.txt'", false},
        HostileName{"carriage_return_and_tab", u"a\rb\tc", "'sub/a'$'\\r''b'$'\\t''c'", false},
        HostileName{"byte_not_utf8", u"caf\xDCE9.txt", "'sub/caf" NOT_UTF8_BYTE ".txt'"},
        HostileName{"lone_high_surrogate", u"x\xD800y", "'sub/x'$'\\uD800''y'"},
        HostileName{"lone_low_surrogate", u"\xDC00z", "'sub/'$'\\uDC00''z'"},
        HostileName{"c1_control_sequence", u"\x009b" u"31mred", "'sub/'$'\\302\\233''31mred'"},
        HostileName{"direction_override", u"\x202Etxt.exe", "'sub/'$'\\u202E''txt.exe'"},
        HostileName{"quote_and_space", u"it's a file", "'sub/it'\\''s a file'"},
        HostileName{"plain", u"plain-name_1.txt", "sub/plain-name_1.txt"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- The command line's own words --------------------------------------------

struct RefusedCase {
  const char* name;
  std::vector<std::string> args;
  std::string says;  // part of the one error line
};

std::ostream& operator<<(std::ostream& out, const RefusedCase& c) { return out << c.name; }

class PxcRefusedBeforeWriting : public Pxc, public ::testing::WithParamInterface<RefusedCase> {};

// Every usage error is found before anything is written: the output folder
// is never made.
TEST_P(PxcRefusedBeforeWriting, ExitsWithTwoAndWritesNothing) {
  std::vector<std::string> args = GetParam().args;
  for (std::string& a : args) {
    if (a == "{src}") a = utf8(src_);
    if (a == "{out}") a = utf8(dir_ / "out");
  }
  const ProcessResult r = pxc(args);
  EXPECT_EQ(r.exitCode, 2) << r.err;
  ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
  EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
  // No message may mention a drive letter.
  EXPECT_EQ(r.err.find("drive letter"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

// The cases cover a recovery count beyond the limit, unusable --name and --exclude values, the
// root folder as input, and two options that exclude each other. They also cover names after "--"
// given to list, and help for an unknown command.
INSTANTIATE_TEST_SUITE_P(
    Table, PxcRefusedBeforeWriting,
    ::testing::Values(
        RefusedCase{"RecoveryBeyondTheLimit",
                    {"pack", "{src}", "-o", "{out}", "--recovery", "300"},
                    "--recovery 300: at most 254 recovery pngs fit a package of 1 pngs"},
        RefusedCase{"NameOfDots", {"pack", "{src}", "-o", "{out}", "--name", ".."}, "--name"},
        RefusedCase{"EmptyName", {"pack", "{src}", "-o", "{out}", "--name", ""}, "--name"},
        RefusedCase{"NameWithAControlCharacter",
                    {"pack", "{src}", "-o", "{out}", "--name", "a\x1b[2Jb"},
                    "control characters"},
        RefusedCase{"TheRootFolder", {"pack", "/", "-o", "{out}"}, "has no name to be stored under"},
        RefusedCase{"EmptyExcludePattern", {"pack", "{src}", "-o", "{out}", "--exclude", ""},
                    "--exclude"},
        RefusedCase{"NoClobberAndKeepNewer",
                    {"unpack", "x.png", "-o", "{out}", "--no-clobber", "--keep-newer"},
                    "exclude"},
        RefusedCase{"NamesAfterTheEndOfOptionsForList", {"list", "x.png", "--", "a"}, "unpack"},
        RefusedCase{"HelpOfNoCommand", {"help", "frobnicate"}, "not a command"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pxc, ReadsSayWhatTheyDidNotDoInTheirOwnWords) {
  writeBytes(src_ / "big.bin", patternBytes(30000, 2));
  const std::vector<std::string> pngs =
      pack({"--shape", "fixed-size", "--width", "60", "--height", "60"}, dir_ / "out");
  ASSERT_GE(pngs.size(), 2u);
  // The first png is left out, so every read finds the package incomplete. Three pngs give "2 of 3
  // pngs found".
  const std::vector<std::string> some(pngs.begin() + 1, pngs.end());
  const std::map<std::string, std::string> expected = {
      {"verify", "not checked"}, {"list", "not listed"}, {"unpack", "not restored"}};
  for (const auto& [command, words] : expected) {
    std::vector<std::string> args = {command, "-d", utf8(dir_ / "r")};
    // Only unpack takes -d. verify and list get just the pngs.
    if (command != "unpack") args = {command};
    const ProcessResult r = pxc(withArgs(args, some));
    EXPECT_EQ(r.exitCode, 1) << command;
    EXPECT_NE(r.err.find("incomplete (" + std::to_string(some.size()) + " of " +
                         std::to_string(pngs.size()) + " pngs found); " + words),
              std::string::npos)
        << r.err;
    if (command != "unpack") {
      // Commands that restore nothing must not use the word "restored".
      EXPECT_EQ(r.err.find("restored"), std::string::npos) << r.err;
    }
  }
}

TEST_F(Pxc, SealedDamageNamesTheFileWithThisSystemsSeparator) {
  // Over a run of sealed chunks (1 MiB): files in the runs before the damage
  // are restored.
  writeBytes(src_ / "sub" / "big.bin", patternBytes(3u << 20, 9));
  const std::vector<std::string> pngs =
      pack({"--seal", "--password-stdin", "--no-checks"}, dir_ / "out", "sesame\n");
  ASSERT_EQ(pngs.size(), 1u);
  testing::DecodedPng png = testing::decodePng(pngs[0]);
  ASSERT_TRUE(png.ok);
  // Near the end of what the package holds: files before it are restored.
  size_t last = png.stream.size();
  while (last > 0 && png.stream[last - 1] == 0) --last;
  // The trailing zero bytes are skipped, and a byte 100 before the last nonzero one is changed, so
  // the damage lands near the end of what the package holds.
  png.stream[last - 100] ^= 0x40;
  ASSERT_TRUE(testing::encodePng(pngs[0], png.width, png.height, png.bitDepth,
                                 png.colorType == 6, png.stream));
  // The separator this system does not use. No path in the messages may contain it.
  const char other = platform::kNativeSeparator == u'/' ? '\\' : '/';
  const ProcessResult r = pxc({"verify", "--password-stdin", pngs[0]}, "sesame\n");
  EXPECT_EQ(r.exitCode, 1);
  ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
  EXPECT_NE(r.err.find("the sealed package was altered"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(other), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("restored"), std::string::npos) << r.err;
  // A restore names the file it stopped at, as this system writes paths.
  const ProcessResult u =
      pxc({"unpack", "--password-stdin", "-d", utf8(dir_ / "r"), pngs[0]}, "sesame\n");
  EXPECT_EQ(u.exitCode, 1);
  ASSERT_EQ(lines(u.err).size(), 1u) << u.err;
  EXPECT_NE(u.err.find(" and those after it were not"), std::string::npos) << u.err;
  // The search starts at the first ": " and covers the rest of the line.
  EXPECT_EQ(u.err.substr(u.err.find(": ")).find(other), std::string::npos) << u.err;
}

// ---- Options users reach for ------------------------------------------------

TEST_F(Pxc, HelpCommandShowsTheSameHelpAsTheOption) {
  const ProcessResult help = pxc({"help"});
  EXPECT_EQ(help.exitCode, 0);
  // "help" with and without a command prints the same text as --help. --version after a command
  // prints the same version line.
  EXPECT_EQ(help.out, pxc({"--help"}).out);
  const ProcessResult unpack = pxc({"help", "unpack"});
  EXPECT_EQ(unpack.exitCode, 0);
  EXPECT_EQ(unpack.out, pxc({"unpack", "--help"}).out);
  EXPECT_NE(unpack.out.find("--no-clobber"), std::string::npos);
  const ProcessResult version = pxc({"pack", "--version"});
  EXPECT_EQ(version.exitCode, 0) << version.err;
  EXPECT_EQ(version.out, pxc({"--version"}).out);
}

TEST_F(Pxc, ExcludeLeavesOutWhatMatchesAndEverythingBelowIt) {
  writeText(src_ / "sub" / "deeper" / "keep.bin", "kept");
  writeText(src_ / "notes.tmp", "scratch");
  // The exclusions are a name pattern, a path pattern from the stored top, and a folder pattern
  // with a trailing "/". Each one also drops everything below what it matches.
  const ProcessResult packed =
      pxc({"pack", utf8(src_), "-o", utf8(dir_ / "out"), "--exclude", "*.tmp", "--exclude",
           "src/sub/deeper", "--exclude", "nothing here/"});
  ASSERT_EQ(packed.exitCode, 0) << packed.err;
  EXPECT_EQ(packed.err, "");
  const ProcessResult listed = pxc(withArgs({"list", "--json"}, pngsOf(packed.out)));
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  std::vector<std::string> names;
  const nlohmann::json parsed = nlohmann::json::parse(listed.out);
  for (const auto& entry : parsed["packages"][0]["entries"]) {
    names.push_back(entry["path"].get<std::string>());
  }
  std::sort(names.begin(), names.end());
  // deeper with its files, notes.tmp and the empty "nothing here" folder are gone. The rest stays
  // in sorted order.
  EXPECT_EQ(names, (std::vector<std::string>{"src/", "src/Gr\u00FC\u00DFe \u6587\u5B57.txt",
                                             "src/a.txt", "src/sub/", "src/sub/b.bin",
                                             "src/sub/empty"}));
}

// A case gives the unpack options after the pngs, the files expected under the package folder, and
// an optional error.
struct IncludeCase {
  const char* label;
  std::vector<std::string> args;      // after the pngs
  std::vector<std::string> restored;  // files below the package folder, sorted
  std::string error;                  // part of the one error line; empty: none
};

std::ostream& operator<<(std::ostream& out, const IncludeCase& c) { return out << c.label; }

class PxcInclude : public Pxc, public ::testing::WithParamInterface<IncludeCase> {};

TEST_P(PxcInclude, RestoresOnlyWhatWasAskedFor) {
  const IncludeCase& c = GetParam();
  const std::vector<std::string> pngs = pack({}, dir_ / "out");
  const ProcessResult r = pxc(withArgs(withArgs({"unpack", "-o", utf8(dir_ / "r")}, pngs), c.args));
  EXPECT_EQ(r.exitCode, c.error.empty() ? 0 : 1) << r.err;
  if (!c.error.empty()) {
    ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  const fs::path folder = dir_ / "r" / fromUtf8Path(pngs[0]).parent_path().filename();
  std::vector<std::string> files;
  std::error_code ec;  // nothing restored: not even the package folder
  // With the error_code form, a package folder that was never made yields an empty list instead of
  // throwing.
  for (const auto& item : fs::recursive_directory_iterator(folder, ec)) {
    if (item.is_regular_file()) files.push_back(item.path().lexically_relative(folder).generic_string());
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, c.restored);
}

// Patterns match names or paths, and a matching folder brings its contents. Names after "--" pick
// entries. A name that is not in the package, or a pattern that matches nothing, is an error with
// exit 1, while the rest is still restored.
INSTANTIATE_TEST_SUITE_P(
    Table, PxcInclude,
    ::testing::Values(
        IncludeCase{"pattern_on_names", {"--include", "*.txt"},
                    {"src/Gr\u00FC\u00DFe \u6587\u5B57.txt", "src/a.txt", "src/sub/deeper/c.txt"},
                    ""},
        IncludeCase{"folder_pattern_takes_its_contents", {"--include", "deep*"},
                    {"src/sub/deeper/c.txt"}, ""},
        IncludeCase{"path_pattern", {"--include", "src/sub/*.bin"}, {"src/sub/b.bin"}, ""},
        IncludeCase{"names_after_the_end_of_options", {"--", "src/a.txt", "src/sub/deeper"},
                    {"src/a.txt", "src/sub/deeper/c.txt"}, ""},
        IncludeCase{"pattern_and_name", {"--include", "empty", "--", "src/a.txt"},
                    {"src/a.txt", "src/sub/empty"}, ""},
        IncludeCase{"a_name_not_in_the_package", {"--", "src/a.txt", "src/missing"},
                    {"src/a.txt"}, "src/missing: no such entry in the package"},
        IncludeCase{"a_pattern_that_matches_nothing", {"--include", "*.png"}, {},
                    "--include '*.png' matches no entry"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Pxc, NoClobberAndKeepNewerKeepFilesThatAreThere) {
  const std::vector<std::string> pngs = pack({}, dir_ / "out");
  const std::string id = fromUtf8Path(pngs[0]).parent_path().filename().string();
  const fs::path restored = dir_ / "r" / id / "src";
  // The argument counts seconds since 1601. Multiplying by 10000000 gives the 100 ns ticks
  // platform::FileTimes holds.
  const auto setWritten = [](const fs::path& p, int64_t secondsFrom1601) {
    platform::FileTimes times;
    ASSERT_TRUE(platform::getTimes(p.u16string(), times));
    times.lastWrite = static_cast<uint64_t>(secondsFrom1601) * 10000000u;
    ASSERT_TRUE(platform::setTimes(p.u16string(), times));
  };
  for (const char* option : {"--no-clobber", "--keep-newer"}) {
    SCOPED_TRACE(option);
    // Each option starts from an empty -d folder holding only the two edited files.
    fs::remove_all(dir_ / "r");
    writeText(restored / "a.txt", "edited, newer");
    writeText(restored / "sub" / "b.bin", "edited, older");
    setWritten(restored / "a.txt", 20000000000LL);  // far after the pack
    setWritten(restored / "sub" / "b.bin", 11000000000LL);  // long before it
    const ProcessResult r = pxc(withArgs({"unpack", option, "-d", utf8(dir_ / "r")}, pngs));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readBytes(restored / "a.txt"), bytesOf("edited, newer"));
    EXPECT_NE(r.err.find(utf8(restored / "a.txt") + " was kept"), std::string::npos) << r.err;
    // --no-clobber keeps both edited files. --keep-newer replaces only the file older than the
    // package's copy.
    if (std::string(option) == "--no-clobber") {
      EXPECT_EQ(readBytes(restored / "sub" / "b.bin"), bytesOf("edited, older"));
    } else {
      EXPECT_EQ(readBytes(restored / "sub" / "b.bin"), patternBytes(5000));
    }
    // Files that were not already there are restored under either option.
    EXPECT_EQ(readBytes(restored / "sub" / "deeper" / "c.txt"), bytesOf(std::string(100, 'c')));
  }
}

TEST_F(Pxc, ListWithAWrongPasswordPrintsNothingOnStandardOutput) {
  const std::vector<std::string> pngs = pack({"--password-stdin"}, dir_ / "out", "right\n");
  for (const bool json : {false, true}) {
    std::vector<std::string> args = {"list", "--password-stdin"};
    if (json) args.push_back("--json");
    const ProcessResult r = pxc(withArgs(args, pngs), "wrong\n");
    EXPECT_EQ(r.exitCode, 1);
    if (json) {
      // The JSON form still parses, with zero entries. The text form prints nothing.
      EXPECT_EQ(nlohmann::json::parse(r.out)["packages"][0]["entries"].size(), 0u);
    } else {
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST_F(Pxc, ACxpFileIsNeverReplacedAndOnlyItsOwnerReadsIt) {
  const std::vector<std::string> pngs = pack({"--password-stdin"}, dir_ / "out", "sesame\n");
  const ProcessResult first = pxc({"export-cxp", pngs[0], "-d", utf8(dir_ / "keys")});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  const fs::path cxp = fromUtf8Path(lines(first.out).at(0));
#ifndef _WIN32
  // Only the owner may read or write the cxp file.
  EXPECT_EQ(fs::status(cxp).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
#endif
  // The cxp file is replaced with the user's own text. A second export must fail with exit 1 and
  // leave that text in place.
  writeText(cxp, "the user's own file");
  const ProcessResult second = pxc({"export-cxp", pngs[0], "-d", utf8(dir_ / "keys")});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_NE(second.err.find("cannot write " + utf8(cxp)), std::string::npos) << second.err;
  EXPECT_EQ(readBytes(cxp), bytesOf("the user's own file"));
}

#ifndef _WIN32
// ---- POSIX: vanishing inputs, killed restores, holes, a terminal ---------------

// Runs pxc with standard error on a terminal; what the terminal showed.
std::string onTerminal(const std::vector<std::string>& args, const fs::path& folder) {
  // A pseudo-terminal pair. The child's standard error goes to the terminal side, and everything
  // it shows is read back from this side.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "no terminal";
  const std::string terminal = ptsname(master);
  std::vector<std::string> all = {PXC_PROGRAM};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // A new session with no controlling terminal. The terminal opened next becomes the session's
    // terminal.
    setsid();
    const int slave = open(terminal.c_str(), O_RDWR);
    const int null = open("/dev/null", O_RDWR);
    if (slave < 0 || null < 0 || chdir(folder.c_str()) != 0) _exit(127);
    // Standard input and output go to /dev/null, and only standard error sees the terminal.
    dup2(null, 0);
    dup2(null, 1);
    dup2(slave, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::string shown;
  char buffer[4096];
  for (;;) {
    // Reads until the terminal side closes. That ends with EIO or end of file, while EINTR just
    // retries.
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n > 0) {
      shown.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child's side is closed
    }
  }
  int status = 0;
  // The child is reaped before the terminal is closed.
  waitpid(pid, &status, 0);
  close(master);
  return shown;
}

TEST_F(Pxc, TheCollectionCounterEndsAtTheNumberOfEntries) {
  const std::string shown = onTerminal({"pack", utf8(src_), "-o", utf8(dir_ / "out")}, scratch_);
  const std::string counter = " files & folders collected";
  const size_t last = shown.rfind(counter);
  ASSERT_NE(last, std::string::npos) << shown;
  // Walks back over the digits just before the last counter line, so the final count is compared
  // whole.
  size_t begin = last;
  while (begin > 0 && std::isdigit(static_cast<unsigned char>(shown[begin - 1]))) --begin;
  // src, a.txt, sub, b.bin, deeper, c.txt, empty, the non-ASCII file and
  // "nothing here".
  EXPECT_EQ(shown.substr(begin, last - begin), "9") << shown;
}

TEST_F(Pxc, AFileThatVanishesWhilePackingIsLeftOutAndTheRestPacked) {
  // Two inputs, in that order: the big one is being written, slowly, when
  // the second goes; above the read-ahead's size, the second is opened
  // only when its turn comes.
  const fs::path big = dir_ / "big.bin";
  const fs::path victim = dir_ / "victim.bin";
  writeBytes(big, patternBytes(24u << 20, 3));
  writeBytes(victim, patternBytes(300000, 4));
  const testing::RunningProcess running = testing::startProcess(
      PXC_PROGRAM,
      {"pack", utf8(big), utf8(victim), "-o", utf8(dir_ / "out"), "--memory-level", "1", "--bits",
       "8", "--no-alpha", "--compression", "standard"},
      scratch_);
  // The big file is being written when the second input is deleted. That second input is opened
  // only later.
  ASSERT_TRUE(waitFor([&] { return holdsPartFile(dir_ / "out"); }));
  fs::remove(victim);
  const ProcessResult r = testing::waitProcess(running);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
  // The vanished input is the one error, exit 1. The message quotes the system's not-found text.
  EXPECT_EQ(r.err, "pxc: error: " + utf8(victim) +
                       ": left out: it could no longer be opened when it was packed (" +
                       platform::toUtf8(platform::errorText(kNotFoundError)) + ")\n");
  const ProcessResult restored = pxc(withArgs({"unpack", "-d", utf8(dir_ / "r")}, pngsOf(r.out)));
  ASSERT_EQ(restored.exitCode, 0) << restored.err;
  const fs::path folder = fromUtf8Path(lines(restored.out).at(0));
  EXPECT_EQ(readBytes(folder / "big.bin"), patternBytes(24u << 20, 3));
  EXPECT_FALSE(fs::exists(folder / "victim.bin"));
}

TEST_F(Pxc, AKilledUnpackLeavesTemporariesTheNextOneRemoves) {
  writeBytes(src_ / "big.bin", patternBytes(24u << 20, 3));
  const ProcessResult packed =
      pxc({"pack", utf8(src_), "-o", utf8(dir_ / "out"), "--compression", "standard"});
  ASSERT_EQ(packed.exitCode, 0) << packed.err;
  const std::vector<std::string> pngs = pngsOf(packed.out);
  const std::string id = fromUtf8Path(pngs[0]).parent_path().filename().string();
  const testing::RunningProcess running = testing::startProcess(
      PXC_PROGRAM, withArgs({"unpack", "--memory-level", "1", "-d", utf8(dir_ / "r")}, pngs),
      scratch_);
  ASSERT_TRUE(waitFor([&] { return holdsPartFile(dir_ / "r"); }));
  // SIGKILL cannot be caught, so the temporary file stays.
  kill(running.pid, SIGKILL);
  testing::waitProcess(running);
  std::vector<fs::path> left;
  for (const auto& item : fs::recursive_directory_iterator(dir_ / "r")) {
    if (item.path().extension() == ".part") left.push_back(item.path());
  }
  ASSERT_EQ(left.size(), 1u);
  // The temporary name starts with ".pixcrate-", then the package id and the killed process's id.
  EXPECT_EQ(left[0].filename().string().rfind(".pixcrate-" + id + "-" + std::to_string(running.pid) + "-", 0), 0u)
      << left[0];

  // Files that are not that restore's own stay whatever their names.
  const fs::path folder = left[0].parent_path();
  const std::vector<std::string> others = {
      ".pixcrate-1.part",                                            // no package, no process
      ".pixcrate-20110414090507123-" + std::to_string(running.pid) + "-1.part",  // another package
      ".pixcrate-" + id + "-" + std::to_string(getpid()) + "-1.part",  // a process that runs
      ".pixcrate-" + id + "-" + std::to_string(running.pid) + "-1.partial",
      "notes.part"};
  for (const std::string& name : others) writeText(folder / name, "someone's");
  // A folder and a link with names that match the pattern must both stay.
  fs::create_directory(folder / (".pixcrate-" + id + "-" + std::to_string(running.pid) + "-7.part"));
  fs::create_symlink(dir_ / "out", folder / (".pixcrate-" + id + "-" + std::to_string(running.pid) + "-8.part"));

  const ProcessResult again = pxc(withArgs({"unpack", "-d", utf8(dir_ / "r")}, pngs));
  ASSERT_EQ(again.exitCode, 0) << again.err;
  // The next unpack of the same package removes only the killed run's file and reports one file
  // removed.
  EXPECT_EQ(lines(again.err), std::vector<std::string>{
                                  "pxc: note: removed 1 temporary file left in " + utf8(folder) +
                                  " by an earlier unpack of the same package that was stopped"});
  EXPECT_FALSE(fs::exists(left[0]));
  for (const std::string& name : others) EXPECT_EQ(readBytes(folder / name), bytesOf("someone's")) << name;
  EXPECT_TRUE(fs::is_directory(folder / (".pixcrate-" + id + "-" + std::to_string(running.pid) + "-7.part")));
  EXPECT_TRUE(fs::is_symlink(folder / (".pixcrate-" + id + "-" + std::to_string(running.pid) + "-8.part")));
  EXPECT_EQ(readBytes(dir_ / "r" / id / "src" / "big.bin"), patternBytes(24u << 20, 3));
}

TEST_F(Pxc, RunsOfZerosRestoreAsHoles) {
  const fs::path sparse = src_ / "sparse.bin";
  {
    std::vector<uint8_t> head = patternBytes(10000, 6);
    writeBytes(sparse, head);
  }
  // 16 MiB of zeros, then a tail: a hole in the source too, where the file
  // system keeps them.
  ASSERT_EQ(truncate(sparse.c_str(), 16 << 20), 0);
  {
    // "tail" is appended after the zeros, so the file ends 4 bytes past 16 MiB.
    const int fd = open(sparse.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "tail", 4), 4);
    close(fd);
  }
  struct stat source{};
  ASSERT_EQ(stat(sparse.c_str(), &source), 0);
  // st_blocks counts 512-byte units. Over 1 MiB allocated means the zeros were written out, and
  // then there is nothing to compare.
  if (static_cast<int64_t>(source.st_blocks) * 512 > (1 << 20)) {
    GTEST_SKIP() << "this file system keeps no holes";
  }
  const std::vector<std::string> pngs = pack({}, dir_ / "out");
  const ProcessResult r = pxc(withArgs({"unpack", "-d", utf8(dir_ / "r")}, pngs));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const fs::path back = fromUtf8Path(lines(r.out).at(0)) / "src" / "sparse.bin";
  struct stat restored{};
  ASSERT_EQ(stat(back.c_str(), &restored), 0);
  EXPECT_EQ(restored.st_size, source.st_size);
  // The restored file has the same size but also under 1 MiB allocated, so its zeros were left as
  // a hole and not written.
  EXPECT_LT(static_cast<int64_t>(restored.st_blocks) * 512, 1 << 20);
  EXPECT_EQ(readBytes(back), readBytes(sparse));
  EXPECT_EQ(treeOf(fromUtf8Path(lines(r.out).at(0)) / "src"), treeOf(src_));
}
#endif

}  // namespace
}  // namespace pixcrate
