#include <windows.h>
#include <shellapi.h>

#include "resource.h"
#include "shell/app.h"
#include "shell/core/shell_text.h"
#include "shell/dialogs.h"
#include "shell/scoped_win.h"
#include "shell/win_text.h"

#ifndef PIXCRATE_PRODUCT_PAGE
#define PIXCRATE_PRODUCT_PAGE ""
#endif

namespace pixcrate::shell {
namespace {

constexpr wchar_t kMutexName[] = L"pixcrate is cool.";
constexpr DWORD kWindowStyle = WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX;
constexpr int kPictureSide = 144;

int systemDpi() {
  int dpi = 96;
  if (HDC screen = GetDC(nullptr)) {
    dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
  }
  return dpi < 96 ? 96 : dpi;
}

void updateMenuChecks(HWND hwnd, const Settings& s) {
  HMENU menu = GetMenu(hwnd);
  for (Command c : {Command::FileToPng, Command::PngToFile, Command::PngAnalysis, Command::Compact,
                    Command::Large}) {
    CheckMenuItem(menu, static_cast<UINT>(c), MF_BYCOMMAND | MF_UNCHECKED);
  }
  CheckMenuItem(menu, static_cast<UINT>(modeCommand(s.mode)), MF_BYCOMMAND | MF_CHECKED);
  CheckMenuItem(menu, static_cast<UINT>(viewCommand(s.view)), MF_BYCOMMAND | MF_CHECKED);
}

// Sizes the window so that its client area is exactly the view's square,
// keeping the top-left corner. The first guess comes from the system
// metrics; the real frame is then measured, which also covers a menu bar
// that wraps to two lines.
void fitWindowToView(HWND hwnd, const App& app) {
  RECT window = {};
  GetWindowRect(hwnd, &window);
  const int side = clientSide(app.settings.view);
  const int width = side + 2 * GetSystemMetrics(SM_CYFRAME);
  const int height = width + GetSystemMetrics(SM_CYCAPTION) + GetSystemMetrics(SM_CYMENU);
  SetWindowPos(hwnd, nullptr, window.left, window.top, width, height,
               SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW);
  RECT outer = {}, client = {};
  GetWindowRect(hwnd, &outer);
  GetClientRect(hwnd, &client);
  const int ncw = (outer.right - outer.left) - (client.right - client.left);
  const int nch = (outer.bottom - outer.top) - (client.bottom - client.top);
  SetWindowPos(hwnd, nullptr, window.left, window.top, side + ncw, side + nch,
               SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW);
  const UINT titleId = app.settings.view == View::Compact ? IDS_CLI_NAME : IDS_APP_TITLE;
  SetWindowTextW(hwnd, wide(loadString(app.instance, titleId, app.settings.language)));
}

void paintModePicture(HWND hwnd, const App& app) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(hwnd, &paint);
  HBITMAP picture = app.pictures[static_cast<int>(app.settings.mode)];
  if (picture != nullptr) {
    HDC memory = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(memory, picture);
    BITMAP info = {};
    GetObjectW(picture, sizeof info, &info);
    const int side = clientSide(app.settings.view);
    if (side == info.bmWidth && side == info.bmHeight) {
      BitBlt(dc, 0, 0, info.bmWidth, info.bmHeight, memory, 0, 0, SRCCOPY);
    } else {
      SetStretchBltMode(dc, COLORONCOLOR);
      StretchBlt(dc, 0, 0, side, side, memory, 0, 0, info.bmWidth, info.bmHeight, SRCCOPY);
    }
    SelectObject(memory, old);
    DeleteDC(memory);
  }
  EndPaint(hwnd, &paint);
}

void setView(HWND hwnd, App& app, View view) {
  if (app.settings.view == view) return;
  app.settings.view = view;
  updateMenuChecks(hwnd, app.settings);
  app.saveSettings();
  fitWindowToView(hwnd, app);
  InvalidateRect(hwnd, nullptr, TRUE);
}

// The menu and accelerators keep the language of the start; the dialogs
// that exist in both languages follow the setting at once.
void switchLanguage(HWND hwnd, App& app, Language language) {
  if (app.settings.language == language) return;
  MessageBoxW(hwnd, wide(loadString(app.instance, IDS_LANGUAGE_NOTICE, app.settings.language)),
              wide(loadString(app.instance, IDS_NOTICE_CAPTION, app.settings.language)),
              MB_ICONINFORMATION);
  app.settings.language = language;
  app.saveSettings();
}

// A drop's paths are copied out at once and the handle released, so
// nothing later depends on the handle staying valid.
void handleDrop(HWND hwnd, App& app, HDROP drop) {
  SetForegroundWindow(hwnd);
  app.droppedPaths = DroppedPaths::read(app.argumentText, drop);
  if (drop != nullptr) DragFinish(drop);
  dispatchDrop(hwnd, app);
  app.argumentText.clear();
}

void onCommand(HWND hwnd, App& app, Command command) {
  switch (command) {
    case Command::Options: {
      OptionsDialogData data{app.settings, [&app] { app.saveSettings(); }};
      runOptionsDialog(app.instance, hwnd, data);
      break;
    }
    case Command::Exit:
      DestroyWindow(hwnd);
      break;
    case Command::FileToPng: setMode(hwnd, app, Mode::FileToPng); break;
    case Command::PngToFile: setMode(hwnd, app, Mode::PngToFile); break;
    case Command::PngAnalysis: setMode(hwnd, app, Mode::PngAnalysis); break;
    case Command::Compact: setView(hwnd, app, View::Compact); break;
    case Command::Large: setView(hwnd, app, View::Large); break;
    case Command::Japanese: switchLanguage(hwnd, app, Language::Japanese); break;
    case Command::English: switchLanguage(hwnd, app, Language::English); break;
    case Command::ProductPage:
      // Without a page given to the build, the manual stands in for it
      // rather than an address that leads nowhere.
      if (app.openDocument) {
        app.openDocument(hwnd, app.productPage.empty() ? app.manualPath() : app.productPage);
      }
      break;
    case Command::Manual:
      if (app.openDocument) app.openDocument(hwnd, app.manualPath());
      break;
    case Command::About:
      runAboutDialog(app.instance, hwnd);
      break;
  }
}

bool isCommand(WORD id) {
  for (Command c : kAllCommands) {
    if (static_cast<WORD>(c) == id) return true;
  }
  return false;
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* appPointer = reinterpret_cast<App*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (appPointer == nullptr) return DefWindowProcW(hwnd, message, wParam, lParam);
  App& app = *appPointer;
  switch (message) {
    case WM_CREATE: {
      app.window = hwnd;
      constexpr WORD ids[] = {IDB_FILE_TO_PNG, IDB_PNG_TO_FILE, IDB_PNG_ANALYSIS};
      for (int i = 0; i < 3; ++i) {
        app.pictures[i] = static_cast<HBITMAP>(
            LoadImageW(app.instance, MAKEINTRESOURCEW(ids[i]), IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR));
      }
      DragAcceptFiles(hwnd, TRUE);
      updateMenuChecks(hwnd, app.settings);
      fitWindowToView(hwnd, app);
      // Paths given on the command line are a drop, handled before the
      // window is first shown.
      if (!app.argumentText.empty()) SendMessageW(hwnd, WM_DROPFILES, 0, 0);
      return 0;
    }
    case WM_DROPFILES:
      handleDrop(hwnd, app, reinterpret_cast<HDROP>(wParam));
      return 0;
    case WM_COMMAND:
      if (isCommand(LOWORD(wParam))) {
        onCommand(hwnd, app, static_cast<Command>(LOWORD(wParam)));
        return 0;
      }
      break;
    case WM_KEYDOWN: {
      Command command;
      if (commandForKey(static_cast<WORD>(wParam), command)) {
        SendMessageW(hwnd, WM_COMMAND, static_cast<WPARAM>(command), 0);
      }
      return 0;
    }
    case WM_LBUTTONDOWN:
      SendMessageW(hwnd, WM_COMMAND, static_cast<WPARAM>(nextModeCommand(app.settings.mode)), 0);
      return 0;
    case WM_SIZING: {
      // The window has one size per view; a dragged border changes nothing.
      GetWindowRect(hwnd, reinterpret_cast<RECT*>(lParam));
      return TRUE;
    }
    case WM_PAINT:
      paintModePicture(hwnd, app);
      return 0;
    case WM_DESTROY:
      for (HBITMAP& picture : app.pictures) {
        if (picture != nullptr) DeleteObject(picture);
        picture = nullptr;
      }
      app.window = nullptr;
      PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY:
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      break;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

void shellOpen(HWND owner, const std::u16string& target) {
  // Failures (no manual, no browser) are left to the system to report, or not.
  ShellExecuteW(owner, L"open", wide(target), nullptr, nullptr, SW_SHOW);
}

}  // namespace

void setMode(HWND hwnd, App& app, Mode mode) {
  if (app.settings.mode == mode) return;
  app.settings.mode = mode;
  updateMenuChecks(hwnd, app.settings);
  app.saveSettings();
  InvalidateRect(hwnd, nullptr, TRUE);
}

JobThread& App::jobs() {
  if (!jobThread) jobThread = std::make_unique<JobThread>(instance);
  return *jobThread;
}

std::u16string App::settingsPath() const {
  return settingsFilePath(argumentText, executableDirectory(commandLine), currentDirectory());
}

void App::saveSettings() const { shell::saveSettings(settingsPath(), settings); }

void App::loadSettings() { shell::loadSettings(settingsPath(), settings); }

std::u16string App::manualPath() const {
  return programFolder() + (settings.language == Language::Japanese ? u"manualj.mht" : u"manual.mht");
}

DroppedPaths DroppedPaths::read(std::u16string_view argumentText, HDROP drop) {
  if (!argumentText.empty()) return DroppedPaths(quotedPaths(argumentText));
  std::vector<std::u16string> paths;
  if (drop == nullptr) return {};
  const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
  for (UINT i = 0; i < count; ++i) {
    // Ask for the length first: a dropped path may be far longer than MAX_PATH.
    const UINT length = DragQueryFileW(drop, i, nullptr, 0);
    std::u16string path(static_cast<size_t>(length) + 1, u'\0');
    const UINT got = DragQueryFileW(drop, i, reinterpret_cast<wchar_t*>(path.data()), length + 1);
    path.resize(got <= length ? got : length);
    paths.push_back(std::move(path));
  }
  return DroppedPaths(std::move(paths));
}

int clientSide(View view) {
  const int side = view == View::Large ? 2 * kPictureSide : kPictureSide;
  return MulDiv(side, systemDpi(), 96);
}

HWND createMainWindow(App& app, int showCommand) {
  const Language lang = app.settings.language;
  const std::u16string className = loadString(app.instance, IDS_WINDOW_CLASS, lang);
  const std::u16string title = loadString(app.instance, IDS_APP_TITLE, lang);

  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.style = CS_HREDRAW | CS_VREDRAW;
  windowClass.lpfnWndProc = &windowProc;
  windowClass.hInstance = app.instance;
  windowClass.hIcon = LoadIconW(app.instance, MAKEINTRESOURCEW(IDI_PIXCRATE));
  windowClass.hIconSm = windowClass.hIcon;
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  windowClass.lpszMenuName =
      MAKEINTRESOURCEW(lang == Language::Japanese ? IDM_MENU_JAPANESE : IDM_MENU_ENGLISH);
  windowClass.lpszClassName = wide(className);
  // The class keeps the menu of the first registration; a process makes one
  // main window, tests in one process may make several.
  UnregisterClassW(wide(className), app.instance);
  RegisterClassExW(&windowClass);

  POINT corner = {};
  GetCursorPos(&corner);
  if (corner.x < 0) corner.x = 0;
  if (corner.y < 0) corner.y = 0;
  const int width = clientSide(app.settings.view) + 2 * GetSystemMetrics(SM_CYFRAME);
  const int height = width + GetSystemMetrics(SM_CYCAPTION) + GetSystemMetrics(SM_CYMENU);
  if (corner.x + width >= GetSystemMetrics(SM_CXSCREEN)) corner.x = GetSystemMetrics(SM_CXSCREEN) - width;
  if (corner.y + height >= GetSystemMetrics(SM_CYSCREEN)) corner.y = GetSystemMetrics(SM_CYSCREEN) - height;

  HWND hwnd = CreateWindowExW(0, wide(className), wide(title), kWindowStyle, corner.x, corner.y,
                              width, height, nullptr, nullptr, app.instance, &app);
  if (hwnd == nullptr) return nullptr;
  ShowWindow(hwnd, showCommand);
  UpdateWindow(hwnd);
  return hwnd;
}

int runDesktopApp(HINSTANCE instance, const wchar_t* argumentText, int showCommand) {
  App app;
  app.instance = instance;
  if (argumentText != nullptr) app.argumentText = reinterpret_cast<const char16_t*>(argumentText);
  app.commandLine = reinterpret_cast<const char16_t*>(GetCommandLineW());
  app.productPage = reinterpret_cast<const char16_t*>(L"" PIXCRATE_PRODUCT_PAGE);
  app.openDocument = &shellOpen;
  app.loadSettings();

  // Owned by this instance until the loop ends; the handle is closed on
  // every way out.
  ScopedHandle mutex(CreateMutexW(nullptr, TRUE, kMutexName));
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    // Another instance runs: bring it to the front and leave; this start's
    // arguments are not handled.
    const std::u16string className = loadString(instance, IDS_WINDOW_CLASS, app.settings.language);
    if (HWND first = FindWindowW(wide(className), nullptr)) {
      if (IsIconic(first)) ShowWindow(first, SW_RESTORE);
      SetForegroundWindow(first);
    }
    return 0;
  }

  if (createMainWindow(app, showCommand) == nullptr) {
    if (mutex) ReleaseMutex(mutex.get());
    return 0;
  }
  HACCEL accelerators = LoadAcceleratorsW(
      instance, MAKEINTRESOURCEW(app.settings.language == Language::Japanese ? IDA_ACCEL_JAPANESE
                                                                             : IDA_ACCEL_ENGLISH));
  MSG message = {};
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (accelerators != nullptr && TranslateAcceleratorW(app.window, accelerators, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  if (mutex) ReleaseMutex(mutex.get());
  return static_cast<int>(message.wParam);
}

}  // namespace pixcrate::shell
