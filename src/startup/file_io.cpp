/*
 * Wraps the Win32 file calls in the integer-handle form the cabinet decoder's callbacks use,
 * carrying a handle as intptr_t and InvalidFile for failure. OpenFileByMode maps the program's
 * mode words to an access and creation pair before opening.
 */
#include "startup/file_io.h"

#include <windows.h>

#include "startup/messages.h"

namespace {

constexpr int ForceCreateBits = 0x100 | 0x200;

HANDLE AsHandle(intptr_t file)
{
    return reinterpret_cast<HANDLE>(file);
}

void DropDoubledSlashAfterDrive(char* path)
{
    if (lstrlenA(path) > 3 && path[1] == ':' && path[2] == '\\' && path[3] == '\\') {
        // The loop shifts the rest of the string, terminator included, one place left over index
        // 2, so C:\\x becomes C:\x and only one backslash is removed.
        for (char* p = path + 2; (*p = p[1]) != '\0'; ++p) {
        }
    }
}

}

intptr_t OpenFileByMode(char* path, int mode, int)
{
    DWORD access = GENERIC_READ | GENERIC_WRITE;
    DWORD creation = OPEN_ALWAYS;
    if (mode == 0) {
        access = GENERIC_READ;
        creation = OPEN_EXISTING;
    } else if (mode == 1) {
        access = GENERIC_WRITE;
        creation = CREATE_ALWAYS;
    }
    // OpenCreateWrite (0x8101) and OpenSpoolFile (0x101) carry 0x100, so they truncate or create.
    // OpenReadWriteAlways (0x8000) keeps OPEN_ALWAYS.
    if (mode & ForceCreateBits)
        creation = CREATE_ALWAYS;

    DropDoubledSlashAfterDrive(path);
    HANDLE file = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, creation,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        MessageBoxA(nullptr, SystemErrorText(), path, MB_OK);
        return InvalidFile;
    }
    return reinterpret_cast<intptr_t>(file);
}

int ReadBytes(intptr_t file, void* buffer, uint32_t count)
{
    DWORD done = 0;
    // A failed read and end of file both answer 0.
    if (!ReadFile(AsHandle(file), buffer, count, &done, nullptr))
        return 0;
    return static_cast<int>(done);
}

int WriteBytes(intptr_t file, const void* buffer, uint32_t count)
{
    DWORD done = 0;
    if (!WriteFile(AsHandle(file), buffer, count, &done, nullptr))
        return 0;
    return static_cast<int>(done);
}

int32_t SeekFile(intptr_t file, int32_t distance, int origin)
{
    return static_cast<int32_t>(SetFilePointer(AsHandle(file), distance, nullptr, static_cast<DWORD>(origin)));
}

int CloseFile(intptr_t file)
{
    return CloseHandle(AsHandle(file));
}
