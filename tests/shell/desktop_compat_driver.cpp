// Packs or restores with the desktop program's own drop handling, for the
// test that checks desktop packages against pxc on the build machine:
//
//   desktop_compat_driver pack PASSWORD PATH...
//   desktop_compat_driver restore PASSWORD PNG...
//
// The main window is made in process; the drop goes to it as the system
// sends one, and the dialogs it opens are answered from a helper thread:
// PASSWORD in the set-password dialog or in the package password prompt
// (an empty PASSWORD packs without one). Exits 0 when every dialog came
// and went as expected and no other dialog showed up, 1 otherwise.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dialog_script.h"
#include "resource.h"
#include "shell/app.h"

using namespace pixcrate::shell;

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) {
    std::fwprintf(stderr, L"usage: desktop_compat_driver pack|restore PASSWORD PATH...\n");
    return 2;
  }
  const std::wstring action = argv[1];
  const std::wstring password = argv[2];
  std::vector<std::wstring> paths(argv + 3, argv + argc);

  App app;
  app.instance = GetModuleHandleW(nullptr);
  app.settings.language = Language::English;
  app.settings.mode = action == L"pack" ? Mode::FileToPng : Mode::PngToFile;
  if (createMainWindow(app, SW_SHOWNOACTIVATE) == nullptr) return 1;

  std::vector<DialogStep> steps;
  if (action == L"pack") {
    steps = {answer(L"Please set password (optional)", IDC_PASSWORD, password),
             answer(L"Enter png name (optional)", IDC_PNG_NAME, L"")};
  } else if (!password.empty()) {
    steps = {answer(L"This package needs password.", IDC_PASSWORD, password)};
  }
  DialogScript script(std::move(steps));
  SendMessageW(app.window, WM_DROPFILES, reinterpret_cast<WPARAM>(makeDrop(paths)), 0);
  const std::wstring problems = script.missing();
  DestroyWindow(app.window);
  if (!problems.empty()) {
    std::fwprintf(stderr, L"desktop_compat_driver: %ls\n", problems.c_str());
    return 1;
  }
  return 0;
}
