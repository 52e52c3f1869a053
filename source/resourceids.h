// SPDX-License-Identifier: MIT

#pragma once

// Numbers of the program's resources, controls and commands.

// Dialog templates, menu, texts, icons.
inline constexpr unsigned IDD_TOLVANE_DIALOG = 102;
inline constexpr unsigned IDD_ABOUTBOX = 129;
inline constexpr unsigned IDR_TRAYMENU = 137;
inline constexpr unsigned IDS_ABOUTBOX = 130;
inline constexpr unsigned IDS_EXIT = 131;
inline constexpr unsigned IDS_START = 132;
inline constexpr unsigned IDS_STOP = 133;
// The window's other texts: its boxes, labels, tooltip and the names a screen reader says.
inline constexpr unsigned IDS_ABORTING = 150; // %1: the error
inline constexpr unsigned IDS_STOP_WATCHDOG = 151;
inline constexpr unsigned IDS_THREAD_NOT_ENDED = 152;
inline constexpr unsigned IDS_THREAD_ENDED = 153;
inline constexpr unsigned IDS_TIMEOUT_LABEL = 154; // %1: the value; "ms" follows
inline constexpr unsigned IDS_POWERUP_LABEL = 155;
inline constexpr unsigned IDS_TRAY_TIP = 156;
inline constexpr unsigned IDS_SERIAL = 157; // %1 to %4: the serial number's bytes
inline constexpr unsigned IDS_TIMEOUT_NAME = 158;
inline constexpr unsigned IDS_POWERUP_NAME = 159;
inline constexpr unsigned IDS_SLEEP_REASON = 160;
inline constexpr unsigned IDS_LAMP_ON = 161;
inline constexpr unsigned IDS_LAMP_OFF = 162;
inline constexpr unsigned IDS_REPORTS = 163;
inline constexpr unsigned IDR_MAINFRAME = 128; // named by the window, absent from the resources
inline constexpr unsigned IDI_IDLE = 143;
inline constexpr unsigned IDI_ACTIVE = 144;

// Controls of the main window.
inline constexpr int IDC_TIMEOUT = 1002;
inline constexpr int IDC_LED_STATUS = 1004;
inline constexpr int IDC_SLIDER_TIMEOUT = 1005;
inline constexpr int IDC_SETUP_TIMEOUT = 1006;
inline constexpr int IDC_TIMEOUT_LABEL = 1007;
inline constexpr int IDC_START_ON_LAUNCH = 1010;
inline constexpr int IDC_MINIMIZE_ON_LAUNCH = 1011;
inline constexpr int IDC_SERIAL = 1012; // About box
inline constexpr int IDC_IN1 = 1013;    // IN1..IN16 are 1013..1028
inline constexpr int IDC_START_ON_POWERUP = 1037;
inline constexpr int IDC_VIEW = 1038;
inline constexpr int IDC_SETUP_POWERUP = 1040;
inline constexpr int IDC_SLIDER_POWERUP = 1041;
inline constexpr int IDC_POWERUP_LABEL = 1042;
inline constexpr int IDC_POWERUP = 1043;
inline constexpr int IDC_OUT[8] = {1044, 1039, 1045, 1046, 1047, 1048, 1049, 1050}; // OUT1..OUT8

// Tray menu commands.
inline constexpr unsigned ID_STARTSTOP = 32791;
inline constexpr unsigned ID_SETTINGS = 32792;
inline constexpr unsigned ID_ABOUT = 32793;
inline constexpr unsigned ID_EXIT = 32;

// Items added to the system menu; Exit shares its number with the tray menu's.
inline constexpr unsigned IDM_ABOUTBOX = 16;
inline constexpr unsigned IDM_EXIT = 32;
inline constexpr unsigned IDM_STARTSTOP = 48;
