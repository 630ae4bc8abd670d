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

// Every drop, whatever brought its paths, runs here: a second start is
// refused while it does, since its dialogs and job own the window.
void runDrop(HWND hwnd, App& app, DroppedPaths paths) {
  app.dropInProgress = true;
  SetForegroundWindow(hwnd);
  app.droppedPaths = std::move(paths);
  dispatchDrop(hwnd, app);
  app.dropInProgress = false;
}

// A drop's paths are copied out at once and the handle released, so
// nothing later depends on the handle staying valid.
void handleDrop(HWND hwnd, App& app, HDROP drop) {
  DroppedPaths paths = DroppedPaths::read(drop);
  if (drop != nullptr) DragFinish(drop);
  runDrop(hwnd, app, std::move(paths));
}

bool pathExists(const std::u16string& path) {
  return GetFileAttributesW(wide(path)) != INVALID_FILE_ATTRIBUTES;
}

// The paths of the command line at start: checked first, since nothing
// vouches for typed paths; a problem is told and nothing is dropped.
void handleCommandLineDrop(HWND hwnd, App& app) {
  app.commandLineDropPending = false;
  const std::u16string problem = commandLineProblem(app.commandLinePaths, &pathExists);
  if (problem.empty()) {
    runDrop(hwnd, app, DroppedPaths(app.commandLinePaths));
    return;
  }
  app.dropInProgress = true;
  MessageBoxW(hwnd, wide(problem), L"Error", MB_ICONERROR);
  app.dropInProgress = false;
}

// The paths of a second start. Taken only when nothing else owns the
// window: no drop under way and no modal dialog or box open (which
// disables the window). The sender is released before the drop runs, so
// it does not wait for the job; once it has its answer, nothing else can
// come between the answer and the start of the drop.
LRESULT takeHandOver(HWND hwnd, App& app, const COPYDATASTRUCT& data) {
  const std::optional<HandOver> handOver = decodeHandOver(std::u16string_view(
      static_cast<const char16_t*>(data.lpData), data.cbData / sizeof(char16_t)));
  if (!handOver) return 0;
  const LRESULT busy =
      kHandOverBusy | (app.settings.language == Language::Japanese ? kHandOverJapanese : 0);
  // A message handled after the sender stopped waiting must not start a
  // drop the sender has already reported as not done.
  if (app.dropInProgress || !IsWindowEnabled(hwnd) || GetTickCount64() >= handOver->takeBefore) {
    return busy;
  }
  ReplyMessage(kHandOverTaken);
  runDrop(hwnd, app, DroppedPaths(handOver->paths));
  return kHandOverTaken;
}

void onCommand(HWND hwnd, App& app, Command command) {
  switch (command) {
    case Command::Options: {
      OptionsDialogData data{app.settings, [&app] { app.saveOptions(); }};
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
      if (app.commandLineDropPending) handleCommandLineDrop(hwnd, app);
      return 0;
    }
    case WM_DROPFILES:
      handleDrop(hwnd, app, reinterpret_cast<HDROP>(wParam));
      return 0;
    case WM_COPYDATA: {
      const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      if (data == nullptr || data->dwData != kHandOverTag) break;
      return takeHandOver(hwnd, app, *data);
    }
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

// The whole path of each named path, so the running program, whose
// current folder may be another, finds the same items.
std::vector<std::u16string> fullPaths(const std::vector<std::u16string>& paths) {
  std::vector<std::u16string> full;
  for (const std::u16string& path : paths) {
    const DWORD needed = GetFullPathNameW(wide(path), 0, nullptr, nullptr);
    std::u16string text(needed, u'\0');
    const DWORD got = needed == 0 ? 0
                                  : GetFullPathNameW(wide(path), needed,
                                                     reinterpret_cast<wchar_t*>(text.data()), nullptr);
    if (got == 0 || got >= needed) {
      full.push_back(path);
    } else {
      text.resize(got);
      full.push_back(std::move(text));
    }
  }
  return full;
}

// A second start with paths: they become a drop in the running window, or
// the user hears here why not. Exit code 0 only when the window took them.
int handOverToRunningWindow(const App& app, HWND first) {
  const std::u16string problem = commandLineProblem(app.commandLinePaths, &pathExists);
  if (!problem.empty()) {
    MessageBoxW(nullptr, wide(problem), L"Error", MB_ICONERROR | MB_SETFOREGROUND);
    return 1;
  }
  const std::vector<std::u16string> paths = fullPaths(app.commandLinePaths);
  Language language = app.settings.language;
  if (first != nullptr) {
    // The window may be running a step that does not answer messages for
    // a while; a message it gets to only after this wait is refused there.
    constexpr UINT kWaitMs = 15000;
    constexpr ULONGLONG kTakeWithinMs = 10000;
    const std::u16string block = encodeHandOver({GetTickCount64() + kTakeWithinMs, paths});
    COPYDATASTRUCT data = {};
    data.dwData = kHandOverTag;
    data.cbData = static_cast<DWORD>(block.size() * sizeof(char16_t));
    data.lpData = const_cast<char16_t*>(block.data());
    DWORD_PTR reply = 0;
    if (SendMessageTimeoutW(first, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
                            SMTO_ABORTIFHUNG, kWaitMs, &reply) != 0) {
      if (static_cast<LRESULT>(reply) == kHandOverTaken) return 0;
      if (static_cast<LRESULT>(reply) & kHandOverBusy) {
        language = (static_cast<LRESULT>(reply) & kHandOverJapanese) != 0 ? Language::Japanese
                                                                           : Language::English;
      }
    }
  }
  std::u16string text = loadString(app.instance, IDS_SECOND_START_BUSY, language);
  for (const std::u16string& path : paths) text += u"\n" + path;
  MessageBoxW(nullptr, wide(text), wide(loadString(app.instance, IDS_APP_TITLE, language)),
              MB_ICONWARNING | MB_SETFOREGROUND);
  return 1;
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

void App::startWith(std::u16string_view text) {
  argumentText = text;
  commandLinePaths = splitArguments(text);
  commandLineDropPending = !commandLinePaths.empty();
  settingsFile = settingsFilePath(commandLineDropPending, programFolder(), currentDirectory());
}

std::u16string App::settingsPath() const {
  return settingsFile.empty() ? settingsFilePath(false, {}, currentDirectory()) : settingsFile;
}

void App::saveSettings() const { shell::saveSettings(settingsPath(), settings); }

void App::saveOptions() const {
  saveSettings();
  savePackageIni(packageIniPath(settingsPath()), settings.package);
}

void App::loadSettings() {
  shell::loadSettings(settingsPath(), settings);
  settings.package = loadPackageIni(packageIniPath(settingsPath()));
}

std::u16string App::manualPath() const {
  return programFolder() + (settings.language == Language::Japanese ? u"manualj.mht" : u"manual.mht");
}

DroppedPaths DroppedPaths::read(HDROP drop) {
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
  app.startWith(argumentText != nullptr ? reinterpret_cast<const char16_t*>(argumentText) : u"");
  app.productPage = reinterpret_cast<const char16_t*>(L"" PIXCRATE_PRODUCT_PAGE);
  app.openDocument = &shellOpen;
  app.loadSettings();

  // Owned by this instance until the loop ends; the handle is closed on
  // every way out.
  ScopedHandle mutex(CreateMutexW(nullptr, TRUE, kMutexName));
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    const std::u16string className = loadString(instance, IDS_WINDOW_CLASS, app.settings.language);
    HWND first = FindWindowW(wide(className), nullptr);
    if (first != nullptr) {
      if (IsIconic(first)) ShowWindow(first, SW_RESTORE);
      DWORD firstProcess = 0;
      GetWindowThreadProcessId(first, &firstProcess);
      // The running program brings itself forward when it takes a drop.
      AllowSetForegroundWindow(firstProcess);
      SetForegroundWindow(first);
    }
    if (app.commandLinePaths.empty()) return 0;
    return handOverToRunningWindow(app, first);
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
