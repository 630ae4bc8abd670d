// The desktop program's small modal dialogs. Each has a struct of what it
// shows and changes, a dialog procedure, and one runXDialog(owner, data)
// that returns IDOK or IDCANCEL.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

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

}  // namespace pixcrate::shell
