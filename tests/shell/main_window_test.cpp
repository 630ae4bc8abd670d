// pixcrate.exe as a separate process: its window, modes, views, keys,
// mouse, language switch, single instance and options.txt, driven from
// outside as a user (or a second start) would. Wine does not show one
// process the menus of another, so the menus are checked in process, in
// shell_window_test.cpp.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "desktop_process.h"
#include "engine/temp_dir.h"
#include "jobs/pack_job.h"
#include "jobs/read_job.h"
#include "platform/platform.h"
#include "resource.h"

namespace pixcrate::testing {
namespace {

constexpr wchar_t kNotice[] =
    L"Language of the menu part will be reflected from next time use.\n"
    L"メニュー表示の言語は次回の起動から反映されます。";

class MainWindowTest : public ::testing::Test {
 protected:
  // Starts the program in the test's own folder, after writing `options`
  // there (none when empty).
  void launch(const std::u16string& options = u"") {
    if (!options.empty()) writeOptions(dir_.path(), options);
    ASSERT_EQ(process_.start(dir_.path()), static_cast<DWORD>(ERROR_SUCCESS))
        << "cannot start " << std::string(PIXCRATE_EXE_PATH);
    hwnd_ = process_.waitForMainWindow();
    ASSERT_NE(hwnd_, nullptr) << "no visible PIXCRATE window appeared";
  }

  void expectCleanExit() {
    DWORD exitCode = 0xFFFFFFFF;
    ASSERT_TRUE(process_.waitForExit(exitCode)) << "pixcrate.exe did not end";
    EXPECT_EQ(exitCode, 0u);
  }

  void quit() {
    if (process_.running() && hwnd_ != nullptr) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    expectCleanExit();
  }

  std::wstring title() const { return textOf(hwnd_); }

  TempDir dir_;
  DesktopProcess process_;
  HWND hwnd_ = nullptr;
};

TEST_F(MainWindowTest, WithoutOptionsStartsCompactJapaneseInFileToPng) {
  launch();
  EXPECT_EQ(classNameOf(hwnd_), L"PIXCRATE");
  EXPECT_EQ(title(), L"pxc");
  const SIZE client = clientSize(hwnd_);
  EXPECT_EQ(client.cx, 144);
  EXPECT_EQ(client.cy, 144);

  const LONG_PTR style = GetWindowLongPtrW(hwnd_, GWL_STYLE);
  EXPECT_EQ(style & WS_CAPTION, WS_CAPTION);
  EXPECT_TRUE(style & WS_SYSMENU);
  EXPECT_TRUE(style & WS_THICKFRAME);
  EXPECT_TRUE(style & WS_MINIMIZEBOX);
  EXPECT_FALSE(style & WS_MAXIMIZEBOX);

  EXPECT_FALSE(optionsExist(dir_.path())) << "nothing is saved at start";
  quit();
  EXPECT_FALSE(optionsExist(dir_.path())) << "nothing is saved at shutdown";
}

TEST_F(MainWindowTest, StartsInTheSavedModeViewAndLanguage) {
  launch(u"A/L/E/4/S/1/1/0/640/480/pw");
  EXPECT_EQ(title(), L"pixcrate");
  const SIZE client = clientSize(hwnd_);
  EXPECT_EQ(client.cx, 288);
  EXPECT_EQ(client.cy, 288);
  quit();
}

// Each key, sent to the window, and the options.txt it leaves. The file is
// removed before each key: a key for the current mode or view must not
// write it again.
TEST_F(MainWindowTest, KeysSwitchModeAndViewAndSaveOnlyOnChange) {
  launch(u"P/C/E/4/S/1/1/0/640/480/secret/x");
  const struct {
    WPARAM key;
    const char16_t* saved;  // null: no file written
  } steps[] = {
      {'F', nullptr},
      {VK_UP, nullptr},
      {'P', u"F/C/E/4/S/1/1/0/640/480/secret/x"},
      {VK_LEFT, nullptr},
      {VK_DOWN, nullptr},
      {'A', u"A/C/E/4/S/1/1/0/640/480/secret/x"},
      {VK_RIGHT, u"P/C/E/4/S/1/1/0/640/480/secret/x"},
      {VK_DOWN, u"F/C/E/4/S/1/1/0/640/480/secret/x"},
      {VK_UP, u"P/C/E/4/S/1/1/0/640/480/secret/x"},
      {'C', nullptr},
      {VK_SUBTRACT, nullptr},
      {'L', u"P/L/E/4/S/1/1/0/640/480/secret/x"},
      {VK_ADD, nullptr},
      {VK_OEM_PLUS, nullptr},
      {VK_OEM_MINUS, u"P/C/E/4/S/1/1/0/640/480/secret/x"},
      {VK_ADD, u"P/L/E/4/S/1/1/0/640/480/secret/x"},
      {VK_SUBTRACT, u"P/C/E/4/S/1/1/0/640/480/secret/x"},
      {VK_RETURN, nullptr},
      {'Q', nullptr},
  };
  for (const auto& step : steps) {
    std::filesystem::remove(dir_ / "options.txt");
    sendAndWait(hwnd_, WM_KEYDOWN, step.key, 1);
    if (step.saved == nullptr) {
      EXPECT_FALSE(optionsExist(dir_.path())) << "key " << step.key;
    } else {
      EXPECT_EQ(readOptions(dir_.path()), step.saved) << "key " << step.key;
    }
  }
  EXPECT_TRUE(process_.running());
  quit();
}

TEST_F(MainWindowTest, ModeChangesRepaint) {
  launch(u"P/C/E/");
  const std::vector<COLORREF> fileToPng = pictureSignature(hwnd_);
  const struct {
    WPARAM key;
  } modes[] = {{'P'}, {'A'}, {'F'}};
  std::vector<std::vector<COLORREF>> seen;
  for (const auto& mode : modes) {
    sendAndWait(hwnd_, WM_KEYDOWN, mode.key, 1);
    seen.push_back(pictureSignature(hwnd_));
  }
  EXPECT_NE(seen[0], fileToPng);
  EXPECT_NE(seen[1], fileToPng);
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_EQ(seen[2], fileToPng) << "back in file -> png, the first picture again";
  quit();
}

TEST_F(MainWindowTest, ModifiersAreIgnored) {
  launch(u"P/C/E/");
  // Ctrl+C and Shift+L: the key message is the same, the modifier is down.
  sendAndWait(hwnd_, WM_KEYDOWN, VK_SHIFT, 1);
  sendAndWait(hwnd_, WM_KEYDOWN, 'L', 1);
  EXPECT_EQ(clientSize(hwnd_).cx, 288);
  sendAndWait(hwnd_, WM_KEYDOWN, VK_CONTROL, 1);
  sendAndWait(hwnd_, WM_KEYDOWN, 'C', 1);
  EXPECT_EQ(clientSize(hwnd_).cx, 144);
  quit();
}

TEST_F(MainWindowTest, ClicksCycleTheModesAndEachSaves) {
  launch(u"P/C/E/4/S/1/1/0/640/480/");
  const char16_t* expected[] = {u"F/C/E/4/S/1/1/0/640/480/", u"A/C/E/4/S/1/1/0/640/480/",
                                u"P/C/E/4/S/1/1/0/640/480/"};
  for (const char16_t* saved : expected) {
    std::filesystem::remove(dir_ / "options.txt");
    sendAndWait(hwnd_, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(70, 70));
    sendAndWait(hwnd_, WM_LBUTTONUP, 0, MAKELPARAM(70, 70));
    EXPECT_EQ(readOptions(dir_.path()), saved);
  }
  quit();
}

TEST_F(MainWindowTest, ViewSwitchResizesKeepsTheCornerAndRetitles) {
  launch(u"P/C/E/");
  RECT before = {};
  GetWindowRect(hwnd_, &before);
  const struct {
    UINT command;
    LONG side;
    const wchar_t* title;
  } steps[] = {{IDM_LARGE, 288, L"pixcrate"}, {IDM_COMPACT, 144, L"pxc"}, {IDM_LARGE, 288, L"pixcrate"}};
  for (const auto& step : steps) {
    sendAndWait(hwnd_, WM_COMMAND, step.command, 0);
    const SIZE client = clientSize(hwnd_);
    EXPECT_EQ(client.cx, step.side);
    EXPECT_EQ(client.cy, step.side);
    EXPECT_EQ(title(), step.title);
    RECT after = {};
    GetWindowRect(hwnd_, &after);
    EXPECT_EQ(after.left, before.left);
    EXPECT_EQ(after.top, before.top);
  }
  quit();
}

TEST_F(MainWindowTest, SwitchingLanguageShowsTheNoticeOnceAndDialogsFollowAtOnce) {
  launch(u"P/C/E/4/S/1/1/0/640/480/pw");
  ASSERT_TRUE(PostMessageW(hwnd_, WM_COMMAND, IDM_JAPANESE, 0));
  HWND notice = process_.waitForDialog(L"Notice");
  ASSERT_NE(notice, nullptr);
  // The message box's text is its static control 0xFFFF.
  EXPECT_EQ(textOf(GetDlgItem(notice, 0xFFFF)), kNotice);
  EXPECT_EQ(readOptions(dir_.path()), u"P/C/E/4/S/1/1/0/640/480/pw") << "saved after the notice";
  sendAndWait(notice, WM_COMMAND, IDOK, 0);
  // The box's own loop ends after OK is handled; the save follows it, so a
  // message sent to the window now may still be handled before the save.
  EXPECT_EQ(waitForOptions(dir_.path(), u"P/C/J/4/S/1/1/0/640/480/pw"), u"P/C/J/4/S/1/1/0/640/480/pw");
  sendAndWait(hwnd_, WM_NULL, 0, 0);

  std::filesystem::remove(dir_ / "options.txt");
  sendAndWait(hwnd_, WM_COMMAND, IDM_JAPANESE, 0);
  EXPECT_FALSE(process_.hasDialog()) << "no notice for the language already chosen";
  EXPECT_FALSE(optionsExist(dir_.path()));

  // The two-language dialogs follow at once.
  ASSERT_TRUE(PostMessageW(hwnd_, WM_KEYDOWN, 'O', 1));
  HWND options = process_.waitForDialog();
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(textOf(options), L"設定 (file to png)");
  sendAndWait(options, WM_COMMAND, IDCANCEL, 0);
  quit();

}

TEST_F(MainWindowTest, ExitCommandsEndTheProgramWithExitCodeZero) {
  const struct {
    const char* name;
    UINT message;
    WPARAM wParam;
  } ways[] = {
      {"Esc", WM_KEYDOWN, VK_ESCAPE},      {"X", WM_KEYDOWN, 'X'},
      {"Exit", WM_COMMAND, IDM_EXIT},      {"close box", WM_SYSCOMMAND, SC_CLOSE},
      {"WM_CLOSE", WM_CLOSE, 0},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    DesktopProcess process;
    ASSERT_EQ(process.start(dir_.path()), static_cast<DWORD>(ERROR_SUCCESS));
    HWND hwnd = process.waitForMainWindow();
    ASSERT_NE(hwnd, nullptr);
    ASSERT_TRUE(PostMessageW(hwnd, way.message, way.wParam, 0));
    DWORD exitCode = 0xFFFFFFFF;
    ASSERT_TRUE(process.waitForExit(exitCode));
    EXPECT_EQ(exitCode, 0u);
  }
  EXPECT_FALSE(optionsExist(dir_.path()));
}

TEST_F(MainWindowTest, SecondStartWithoutPathsBringsTheFirstToTheFrontAndExitsZero) {
  launch(u"P/C/E/");
  // Something else in front first, so the second start has work to do.
  HWND other = CreateWindowExW(0, L"STATIC", L"other", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                               200, 100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(other, nullptr);
  SetForegroundWindow(other);
  {
    const ULONGLONG deadline = GetTickCount64() + kWindowTimeoutMs;
    while (GetForegroundWindow() != other && GetTickCount64() < deadline) Sleep(20);
  }
  ASSERT_EQ(GetForegroundWindow(), other) << "the test's own window must be in front first";

  DesktopProcess second;
  ASSERT_EQ(second.start(dir_.path()), static_cast<DWORD>(ERROR_SUCCESS));
  DWORD exitCode = 0xFFFFFFFF;
  ASSERT_TRUE(second.waitForExit(exitCode));
  EXPECT_EQ(exitCode, 0u);
  // Activation travels through the window system after the second start
  // has ended; wait for it rather than catch it half way.
  const ULONGLONG deadline = GetTickCount64() + kWindowTimeoutMs;
  while (GetForegroundWindow() != hwnd_ && GetTickCount64() < deadline) Sleep(20);
  EXPECT_EQ(GetForegroundWindow(), hwnd_);
  EXPECT_EQ(FindWindowExW(nullptr, hwnd_, L"PIXCRATE", nullptr), nullptr) << "one window only";
  EXPECT_EQ(FindWindowExW(nullptr, nullptr, L"PIXCRATE", nullptr), hwnd_);
  DestroyWindow(other);
  EXPECT_TRUE(process_.running());
  quit();
}

class QuietHost final : public JobHost {
 public:
  void showMessage(const JobMessage&) override {}
};

// Waits until `done` holds and no dialog of `process` has shown for a
// second; a dialog other than the Processing one fails the test, with its
// text. Dialogs named in `cancel` are cancelled when they come, in turn.
void waitForQuietDrop(const DesktopProcess& process, const std::function<bool()>& done,
                      std::vector<std::wstring> cancel = {}) {
  const ULONGLONG deadline = GetTickCount64() + 3 * kWindowTimeoutMs;
  ULONGLONG quietSince = 0;
  while (GetTickCount64() < deadline) {
    HWND dialog = process.currentDialog();
    // A dialog that is closing may still be listed, without its title.
    const std::wstring dialogTitle = dialog != nullptr ? textOf(dialog) : L"";
    if (!cancel.empty() && dialogTitle == cancel.front()) {
      PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
      cancel.erase(cancel.begin());
    } else if (!dialogTitle.empty() && dialogTitle.rfind(L"Processing", 0) != 0 &&
               dialogTitle.rfind(L"Collecting", 0) != 0) {
      wchar_t text[2048] = {};
      GetDlgItemTextW(dialog, 0xFFFF, text, 2048);
      FAIL() << "unexpected dialog " << dialogTitle << ": " << text;
    }
    if (dialog != nullptr || !cancel.empty() || !done()) {
      quietSince = 0;
    } else if (quietSince == 0) {
      quietSince = GetTickCount64();
    } else if (GetTickCount64() - quietSince > 1000) {
      return;
    }
    Sleep(20);
  }
  FAIL() << "the drop did not end";
}

// The package folders (17-digit names) in `folder`.
std::set<std::filesystem::path> packageFolders(const std::filesystem::path& folder) {
  std::set<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::wstring name = entry.path().filename().wstring();
    if (entry.is_directory() && name.size() == 17 &&
        name.find_first_not_of(L"0123456789") == std::wstring::npos) {
      found.insert(entry.path());
    }
  }
  return found;
}

std::vector<std::filesystem::path> pngsIn(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> pngs;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".png") pngs.push_back(entry.path());
  }
  std::sort(pngs.begin(), pngs.end());
  return pngs;
}

std::wstring quoted(const std::filesystem::path& path) { return L"\"" + path.wstring() + L"\""; }

// A path given without quotes must hold no blank.
std::wstring bare(const std::filesystem::path& path) {
  const std::wstring text = path.wstring();
  EXPECT_EQ(text.find_first_of(L" \t"), std::wstring::npos) << "cannot go unquoted: " << text;
  return text;
}

// A copy of the program in a folder of the test, with options.txt beside it.
class ProgramCopyTest : public MainWindowTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(program_);
    std::filesystem::copy_file(pixcrateExePath(), program_ / "pixcrate.exe");
  }
  std::wstring programExe() const { return (program_ / "pixcrate.exe").wstring(); }

  std::filesystem::path program_ = dir_ / "program";
};

// Paths as Windows hands them over, quoted or not: packed into pngs by one
// start, and the pngs restored by another.
TEST_F(ProgramCopyTest, UnquotedAndMixedPathsPackAndRestore) {
  namespace fs = std::filesystem;
  const fs::path in = dir_ / "in";
  writeBytes(in / "tree" / "a.txt", {'a', 'b'});
  writeBytes(in / "tree" / "sub" / "b.bin", std::vector<uint8_t>(10000, 7));
  writeBytes(in / "with space" / "c.txt", {'c'});
  writeBytes(in / "d.bin", std::vector<uint8_t>(10000, 9));
  using Arguments = std::function<std::wstring(const std::vector<fs::path>& pngs)>;
  const struct {
    const char* name;
    std::wstring packArguments;
    Arguments restoreArguments;
    std::vector<std::pair<const char*, std::vector<uint8_t>>> restored;
  } cases[] = {
      {"unquoted pack, mixed restore", bare(in / "tree"),
       [](const std::vector<fs::path>& pngs) {
         std::wstring arguments = quoted(pngs[0]);
         for (size_t i = 1; i < pngs.size(); ++i) arguments += L" " + bare(pngs[i]);
         return arguments;
       },
       {{"tree/a.txt", {'a', 'b'}}, {"tree/sub/b.bin", std::vector<uint8_t>(10000, 7)}}},
      {"mixed pack, unquoted restore", quoted(in / "with space") + L" " + bare(in / "d.bin"),
       [](const std::vector<fs::path>& pngs) {
         std::wstring arguments;
         for (const fs::path& png : pngs) arguments += bare(png) + L" ";
         return arguments;
       },
       {{"with space/c.txt", {'c'}}, {"d.bin", std::vector<uint8_t>(10000, 9)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // file -> png, English, pngs of 24 x 24 so that each package has several.
    writeOptions(program_, u"P/C/E/4/F/1/1/0/24/24/");
    const std::set<fs::path> before = packageFolders(in);
    {
      DesktopProcess pack;
      ASSERT_EQ(pack.start(dir_.path(), c.packArguments, programExe()),
                static_cast<DWORD>(ERROR_SUCCESS));
      waitForQuietDrop(
          pack, [&] { return packageFolders(in).size() > before.size() && pack.waitForMainWindow(); },
          {L"Please set password (optional)", L"Enter png name (optional)"});
      PostMessageW(pack.waitForMainWindow(), WM_CLOSE, 0, 0);
      DWORD exitCode = 1;
      ASSERT_TRUE(pack.waitForExit(exitCode));
    }
    std::vector<fs::path> made;
    for (const fs::path& folder : packageFolders(in)) {
      if (!before.count(folder)) made.push_back(folder);
    }
    ASSERT_EQ(made.size(), 1u);
    const std::vector<fs::path> pngs = pngsIn(made[0]);
    ASSERT_GE(pngs.size(), 2u);

    writeOptions(program_, u"F/C/E/4/F/1/1/0/24/24/");  // png -> file
    DesktopProcess restore;
    ASSERT_EQ(restore.start(dir_.path(), c.restoreArguments(pngs), programExe()),
              static_cast<DWORD>(ERROR_SUCCESS));
    const fs::path into = made[0] / made[0].filename();
    waitForQuietDrop(restore, [&] {
      for (const auto& [name, bytes] : c.restored) {
        if (!fs::exists(into / fs::path(name))) return false;
      }
      return restore.waitForMainWindow() != nullptr;
    });
    for (const auto& [name, bytes] : c.restored) {
      EXPECT_EQ(readBytes(into / fs::path(name)), bytes) << name;
    }
    PostMessageW(restore.waitForMainWindow(), WM_CLOSE, 0, 0);
    DWORD exitCode = 1;
    ASSERT_TRUE(restore.waitForExit(exitCode));
    EXPECT_EQ(exitCode, 0u);
  }
  EXPECT_FALSE(optionsExist(dir_.path())) << "no options.txt in the current folder";
}

// Started with paths, the program reads options.txt beside itself and
// keeps it there for the whole run, after the command-line drop too; the
// current folder's options.txt is neither read nor written.
TEST_F(ProgramCopyTest, StartedWithPathsKeepsOptionsBesideTheProgram) {
  writeOptions(program_, u"A/C/E/4/S/1/1/0/640/480/");  // png analysis
  writeOptions(dir_.path(), u"P/L/J/");
  writeBytes(dir_ / "x.png", {1, 2, 3});
  ASSERT_EQ(process_.start(dir_.path(), bare(dir_ / "x.png"), programExe()),
            static_cast<DWORD>(ERROR_SUCCESS));
  HWND result = process_.waitForDialog(L"Result");
  ASSERT_NE(result, nullptr) << "the drop runs in the mode of the program's options.txt";
  PostMessageW(result, WM_COMMAND, IDOK, 0);
  hwnd_ = process_.waitForMainWindow();
  ASSERT_NE(hwnd_, nullptr);
  const ULONGLONG deadline = GetTickCount64() + kWindowTimeoutMs;
  while (process_.hasDialog() && GetTickCount64() < deadline) Sleep(20);
  EXPECT_EQ(title(), L"pxc") << "Compact, as beside the program";
  sendAndWait(hwnd_, WM_KEYDOWN, 'L', 1);
  EXPECT_EQ(readOptions(program_), u"A/L/E/4/S/1/1/0/640/480/");
  EXPECT_EQ(readOptions(dir_.path()), u"P/L/J/") << "the current folder's file is left alone";
  quit();
}

// A command line of a path that is not there: a box names it, before
// anything else, and nothing is packed.
TEST_F(MainWindowTest, StartWithAMissingPathSaysWhichAndDoesNothing) {
  writeOptions(dir_.path(), u"P/C/E/");
  ASSERT_EQ(process_.start(dir_.path(), L"C:\\no\\such\\file.txt"), static_cast<DWORD>(ERROR_SUCCESS));
  HWND box = process_.waitForDialog();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(textOf(box), L"Error") << "no password dialog first";
  wchar_t text[1024] = {};
  GetDlgItemTextW(box, 0xFFFF, text, 1024);
  EXPECT_NE(std::wstring(text).find(L"C:\\no\\such\\file.txt"), std::wstring::npos) << text;
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  hwnd_ = process_.waitForMainWindow();
  ASSERT_NE(hwnd_, nullptr);
  const ULONGLONG deadline = GetTickCount64() + kWindowTimeoutMs;
  while (process_.hasDialog() && GetTickCount64() < deadline) Sleep(20);
  EXPECT_FALSE(process_.hasDialog());
  quit();
}

// A second start with paths while the first is idle: the first packs them
// exactly as a drop with the mouse (both dialogs, then the job), and the
// second ends at once with exit code 0.
TEST_F(MainWindowTest, SecondStartWithPathsDropsThemInTheIdleFirst) {
  namespace fs = std::filesystem;
  writeBytes(dir_ / "in" / "tree" / "a.txt", {'a'});
  launch(u"P/C/E/4/S/1/1/0/640/480/");
  DesktopProcess second;
  ASSERT_EQ(second.start(dir_ / "in", L"tree"), static_cast<DWORD>(ERROR_SUCCESS))
      << "a path relative to the second start's folder";
  DWORD exitCode = 1;
  ASSERT_TRUE(second.waitForExit(exitCode));
  EXPECT_EQ(exitCode, 0u);
  waitForQuietDrop(process_, [&] { return !packageFolders(dir_ / "in").empty(); },
                   {L"Please set password (optional)", L"Enter png name (optional)"});
  const std::set<fs::path> made = packageFolders(dir_ / "in");
  ASSERT_EQ(made.size(), 1u);
  // The package's one png and its checks png, which sorts after it.
  const std::vector<fs::path> pngs = pngsIn(*made.begin());
  ASSERT_EQ(pngs.size(), 2u);
  EXPECT_NE(pngs[1].filename().wstring().find(L"_checks.png"), std::wstring::npos);
  ReadJob job;
  const ScanFacts facts = job.scan({pngs[0].u16string()});
  ASSERT_EQ(facts.packages.size(), 1u);
  EXPECT_TRUE(facts.anyComplete());
  EXPECT_TRUE(process_.running());
  quit();
}

// While the first shows a dialog, a second start with paths tells the user
// so, in the first's language, and nothing changes in the first.
TEST_F(MainWindowTest, SecondStartWithPathsWhileTheFirstShowsADialogTellsAndChangesNothing) {
  namespace fs = std::filesystem;
  writeBytes(dir_ / "in" / "a.txt", {'a'});
  const struct {
    const char16_t* options;
    const wchar_t* dialog;
    const wchar_t* caption;
    const wchar_t* textStart;
  } cases[] = {
      {u"P/C/E/4/S/1/1/0/640/480/", L"Options (file to png)", L"pixcrate", L"pixcrate is busy"},
      {u"P/C/J/4/S/1/1/0/640/480/", L"設定 (file to png)", L"pixcrate", L"pixcrateは処理中か"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::toUtf8(c.options));
    DesktopProcess first;
    writeOptions(dir_.path(), c.options);
    ASSERT_EQ(first.start(dir_.path()), static_cast<DWORD>(ERROR_SUCCESS));
    HWND hwnd = first.waitForMainWindow();
    ASSERT_NE(hwnd, nullptr);
    ASSERT_TRUE(PostMessageW(hwnd, WM_KEYDOWN, 'O', 1));
    HWND options = first.waitForDialog(c.dialog);
    ASSERT_NE(options, nullptr);

    DesktopProcess second;
    ASSERT_EQ(second.start(dir_.path(), bare(dir_ / "in" / "a.txt")),
              static_cast<DWORD>(ERROR_SUCCESS));
    HWND box = second.waitForDialog(c.caption);
    ASSERT_NE(box, nullptr) << "the second start says why it did nothing";
    wchar_t text[2048] = {};
    GetDlgItemTextW(box, 0xFFFF, text, 2048);
    EXPECT_EQ(std::wstring(text).rfind(c.textStart, 0), 0u) << text;
    EXPECT_NE(std::wstring(text).find((dir_ / "in" / "a.txt").wstring()), std::wstring::npos) << text;
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    DWORD exitCode = 0;
    ASSERT_TRUE(second.waitForExit(exitCode));
    EXPECT_EQ(exitCode, 1u);

    // The first still shows only its dialog, and nothing was made.
    Sleep(500);
    EXPECT_EQ(first.waitForDialog(), options);
    EXPECT_EQ(textOf(options), c.dialog);
    EXPECT_TRUE(packageFolders(dir_ / "in").empty());
    EXPECT_EQ(readOptions(dir_.path()), c.options);
    sendAndWait(options, WM_COMMAND, IDCANCEL, 0);
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    ASSERT_TRUE(first.waitForExit(exitCode));
  }
}

// pixcrate.exe "a.png" "b.png" restores at start when png -> file is the
// saved mode, before its window first shows.
TEST_F(MainWindowTest, PathsOnTheCommandLineAreRestoredAtStartInTheSavedMode) {
  namespace fs = std::filesystem;
  const fs::path program = dir_ / "program";
  fs::create_directories(program);
  fs::copy_file(pixcrateExePath(), program / "pixcrate.exe");
  writeOptions(program, u"F/C/E/");  // png -> file
  writeBytes(dir_ / "in" / "tree" / "a.txt", {'a', 'b'});
  writeBytes(dir_ / "in" / "tree" / "sub" / "b.bin", std::vector<uint8_t>(3000, 7));
  PackOptions options;
  options.shapeMode = ShapeMode::FixedSize;
  options.width = 20;
  options.height = 10;
  PackJob job(platform::systemClock());
  QuietHost host;
  const PackOutcome packed = job.run({(dir_ / "in" / "tree").u16string()}, options, host);
  ASSERT_TRUE(packed.encode.completed);
  ASSERT_GE(packed.encode.pieces.size(), 2u);
  std::wstring arguments;
  for (const auto& piece : packed.encode.pieces) {
    arguments += L"\"" + std::wstring(reinterpret_cast<const wchar_t*>(piece.c_str())) + L"\" ";
  }
  ASSERT_EQ(process_.start(dir_.path(), arguments, (program / "pixcrate.exe").wstring()),
            static_cast<DWORD>(ERROR_SUCCESS));
  hwnd_ = process_.waitForMainWindow();
  ASSERT_NE(hwnd_, nullptr);
  // The window shows while the drop is still handled: the Processing dialog
  // comes and goes by itself, nothing else shows, and the files appear
  // (each under its name only once it is whole).
  const fs::path restored = fs::path(packed.outputFolder) / packed.packageId / "tree";
  waitForQuietDrop(process_, [&] {
    return fs::exists(restored / "a.txt") && fs::exists(restored / "sub" / "b.bin");
  });
  EXPECT_FALSE(process_.hasDialog());
  EXPECT_EQ(readBytes(restored / "a.txt"), (std::vector<uint8_t>{'a', 'b'}));
  EXPECT_EQ(readBytes(restored / "sub" / "b.bin"), std::vector<uint8_t>(3000, 7));
  quit();
}

// Above 96 dpi the window grows with the screen: a 144-pixel window would
// be unusable at 200 %. Wine takes the dpi from the user's LogPixels at
// each program start; the old value is put back afterwards.
class LogPixels {
 public:
  explicit LogPixels(DWORD dpi) {
    DWORD size = sizeof old_;
    had_ = RegGetValueW(HKEY_CURRENT_USER, kKey, L"LogPixels", RRF_RT_REG_DWORD, nullptr, &old_,
                        &size) == ERROR_SUCCESS;
    RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"LogPixels", REG_DWORD, &dpi, sizeof dpi);
  }
  ~LogPixels() {
    if (had_) {
      RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"LogPixels", REG_DWORD, &old_, sizeof old_);
    } else {
      RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"LogPixels");
    }
  }

 private:
  static constexpr wchar_t kKey[] = L"Control Panel\\Desktop";
  DWORD old_ = 0;
  bool had_ = false;
};

TEST_F(MainWindowTest, AtTwiceTheDpiTheClientAreaDoubles) {
  {
    LogPixels dpi(192);
    launch(u"P/C/E/");
  }
  EXPECT_EQ(clientSize(hwnd_).cx, 288);
  EXPECT_EQ(clientSize(hwnd_).cy, 288);
  sendAndWait(hwnd_, WM_KEYDOWN, 'L', 1);
  EXPECT_EQ(clientSize(hwnd_).cx, 576);
  EXPECT_EQ(clientSize(hwnd_).cy, 576);
  quit();
}

TEST_F(MainWindowTest, OtherCommandIdsAreLeftAlone) {
  launch(u"P/C/E/");
  std::filesystem::remove(dir_ / "options.txt");
  sendAndWait(hwnd_, WM_COMMAND, 40000, 0);
  sendAndWait(hwnd_, WM_COMMAND, 1, 0);
  EXPECT_TRUE(process_.running());
  EXPECT_FALSE(process_.hasDialog());
  EXPECT_FALSE(optionsExist(dir_.path()));
  quit();
}

}  // namespace
}  // namespace pixcrate::testing
