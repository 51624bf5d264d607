// Starting the package's command in the extraction folder and waiting for it.
#pragma once

#include <windows.h>

constexpr int ShutdownWatcherDialog = 1009;

// Runs Command: 0 when it was started and has ended (or nothing was to be
// started because the user gave up at a disk-space prompt), 12 when it could
// not be started.
int LaunchCommand();

// True for a path ending in ".exe", ".com" or ".bat" (any case).
bool IsDirectExecutable(const char* path);

// The hidden dialog's procedure: Windows logging off or shutting down runs
// the clean-up at once.
INT_PTR CALLBACK ShutdownWatchProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
