// The desktop program's small modal dialogs. Each has a struct of what it
// shows and changes, a dialog procedure, and one runXDialog(owner, data)
// that returns IDOK or IDCANCEL (the package password prompt also the id
// of "Read txt file").
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "shell/core/settings.h"

namespace pixcrate::shell {

// Runs dialog template `templateId` modally. The procedure gets `data`
// back as its third argument on every message; on WM_INITDIALOG the
// pointer has just been stored in the window.
using DialogHandler = INT_PTR (*)(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam,
                                  void* data);
INT_PTR runDialog(HINSTANCE instance, HWND owner, WORD templateId, DialogHandler handler,
                  void* data);

// Options: edits a working copy of the output options; OK stores them in
// `settings` and calls `save`.
struct OptionsDialogData {
  Settings& settings;
  std::function<void()> save;
};
INT_PTR runOptionsDialog(HINSTANCE instance, HWND owner, OptionsDialogData& data);

// About: the version, the engine banner and the linked libraries' texts.
INT_PTR runAboutDialog(HINSTANCE instance, HWND owner);

// Set password: shows the remembered password; OK replaces it (an empty
// edit stores an empty password) and calls `save`.
struct PasswordDialogData {
  Settings& settings;
  std::function<void()> save;
};
INT_PTR runPasswordDialog(HINSTANCE instance, HWND owner, PasswordDialogData& data);

// Png name: always opens empty; OK stores the cleaned name, Cancel leaves
// none.
struct PngNameDialogData {
  Settings& settings;
};
INT_PTR runPngNameDialog(HINSTANCE instance, HWND owner, PngNameDialogData& data);

// The password prompt of a package being restored: the package's id, an
// edit for the password, and "Read txt file", which takes the first line
// of a UTF-16LE or UTF-8 text file (readPasswordTextFile). OK gives the typed text (empty too) and IDOK; a
// read file gives its first line and IDC_READ_TEXT_FILE; Cancel and the
// close box give none and IDCANCEL. A file that cannot be opened is shown
// in an Error box and the prompt stays open.
struct PackagePasswordData {
  Language language = Language::English;
  std::u16string packageId;
  // Where the open-file dialog starts while no file was chosen yet.
  std::u16string initialFolder;
  // The last chosen password file, kept by the caller between prompts.
  std::u16string* lastTextFile = nullptr;
  // Asks for a password text file; null: the system's open-file dialog.
  // Tests put an answer here.
  std::function<std::optional<std::u16string>(HWND owner, const std::u16string& title,
                                              const std::u16string& startPath)>
      chooseTextFile;
  std::optional<std::u16string> password;  // the answer
};
INT_PTR runPackagePasswordDialog(HINSTANCE instance, HWND owner, PackagePasswordData& data);

// The seal password of a drop in file -> png with sealing on, in place of
// the set-password dialog: two masked edits (the first focused, Tab to the
// second, Enter for OK), since a mistyped seal password loses the files,
// and "Read txt file" as in the package password prompt. OK with equal
// entries gives them (empty too) and IDOK; with different ones sets
// `mismatch` and gives no password; a read file gives its first line and
// IDC_READ_TEXT_FILE; Cancel gives none and IDCANCEL. Nothing is stored.
struct SealPasswordData {
  Language language = Language::English;
  std::u16string initialFolder;
  std::u16string* lastTextFile = nullptr;
  std::function<std::optional<std::u16string>(HWND owner, const std::u16string& title,
                                              const std::u16string& startPath)>
      chooseTextFile;
  std::optional<std::u16string> password;  // the answer
  bool mismatch = false;
};
INT_PTR runSealPasswordDialog(HINSTANCE instance, HWND owner, SealPasswordData& data);

// The system's open-file dialog for a password text file, starting at
// `startPath` (a file when `startIsFile`, else a folder); nullopt when the
// user chose none.
std::optional<std::u16string> openPasswordTextFile(HWND owner, const std::u16string& title,
                                                   const std::u16string& startPath,
                                                   bool startIsFile);

// The analysis report of the dropped paths, and "Export cxp" for the
// packages that store a password (disabled when none does). cxp files
// that cannot be written are listed in one Error box; the dialog stays
// open either way. Close gives IDOK, Esc IDCANCEL.
struct ResultDialogData {
  std::vector<std::u16string> droppedPaths;
  platform::Clock* clock = nullptr;  // seeds the cxp files; null: the system's
  // Asks for the folder the cxp files go to, starting at `initialFolder`;
  // nullopt when the user chose none. Null: the system's folder browser.
  std::function<std::optional<std::u16string>(HWND owner, const std::u16string& initialFolder)>
      chooseFolder;
};
INT_PTR runResultDialog(HINSTANCE instance, HWND owner, ResultDialogData& data);

}  // namespace pixcrate::shell
