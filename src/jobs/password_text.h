// Passwords read from text: the desktop's password file and pxc's password
// sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace pixcrate {

// The password of a password text file: its bytes taken two by two as
// UTF-16LE code units (an odd last byte ignored), cut at the first CR, LF
// or NUL, with one leading byte order mark removed. No other encoding is
// recognised.
std::u16string parsePasswordText(const uint8_t* bytes, size_t size);
// The same from a file; nullopt when it cannot be opened.
std::optional<std::u16string> readPasswordFile(const std::u16string& path);

enum class PasswordTextStatus {
  Ok,
  OpenFailed,   // the file cannot be opened (the system's error is kept)
  Empty,        // the first line is empty: an empty password is no password
  InvalidText,  // not UTF-8 (or a lone surrogate in UTF-16)
};

struct PasswordText {
  PasswordTextStatus status = PasswordTextStatus::Ok;
  std::u16string password;
  int error = 0;
};

// The first line of a password given as text to the command line: UTF-16LE
// when it starts with the UTF-16LE byte order mark or holds a zero byte (an
// ASCII password in UTF-16 always does), else UTF-8, a UTF-8 byte order
// mark skipped. The line ends at CR, LF or NUL.
PasswordText decodePasswordText(const std::string& bytes);
// The same from a file (a pipe too); only the first 1 MiB is read.
PasswordText readPasswordTextFile(const std::u16string& path);

}  // namespace pixcrate
