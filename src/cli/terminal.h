// The console as pxc needs it: whether a stream is a terminal, a password
// read without echo, and the arguments as UTF-8 on every system.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace pixcrate::cli {

bool stdinIsTerminal();
bool stderrIsTerminal();

// Shows `prompt` on stderr and reads one line from the terminal with echo
// off; nullopt at the end of input.
std::optional<std::string> readHiddenLine(const std::string& prompt);

// The arguments after the program name, as UTF-8. Windows hands main()
// its arguments in the ANSI code page, so they come from the wide command
// line there instead.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Lets the console show the UTF-8 that pxc prints.
void prepareConsole();

// Ctrl-C, SIGTERM, SIGHUP and, on Windows, closing the console set `flag`,
// which the jobs poll between steps, so that they stop and remove what they
// had not finished. A second interrupt, or one while `flag` is null, ends
// the process at once.
void catchInterrupts(std::atomic<bool>* flag);

// Interrupts set `flag` while the scope lasts.
class InterruptScope {
 public:
  explicit InterruptScope(std::atomic<bool>& flag) { catchInterrupts(&flag); }
  ~InterruptScope() { catchInterrupts(nullptr); }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
};
// Tells a waiting console-close handler that the clean-up is done, so the
// system may end the process (Windows gives it a few seconds at most).
void interruptHandled();

}  // namespace pixcrate::cli
