// The program's entry: logs the start and the version, finds the initial
// configuration file beside the executable, initialises the HTTP transport and
// dispatches on the command line ("install", "remove", "start", "stop",
// "debug...", or none to run as the service).
#pragma once

#include "platform/win32.h"

// Process-wide values the entry sets and later steps read.
extern HINSTANCE g_hInstance;
// The executable's folder, in the ANSI code page.
extern char g_programDirectory[260];
// "<program folder>/config.dat" in the ANSI code page; empty when there is no
// readable initial configuration file.
extern char g_initConfigFilePath[260];

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int showCommand);

// The foreground debug run: the agent until the console asks it to end (Ctrl-C,
// the terminal closing, a shutdown); 0, or -1 on failure.
int StartUsermodeDA();
