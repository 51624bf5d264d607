// Removing what the run put on the machine, and releasing what it holds.
#pragma once

#include <cstdint>

#include <windows.h>

// Releases libraries, deletes the work folder (after a pause of about seven
// seconds), the language file and the extension DLL, and frees the buffers.
// It may run twice (the shutdown watcher runs it during the launch): the
// second time it only retries what could not be deleted. Answers 0.
int CleanUp();

// Deletes a folder (with a trailing backslash) and everything in it, but only
// when its path carries the temporary mark. Answers the entries it could not
// delete.
int DeleteTree(const char* folder);

// True when the path contains "qlb" (case-sensitive).
bool HasTempMark(const char* path);

// Schedules a file or folder for deletion at the next start of Windows.
int DeleteAtReboot(const char* path);

int ShutdownExtension();

// The call that schedules a deletion, replaceable by tests.
extern BOOL(WINAPI* MoveFileExCall)(LPCSTR, LPCSTR, DWORD);
