// The password text files the desktop program reads ("Read txt file").
#pragma once

#include <optional>
#include <string>

namespace pixcrate::shell {

// The first line of a password text file: UTF-16LE, as the prompt has
// always taken it (a leading byte order mark removed), or UTF-8 with or
// without its mark, as pxc takes it and as editors save text by default.
// A file that starts with the UTF-16LE mark or holds a zero byte is
// UTF-16LE; otherwise valid UTF-8 is UTF-8, and anything else is taken
// two bytes a unit as UTF-16LE. The line ends at CR, LF or NUL; an empty
// file gives an empty password. Nullopt when the file cannot be read;
// `error` then holds the system's error code.
std::optional<std::u16string> readPasswordTextFile(const std::u16string& path, int& error);

}  // namespace pixcrate::shell
