// The Options and About dialogs of the running program: what they show,
// and what OK, Cancel and Default leave in options.txt.
#include <windows.h>

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop_process.h"
#include "jobs/versions.h"
#include "platform/platform.h"
#include "engine/temp_dir.h"
#include "resource.h"

namespace pixcrate::testing {
namespace {

// Fixture that drives one running copy of the program. launch writes options.txt into a fresh
// temporary folder and starts the program there. The static helpers act on the dialog's controls
// from this process, and quit closes the main window and expects exit code 0. Tests that need no
// options.txt at all call process_.start themselves instead of launch.
class DialogTest : public ::testing::Test {
 protected:
  void launch(const std::u16string& options) {
    writeOptions(dir_.path(), options);
    ASSERT_EQ(process_.start(dir_.path()), static_cast<DWORD>(ERROR_SUCCESS));
    hwnd_ = process_.waitForMainWindow();
    ASSERT_NE(hwnd_, nullptr);
  }

  // Posted, not sent: the command runs the dialog's modal loop, and a sent message would not
  // return until the dialog closed. The dialog is then found by its title, which also shows the
  // language.
  HWND openOptions(const wchar_t* title) {
    EXPECT_TRUE(PostMessageW(hwnd_, WM_COMMAND, IDM_OPTIONS, 0));
    return process_.waitForDialog(title);
  }

  void quit() {
    PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    // Starts at 0xFFFFFFFF so the check below fails if waitForExit does not fill it in.
    DWORD exitCode = 0xFFFFFFFF;
    ASSERT_TRUE(process_.waitForExit(exitCode));
    EXPECT_EQ(exitCode, 0u);
  }

  static bool isChecked(HWND dialog, int id) {
    return sendAndWait(GetDlgItem(dialog, id), BM_GETCHECK, 0, 0) == BST_CHECKED;
  }
  // BM_CLICK makes the button act as if clicked, so the dialog gets BN_CLICKED and can update its
  // estimate. On a check box it toggles the state; on a radio button it selects it.
  static void click(HWND dialog, int id) { sendAndWait(GetDlgItem(dialog, id), BM_CLICK, 0, 0); }
  // WM_SETTEXT on an edit control also raises EN_CHANGE, which lets the dialog recompute the
  // estimate as the cases below expect.
  static void type(HWND dialog, int id, const wchar_t* text) {
    sendAndWait(GetDlgItem(dialog, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
  }
  static std::wstring text(HWND dialog, int id) { return textOf(GetDlgItem(dialog, id)); }
  // The index is zero-based: the default level, shown as 5, is index 4, and options.txt stores
  // this index.
  static LRESULT selectedLevel(HWND dialog) {
    return sendAndWait(GetDlgItem(dialog, IDC_MEMORY_LEVEL), CB_GETCURSEL, 0, 0);
  }
  void press(HWND dialog, int id) {
    // The command goes straight to the dialog, as if its button had reported a click. The WM_NULL
    // sent to the main window is handled only once that thread pumps messages again, so the test
    // reads options.txt after the handler has returned.
    sendAndWait(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
    sendAndWait(hwnd_, WM_NULL, 0, 0);
  }

  // The defaults as the dialog shows them.
  void expectDefaultsShown(HWND dialog) {
    EXPECT_TRUE(isChecked(dialog, IDC_SQUARE));
    for (int id : {IDC_NEAR_SQUARE, IDC_FIXED_WIDTH, IDC_FIXED_HEIGHT, IDC_FIXED_SIZE}) {
      EXPECT_FALSE(isChecked(dialog, id)) << id;
    }
    EXPECT_EQ(text(dialog, IDC_WIDTH), L"640");
    EXPECT_EQ(text(dialog, IDC_HEIGHT), L"480");
    EXPECT_TRUE(isChecked(dialog, IDC_16_BIT));
    EXPECT_FALSE(isChecked(dialog, IDC_8_BIT));
    EXPECT_TRUE(isChecked(dialog, IDC_ALPHA));
    EXPECT_EQ(selectedLevel(dialog), 4) << "shown as \"5\"";
    EXPECT_FALSE(isChecked(dialog, IDC_FULL));
    // Fits 640×480 with alpha at 16 bits, 8 bytes a pixel: 2,457,600 bytes is about 2.34MB in
    // 1024-based units.
    EXPECT_EQ(text(dialog, IDC_ESTIMATE), L"2.3MB/png");
  }

  TempDir dir_;
  DesktopProcess process_;
  HWND hwnd_ = nullptr;
};

TEST_F(DialogTest, OptionsShowTheDefaultsInJapaneseAndTheEstimateFollowsTheEdits) {
  // No options.txt at all: every field takes its default.
  ASSERT_EQ(process_.start(dir_.path()), static_cast<DWORD>(ERROR_SUCCESS));
  hwnd_ = process_.waitForMainWindow();
  ASSERT_NE(hwnd_, nullptr);
  // The O key alone opens Options here. With no options.txt the program starts in Japanese, hence
  // the Japanese title and alpha label.
  ASSERT_TRUE(PostMessageW(hwnd_, WM_KEYDOWN, 'O', 1));
  HWND dialog = process_.waitForDialog(L"設定 (file to png)");
  ASSERT_NE(dialog, nullptr);
  expectDefaultsShown(dialog);
  EXPECT_EQ(text(dialog, IDC_ALPHA), L"あり");

  // Each row sets both sizes, alpha and depth, then reads the estimate. The larger rows fit width
  // × height × 3 or 4 bytes, doubled at 16 bits, in 1024-based units: 100×100×3 = 30,000 bytes =
  // 29.3KB, and 20480×20480×8 = 3.125GB, shown as 3.1GB. A 1×1 image and an empty width both show
  // -0.0KB.
  const struct {
    const wchar_t* width;
    const wchar_t* height;
    bool alpha, sixteenBit;
    const wchar_t* estimate;
  } cases[] = {
      {L"640", L"480", true, false, L"1.2MB/png"},
      {L"100", L"100", false, false, L"29.3KB/png"},
      {L"20480", L"20480", true, true, L"3.1GB/png"},
      {L"1", L"1", false, false, L"-0.0KB/png"},
      {L"", L"480", true, true, L"-0.0KB/png"},
      {L"99999", L"99999", true, true, L"74.5GB/png"},
  };
  for (const auto& c : cases) {
    type(dialog, IDC_WIDTH, c.width);
    type(dialog, IDC_HEIGHT, c.height);
    // Alpha is a check box that BM_CLICK toggles, so it is clicked only when its state differs
    // from the row. The depth is a radio pair, so the wanted button is simply clicked.
    if (isChecked(dialog, IDC_ALPHA) != c.alpha) click(dialog, IDC_ALPHA);
    click(dialog, c.sixteenBit ? IDC_16_BIT : IDC_8_BIT);
    EXPECT_EQ(text(dialog, IDC_ESTIMATE), c.estimate) << c.width << " x " << c.height;
  }
  // Cancel on a start without options.txt must not create the file.
  press(dialog, IDCANCEL);
  EXPECT_FALSE(optionsExist(dir_.path())) << "Cancel saves nothing";
  quit();
}

TEST_F(DialogTest, OptionsOkStoresClampedValuesAndKeepsThePassword) {
  // The before and after texts of this test and the Default test show the fields after the third
  // in order: level index, size mode, alpha, 16 bits, full, width, height, then the password. The
  // password p/w holds the separator and still comes back whole.
  launch(u"F/C/E/2/N/1/1/0/800/600/p/w");
  HWND dialog = openOptions(L"Options (file to png)");
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(isChecked(dialog, IDC_NEAR_SQUARE));
  EXPECT_EQ(selectedLevel(dialog), 2);
  click(dialog, IDC_FIXED_HEIGHT);
  // 99999 and 0 are out of range; OK stores them clamped to 20480 and 1.
  type(dialog, IDC_WIDTH, L"99999");
  type(dialog, IDC_HEIGHT, L"0");
  click(dialog, IDC_ALPHA);
  click(dialog, IDC_8_BIT);
  click(dialog, IDC_FULL);
  // CB_SETCURSEL does not notify the dialog, so the CBN_SELCHANGE that a user's choice would raise
  // is sent by hand.
  sendAndWait(GetDlgItem(dialog, IDC_MEMORY_LEVEL), CB_SETCURSEL, 8, 0);
  sendAndWait(dialog, WM_COMMAND, MAKEWPARAM(IDC_MEMORY_LEVEL, CBN_SELCHANGE),
              reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDC_MEMORY_LEVEL)));
  press(dialog, IDOK);
  EXPECT_EQ(readOptions(dir_.path()), u"F/C/E/8/H/0/0/1/20480/1/p/w");

  // The dialog opens on what was stored.
  dialog = openOptions(L"Options (file to png)");
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(isChecked(dialog, IDC_FIXED_HEIGHT));
  EXPECT_EQ(text(dialog, IDC_WIDTH), L"20480");
  EXPECT_EQ(text(dialog, IDC_HEIGHT), L"1");
  EXPECT_FALSE(isChecked(dialog, IDC_ALPHA));
  EXPECT_TRUE(isChecked(dialog, IDC_8_BIT));
  EXPECT_TRUE(isChecked(dialog, IDC_FULL));
  EXPECT_EQ(selectedLevel(dialog), 8);
  press(dialog, IDCANCEL);
  quit();
}

TEST_F(DialogTest, OptionsDefaultThenCancelChangesNothingDefaultThenOkStoresDefaults) {
  // Width 33 and height 44 differ from the defaults, so the reopened dialog shows whether Cancel
  // after Default kept them.
  const std::u16string saved = u"A/L/E/7/F/0/0/1/33/44/pw";
  launch(saved);
  HWND dialog = openOptions(L"Options (file to png)");
  ASSERT_NE(dialog, nullptr);
  // Default only refills the controls; the file stays as it was until OK.
  press(dialog, IDC_DEFAULT);
  expectDefaultsShown(dialog);
  press(dialog, IDCANCEL);
  EXPECT_EQ(readOptions(dir_.path()), saved);

  dialog = openOptions(L"Options (file to png)");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(text(dialog, IDC_WIDTH), L"33") << "Cancel left the settings alone";
  press(dialog, IDC_DEFAULT);
  press(dialog, IDOK);
  // Only the fields the dialog shows return to their defaults: level 7 becomes 4, F becomes S, and
  // 33 and 44 become 640 and 480.
  EXPECT_EQ(readOptions(dir_.path()), u"A/L/E/4/S/1/1/0/640/480/pw")
      << "mode, view, language and password stay";
  quit();
}

// Reads the file byte for byte, so the comparisons below see its exact line ends.
std::string fileText(const std::filesystem::path& path) {
  const std::vector<uint8_t> bytes = readBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// The package extensions live in pixcrate.ini beside options.txt, which
// keeps its format; a bad recovery amount keeps the dialog open.
TEST_F(DialogTest, PackageExtensionsAreKeptInPixcrateIniBesideAnUnchangedOptionsTxt) {
  const std::u16string saved = u"P/C/E/4/S/1/1/0/640/480/pw";
  // The ini starts with LF line ends and a recovery value that is not a number. After OK it is
  // written back with CRLF line ends and a new checks key.
  const std::string ini = "[package]\nrecovery=x\nseal=1\n";
  writeBytes(dir_ / "pixcrate.ini", std::vector<uint8_t>(ini.begin(), ini.end()));
  launch(saved);
  HWND dialog = openOptions(L"Options (file to png)");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(text(dialog, IDC_RECOVERY), L"0") << "a bad value is ignored";
  EXPECT_EQ(text(dialog, IDC_RECOVERY_ESTIMATE), L"No recovery pngs.");
  EXPECT_TRUE(isChecked(dialog, IDC_SEAL));
  EXPECT_TRUE(isChecked(dialog, IDC_CHECKS)) << "on by default";

  type(dialog, IDC_RECOVERY, L"10%");
  // The recovery estimate follows the typed amount at once, before OK.
  EXPECT_EQ(text(dialog, IDC_RECOVERY_ESTIMATE), L"Files: about 2.1MB/png with the recovery pngs.");
  click(dialog, IDC_CHECKS);
  type(dialog, IDC_RECOVERY, L"ten");
  // Posted rather than sent, because a sent WM_COMMAND would not return until the handler, and the
  // Error box it raises, had finished.
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  HWND box = process_.waitForDialog(L"Error");
  ASSERT_NE(box, nullptr) << "a recovery amount that is none is refused";
  // 0xFFFF is the id of a message box's text control, so this reads the box's message.
  EXPECT_NE(text(box, 0xFFFF).find(L"type 0, a count such as 3, or a percentage"), std::wstring::npos);
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  ASSERT_EQ(process_.waitForDialog(L"Options (file to png)"), dialog) << "the dialog stays open";
  type(dialog, IDC_RECOVERY, L"3");
  press(dialog, IDOK);
  EXPECT_EQ(readOptions(dir_.path()), saved) << "options.txt keeps its format and fields";
  // recovery=x has become 3, seal keeps its 1, and checks=0 records the unchecked box.
  EXPECT_EQ(fileText(dir_ / "pixcrate.ini"), "[package]\r\nrecovery=3\r\nseal=1\r\nchecks=0\r\n");

  dialog = openOptions(L"Options (file to png)");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(text(dialog, IDC_RECOVERY), L"3");
  EXPECT_EQ(text(dialog, IDC_RECOVERY_ESTIMATE), L"Adds 3 recovery pngs of the same size.");
  EXPECT_TRUE(isChecked(dialog, IDC_SEAL));
  EXPECT_FALSE(isChecked(dialog, IDC_CHECKS));
  // Default resets the package settings as well as the picture settings.
  press(dialog, IDC_DEFAULT);
  EXPECT_EQ(text(dialog, IDC_RECOVERY), L"0");
  EXPECT_FALSE(isChecked(dialog, IDC_SEAL));
  EXPECT_TRUE(isChecked(dialog, IDC_CHECKS));
  press(dialog, IDCANCEL);
  EXPECT_EQ(fileText(dir_ / "pixcrate.ini"), "[package]\r\nrecovery=3\r\nseal=1\r\nchecks=0\r\n")
      << "Cancel saves nothing";
  quit();
}

TEST_F(DialogTest, AboutShowsTheVersionAndTheLinkedLibrariesTexts) {
  // Only the first three fields are given, and the rest take their defaults, as the saved text in
  // the accelerator test shows.
  launch(u"P/C/E/");
  // Alt+? through the English accelerator table. Windows matches a
  // character accelerator on WM_SYSCHAR, Wine on the key message that
  // carries the character code; one of the two opens the dialog.
  ASSERT_TRUE(PostMessageW(hwnd_, WM_SYSKEYDOWN, '?', 0x20000001));
  ASSERT_TRUE(PostMessageW(hwnd_, WM_SYSCHAR, '?', 0x20000001));
  HWND about = process_.waitForDialog(L"About");
  ASSERT_NE(about, nullptr);
  const std::wstring banner = text(about, IDC_ABOUT_TEXT);
  EXPECT_EQ(banner.rfind(L"pixcrate ", 0), 0u) << "the engine banner names pixcrate";
  EXPECT_NE(banner.find(widen(png_get_copyright(nullptr))), std::wstring::npos);
  EXPECT_NE(banner.find(widen(std::string("\nzlib version ") + zlibVersion() + "\n")),
            std::wstring::npos);
  // No empty line anywhere in the banner: each library's text follows the previous one directly.
  EXPECT_EQ(banner.find(L"\n\n"), std::wstring::npos);
  // The libraries of recovery pngs and sealing are in the program too.
  EXPECT_NE(banner.find(L"\nISA-L version " + widen(platform::toUtf8(linkedIsalVersion())) + L"\n"),
            std::wstring::npos) << banner;
  EXPECT_NE(banner.find(L"\nlibsodium version " + widen(platform::toUtf8(linkedSodiumVersion())) +
                        L"\n"),
            std::wstring::npos) << banner;
  press(about, IDOK);
  EXPECT_FALSE(process_.hasDialog());

  // The menu command opens it too; Esc closes it.
  ASSERT_TRUE(PostMessageW(hwnd_, WM_COMMAND, IDM_ABOUT, 0));
  about = process_.waitForDialog(L"About");
  ASSERT_NE(about, nullptr);
  press(about, IDCANCEL);
  EXPECT_FALSE(process_.hasDialog());
  quit();
}

TEST_F(DialogTest, JapaneseStartHasNoAccelerators) {
  launch(u"P/C/J/");
  // Same key messages as the English About test, but a Japanese start has no accelerators, so
  // nothing opens.
  ASSERT_TRUE(PostMessageW(hwnd_, WM_SYSKEYDOWN, '?', 0x20000001));
  ASSERT_TRUE(PostMessageW(hwnd_, WM_SYSCHAR, '?', 0x20000001));
  sendAndWait(hwnd_, WM_NULL, 0, 0);
  EXPECT_FALSE(process_.hasDialog());
  quit();
}

// The accelerators, like the menu, keep the language of the start: after a
// switch to English they come only with the next start.
TEST_F(DialogTest, AcceleratorsFollowTheLanguageAtTheNextStart) {
  launch(u"P/C/J/");
  // Switching the language shows a Notice and then saves language E with the defaults filled in.
  // The running window keeps what it had at its Japanese start.
  ASSERT_TRUE(PostMessageW(hwnd_, WM_COMMAND, IDM_ENGLISH, 0));
  HWND notice = process_.waitForDialog(L"Notice");
  ASSERT_NE(notice, nullptr);
  press(notice, IDOK);
  // Saved once the notice's own loop has ended.
  EXPECT_EQ(waitForOptions(dir_.path(), u"P/C/E/4/S/1/1/0/640/480/"), u"P/C/E/4/S/1/1/0/640/480/");
  ASSERT_TRUE(PostMessageW(hwnd_, WM_SYSKEYDOWN, '?', 0x20000001));
  ASSERT_TRUE(PostMessageW(hwnd_, WM_SYSCHAR, '?', 0x20000001));
  sendAndWait(hwnd_, WM_NULL, 0, 0);
  EXPECT_FALSE(process_.hasDialog()) << "still the Japanese start's (missing) accelerators";
  quit();

  // A second start in the same folder reads language E and so gets the English accelerators.
  ASSERT_EQ(process_.start(dir_.path()), static_cast<DWORD>(ERROR_SUCCESS));
  hwnd_ = process_.waitForMainWindow();
  ASSERT_NE(hwnd_, nullptr);
  // Alt+/ also opens About under the English table, sent as the same pair of key messages.
  ASSERT_TRUE(PostMessageW(hwnd_, WM_SYSKEYDOWN, '/', 0x20000001));
  ASSERT_TRUE(PostMessageW(hwnd_, WM_SYSCHAR, '/', 0x20000001));
  HWND about = process_.waitForDialog(L"About");
  ASSERT_NE(about, nullptr) << "Alt+/ after an English start";
  press(about, IDOK);
  quit();
}

}  // namespace
}  // namespace pixcrate::testing
