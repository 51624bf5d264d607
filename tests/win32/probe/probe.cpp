// qbprobe.exe: a stand-in for a package's command. It records how it was
// started so that the end-to-end tests can check what the stub passed on, and
// can be told to fail, linger or keep files busy.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr char LogVariable[] = "QB_PROBE_LOG";
constexpr char DefaultLogName[] = "probe.log";
constexpr DWORD PathCapacity = 32768;

std::string Environment(const char* name)
{
    std::vector<char> value(PathCapacity);
    const DWORD n = GetEnvironmentVariableA(name, value.data(), PathCapacity);
    return n > 0 && n < PathCapacity ? std::string(value.data(), n) : std::string();
}

std::string CurrentFolder()
{
    std::vector<char> path(PathCapacity);
    const DWORD n = GetCurrentDirectoryA(PathCapacity, path.data());
    return n < PathCapacity ? std::string(path.data(), n) : std::string();
}

std::string OwnPath()
{
    std::vector<char> path(PathCapacity);
    const DWORD n = GetModuleFileNameA(nullptr, path.data(), PathCapacity);
    return std::string(path.data(), n);
}

std::string Hex(uint32_t value)
{
    constexpr char Digits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), Digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return "0x" + text;
}

struct Options {
    uint32_t exitCode = 0;
    DWORD sleepMs = 0;
    std::vector<std::string> holds;
    bool holdSelf = false;
};

Options ParseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const bool hasValue = i + 1 < argc;
        if (word == "--exit" && hasValue)
            options.exitCode = static_cast<uint32_t>(std::strtoll(argv[++i], nullptr, 10));
        else if (word == "--sleep" && hasValue)
            options.sleepMs = static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 10));
        else if (word == "--hold" && hasValue)
            options.holds.push_back(argv[++i]);
        else if (word == "--hold-self")
            options.holdSelf = true;
    }
    return options;
}

// The handles stay open until the process ends; the record says whether each
// hold worked (0) or the error that stopped it.
std::string HoldFiles(const Options& options, const std::string& self)
{
    std::string lines;
    for (const std::string& path : options.holds) {
        const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                        nullptr);
        const DWORD error = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        lines += "hold=" + std::to_string(error) + " " + path + "\n";
    }
    if (options.holdSelf) {
        const HANDLE file = CreateFileA(self.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        const DWORD error = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        lines += "hold=" + std::to_string(error) + " " + self + "\n";
    }
    return lines;
}

// One write on a handle opened for appending only, so records of probes
// running side by side never interleave.
void AppendRecord(const std::string& record)
{
    std::string path = Environment(LogVariable);
    if (path.empty())
        path = DefaultLogName;
    const HANDLE log = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(log, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
    CloseHandle(log);
}

}

int main(int argc, char** argv)
{
    const Options options = ParseOptions(argc, argv);
    const std::string self = OwnPath();

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    GetStartupInfoA(&startup);

    // Files are held before the record is written: once a test sees the
    // record, the files are busy.
    const std::string holds = HoldFiles(options, self);

    std::string record;
    record += "cmdline=" + std::string(GetCommandLineA()) + "\n";
    record += "cwd=" + CurrentFolder() + "\n";
    record += "show=" + std::to_string(startup.wShowWindow) + "\n";
    record += "flags=" + Hex(startup.dwFlags) + "\n";
    record += "exe=" + self + "\n";
    record += "pid=" + std::to_string(GetCurrentProcessId()) + "\n";
    record += holds;
    record += "end\n";
    AppendRecord(record);

    if (options.sleepMs > 0)
        Sleep(options.sleepMs);
    ExitProcess(options.exitCode);
}
