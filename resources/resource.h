// Resource ids shared by the .rc file and the shell's C++ code; the
// resource compiler reads this file too, so it holds plain #defines only.
// Command ids (menus, keys, accelerators) are in src/shell/commands.h's
// numbers too; the .rc file uses these names for them.
#pragma once

// Strings; every one exists in the English and the Japanese table.
#define IDS_APP_TITLE 103
#define IDS_CLI_NAME 104
#define IDS_WINDOW_CLASS 109
#define IDS_LANGUAGE_NOTICE 110
#define IDS_NOTICE_CAPTION 111
#define IDS_ERROR_CAPTION 112
#define IDS_PASSWORD_SAVE_FAILED 113
#define IDS_ESTIMATE_PLACEHOLDER 114
#define IDS_SECOND_START_BUSY 115

// Menus and the accelerator table. The Japanese interface asks for
// accelerator table 110, which does not exist: it has no accelerators.
#define IDM_MENU_ENGLISH 109
#define IDM_MENU_JAPANESE 110
#define IDA_ACCEL_ENGLISH 109
#define IDA_ACCEL_JAPANESE 110

// Pictures and icon.
#define IDI_PIXCRATE 129
#define IDB_PNG_TO_FILE 130
#define IDB_FILE_TO_PNG 131
#define IDB_PNG_ANALYSIS 135

// Dialogs: English and Japanese templates.
#define IDD_ABOUT 104
#define IDD_OPTIONS_ENGLISH 132
#define IDD_OPTIONS_JAPANESE 143
#define IDD_PASSWORD_ENGLISH 134
#define IDD_PASSWORD_JAPANESE 144
#define IDD_PNG_NAME_ENGLISH 137
#define IDD_PNG_NAME_JAPANESE 146
#define IDD_PROCESSING 133
#define IDD_RESULT 136
#define IDD_COLLECTING_ENGLISH 138
#define IDD_COLLECTING_JAPANESE 142
#define IDD_PACKAGE_PASSWORD_ENGLISH 141
#define IDD_PACKAGE_PASSWORD_JAPANESE 145
#define IDD_SEAL_PASSWORD_ENGLISH 150
#define IDD_SEAL_PASSWORD_JAPANESE 151

// Controls.
#define IDC_WIDTH 1001
#define IDC_HEIGHT 1002
#define IDC_DEFAULT 1003
#define IDC_PASSWORD 1007
#define IDC_PASSWORD_LABEL 1008
#define IDC_ABOUT_TEXT 1009
#define IDC_NEAR_SQUARE 1014
#define IDC_SQUARE 1015
#define IDC_FIXED_WIDTH 1016
#define IDC_FIXED_HEIGHT 1017
#define IDC_FIXED_SIZE 1018
#define IDC_8_BIT 1020
#define IDC_16_BIT 1021
#define IDC_PNG_NAME 1022
#define IDC_ALPHA 1024
#define IDC_ESTIMATE 1025
#define IDC_MEMORY_LEVEL 1031
#define IDC_FULL 1034
#define IDC_PROGRESS 1010
#define IDC_PERCENT 1011
#define IDC_REPORT 1022
#define IDC_EXPORT_CXP 1023
#define IDC_COUNTER 1028
#define IDC_PACKAGE_ID 1032
#define IDC_READ_TEXT_FILE 1033
// The package extensions of the Options dialog, and the seal password's
// second entry.
#define IDC_RECOVERY 1040
#define IDC_RECOVERY_ESTIMATE 1041
#define IDC_SEAL 1042
#define IDC_CHECKS 1043
#define IDC_PASSWORD_AGAIN 1044

// Commands.
#define IDM_ABOUT 104
#define IDM_EXIT 105
#define IDM_OPTIONS 32771
#define IDM_COMPACT 32772
#define IDM_LARGE 32773
#define IDM_FILE_TO_PNG 32774
#define IDM_PNG_TO_FILE 32776
#define IDM_PRODUCT_PAGE 32777
#define IDM_PNG_ANALYSIS 32778
#define IDM_MANUAL 32779
#define IDM_JAPANESE 32784
#define IDM_ENGLISH 32786
