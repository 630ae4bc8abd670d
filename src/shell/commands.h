// Every command the desktop program carries out, whatever asked for it: a
// key, a menu item, a button. Menus and key tables map to these ids, and
// the main window handles each id in one place.
#pragma once

#include <windows.h>

namespace pixcrate::shell {

// WM_COMMAND carries these in LOWORD(wParam). Ids below 100 are left to
// dialog controls (IDOK, IDCANCEL, ...).
enum class Command : WORD {
  CloseWindow = 100,
};

}  // namespace pixcrate::shell
