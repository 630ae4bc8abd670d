/*
 * Maps keys, modes and views to command ids; commandForKey scans kKeyBindings in order and takes
 * the first binding for the key, nextModeCommand gives the command for the mode after the current
 * one, and modeCommand and viewCommand give the command of the current mode or view.
 */
#include "shell/commands.h"

namespace pixcrate::shell {

bool commandForKey(WORD virtualKey, Command& command) {
  for (const KeyBinding& binding : kKeyBindings) {
    if (binding.virtualKey == virtualKey) {
      command = binding.command;
      return true;
    }
  }
  // On false, `command` is left as the caller passed it.
  return false;
}

Command nextModeCommand(Mode mode) {
  switch (mode) {
    case Mode::FileToPng: return Command::PngToFile;
    case Mode::PngToFile: return Command::PngAnalysis;
    case Mode::PngAnalysis: break;
  }
  // PngAnalysis wraps round to FileToPng.
  return Command::FileToPng;
}

Command modeCommand(Mode mode) {
  switch (mode) {
    case Mode::PngToFile: return Command::PngToFile;
    case Mode::PngAnalysis: return Command::PngAnalysis;
    case Mode::FileToPng: break;
  }
  return Command::FileToPng;
}

Command viewCommand(View view) { return view == View::Large ? Command::Large : Command::Compact; }

}  // namespace pixcrate::shell
