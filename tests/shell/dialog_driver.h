// Drives the shell's modal dialogs in process: a helper thread finds the
// dialog by its title while the test's thread runs it, then answers it.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_process.h"

namespace pixcrate::shell {

inline HINSTANCE instance() { return GetModuleHandleW(nullptr); }

inline std::u16string u16(const wchar_t* text) { return reinterpret_cast<const char16_t*>(text); }

inline std::wstring windowTextOf(HWND hwnd) {
  std::wstring text(static_cast<size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
  return text;
}

// The visible dialogs of this process, message boxes too.
inline std::vector<HWND> visibleDialogs() {
  std::vector<HWND> found;
  EnumWindows(
      [](HWND hwnd, LPARAM param) -> BOOL {
        DWORD process = 0;
        GetWindowThreadProcessId(hwnd, &process);
        wchar_t name[16] = {};
        GetClassNameW(hwnd, name, 16);
        if (process == GetCurrentProcessId() && IsWindowVisible(hwnd) &&
            lstrcmpW(name, L"#32770") == 0) {
          reinterpret_cast<std::vector<HWND>*>(param)->push_back(hwnd);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// A visible dialog of this process whose title is `title`, or starts with
// it when `title` ends with '*'; null when there is none.
inline HWND visibleDialog(const std::wstring& title) {
  const bool prefix = !title.empty() && title.back() == L'*';
  const std::wstring wanted = prefix ? title.substr(0, title.size() - 1) : title;
  for (HWND hwnd : visibleDialogs()) {
    const std::wstring text = windowTextOf(hwnd);
    if (prefix ? text.rfind(wanted, 0) == 0 : text == wanted) return hwnd;
  }
  return nullptr;
}

// A dialog of this process with `title` (as visibleDialog takes it; empty:
// any), waited for from another thread.
inline HWND findDialog(const std::wstring& title) {
  const ULONGLONG deadline = GetTickCount64() + testing::kWindowTimeoutMs;
  while (GetTickCount64() < deadline) {
    if (HWND found = visibleDialog(title.empty() ? L"*" : title)) return found;
    Sleep(20);
  }
  return nullptr;
}

// Runs `act` on the first dialog with `title` from a helper thread while
// the calling thread runs the modal dialog; the act must close it.
class DialogDriver {
 public:
  DialogDriver(std::wstring title, std::function<void(HWND)> act)
      : thread_([this, title = std::move(title), act = std::move(act)] {
          HWND dialog = findDialog(title);
          found_ = dialog != nullptr;
          if (dialog != nullptr) act(dialog);
        }) {}
  ~DialogDriver() {
    if (thread_.joinable()) thread_.join();
  }
  bool found() {
    if (thread_.joinable()) thread_.join();
    return found_;
  }

 private:
  std::atomic<bool> found_{false};
  std::thread thread_;
};

inline void setText(HWND dialog, int id, const wchar_t* text) {
  SendMessageW(GetDlgItem(dialog, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
}
inline void press(HWND dialog, int id) { PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }

}  // namespace pixcrate::shell
