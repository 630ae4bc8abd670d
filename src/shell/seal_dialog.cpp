// The seal password dialog of a drop in file -> png with sealing on: the
// password twice, in two masked edits, since a mistyped seal password
// loses the files; or its first line read from a text file.
#include <windows.h>

#include "jobs/password_text.h"
#include "resource.h"
#include "shell/core/password_file.h"
#include "shell/dialogs.h"
#include "shell/win_text.h"

namespace pixcrate::shell {
namespace {

// The file chooser's caption follows the dialog's language.
std::u16string chooserTitle(Language language) {
  return language == Language::Japanese ? u"封印のパスワードのテキストファイルを開く"
                                        : u"Open seal password text file";
}

// "Read txt file": true when a password was read (the dialog then ends).
bool readSealPasswordFile(HWND dialog, SealPasswordData& d) {
  // A remembered text file is the start point when there is one, otherwise the initial folder.
  // hasLast tells the system chooser that the start path names a file rather than a folder.
  const bool hasLast = d.lastTextFile != nullptr && !d.lastTextFile->empty();
  const std::u16string& startPath = hasLast ? *d.lastTextFile : d.initialFolder;
  const std::u16string title = chooserTitle(d.language);
  const std::optional<std::u16string> chosen =
      d.chooseTextFile ? d.chooseTextFile(dialog, title, startPath)
                       : openPasswordTextFile(dialog, title, startPath, hasLast);
  if (!chosen) return false;
  // The choice is remembered even when reading it then fails.
  if (d.lastTextFile != nullptr) *d.lastTextFile = *chosen;
  int error = 0;
  std::optional<std::u16string> password = readPasswordTextFile(*chosen, error);
  // The local copy is wiped on both returns below, including after it has been copied into
  // d.password.
  const WipeOnExit<std::optional<std::u16string>> wipePassword(password);
  if (!password) {
    const bool ja = d.language == Language::Japanese;
    const std::u16string text =
        (ja ? u"パスワードファイルを読めません\r\n" : u"Cannot read the password file\r\n") +
        *chosen + u"\r\n" + platform::errorText(error);
    MessageBoxW(dialog, wide(text), ja ? L"エラー" : L"Error", MB_ICONERROR);
    return false;
  }
  d.password = password;
  return true;
}

INT_PTR handleSealPassword(HWND dialog, UINT message, WPARAM wParam, LPARAM, void* data) {
  auto& d = *static_cast<SealPasswordData*>(data);
  switch (message) {
    case WM_INITDIALOG:
      // Both results are cleared so a previous run's password or mismatch cannot survive into this
      // one.
      d.password.reset();
      d.mismatch = false;
      SetFocus(GetDlgItem(dialog, IDC_PASSWORD));
      return FALSE;  // the focus is set
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDOK: {
          std::u16string first = dialogItemText(dialog, IDC_PASSWORD);
          std::u16string second = dialogItemText(dialog, IDC_PASSWORD_AGAIN);
          // Two empty edits match and give an empty password. A mismatch still ends with IDOK but
          // leaves the password empty, so the caller must test mismatch, not the return code
          // alone.
          if (first == second) {
            d.password = first;
          } else {
            d.mismatch = true;
          }
          // Both local copies and both edits are wiped whether or not the entries matched.
          wipePasswordText(first);
          wipePasswordText(second);
          SetDlgItemTextW(dialog, IDC_PASSWORD, L"");
          SetDlgItemTextW(dialog, IDC_PASSWORD_AGAIN, L"");
          EndDialog(dialog, IDOK);
          return TRUE;
        }
        case IDCANCEL:
          d.password.reset();
          EndDialog(dialog, IDCANCEL);
          return TRUE;
        case IDC_READ_TEXT_FILE:
          // The distinct end code tells the caller the password came from a file. On failure the
          // dialog stays open.
          if (readSealPasswordFile(dialog, d)) EndDialog(dialog, IDC_READ_TEXT_FILE);
          return TRUE;
        default:
          return FALSE;
      }
    default:
      return FALSE;
  }
}

}  // namespace

// The language picks the English or Japanese template.
INT_PTR runSealPasswordDialog(HINSTANCE instance, HWND owner, SealPasswordData& data) {
  const WORD id = data.language == Language::Japanese ? IDD_SEAL_PASSWORD_JAPANESE
                                                      : IDD_SEAL_PASSWORD_ENGLISH;
  return runDialog(instance, owner, id, &handleSealPassword, &data);
}

}  // namespace pixcrate::shell
