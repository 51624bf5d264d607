/*
 * Serves the cabinet decoder's file opens, turning the name "*" into a fresh scratch file and
 * passing every other name to OpenFileByMode. Only one path buffer is kept, allocated on first use
 * and reused after that, so SpillFilePath names just the latest scratch file.
 */
#include "extract/spill_file.h"

#include <windows.h>

#include "startup/directory_table.h"
#include "startup/file_io.h"
#include "startup/memory.h"
#include "startup/package_header.h"

char* SpillFilePath = nullptr;

namespace {

constexpr char SpillPrefix[] = "qbq";

bool IsSpillRequest(const char* name)
{
    return name[0] == '*' && name[1] == '\0';
}

intptr_t OpenSpillFile()
{
    if (!SpillFilePath) {
        SpillFilePath = static_cast<char*>(AllocOrNull(PathBufferSize));
        if (!SpillFilePath)
            return InvalidFile;
    }
    // The name is made and the file created in one step, so no file planted
    // beforehand can stand in for it.
    if (!GetTempFileNameA(TempDir(), SpillPrefix, 0, SpillFilePath)) {
        SpillFilePath[0] = '\0';
        return InvalidFile;
    }
    const HANDLE file = CreateFileA(SpillFilePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // GetTempFileNameA has already created the empty file, so it is removed here when it
        // cannot be reopened.
        DeleteFileA(SpillFilePath);
        SpillFilePath[0] = '\0';
        return InvalidFile;
    }
    return reinterpret_cast<intptr_t>(file);
}

}

intptr_t OpenDecoderFile(char* name, int flags, int mode)
{
    return IsSpillRequest(name) ? OpenSpillFile() : OpenFileByMode(name, flags, mode);
}

void DeleteSpillFile()
{
    if (SpillFilePath && SpillFilePath[0]) {
        DeleteFileA(SpillFilePath);
        // Emptying the path makes a second call do nothing.
        SpillFilePath[0] = '\0';
    }
}
