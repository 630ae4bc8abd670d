/*
 * Hands the instance, command-line text and show command to runDesktopApp, returning its result.
 */
#include <windows.h>

#include "shell/app.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR argumentText, int showCommand) {
  return pixcrate::shell::runDesktopApp(instance, argumentText, showCommand);
}
