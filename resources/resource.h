// Resource ids shared by the .rc files and the shell's C++ code; the
// resource compiler reads this file too, so it holds plain #defines only.
#pragma once

// Strings.
#define IDS_APP_TITLE 103
#define IDS_CLI_NAME 104
#define IDS_WINDOW_CLASS 109
