// pixcrate.exe as a separate process: its window appears with the right
// class, title and size, and each way of closing it ends the program with
// exit code 0.
#include <windows.h>

#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "shell/scoped_win.h"

namespace {

using pixcrate::shell::ScopedHandle;

// Generous: the first program started in a Wine session waits for Wine's
// own helpers to come up. These bound a hang; they measure nothing.
constexpr ULONGLONG kWindowTimeoutMs = 20000;
constexpr DWORD kExitTimeoutMs = 20000;

std::wstring widen(const std::string& text) {
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

// The build records where it put pixcrate.exe. Under Wine that is a Unix
// path, which Wine's drive Z: maps (every prefix maps it to "/").
std::wstring pixcrateExePath() {
  std::wstring path = widen(PIXCRATE_EXE_PATH);
  if (!path.empty() && path[0] == L'/') path = L"Z:" + path;
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}

std::wstring classNameOf(HWND hwnd) {
  wchar_t name[64] = {};
  const int length = GetClassNameW(hwnd, name, static_cast<int>(std::size(name)));
  return std::wstring(name, static_cast<size_t>(length > 0 ? length : 0));
}

std::wstring titleOf(HWND hwnd) {
  std::wstring title(static_cast<size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
  const int length = GetWindowTextW(hwnd, title.data(), static_cast<int>(title.size()));
  title.resize(static_cast<size_t>(length > 0 ? length : 0));
  return title;
}

// One running pixcrate.exe. A test that fails half way must not leave it
// running for the next test to find.
class DesktopProcess {
 public:
  DesktopProcess() = default;
  DesktopProcess(const DesktopProcess&) = delete;
  DesktopProcess& operator=(const DesktopProcess&) = delete;
  ~DesktopProcess() {
    if (process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
      TerminateProcess(process_.get(), 99);
      WaitForSingleObject(process_.get(), kExitTimeoutMs);
    }
  }

  // Starts the program; on failure returns the Win32 error.
  DWORD start() {
    std::wstring commandLine = L"\"" + pixcrateExePath() + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &info)) {
      return GetLastError();
    }
    process_.reset(info.hProcess);
    ScopedHandle thread(info.hThread);
    processId_ = info.dwProcessId;
    return ERROR_SUCCESS;
  }

  // The visible top-level window of class PIXCRATE that this process owns,
  // or null when none appears in time (or the process ends first).
  HWND waitForMainWindow() const {
    const ULONGLONG deadline = GetTickCount64() + kWindowTimeoutMs;
    do {
      for (HWND hwnd = FindWindowExW(nullptr, nullptr, L"PIXCRATE", nullptr); hwnd != nullptr;
           hwnd = FindWindowExW(nullptr, hwnd, L"PIXCRATE", nullptr)) {
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        if (owner == processId_ && IsWindowVisible(hwnd)) return hwnd;
      }
      if (WaitForSingleObject(process_.get(), 50) != WAIT_TIMEOUT) return nullptr;
    } while (GetTickCount64() < deadline);
    return nullptr;
  }

  // True when the process ended in time; its exit code goes to `exitCode`.
  bool waitForExit(DWORD& exitCode) const {
    if (WaitForSingleObject(process_.get(), kExitTimeoutMs) != WAIT_OBJECT_0) return false;
    return GetExitCodeProcess(process_.get(), &exitCode) != 0;
  }

  bool running() const { return WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }

 private:
  ScopedHandle process_;
  DWORD processId_ = 0;
};

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(process_.start(), static_cast<DWORD>(ERROR_SUCCESS))
        << "cannot start " << std::string(PIXCRATE_EXE_PATH);
    hwnd_ = process_.waitForMainWindow();
    ASSERT_NE(hwnd_, nullptr) << "no visible PIXCRATE window appeared";
  }

  void expectCleanExit() {
    DWORD exitCode = 0xFFFFFFFF;
    ASSERT_TRUE(process_.waitForExit(exitCode)) << "pixcrate.exe did not end";
    EXPECT_EQ(exitCode, 0u);
  }

  DesktopProcess process_;
  HWND hwnd_ = nullptr;
};

TEST_F(MainWindowTest, ShowsTitledWindowWithSquareClientArea) {
  EXPECT_EQ(classNameOf(hwnd_), L"PIXCRATE");
  EXPECT_EQ(titleOf(hwnd_), L"pxc");

  RECT client = {};
  ASSERT_TRUE(GetClientRect(hwnd_, &client));
  EXPECT_EQ(client.right - client.left, 144);
  EXPECT_EQ(client.bottom - client.top, 144);

  const LONG_PTR style = GetWindowLongPtrW(hwnd_, GWL_STYLE);
  EXPECT_EQ(style & WS_CAPTION, WS_CAPTION);
  EXPECT_TRUE(style & WS_SYSMENU);
  EXPECT_TRUE(style & WS_THICKFRAME);
  EXPECT_TRUE(style & WS_MINIMIZEBOX);
  EXPECT_FALSE(style & WS_MAXIMIZEBOX);

  ASSERT_TRUE(PostMessageW(hwnd_, WM_CLOSE, 0, 0));
  expectCleanExit();
}

TEST_F(MainWindowTest, EscapeEndsProgramWithExitCodeZero) {
  ASSERT_TRUE(PostMessageW(hwnd_, WM_KEYDOWN, VK_ESCAPE, 1));
  expectCleanExit();
}

TEST_F(MainWindowTest, CloseBoxEndsProgramWithExitCodeZero) {
  // What the close box and Alt+F4 end in.
  ASSERT_TRUE(PostMessageW(hwnd_, WM_SYSCOMMAND, SC_CLOSE, 0));
  expectCleanExit();
}

TEST_F(MainWindowTest, CloseMessageEndsProgramWithExitCodeZero) {
  ASSERT_TRUE(PostMessageW(hwnd_, WM_CLOSE, 0, 0));
  expectCleanExit();
}

TEST_F(MainWindowTest, OtherKeysLeaveWindowOpen) {
  // Sent, not posted: the window has handled the key when the call returns.
  DWORD_PTR ignored = 0;
  ASSERT_NE(SendMessageTimeoutW(hwnd_, WM_KEYDOWN, 'Q', 1, SMTO_ABORTIFHUNG, kExitTimeoutMs,
                                &ignored), 0);
  ASSERT_NE(SendMessageTimeoutW(hwnd_, WM_KEYDOWN, VK_RETURN, 1, SMTO_ABORTIFHUNG,
                                kExitTimeoutMs, &ignored), 0);
  EXPECT_TRUE(IsWindow(hwnd_));
  EXPECT_TRUE(process_.running());

  ASSERT_TRUE(PostMessageW(hwnd_, WM_KEYDOWN, VK_ESCAPE, 1));
  expectCleanExit();
}

}  // namespace
