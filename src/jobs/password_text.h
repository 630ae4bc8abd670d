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

// Overwrite a password's copy where it lies (every unit or byte the
// string holds), so that it does not outlive its use; the string keeps its
// length. For the jobs and the front ends, which may not wipe through the
// engine themselves. A moved-from string may still hold the old units in
// its own buffer: wipe it too, or copy and wipe instead of moving.
void wipePasswordText(std::u16string& password);
void wipePasswordText(std::optional<std::u16string>& password);
void wipePasswordText(std::string& bytes);
void wipePasswordText(std::optional<std::string>& bytes);

// Wipes a password's copy when the scope ends, however it ends.
template <typename Text>
class WipeOnExit {
 public:
  explicit WipeOnExit(Text& text) : text_(text) {}
  ~WipeOnExit() { wipePasswordText(text_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  Text& text_;
};

// The first line of a password given as text to the command line: UTF-16LE
// when it starts with the UTF-16LE byte order mark or holds a zero byte (an
// ASCII password in UTF-16 always does), else UTF-8, a UTF-8 byte order
// mark skipped. The line ends at CR, LF or NUL.
PasswordText decodePasswordText(const std::string& bytes);
// The same from a file (a pipe too); only the first 1 MiB is read.
PasswordText readPasswordTextFile(const std::u16string& path);

}  // namespace pixcrate
