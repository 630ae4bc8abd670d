// Drives the real pixcrate.exe from outside, as a user would, for the
// script that checks its packages against pxc on the build machine:
//
//   desktop_exe_driver PROGRAM FOLDER ARGUMENTS STEP...
//
// Starts PROGRAM (a copy of pixcrate.exe with its options.txt and
// pixcrate.ini beside it) in FOLDER with ARGUMENTS after the program path
// (paths, as a command line names them: handled as a drop), answers each
// STEP's dialog in turn, waits until the job's own dialogs are gone and
// nothing else came up, then closes the window and waits for a clean exit.
// A STEP is fields separated by '|':
//
//   edit|TITLE|ID=TEXT|ID=TEXT...   sets the edits, then presses OK
//   press|TITLE|ID                  presses button ID (its dialog may stay)
//   box|TITLE|TEXT                  a message box whose text holds TEXT; OK
//   yes|TITLE|TEXT                  the same, answered Yes
//   file|TITLE|PATH                 the system's open-file dialog: PATH, then Open
//
// Exits 0 when every step found its dialog and nothing else showed up,
// 1 otherwise, naming what went wrong on stderr.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "desktop_process.h"

using namespace pixcrate::testing;

namespace {

constexpr ULONGLONG kJobTimeoutMs = 180000;
constexpr ULONGLONG kQuietMs = 3000;

std::vector<std::wstring> split(const std::wstring& text, wchar_t separator) {
  std::vector<std::wstring> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::wstring::npos) return parts;
    start = end + 1;
  }
}

bool jobDialog(const std::wstring& title) {
  return title.rfind(L"Processing", 0) == 0 || title.rfind(L"Collecting", 0) == 0 ||
         title.rfind(L"ファイル・フォルダ", 0) == 0;
}

std::wstring itemText(HWND dialog, int id) { return textOf(GetDlgItem(dialog, id)); }

void post(HWND dialog, int id) {
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
}

// Waits for a dialog titled `title` (the job's own dialogs, and the one
// whose button opened it, may show meanwhile).
HWND waitFor(const DesktopProcess& process, const std::wstring& title, std::wstring& problem) {
  const ULONGLONG deadline = GetTickCount64() + kJobTimeoutMs;
  while (GetTickCount64() < deadline) {
    if (HWND dialog = process.waitForDialog(title)) return dialog;
    if (!process.running()) {
      problem = L"[the program ended before " + title + L"]";
      return nullptr;
    }
  }
  HWND other = process.currentDialog();
  problem = L"[no dialog: " + title + L"; showing: " +
            (other ? textOf(other) + L": " + itemText(other, 0xFFFF) : std::wstring(L"none")) +
            L"]";
  return nullptr;
}

bool waitUntilGone(HWND dialog) {
  const ULONGLONG deadline = GetTickCount64() + kWindowTimeoutMs;
  while (IsWindow(dialog) && IsWindowVisible(dialog)) {
    if (GetTickCount64() > deadline) return false;
    Sleep(30);
  }
  return true;
}

bool act(HWND dialog, const std::vector<std::wstring>& step, std::wstring& problem) {
  const std::wstring& kind = step[0];
  if (kind == L"edit") {
    for (size_t i = 2; i < step.size(); ++i) {
      const size_t equals = step[i].find(L'=');
      const int id = std::stoi(step[i].substr(0, equals));
      const std::wstring text = step[i].substr(equals + 1);
      SendMessageW(GetDlgItem(dialog, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
    }
    post(dialog, IDOK);
    return true;
  }
  if (kind == L"press") {
    post(dialog, std::stoi(step.at(2)));
    return true;
  }
  if (kind == L"box" || kind == L"yes") {
    const std::wstring text = itemText(dialog, 0xFFFF);
    if (step.size() > 2 && text.find(step[2]) == std::wstring::npos) {
      problem = L"[" + step[1] + L" says: " + text + L"; expected: " + step[2] + L"]";
    }
    post(dialog, kind == L"yes" ? IDYES : IDOK);
    return problem.empty();
  }
  if (kind == L"file") {
    // The file name box of the open-file dialog (cmb13, or edt1 in the
    // older layout).
    HWND name = GetDlgItem(dialog, 0x47C);
    if (name == nullptr) name = GetDlgItem(dialog, 0x480);
    SendMessageW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(step.at(2).c_str()));
    post(dialog, IDOK);
    return true;
  }
  problem = L"[unknown step " + kind + L"]";
  return false;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) {
    std::fwprintf(stderr, L"usage: desktop_exe_driver PROGRAM FOLDER ARGUMENTS STEP...\n");
    return 2;
  }
  DesktopProcess process;
  if (process.start(argv[2], argv[3], argv[1]) != ERROR_SUCCESS) {
    std::fwprintf(stderr, L"desktop_exe_driver: cannot start %ls\n", argv[1]);
    return 1;
  }
  std::wstring problem;
  for (int i = 4; i < argc && problem.empty(); ++i) {
    const std::vector<std::wstring> step = split(argv[i], L'|');
    if (step.size() < 2) {
      problem = L"[bad step " + std::wstring(argv[i]) + L"]";
      break;
    }
    HWND dialog = waitFor(process, step[1], problem);
    if (dialog == nullptr || !act(dialog, step, problem)) break;
    // A pressed button may open a dialog over its own, which stays.
    if (step[0] != L"press" && !waitUntilGone(dialog)) problem = L"[still open: " + step[1] + L"]";
  }
  // The job's dialogs close by themselves; nothing else may come up. The
  // drop is over once the window has been free for a while: no dialog, not
  // disabled by one, and answering at once (it plans on its own thread).
  HWND window = process.waitForMainWindow();
  const ULONGLONG deadline = GetTickCount64() + kJobTimeoutMs;
  ULONGLONG quietSince = GetTickCount64();
  while (problem.empty() && GetTickCount64() < deadline) {
    HWND dialog = process.currentDialog();
    if (dialog != nullptr) {
      const std::wstring shown = textOf(dialog);
      if (!shown.empty() && !jobDialog(shown)) {
        problem = L"[unexpected " + shown + L": " + itemText(dialog, 0xFFFF) + L"]";
        post(dialog, IDCANCEL);
        post(dialog, IDOK);
      }
    }
    DWORD_PTR answer = 0;
    const bool free = dialog == nullptr && window != nullptr && IsWindowEnabled(window) &&
                      SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 200, &answer);
    if (!free) {
      quietSince = GetTickCount64();
    } else if (GetTickCount64() - quietSince > kQuietMs) {
      break;
    }
    Sleep(50);
  }
  if (window != nullptr) PostMessageW(window, WM_CLOSE, 0, 0);
  DWORD exitCode = 1;
  if (!process.waitForExit(exitCode) || exitCode != 0) {
    problem += L"[the program did not exit cleanly]";
  }
  if (!problem.empty()) {
    std::fwprintf(stderr, L"desktop_exe_driver: %ls\n", problem.c_str());
    return 1;
  }
  return 0;
}
