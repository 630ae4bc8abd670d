// Every command the desktop program carries out, whatever asked for it: a
// menu item, a key, a click, an accelerator. The menus, the key table and
// the mouse cycle map to these ids, and the main window handles each id in
// one place.
#pragma once

#include <windows.h>

#include "resource.h"
#include "shell/core/settings.h"

namespace pixcrate::shell {

// WM_COMMAND carries these in LOWORD(wParam).
enum class Command : WORD {
  About = IDM_ABOUT,
  Exit = IDM_EXIT,
  Options = IDM_OPTIONS,
  Compact = IDM_COMPACT,
  Large = IDM_LARGE,
  FileToPng = IDM_FILE_TO_PNG,
  PngToFile = IDM_PNG_TO_FILE,
  ProductPage = IDM_PRODUCT_PAGE,
  PngAnalysis = IDM_PNG_ANALYSIS,
  Manual = IDM_MANUAL,
  Japanese = IDM_JAPANESE,
  English = IDM_ENGLISH,
};

inline constexpr Command kAllCommands[] = {
    Command::About,     Command::Exit,        Command::Options,     Command::Compact,
    Command::Large,     Command::FileToPng,   Command::PngToFile,   Command::ProductPage,
    Command::PngAnalysis, Command::Manual,    Command::Japanese,    Command::English,
};

// Keys of the main window (WM_KEYDOWN). Modifiers are not looked at, so
// Ctrl+C and Shift+L act like C and L.
struct KeyBinding {
  WORD virtualKey;
  Command command;
};
inline constexpr KeyBinding kKeyBindings[] = {
    {VK_ESCAPE, Command::Exit},       {'X', Command::Exit},
    {VK_LEFT, Command::PngToFile},    {VK_DOWN, Command::PngToFile},
    {'P', Command::PngToFile},        {VK_UP, Command::FileToPng},
    {VK_RIGHT, Command::FileToPng},   {'F', Command::FileToPng},
    {'A', Command::PngAnalysis},      {'C', Command::Compact},
    {VK_SUBTRACT, Command::Compact},  {VK_OEM_MINUS, Command::Compact},
    {'L', Command::Large},            {VK_ADD, Command::Large},
    {VK_OEM_PLUS, Command::Large},    {'O', Command::Options},
};

// The command a key sends, or false when the key means nothing.
bool commandForKey(WORD virtualKey, Command& command);

// A click in the window steps to the next mode: file -> png, png -> file,
// png analysis, and round again.
Command nextModeCommand(Mode mode);

Command modeCommand(Mode mode);
Command viewCommand(View view);

}  // namespace pixcrate::shell
