#include "shell/main_window.h"

#include "resource.h"

namespace pixcrate::shell {
namespace {

// The client area in pixels at 96 dpi; it grows with the system dpi.
constexpr int kClientSize = 144;

constexpr DWORD kWindowStyle = WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX;

struct KeyBinding {
  WPARAM virtualKey;
  Command command;
};

// Keys the main window answers when no control has the focus.
constexpr KeyBinding kKeyBindings[] = {
    {VK_ESCAPE, Command::CloseWindow},
};

// A string table entry, or an empty string when there is none. LoadStringW
// with a zero length hands out a pointer into the resource itself, which is
// not null-terminated, so no buffer size has to be guessed.
std::wstring loadString(HINSTANCE instance, UINT id) {
  const wchar_t* text = nullptr;
  const int length = LoadStringW(instance, id, reinterpret_cast<LPWSTR>(&text), 0);
  if (length <= 0 || text == nullptr) return {};
  return std::wstring(text, static_cast<size_t>(length));
}

}  // namespace

MainWindow::~MainWindow() {
  if (hwnd_ != nullptr) DestroyWindow(hwnd_);
  if (classAtom_ != 0) UnregisterClassW(className_.c_str(), instance_);
}

bool MainWindow::create(int showCommand) {
  className_ = loadString(instance_, IDS_WINDOW_CLASS);
  const std::wstring title = loadString(instance_, IDS_APP_TITLE);
  if (className_.empty() || title.empty()) {
    SetLastError(ERROR_RESOURCE_NOT_FOUND);
    return false;
  }

  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.style = CS_HREDRAW | CS_VREDRAW;
  windowClass.lpfnWndProc = &MainWindow::windowProc;
  windowClass.hInstance = instance_;
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  windowClass.lpszClassName = className_.c_str();
  classAtom_ = RegisterClassExW(&windowClass);
  if (classAtom_ == 0) return false;

  // The program declares itself dpi-aware, so it scales its own pixels.
  int dpi = 96;
  if (HDC screen = GetDC(nullptr)) {
    dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
  }
  const int client = MulDiv(kClientSize, dpi, 96);
  RECT frame = {0, 0, client, client};
  AdjustWindowRectEx(&frame, kWindowStyle, FALSE, 0);

  // The window procedure fills in hwnd_ on WM_NCCREATE, before any other
  // message arrives.
  if (CreateWindowExW(0, className_.c_str(), title.c_str(), kWindowStyle, CW_USEDEFAULT,
                      CW_USEDEFAULT, frame.right - frame.left, frame.bottom - frame.top,
                      nullptr, nullptr, instance_, this) == nullptr) {
    return false;
  }
  ShowWindow(hwnd_, showCommand);
  UpdateWindow(hwnd_);
  return true;
}

LRESULT CALLBACK MainWindow::windowProc(HWND hwnd, UINT message, WPARAM wParam,
                                        LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<MainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    self->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(hwnd, message, wParam, lParam);
  if (message == WM_NCDESTROY) {
    // Last message the window gets: forget it so nothing touches a dead
    // handle, and so the destructor does not destroy it a second time.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    self->hwnd_ = nullptr;
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  return self->handleMessage(message, wParam, lParam);
}

LRESULT MainWindow::handleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      onCommand(static_cast<Command>(LOWORD(wParam)));
      return 0;
    case WM_KEYDOWN:
      if (onKeyDown(wParam)) return 0;
      break;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd_, message, wParam, lParam);
}

bool MainWindow::onKeyDown(WPARAM virtualKey) {
  for (const KeyBinding& binding : kKeyBindings) {
    if (binding.virtualKey == virtualKey) {
      onCommand(binding.command);
      return true;
    }
  }
  return false;
}

void MainWindow::onCommand(Command command) {
  switch (command) {
    case Command::CloseWindow:
      DestroyWindow(hwnd_);
      break;
  }
}

int runDesktopApp(HINSTANCE instance, int showCommand) {
  MainWindow window(instance);
  if (!window.create(showCommand)) return 1;

  MSG message;
  for (;;) {
    const BOOL result = GetMessageW(&message, nullptr, 0, 0);
    if (result == 0) break;   // WM_QUIT
    if (result == -1) return 1;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return static_cast<int>(message.wParam);
}

}  // namespace pixcrate::shell
