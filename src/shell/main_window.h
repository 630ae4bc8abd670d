// The desktop program's one top-level window.
#pragma once

#include <windows.h>

#include <string>

#include "shell/commands.h"

namespace pixcrate::shell {

class MainWindow {
 public:
  explicit MainWindow(HINSTANCE instance) : instance_(instance) {}
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Registers the window class and creates and shows the window. False when
  // either fails; GetLastError() then says why.
  bool create(int showCommand);

  HWND hwnd() const { return hwnd_; }

 private:
  static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT handleMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void onCommand(Command command);
  bool onKeyDown(WPARAM virtualKey);

  HINSTANCE instance_;
  HWND hwnd_ = nullptr;  // null again once the window is destroyed
  std::wstring className_;
  ATOM classAtom_ = 0;
};

// wWinMain's body: the window and the message loop. Returns the process
// exit code.
int runDesktopApp(HINSTANCE instance, int showCommand);

}  // namespace pixcrate::shell
