#pragma once

#include <windows.h>

// Loads a DLL from the system folder by its full path, so that a file of the
// same name beside the stub (a download folder, say) is never loaded instead.
HMODULE LoadSystemLibrary(const char* name);
