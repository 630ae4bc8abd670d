/*
 * Wraps Win32 calls that fill wchar_t buffers in functions that return std::u16string. Each one
 * sizes a buffer first and then trims it to what the call reported. Every function returns an
 * empty string when its call fails, so an empty result means either failure or empty text.
 */
#include "shell/win_text.h"

namespace pixcrate::shell {

std::u16string windowText(HWND hwnd) {
  const int length = GetWindowTextLengthW(hwnd);
  if (length <= 0) return {};
  // The extra unit is for the terminator that GetWindowTextW writes. The resize drops it, along
  // with any shortfall if the text shrank in the meantime.
  std::u16string text(static_cast<size_t>(length) + 1, u'\0');
  const int got = GetWindowTextW(hwnd, reinterpret_cast<wchar_t*>(text.data()), length + 1);
  text.resize(static_cast<size_t>(got > 0 ? got : 0));
  return text;
}

std::u16string dialogItemText(HWND dialog, int id) { return windowText(GetDlgItem(dialog, id)); }

std::u16string loadString(HINSTANCE instance, UINT id, Language language) {
  // Strings live in blocks of sixteen, each a run of counted texts; the
  // block is looked up in the wanted language directly, since LoadStringW
  // would pick by the thread's user interface language.
  const WORD langId = language == Language::Japanese ? MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT)
                                                     : MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
  HRSRC block = FindResourceExW(instance, reinterpret_cast<LPCWSTR>(RT_STRING),
                                MAKEINTRESOURCEW(id / 16 + 1), langId);
  if (block == nullptr) return {};
  HGLOBAL loaded = LoadResource(instance, block);
  const DWORD size = SizeofResource(instance, block);
  if (loaded == nullptr || size == 0) return {};
  const auto* p = static_cast<const char16_t*>(LockResource(loaded));
  const char16_t* end = p + size / sizeof(char16_t);
  // Each entry is a count followed by that many units. For id 35, the code looks in block 3
  // (35/16+1) and skips 3 entries (35%16).
  for (UINT i = 0; i < id % 16; ++i) {
    if (p >= end) return {};
    p += 1 + *p;
  }
  if (p >= end || p + 1 + *p > end) return {};
  return std::u16string(p + 1, *p);
}

std::u16string programFolder() {
  // GetModuleFileNameW truncates silently; grow until the path fits.
  std::u16string path(MAX_PATH, u'\0');
  for (;;) {
    const DWORD got = GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(path.data()),
                                         static_cast<DWORD>(path.size()));
    if (got == 0) return {};
    if (got < path.size()) {
      path.resize(got);
      break;
    }
    // The buffer doubles from MAX_PATH, 260, up to 33280 units. If even that size is filled, the
    // result is empty.
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
  const size_t last = path.find_last_of(u"\\/");
  return last == std::u16string::npos ? std::u16string{} : path.substr(0, last + 1);
}

std::u16string currentDirectory() {
  const DWORD needed = GetCurrentDirectoryW(0, nullptr);
  if (needed == 0) return {};
  std::u16string dir(needed, u'\0');
  const DWORD got = GetCurrentDirectoryW(needed, reinterpret_cast<wchar_t*>(dir.data()));
  // A result that is not below needed means the directory grew between the two calls. That case
  // gives an empty string, and so does zero.
  dir.resize(got < needed ? got : 0);
  return dir;
}

}  // namespace pixcrate::shell
