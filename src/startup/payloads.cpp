/*
 * Handles the platform-bound header payloads for the stub and calls the extension DLL's exports.
 * Each payload is written under a fresh temporary name and expanded there, through lz32's routines
 * when they can be found and otherwise by the stub's own SZDD code. StubHeaderHandlers hands these
 * functions to ParseHeader; ExtensionDll keeps the loaded module and bound entries for the Call
 * functions, so tag 152 works only after a tag 14 record.
 */
#include "startup/payloads.h"

#include "startup/directory_table.h"
#include "startup/file_io.h"
#include "startup/memory.h"
#include "startup/package_format.h"
#include "startup/status_codes.h"
#include "startup/system_library.h"
#include "startup/szdd.h"

ExtensionDllRecord ExtensionDll;

namespace {

constexpr char PackedPrefix[] = "ext";
constexpr char LanguagePrefix[] = "plf";
constexpr char WelcomePrefix[] = "welcome";
constexpr char LanguageFailedText[] = "LoadLanguage Failed";

// Ties a flag bit of tag 152 to an export name and the record field it fills.
struct ExportName {
    uint8_t flag;
    const char* name;
    FARPROC ExtensionDllRecord::*entry;
};

constexpr ExportName Exports[] = {
    {EntryPackageStartup, "PackageStartup", &ExtensionDllRecord::PackageStartup},
    {EntryUnpackFile, "UnpackFile", &ExtensionDllRecord::UnpackFile},
    {EntryPackageShutdown, "PackageShutdown", &ExtensionDllRecord::PackageShutdown},
};

// The platform's LZ expansion, looked up once in the system folder.
struct LzFunctions {
    bool looked;
    INT(WINAPI* open)(LPSTR, LPOFSTRUCT, WORD);
    LONG(WINAPI* copy)(INT, INT);
    VOID(WINAPI* close)(INT);
};
LzFunctions Lz;

template <typename T>
void Bind(HMODULE module, const char* name, T& function)
{
    function = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

bool HaveLz()
{
    // The lookup happens once; a failed load is not retried on later calls.
    if (!Lz.looked) {
        Lz.looked = true;
        if (HMODULE lz32 = LoadSystemLibrary("lz32.dll")) {
            Bind(lz32, "LZOpenFileA", Lz.open);
            Bind(lz32, "LZCopy", Lz.copy);
            Bind(lz32, "LZClose", Lz.close);
        }
    }
    return Lz.open && Lz.copy && Lz.close;
}

bool TempFileName(const char* prefix, char* path)
{
    // With a unique number of 0 the system also creates the empty file, so the name is reserved on
    // disk before anything is written; path needs MAX_PATH bytes.
    return GetTempFileNameA(TempDir(), prefix, 0, path) != 0;
}

bool WriteWholeFile(char* path, const uint8_t* bytes, uint32_t length)
{
    const intptr_t file = OpenFileByMode(path, OpenCreateWrite, 0);
    if (file == InvalidFile)
        return false;
    // A zero length counts as written, leaving an empty file.
    const bool written = length == 0 || WriteBytes(file, bytes, length) == static_cast<int>(length);
    CloseFile(file);
    return written;
}

int ExpandWithLz(char* packed, const char* destination)
{
    OFSTRUCT sourceInfo{};
    OFSTRUCT targetInfo{};
    // LZCopy expands a compressed source or copies a plain one, answering the bytes written or a
    // negative error; both handles are closed before returning.
    const INT source = Lz.open(packed, &sourceInfo, OF_READ);
    if (source < 0)
        return -1;
    const INT target = Lz.open(const_cast<LPSTR>(destination), &targetInfo, OF_CREATE | OF_WRITE);
    if (target < 0) {
        Lz.close(source);
        return -1;
    }
    const LONG copied = Lz.copy(source, target);
    Lz.close(source);
    Lz.close(target);
    return copied < 0 ? -1 : static_cast<int>(copied);
}

// Without the platform's routines the stub expands the payload itself.
int ExpandInProcess(const char* destination, const uint8_t* bytes, uint32_t length)
{
    uint32_t size = length;
    const bool compressed = SzddExpandedSize(bytes, length, &size);
    // size starts at length for an uncompressed payload; at least one byte is allocated so an
    // empty payload still gets a buffer.
    uint8_t* expanded = static_cast<uint8_t*>(AllocOrNull(size ? size : 1));
    if (!expanded)
        return -1;
    int result = -1;
    if (!compressed) {
        for (uint32_t i = 0; i < length; ++i)
            expanded[i] = bytes[i];
    }
    if (!compressed || SzddExpand(bytes, length, expanded, size)) {
        char path[PathBufferSize];
        lstrcpynA(path, destination, PathBufferSize);
        if (WriteWholeFile(path, expanded, size))
            result = static_cast<int>(size);
    }
    FreeIfSet(expanded);
    return result;
}

char* NewPathBuffer()
{
    char* path = static_cast<char*>(AllocOrNull(PathBufferSize));
    if (path)
        path[0] = '\0';
    return path;
}

// Calls `entry` with one argument, or none, saving and restoring the stack
// pointer around the call: a __stdcall export removes its argument, a
// __cdecl one leaves it, and both come back to a sound stack.
int CallTolerant(FARPROC entry, const void* argument, bool hasArgument)
{
    int result;
#if defined(__i386__)
    // esi is callee-saved, so it still holds the old stack pointer after the call whatever the
    // callee popped; the result comes back in eax.
    __asm__ volatile("movl %%esp, %%esi\n\t"
                     "testl %[has], %[has]\n\t"
                     "jz 1f\n\t"
                     "pushl %[arg]\n\t"
                     "1:\n\t"
                     "call *%[fn]\n\t"
                     "movl %%esi, %%esp\n\t"
                     : "=a"(result)
                     : [fn] "r"(entry), [arg] "r"(argument), [has] "r"(static_cast<int>(hasArgument))
                     : "esi", "ecx", "edx", "memory", "cc");
#else
    using OneArgument = int (*)(const void*);
    using NoArgument = int (*)();
    result = hasArgument ? reinterpret_cast<OneArgument>(entry)(argument) : reinterpret_cast<NoArgument>(entry)();
#endif
    return result;
}

}

int ExpandBlob(const char* destination, const uint8_t* bytes, uint32_t length)
{
    if (!HaveLz())
        return ExpandInProcess(destination, bytes, length);
    char packed[MAX_PATH];
    if (!TempFileName(PackedPrefix, packed))
        return -1;
    int result = -1;
    // The packed temporary file is deleted whether or not the LZ copy worked.
    if (WriteWholeFile(packed, bytes, length))
        result = ExpandWithLz(packed, destination);
    DeleteFileA(packed);
    // The platform's routines take paths of at most 127 characters.
    return result >= 0 ? result : ExpandInProcess(destination, bytes, length);
}

int LoadExtensionDll(const uint8_t* payload, uint32_t length)
{
    // A name of its own, made now, so that no file planted beforehand under a
    // fixed name can be loaded in its place.
    if (!ExtensionDll.ExtensionDllPath)
        ExtensionDll.ExtensionDllPath = NewPathBuffer();
    // The path buffer is kept across records and reused for each new name.
    char* path = ExtensionDll.ExtensionDllPath;
    if (!path)
        return StatusExtensionLoadFailed;
    if (ExtensionDll.ExtensionModule) {
        // A later record replaces the earlier DLL.
        FreeLibrary(ExtensionDll.ExtensionModule);
        DeleteFileA(path);
        ExtensionDll = ExtensionDllRecord{path, nullptr, nullptr, nullptr, nullptr};
    }
    if (!TempFileName(PackedPrefix, path))
        return StatusExtensionLoadFailed;
    // An empty expansion is treated as a failure, like an error.
    if (ExpandBlob(path, payload, length) > 0)
        ExtensionDll.ExtensionModule = LoadLibraryA(path);
    if (!ExtensionDll.ExtensionModule) {
        DeleteFileA(path);
        // Clearing the text marks that no DLL file exists under the kept path.
        path[0] = '\0';
        return StatusExtensionLoadFailed;
    }
    return StatusSuccess;
}

int LoadLanguageFile(const uint8_t* payload, uint32_t length)
{
    char* path = NewPathBuffer();
    if (!path)
        return StatusSuccess;
    if (TempFileName(LanguagePrefix, path) && ExpandBlob(path, payload, length) >= 0) {
        // Only after a successful expansion is an earlier language file deleted and replaced.
        if (PackageSettings.LanguageFilePath) {
            DeleteFileA(PackageSettings.LanguageFilePath);
            FreeIfSet(PackageSettings.LanguageFilePath);
        }
        PackageSettings.LanguageFilePath = path;
        return StatusSuccess;
    }
    // The failure is only reported; the answer stays success.
    MessageBoxA(nullptr, LanguageFailedText, nullptr, MB_OK);
    if (path[0])
        DeleteFileA(path);
    FreeIfSet(path);
    return StatusSuccess;
}

int LoadWelcomeText(const uint8_t* payload, uint32_t length)
{
    char path[MAX_PATH];
    if (!TempFileName(WelcomePrefix, path))
        return StatusQuietEnd;
    const int size = ExpandBlob(path, payload, length);
    int status = StatusQuietEnd;
    if (size >= 0) {
        const intptr_t file = OpenFileByMode(path, OpenReadWriteAlways, 0);
        char* text = static_cast<char*>(AllocOrNull(static_cast<uint32_t>(size) + 1));
        // An expanded size of 0 gives an empty welcome text without reading.
        if (file != InvalidFile && text && (size == 0 || ReadBytes(file, text, static_cast<uint32_t>(size)) == size)) {
            text[size] = '\0';
            FreeIfSet(PackageSettings.WelcomeText);
            PackageSettings.WelcomeText = text;
            text = nullptr;
            status = StatusSuccess;
        }
        FreeIfSet(text);
        if (file != InvalidFile)
            CloseFile(file);
    }
    // The text now lives in memory, so the temporary file goes in every case that made one.
    DeleteFileA(path);
    return status;
}

int BindExtensionEntries(uint8_t flags)
{
    // Flags 5 bind PackageStartup and PackageShutdown; the first missing export fails the record,
    // keeping the entries bound before it.
    if (!ExtensionDll.ExtensionModule)
        return StatusExtensionEntryMissing;
    for (const ExportName& e : Exports) {
        if (!(flags & e.flag))
            continue;
        ExtensionDll.*e.entry = GetProcAddress(ExtensionDll.ExtensionModule, e.name);
        if (!(ExtensionDll.*e.entry))
            return StatusExtensionEntryMissing;
    }
    return StatusSuccess;
}

int CallPackageStartup()
{
    // Without a bound entry startup answers 0 and UnpackFile answers 1.
    return ExtensionDll.PackageStartup ? CallTolerant(ExtensionDll.PackageStartup, nullptr, false) : 0;
}

int CallUnpackFile(const char* outputPath)
{
    return ExtensionDll.UnpackFile ? CallTolerant(ExtensionDll.UnpackFile, outputPath, true) : 1;
}

void CallPackageShutdown()
{
    if (ExtensionDll.PackageShutdown)
        CallTolerant(ExtensionDll.PackageShutdown, nullptr, false);
}

namespace {

// Turns ExpandFolderTokens' false into StatusBadHeader, which makes ParseHeader refuse the header.
int ExpandDestination(const char* text, char* output)
{
    return ExpandFolderTokens(text, output) ? StatusSuccess : StatusBadHeader;
}

}

// Listed in HeaderHandlers field order.
const HeaderHandlers StubHeaderHandlers = {
    LoadExtensionDll, LoadLanguageFile, LoadWelcomeText, BindExtensionEntries, ExpandDestination,
};
