// Answers the dialogs a drop opens, one after another, from a helper
// thread, while the test's thread handles the drop with its modal loops.
#pragma once

#include <windows.h>
#include <shlobj.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dialog_driver.h"

namespace pixcrate::shell {

// The text of a message box: its static control has the id 0xFFFF.
inline std::wstring messageBoxText(HWND box) {
  wchar_t text[4096] = {};
  GetDlgItemTextW(box, 0xFFFF, text, 4096);
  return text;
}

// Waits until `hwnd` is gone; false when it stays.
inline bool waitUntilClosed(HWND hwnd) {
  const ULONGLONG deadline = GetTickCount64() + testing::kWindowTimeoutMs;
  while (IsWindow(hwnd) && IsWindowVisible(hwnd)) {
    if (GetTickCount64() > deadline) return false;
    Sleep(20);
  }
  return true;
}

struct DialogStep {
  std::wstring title;
  std::function<void(HWND)> act;
};

class DialogScript {
 public:
  explicit DialogScript(std::vector<DialogStep> steps)
      : thread_([this, steps = std::move(steps)] {
          for (const DialogStep& step : steps) {
            HWND dialog = findDialog(step.title);
            if (dialog == nullptr) {
              missing_ = step.title;
              return;
            }
            step.act(dialog);
            if (!waitUntilClosed(dialog)) {
              missing_ = L"(still open) " + step.title;
              return;
            }
            ++done_;
          }
        }) {}
  ~DialogScript() { join(); }

  // Empty when every step found its dialog and the dialog closed.
  std::wstring missing() {
    join();
    return missing_;
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::wstring missing_;
  std::atomic<int> done_{0};
  std::thread thread_;
};

// A drop handle built the way the shell hands one over: a DROPFILES header
// and the paths, each ended by a zero, then one more zero.
inline HDROP makeDrop(const std::vector<std::wstring>& paths) {
  size_t chars = 1;
  for (const auto& p : paths) chars += p.size() + 1;
  HGLOBAL memory = GlobalAlloc(GHND, sizeof(DROPFILES) + chars * sizeof(wchar_t));
  auto* header = static_cast<DROPFILES*>(GlobalLock(memory));
  header->pFiles = sizeof(DROPFILES);
  header->fWide = TRUE;
  auto* text = reinterpret_cast<wchar_t*>(header + 1);
  for (const auto& p : paths) {
    std::copy(p.begin(), p.end(), text);
    text += p.size() + 1;
  }
  GlobalUnlock(memory);
  return static_cast<HDROP>(memory);
}

// Steps that often come up.
inline DialogStep answer(const std::wstring& title, int editId, const std::wstring& text,
                         int button = IDOK) {
  return {title, [editId, text, button](HWND d) {
            setText(d, editId, text.c_str());
            press(d, button);
          }};
}
inline DialogStep pressIn(const std::wstring& title, int button) {
  return {title, [button](HWND d) { press(d, button); }};
}
// A message box: its text goes to `text`, then OK.
inline DialogStep readBox(const std::wstring& title, std::wstring& text) {
  return {title, [&text](HWND d) {
            text = messageBoxText(d);
            PostMessageW(d, WM_COMMAND, IDOK, 0);
          }};
}

}  // namespace pixcrate::shell
