// Drops on the main window in process, as a user makes them: a folder tree
// packed in file -> png, its pngs restored in png -> file, the analysis in
// png analysis, with every dialog answered from a helper thread; the
// refusals, the cancels and the failures as the user meets them.
#include <windows.h>
#include <shellapi.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <filesystem>
#include <map>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "desktop_process.h"
#include "dialog_script.h"
#include "engine/package/package_scanner.h"
#include "engine/png/png_read.h"
#include "engine/png/png_write.h"
#include "engine/sealed/sealed_format.h"
#include "engine/temp_dir.h"
#include "jobs/job_test_util.h"
#include "jobs/pack_job.h"
#include "jobs/recovery_job.h"
#include "resource.h"
#include "shell/app.h"
#include "shell/job_dialogs.h"

namespace pixcrate::shell {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The titles each DialogStep waits for, and the exact Error box text of a wrong password;
// kWrongPassword is compared whole with EXPECT_EQ, so any change to the program's wording of these
// dialogs breaks the tests that use them.
constexpr wchar_t kSetPassword[] = L"Please set password (optional)";
constexpr wchar_t kPngName[] = L"Enter png name (optional)";
constexpr wchar_t kPrompt[] = L"This package needs password.";
constexpr wchar_t kError[] = L"Error";
constexpr wchar_t kOptions[] = L"Options (file to png)";
constexpr wchar_t kWrongPassword[] = L"Wrong password.\nThis process is canceled.";

// The generator is seeded by the caller, so one seed gives the same bytes on every run. Each
// 32-bit draw is cut to its low byte. The tests give each file its own seed so that no two files
// in a tree have the same contents.
std::vector<uint8_t> randomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// FILE_WRITE_ATTRIBUTES is the access SetFileTime needs. FILE_FLAG_BACKUP_SEMANTICS also lets
// CreateFileW open a folder. A failed ASSERT here returns only from this void helper, but it still
// marks the test as failed.
void setWriteTime(const fs::path& path, uint64_t filetime) {
  HANDLE h = CreateFileW(path.wstring().c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  // The 64-bit count is split into its two halves: the cast keeps the low 32 bits and the shift
  // gives the high ones. The null creation and access times leave those two times unchanged.
  FILETIME t{static_cast<DWORD>(filetime), static_cast<DWORD>(filetime >> 32)};
  SetFileTime(h, nullptr, nullptr, &t);
  CloseHandle(h);
}

// A small tree with what a package must keep: nested and empty folders,
// empty, small and larger files, a Japanese name, a read-only and a hidden
// file, and fixed times.
void makeTree(const fs::path& root) {
  // The files are written first; the times and then the attributes are set once the whole tree
  // exists.
  testing::writeBytes(root / "a.txt", {'h', 'e', 'l', 'l', 'o'});
  testing::writeBytes(root / "empty.bin", {});
  testing::writeBytes(root / "sub" / "data.bin", randomBytes(70000, 1));
  testing::writeBytes(root / "sub" / "deeper" / L"写真.jpg", randomBytes(3000, 2));
  testing::writeBytes(root / "read only.txt", {'r'});
  testing::writeBytes(root / "hidden.txt", {'h'});
  fs::create_directories(root / "empty folder");
  // The times count in 100-nanosecond units. The pre-increment adds 10,000,000, one second, before
  // each use, so the first regular file gets 131000000010000000 and each file after it is one
  // second later, in the iterator's order.
  uint64_t time = 131000000000000000ull;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) setWriteTime(entry.path(), time += 10000000);
  }
  // SetFileAttributesW replaces the whole attribute set, so each of these two files ends with only
  // the one flag given here.
  SetFileAttributesW((root / "read only.txt").wstring().c_str(), FILE_ATTRIBUTE_READONLY);
  SetFileAttributesW((root / "hidden.txt").wstring().c_str(), FILE_ATTRIBUTE_HIDDEN);
}

// One entry of a tree as treeOf compares it. The defaulted == compares bytes, writeTime and
// attributes member by member, so two trees are equal only if every entry matches in all three.
// Folders keep empty bytes and a zero time, so for a folder only its presence and attributes
// count.
struct Item {
  std::vector<uint8_t> bytes;
  uint64_t writeTime = 0;
  DWORD attributes = 0;
  bool operator==(const Item&) const = default;
};

// Every file and folder below `root` by its relative path.
std::map<std::wstring, Item> treeOf(const fs::path& root) {
  // Keying by relative path makes two trees comparable even when their roots differ, as an
  // original and its restore do. The std::map also makes the comparison independent of the order
  // in which the iterator meets entries.
  std::map<std::wstring, Item> items;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    GetFileAttributesExW(entry.path().wstring().c_str(), GetFileExInfoStandard, &data);
    Item item;
    // Only these three bits take part in the comparison; any other attribute a file carries is
    // masked away.
    item.attributes = data.dwFileAttributes &
                      (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY);
    if (entry.is_regular_file()) {
      item.bytes = testing::readBytes(entry.path());
      // The write time is put back together as one 64-bit count, the form setWriteTime takes, so a
      // restore must keep the time exactly.
      item.writeTime = (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                       data.ftLastWriteTime.dwLowDateTime;
    }
    // A key looks like L"sub\\deeper\\写真.jpg"; the folders themselves get keys too, such as
    // L"empty folder".
    items[fs::relative(entry.path(), root).wstring()] = item;
  }
  return items;
}

// The extension is compared with its dot, as in L".png". A kept-aside file such as "x.png.damaged"
// has the extension ".damaged" and so is never listed.
std::vector<fs::path> filesIn(const fs::path& folder, const std::wstring& extension) {
  std::vector<fs::path> found;
  // A missing folder gives an empty list instead of an exception, so a caller's ASSERT on the size
  // reports the failure.
  if (!fs::exists(folder)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().extension() == extension) found.push_back(entry.path());
  }
  // Sorting by full path gives a fixed order that the tests index into: pngs[1] is the second png
  // by name, and pieces[1] is the middle one of three.
  std::sort(found.begin(), found.end());
  return found;
}

// Names of the temporary files a pack or restore writes before its final rename.
std::vector<fs::path> unfinishedFiles(const fs::path& folder) {
  // No exists check here: recursive_directory_iterator throws if the folder is missing, so callers
  // pass the work folder, which always exists. Every cancel and failure test expects this list to
  // be empty afterwards.
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().extension() == L".part") found.push_back(entry.path());
  }
  return found;
}

// Where a package restored from the pngs in `package` lands: its own
// folder, named by the package id, beside the pngs.
fs::path restoredFolder(const fs::path& package) {
  // Returns the first subfolder the iterator meets. That is only meaningful while the package
  // folder holds at most one subfolder, the restore's own.
  for (const auto& entry : fs::directory_iterator(package)) {
    if (entry.is_directory()) return entry.path();
  }
  // This path never exists, so checks such as EXPECT_FALSE(fs::exists(...)) pass when nothing was
  // restored.
  return package / "(nothing restored)";
}

// Each test gets its own main window in this process. Results are checked right after drop
// returns, so the tests rely on the window running its dialogs and its job within the WM_DROPFILES
// handling.
class DropTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // English, compact, file -> png, level 4, square, alpha, 16 bit.
    testing::writeOptions(dir_.path(), u"P/C/E/4/S/1/1/0/640/480/");
    app_.loadSettings();
    // SW_SHOWNOACTIVATE shows the window without taking the focus from whatever has it.
    ASSERT_NE(createMainWindow(app_, SW_SHOWNOACTIVATE), nullptr);
  }

  // makeDrop builds the drop handle from the wide paths, and SendMessageW delivers it the way the
  // system delivers a drop, waiting until the window has handled it.
  void drop(const std::vector<fs::path>& paths) {
    std::vector<std::wstring> texts;
    for (const auto& p : paths) texts.push_back(p.wstring());
    SendMessageW(app_.window, WM_DROPFILES, reinterpret_cast<WPARAM>(makeDrop(texts)), 0);
  }
  // The mode is set in app_.settings directly, without going through the window's own controls.
  void setMode(Mode mode) {
    app_.settings.mode = mode;
  }

  // Packs `paths` with the given password and png name, answering both
  // dialogs; returns the package folder the pack made beside them.
  fs::path pack(const std::vector<fs::path>& paths, const std::wstring& password,
                const std::wstring& pngName) {
    // The parent comes from the first path only; all the paths are expected to share it.
    setMode(Mode::FileToPng);
    const fs::path parent = paths.front().parent_path();
    // The parent's entries are listed before the drop, so the one entry that is new afterwards is
    // taken as the package folder. If several appear, the last one the iterator meets wins; if
    // none appears, the result is empty, which callers assert against.
    std::set<fs::path> before;
    for (const auto& e : fs::directory_iterator(parent)) before.insert(e.path());
    // The dialogs are scripted in the order the program shows them: password first, then png name.
    DialogScript script({answer(kSetPassword, IDC_PASSWORD, password),
                         answer(kPngName, IDC_PNG_NAME, pngName)});
    drop(paths);
    // EXPECT rather than ASSERT, because gtest's ASSERT can only be used in functions that return
    // void.
    EXPECT_EQ(script.missing(), L"");
    fs::path made;
    for (const auto& e : fs::directory_iterator(parent)) {
      if (!before.count(e.path())) made = e.path();
    }
    return made;
  }

};

// Three cases: no password and no name at level 4 with 640 pixels; a non-ASCII password and a name
// at level 0 with 64 pixels; a one-letter password at level 8 with 100 pixels. Each is packed,
// restored, and compared entry by entry.
TEST_F(DropTest, PackedTreeComesBackIdenticalWithAndWithoutPasswordAndName) {
  const struct {
    const wchar_t* password;
    const wchar_t* pngName;
    int memoryLevel;
    int width;  // small pngs make several pieces
  } cases[] = {
      {L"", L"", 4, 640},
      {L"秘密 pass", L"holiday", 0, 64},
      {L"x", L"", 8, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::widen("level " + std::to_string(c.memoryLevel)));
    // A fresh TempDir for each case, so pack's before-and-after listing sees only this case's new
    // package folder.
    TempDir work;
    const fs::path tree = work / "tree";
    makeTree(tree);
    app_.settings.memoryLevel = c.memoryLevel;
    app_.settings.shapeMode = Shape::FixedWidth;
    app_.settings.width = c.width;
    const fs::path package = pack({tree}, c.password, c.pngName);
    ASSERT_FALSE(package.empty()) << "no package folder was made";
    const std::vector<fs::path> pngs = filesIn(package, L".png");
    ASSERT_FALSE(pngs.empty());
    // With a png name given, the first png's file name must begin with it, as in "holiday…".
    if (*c.pngName != L'\0') {
      EXPECT_EQ(pngs.front().filename().wstring().rfind(c.pngName, 0), 0u) << pngs.front();
    }

    setMode(Mode::PngToFile);
    std::vector<DialogStep> steps;
    // Only a package with a password brings the prompt, so a restore without a password runs with
    // an empty script.
    if (*c.password != L'\0') steps.push_back(answer(kPrompt, IDC_PASSWORD, c.password));
    DialogScript script(std::move(steps));
    drop(pngs);
    EXPECT_EQ(script.missing(), L"");
    // The restore keeps the dropped folder's own name, "tree", inside the restore folder.
    EXPECT_EQ(treeOf(restoredFolder(package) / "tree"), treeOf(tree));
    EXPECT_TRUE(unfinishedFiles(work.path()).empty());
  }
}

// Packs one tree with the password "right" in SetUp and shares it with each test, then switches to
// restoring. work_ is a member, so it exists before SetUp runs.
class PasswordDropTest : public DropTest {
 protected:
  void SetUp() override {
    DropTest::SetUp();
    makeTree(work_ / "tree");
    package_ = pack({work_ / "tree"}, L"right", L"");
    pngs_ = filesIn(package_, L".png");
    ASSERT_FALSE(pngs_.empty());
    setMode(Mode::PngToFile);
  }
  TempDir work_;
  fs::path package_;
  std::vector<fs::path> pngs_;
};

TEST_F(PasswordDropTest, WrongPasswordAndCancelRestoreNothing) {
  // Both typing a wrong password with OK and pressing Cancel are expected to end with the same
  // wrong-password Error box and no restore.
  for (int button : {IDOK, IDCANCEL}) {
    std::wstring box;
    DialogScript script({answer(kPrompt, IDC_PASSWORD, L"wrong", button), readBox(kError, box)});
    drop(pngs_);
    EXPECT_EQ(script.missing(), L"");
    EXPECT_EQ(box, kWrongPassword);
    // No subfolder appeared in the package folder, so restoredFolder returns its fallback path,
    // which does not exist.
    EXPECT_FALSE(fs::exists(restoredFolder(package_)));
  }
}

// The file holds a byte-order mark, the right password, CRLF and a second line. The restore
// succeeds only if exactly "right" is read from it, without the mark, the line end or the second
// line.
TEST_F(PasswordDropTest, PasswordReadFromAUtf16TextFileWithMarkAndCrLf) {
  const fs::path file = work_ / "pw.txt";
  testing::writeBytes(file, testing::utf16le(u"\uFEFFright\r\nsecond line\r\n"));
  // Replaces the open-file dialog, so no system dialog appears. The wide text is reinterpreted as
  // char16_t, both being 16-bit on Windows, and copied into the returned string before the
  // temporary from wstring() ends.
  app_.chooseTextFile = [&file](HWND, const std::u16string&, const std::u16string&) {
    return std::optional<std::u16string>(reinterpret_cast<const char16_t*>(file.wstring().c_str()));
  };
  DialogScript script({pressIn(kPrompt, IDC_READ_TEXT_FILE)});
  drop(pngs_);
  EXPECT_EQ(script.missing(), L"");
  EXPECT_EQ(treeOf(restoredFolder(package_) / "tree"), treeOf(work_ / "tree"));
}

// Three packages, two of them with passwords, plus one file that is not a package. The report must
// count exactly 3, and the export must write one cxp file for each of the 2 password packages.
TEST_F(DropTest, AnalysisShowsTheReportAndExportsOneCxpPerPasswordPackage) {
  TempDir work;
  testing::writeBytes(work / "one" / "a.txt", {'1'});
  testing::writeBytes(work / "two" / "b.txt", {'2'});
  testing::writeBytes(work / "three" / "c.txt", {'3'});
  const fs::path p1 = pack({work / "one"}, L"first", L"");
  const fs::path p2 = pack({work / "two"}, L"", L"");
  const fs::path p3 = pack({work / "three"}, L"third", L"");
  std::vector<fs::path> pngs;
  for (const auto& p : {p1, p2, p3}) {
    for (const auto& png : filesIn(p, L".png")) pngs.push_back(png);
  }
  testing::writeBytes(work / "not a package.txt", {'x'});
  pngs.push_back(work / "not a package.txt");

  const fs::path keys = work / "keys";
  fs::create_directories(keys);
  // The folder chooser is replaced so that the export writes into keys without showing a dialog.
  app_.chooseFolder = [&keys](HWND, const std::u16string&) {
    return std::optional<std::u16string>(reinterpret_cast<const char16_t*>(keys.wstring().c_str()));
  };
  setMode(Mode::PngAnalysis);
  std::wstring report;
  // SendMessageW returns only after the export command has been handled, so the cxp files exist
  // before OK closes the Result dialog.
  DialogScript script({{L"Result", [&report](HWND d) {
                          report = windowTextOf(GetDlgItem(d, IDC_REPORT));
                          SendMessageW(d, WM_COMMAND, IDC_EXPORT_CXP, 0);
                          press(d, IDOK);
                        }}});
  drop(pngs);
  EXPECT_EQ(script.missing(), L"");
  EXPECT_EQ(report.rfind(L"Number of packages:3\r\n", 0), 0u) << report;
  EXPECT_NE(report.find(L"- password:YES"), std::wstring::npos);
  EXPECT_NE(report.find(L"- password:no"), std::wstring::npos);
  EXPECT_NE(report.find(L"Files not listed above are not in pxc-png format.\r\n"), std::wstring::npos);
  EXPECT_EQ(filesIn(keys, L".cxp").size(), 2u);
}

TEST_F(DropTest, PlanningRefusalShowsItsMessageThenTheOptions) {
  TempDir work;
  // 6 << 20 is 6,291,456 bytes. Even at 8 bytes a pixel, an 8×8 png carries at most 512 bytes of
  // pixel data, so this file would need at least 12,288 pngs, which is over the 9999 limit the
  // second case expects.
  testing::writeBytes(work / "big.bin", randomBytes(6 << 20, 3));
  // 256 folders of 255 empty files in one folder: 65537 entries, two too
  // many. Small folders, as making a file looks through its whole folder.
  const fs::path many = work / "many";
  for (int folder = 0; folder < 256; ++folder) {
    const fs::path sub = many / std::to_wstring(folder);
    fs::create_directories(sub);
    for (int i = 0; i < 255; ++i) {
      // CREATE_NEW makes each file empty, and the handle is closed at once; the contents are never
      // needed, only the count of entries.
      CloseHandle(CreateFileW((sub / std::to_wstring(i)).wstring().c_str(), GENERIC_WRITE, 0,
                              nullptr, CREATE_NEW, 0, nullptr));
    }
  }
  const struct {
    const char* name;
    fs::path dropped;
    Shape shape;
    int width, height;
    const wchar_t* message;
  } cases[] = {
      {"png too small", work / "big.bin", Shape::FixedSize, 1, 1,
       L"Png size is too small to hold info & files.\nPlease make output dimension larger."},
      {"too many pngs", work / "big.bin", Shape::FixedSize, 8, 8,
       L"Over 9999 png's will be created because png size is too small.\nPlease make output "
       L"dimension larger."},
      {"too many files", many, Shape::Square, 640, 480,
       L"Over 65535 files are dropped.\nPlease reduce files to drop."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setMode(Mode::FileToPng);
    app_.settings.shapeMode = c.shape;
    app_.settings.width = c.width;
    app_.settings.height = c.height;
    std::wstring box;
    DialogScript script({answer(kSetPassword, IDC_PASSWORD, L""), answer(kPngName, IDC_PNG_NAME, L""),
                         readBox(kError, box), pressIn(kOptions, IDCANCEL)});
    drop({c.dropped});
    EXPECT_EQ(script.missing(), L"");
    EXPECT_EQ(box, c.message);
    // Nothing anywhere under work, including the many folders, may have become a png.
    EXPECT_EQ(filesIn(work.path(), L".png").size(), 0u);
    EXPECT_EQ(app_.settings.width, c.width) << "Cancel in the Options dialog changes nothing";
  }
}

// Packs 5000 random bytes into 20×10 pngs, only 200 pixels each, so the package spans at least two
// pngs; one of them alone is an incomplete package.
TEST_F(DropTest, RestoreWithoutAWholePackageSaysSoAndSwitchesToAnalysis) {
  TempDir work;
  testing::writeBytes(work / "data.bin", randomBytes(5000, 4));
  app_.settings.shapeMode = Shape::FixedSize;
  app_.settings.width = 20;
  app_.settings.height = 10;
  const std::vector<fs::path> pngs = filesIn(pack({work / "data.bin"}, L"", L""), L".png");
  ASSERT_GE(pngs.size(), 2u);
  testing::writeBytes(work / "note.txt", {'n'});
  const struct {
    const char* name;
    std::vector<fs::path> dropped;
    const wchar_t* message;
  } cases[] = {
      {"no package png", {work / "note.txt"},
       L"No pxc png's found in dropped files for the process.\nPlease analyze your png's and make "
       L"sure that they are cxp png's."},
      {"incomplete", {pngs.front()},
       L"This package is incomplete.\nPlease analyze your png's and make sure that they are cxp "
       L"png's."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode is set again for each case because the previous case left the program in analysis
    // mode.
    setMode(Mode::PngToFile);
    std::wstring box;
    DialogScript script({readBox(kError, box)});
    drop(c.dropped);
    EXPECT_EQ(script.missing(), L"");
    EXPECT_EQ(box, c.message);
    EXPECT_EQ(app_.settings.mode, Mode::PngAnalysis);
    // The saved options text starts with the mode field: "P/" as SetUp wrote it, and "A/" once the
    // switch to analysis has been saved.
    EXPECT_EQ(testing::readOptions(dir_.path()).substr(0, 2), u"A/") << "the switch is saved";
  }
}

// The text of a dialog's control, polled until `accept` takes it.
std::wstring waitForText(HWND dialog, int id, const std::function<bool(const std::wstring&)>& accept) {
  // Polls every 10 ms until accept takes the text or kWindowTimeoutMs passes. It returns the last
  // text read even when none was accepted, so the caller's checks show what was actually there.
  // Texts longer than 255 characters are cut by the buffer.
  const ULONGLONG deadline = GetTickCount64() + testing::kWindowTimeoutMs;
  std::wstring text;
  while (GetTickCount64() < deadline) {
    wchar_t buffer[256] = {};
    GetDlgItemTextW(dialog, id, buffer, 256);
    text = buffer;
    if (accept(text)) break;
    Sleep(10);
  }
  return text;
}

// Runs in both languages, each with its own title. The worker counts until cancel is asked for;
// the script waits for a counter text of at least three characters, so the worker has clearly
// moved, and then presses Cancel.
TEST_F(DropTest, CollectionDialogCountsAndCancelStopsTheWorker) {
  const struct {
    Language language;
    const wchar_t* title;
  } cases[] = {{Language::English, L"Collecting files' & folders' info..."},
               {Language::Japanese, L"ファイル・フォルダの情報取得中・・・"}};
  for (const auto& c : cases) {
    std::atomic<bool> workerSawCancel{false};
    std::wstring counter;
    DialogScript script({{c.title, [&counter](HWND d) {
                            counter = waitForText(d, IDC_COUNTER,
                                                  [](const std::wstring& t) { return t.size() >= 3; });
                            press(d, IDCANCEL);
                          }}});
    const INT_PTR closed = runCollectionDialog(
        instance(), app_.window, c.language, app_.jobs(), [&workerSawCancel](JobHost& host) {
          for (int64_t i = 1; !host.cancelRequested.load(); ++i) {
            host.setCounterText(decimalText(i));
            Sleep(1);
          }
          workerSawCancel = true;
        });
    EXPECT_EQ(script.missing(), L"");
    EXPECT_EQ(closed, IDCANCEL);
    // The dialog can close before the worker notices the cancel, so the job is waited for before
    // workerSawCancel is read.
    app_.jobs().waitUntilEnded();
    EXPECT_TRUE(workerSawCancel);
    EXPECT_GE(counter.size(), 3u) << "the counter follows the worker";
  }
}

// 50,000 quick progress updates; the dialog must end up showing the last one both as text and as
// the bar position, not a stale earlier one.
TEST_F(DropTest, ProcessingDialogShowsTheLatestProgressAndClosesWhenTheJobEnds) {
  constexpr int64_t kSteps = 50000;
  std::wstring percent;
  LRESULT position = 0;
  std::wstring title;
  DialogScript script({{L"Processing*", [&](HWND d) {
                          percent = waitForText(d, IDC_PERCENT,
                                                [](const std::wstring& t) { return t == L"100.00%"; });
                          position = SendDlgItemMessageW(d, IDC_PROGRESS, PBM_GETPOS, 0, 0);
                          // Sleeping past one 200 ms title step means the dots have been redrawn
                          // at least once while the job still runs.
                          Sleep(300);  // the title moves every 200 ms
                          title = windowTextOf(d);
                        }}});
  ProcessingDialogData data{app_.jobs(),
                            [](JobHost& host) {
                              for (int64_t i = 0; i < kSteps; ++i) {
                                host.stepProgress();
                                host.setProgressText(percentText(i + 1, kSteps));
                              }
                              // Keeps the job alive after 100% so the title is read while the
                              // dialog is still animating.
                              Sleep(1000);  // still running while the title is read
                            },
                            kSteps, app_.titleDots};
  // IDOK is the result when the job ends on its own rather than by Cancel.
  EXPECT_EQ(runProcessingDialog(instance(), app_.window, data), IDOK);
  EXPECT_EQ(script.missing(), L"");
  EXPECT_EQ(percent, L"100.00%");
  EXPECT_EQ(position, kSteps) << "the last of many quick updates is shown";
  EXPECT_EQ(title.rfind(L"Processing", 0), 0u);
  EXPECT_LT(title.size(), std::wstring(L"Processing..........").size()) << "the dots move";
  EXPECT_FALSE(app_.jobs().running());
}

// The empty script expects no dialog at all: a worker's bad_alloc must end the job quietly,
// leaving exactly one note with this text.
TEST_F(DropTest, AWorkerThatRunsOutOfMemoryEndsItsJobWithANote) {
  DialogScript script({});
  ProcessingDialogData data{app_.jobs(), [](JobHost&) { throw std::bad_alloc(); }, 1, app_.titleDots};
  EXPECT_EQ(runProcessingDialog(instance(), app_.window, data), IDOK);
  EXPECT_EQ(script.missing(), L"");
  const std::vector<JobMessage> notes = app_.jobs().takeNotes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].text, u"The job stopped: there was not enough memory.");
}

// Cancels the Processing dialog once its percentage has moved.
DialogStep cancelProcessing() {
  // Waits until the percentage has shown something, so the job is under way, then presses Cancel.
  return {L"Processing*", [](HWND d) {
            waitForText(d, IDC_PERCENT, [](const std::wstring& t) { return t != L"100.0%" && !t.empty(); });
            press(d, IDCANCEL);
          }};
}

TEST_F(DropTest, CancelWhilePackingLeavesNoPngAndTheNextDropWorks) {
  TempDir work;
  // 24 MiB in pngs only 16 pixels wide at memory level 0 gives many small steps, so the job is
  // still running when Cancel is pressed.
  testing::writeBytes(work / "big.bin", randomBytes(24 << 20, 5));
  app_.settings.memoryLevel = 0;
  app_.settings.shapeMode = Shape::FixedWidth;
  app_.settings.width = 16;  // many small steps: the job lasts
  setMode(Mode::FileToPng);
  DialogScript script({answer(kSetPassword, IDC_PASSWORD, L""), answer(kPngName, IDC_PNG_NAME, L""),
                       cancelProcessing()});
  drop({work / "big.bin"});
  EXPECT_EQ(script.missing(), L"");
  // A cancelled pack must remove both the finished pngs and the temporary .part files.
  EXPECT_TRUE(filesIn(work.path(), L".png").empty());
  EXPECT_TRUE(unfinishedFiles(work.path()).empty());

  testing::writeBytes(work / "small.txt", {'s'});
  const fs::path package = pack({work / "small.txt"}, L"", L"");
  // A second drop on the same window must work after the cancel; one small file gives exactly two
  // pngs.
  EXPECT_EQ(filesIn(package, L".png").size(), 2u);  // its png and its checks png
}

TEST_F(DropTest, CancelWhileRestoringLeavesNoPartialFileAndTheNextDropWorks) {
  TempDir work;
  testing::writeBytes(work / "tree" / "big.bin", randomBytes(24 << 20, 6));
  // Packed at level 7 for speed, then restored at level 0 so the restore lasts long enough to be
  // cancelled, then at level 7 again for the full restore.
  app_.settings.memoryLevel = 7;
  app_.settings.shapeMode = Shape::FixedWidth;
  app_.settings.width = 16;  // many small steps: the job lasts
  const fs::path package = pack({work / "tree"}, L"", L"");
  const std::vector<fs::path> pngs = filesIn(package, L".png");
  ASSERT_FALSE(pngs.empty());

  setMode(Mode::PngToFile);
  // Only the restore's level changes; the package itself was already written at level 7.
  app_.settings.memoryLevel = 0;
  DialogScript script({cancelProcessing()});
  drop(pngs);
  EXPECT_EQ(script.missing(), L"");
  EXPECT_FALSE(fs::exists(restoredFolder(package) / "tree" / "big.bin"));
  EXPECT_TRUE(unfinishedFiles(work.path()).empty());

  app_.settings.memoryLevel = 7;
  DialogScript again({});
  drop(pngs);
  EXPECT_EQ(again.missing(), L"");
  EXPECT_EQ(treeOf(restoredFolder(package) / "tree"), treeOf(work / "tree"));
}

// Two files locked against reading; the pack must report both in one Error box instead of stopping
// at the first, and must leave no .part files.
TEST_F(DropTest, FilesThatCannotBeReadAreNamedTogetherInOneBox) {
  TempDir work;
  testing::writeBytes(work / "tree" / "a.txt", {'a'});
  testing::writeBytes(work / "tree" / "locked one.bin", randomBytes(1000, 7));
  testing::writeBytes(work / "tree" / "locked two.bin", randomBytes(1000, 8));
  std::vector<HANDLE> locks;
  for (const char* name : {"locked one.bin", "locked two.bin"}) {
    // Opened with no sharing: nobody else can read it while the drop runs.
    locks.push_back(CreateFileW((work / "tree" / name).wstring().c_str(), GENERIC_READ, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr));
    // A share mode of 0 makes every other open of these files fail until CloseHandle, which comes
    // after drop has returned.
    ASSERT_NE(locks.back(), INVALID_HANDLE_VALUE);
  }
  setMode(Mode::FileToPng);
  std::wstring box;
  DialogScript script({answer(kSetPassword, IDC_PASSWORD, L""), answer(kPngName, IDC_PNG_NAME, L""),
                       readBox(kError, box)});
  drop({work / "tree"});
  for (HANDLE h : locks) CloseHandle(h);
  EXPECT_EQ(script.missing(), L"");
  EXPECT_NE(box.find(L"locked one.bin"), std::wstring::npos) << box;
  EXPECT_NE(box.find(L"locked two.bin"), std::wstring::npos) << box;
  EXPECT_TRUE(unfinishedFiles(work.path()).empty());
}

TEST_F(DropTest, DamagedPngStopsItsPackageWithOneBoxNamingIt) {
  TempDir work;
  testing::writeBytes(work / "tree" / "first.bin", randomBytes(20000, 9));
  testing::writeBytes(work / "tree" / "second.bin", randomBytes(30000, 10));
  app_.settings.shapeMode = Shape::FixedSize;
  app_.settings.width = 64;
  app_.settings.height = 32;
  const fs::path package = pack({work / "tree"}, L"", L"");
  const std::vector<fs::path> pngs = filesIn(package, L".png");
  ASSERT_GE(pngs.size(), 3u);
  // One byte in the middle of the second png's image data, changed: its
  // first rows, which say what the png is, stay readable.
  std::vector<uint8_t> bytes = testing::readBytes(pngs[1]);
  // A png chunk is a 4-byte big-endian length, a 4-byte type, the data and a CRC. rfind finds the
  // last "IDAT" type in the file, and the four bytes before it are that chunk's length.
  const std::string text(bytes.begin(), bytes.end());
  const size_t idat = text.rfind("IDAT");
  ASSERT_NE(idat, std::string::npos);
  const size_t length = (size_t{bytes[idat - 4]} << 24) | (size_t{bytes[idat - 3]} << 16) |
                        (size_t{bytes[idat - 2]} << 8) | bytes[idat - 1];
  // Skips the 4-byte type to the chunk data and flips its middle byte; with a length of 1000, the
  // byte at idat + 504 changes. The chunk's CRC no longer matches its data.
  bytes[idat + 4 + length / 2] ^= 0x55;
  testing::writeBytes(pngs[1], bytes);

  setMode(Mode::PngToFile);
  std::wstring box;
  DialogScript script({readBox(kError, box)});
  drop(pngs);
  EXPECT_EQ(script.missing(), L"");
  // The box names the package by its folder name.
  EXPECT_NE(box.find(package.filename().wstring()), std::wstring::npos) << box;
  EXPECT_FALSE(fs::exists(restoredFolder(package) / "tree" / "first.bin"))
      << "it runs into the damaged png";
  EXPECT_FALSE(fs::exists(restoredFolder(package) / "tree" / "second.bin"));
  EXPECT_TRUE(unfinishedFiles(work.path()).empty());
}

// Writes the png at `path` again, valid, with one pixel byte changed, as a
// host that re-encodes images would leave a damaged one.
bool rewriteWithOneByteChanged(const fs::path& path, size_t offset) {
  // Decodes the png through libpng into raw rows, flips one byte with 0x5A, and writes a fresh png
  // of the same size, depth and alpha. The new file reads without error; only its pixels differ,
  // so only the package's own checks can find it. Returns false if reading fails or the offset is
  // past the image.
  std::vector<uint8_t> rows;
  PngImageHeader ihdr;
  {
    // The reader is in its own scope, so the input file is closed before createAlways opens the
    // same path for writing.
    platform::File in = platform::File::openRead(path.u16string());
    PngReaderPtr reader(pngCreateReader(&in, 0, PngInflater::Libpng));
    if (!reader || !pngReadHeader(reader.get(), ihdr)) return false;
    rows.resize(ihdr.rowBytes * ihdr.height);
    if (!pngReadRows(reader.get(), rows.data(), ihdr.height, ihdr.rowBytes)) return false;
  }
  if (offset >= rows.size()) return false;
  rows[offset] ^= 0x5A;
  platform::File out = platform::File::createAlways(path.u16string());
  PngWriteSink sink{&out, false};
  PngWriterPtr writer(pngCreateWriter(&sink));
  // Color type 6 is the png standard's RGB with alpha, so the alpha flag is carried over from the
  // original header.
  return writer &&
         pngWriteHeader(writer.get(), ihdr.width, ihdr.height, ihdr.bitDepth,
                        ihdr.colorType == 6) &&
         pngWriteRows(writer.get(), rows.data(), ihdr.height, ihdr.rowBytes) &&
         pngWriteEnd(writer.get());
}

// Three pieces of 64×32 pixels; with the fixture's alpha and 16 bits a pixel, a piece has 512-byte
// rows, 16,384 bytes in all, so offset 8000 lies in row 15 of the middle piece. The checks png
// must let the restore keep a.txt and z.txt and leave out only big.bin.
TEST_F(DropTest, DamagedPngWithItsChecksPngRestoresTheRestAndNamesWhatItLeftOut) {
  TempDir work;
  testing::writeBytes(work / "tree" / "a.txt", randomBytes(1000, 3));
  testing::writeBytes(work / "tree" / "big.bin", randomBytes(40000, 4));
  testing::writeBytes(work / "tree" / "z.txt", randomBytes(1000, 5));
  app_.settings.shapeMode = Shape::FixedSize;
  app_.settings.width = 64;
  app_.settings.height = 32;
  const fs::path package = pack({work / "tree"}, L"", L"");
  std::vector<fs::path> pngs = filesIn(package, L".png");
  const auto checks = std::find_if(pngs.begin(), pngs.end(), [](const fs::path& p) {
    return p.filename().wstring().find(L"_checks.png") != std::wstring::npos;
  });
  // checks is an iterator into pngs, so its distance from pngs.begin() gives the index of the same
  // png in the copy.
  ASSERT_NE(checks, pngs.end()) << "the desktop writes the checks png by default";
  std::vector<fs::path> pieces = pngs;
  pieces.erase(pieces.begin() + (checks - pngs.begin()));
  ASSERT_EQ(pieces.size(), 3u);
  // A pixel byte in the middle png, which holds only the middle of big.bin.
  ASSERT_TRUE(rewriteWithOneByteChanged(pieces[1], 8000));

  setMode(Mode::PngToFile);
  std::wstring box;
  DialogScript script({readBox(kError, box)});
  drop(pngs);
  EXPECT_EQ(script.missing(), L"");
  // The box must say a png is damaged, name that png, and name the file that was left out.
  EXPECT_NE(box.find(L"is damaged"), std::wstring::npos) << box;
  EXPECT_NE(box.find(pieces[1].filename().wstring()), std::wstring::npos) << box;
  EXPECT_NE(box.find(L"big.bin"), std::wstring::npos) << box;
  const fs::path restored = restoredFolder(package) / "tree";
  EXPECT_FALSE(fs::exists(restored / "big.bin"));
  EXPECT_EQ(testing::readBytes(restored / "a.txt"), testing::readBytes(work / "tree" / "a.txt"));
  EXPECT_EQ(testing::readBytes(restored / "z.txt"), testing::readBytes(work / "tree" / "z.txt"));
  EXPECT_TRUE(unfinishedFiles(work.path()).empty());
}

// The same damage as the English test, with the box in Japanese. The box must give the damaged
// png's full path, and list the unrestored file by its path within the restore, indented, and must
// not mention the two files that were restored.
TEST_F(DropTest, DamagedPackageInJapaneseNamesTheFilesNotRestoredAndWhy) {
  TempDir work;
  testing::writeBytes(work / "tree" / "a.txt", randomBytes(1000, 3));
  testing::writeBytes(work / "tree" / L"大きな写真.bin", randomBytes(40000, 4));
  testing::writeBytes(work / "tree" / L"メモ.txt", randomBytes(1000, 5));
  app_.settings.shapeMode = Shape::FixedSize;
  app_.settings.width = 64;
  app_.settings.height = 32;
  const fs::path package = pack({work / "tree"}, L"", L"");
  std::vector<fs::path> pngs = filesIn(package, L".png");
  std::vector<fs::path> pieces;
  for (const fs::path& png : pngs) {
    if (png.filename().wstring().find(L"_checks.png") == std::wstring::npos) pieces.push_back(png);
  }
  ASSERT_EQ(pieces.size(), 3u);
  ASSERT_EQ(pngs.size(), 4u) << "the desktop writes the checks png by default";
  // The middle png holds only the middle of the big file.
  ASSERT_TRUE(rewriteWithOneByteChanged(pieces[1], 8000));

  setMode(Mode::PngToFile);
  // The language is set after packing, so only the restore's messages are in Japanese.
  app_.settings.language = Language::Japanese;
  std::wstring box;
  DialogScript script({readBox(L"エラー", box)});
  drop(pngs);
  EXPECT_EQ(script.missing(), L"");
  EXPECT_NE(box.find(L"は損傷しています"), std::wstring::npos) << box;
  EXPECT_NE(box.find(pieces[1].wstring() + L" は検査用 png と一致しません"), std::wstring::npos)
      << box;
  EXPECT_NE(box.find(L"個だけを復元しませんでした：\n  tree\\大きな写真.bin"), std::wstring::npos)
      << box;
  EXPECT_EQ(box.find(L"メモ.txt"), std::wstring::npos) << box;
  EXPECT_EQ(box.find(L"a.txt"), std::wstring::npos) << box;
  const fs::path restored = restoredFolder(package) / "tree";
  EXPECT_FALSE(fs::exists(restored / L"大きな写真.bin"));
  EXPECT_EQ(testing::readBytes(restored / L"メモ.txt"), testing::readBytes(work / "tree" / L"メモ.txt"));
  EXPECT_EQ(testing::readBytes(restored / "a.txt"), testing::readBytes(work / "tree" / "a.txt"));
  EXPECT_TRUE(unfinishedFiles(work.path()).empty());
}

// Recovery pngs for a package the desktop wrote (it writes none itself),
// as pxc pack --recovery would have written them beside its pngs.
std::vector<fs::path> addRecoveryPngs(const std::vector<fs::path>& pngs, int count) {
  // Scans the pngs as a restore would, with no password keys. Exactly one complete package is
  // needed; otherwise the result is empty, which the callers' size checks catch.
  Keystreams keys;
  PackageScanner scanner(keys);
  std::vector<std::u16string> paths;
  for (const auto& png : pngs) paths.push_back(png.u16string());
  scanner.scanDroppedPngs(paths);
  if (scanner.packageCount() != 1 || !scanner.package(0).complete()) return {};
  const PackageInfo& package = scanner.package(0);
  const PieceInfo& first = *package.pieces.front();
  const PieceInfo& last = *package.pieces.back();
  // Bytes per pixel from the first piece: a 64-wide piece with 512-byte rows gives 8. Then 4 or 8
  // means alpha, and 6 or more means 16 bits a channel.
  const uint32_t bytesPerPixel = first.rowBytes / first.width;
  std::vector<std::u16string> pieces;
  for (const PieceInfo* piece : package.pieces) pieces.push_back(piece->path);
  // The recovery pngs are written into the pngs' own folder with the name "extra".
  const std::u16string folder = pngs.front().parent_path().u16string() + u"\\";
  const RecoveryWriteOutcome written = writeRecoveryPngs(
      pieces, package.idBytes, package.entryCount, static_cast<int>(first.width),
      static_cast<int>(first.height), static_cast<int>(last.width), static_cast<int>(last.height),
      bytesPerPixel == 4 || bytesPerPixel == 8, bytesPerPixel >= 6, count, folder, u"extra", {},
      nullptr);
  std::vector<fs::path> out;
  for (const std::u16string& png : written.pngs) out.push_back(fs::path(png));
  return out;
}

// Two recovery pngs against one png removed and one cut to half its length. The analysis must
// report the rebuild as possible, and the restore must give the whole tree with a notice instead
// of an error.
TEST_F(DropTest, IncompletePackageWithItsRecoveryPngsRestoresWholeAndTheReportSaysSo) {
  TempDir work;
  makeTree(work / "tree");
  app_.settings.shapeMode = Shape::FixedSize;
  app_.settings.width = 64;
  app_.settings.height = 32;
  const fs::path package = pack({work / "tree"}, L"", L"");
  std::vector<fs::path> pngs = filesIn(package, L".png");
  ASSERT_GE(pngs.size(), 4u);
  const std::vector<fs::path> recovery = addRecoveryPngs(pngs, 2);
  ASSERT_EQ(recovery.size(), 2u);
  // One piece lost, one re-saved with other bytes: both rebuilt.
  fs::remove(pngs[1]);
  // The list is kept in step with the deletion, so pngs[2] below is the third of the remaining
  // pngs.
  pngs.erase(pngs.begin() + 1);
  std::vector<uint8_t> bytes = testing::readBytes(pngs[2]);
  bytes.resize(bytes.size() / 2);
  testing::writeBytes(pngs[2], bytes);
  // The recovery pngs were made after pngs was listed, so they are appended here.
  std::vector<fs::path> dropped = pngs;
  dropped.insert(dropped.end(), recovery.begin(), recovery.end());

  setMode(Mode::PngAnalysis);
  std::wstring report;
  DialogScript analysis({{L"Result", [&report](HWND d) {
                            report = windowTextOf(GetDlgItem(d, IDC_REPORT));
                            press(d, IDOK);
                          }}});
  drop(dropped);
  EXPECT_EQ(analysis.missing(), L"");
  EXPECT_NE(report.find(L"- incomplete package\r\n"), std::wstring::npos) << report;
  EXPECT_NE(report.find(L"- recovery png's:2 of 2\r\n"), std::wstring::npos) << report;
  EXPECT_NE(report.find(L"- rebuild:YES"), std::wstring::npos) << report;

  setMode(Mode::PngToFile);
  std::wstring box;
  // A rebuild is a notice, not an error; the repair it offers is declined.
  DialogScript restore({readBox(L"Notice", box), pressIn(L"Repair", IDNO)});
  // The same files are dropped again, now for a restore.
  drop(dropped);
  EXPECT_EQ(restore.missing(), L"");
  EXPECT_NE(box.find(L"the missing png"), std::wstring::npos) << box;
  EXPECT_NE(box.find(L"the damaged png " + pngs[2].wstring() + L" was rebuilt"), std::wstring::npos)
      << box;
  EXPECT_EQ(treeOf(restoredFolder(package) / "tree"), treeOf(work / "tree"));
  EXPECT_TRUE(unfinishedFiles(work.path()).empty());
}

// With the checks png left out, two pieces are dropped from the group and only one recovery png is
// offered. The error must give the counts in both languages, nothing may be restored, and the
// program must switch to analysis.
TEST_F(DropTest, PackageTheRecoveryPngsCannotRebuildSaysWhyInTheProgramsLanguage) {
  TempDir work;
  makeTree(work / "tree");
  app_.settings.shapeMode = Shape::FixedSize;
  app_.settings.width = 64;
  app_.settings.height = 32;
  const fs::path package = pack({work / "tree"}, L"", L"");
  std::vector<fs::path> pngs;
  for (const fs::path& png : filesIn(package, L".png")) {
    if (png.filename().wstring().find(L"_checks.png") == std::wstring::npos) pngs.push_back(png);
  }
  ASSERT_GE(pngs.size(), 4u);
  const std::vector<fs::path> recovery = addRecoveryPngs(pngs, 1);
  ASSERT_EQ(recovery.size(), 1u);
  // pngs[0] and pngs[3] onward are kept, so pngs[1] and pngs[2] are the two lost ones.
  std::vector<fs::path> dropped = {pngs[0]};  // pngs 2 and 3 lost, one recovery png
  dropped.insert(dropped.end(), pngs.begin() + 3, pngs.end());
  dropped.push_back(recovery[0]);
  const std::wstring lost = L"2";
  // all is the number of pieces in the group, checks png excluded.
  const std::wstring all = std::to_wstring(pngs.size());

  setMode(Mode::PngToFile);
  for (const Language language : {Language::English, Language::Japanese}) {
    app_.settings.language = language;
    const bool ja = language == Language::Japanese;
    std::wstring box;
    DialogScript script({readBox(ja ? L"エラー" : kError, box)});
    drop(dropped);
    EXPECT_EQ(script.missing(), L"");
    const std::wstring why =
        ja ? L"は作り直せません：グループ 1 の png " + all + L" 個のうち " + lost +
                 L" 個が見つからないか損傷しており、リカバリー png 1 個のうち使えるのは 1 個だけです"
           : L"cannot be rebuilt: " + lost + L" of the " + all +
                 L" pngs of group 1 are missing or damaged and 1 of its 1 recovery pngs are usable";
    EXPECT_NE(box.find(why), std::wstring::npos) << box;
    EXPECT_FALSE(fs::exists(restoredFolder(package)));
    EXPECT_EQ(app_.settings.mode, Mode::PngAnalysis) << "the analysis tells what is there";
    // The previous language's failure switched the program to analysis, so the mode is set back
    // before the next one.
    setMode(Mode::PngToFile);
  }
}

// Sealing on in pixcrate.ini: the seal password is asked twice in place
// of the set-password dialog, nothing is written unless both entries
// agree, and the remembered password is neither used nor changed.
TEST_F(DropTest, SealingAsksTheSealPasswordTwiceAndWritesOnlyWhenBothAgree) {
  // The remembered password is set first so the test can show that sealing neither uses nor
  // overwrites it.
  TempDir work;
  makeTree(work / "tree");
  app_.settings.package.seal = true;
  app_.settings.password = u"remembered";
  const auto sealStep = [](const wchar_t* first, const wchar_t* second, int button) {
    // The step checks that the first entry has the focus and that both entries hide what is typed,
    // then fills both and presses the given button. The [=] capture copies the two pointers, which
    // point to string literals and stay valid.
    return DialogStep{L"Seal password", [=](HWND d) {
                        GUITHREADINFO gui = {};
                        gui.cbSize = sizeof gui;
                        // The focus is read from the dialog's own GUI thread, not the helper
                        // thread running the script.
                        GetGUIThreadInfo(GetWindowThreadProcessId(d, nullptr), &gui);
                        EXPECT_EQ(gui.hwndFocus, GetDlgItem(d, IDC_PASSWORD))
                            << "the first entry has the focus";
                        EXPECT_TRUE(GetWindowLongW(GetDlgItem(d, IDC_PASSWORD), GWL_STYLE) &
                                    ES_PASSWORD);
                        EXPECT_TRUE(GetWindowLongW(GetDlgItem(d, IDC_PASSWORD_AGAIN), GWL_STYLE) &
                                    ES_PASSWORD);
                        setText(d, IDC_PASSWORD, first);
                        setText(d, IDC_PASSWORD_AGAIN, second);
                        press(d, button);
                      }};
  };
  setMode(Mode::FileToPng);
  const struct {
    const char* name;
    const wchar_t* first;
    const wchar_t* second;
    int button;
    const wchar_t* refusal;  // the Error box's text starts so; null: none
  } refused[] = {
      {"different entries", L"one", L"two", IDOK, L"The two seal passwords differ"},
      {"empty", L"", L"", IDOK, L"A sealed package needs a password"},
      {"cancel", L"x", L"x", IDCANCEL, nullptr},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    std::wstring box;
    std::vector<DialogStep> steps = {sealStep(c.first, c.second, c.button)};
    // Cancel brings no Error box, so only the two refused entries add one to the script.
    if (c.refusal) steps.push_back(readBox(kError, box));
    DialogScript script(std::move(steps));
    drop({work / "tree"});
    EXPECT_EQ(script.missing(), L"");
    if (c.refusal) {
      EXPECT_EQ(box.rfind(c.refusal, 0), 0u) << box;
    }
    // After each refusal, the work folder must still hold nothing but the tree: no package folder
    // and no stray file.
    for (const auto& e : fs::directory_iterator(work.path())) {
      EXPECT_EQ(e.path().filename(), L"tree") << "nothing was written";
    }
  }

  // Matching entries, with a non-ASCII character, lead on to the png name dialog, which is
  // answered empty.
  DialogScript script({sealStep(L"封 seal", L"封 seal", IDOK), answer(kPngName, IDC_PNG_NAME, L"")});
  std::set<fs::path> before;
  for (const auto& e : fs::directory_iterator(work.path())) before.insert(e.path());
  drop({work / "tree"});
  EXPECT_EQ(script.missing(), L"");
  fs::path package;
  for (const auto& e : fs::directory_iterator(work.path())) {
    if (!before.count(e.path())) package = e.path();
  }
  ASSERT_FALSE(package.empty());
  // The remembered password is unchanged after a sealed pack.
  EXPECT_EQ(app_.settings.password, std::optional<std::u16string>(u"remembered"));
  std::vector<fs::path> pngs = filesIn(package, L".png");
  std::wstring report;
  setMode(Mode::PngAnalysis);
  DialogScript analysis({{L"Result", [&report](HWND d) {
                            report = windowTextOf(GetDlgItem(d, IDC_REPORT));
                            press(d, IDOK);
                          }}});
  drop(pngs);
  EXPECT_EQ(analysis.missing(), L"");
  // The analysis must recognise the package as sealed.
  EXPECT_NE(report.find(L"- SEALED package"), std::wstring::npos) << report;

  setMode(Mode::PngToFile);
  // The sealed package is restored by typing the seal password into the ordinary package password
  // prompt.
  DialogScript restore({answer(kPrompt, IDC_PASSWORD, L"封 seal")});
  drop(pngs);
  EXPECT_EQ(restore.missing(), L"");
  EXPECT_EQ(treeOf(restoredFolder(package) / "tree"), treeOf(work / "tree"));
}

// Recovery pngs from pixcrate.ini; a set missing one png and with another
// cut short restores whole, and the offered repair writes both back.
TEST_F(DropTest, RecoveryPngsFromTheOptionsRestoreADamagedSetAndTheRepairWritesItBack) {
  // Recovery pngs come from the settings here rather than from addRecoveryPngs. One piece is
  // removed and another cut to 300 bytes. Both restores must be whole, and only the Yes answer may
  // write the pngs back.
  TempDir work;
  // No read-only file: the test restores the set more than once.
  testing::writeBytes(work / "tree" / "a.bin", randomBytes(70000, 6));
  // Also with a non-ASCII name, in a subfolder.
  testing::writeBytes(work / "tree" / "sub" / L"写真.txt", randomBytes(500, 7));
  app_.settings.shapeMode = Shape::FixedSize;
  app_.settings.width = 64;
  app_.settings.height = 32;
  app_.settings.package.recoveryCount = 2;
  const fs::path package = pack({work / "tree"}, L"", L"");
  std::vector<fs::path> pieces;
  std::vector<fs::path> recovery;
  for (const fs::path& png : filesIn(package, L".png")) {
    const std::wstring name = png.filename().wstring();
    // Recovery pngs are told apart by "_r0" in their names; the checks png is left out of both
    // lists.
    if (name.find(L"_r0") != std::wstring::npos) {
      recovery.push_back(png);
    } else if (name.find(L"_checks") == std::wstring::npos) {
      pieces.push_back(png);
    }
  }
  ASSERT_EQ(recovery.size(), 2u);
  ASSERT_GE(pieces.size(), 4u);
  const std::vector<uint8_t> whole = testing::readBytes(pieces[2]);
  // The first piece is removed, and the third is cut to its first 300 bytes.
  fs::remove(pieces[0]);
  testing::writeBytes(pieces[2], std::vector<uint8_t>(whole.begin(), whole.begin() + 300));

  setMode(Mode::PngToFile);
  // No first, then Yes, on the same damaged set; each pass starts from an empty restore.
  for (const bool repair : {false, true}) {
    SCOPED_TRACE(repair ? "repair" : "no repair");
    fs::remove_all(restoredFolder(package));
    std::wstring notice, offer, written;
    std::vector<DialogStep> steps = {readBox(L"Notice", notice),
                                     {L"Repair", [&offer, repair](HWND d) {
                                        offer = messageBoxText(d);
                                        // Posts the chosen button to the Repair box as a command,
                                        // the same as clicking it.
                                        PostMessageW(d, WM_COMMAND, repair ? IDYES : IDNO, 0);
                                      }}};
    // Only Yes brings a second Notice box, reporting what was written.
    if (repair) steps.push_back(readBox(L"Notice", written));
    DialogScript script(std::move(steps));
    drop(filesIn(package, L".png"));
    EXPECT_EQ(script.missing(), L"");
    EXPECT_NE(notice.find(L"was rebuilt from the recovery pngs"), std::wstring::npos) << notice;
    EXPECT_NE(offer.find(pieces[0].filename().wstring()), std::wstring::npos) << offer;
    EXPECT_NE(offer.find(pieces[2].filename().wstring()), std::wstring::npos) << offer;
    EXPECT_EQ(treeOf(restoredFolder(package) / "tree"), treeOf(work / "tree"));
    // With No, the missing piece must still be missing; with Yes, it has been written back.
    EXPECT_EQ(fs::exists(pieces[0]), repair) << "No writes nothing";
    if (!repair) continue;
    EXPECT_NE(written.find(L"Written: " + pieces[0].wstring()), std::wstring::npos) << written;
    EXPECT_NE(written.find(L"kept as " + pieces[2].wstring() + L".damaged"), std::wstring::npos)
        << written;
    // The cut file is kept beside the repaired one under the ".damaged" name and is still the 300
    // bytes it was cut to.
    EXPECT_EQ(testing::readBytes(pieces[2].wstring() + L".damaged").size(), 300u)
        << "the damaged png kept aside";
  }
  // The repaired pngs restore whole without the recovery pngs, and without
  // a word.
  for (const fs::path& png : recovery) fs::remove(png);
  // A fresh restore of the repaired set, with the recovery pngs removed beforehand.
  fs::remove_all(restoredFolder(package));
  DialogScript quiet({});
  // filesIn lists no ".damaged" file, so only the repaired pngs are dropped, and the empty script
  // expects no dialog.
  drop(filesIn(package, L".png"));
  EXPECT_EQ(quiet.missing(), L"");
  EXPECT_EQ(treeOf(restoredFolder(package) / "tree"), treeOf(work / "tree"));
  EXPECT_TRUE(unfinishedFiles(work.path()).empty());
}

// Sealed packages are written by pxc (through the jobs); the desktop
// program restores them through its package password prompt.
class SealedDropTest : public DropTest {
 protected:
  // Builds a sealed package through PackJob directly, writing into work_/out, with a fixed clock
  // and fastestSealParams. The pieces come from the job's outcome rather than from a folder
  // listing.
  void SetUp() override {
    DropTest::SetUp();
    testing::writeBytes(work_ / "tree" / "first.bin", randomBytes(20000, 3));
    testing::writeBytes(work_ / "tree" / u"\u5b50" / "second.txt", randomBytes(100, 4));
    platform::FixedClock clock(platform::LocalTime{2026, 5, 6, 7, 8, 9, 10}, 9);
    PackJob job(clock);
    PackOptions options;
    options.seal = true;
    options.password = u"right";
    options.sealParams = fastestSealParams();
    options.shapeMode = ShapeMode::FixedSize;
    options.width = 64;
    options.height = 32;
    options.outputParent = (work_ / "out").u16string();
    testing::RecordingHost host;
    // The job's output text is shown if it fails.
    const PackOutcome outcome = job.run({(work_ / "tree").u16string()}, options, host);
    ASSERT_TRUE(outcome.encode.completed) << testing::widen(platform::toUtf8(host.allText()));
    package_ = fs::path(outcome.outputFolder);
    for (const std::u16string& piece : outcome.encode.pieces) pngs_.push_back(fs::path(piece));
    ASSERT_GE(pngs_.size(), 2u);
    setMode(Mode::PngToFile);
  }
  TempDir work_;
  fs::path package_;
  std::vector<fs::path> pngs_;
};

TEST_F(SealedDropTest, RightPasswordRestoresAndAWrongOneShowsTheBoxAndWritesNothing) {
  {
    // The wrong password comes first, so a failed attempt is shown to leave nothing behind before
    // the right one restores.
    std::wstring box;
    DialogScript script({answer(kPrompt, IDC_PASSWORD, L"wrong"), readBox(kError, box)});
    drop(pngs_);
    EXPECT_EQ(script.missing(), L"");
    EXPECT_EQ(box, kWrongPassword);
    EXPECT_FALSE(fs::exists(restoredFolder(package_)));
  }
  DialogScript script({answer(kPrompt, IDC_PASSWORD, L"right")});
  drop(pngs_);
  EXPECT_EQ(script.missing(), L"");
  EXPECT_EQ(treeOf(restoredFolder(package_) / "tree"), treeOf(work_ / "tree"));
  EXPECT_TRUE(unfinishedFiles(work_.path()).empty());
}

// The chooser records any call. The export must be disabled for a sealed package, and no folder
// may be asked for.
TEST_F(SealedDropTest, AnalysisKeepsExportCxpOffForASealedPackage) {
  bool chooserAsked = false;
  app_.chooseFolder = [&chooserAsked](HWND, const std::u16string&) {
    chooserAsked = true;
    return std::optional<std::u16string>();
  };
  setMode(Mode::PngAnalysis);
  std::wstring report;
  bool exportEnabled = true;
  DialogScript script({{L"Result", [&](HWND d) {
                          report = windowTextOf(GetDlgItem(d, IDC_REPORT));
                          // The enabled state is read while the Result dialog is still open.
                          exportEnabled = IsWindowEnabled(GetDlgItem(d, IDC_EXPORT_CXP)) != FALSE;
                          press(d, IDOK);
                        }}});
  drop(pngs_);
  EXPECT_EQ(script.missing(), L"");
  EXPECT_NE(report.find(L"- password:YES"), std::wstring::npos) << report;
  EXPECT_FALSE(exportEnabled) << "no cxp file can be written for a sealed package";
  EXPECT_FALSE(chooserAsked);
}

TEST_F(SealedDropTest, AlteredPackageIsNamedInTheErrorBox) {
  // One byte in the middle of the first png's image data, changed: its
  // first rows, which say what the png is, stay readable.
  std::vector<uint8_t> bytes = testing::readBytes(pngs_.front());
  // Same chunk arithmetic as the unsealed damage test: the last IDAT chunk's length is read from
  // the four bytes before its type, and the middle byte of its data is flipped.
  const std::string text(bytes.begin(), bytes.end());
  const size_t idat = text.rfind("IDAT");
  ASSERT_NE(idat, std::string::npos);
  const size_t length = (size_t{bytes[idat - 4]} << 24) | (size_t{bytes[idat - 3]} << 16) |
                        (size_t{bytes[idat - 2]} << 8) | bytes[idat - 1];
  bytes[idat + 4 + length / 2] ^= 0x55;
  testing::writeBytes(pngs_.front(), bytes);
  std::wstring box;
  // The password is answered right, so the box that follows can only be about the change to the
  // package.
  DialogScript script({answer(kPrompt, IDC_PASSWORD, L"right"), readBox(kError, box)});
  drop(pngs_);
  EXPECT_EQ(script.missing(), L"");
  // The box must say the sealed package was altered, and no .part file may stay behind.
  EXPECT_NE(box.find(L"is sealed and the sealed package was altered"), std::wstring::npos) << box;
  EXPECT_TRUE(unfinishedFiles(work_.path()).empty());
}

}  // namespace
}  // namespace pixcrate::shell
