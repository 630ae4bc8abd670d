// Helpers for tests that run the real pixcrate.exe as a separate process
// and drive it from outside, the way a user (or a second start) does.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shell/scoped_win.h"

namespace pixcrate::testing {

// Generous: the first program started in a Wine session waits for Wine's
// own helpers to come up. These bound a hang; they measure nothing.
constexpr ULONGLONG kWindowTimeoutMs = 20000;
constexpr DWORD kExitTimeoutMs = 20000;

std::wstring widen(const std::string& text);
std::wstring pixcrateExePath();
// A path of the build machine as Wine sees it: "/a/b" becomes "Z:\a\b".
std::wstring wineViewOf(const std::string& unixPath);
std::wstring classNameOf(HWND hwnd);
// The text of a window of any process (WM_GETTEXT is carried across).
std::wstring textOf(HWND hwnd);

class DesktopProcess {
 public:
  DesktopProcess() = default;
  DesktopProcess(const DesktopProcess&) = delete;
  DesktopProcess& operator=(const DesktopProcess&) = delete;
  ~DesktopProcess();

  // Starts the program in `workingFolder` (its options.txt lives there when
  // no arguments are given) with `arguments` after the program path. A
  // non-empty `program` starts that copy instead of the build's. On
  // failure returns the Win32 error.
  DWORD start(const std::filesystem::path& workingFolder, const std::wstring& arguments = L"",
              const std::wstring& program = L"");

  // The visible top-level PIXCRATE window of this process, or null.
  HWND waitForMainWindow() const;
  // A visible dialog of this process with this title (any title when
  // empty), or null when none appears in time.
  HWND waitForDialog(const std::wstring& title = L"") const;
  // A dialog of this process showing now, or null; does not wait.
  HWND currentDialog() const;
  // Whether a dialog of this process is showing now.
  bool hasDialog() const { return currentDialog() != nullptr; }

  bool waitForExit(DWORD& exitCode) const;
  bool running() const;
  DWORD id() const { return processId_; }

 private:
  shell::ScopedHandle process_;
  DWORD processId_ = 0;
};

// options.txt in `folder` as code units; empty when there is none.
std::u16string readOptions(const std::filesystem::path& folder);
bool optionsExist(const std::filesystem::path& folder);
// Waits (within the window timeout) until options.txt in `folder` holds
// `expected`, for saves that follow the end of another modal loop; returns
// what it holds then.
std::u16string waitForOptions(const std::filesystem::path& folder, const std::u16string& expected);
void writeOptions(const std::filesystem::path& folder, const std::u16string& text);

// Sends a message and waits until the window has handled it.
LRESULT sendAndWait(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

SIZE clientSize(HWND hwnd);

// A coarse fingerprint of what the window shows: a grid of pixels read from
// the screen after the window has repainted.
std::vector<COLORREF> pictureSignature(HWND hwnd);

}  // namespace pixcrate::testing
