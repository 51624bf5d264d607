/*
 * Joins the system folder, a backslash and the name, and answers null when the folder is unknown
 * or the path would not fit in MAX_PATH.
 */
#include "startup/system_library.h"

HMODULE LoadSystemLibrary(const char* name)
{
    char path[MAX_PATH];
    const UINT folderLength = GetSystemDirectoryA(path, MAX_PATH);
    const int nameLength = lstrlenA(name);
    if (folderLength == 0 || folderLength + 1 + nameLength >= MAX_PATH)
        return nullptr;
    path[folderLength] = '\\';
    lstrcpyA(path + folderLength + 1, name);
    return LoadLibraryA(path);
}
