// The shell keeps text as std::u16string, like the engine; wchar_t is 16
// bits on Windows, so the two share their code units.
#pragma once

#include <windows.h>

#include <string>

#include "resource.h"
#include "shell/core/settings.h"

namespace pixcrate::shell {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

inline const wchar_t* wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

// A window's text, whatever its length.
std::u16string windowText(HWND hwnd);
std::u16string dialogItemText(HWND dialog, int id);

// A string of the English or the Japanese table, chosen by the program's
// own language setting, not by the user interface language of Windows.
// Empty when there is no such string.
std::u16string loadString(HINSTANCE instance, UINT id, Language language);

// The folder of the running program, with its final separator.
std::u16string programFolder();

// The current directory, without a final separator (unless it is a root).
std::u16string currentDirectory();

}  // namespace pixcrate::shell
