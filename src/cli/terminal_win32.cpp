#include <windows.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "cli/terminal.h"
#include "jobs/password_text.h"
#include "platform/platform.h"

namespace pixcrate::cli {

bool stdinIsTerminal() { return _isatty(_fileno(stdin)) != 0; }
bool stderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

std::optional<std::string> readHiddenLine(const std::string& prompt) {
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  if (!GetConsoleMode(input, &saved)) return std::nullopt;
  SetConsoleMode(input, (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
  // ReadConsoleW keeps characters outside the ANSI code page intact.
  std::u16string line;
  // Reserved once, so that growing leaves no unwiped copy behind.
  line.reserve(1024);
  const WipeOnExit<std::u16string> wipeLine(line);
  bool ended = false;
  for (;;) {
    wchar_t unit = 0;
    DWORD read = 0;
    if (!ReadConsoleW(input, &unit, 1, &read, nullptr) || read == 0) {
      ended = line.empty();
      break;
    }
    if (unit == L'\n') break;
    if (unit != L'\r') line.push_back(static_cast<char16_t>(unit));
  }
  SetConsoleMode(input, saved);
  std::fputs("\n", stderr);
  if (ended) return std::nullopt;
  return platform::toUtf8(line);
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (wide == nullptr) {
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
  }
  for (int i = 1; i < count; ++i) {
    args.push_back(platform::toUtf8(reinterpret_cast<const char16_t*>(wide[i])));
  }
  LocalFree(wide);
  return args;
}

void prepareConsole() { SetConsoleOutputCP(CP_UTF8); }

namespace {

std::atomic<std::atomic<bool>*> interruptFlag{nullptr};
std::atomic<bool> cleanupDone{false};

// Runs on a thread of its own. After a close, logoff or shutdown event the
// system ends the process when the handler returns, so the handler waits
// for the job's clean-up, up to the few seconds Windows allows.
BOOL WINAPI onConsoleEvent(DWORD event) {
  std::atomic<bool>* const flag = interruptFlag.load();
  if (flag == nullptr) return FALSE;
  const bool second = flag->exchange(true);
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return second ? FALSE : TRUE;
  for (int waited = 0; waited < 90 && !cleanupDone.load(); ++waited) Sleep(50);
  return TRUE;
}

}  // namespace

void catchInterrupts(std::atomic<bool>* flag) {
  interruptFlag = flag;
  static const bool installed = SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
  (void)installed;
}

void interruptHandled() { cleanupDone.store(true); }

}  // namespace pixcrate::cli
