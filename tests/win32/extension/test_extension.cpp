// The test extension DLLs: they log each call the stub makes and answer as
// the environment tells them, so that tests can steer the stub through every
// outcome. Each variant is this file built with other switches:
//   QB_EXTENSION_CDECL        exports are __cdecl instead of __stdcall
//   QB_EXTENSION_NO_SHUTDOWN  no PackageShutdown export
//   QB_EXTENSION_NO_UNPACK    no UnpackFile export
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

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
constexpr int32_t DefaultUnpackAnswer = 1;

// Read at each call rather than once, so a test may change the answers
// between calls.
std::string Environment(const char* name)
{
    std::vector<char> value(ValueCapacity);
    const DWORD n = GetEnvironmentVariableA(name, value.data(), ValueCapacity);
    return n > 0 && n < ValueCapacity ? std::string(value.data(), n) : std::string();
}

// One write on a handle opened for appending only, so lines from several
// processes never interleave.
void Log(const std::string& text)
{
    const std::string path = Environment(LogVariable);
    if (path.empty())
        return;
    const HANDLE log = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log == INVALID_HANDLE_VALUE)
        return;
    const std::string line = text + "\n";
    DWORD written = 0;
    WriteFile(log, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(log);
}

char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EndsWithIgnoringCase(const std::string& text, const std::string& suffix)
{
    if (suffix.size() > text.size())
        return false;
    const size_t start = text.size() - suffix.size();
    for (size_t i = 0; i < suffix.size(); ++i) {
        if (Lower(text[start + i]) != Lower(suffix[i]))
            return false;
    }
    return true;
}

// Rules "SUFFIX=ANSWER" separated by commas; the first whose suffix ends the
// path decides. The last '=' of a rule separates, so a suffix may hold '='.
[[maybe_unused]] int32_t UnpackAnswer(const std::string& path)
{
    const std::string rules = Environment(UnpackVariable);
    size_t start = 0;
    while (start <= rules.size()) {
        size_t end = rules.find(',', start);
        if (end == std::string::npos)
            end = rules.size();
        const std::string rule = rules.substr(start, end - start);
        const size_t equals = rule.rfind('=');
        if (equals != std::string::npos && EndsWithIgnoringCase(path, rule.substr(0, equals)))
            return static_cast<int32_t>(std::strtol(rule.c_str() + equals + 1, nullptr, 10));
        start = end + 1;
    }
    return DefaultUnpackAnswer;
}

}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        Log("attach " + std::to_string(GetCurrentProcessId()));
    else if (reason == DLL_PROCESS_DETACH)
        Log("detach");
    return TRUE;
}

QB_EXPORT PackageStartup()
{
    Log("startup");
    return static_cast<int32_t>(std::strtol(Environment(StartupVariable).c_str(), nullptr, 10));
}

#ifndef QB_EXTENSION_NO_UNPACK
QB_EXPORT UnpackFile(const char* outputPath)
{
    const std::string path = outputPath ? outputPath : "";
    Log("unpack " + (outputPath ? path : std::string("(null)")));
    return UnpackAnswer(path);
}
#endif

#ifndef QB_EXTENSION_NO_SHUTDOWN
QB_EXPORT PackageShutdown()
{
    Log("shutdown");
    return 0;
}
#endif
