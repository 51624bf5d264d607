/*
 * Path helpers for the stub: InitDirectoryTable fills DirectoryTable's folder slots from the
 * registry and system calls, and the rest trim, classify, split and join ANSI paths in
 * PathBufferSize buffers. Routines that walk text step with Next so a double-byte character's
 * trail byte is never read as a separator; byte-wise ones such as StripTrailingSlash and
 * ReplaceChar do not.
 */
#include "startup/paths.h"

#include <windows.h>

#include "startup/directory_table.h"
#include "startup/memory.h"
#include "startup/package_header.h"
#include "startup/run_state.h"

namespace {

constexpr char CurrentVersionKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
constexpr char ProgramFilesValue[] = "ProgramFilesDir";
constexpr char CommonFilesValue[] = "CommonFilesDir";
constexpr char System32Suffix[] = "\\SYSTEM32";
constexpr char TempSuffix[] = "\\TEMP";
constexpr int ProgramFilesSlot = 1;
constexpr int CommonFilesSlot = 2;
constexpr int WindowsSlot = 3;
constexpr int SystemSlot = 4;
constexpr int System32Slot = 5;

bool IsSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

// The next character: two bytes for a double-byte character.
const char* Next(const char* p)
{
    // A lead byte before the terminator counts as two bytes; a lone lead byte at the end steps
    // one, so the walk never passes the NUL.
    if (IsDBCSLeadByte(static_cast<BYTE>(*p)) && p[1])
        return p + 2;
    return p + 1;
}

char* Next(char* p)
{
    return const_cast<char*>(Next(static_cast<const char*>(p)));
}

char* CopyText(const char* text)
{
    const int n = lstrlenA(text);
    char* copy = static_cast<char*>(AllocOrNull(static_cast<uint32_t>(n + 1)));
    if (copy)
        lstrcpyA(copy, text);
    return copy;
}

void SetSlot(int slot, const char* text)
{
    FreeIfSet(DirectoryTable[slot]);
    DirectoryTable[slot] = CopyText(text);
}

// Only REG_SZ values are taken; the last byte is forced to NUL because a registry string need not
// be terminated.
void ReadFolderValue(HKEY key, const char* value, int slot)
{
    DWORD type = REG_SZ;
    DWORD size = PathBufferSize;
    RunState.ScratchBuffer[0] = '\0';
    if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(RunState.ScratchBuffer), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ) {
        RunState.ScratchBuffer[PathBufferSize - 1] = '\0';
        SetSlot(slot, RunState.ScratchBuffer);
    }
}

}

void InitDirectoryTable()
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, CurrentVersionKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        ReadFolderValue(key, ProgramFilesValue, ProgramFilesSlot);
        ReadFolderValue(key, CommonFilesValue, CommonFilesSlot);
        RegCloseKey(key);
    }

    char folder[PathBufferSize + sizeof TempSuffix];
    folder[0] = '\0';
    // A folder that does not fit leaves an empty slot rather than a truncated path.
    if (GetWindowsDirectoryA(folder, PathBufferSize) >= PathBufferSize)
        folder[0] = '\0';
    SetSlot(WindowsSlot, folder);
    // The System32 slot is built from the Windows folder, not from GetSystemDirectoryA.
    lstrcatA(folder, System32Suffix);
    SetSlot(System32Slot, folder);
    if (GetSystemDirectoryA(folder, PathBufferSize) >= PathBufferSize)
        folder[0] = '\0';
    SetSlot(SystemSlot, folder);

    const DWORD n = GetTempPathA(PathBufferSize, folder);
    // GetTempPathA answers the needed size when the buffer is too small, so only 0 < n < 260 is a
    // usable path.
    if (n > 0 && n < PathBufferSize) {
        StripTrailingSlash(folder);
        if (IsDirectory(folder)) {
            SetSlot(TempDirSlot, folder);
            return;
        }
    }
    // Fallback: the Windows folder with the TEMP suffix, created with its parents if missing.
    lstrcpyA(folder, DirectoryTable[WindowsSlot] ? DirectoryTable[WindowsSlot] : "");
    lstrcatA(folder, TempSuffix);
    SetSlot(TempDirSlot, folder);
    MakeDirectoryTree(folder);
}

bool AddTrailingSlash(char* path)
{
    const int n = lstrlenA(path);
    // A final backslash that is a double-byte trail byte does not count; n characters need n+2
    // bytes, so 258 is the longest text that grows.
    if (n > 0 && path[n - 1] == '\\' && !(n > 1 && IsDBCSLeadByte(static_cast<BYTE>(path[n - 2]))))
        return true;
    if (n + 1 >= static_cast<int>(PathBufferSize))
        return false;
    path[n] = '\\';
    path[n + 1] = '\0';
    return true;
}

void StripTrailingSlash(char* path)
{
    const int n = lstrlenA(path);
    if (n > 0 && path[n - 1] == '\\')
        path[n - 1] = '\0';
}

int IsDirectory(const char* path)
{
    const DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
}

int PathExists(const char* path, uint32_t attributeMask)
{
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(path, &found);
    if (search == INVALID_HANDLE_VALUE)
        return 0;
    FindClose(search);
    return attributeMask == 0 || (found.dwFileAttributes & attributeMask) ? 1 : 0;
}

int MakeDirectoryTree(const char* path)
{
    // Tries the folder first and climbs only on failure: for C:\a\b with C:\a missing, C:\a\b
    // fails, C:\a is made, then C:\a\b again.
    if (CreateDirectoryA(path, nullptr))
        return 0;
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS)
        return 0;
    if (error == ERROR_ACCESS_DENIED)
        return 7;
    char parent[PathBufferSize];
    // No parent below a drive root is left, so the folder cannot be made.
    if (!ParentPath(parent, path))
        return 1;
    if (const int status = MakeDirectoryTree(parent))
        return status;
    return CreateDirectoryA(path, nullptr) ? 0 : 1;
}

// Cuts at the last separator: C:\a\b gives C:\a and 1; C:\a gives C: and 0, as does \a, whose
// parent is empty.
int ParentPath(char* output, const char* path)
{
    char* last = nullptr;
    lstrcpynA(output, path, PathBufferSize);
    for (char* p = output; *p; p = Next(p)) {
        if (IsSeparator(*p))
            last = p;
    }
    if (!last)
        return 0;
    *last = '\0';
    const int n = lstrlenA(output);
    return n == 0 || output[n - 1] == ':' ? 0 : 1;
}

void TrimLeadingSpace(char* text)
{
    char* p = text;
    while (IsSpace(*p))
        p = Next(p);
    // An all-space text is left as it is; TrimTrailingSpace then empties it.
    if (p != text && *p) {
        char* out = text;
        while ((*out++ = *p++) != '\0') {
        }
    }
}

void TrimTrailingSpace(char* text)
{
    char* runStart = nullptr;
    for (char* p = text; *p; p = Next(p)) {
        if (IsSpace(*p)) {
            if (!runStart)
                runStart = p;
        } else {
            runStart = nullptr;
        }
    }
    if (runStart)
        *runStart = '\0';
}

int CheckDestination(const char* path)
{
    char buffer[PathBufferSize];
    lstrcpynA(buffer, path, PathBufferSize);
    TrimLeadingSpace(buffer);
    TrimTrailingSpace(buffer);
    const int n = lstrlenA(buffer);
    // A two- or three-character text with a colon second, such as D: or D:\, counts as a drive and
    // becomes D:\. so that the root itself is queried.
    const bool driveRoot = (n == 2 || n == 3) && buffer[1] == ':';
    if (driveRoot && AddTrailingSlash(buffer))
        lstrcatA(buffer, ".");
    const DWORD attributes = GetFileAttributesA(buffer);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return driveRoot ? -1 : -2;
    return driveRoot ? 1 : 2;
}

char* ReplaceChar(char* text, char from, char to)
{
    for (char* p = text; *p; ++p) {
        if (*p == from)
            *p = to;
    }
    return text;
}

void PathRoot(const char* path, char* output)
{
    lstrcpynA(output, path, PathBufferSize);
    char* p = output;
    for (; *p; p = Next(p)) {
        if (IsSeparator(p[0]) && IsSeparator(p[1]))
            break;
    }
    // Without a double separator: C:\dir\x becomes C:\, and C: without any separator stays whole.
    if (!*p) {
        // A drive path: the text ends after its first separator.
        for (p = output; *p; p = Next(p)) {
            if (IsSeparator(*p)) {
                p[1] = '\0';
                return;
            }
        }
        return;
    }
    // A network path: \\server\share\ .
    p += 2;
    // Skips the server name and then the share name: \\srv\share\dir is cut to \\srv\share\, while
    // \\srv\share keeps its full text.
    while (*p && !IsSeparator(*p))
        p = Next(p);
    if (!*p)
        return;
    p = Next(p);
    while (*p && !IsSeparator(*p))
        p = Next(p);
    if (*p)
        p[1] = '\0';
}

bool JoinPath(char* output, const char* folder, const char* name)
{
    const int a = lstrlenA(folder);
    const int b = lstrlenA(name);
    if (a + b >= static_cast<int>(PathBufferSize))
        return false;
    // output may be the folder buffer itself; no separator is added between the parts.
    if (output != folder)
        lstrcpyA(output, folder);
    lstrcpyA(output + a, name);
    return true;
}
