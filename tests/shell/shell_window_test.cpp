// The shell in process: menus and strings in both languages, every menu
// command and its effect, drops, and the set-password and png name
// dialogs, driven from a helper thread while the dialog runs modally.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "desktop_process.h"
#include "app_fixture.h"
#include "dialog_driver.h"
#include "dialog_script.h"
#include "engine/temp_dir.h"
#include "platform/platform.h"
#include "resource.h"
#include "shell/app.h"
#include "shell/argument_cases.h"
#include "shell/core/shell_text.h"
#include "shell/commands.h"
#include "shell/dialogs.h"
#include "shell/win_text.h"

namespace pixcrate::shell {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// ------------------------------------------------------------- resources

std::vector<std::pair<UINT, std::wstring>> menuItems(HMENU menu) {
  // Flattens a menu bar into (id, text) pairs in display order. Each top-level popup gives an
  // entry with id 0, followed by its items. Separators are skipped, so 0 marks only popup titles.
  // Texts keep their & marks and are cut at 127 characters.
  std::vector<std::pair<UINT, std::wstring>> items;
  for (int top = 0; top < GetMenuItemCount(menu); ++top) {
    wchar_t text[128] = {};
    GetMenuStringW(menu, static_cast<UINT>(top), text, 128, MF_BYPOSITION);
    items.emplace_back(0, text);
    HMENU sub = GetSubMenu(menu, top);
    for (int i = 0; i < GetMenuItemCount(sub); ++i) {
      const UINT id = GetMenuItemID(sub, i);
      if (id == 0) continue;  // separator
      GetMenuStringW(sub, static_cast<UINT>(i), text, 128, MF_BYPOSITION);
      items.emplace_back(id, text);
    }
  }
  return items;
}

// Both menus are compared whole, so a reordered, renamed, added or missing item fails. The
// Japanese menu has IDM_ENGLISH where the English one has IDM_JAPANESE.
TEST(ShellResources, MenusInBothLanguagesHaveTheirTextsAndOfferTheOtherLanguage) {
  const std::vector<std::pair<UINT, std::wstring>> english = {
      {0, L"&File"},  {IDM_OPTIONS, L"&Options"}, {IDM_EXIT, L"E&xit"},
      {0, L"&Mode"},  {IDM_FILE_TO_PNG, L"file -> &png"}, {IDM_PNG_TO_FILE, L"png -> &file"},
      {IDM_PNG_ANALYSIS, L"png &Analysis"},
      {0, L"&View"},  {IDM_COMPACT, L"&Compact"}, {IDM_LARGE, L"&Large"}, {IDM_JAPANESE, L"&Japanese"},
      {0, L"&Help"},  {IDM_PRODUCT_PAGE, L"Go to &product page"}, {IDM_MANUAL, L"&Manual"},
      {IDM_ABOUT, L"&About ..."},
  };
  const std::vector<std::pair<UINT, std::wstring>> japanese = {
      {0, L"ファイル(&F)"}, {IDM_OPTIONS, L"設定(&O)"}, {IDM_EXIT, L"終了(&x)"},
      {0, L"モード(&M)"}, {IDM_FILE_TO_PNG, L"file -> &png"}, {IDM_PNG_TO_FILE, L"png -> &file"},
      {IDM_PNG_ANALYSIS, L"png 解析(&A)"},
      {0, L"表示(&V)"}, {IDM_COMPACT, L"コンパクト(&C)"}, {IDM_LARGE, L"拡大(&L)"}, {IDM_ENGLISH, L"&English"},
      {0, L"ヘルプ(&H)"}, {IDM_PRODUCT_PAGE, L"製品ページ(&p)"}, {IDM_MANUAL, L"マニュアル(&M)"},
      {IDM_ABOUT, L"pixcrateについて(&A)"},
  };
  // Menus loaded this way belong to no window, hence the DestroyMenu calls at the end.
  HMENU en = LoadMenuW(instance(), MAKEINTRESOURCEW(IDM_MENU_ENGLISH));
  HMENU ja = LoadMenuW(instance(), MAKEINTRESOURCEW(IDM_MENU_JAPANESE));
  ASSERT_NE(en, nullptr);
  ASSERT_NE(ja, nullptr);
  EXPECT_EQ(menuItems(en), english);
  EXPECT_EQ(menuItems(ja), japanese);
  DestroyMenu(en);
  DestroyMenu(ja);
}

// Walks every string block of the program in every language it exists in,
// so a string added to one table only is caught.
std::map<WORD, std::set<UINT>> stringIdsByLanguage() {
  // Win32 keeps strings in blocks of 16, and each block's resource name is its id / 16 + 1. Each
  // slot is a WORD length followed by that many UTF-16 units, with length 0 for an empty slot. The
  // result maps each language to the ids whose slots are non-empty.
  std::map<WORD, std::set<UINT>> ids;
  struct Walk {
    std::map<WORD, std::set<UINT>>* ids;
    UINT block = 0;
  } walk{&ids};
  // Both callbacks are captureless lambdas, as the API needs plain function pointers, so the
  // shared Walk state travels through the LONG_PTR parameter. The block is set before its
  // languages are walked.
  EnumResourceNamesW(
      instance(), reinterpret_cast<LPCWSTR>(RT_STRING),
      [](HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR param) -> BOOL {
        auto& w = *reinterpret_cast<Walk*>(param);
        w.block = static_cast<UINT>(reinterpret_cast<ULONG_PTR>(name));
        EnumResourceLanguagesW(
            module, type, name,
            [](HMODULE m, LPCWSTR t, LPCWSTR n, WORD language, LONG_PTR p) -> BOOL {
              auto& w = *reinterpret_cast<Walk*>(p);
              HRSRC found = FindResourceExW(m, t, n, language);
              const auto* text = static_cast<const WORD*>(LockResource(LoadResource(m, found)));
              const WORD* end = text + SizeofResource(m, found) / 2;
              // A block holds at most 16 slots. The end check stops the walk on a block that is
              // shorter than 16 slots.
              for (UINT i = 0; i < 16 && text < end; ++i) {
                // Example: block 3, slot 5 gives id (3 - 1) * 16 + 5 = 37.
                if (*text != 0) (*w.ids)[language].insert((w.block - 1) * 16 + i);
                // Skips the length word and the characters it counts, landing on the next slot's
                // length.
                text += 1 + *text;
              }
              return TRUE;
            },
            param);
        return TRUE;
      },
      reinterpret_cast<LONG_PTR>(&walk));
  return ids;
}

// The id sets must match exactly across two languages, and every id must load as non-empty through
// loadString in both. An id with no string, such as 9999 here, gives an empty result.
TEST(ShellResources, EveryStringExistsInBothLanguages) {
  const auto ids = stringIdsByLanguage();
  const WORD english = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
  const WORD japanese = MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT);
  ASSERT_EQ(ids.size(), 2u) << "string tables in exactly two languages";
  ASSERT_TRUE(ids.count(english) && ids.count(japanese));
  EXPECT_EQ(ids.at(english), ids.at(japanese));
  for (UINT id : ids.at(english)) {
    EXPECT_FALSE(loadString(instance(), id, Language::English).empty()) << id;
    EXPECT_FALSE(loadString(instance(), id, Language::Japanese).empty()) << id;
  }
  EXPECT_EQ(loadString(instance(), IDS_APP_TITLE, Language::Japanese), u"pixcrate");
  EXPECT_EQ(loadString(instance(), IDS_CLI_NAME, Language::English), u"pxc");
  EXPECT_EQ(loadString(instance(), IDS_WINDOW_CLASS, Language::Japanese), u"PIXCRATE");
  EXPECT_TRUE(loadString(instance(), 9999, Language::English).empty());
}

TEST(ShellResources, EnglishAcceleratorsOpenAboutJapaneseHasNone) {
  HACCEL table = LoadAcceleratorsW(instance(), MAKEINTRESOURCEW(IDA_ACCEL_ENGLISH));
  ASSERT_NE(table, nullptr);
  ACCEL entries[4] = {};
  // A buffer of 4 lets a third entry show up as a count of 3 instead of being silently cut off.
  ASSERT_EQ(CopyAcceleratorTableW(table, entries, 4), 2);
  std::set<WORD> keys;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(entries[i].cmd, IDM_ABOUT);
    // FVIRTKEY is clear, so key holds a character code: the two entries are Alt+? and Alt+/.
    EXPECT_TRUE(entries[i].fVirt & FALT);
    EXPECT_FALSE(entries[i].fVirt & FVIRTKEY);
    keys.insert(entries[i].key);
  }
  EXPECT_EQ(keys, (std::set<WORD>{'?', '/'}));
  // The Japanese accelerator table must not exist at all, so loading it gives null.
  EXPECT_EQ(LoadAcceleratorsW(instance(), MAKEINTRESOURCEW(IDA_ACCEL_JAPANESE)), nullptr);
}

TEST(ShellResources, ModePicturesAre144Square) {
  for (WORD id : {IDB_FILE_TO_PNG, IDB_PNG_TO_FILE, IDB_PNG_ANALYSIS}) {
    // A size of 0, 0 loads each bitmap at its own size, so 144 is the size stored in the resource.
    HBITMAP picture = static_cast<HBITMAP>(
        LoadImageW(instance(), MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR));
    ASSERT_NE(picture, nullptr) << id;
    BITMAP info = {};
    GetObjectW(picture, sizeof info, &info);
    EXPECT_EQ(info.bmWidth, 144);
    EXPECT_EQ(info.bmHeight, 144);
    DeleteObject(picture);
  }
  EXPECT_NE(LoadIconW(instance(), MAKEINTRESOURCEW(IDI_PIXCRATE)), nullptr);
}

// The key table lists numpad and OEM variants separately. Keys with no command make commandForKey
// return false. nextModeCommand cycles through the three modes and wraps back to FileToPng.
TEST(ShellCommands, KeysAndClicksMapToTheirCommands) {
  const struct {
    WORD key;
    Command command;
  } keys[] = {
      {VK_ESCAPE, Command::Exit},     {'X', Command::Exit},          {VK_LEFT, Command::PngToFile},
      {VK_DOWN, Command::PngToFile},  {'P', Command::PngToFile},     {VK_UP, Command::FileToPng},
      {VK_RIGHT, Command::FileToPng}, {'F', Command::FileToPng},     {'A', Command::PngAnalysis},
      {'C', Command::Compact},        {VK_SUBTRACT, Command::Compact}, {VK_OEM_MINUS, Command::Compact},
      {'L', Command::Large},          {VK_ADD, Command::Large},      {VK_OEM_PLUS, Command::Large},
      {'O', Command::Options},
  };
  for (const auto& k : keys) {
    Command got{};
    ASSERT_TRUE(commandForKey(k.key, got)) << k.key;
    EXPECT_EQ(got, k.command) << k.key;
  }
  Command unused{};
  for (WORD key : {WORD{VK_RETURN}, WORD{'Q'}, WORD{VK_SPACE}, WORD{'H'}}) {
    EXPECT_FALSE(commandForKey(key, unused)) << key;
  }
  EXPECT_EQ(nextModeCommand(Mode::FileToPng), Command::PngToFile);
  EXPECT_EQ(nextModeCommand(Mode::PngToFile), Command::PngAnalysis);
  EXPECT_EQ(nextModeCommand(Mode::PngAnalysis), Command::FileToPng);
}

// ------------------------------------------------------------ main window

class ShellWindowTest : public AppTest {
 protected:
  // openDocument is replaced by a recorder, so Manual and ProductPage can be checked without
  // opening anything.
  void SetUp() override {
    AppTest::SetUp();
    app_.openDocument = [this](HWND, const std::u16string& target) { opened_.push_back(target); };
  }

  // Writes the options, loads them into app_.settings, then creates the window shown without
  // activation. The settings are read once, before the window exists.
  HWND create(const std::u16string& options) {
    writeOptionsFile(options);
    app_.loadSettings();
    return createMainWindow(app_, SW_SHOWNOACTIVATE);
  }
  void writeOptionsFile(const std::u16string& options) {
    // An empty string writes no file, so loadSettings sees whatever options.txt is in the folder.
    // Tests remove it first to get the defaults.
    if (!options.empty()) testing::writeOptions(dir_.path(), options);
  }
  // False also for an item the menu does not have (GetMenuState gives -1).
  bool checked(UINT id) const {
    const UINT state = GetMenuState(GetMenu(app_.window), id, MF_BYCOMMAND);
    return state != static_cast<UINT>(-1) && (state & MF_CHECKED) != 0;
  }
  // SendMessageW returns after the window has handled the command, so its effects can be checked
  // on the next line. The command value goes out as the menu id.
  void command(Command c) { SendMessageW(app_.window, WM_COMMAND, static_cast<WPARAM>(c), 0); }

  std::vector<std::u16string> opened_;
};

// With no options file, the menu starts in Japanese with file -> png and Compact checked. Other
// option strings pick the mode, view and language each case expects.
TEST_F(ShellWindowTest, MenuFollowsTheStartLanguageAndChecksModeAndView) {
  const struct {
    const char16_t* options;
    const wchar_t* firstMenu;
    UINT modeItem, viewItem;
  } cases[] = {
      {u"", L"ファイル(&F)", IDM_FILE_TO_PNG, IDM_COMPACT},
      {u"A/L/E/", L"&File", IDM_PNG_ANALYSIS, IDM_LARGE},
      {u"F/C/J/", L"ファイル(&F)", IDM_PNG_TO_FILE, IDM_COMPACT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.firstMenu);
    // Removed so the options a previous case wrote cannot carry over into this one.
    fs::remove(dir_ / "options.txt");
    ASSERT_NE(create(c.options), nullptr);
    wchar_t text[64] = {};
    GetMenuStringW(GetMenu(app_.window), 0, text, 64, MF_BYPOSITION);
    EXPECT_EQ(std::wstring(text), c.firstMenu);
    // Each menu offers only the other language.
    const bool japaneseMenu = std::wstring(c.firstMenu) != L"&File";
    EXPECT_EQ(GetMenuState(GetMenu(app_.window), IDM_ENGLISH, MF_BYCOMMAND) != static_cast<UINT>(-1),
              japaneseMenu);
    EXPECT_EQ(GetMenuState(GetMenu(app_.window), IDM_JAPANESE, MF_BYCOMMAND) != static_cast<UINT>(-1),
              !japaneseMenu);
    for (UINT item : {IDM_FILE_TO_PNG, IDM_PNG_TO_FILE, IDM_PNG_ANALYSIS, IDM_COMPACT, IDM_LARGE,
                      IDM_JAPANESE, IDM_ENGLISH}) {
      // Exactly the mode and view items are checked. The language items are never checked, and one
      // of them is absent from each menu.
      EXPECT_EQ(checked(item), item == c.modeItem || item == c.viewItem) << item;
    }
    DestroyWindow(app_.window);
  }
}

// Every item of both menus, chosen, and what it must do.
TEST_F(ShellWindowTest, EveryMenuCommandIsHandled) {
  // The ids come from the menu resources themselves, so a new menu item without a case in the
  // switch reaches default and fails.
  for (Language start : {Language::English, Language::Japanese}) {
    HMENU menu = LoadMenuW(instance(), MAKEINTRESOURCEW(start == Language::English ? IDM_MENU_ENGLISH
                                                                                   : IDM_MENU_JAPANESE));
    std::vector<UINT> ids;
    for (const auto& item : menuItems(menu)) {
      if (item.first != 0) ids.push_back(item.first);
    }
    DestroyMenu(menu);
    for (UINT id : ids) {
      SCOPED_TRACE(id);
      fs::remove(dir_ / "options.txt");
      opened_.clear();
      ASSERT_NE(create(start == Language::English ? u"P/C/E/" : u"P/C/J/"), nullptr);
      HWND window = app_.window;
      // The cast relies on the menu ids and the Command values being the same numbers.
      const Command c = static_cast<Command>(id);
      switch (c) {
        case Command::Options: {
          // DialogDriver waits for a dialog with this title and then runs the action in it. The
          // Options title differs by language.
          DialogDriver driver(start == Language::English ? L"Options (file to png)" : L"設定 (file to png)",
                              [](HWND d) { press(d, IDCANCEL); });
          command(c);
          EXPECT_TRUE(driver.found());
          break;
        }
        case Command::About: {
          DialogDriver driver(L"About", [](HWND d) { press(d, IDOK); });
          command(c);
          EXPECT_TRUE(driver.found());
          break;
        }
        case Command::Japanese:
        case Command::English: {
          // Switching language shows a Notice box first, and the setting must have changed by the
          // time the command returns.
          DialogDriver driver(L"Notice", [](HWND d) { press(d, IDOK); });
          command(c);
          EXPECT_TRUE(driver.found());
          EXPECT_EQ(app_.settings.language, c == Command::Japanese ? Language::Japanese : Language::English);
          break;
        }
        case Command::Exit:
          command(c);
          // Exit destroys the window during the SendMessageW call.
          EXPECT_FALSE(IsWindow(window));
          break;
        case Command::FileToPng:
          // The mode is moved away first so the change to FileToPng is visible; Compact below does
          // the same with the view.
          app_.settings.mode = Mode::PngAnalysis;
          command(c);
          EXPECT_EQ(app_.settings.mode, Mode::FileToPng);
          EXPECT_TRUE(checked(id));
          break;
        case Command::PngToFile:
        case Command::PngAnalysis:
          command(c);
          EXPECT_EQ(app_.settings.mode, c == Command::PngToFile ? Mode::PngToFile : Mode::PngAnalysis);
          EXPECT_TRUE(checked(id));
          EXPECT_FALSE(checked(IDM_FILE_TO_PNG));
          break;
        case Command::Large:
          command(c);
          EXPECT_EQ(app_.settings.view, View::Large);
          EXPECT_TRUE(checked(id));
          EXPECT_FALSE(checked(IDM_COMPACT));
          break;
        case Command::Compact:
          app_.settings.view = View::Large;
          command(c);
          EXPECT_EQ(app_.settings.view, View::Compact);
          EXPECT_TRUE(checked(id));
          break;
        case Command::Manual:
        case Command::ProductPage: {
          command(c);
          ASSERT_EQ(opened_.size(), 1u);
          // No productPage is set, so Product page opens the manual too: programFolder plus
          // manual.mht, or manualj.mht when the start language is Japanese.
          const std::u16string expected =
              programFolder() + (start == Language::Japanese ? u"manualj.mht" : u"manual.mht");
          EXPECT_EQ(opened_[0], expected) << "no product page given: the manual";
          break;
        }
        default:
          ADD_FAILURE() << "menu item " << id << " has no command";
      }
      if (IsWindow(window)) DestroyWindow(window);
      // The window's end posts WM_QUIT, which would end the next modal loop at once.
      MSG message;
      // Empties the thread's whole queue, WM_QUIT included.
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      }
    }
  }
}

TEST_F(ShellWindowTest, ProductPageOpensTheGivenAddress) {
  // When productPage is set, the command opens that exact string.
  app_.productPage = u"https://example.invalid/pixcrate";
  ASSERT_NE(create(u"P/C/E/"), nullptr);
  command(Command::ProductPage);
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], app_.productPage);
}

TEST_F(ShellWindowTest, DraggingTheBorderKeepsTheWindowRectangle) {
  ASSERT_NE(create(u"P/C/E/"), nullptr);
  RECT current = {};
  GetWindowRect(app_.window, &current);
  RECT proposed = {current.left, current.top, current.right + 50, current.bottom + 70};
  // The window answers WM_SIZING by writing its current rectangle back into the proposed one, so a
  // border drag cannot resize it.
  SendMessageW(app_.window, WM_SIZING, WMSZ_BOTTOMRIGHT, reinterpret_cast<LPARAM>(&proposed));
  EXPECT_TRUE(EqualRect(&proposed, &current));
}

TEST_F(ShellWindowTest, DroppedPathsComeFromTheHandleWhateverTheirLength) {
  // The long path is 3 + 400 + 9 = 412 characters, beyond the 260 of MAX_PATH. Reading it
  // therefore needs each file's own length, not a fixed buffer.
  const std::wstring longPath = L"C:\\" + std::wstring(400, L'x') + L"\\file.png";
  HDROP drop = makeDrop({L"C:\\a.png", longPath, L"D:\\folder"});
  const DroppedPaths fromHandle = DroppedPaths::read(drop);
  ASSERT_EQ(fromHandle.count(), 3u);
  EXPECT_EQ(fromHandle.path(0), u"C:\\a.png");
  EXPECT_EQ(fromHandle.path(1), u16(longPath.c_str()));
  EXPECT_EQ(fromHandle.path(2), u"D:\\folder");
  // GlobalFree releases the handle makeDrop built, since DroppedPaths::read is only given it to
  // read.
  GlobalFree(drop);
}

// The portable splitter against the system's own: each argument text after
// a program path, as a command line.
TEST(CommandLineSplitting, SplitsAsTheSystemDoes) {
  // CommandLineToArgvW treats the first token as a program path with its own rules, so a fixed
  // program path is put in front and argument 0 is skipped. The reinterpret_cast relies on wchar_t
  // being 16 bits on Windows.
  for (const ArgumentCase& c : kArgumentCases) {
    const std::wstring commandLine =
        L"C:\\pixcrate.exe " + std::wstring(reinterpret_cast<const wchar_t*>(c.text));
    int count = 0;
    LPWSTR* arguments = CommandLineToArgvW(commandLine.c_str(), &count);
    ASSERT_NE(arguments, nullptr);
    std::vector<std::u16string> system;
    for (int i = 1; i < count; ++i) system.push_back(u16(arguments[i]));
    LocalFree(arguments);
    EXPECT_EQ(splitArguments(c.text), system) << platform::toUtf8(u16(commandLine.c_str()));
  }
}

// Paths at start, quoted or not, are a drop handled while the window is
// made; later drops read their handle.
TEST_F(ShellWindowTest, CommandLineDropIsHandledAtCreationThenDropsReadTheHandle) {
  // The space in "in two" makes the second path need quotes, so startWith must handle both the
  // quoted and the unquoted form.
  fs::create_directories(dir_ / "in two");
  testing::writeBytes(dir_ / "one.png", {1});
  const std::u16string one = (dir_ / "one.png").u16string();
  const std::u16string two = (dir_ / "in two").u16string();
  app_.startWith(one + u" \"" + two + u"\"");
  app_.settingsFile = (dir_ / "options.txt").u16string();
  EXPECT_EQ(app_.commandLinePaths, (std::vector<std::u16string>{one, two}));
  writeOptionsFile(u"F/C/E/");
  app_.loadSettings();
  // Neither path holds a package: the message, then the switch to analysis.
  std::wstring box;
  // The script expects the Error box during createMainWindow itself, because the command-line drop
  // runs while the window is being made.
  DialogScript first({readBox(L"Error", box)});
  ASSERT_NE(createMainWindow(app_, SW_SHOWNOACTIVATE), nullptr);
  EXPECT_EQ(first.missing(), L"");
  EXPECT_EQ(box.rfind(L"No pxc png's found", 0), 0u) << box;
  EXPECT_EQ(app_.droppedPaths.all(), (std::vector<std::u16string>{one, two}));
  EXPECT_FALSE(app_.commandLineDropPending);
  EXPECT_EQ(app_.settings.mode, Mode::PngAnalysis);

  HDROP drop = makeDrop({L"C:\\later.png"});
  DialogScript second({pressIn(L"Result", IDOK)});
  // A later drop in analysis mode goes through WM_DROPFILES, shows the Result dialog, and replaces
  // droppedPaths with its own path.
  SendMessageW(app_.window, WM_DROPFILES, reinterpret_cast<WPARAM>(drop), 0);
  EXPECT_EQ(second.missing(), L"");
  EXPECT_EQ(app_.droppedPaths.all(), std::vector<std::u16string>{u"C:\\later.png"});
}

// A path that is not there, or none at all: a box names what was given and
// nothing else happens, whatever the mode.
TEST_F(ShellWindowTest, CommandLineDropOfNothingUsableIsToldAndDropsNothing) {
  // In one case an existing path is paired with a missing one; in the other, an empty quoted
  // argument names nothing. Each case builds a fresh App, so no state from the fixture or an
  // earlier case carries over.
  const std::u16string here = (dir_ / "here.txt").u16string();
  testing::writeBytes(dir_ / "here.txt", {1});
  const struct {
    std::u16string argumentText;
    const wchar_t* named;
  } cases[] = {
      {here + u" C:\\no\\such.txt", L"C:\\no\\such.txt"},
      {u"\"\"", L"names no file or folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::toUtf8(u16(c.named)));
    App app;
    app.instance = instance();
    app.startWith(c.argumentText);
    app.settingsFile = (dir_ / "options.txt").u16string();
    std::wstring box;
    DialogScript script({readBox(L"Error", box)});
    HWND hwnd = createMainWindow(app, SW_SHOWNOACTIVATE);
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(script.missing(), L"");
    EXPECT_NE(box.find(c.named), std::wstring::npos) << platform::toUtf8(u16(box.c_str()));
    EXPECT_TRUE(app.droppedPaths.all().empty()) << "nothing dropped";
    EXPECT_FALSE(app.dropInProgress);
    DestroyWindow(hwnd);
    // The window's end posts WM_QUIT, which would close the next box at once.
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
}

// A second start's block: taken as a drop only when the window is free and
// the sender still waits; otherwise the answer is busy, in the window's
// language, and nothing is dropped.
TEST_F(ShellWindowTest, HandOverIsTakenOnlyWhileTheWindowIsFree) {
  ASSERT_NE(create(u"A/C/E/"), nullptr);  // png Analysis: the drop shows the Result dialog
  const std::vector<std::u16string> paths = {u"C:\\a b\\one.png", u"D:\\two.png"};
  // Wraps a block in a COPYDATASTRUCT tagged kHandOverTag. cbData counts bytes, so a 10-character
  // block is 20. The window's reply is returned.
  const auto send = [this](const std::u16string& block) {
    COPYDATASTRUCT data = {};
    data.dwData = kHandOverTag;
    data.cbData = static_cast<DWORD>(block.size() * sizeof(char16_t));
    data.lpData = const_cast<char16_t*>(block.data());
    return SendMessageW(app_.window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
  };
  // A deadline one minute ahead, so the sender still counts as waiting. GetTickCount64() - 1 below
  // is a deadline already past.
  const uint64_t later = GetTickCount64() + 60000;
  const struct {
    const char* name;
    std::u16string block;
    bool disabled;
    LRESULT reply;
  } refused[] = {
      {"not a hand-over block", std::u16string(u"C:\\x.png"), false, 0},
      {"the sender stopped waiting", encodeHandOver({GetTickCount64() - 1, paths}), false,
       kHandOverBusy},
      {"a modal dialog disables the window", encodeHandOver({later, paths}), true, kHandOverBusy},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Disabling the window stands in for a modal dialog. An untagged block gets 0; an expired or
    // disabled hand-over gets kHandOverBusy.
    EnableWindow(app_.window, c.disabled ? FALSE : TRUE);
    DialogScript none({});
    EXPECT_EQ(send(c.block), c.reply);
    EXPECT_EQ(none.missing(), L"");
    EXPECT_TRUE(app_.droppedPaths.all().empty());
  }
  EnableWindow(app_.window, TRUE);

  app_.settings.language = Language::Japanese;
  app_.dropInProgress = true;
  // While a drop is under way the reply is busy, with kHandOverJapanese ORed in because the
  // window's language is Japanese.
  EXPECT_EQ(send(encodeHandOver({later, paths})), kHandOverBusy | kHandOverJapanese);
  app_.dropInProgress = false;

  DialogScript result({pressIn(L"Result", IDOK)});
  // kHandOverTaken comes back only after the drop has run inside the SendMessageW call: the Result
  // dialog was answered, and dropInProgress is false again.
  EXPECT_EQ(send(encodeHandOver({later, paths})), kHandOverTaken);
  EXPECT_EQ(result.missing(), L"");
  EXPECT_EQ(app_.droppedPaths.all(), paths);
  EXPECT_FALSE(app_.dropInProgress);
}

// --------------------------------------------------------- small dialogs

class SmallDialogTest : public ShellWindowTest {};

// In each case the edit first shows the remembered password, then is retyped (or left alone)
// before the button is pressed. Only OK stores the text and calls the save callback once. OK on an
// emptied edit stores an empty string, not no password. Spaces and slashes are kept as typed.
TEST_F(SmallDialogTest, PasswordDialogShowsRemembersAndSavesOnlyOnOk) {
  const struct {
    Language language;
    const wchar_t* title;
    const char16_t* remembered;  // null: none
    const wchar_t* typed;        // null: leave the edit as it opened
    int button;
    const char16_t* stored;      // null: none
    bool saved;
  } cases[] = {
      {Language::English, L"Please set password (optional)", u"a/b", nullptr, IDOK, u"a/b", true},
      {Language::Japanese, L"パスワードを指定してください。", u"a/b", L"", IDOK, u"", true},
      {Language::English, L"Please set password (optional)", u"keep", L"other", IDCANCEL, u"keep", false},
      {Language::Japanese, L"パスワードを指定してください。", nullptr, L"  秘密 /x ", IDOK, u"  秘密 /x ", true},
  };
  for (const auto& c : cases) {
    Settings settings;
    settings.language = c.language;
    if (c.remembered) settings.password = c.remembered;
    int saves = 0;
    PasswordDialogData data{settings, [&saves] { ++saves; }};
    std::wstring shown;
    DialogDriver driver(c.title, [&](HWND d) {
      wchar_t text[256] = {};
      GetDlgItemTextW(d, IDC_PASSWORD, text, 256);
      shown = text;
      if (c.typed) setText(d, IDC_PASSWORD, c.typed);
      press(d, c.button);
    });
    // The dialog returns the id of the button that closed it.
    EXPECT_EQ(runPasswordDialog(instance(), nullptr, data), c.button);
    ASSERT_TRUE(driver.found()) << "dialog not shown";
    EXPECT_EQ(u16(shown.c_str()), c.remembered ? c.remembered : u"") << "opens on the remembered password";
    if (c.stored) {
      EXPECT_EQ(settings.password, std::optional<std::u16string>(c.stored));
    } else {
      EXPECT_FALSE(settings.password.has_value());
    }
    EXPECT_EQ(saves, c.saved ? 1 : 0);
  }
}

// The cases show how typed names are stored. A previous name of "previous" is never shown, and
// Cancel leaves no name at all rather than keeping the previous one.
TEST_F(SmallDialogTest, PngNameDialogCleansTheNameAndOpensEmpty) {
  const struct {
    Language language;
    const wchar_t* typed;
    int button;
    const char16_t* stored;  // null: no name
  } cases[] = {
      {Language::English, L"  a:b ", IDOK, u"a b"},
      {Language::Japanese, L"\\/:*?\"<>| ", IDOK, u"          "},
      {Language::English, L"", IDOK, u""},
      {Language::Japanese, L"名前", IDCANCEL, nullptr},
      {Language::English, L"<holiday>", IDOK, u"holiday"},
  };
  for (const auto& c : cases) {
    Settings settings;
    settings.language = c.language;
    settings.pngName = u"previous";
    PngNameDialogData data{settings};
    // Preset to "?" so a driver that never ran cannot pass the opens-empty check.
    std::wstring shown = L"?";
    const wchar_t* title = c.language == Language::Japanese
                               ? L"PNGの名前を指定してください（必須ではない）"
                               : L"Enter png name (optional)";
    DialogDriver driver(title, [&](HWND d) {
      wchar_t text[256] = {};
      GetDlgItemTextW(d, IDC_PNG_NAME, text, 256);
      shown = text;
      setText(d, IDC_PNG_NAME, c.typed);
      press(d, c.button);
    });
    EXPECT_EQ(runPngNameDialog(instance(), nullptr, data), c.button);
    ASSERT_TRUE(driver.found());
    EXPECT_EQ(shown, L"") << "always opens empty";
    if (c.stored) {
      EXPECT_EQ(settings.pngName, std::optional<std::u16string>(c.stored));
    } else {
      EXPECT_FALSE(settings.pngName.has_value());
    }
  }
}

// The texts every dialog shows, in template order (edits and the list
// left out), in both languages.
std::vector<std::wstring> childTexts(HWND dialog) {
  // Gathers the dialog title, then the text of each direct child in enumeration order, skipping
  // Edit and ComboBox. EnumChildWindows also visits grandchildren, so the parent check keeps only
  // the dialog's own children.
  std::vector<std::wstring> texts{windowTextOf(dialog)};
  EnumChildWindows(
      dialog,
      [](HWND child, LPARAM param) -> BOOL {
        wchar_t name[32] = {};
        GetClassNameW(child, name, 32);
        if (lstrcmpiW(name, L"Edit") != 0 && lstrcmpiW(name, L"ComboBox") != 0 &&
            GetParent(child) == GetAncestor(child, GA_ROOT)) {
          reinterpret_cast<std::vector<std::wstring>*>(param)->push_back(windowTextOf(child));
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&texts));
  return texts;
}

TEST_F(SmallDialogTest, DialogsShowTheirTextsInBothLanguages) {
  // The rule line begins with a tab and is shared by both languages.
  const std::wstring nameRule = L"\t\\ / : * ? \" < > |";
  const struct {
    const char* name;
    Language language;
    std::function<INT_PTR(Settings&)> run;
    std::vector<std::wstring> texts;
  } cases[] = {
      {"options en", Language::English,
       [](Settings& s) { OptionsDialogData d{s, nullptr}; return runOptionsDialog(instance(), nullptr, d); },
       {L"Options (file to png)", L"Shape and size", L"Square", L"Near Square", L"Fixed Width",
        L"Fixed Height", L"Fixed WxH (multiple png's)", L"Width (1 - 20480)", L"Height (1 - 20480)",
        L"2.3MB/png", L"Bit depth", L"8 bit", L"16 bit", L"Alpha", L"Alpha",
        L"Memory Usage Level (pixcrate, cratepix)",
        L"Try lower value if the application fails to process large files/pngs.", L"Encryption Level",
        L"Full", L"More time to process. \nVery low comression rate.",
        // The package extensions, beside the fields above.
        L"Package extensions", L"Recovery pngs: 0, a count or a percentage (3 or 10%)",
        L"No recovery pngs.", L"They rebuild pngs that are lost or damaged.", L"Seal the package",
        L"Only its password opens it: asked twice at each drop, never stored.",
        L"Write the checks png", L"It finds any change to the pngs.", L"Default", L"Cancel", L"OK"}},
      {"options ja", Language::Japanese,
       [](Settings& s) { OptionsDialogData d{s, nullptr}; return runOptionsDialog(instance(), nullptr, d); },
       {L"設定 (file to png)", L"形とサイズ", L"正方形", L"近正方形", L"横幅固定", L"高さ固定",
        L"サイズ固定 （複数生成）", L"幅 (1 - 20480)", L"高さ (1 - 20480)", L"2.3MB/png", L"ビット深度",
        L"8 bit", L"16 bit", L"アルファ", L"あり", L"メモリ使用レベル (pixcrate, cratepix)",
        L"大きなファイルの処理時に失敗する場合この値を下げてみてください。", L"暗号化レベル", L"高",
        L"処理持間がかかります。\n圧縮率が悪くなります。", L"パッケージの拡張", L"リカバリー png：0、個数、または割合（3 や 10%）", L"リカバリー png なし。",
        L"失われたり損傷したりした png を作り直します。", L"パッケージを封印する",
        L"そのパスワードでしか開けません。ドロップのたびに2回たずね、保存しません。",
        L"検査用 png を書き出す", L"png へのどんな変更も見つけます。", L"Default", L"Cancel", L"OK"}},
      {"password en", Language::English,
       [](Settings& s) { PasswordDialogData d{s, nullptr}; return runPasswordDialog(instance(), nullptr, d); },
       {L"Please set password (optional)", L"Multi-byte characters can be accepted.", L"OK", L"Cancel"}},
      {"password ja", Language::Japanese,
       [](Settings& s) { PasswordDialogData d{s, nullptr}; return runPasswordDialog(instance(), nullptr, d); },
       {L"パスワードを指定してください。", L"英語以外（日本語など）も使えます。", L"OK", L"Cancel"}},
      {"seal password en", Language::English,
       [](Settings& s) {
         SealPasswordData d;
         d.language = s.language;
         return runSealPasswordDialog(instance(), nullptr, d);
       },
       {L"Seal password", L"Only this password opens the sealed package. Type it twice:",
        L"Password", L"Again", L"It is not stored: without it the files cannot be restored.",
        L"Read txt file", L"Cancel", L"OK"}},
      {"seal password ja", Language::Japanese,
       [](Settings& s) {
         SealPasswordData d;
         d.language = s.language;
         return runSealPasswordDialog(instance(), nullptr, d);
       },
       {L"封印のパスワード", L"封印したパッケージはこのパスワードでしか開けません。2回入力してください：",
        L"パスワード", L"もう一度", L"保存しません。忘れるとファイルを復元できません。",
        L"Read txt file", L"Cancel", L"OK"}},
      {"png name en", Language::English,
       [](Settings& s) { PngNameDialogData d{s}; return runPngNameDialog(instance(), nullptr, d); },
       {L"Enter png name (optional)",
        L"A file name cannot contain any of the following characters:\n" + nameRule, L"OK"}},
      {"png name ja", Language::Japanese,
       [](Settings& s) { PngNameDialogData d{s}; return runPngNameDialog(instance(), nullptr, d); },
       {L"PNGの名前を指定してください（必須ではない）", L"ファイル名には以下の文字は使えません：\n" + nameRule,
        L"OK"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings;
    settings.language = c.language;
    std::vector<std::wstring> texts;
    // The driver finds the dialog by its title, the first expected text. It collects the texts and
    // then cancels, so nothing is stored.
    DialogDriver driver(c.texts.front(), [&](HWND d) {
      texts = childTexts(d);
      press(d, IDCANCEL);
    });
    c.run(settings);
    ASSERT_TRUE(driver.found());
    EXPECT_EQ(texts, c.texts);
  }
}

// A close-box SC_CLOSE ends the dialog as IDCANCEL, so the typed text is dropped and no name is
// set.
TEST_F(SmallDialogTest, PngNameDialogCloseBoxCancels) {
  Settings settings;
  settings.language = Language::English;
  PngNameDialogData data{settings};
  DialogDriver driver(L"Enter png name (optional)", [](HWND d) {
    setText(d, IDC_PNG_NAME, L"ignored");
    PostMessageW(d, WM_SYSCOMMAND, SC_CLOSE, 0);
  });
  EXPECT_EQ(runPngNameDialog(instance(), nullptr, data), IDCANCEL);
  EXPECT_TRUE(driver.found());
  EXPECT_FALSE(settings.pngName.has_value());
}

// The program file itself: its version resource and its manifest.
TEST(ShellProgramFile, CarriesTheVersionAndAManifestWithoutUtf8CodePage) {
  const std::wstring program = testing::pixcrateExePath();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(program.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(program.c_str(), 0, size, info.data()));
  wchar_t* version = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\040904b0\\ProductVersion",
                             reinterpret_cast<void**>(&version), &length));
  // ProductVersion is read from the program's version resource and must equal the build's
  // PIXCRATE_VERSION.
  EXPECT_EQ(std::wstring(version), testing::widen(PIXCRATE_VERSION));

  // LOAD_LIBRARY_AS_DATAFILE maps the program for its resources without running any of its code.
  HMODULE module = LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr);
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), reinterpret_cast<LPCWSTR>(RT_MANIFEST));
  ASSERT_NE(found, nullptr);
  // The manifest is searched as raw bytes, so each check only proves a substring is present.
  const std::string manifest(static_cast<const char*>(LockResource(LoadResource(module, found))),
                             SizeofResource(module, found));
  EXPECT_NE(manifest.find("<dpiAware"), std::string::npos);
  EXPECT_NE(manifest.find("<longPathAware"), std::string::npos);
  EXPECT_NE(manifest.find("Microsoft.Windows.Common-Controls"), std::string::npos);
  EXPECT_EQ(manifest.find("activeCodePage"), std::string::npos) << "the program is UTF-16 throughout";
  FreeLibrary(module);
}

// ------------------------------------------------------------- manuals

TEST(ShellManuals, BothManualsLieBesideTheProgramAsWebArchives) {
  const fs::path program = testing::pixcrateExePath();
  const struct {
    const char* name;
    const char* language;
  } manuals[] = {{"manual.mht", "Content-Language: en"}, {"manualj.mht", "Content-Language: ja"}};
  for (const auto& m : manuals) {
    std::ifstream in(program.parent_path() / m.name, std::ios::binary);
    ASSERT_TRUE(in) << m.name;
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // These markers show each file is a MIME web archive and carries its language.
    EXPECT_NE(text.find("MIME-Version: 1.0\r\n"), std::string::npos) << m.name;
    EXPECT_NE(text.find("Content-Type: multipart/related;"), std::string::npos) << m.name;
    EXPECT_NE(text.find(m.language), std::string::npos) << m.name;
    size_t pictures = 0;
    // Every "image/bmp" occurrence counts, in headers and text alike, and three are expected: one
    // per mode picture.
    for (size_t at = text.find("image/bmp"); at != std::string::npos; at = text.find("image/bmp", at + 1)) {
      ++pictures;
    }
    EXPECT_EQ(pictures, 3u) << m.name << ": the three mode pictures";
  }
}

}  // namespace
}  // namespace pixcrate::shell
