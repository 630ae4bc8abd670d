/*
 * Test helpers that start the program as a separate process, find its windows and drive its files,
 * for use under Wine or Windows. DesktopProcess::start must run first, because the wait and query
 * methods all use the process handle and id it stores. Window and dialog waits poll until a match
 * appears, the process exits or kWindowTimeoutMs passes. The free functions read and write
 * options.txt as raw UTF-16LE, send messages with a hang timeout, and take a pixel grid from a
 * window so tests can compare what is drawn.
 */
#include "desktop_process.h"

#include <fstream>
#include <iterator>

namespace pixcrate::testing {

std::wstring widen(const std::string& text) {
  // The first call passes no buffer and only asks for the length in wide characters; the second
  // call fills a string of exactly that size. Empty or failed input gives length 0 and an empty
  // string.
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

// The build records where it put pixcrate.exe. Under Wine that is a Unix
// path, which Wine's drive Z: maps (every prefix maps it to "/").
std::wstring wineViewOf(const std::string& unixPath) {
  std::wstring path = widen(unixPath);
  // Only absolute Unix paths get the drive prefix: "/build/bin/pixcrate.exe" becomes
  // "Z:\build\bin\pixcrate.exe". A relative path only has its separators swapped.
  if (!path.empty() && path[0] == L'/') path = L"Z:" + path;
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}

std::wstring pixcrateExePath() { return wineViewOf(PIXCRATE_EXE_PATH); }

std::wstring classNameOf(HWND hwnd) {
  wchar_t name[64] = {};
  const int length = GetClassNameW(hwnd, name, static_cast<int>(std::size(name)));
  // A failed call returns 0, which gives an empty name instead of a negative size.
  return std::wstring(name, static_cast<size_t>(length > 0 ? length : 0));
}

std::wstring textOf(HWND hwnd) {
  DWORD_PTR length = 0;
  // Both messages use a timeout, so a hung window gives empty or partial text instead of blocking
  // the test. The buffer has one extra character for the terminator, and the resize keeps only the
  // characters reported as copied.
  if (!SendMessageTimeoutW(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kExitTimeoutMs, &length)) {
    return {};
  }
  std::wstring text(length + 1, L'\0');
  DWORD_PTR got = 0;
  SendMessageTimeoutW(hwnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                      SMTO_ABORTIFHUNG, kExitTimeoutMs, &got);
  text.resize(got);
  return text;
}

DesktopProcess::~DesktopProcess() {
  // Only a process still running at this point is killed. A zero-length wait tests this without
  // blocking, and the bounded wait afterwards lets it finish exiting.
  if (process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
    TerminateProcess(process_.get(), 99);
    WaitForSingleObject(process_.get(), kExitTimeoutMs);
  }
}

DWORD DesktopProcess::start(const std::filesystem::path& workingFolder,
                            const std::wstring& arguments, const std::wstring& program) {
  // The program path is quoted so spaces in it cannot split the command line. An empty program
  // means the built pixcrate.exe.
  std::wstring commandLine = L"\"" + (program.empty() ? pixcrateExePath() : program) + L"\"";
  if (!arguments.empty()) commandLine += L" " + arguments;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  const std::wstring folder = workingFolder.wstring();
  // Wine now and then refuses a start with ERROR_INTERNAL_ERROR while the
  // previous test's process is still going away; a second try succeeds.
  // Any other failure, or a third one, is the test's.
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // CreateProcessW may modify the command line, so it gets the string's writable buffer. An
    // empty folder lets the child inherit the current directory.
    if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                       folder.empty() ? nullptr : folder.c_str(), &startup, &info)) {
      error = ERROR_SUCCESS;
      break;
    }
    error = GetLastError();
    if (error != ERROR_INTERNAL_ERROR) break;
    Sleep(200);
  }
  if (error != ERROR_SUCCESS) return error;
  process_.reset(info.hProcess);
  // The thread handle is held only in a local ScopedHandle, so it does not outlive start. Only the
  // process handle and id are kept.
  shell::ScopedHandle thread(info.hThread);
  processId_ = info.dwProcessId;
  return ERROR_SUCCESS;
}

HWND DesktopProcess::waitForMainWindow() const {
  const ULONGLONG deadline = GetTickCount64() + kWindowTimeoutMs;
  do {
    for (HWND hwnd = FindWindowExW(nullptr, nullptr, L"PIXCRATE", nullptr); hwnd != nullptr;
         hwnd = FindWindowExW(nullptr, hwnd, L"PIXCRATE", nullptr)) {
      DWORD owner = 0;
      GetWindowThreadProcessId(hwnd, &owner);
      if (owner == processId_ && IsWindowVisible(hwnd)) return hwnd;
    }
    // The 50 ms wait on the process handle is the poll interval, and it ends the search early with
    // nullptr once the process has exited.
    if (WaitForSingleObject(process_.get(), 50) != WAIT_TIMEOUT) return nullptr;
  } while (GetTickCount64() < deadline);
  return nullptr;
}

namespace {

// Carries the match criteria into the EnumWindows callback through its LPARAM. The title pointer
// must stay valid for the whole enumeration, and an empty title matches any dialog.
struct DialogSearch {
  DWORD processId;
  const std::wstring* title;
  HWND found = nullptr;
};

BOOL CALLBACK matchDialog(HWND hwnd, LPARAM lParam) {
  auto& search = *reinterpret_cast<DialogSearch*>(lParam);
  DWORD owner = 0;
  GetWindowThreadProcessId(hwnd, &owner);
  if (owner != search.processId || !IsWindowVisible(hwnd) || classNameOf(hwnd) != L"#32770") {
    return TRUE;
  }
  if (!search.title->empty() && textOf(hwnd) != *search.title) return TRUE;
  search.found = hwnd;
  // Returning FALSE stops EnumWindows at the first match.
  return FALSE;
}

}  // namespace

HWND DesktopProcess::waitForDialog(const std::wstring& title) const {
  const ULONGLONG deadline = GetTickCount64() + kWindowTimeoutMs;
  do {
    // The search is rebuilt on each round, so no result carries over from an earlier pass.
    DialogSearch search{processId_, &title};
    EnumWindows(&matchDialog, reinterpret_cast<LPARAM>(&search));
    if (search.found != nullptr) return search.found;
    if (WaitForSingleObject(process_.get(), 50) != WAIT_TIMEOUT) return nullptr;
  } while (GetTickCount64() < deadline);
  return nullptr;
}

HWND DesktopProcess::currentDialog() const {
  // An empty title accepts any visible dialog of the process. This is a single check with no
  // waiting.
  const std::wstring any;
  DialogSearch search{processId_, &any};
  EnumWindows(&matchDialog, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

bool DesktopProcess::waitForExit(DWORD& exitCode) const {
  // Returns false both on timeout and when the exit code cannot be read.
  if (WaitForSingleObject(process_.get(), kExitTimeoutMs) != WAIT_OBJECT_0) return false;
  return GetExitCodeProcess(process_.get(), &exitCode) != 0;
}

bool DesktopProcess::running() const {
  return WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT;
}

std::u16string readOptions(const std::filesystem::path& folder) {
  // A missing file reads as no bytes and yields an empty string. Each byte pair is combined
  // little-endian, so bytes 0x41 0x00 become u'A', and an odd trailing byte is dropped.
  std::ifstream in(folder / "options.txt", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::u16string text(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                    (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
  return text;
}

std::u16string waitForOptions(const std::filesystem::path& folder, const std::u16string& expected) {
  const ULONGLONG deadline = GetTickCount64() + kWindowTimeoutMs;
  std::u16string text = readOptions(folder);
  // Polls every 20 ms and returns the last text read even on timeout, so the caller can compare it
  // or report it.
  while (text != expected && GetTickCount64() < deadline) {
    Sleep(20);
    text = readOptions(folder);
  }
  return text;
}

bool optionsExist(const std::filesystem::path& folder) {
  return std::filesystem::exists(folder / "options.txt");
}

void writeOptions(const std::filesystem::path& folder, const std::u16string& text) {
  std::string bytes;
  for (char16_t c : text) {
    // The low byte is written first, mirroring readOptions. No byte-order mark is added.
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  std::ofstream(folder / "options.txt", std::ios::binary) << bytes;
}

LRESULT sendAndWait(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  DWORD_PTR result = 0;
  SendMessageTimeoutW(hwnd, message, wParam, lParam, SMTO_ABORTIFHUNG, kExitTimeoutMs, &result);
  return static_cast<LRESULT>(result);
}

SIZE clientSize(HWND hwnd) {
  RECT client = {};
  GetClientRect(hwnd, &client);
  return SIZE{client.right - client.left, client.bottom - client.top};
}

std::vector<COLORREF> pictureSignature(HWND hwnd) {
  UpdateWindow(hwnd);
  // The WM_NULL round trip waits until the window's thread has handled earlier messages, so its
  // painting is done before pixels are read.
  sendAndWait(hwnd, WM_NULL, 0, 0);
  const SIZE size = clientSize(hwnd);
  std::vector<COLORREF> samples;
  HDC dc = GetDC(hwnd);
  // This takes an 11 by 11 grid of 121 interior samples at multiples of a twelfth of the client
  // size, never at the edges. A width of 240 gives x = 20, 40, …, 220.
  for (int y = 1; y < 12; ++y) {
    for (int x = 1; x < 12; ++x) {
      samples.push_back(GetPixel(dc, size.cx * x / 12, size.cy * y / 12));
    }
  }
  ReleaseDC(hwnd, dc);
  return samples;
}

}  // namespace pixcrate::testing
