// The test extension DLLs: they log each call the stub makes and answer as
// the environment tells them, so that tests can steer the stub through every
// outcome. Each variant is this file built with other switches:
//   QB_EXTENSION_CDECL        exports are __cdecl instead of __stdcall
//   QB_EXTENSION_NO_SHUTDOWN  no PackageShutdown export
//   QB_EXTENSION_NO_UNPACK    no UnpackFile export
//
// Only Win32 calls, no C++ library: a package carries the DLL as a
// compressed payload, whose size the header holds in 16 bits.
#include <windows.h>

#include <cstdint>

#ifdef QB_EXTENSION_CDECL
#define QB_EXPORT extern "C" __declspec(dllexport) int32_t __cdecl
#else
#define QB_EXPORT extern "C" __declspec(dllexport) int32_t __stdcall
#endif

namespace {

constexpr char LogVariable[] = "QB_EXTENSION_LOG";
constexpr char StartupVariable[] = "QB_EXTENSION_STARTUP";
constexpr char UnpackVariable[] = "QB_EXTENSION_UNPACK";
constexpr DWORD ValueCapacity = 32768;
constexpr int LineCapacity = 1200;
constexpr int32_t DefaultUnpackAnswer = 1;

char value[ValueCapacity];

// Read at each call rather than once, so a test may change the answers
// between calls. An unset or overlong variable reads as empty.
const char* Environment(const char* name)
{
    const DWORD n = GetEnvironmentVariableA(name, value, ValueCapacity);
    if (n == 0 || n >= ValueCapacity)
        value[0] = '\0';
    return value;
}

// One write on a handle opened for appending only, so lines from several
// processes never interleave.
void Log(const char* prefix, const char* text = "")
{
    char line[LineCapacity];
    lstrcpynA(line, prefix, LineCapacity);
    const int used = lstrlenA(line);
    lstrcpynA(line + used, text, LineCapacity - used - 1);
    lstrcatA(line, "\n");

    const char* path = Environment(LogVariable);
    if (*path == '\0')
        return;
    const HANDLE log = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(log, line, static_cast<DWORD>(lstrlenA(line)), &written, nullptr);
    CloseHandle(log);
}

int32_t ToInteger(const char* text)
{
    int32_t sign = 1;
    if (*text == '-') {
        sign = -1;
        ++text;
    }
    int32_t result = 0;
    while (*text >= '0' && *text <= '9')
        result = result * 10 + (*text++ - '0');
    return sign * result;
}

// Rules "SUFFIX=ANSWER" separated by commas; the first whose suffix ends the
// path, ignoring case, decides. The last '=' of a rule separates, so a suffix
// may hold '='.
[[maybe_unused]] int32_t UnpackAnswer(const char* path)
{
    char* rule = const_cast<char*>(Environment(UnpackVariable));
    const int pathLength = lstrlenA(path);
    while (*rule != '\0') {
        char* end = rule;
        while (*end != '\0' && *end != ',')
            ++end;
        const bool last = *end == '\0';
        *end = '\0';
        char* equals = nullptr;
        for (char* c = rule; *c != '\0'; ++c) {
            if (*c == '=')
                equals = c;
        }
        if (equals) {
            *equals = '\0';
            const int suffixLength = lstrlenA(rule);
            if (suffixLength <= pathLength && lstrcmpiA(path + pathLength - suffixLength, rule) == 0)
                return ToInteger(equals + 1);
        }
        if (last)
            break;
        rule = end + 1;
    }
    return DefaultUnpackAnswer;
}

}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        char pid[16];
        wsprintfA(pid, "%lu", GetCurrentProcessId());
        Log("attach ", pid);
    } else if (reason == DLL_PROCESS_DETACH) {
        Log("detach");
    }
    return TRUE;
}

QB_EXPORT PackageStartup()
{
    Log("startup");
    return ToInteger(Environment(StartupVariable));
}

#ifndef QB_EXTENSION_NO_UNPACK
QB_EXPORT UnpackFile(const char* outputPath)
{
    Log("unpack ", outputPath ? outputPath : "(null)");
    return UnpackAnswer(outputPath ? outputPath : "");
}
#endif

#ifndef QB_EXTENSION_NO_SHUTDOWN
QB_EXPORT PackageShutdown()
{
    Log("shutdown");
    return 0;
}
#endif
