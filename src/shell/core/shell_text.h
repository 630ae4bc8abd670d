// Text rules of the desktop program that need no window: the paths of the
// command line, the png name cleaning and the About banner.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pixcrate::shell {

// The paths of an argument text (the command line after the program
// path), split as Windows splits a command line for a program's arguments:
// blanks (space, tab) separate paths outside double quotes; a quote opens
// or closes a quoted run and is itself dropped; backslashes are kept as
// they are unless a quote follows them, when each pair becomes one
// backslash and an odd one left over makes the quote a literal character;
// inside a quoted run two quotes give one literal quote and end the run.
// So a path without blanks needs no quotes, "C:\a b\c" gives C:\a b\c, and
// "" gives one empty path. Blanks alone give no path.
std::vector<std::u16string> splitArguments(std::u16string_view argumentText);

// What keeps the paths of a command line from being a drop, as the text
// of a message that names them; empty when every path names something that
// exists. Nothing vouches for typed paths as it does for a drop with the
// mouse, and a drop of fewer items than were named would be half done.
std::u16string commandLineProblem(const std::vector<std::u16string>& paths,
                                  const std::function<bool(const std::u16string&)>& exists);

// A second start hands its paths to the running program as one block of
// code units: the time (in the system's millisecond tick count) after
// which the running program must no longer take them, then each path,
// every part ended by a zero.
struct HandOver {
  uint64_t takeBefore = 0;
  std::vector<std::u16string> paths;
};
std::u16string encodeHandOver(const HandOver& handOver);
// Nullopt for a block that is not one: no time, or no path.
std::optional<HandOver> decodeHandOver(std::u16string_view units);

// The png name as the png name dialog stores it. Each \ / : * ? " < > |
// becomes a space. When anything else but spaces is left, the spaces
// around it are cut; a name of nothing but those characters and spaces
// stays a run of spaces as long as what was typed.
std::u16string cleanPngName(std::u16string_view typed);

// The About banner: the engine banner, then libpng's copyright text as it
// is (it starts and ends with a line break), then the zlib banner, then
// the banners of ISA-L and libsodium, each on lines of its own.
std::u16string aboutBanner();

// Parts of the banner, for tests.
std::u16string engineBanner();
std::u16string libpngBanner();
std::u16string zlibBanner();
std::u16string isalBanner();
std::u16string sodiumBanner();

}  // namespace pixcrate::shell
