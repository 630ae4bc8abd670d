// Answers the dialogs a drop opens, one after another, from a helper
// thread, while the test's thread handles the drop with its modal loops.
#pragma once

#include <windows.h>
#include <shellapi.h>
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
  std::wstring title;  // as findDialog takes it
  std::function<void(HWND)> act;
};

// Acts on each step's dialog in turn, waiting for it to close before the
// next. Once the steps are done it keeps watching until missing() is
// asked: any other dialog but the ones a job shows by itself is noted and
// closed, so an unexpected box fails the test instead of hanging it.
class DialogScript {
 public:
  explicit DialogScript(std::vector<DialogStep> steps)
      : thread_([this, steps = std::move(steps)] {
          for (const DialogStep& step : steps) {
            HWND dialog = findDialog(step.title);
            if (dialog == nullptr) {
              problems_ += L"[no dialog: " + step.title + L"]";
              return;
            }
            step.act(dialog);
            if (!waitUntilClosed(dialog)) {
              problems_ += L"[still open: " + step.title + L"]";
              return;
            }
          }
          watchForOthers();
        }) {}
  ~DialogScript() { join(); }

  // Empty when every step found its dialog, the dialog closed, and no
  // other dialog came up.
  std::wstring missing() {
    join();
    return problems_;
  }

 private:
  void watchForOthers() {
    while (!stopped_) {
      HWND other = nullptr;
      for (HWND candidate : visibleDialogs()) {
        const std::wstring title = windowTextOf(candidate);
        // A dialog that is closing may still be listed, without its title.
        if (title.empty() || !IsWindowVisible(candidate)) continue;
        const bool jobDialog = title.rfind(L"Processing", 0) == 0 ||
                               title.rfind(L"Collecting", 0) == 0 ||
                               title.rfind(L"ファイル・フォルダ", 0) == 0;
        if (!jobDialog) other = candidate;
      }
      if (other != nullptr) {
        wchar_t text[1024] = {};
        GetDlgItemTextW(other, 0xFFFF, text, 1024);
        problems_ += L"[unexpected: " + windowTextOf(other) + L": " + text + L"]";
        PostMessageW(other, WM_COMMAND, IDCANCEL, 0);
        PostMessageW(other, WM_COMMAND, IDOK, 0);
        waitUntilClosed(other);
      }
      Sleep(30);
    }
  }
  void join() {
    stopped_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::wstring problems_;
  std::atomic<bool> stopped_{false};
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
