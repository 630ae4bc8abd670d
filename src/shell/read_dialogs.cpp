// The reading side's dialogs: the password prompt of a package being
// restored, and the analysis report with its cxp export.
#include <windows.h>
#include <commdlg.h>
#include <objbase.h>
#include <shlobj.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "jobs/drop_paths.h"
#include "jobs/password_text.h"
#include "jobs/read_job.h"
#include "resource.h"
#include "shell/core/password_file.h"
#include "shell/dialogs.h"
#include "shell/win_text.h"

namespace pixcrate::shell {
namespace {

HINSTANCE dialogInstance(HWND dialog) {
  return reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(dialog, GWLP_HINSTANCE));
}

void showError(HWND owner, const std::u16string& text) {
  const std::u16string caption =
      loadString(dialogInstance(owner), IDS_ERROR_CAPTION, Language::English);
  MessageBoxW(owner, wide(text), wide(caption.empty() ? u"Error" : caption), MB_ICONERROR);
}

// ------------------------------------------------------ package password

}  // namespace

std::optional<std::u16string> openPasswordTextFile(HWND owner, const std::u16string& title,
                                                   const std::u16string& startPath,
                                                   bool startIsFile) {
  // Room for any path the system can give back, and for the start path.
  std::vector<wchar_t> file(std::max<size_t>(32768, startPath.size() + 1), L'\0');
  if (startIsFile) std::copy(startPath.begin(), startPath.end(), file.begin());
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = owner;
  ofn.lpstrFilter = L"text(*.txt)\0*.txt\0All files(*.*)\0*.*\0";
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = static_cast<DWORD>(file.size());
  ofn.lpstrInitialDir = startIsFile || startPath.empty() ? nullptr : wide(startPath);
  ofn.lpstrTitle = wide(title);
  ofn.lpstrDefExt = L"txt";
  ofn.Flags = OFN_FILEMUSTEXIST;
  if (!GetOpenFileNameW(&ofn)) return std::nullopt;
  return std::u16string(reinterpret_cast<const char16_t*>(file.data()));
}

namespace {

// "Read txt file": true when a password was read (the prompt then ends).
bool readPasswordFromFile(HWND dialog, PackagePasswordData& d) {
  const bool hasLast = d.lastTextFile != nullptr && !d.lastTextFile->empty();
  const std::u16string& startPath = hasLast ? *d.lastTextFile : d.initialFolder;
  const std::u16string title = u"Open password text file for package #" + d.packageId;
  const std::optional<std::u16string> chosen =
      d.chooseTextFile ? d.chooseTextFile(dialog, title, startPath)
                       : openPasswordTextFile(dialog, title, startPath, hasLast);
  if (!chosen) return false;
  if (d.lastTextFile != nullptr) *d.lastTextFile = *chosen;
  int error = 0;
  std::optional<std::u16string> password = shell::readPasswordTextFile(*chosen, error);
  const WipeOnExit<std::optional<std::u16string>> wipePassword(password);
  if (!password) {
    showError(dialog, u"Cannot read the password file\r\n" + *chosen + u"\r\n" +
                          platform::errorText(error));
    return false;
  }
  d.password = password;
  return true;
}

INT_PTR handlePackagePassword(HWND dialog, UINT message, WPARAM wParam, LPARAM, void* data) {
  auto& d = *static_cast<PackagePasswordData*>(data);
  switch (message) {
    case WM_INITDIALOG:
      d.password.reset();
      SetDlgItemTextW(dialog, IDC_PACKAGE_ID, wide(d.packageId));
      return TRUE;
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDOK:
        {
          // As typed: an empty edit gives an empty password. The copy read
          // out of the edit and the edit's own text are wiped.
          std::u16string typed = dialogItemText(dialog, IDC_PASSWORD);
          d.password = typed;
          wipePasswordText(typed);
          SetDlgItemTextW(dialog, IDC_PASSWORD, L"");
          EndDialog(dialog, IDOK);
        }
          return TRUE;
        case IDCANCEL:
          d.password.reset();
          EndDialog(dialog, IDCANCEL);
          return TRUE;
        case IDC_READ_TEXT_FILE:
          if (readPasswordFromFile(dialog, d)) EndDialog(dialog, IDC_READ_TEXT_FILE);
          return TRUE;
        default:
          return FALSE;
      }
    default:
      return FALSE;
  }
}

// ---------------------------------------------------------------- result

struct ResultState {
  ResultDialogData& data;
  // Holds the scan from WM_INITDIALOG until the dialog is gone: the export
  // reads the passwords the scan found.
  std::unique_ptr<ReadJob> job;
};

int CALLBACK browseCallback(HWND browser, UINT message, LPARAM, LPARAM initialFolder) {
  if (message == BFFM_INITIALIZED && initialFolder != 0) {
    SendMessageW(browser, BFFM_SETSELECTIONW, TRUE, initialFolder);
  }
  return 0;
}

// The system's folder browser, opened at `initialFolder`; nullopt when the
// user chose none or the choice is no file system folder.
std::optional<std::u16string> browseForFolder(HWND owner, const std::u16string& initialFolder) {
  // The browser's shell objects need COM on this thread; a thread that has
  // it already (in either model) keeps it as it is.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  wchar_t displayName[MAX_PATH] = {};
  BROWSEINFOW info{};
  info.hwndOwner = owner;
  info.pidlRoot = nullptr;
  info.pszDisplayName = displayName;
  info.lpszTitle = L"Select location to save *.cxp.";
  info.ulFlags = BIF_RETURNONLYFSDIRS;
  info.lpfn = &browseCallback;
  info.lParam = initialFolder.empty() ? 0 : reinterpret_cast<LPARAM>(wide(initialFolder));
  std::optional<std::u16string> folder;
  if (PIDLIST_ABSOLUTE item = SHBrowseForFolderW(&info)) {
    wchar_t path[MAX_PATH] = {};
    if (SHGetPathFromIDListW(item, path)) folder = reinterpret_cast<const char16_t*>(path);
    CoTaskMemFree(item);
  }
  if (SUCCEEDED(com)) CoUninitialize();
  return folder;
}

void exportCxpFiles(HWND dialog, ResultState& s) {
  const std::u16string initial = firstDropFolder(s.data.droppedPaths);
  const std::optional<std::u16string> folder = s.data.chooseFolder
                                                   ? s.data.chooseFolder(dialog, initial)
                                                   : browseForFolder(dialog, initial);
  if (!folder) return;
  platform::Clock& clock = s.data.clock ? *s.data.clock : platform::systemClock();
  const CxpExportOutcome outcome = s.job->exportCxp(*folder, clock);
  if (outcome.failed.empty() && outcome.refused.empty()) return;
  std::u16string text;
  if (!outcome.failed.empty()) {
    text = u"Could not write these cxp files:";
    for (const std::u16string& failure : outcome.failed) text += u"\r\n" + failure;
  }
  if (!outcome.refused.empty()) {
    if (!text.empty()) text += u"\r\n\r\n";
    text += u"No cxp file for these packages:";
    for (const std::u16string& refusal : outcome.refused) text += u"\r\n" + refusal;
  }
  showError(dialog, text);
}

INT_PTR handleResult(HWND dialog, UINT message, WPARAM wParam, LPARAM, void* data) {
  auto& s = *static_cast<ResultState*>(data);
  switch (message) {
    case WM_INITDIALOG: {
      HCURSOR previous = SetCursor(LoadCursorW(nullptr, IDC_WAIT));
      s.job = std::make_unique<ReadJob>();
      const ScanFacts facts = s.job->scan(s.data.droppedPaths);
      SetDlgItemTextW(dialog, IDC_REPORT, wide(s.job->reportText()));
      // A sealed package stores no password, only a marker: no cxp file
      // can be written for it, so the button stays off for it.
      const bool anyPassword =
          std::any_of(facts.packages.begin(), facts.packages.end(),
                      [](const PackageFacts& p) { return p.hasPassword && !p.sealed; });
      EnableWindow(GetDlgItem(dialog, IDC_EXPORT_CXP), anyPassword ? TRUE : FALSE);
      SetCursor(previous);
      // Close takes the focus: the report's edit would select all of its
      // text and scroll to its end.
      SetFocus(GetDlgItem(dialog, IDOK));
      return FALSE;
    }
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDOK:
        case IDCANCEL:
          EndDialog(dialog, LOWORD(wParam));
          return TRUE;
        case IDC_EXPORT_CXP:
          exportCxpFiles(dialog, s);
          return TRUE;
        default:
          return FALSE;
      }
    default:
      return FALSE;
  }
}

}  // namespace

INT_PTR runPackagePasswordDialog(HINSTANCE instance, HWND owner, PackagePasswordData& data) {
  const WORD id = data.language == Language::Japanese ? IDD_PACKAGE_PASSWORD_JAPANESE
                                                      : IDD_PACKAGE_PASSWORD_ENGLISH;
  return runDialog(instance, owner, id, &handlePackagePassword, &data);
}

INT_PTR runResultDialog(HINSTANCE instance, HWND owner, ResultDialogData& data) {
  ResultState state{data, nullptr};
  return runDialog(instance, owner, IDD_RESULT, &handleResult, &state);
}

}  // namespace pixcrate::shell
