/*
 * Reads a password text file through the jobs reader. Text that the reader decodes, and an empty
 * file, give its text; a failed open gives nullopt with the reader's error code. Text that is not
 * valid falls back to reading the file two bytes a unit.
 */
#include "shell/core/password_file.h"

#include "jobs/password_text.h"
#include "platform/platform.h"

namespace pixcrate::shell {

std::optional<std::u16string> readPasswordTextFile(const std::u16string& path, int& error) {
  PasswordText text = pixcrate::readPasswordTextFile(path);
  const WipeOnExit<std::u16string> wipeText(text.password);
  switch (text.status) {
    case PasswordTextStatus::Ok:
    case PasswordTextStatus::Empty:
      return std::u16string(text.password);
    case PasswordTextStatus::OpenFailed:
      error = text.error;
      return std::nullopt;
    case PasswordTextStatus::InvalidText:
      break;
  }
  // Neither valid UTF-8 nor marked: two bytes a unit, as always.
  std::optional<std::u16string> password = readPasswordFile(path);
  // On this path the error code comes from the platform's last error.
  if (!password) error = platform::lastError();
  return password;
}

}  // namespace pixcrate::shell
