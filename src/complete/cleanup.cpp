/*
 * Removes what the run left on the machine and releases what it holds, in a fixed order: the
 * rich-edit library, the spool folder tree, the language file, the spill file, the extension DLL,
 * then the run's buffers and tables. The Done flags make a second call repeat only what has not
 * yet succeeded, and Done.running turns away a call that arrives while one is in progress. A file
 * or folder that resists deletion while a shutdown is pending is scheduled for the next start,
 * through MoveFileEx or, when that fails, a NUL= entry in the [rename] section of wininit.ini.
 */
#include "complete/cleanup.h"

#include <initializer_list>

#include "extract/spill_file.h"
#include "startup/directory_table.h"
#include "startup/memory.h"
#include "startup/message_pump.h"
#include "startup/package_header.h"
#include "startup/payloads.h"
#include "startup/run_driver.h"
#include "startup/run_state.h"

// DeleteAtReboot falls back to wininit.ini only when this call answers FALSE.
BOOL(WINAPI* MoveFileExCall)(LPCSTR, LPCSTR, DWORD) = MoveFileExA;

namespace {

constexpr int PauseSeconds = 7;
constexpr char RenameSection[] = "rename";
constexpr char WininitFile[] = "wininit.ini";
constexpr char DeleteKey[] = "NUL";
constexpr DWORD FirstSectionBuffer = 32000;
// The doubling in ReadRenameSection runs 32000, 64000 and so on up to 65,536,000 bytes, twelve
// attempts in all before it gives up.
constexpr DWORD MaxSectionBuffer = 64u << 20;

// What the clean-up has done, so that a second run does nothing twice.
struct CleanUpProgress {
    bool running;
    bool richEditFreed;
    bool treeDeleted;
    bool languageDeleted;
    bool extensionShutDown;
    bool released;
};
CleanUpProgress Done;

bool IsMark(const char* p)
{
    return p[0] == 'q' && p[1] == 'l' && p[2] == 'b';
}

// The [rename] section of wininit.ini, read whole: the buffer grows until
// the section fits, so that rewriting it loses no entry.
char* ReadRenameSection(DWORD* length)
{
    for (DWORD size = FirstSectionBuffer; size <= MaxSectionBuffer; size *= 2) {
        char* buffer = static_cast<char*>(AllocOrNull(size));
        if (!buffer)
            return nullptr;
        for (DWORD i = 0; i < size; ++i)
            buffer[i] = '\0';
        // One byte is withheld from the size. A section that does not fit comes back as size minus
        // 3 (31997 for 32000), so any smaller count means the whole section was read.
        const DWORD n = GetPrivateProfileSectionA(RenameSection, buffer, size - 1, WininitFile);
        if (n < size - 3) {
            *length = n;
            return buffer;
        }
        FreeIfSet(buffer);
    }
    return nullptr;
}

void AddRenameEntry(const char* shortPath)
{
    DWORD length = 0;
    char* section = ReadRenameSection(&length);
    if (!section)
        return;
    // An empty section needs no merge, so the single entry is written by key.
    if (length == 0) {
        WritePrivateProfileStringA(RenameSection, DeleteKey, shortPath, WininitFile);
        FreeIfSet(section);
        return;
    }
    // The entries stay in their order, the new one last: "NUL=path", then
    // the section's double terminator.
    const DWORD entry = sizeof DeleteKey + static_cast<DWORD>(lstrlenA(shortPath));
    char* rewritten = static_cast<char*>(AllocOrNull(length + entry + 2));
    if (rewritten) {
        // length covers every existing entry with its own terminator but not the section's closing
        // one, so the new entry follows the last directly.
        for (DWORD i = 0; i < length; ++i)
            rewritten[i] = section[i];
        lstrcpyA(rewritten + length, DeleteKey);
        rewritten[length + sizeof DeleteKey - 1] = '=';
        lstrcpyA(rewritten + length + sizeof DeleteKey, shortPath);
        rewritten[length + entry + 1] = '\0';
        WritePrivateProfileSectionA(RenameSection, rewritten, WininitFile);
        FreeIfSet(rewritten);
    }
    FreeIfSet(section);
}

void FreeRunBuffers()
{
    for (char* RunStateRecord::*buffer : {&RunStateRecord::ScratchBuffer, &RunStateRecord::TypedPassword,
                                          &RunStateRecord::SpoolDir, &RunStateRecord::ExtractDir,
                                          &RunStateRecord::ExtractRoot}) {
        // Each field is set to null after freeing, so a later pass finds nothing left to free.
        FreeIfSet(RunState.*buffer);
        RunState.*buffer = nullptr;
    }
}

}

bool HasTempMark(const char* path)
{
    // CharNextA steps over whole characters, so a trail byte of a double-byte character is never
    // taken as the start of the mark.
    for (const char* p = path; *p; p = CharNextA(p)) {
        if (*p == 'q' && IsMark(p))
            return true;
    }
    return false;
}

int DeleteAtReboot(const char* path)
{
    if (MoveFileExCall(path, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT))
        return 0;
    char shortPath[MAX_PATH];
    // The short form is used when it fits. When it fails or is too long, the full path is written
    // as it is.
    const DWORD n = GetShortPathNameA(path, shortPath, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        lstrcpynA(shortPath, path, MAX_PATH);
    AddRenameEntry(shortPath);
    return 0;
}

int DeleteTree(const char* folder)
{
    if (!HasTempMark(folder))
        return 0;
    char pattern[MAX_PATH];
    // The folder must end in a backslash: the pattern, the children's paths and the final
    // RemoveDirectoryA all rely on it. A pattern that would not fit counts as one failure.
    if (lstrlenA(folder) + 3 >= MAX_PATH)
        return 1;
    lstrcpyA(pattern, folder);
    lstrcatA(pattern, "*.*");

    int failures = 0;
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA(pattern, &entry);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            char path[MAX_PATH];
            const bool isFolder = entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
            // Folder entries starting with '.' are skipped, which covers '.' and '..'.
            if (isFolder && entry.cFileName[0] == '.')
                continue;
            // The +1 leaves room for the backslash added to a subfolder. A name that would
            // overflow counts as a failure and is left untouched.
            if (lstrlenA(folder) + lstrlenA(entry.cFileName) + 1 >= MAX_PATH) {
                ++failures;
                continue;
            }
            lstrcpyA(path, folder);
            lstrcatA(path, entry.cFileName);
            if (isFolder) {
                lstrcatA(path, "\\");
                // The subpath starts with this folder's path, so it carries the mark too.
                failures += DeleteTree(path);
            } else if (!DeleteFileA(path)) {
                // A file scheduled for the next start still counts as a failure now.
                if (RunState.ShutdownPending)
                    DeleteAtReboot(path);
                ++failures;
            }
        } while (FindNextFileA(search, &entry));
        FindClose(search);
    }

    char self[MAX_PATH];
    lstrcpyA(self, folder);
    // Dropping the trailing backslash gives the folder's own name. Removal fails while anything
    // inside remains.
    self[lstrlenA(self) - 1] = '\0';
    if (!RemoveDirectoryA(self)) {
        if (RunState.ShutdownPending)
            DeleteAtReboot(self);
        ++failures;
    }
    return failures;
}

int ShutdownExtension()
{
    if (Done.extensionShutDown || !ExtensionDll.ExtensionModule)
        return 0;
    // The flag is set before the calls, so a clean-up entered again during the package's shutdown
    // does not repeat it.
    Done.extensionShutDown = true;
    CallPackageShutdown();
    FreeLibrary(ExtensionDll.ExtensionModule);
    ExtensionDll.ExtensionModule = nullptr;
    // These pointed into the freed module and must not be called again.
    ExtensionDll.PackageStartup = ExtensionDll.UnpackFile = ExtensionDll.PackageShutdown = nullptr;
    if (ExtensionDll.ExtensionDllPath && ExtensionDll.ExtensionDllPath[0])
        DeleteFileA(ExtensionDll.ExtensionDllPath);
    return 0;
}

int CleanUp()
{
    // The pause pumps messages, which may start the clean-up once more.
    if (Done.running)
        return 0;
    Done.running = true;

    if (!Done.richEditFreed && RichEditLibrary) {
        FreeLibrary(RichEditLibrary);
        RichEditLibrary = nullptr;
    }
    // The flag is set even when there was no library, so the step is never attempted again.
    Done.richEditFreed = true;

    // The path is kept in static storage because FreeRunBuffers frees RunState.SpoolDir. A second
    // call, such as one after a shutdown during the launch, still knows which tree to retry.
    static char spoolDir[MAX_PATH];
    if (!spoolDir[0] && RunState.SpoolDir)
        lstrcpynA(spoolDir, RunState.SpoolDir, MAX_PATH);
    if (!Done.treeDeleted && spoolDir[0]) {
        PumpMessages(PauseSeconds);
        // The flag is set only when nothing failed, so the next call pauses and tries the whole
        // tree again.
        Done.treeDeleted = DeleteTree(spoolDir) == 0;
    }

    if (!Done.languageDeleted && PackageSettings.LanguageFilePath && PackageSettings.LanguageFilePath[0])
        DeleteFileA(PackageSettings.LanguageFilePath);
    Done.languageDeleted = true;
    DeleteSpillFile();

    ShutdownExtension();

    // Buffers and tables are released once; later calls reach only the retryable deletions.
    if (!Done.released) {
        Done.released = true;
        FreeRunBuffers();
        ReleasePackageSettings();
        ReleaseCabinetTable();
    }
    // Cleared so that a later call can retry what failed.
    Done.running = false;
    return 0;
}
