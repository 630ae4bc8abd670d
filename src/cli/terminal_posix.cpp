/*
 * Serves the console on POSIX systems. isatty answers the terminal questions. readHiddenLine turns
 * echo off around one getline from std::cin. Arguments are taken from argv as they are.
 * catchInterrupts points onInterrupt at the job's flag for SIGINT, SIGTERM and SIGHUP.
 */
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <utility>

#include "cli/terminal.h"
#include "jobs/password_text.h"

namespace pixcrate::cli {

bool stdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }
bool stderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

std::optional<std::string> readHiddenLine(const std::string& prompt) {
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  termios saved{};
  const bool haveTerminal = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (haveTerminal) {
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    // ECHONL still echoes the newline, so the cursor moves on after Enter.
    quiet.c_lflag |= ECHONL;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  const WipeOnExit<std::string> wipeLine(line);
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  // The saved settings are restored before any return, end of input included.
  if (haveTerminal) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  if (!got) return std::nullopt;
  // A trailing CR, as CRLF input leaves, is dropped.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // A copy: the line's own buffer is wiped on the way out.
  return std::optional<std::string>(std::in_place, line);
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

void prepareConsole() {}

namespace {

std::atomic<std::atomic<bool>*> interruptFlag{nullptr};

extern "C" void onInterrupt(int signal) {
  // Only lock-free atomics and async-signal-safe calls here.
  std::atomic<bool>* const flag = interruptFlag.load();
  // exchange returns the earlier value. So on a second interrupt, or one arriving with no flag,
  // the default action is restored and the signal is raised again to end the process.
  if (flag == nullptr || flag->exchange(true)) {
    ::signal(signal, SIG_DFL);
    raise(signal);
  }
}

}  // namespace

void catchInterrupts(std::atomic<bool>* flag) {
  static_assert(std::atomic<bool>::is_always_lock_free);
  static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free);
  interruptFlag = flag;
  struct sigaction action{};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

void interruptHandled() {}

}  // namespace pixcrate::cli
