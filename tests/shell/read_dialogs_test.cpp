// The reading side's dialogs in process: the package password prompt (typed
// passwords, password text files, an unreadable file) and the Result dialog
// over real package pngs (the report, the Export button, cxp files and an
// export that fails).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dialog_driver.h"
#include "engine/temp_dir.h"
#include "jobs/cxp_export.h"
#include "jobs/job_test_util.h"
#include "jobs/pack_job.h"
#include "jobs/read_job.h"
#include "resource.h"
#include "shell/dialogs.h"

namespace pixcrate::shell {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::utf16le;

// Titles by which DialogDriver finds the password prompt in each language.
const wchar_t* const kPromptEnglish = L"This package needs password.";
const wchar_t* const kPromptJapanese = L"このパッケージの解除にはパスワードが必要です。";
// Shown read-only in the prompt and put into the chooser's title.
const char16_t* const kPackageId = u"20110414090507123";

// Copies the UTF-16 units one by one; wchar_t is 16 bits on Windows, so the text is unchanged.
std::wstring wideOf(const std::u16string& text) { return {text.begin(), text.end()}; }

// The texts of a dialog's direct children, in template order.
std::vector<std::wstring> childTexts(HWND dialog) {
  std::vector<std::wstring> texts;
  // The lambda has no captures, so it converts to the enumeration callback. The vector travels
  // through LPARAM, and each child's text is appended in the order Windows enumerates them.
  EnumChildWindows(
      dialog,
      [](HWND child, LPARAM param) -> BOOL {
        reinterpret_cast<std::vector<std::wstring>*>(param)->push_back(windowTextOf(child));
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&texts));
  return texts;
}

// Joins every child's text with a newline, so a search can find a message whichever control holds
// it.
std::wstring allTexts(HWND dialog) {
  std::wstring all;
  for (const std::wstring& text : childTexts(dialog)) all += text + L"\n";
  return all;
}

std::wstring itemText(HWND dialog, int id) { return windowTextOf(GetDlgItem(dialog, id)); }

// The control that has the keyboard focus on the thread of `dialog`.
HWND focusOf(HWND dialog) {
  GUITHREADINFO info = {};
  info.cbSize = sizeof info;
  // GetFocus reports only the calling thread's focus, so the dialog's own thread is asked through
  // GetGUIThreadInfo.
  GetGUIThreadInfo(GetWindowThreadProcessId(dialog, nullptr), &info);
  return info.hwndFocus;
}

// Answers the message box an action of `dialog` raised: its owner and
// texts, and then OK, waiting until the box is gone.
struct ErrorBox {
  // False when no Error box was found; owner and texts are then left empty.
  bool shown = false;
  HWND owner = nullptr;
  std::wstring texts;
};
// With no box it returns at once with shown false. Otherwise it reads the owner and texts before
// pressing OK, then waits for the box to be destroyed so the caller's next step does not run while
// it still exists.
ErrorBox answerErrorBox() {
  ErrorBox box;
  HWND found = findDialog(L"Error");
  if (found == nullptr) return box;
  box.shown = true;
  box.owner = GetWindow(found, GW_OWNER);
  box.texts = allTexts(found);
  press(found, IDOK);
  // Bounds a hang only.
  const ULONGLONG deadline = GetTickCount64() + testing::kWindowTimeoutMs;
  while (IsWindow(found) && GetTickCount64() < deadline) Sleep(10);
  return box;
}

// ------------------------------------------------------ package password

struct ChooserCall {
  HWND owner = nullptr;
  std::u16string title;
  std::u16string startPath;
  // Whether the window owning the chooser was visible at the call, which shows the prompt stays on
  // screen while a file is chosen.
  bool ownerShown = false;
};

// A chooser that records how it was asked and gives `answer`.
auto chooserAnswering(std::vector<ChooserCall>& calls, std::optional<std::u16string> answer) {
  // calls is captured by reference and must outlive the chooser; answer is copied in. std::nullopt
  // stands for a chooser closed without a file.
  return [&calls, answer](HWND owner, const std::u16string& title,
                          const std::u16string& startPath) -> std::optional<std::u16string> {
    calls.push_back({owner, title, startPath, IsWindowVisible(owner) != FALSE});
    return answer;
  };
}

TEST(PackagePasswordDialog, ShowsThePackageAndGivesTheTypedPassword) {
  // Negative so they cannot equal a button id. They close the prompt through the system Close
  // command or through the Escape key.
  constexpr int kCloseBox = -1;
  constexpr int kEscape = -2;
  const struct {
    const char* name;
    Language language;
    const wchar_t* typed;
    int action;  // a button, or how else the prompt is closed
    INT_PTR result;
    const char16_t* password;  // null: none
  } cases[] = {
      {"english ok", Language::English, L"secret", IDOK, IDOK, u"secret"},
      {"japanese ok", Language::Japanese, L"秘密のパスワード", IDOK, IDOK, u"秘密のパスワード"},
      {"empty text is an empty password", Language::English, L"", IDOK, IDOK, u""},
      {"spaces kept", Language::Japanese, L" a b ", IDOK, IDOK, u" a b "},
      {"cancel", Language::Japanese, L"typed", IDCANCEL, IDCANCEL, nullptr},
      {"close box", Language::English, L"typed", kCloseBox, IDCANCEL, nullptr},
      {"escape", Language::English, L"typed", kEscape, IDCANCEL, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool japanese = c.language == Language::Japanese;
    PackagePasswordData data;
    data.language = c.language;
    data.packageId = kPackageId;
    // A leftover value. Rows that end without a password expect it cleared, and the others expect
    // it replaced.
    data.password = u"stale";
    std::vector<std::wstring> texts;
    std::wstring shownId;
    LONG idStyle = 0;
    LONG passwordStyle = 0;
    bool typingGoesToPassword = false;
    DialogDriver driver(japanese ? kPromptJapanese : kPromptEnglish, [&](HWND d) {
      // Read before the callback changes anything, so this is the focus the prompt opened with.
      typingGoesToPassword = focusOf(d) == GetDlgItem(d, IDC_PASSWORD);
      texts = childTexts(d);
      shownId = itemText(d, IDC_PACKAGE_ID);
      idStyle = GetWindowLongW(GetDlgItem(d, IDC_PACKAGE_ID), GWL_STYLE);
      passwordStyle = GetWindowLongW(GetDlgItem(d, IDC_PASSWORD), GWL_STYLE);
      // The text is set in every row, so the cancel rows show that text in the edit is dropped.
      setText(d, IDC_PASSWORD, c.typed);
      if (c.action == kCloseBox) {
        PostMessageW(d, WM_SYSCOMMAND, SC_CLOSE, 0);
      } else if (c.action == kEscape) {
        HWND edit = GetDlgItem(d, IDC_PASSWORD);
        // Escape goes to the edit as a key press would; the dialog's message loop turns it into
        // IDCANCEL.
        PostMessageW(edit, WM_KEYDOWN, VK_ESCAPE, 0);
        PostMessageW(edit, WM_KEYUP, VK_ESCAPE, 0);
      } else {
        press(d, c.action);
      }
    });
    EXPECT_EQ(runPackagePasswordDialog(instance(), nullptr, data), c.result);
    ASSERT_TRUE(driver.found()) << "prompt not shown with its title";
    // The six texts are read before setText. The empty third text is the password edit, which
    // opens empty even though data.password held stale.
    const std::vector<std::wstring> expected = {
        japanese ? L"パッケージ番号：" : L"Input password for package #",
        wideOf(kPackageId), L"", L"Read txt file", L"Cancel", L"OK"};
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(shownId, wideOf(kPackageId));
    EXPECT_TRUE(idStyle & ES_READONLY) << "the id cannot be edited";
    EXPECT_FALSE(passwordStyle & ES_PASSWORD) << "the password is shown as typed";
    EXPECT_TRUE(typingGoesToPassword) << "the prompt opens with the caret in the password edit";
    if (c.password) {
      EXPECT_EQ(data.password, std::optional<std::u16string>(c.password));
    } else {
      EXPECT_FALSE(data.password.has_value());
    }
  }
}

TEST(PackagePasswordDialog, ReadTextFileGivesTheFirstLineOfTheFile) {
  // The first case puts the FF FE byte order mark before the UTF-16LE lines.
  const std::vector<uint8_t> bom = {0xFF, 0xFE};
  std::vector<uint8_t> withBom = bom;
  const std::vector<uint8_t> lines = utf16le(u"pass1\r\nsecond\r\n");
  withBom.insert(withBom.end(), lines.begin(), lines.end());
  const auto bytesOf = [](const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
  };
  // Every row must give only the text before the first line end. In the shift_jis row, pairing the
  // bytes makes 0D 0A the single unit U+0A0D, so no line end is seen.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    std::u16string password;
  } cases[] = {
      {"utf-16le with bom, two lines", withBom, u"pass1"},
      {"japanese without bom, lf", utf16le(u"日本語\nnext"), u"日本語"},
      // UTF-8, as editors save text by default, with or without its mark.
      {"the same lines as utf-8", bytesOf("pass1\r\nsecond\r\n"), u"pass1"},
      {"japanese utf-8 with bom", bytesOf("\xEF\xBB\xBF日本語 pass\r\nnext"), u"日本語 pass"},
      {"japanese utf-8 without bom, lf", bytesOf("日本語\nnext"), u"日本語"},
      // 8-bit text of another code page is no UTF-8: taken two bytes a unit
      // as always, no unit is a CR or LF, and the odd last byte is dropped.
      {"shift_jis text", bytesOf("\x93\xFA\x96\x7B\x8C\xEA\r\nx"),
       u"\uFA93\u7B96\uEA8C\u0A0D"},
      {"empty file", {}, u""},
  };
  // One folder for all rows; each row overwrites password.txt.
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "password.txt";
    testing::writeBytes(file, c.bytes);
    std::u16string last;
    std::vector<ChooserCall> calls;
    PackagePasswordData data;
    data.packageId = kPackageId;
    data.initialFolder = u"C:\\packages\\";
    // Points at the caller's string: the dialog starts the chooser there when it is set and stores
    // the chosen file into it.
    data.lastTextFile = &last;
    // The chooser answers at once with the file, so no file dialog opens.
    data.chooseTextFile = chooserAnswering(calls, file.u16string());
    HWND prompt = nullptr;
    DialogDriver driver(kPromptEnglish, [&](HWND d) {
      prompt = d;
      // Text in the edit is ignored once a file is read.
      setText(d, IDC_PASSWORD, L"typed, not taken");
      press(d, IDC_READ_TEXT_FILE);
    });
    // Reading a file ends the prompt with IDC_READ_TEXT_FILE rather than IDOK.
    EXPECT_EQ(runPackagePasswordDialog(instance(), nullptr, data), IDC_READ_TEXT_FILE);
    ASSERT_TRUE(driver.found());
    EXPECT_EQ(data.password, std::optional<std::u16string>(c.password));
    EXPECT_EQ(last, file.u16string()) << "the chosen file is remembered";
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].owner, prompt);
    EXPECT_EQ(calls[0].title, u"Open password text file for package #" + std::u16string(kPackageId));
    EXPECT_EQ(calls[0].startPath, u"C:\\packages\\") << "no file chosen yet: the initial folder";
  }
}

// The seal password of a sealed pack: two masked entries that must agree,
// or the first line of a text file, read as the package prompt reads it.
TEST(SealPasswordDialog, EntriesMustAgreeOrAFileGivesItsFirstLine) {
  // Negative so it cannot equal a button id.
  constexpr int kReadFile = -1;
  const struct {
    const char* name;
    Language language;
    const wchar_t* first;
    const wchar_t* second;
    int action;
    INT_PTR result;
    const char16_t* password;  // null: none
    bool mismatch;
  } cases[] = {
      {"equal entries", Language::English, L"秘密 seal", L"秘密 seal", IDOK, IDOK, u"秘密 seal", false},
      {"different entries", Language::Japanese, L"one", L"two", IDOK, IDOK, nullptr, true},
      {"cancel", Language::English, L"x", L"x", IDCANCEL, IDCANCEL, nullptr, false},
      {"a utf-8 file", Language::Japanese, L"not", L"taken", kReadFile, IDC_READ_TEXT_FILE,
       u"日本語 seal", false},
  };
  TempDir dir;
  const fs::path file = dir / "seal.txt";
  // One UTF-8 file with its mark serves every row, but only the read-file row opens it.
  const std::string utf8 = "\xEF\xBB\xBF日本語 seal\r\nnext\r\n";
  testing::writeBytes(file, std::vector<uint8_t>(utf8.begin(), utf8.end()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string last;
    std::vector<ChooserCall> calls;
    SealPasswordData data;
    data.language = c.language;
    data.initialFolder = dir.path().u16string();
    data.lastTextFile = &last;
    data.chooseTextFile = chooserAnswering(calls, file.u16string());
    bool masked = false;
    bool firstFocused = false;
    DialogDriver driver(c.language == Language::Japanese ? L"封印のパスワード" : L"Seal password",
                        [&](HWND d) {
                          // ANDing both styles keeps ES_PASSWORD only if both entries have it.
                          masked = (GetWindowLongW(GetDlgItem(d, IDC_PASSWORD), GWL_STYLE) &
                                    GetWindowLongW(GetDlgItem(d, IDC_PASSWORD_AGAIN), GWL_STYLE) &
                                    ES_PASSWORD) != 0;
                          firstFocused = focusOf(d) == GetDlgItem(d, IDC_PASSWORD);
                          setText(d, IDC_PASSWORD, c.first);
                          setText(d, IDC_PASSWORD_AGAIN, c.second);
                          press(d, c.action == kReadFile ? IDC_READ_TEXT_FILE : c.action);
                        });
    // Different entries still end with IDOK, but with mismatch set and no password, so the result
    // code alone does not show a mismatch.
    EXPECT_EQ(runSealPasswordDialog(instance(), nullptr, data), c.result);
    ASSERT_TRUE(driver.found());
    EXPECT_TRUE(masked) << "both entries are masked";
    EXPECT_TRUE(firstFocused) << "the first entry has the focus";
    EXPECT_EQ(data.mismatch, c.mismatch);
    if (c.password) {
      EXPECT_EQ(data.password, std::optional<std::u16string>(c.password));
    } else {
      EXPECT_FALSE(data.password.has_value());
    }
    // The chooser is asked only when the file button is pressed.
    EXPECT_EQ(calls.size(), c.action == kReadFile ? 1u : 0u);
  }
}

TEST(PackagePasswordDialog, CancelledChooserLeavesThePromptOpenAndTheLastFileAsItWas) {
  const struct {
    const char* name;
    int button;
    INT_PTR result;
    const char16_t* password;
  } cases[] = {
      {"then ok", IDOK, IDOK, u"typed after"},
      {"then cancel", IDCANCEL, IDCANCEL, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file from an earlier prompt. A cancelled chooser must start from it and leave it as it is.
    std::u16string last = u"C:\\keys\\old.txt";
    std::vector<ChooserCall> calls;
    PackagePasswordData data;
    data.packageId = kPackageId;
    data.initialFolder = u"C:\\packages\\";
    data.lastTextFile = &last;
    // The chooser gives no file, so the prompt keeps running and takes the text typed after it.
    data.chooseTextFile = chooserAnswering(calls, std::nullopt);
    DialogDriver driver(kPromptEnglish, [&](HWND d) {
      press(d, IDC_READ_TEXT_FILE);
      setText(d, IDC_PASSWORD, L"typed after");
      press(d, c.button);
    });
    EXPECT_EQ(runPackagePasswordDialog(instance(), nullptr, data), c.result);
    ASSERT_TRUE(driver.found());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].ownerShown);
    EXPECT_EQ(calls[0].startPath, u"C:\\keys\\old.txt") << "starts at the last file";
    EXPECT_EQ(last, u"C:\\keys\\old.txt");
    if (c.password) {
      EXPECT_EQ(data.password, std::optional<std::u16string>(c.password));
    } else {
      EXPECT_FALSE(data.password.has_value());
    }
  }
}

TEST(PackagePasswordDialog, TheChosenFileIsWhereTheNextPromptStarts) {
  TempDir dir;
  const fs::path first = dir / "first.txt";
  const fs::path second = dir / "second.txt";
  testing::writeBytes(first, utf16le(u"one"));
  testing::writeBytes(second, utf16le(u"two"));
  std::u16string last;  // kept by the caller between prompts
  std::vector<ChooserCall> calls;
  // Each pass makes a new prompt over the same last string, so the second chooser starts where the
  // first one ended.
  for (const fs::path& file : {first, second}) {
    PackagePasswordData data;
    data.language = Language::Japanese;
    data.packageId = kPackageId;
    data.initialFolder = dir.path().u16string();
    data.lastTextFile = &last;
    data.chooseTextFile = chooserAnswering(calls, file.u16string());
    DialogDriver driver(kPromptJapanese, [](HWND d) { press(d, IDC_READ_TEXT_FILE); });
    EXPECT_EQ(runPackagePasswordDialog(instance(), nullptr, data), IDC_READ_TEXT_FILE);
    ASSERT_TRUE(driver.found());
  }
  ASSERT_EQ(calls.size(), 2u);
  // The first chooser starts at the initial folder, since last is still empty.
  EXPECT_EQ(calls[0].startPath, dir.path().u16string());
  EXPECT_EQ(calls[1].startPath, first.u16string());
  EXPECT_EQ(last, second.u16string());
}

TEST(PackagePasswordDialog, UnreadableFileIsReportedAndThePromptStaysOpen) {
  TempDir dir;
  const fs::path missing = dir / "missing.txt";
  std::u16string last;
  std::vector<ChooserCall> calls;
  PackagePasswordData data;
  data.packageId = kPackageId;
  data.lastTextFile = &last;
  // The chosen path does not exist, so reading it fails.
  data.chooseTextFile = chooserAnswering(calls, missing.u16string());
  HWND prompt = nullptr;
  ErrorBox box;
  bool openAfterBox = false;
  DialogDriver driver(kPromptEnglish, [&](HWND d) {
    prompt = d;
    press(d, IDC_READ_TEXT_FILE);
    // The Error box is answered from inside the driver while the prompt is still running. The
    // prompt's visibility is checked afterwards, before Cancel closes it.
    box = answerErrorBox();
    openAfterBox = IsWindowVisible(d) != FALSE;
    press(d, IDCANCEL);
  });
  EXPECT_EQ(runPackagePasswordDialog(instance(), nullptr, data), IDCANCEL);
  ASSERT_TRUE(driver.found());
  ASSERT_TRUE(box.shown) << "an Error box";
  EXPECT_EQ(box.owner, prompt);
  EXPECT_NE(box.texts.find(missing.wstring()), std::wstring::npos) << box.texts;
  const std::u16string reason = platform::errorText(ERROR_FILE_NOT_FOUND);
  // An empty reason would be found at position 0 of any text, so it must be non-empty for the next
  // check to mean anything.
  ASSERT_FALSE(reason.empty());
  EXPECT_NE(box.texts.find(wideOf(reason)), std::wstring::npos) << box.texts;
  EXPECT_TRUE(openAfterBox);
  // A failed read gives no password, and the Cancel that follows gives none either.
  EXPECT_FALSE(data.password.has_value());
}

// ---------------------------------------------------------------- result

const std::u16string kClosing =
    u"\r\n- - - - - - - - - - - - - - - - - -\r\n"
    u"Please note that the application can handle complete packages only.\r\n"
    u"Files not listed above are not in pxc-png format.\r\n";

// Ticks that change at every call, so each export gets its own seed.
class CountingClock : public platform::Clock {
 public:
  // Every call gives the same local time, so only the ticks differ between exports.
  platform::LocalTime localTime() override { return {2012, 1, 2, 3, 4, 5, 6}; }
  // Pre-incremented: the first call returns 1001, the next 1002, and so on.
  uint32_t tickCount() override { return ++ticks_; }

 private:
  uint32_t ticks_ = 1000;
};

// Both fields are empty when packing did not give exactly one png.
struct MadePackage {
  std::u16string id;
  std::u16string png;  // the only png
};

// Fixture for the Result dialog. pack makes real packages into dir_/pngs with the jobs. Each test
// drops their pngs onto runResultDialog and compares what the dialog shows or writes.
class ResultDialogTest : public ::testing::Test {
 protected:
  // One png holding one small file, packed with the jobs; the second of
  // the stamp tells the packages apart.
  MadePackage pack(const char* name, int second, std::optional<std::u16string> password) {
    const fs::path source = dir_ / "sources" / name;
    testing::writeText(source / "note.txt", std::string("contents of ") + name);
    platform::FixedClock clock({2011, 4, 14, 9, 5, second, 123}, 7);
    PackJob job(clock);
    PackOptions options;
    options.alpha = false;
    options.sixteenBit = false;
    options.password = std::move(password);
    options.outputParent = (dir_ / "pngs").u16string();
    testing::RecordingHost host;
    const PackOutcome outcome = job.run({source.u16string()}, options, host);
    EXPECT_EQ(outcome.plan, PlanResult::Planned);
    EXPECT_EQ(outcome.encode.pieces.size(), 1u);
    // Returns an empty package after the failed EXPECT, rather than reading past the pieces.
    if (outcome.encode.pieces.size() != 1) return {};
    return {outcome.packageId, outcome.encode.pieces[0]};
  }
  // A text file among the pngs; dropped with them, it is not a package.
  std::u16string notPng() {
    testing::writeText(dir_ / "pngs" / "notes.txt", "not a png");
    return (dir_ / "pngs" / "notes.txt").u16string();
  }
  // The report a ReadJob gives for the same paths, which the dialog must show unchanged.
  static std::u16string separateReport(const std::vector<std::u16string>& paths) {
    ReadJob job;
    job.scan(paths);
    return job.reportText();
  }
  // Sorted, because directory_iterator gives no set order.
  static std::vector<fs::path> filesIn(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& item : fs::directory_iterator(folder)) files.push_back(item.path());
    std::sort(files.begin(), files.end());
    return files;
  }

  TempDir dir_;
};

// What the driver reads from the Result dialog before it presses a button.
struct ResultView {
  std::wstring report;
  bool exportEnabled = false;
  std::vector<std::wstring> texts;
};

TEST_F(ResultDialogTest, ReportOfADropAndWhenExportIsOffered) {
  const MadePackage withPassword = pack("secret", 1, u"secret");
  const MadePackage plain = pack("plain", 2, std::nullopt);
  const std::u16string other = notPng();
  // Export is offered only when a dropped package has a password. The IDCANCEL row shows that the
  // pressed button's id is returned as it is.
  const struct {
    const char* name;
    std::vector<std::u16string> dropped;
    bool exportEnabled;
    int button;
  } cases[] = {
      {"both packages and a text file", {withPassword.png, plain.png, other}, true, IDOK},
      {"a package without password", {plain.png}, false, IDOK},
      {"no png at all", {other}, false, IDCANCEL},
      {"nothing", {}, false, IDOK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResultDialogData data;
    data.droppedPaths = c.dropped;
    ResultView view;
    DialogDriver driver(L"Result", [&](HWND d) {
      view.report = itemText(d, IDC_REPORT);
      view.exportEnabled = IsWindowEnabled(GetDlgItem(d, IDC_EXPORT_CXP)) != FALSE;
      view.texts = childTexts(d);
      press(d, c.button);
    });
    EXPECT_EQ(runResultDialog(instance(), nullptr, data), c.button);
    ASSERT_TRUE(driver.found());
    EXPECT_EQ(view.report, wideOf(separateReport(c.dropped)));
    EXPECT_EQ(view.exportEnabled, c.exportEnabled);
    // Three children: the report edit, Export cxp and Close. The report's text is checked through
    // view.report.
    ASSERT_EQ(view.texts.size(), 3u);
    EXPECT_EQ(view.texts[1], L"Export cxp");
    EXPECT_EQ(view.texts[2], L"Close");
  }
}

TEST_F(ResultDialogTest, ReportLinesOfTwoPackages) {
  const MadePackage withPassword = pack("secret", 1, u"secret");
  const MadePackage plain = pack("plain", 2, std::nullopt);
  ResultDialogData data;
  data.droppedPaths = {withPassword.png, plain.png, notPng()};
  std::wstring report;
  bool closeHasFocus = false;
  // Start unequal and at -1, so a call that writes nothing fails the checks below.
  DWORD selectionStart = 1, selectionEnd = 0;
  LRESULT firstVisibleLine = -1;
  DialogDriver driver(L"Result", [&](HWND d) {
    report = itemText(d, IDC_REPORT);
    // Close has the id IDOK, so Enter in the dialog presses it.
    closeHasFocus = focusOf(d) == GetDlgItem(d, IDOK);
    SendDlgItemMessageW(d, IDC_REPORT, EM_GETSEL, reinterpret_cast<WPARAM>(&selectionStart),
                        reinterpret_cast<LPARAM>(&selectionEnd));
    firstVisibleLine = SendDlgItemMessageW(d, IDC_REPORT, EM_GETFIRSTVISIBLELINE, 0, 0);
    press(d, IDOK);
  });
  EXPECT_EQ(runResultDialog(instance(), nullptr, data), IDOK);
  ASSERT_TRUE(driver.found());
  EXPECT_TRUE(closeHasFocus) << "Enter closes the report";
  EXPECT_EQ(selectionStart, selectionEnd) << "nothing of the report is selected";
  EXPECT_EQ(firstVisibleLine, 0) << "the report is shown from its top";
  // A password of 6 and two entries (the folder and its file); a package
  // of one png names it by the id alone.
  const std::u16string expected =
      u"Number of packages:2\r\n"
      u"\r\n"
      u"Package #1:" + withPassword.id + u" (620 points)\r\n"
      u"- COMPLETE package\r\n"
      u"- password:YES\r\n"
      u"- files & folders:2\r\n"
      u"- number of png's:1\r\n"
      u"   1:" + withPassword.id + u".png\r\n"
      u"\r\n"
      u"Package #2:" + plain.id + u" (0 points)\r\n"
      u"- COMPLETE package\r\n"
      u"- password:no\r\n"
      u"- files & folders:2\r\n"
      u"- number of png's:1\r\n"
      u"   1:" + plain.id + u".png\r\n" + kClosing;
  EXPECT_EQ(report, wideOf(expected));
}

TEST_F(ResultDialogTest, NoPackageReportsNoneAndOffersNoExport) {
  ResultDialogData data;
  data.droppedPaths = {notPng()};
  std::wstring report;
  bool exportEnabled = true;
  DialogDriver driver(L"Result", [&](HWND d) {
    report = itemText(d, IDC_REPORT);
    exportEnabled = IsWindowEnabled(GetDlgItem(d, IDC_EXPORT_CXP)) != FALSE;
    press(d, IDOK);
  });
  EXPECT_EQ(runResultDialog(instance(), nullptr, data), IDOK);
  ASSERT_TRUE(driver.found());
  // With no package, the report is the count line followed by the closing text alone.
  EXPECT_EQ(report, wideOf(u"Number of packages:0\r\n" + kClosing));
  EXPECT_FALSE(exportEnabled);
}

TEST_F(ResultDialogTest, ExportWritesOneCxpPerPasswordPackageAndReplacesItTheNextTime) {
  const MadePackage withPassword = pack("secret", 1, u"secret");
  const MadePackage plain = pack("plain", 2, std::nullopt);
  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  // Named by the package id and the points figure from the report. A file of that name already
  // exists, so the export must overwrite it.
  const fs::path cxp = out / (withPassword.id + u"_620.cxp");
  testing::writeText(cxp, "old");  // replaced by the first export
  CountingClock clock;
  ResultDialogData data;
  data.droppedPaths = {withPassword.png, plain.png};
  data.clock = &clock;
  std::vector<std::u16string> initialFolders;
  std::vector<HWND> owners;
  std::vector<uint8_t> firstExport;
  // The chooser runs at the start of each export, before that export writes, so its second call
  // reads what the first export left.
  data.chooseFolder = [&](HWND owner, const std::u16string& initial) {
    owners.push_back(owner);
    initialFolders.push_back(initial);
    if (initialFolders.size() == 2) firstExport = testing::readBytes(cxp);
    return std::optional<std::u16string>(out.u16string());
  };
  HWND dialog = nullptr;
  DialogDriver driver(L"Result", [&](HWND d) {
    dialog = d;
    // Two exports in one dialog, then Close.
    press(d, IDC_EXPORT_CXP);
    press(d, IDC_EXPORT_CXP);
    press(d, IDOK);
  });
  EXPECT_EQ(runResultDialog(instance(), nullptr, data), IDOK);
  ASSERT_TRUE(driver.found());
  ASSERT_EQ(initialFolders.size(), 2u);
  // The package's png lies in a folder named by its id, and the chooser starts in that folder,
  // with a trailing backslash.
  const std::u16string dropFolder = (dir_ / "pngs" / withPassword.id).u16string() + u"\\";
  EXPECT_EQ(initialFolders[0], dropFolder) << "the folder of the first dropped path";
  EXPECT_EQ(owners[0], dialog);
  // One file only: the package without a password gets no cxp, and the old file was replaced, not
  // joined by a second.
  EXPECT_EQ(filesIn(out), std::vector<fs::path>{cxp});
  // cxpFileLength(6) is the length for a six-character password such as secret.
  EXPECT_EQ(firstExport.size(), cxpFileLength(6));
  const std::vector<uint8_t> secondExport = testing::readBytes(cxp);
  EXPECT_EQ(secondExport.size(), cxpFileLength(6));
  // CountingClock gives each export new ticks, so the two files differ.
  EXPECT_NE(secondExport, firstExport) << "the second export wrote the file again, newly seeded";
}

TEST_F(ResultDialogTest, NoFolderChosenWritesNothing) {
  const MadePackage withPassword = pack("secret", 1, u"secret");
  ResultDialogData data;
  data.droppedPaths = {withPassword.png};
  int asked = 0;
  // An empty answer stands for a chooser closed without a folder.
  data.chooseFolder = [&](HWND, const std::u16string&) {
    ++asked;
    return std::optional<std::u16string>();
  };
  DialogDriver driver(L"Result", [&](HWND d) {
    press(d, IDC_EXPORT_CXP);
    press(d, IDOK);
  });
  EXPECT_EQ(runResultDialog(instance(), nullptr, data), IDOK);
  ASSERT_TRUE(driver.found());
  EXPECT_EQ(asked, 1);
  // No cxp file may appear anywhere under the test folder.
  for (const auto& item : fs::recursive_directory_iterator(dir_.path())) {
    EXPECT_NE(item.path().extension(), ".cxp") << item.path();
  }
}

TEST_F(ResultDialogTest, FailedExportIsReportedInOneBoxAndExportWorksAgain) {
  const MadePackage first = pack("first", 1, u"abc");
  const MadePackage second = pack("second", 2, u"defg");
  const MadePackage plain = pack("plain", 3, std::nullopt);
  const std::u16string aFile = notPng();  // no folder can be made there
  // out is not created here, so the successful export has to make it.
  const fs::path out = dir_ / "out";
  ResultDialogData data;
  data.droppedPaths = {first.png, second.png, plain.png};
  int asked = 0;
  data.chooseFolder = [&](HWND, const std::u16string&) {
    ++asked;
    // The first export is aimed at the text file's path and fails; the second goes to out.
    return std::optional<std::u16string>(asked == 1 ? aFile : out.u16string());
  };
  HWND dialog = nullptr;
  ErrorBox box;
  bool openAfterBox = false;
  DialogDriver driver(L"Result", [&](HWND d) {
    dialog = d;
    press(d, IDC_EXPORT_CXP);
    // One box for the whole failed export, answered while the dialog still runs.
    box = answerErrorBox();
    openAfterBox = IsWindowVisible(d) != FALSE;
    press(d, IDC_EXPORT_CXP);
    press(d, IDOK);
  });
  EXPECT_EQ(runResultDialog(instance(), nullptr, data), IDOK);
  ASSERT_TRUE(driver.found());
  ASSERT_TRUE(box.shown) << "an Error box";
  EXPECT_EQ(box.owner, dialog);
  const std::u16string firstName = first.id + u"_320.cxp";
  const std::u16string secondName = second.id + u"_420.cxp";
  EXPECT_NE(box.texts.find(wideOf(firstName)), std::wstring::npos) << box.texts;
  EXPECT_NE(box.texts.find(wideOf(secondName)), std::wstring::npos) << box.texts;
  // The plain package's id must not appear, since no cxp is made for it.
  EXPECT_EQ(box.texts.find(wideOf(plain.id)), std::wstring::npos) << "no password, no cxp file";
  EXPECT_TRUE(openAfterBox);
  EXPECT_TRUE(fs::is_regular_file(aFile)) << "the file is left as it was";
  ASSERT_EQ(asked, 2);
  EXPECT_EQ(filesIn(out), (std::vector<fs::path>{out / firstName, out / secondName}));
  // Each file's length follows its own password: 3 characters for abc, 4 for defg.
  EXPECT_EQ(fs::file_size(out / firstName), cxpFileLength(3));
  EXPECT_EQ(fs::file_size(out / secondName), cxpFileLength(4));
}

}  // namespace
}  // namespace pixcrate::shell
