// Shows one window of the desktop program as it looks, for screenshots:
//
//   shell_preview SCENE LANGUAGE SIGNAL_FOLDER
//
// SCENE is main-MODE-VIEW (MODE: file2png, png2file, analysis; VIEW:
// compact, large), options, about, password, pngname, packagepassword or
// result (the report of an empty drop); LANGUAGE is en or
// ja. When the window is up the program writes SIGNAL_FOLDER\ready and
// ends once SIGNAL_FOLDER\done exists (or after a minute).
#include <windows.h>

#include <cwchar>
#include <string>

#include "resource.h"
#include "shell/app.h"
#include "shell/dialogs.h"

namespace {

using namespace pixcrate::shell;

std::wstring signalFolder;
ULONGLONG started = 0;

void CALLBACK poll(HWND, UINT, UINT_PTR, DWORD) {
  static bool ready = false;
  if (!ready && GetTickCount64() - started > 1500) {
    ready = true;
    CloseHandle(CreateFileW((signalFolder + L"\\ready").c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, 0, nullptr));
  }
  if (GetFileAttributesW((signalFolder + L"\\done").c_str()) != INVALID_FILE_ATTRIBUTES ||
      GetTickCount64() - started > 60000) {
    ExitProcess(0);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 2;
  const std::wstring scene = argv[1];
  signalFolder = argv[3];
  started = GetTickCount64();
  SetTimer(nullptr, 0, 100, &poll);

  App app;
  app.instance = GetModuleHandleW(nullptr);
  app.settings.language = std::wstring(argv[2]) == L"ja" ? Language::Japanese : Language::English;
  Settings& s = app.settings;
  if (scene.rfind(L"main-", 0) == 0) {
    if (scene.find(L"png2file") != std::wstring::npos) s.mode = Mode::PngToFile;
    if (scene.find(L"analysis") != std::wstring::npos) s.mode = Mode::PngAnalysis;
    s.view = scene.find(L"large") != std::wstring::npos ? View::Large : View::Compact;
    if (createMainWindow(app, SW_SHOW) == nullptr) return 1;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    return 0;
  }
  if (scene == L"options") {
    OptionsDialogData data{s, nullptr};
    runOptionsDialog(app.instance, nullptr, data);
  } else if (scene == L"about") {
    runAboutDialog(app.instance, nullptr);
  } else if (scene == L"password") {
    s.password = u"secret";
    PasswordDialogData data{s, nullptr};
    runPasswordDialog(app.instance, nullptr, data);
  } else if (scene == L"pngname") {
    PngNameDialogData data{s};
    runPngNameDialog(app.instance, nullptr, data);
  } else if (scene == L"packagepassword") {
    PackagePasswordData data;
    data.language = s.language;
    data.packageId = u"20110414090507123";
    runPackagePasswordDialog(app.instance, nullptr, data);
  } else if (scene == L"result") {
    ResultDialogData data;
    runResultDialog(app.instance, nullptr, data);
  } else {
    return 2;
  }
  return 0;
}
