// The console as pxc needs it: whether a stream is a terminal, a password
// read without echo, and the arguments as UTF-8 on every system.
#pragma once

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

}  // namespace pixcrate::cli
