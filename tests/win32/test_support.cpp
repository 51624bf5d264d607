/*
 * Helpers shared by the Win32 tests: locating the programs built beside the test executable,
 * scratch folders removed together with their content, whole-file reads and writes, and starting
 * child processes with a time limit. TempFolder creates a uniquely named folder under the
 * temporary path, and its destructor deletes it with RemoveTree. RunProgram, RunShown and
 * BuildPackage all go through one CreateProcessA wrapper, which waits for the child and answers
 * its exit code, or nothing.
 */
#include "test_support.h"

#include <fstream>
#include <iterator>

namespace support {

std::string BinFolder()
{
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, n);
    // Keeps everything up to and including the last backslash, so "C:\b\t.exe" gives "C:\b\".
    return folder.substr(0, folder.find_last_of('\\') + 1);
}

std::string StubPath()
{
    return BinFolder() + "qbstub.exe";
}

std::string PackPath()
{
    return BinFolder() + "qbpack.exe";
}

TempFolder::TempFolder()
{
    char base[MAX_PATH];
    GetTempPathA(MAX_PATH, base);
    // The counter is shared by all TempFolder objects and incremented atomically. Together with
    // the process id it forms the name. When CreateDirectoryA fails, for example on a name left by
    // an earlier run, the next number is tried.
    static LONG counter = 0;
    for (;;) {
        path_ = std::string(base) + "qbtest-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(InterlockedIncrement(&counter)) + "\\";
        if (CreateDirectoryA(path_.c_str(), nullptr))
            break;
    }
}

TempFolder::~TempFolder()
{
    RemoveTree(path_);
}

// Expects `folder` to end with a backslash: it appends "*" to list the entries, and drops that
// last character before RemoveDirectoryA. Subfolders are emptied first, depth-first. Failures to
// delete are ignored.
void RemoveTree(const std::string& folder)
{
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA((folder + "*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = entry.cFileName;
            if (name == "." || name == "..")
                continue;
            const std::string full = folder + name;
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(full + "\\");
            } else {
                // DeleteFileA refuses read-only files, so their attributes are reset first.
                SetFileAttributesA(full.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileA(full.c_str());
            }
        } while (FindNextFileA(find, &entry));
        FindClose(find);
    }
    RemoveDirectoryA(folder.substr(0, folder.size() - 1).c_str());
}

std::vector<uint8_t> ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses keep this a variable definition rather than a function declaration. A
    // missing file gives an empty vector.
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void WriteTextFile(const std::string& path, const std::string& text)
{
    WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

bool FileExists(const std::string& path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string Quote(const std::string& arg)
{
    std::string out = "\"";
    for (char c : arg) {
        // Puts a backslash before each double quote. Every other character, backslashes included,
        // is copied as it is.
        if (c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

namespace {

std::optional<DWORD> Run(const std::string& commandLine, STARTUPINFOA& startup, const std::string& folder,
                         DWORD timeoutMs)
{
    // cb must be filled in before CreateProcessA. The command line is copied into a writable
    // buffer because CreateProcessA may modify it.
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back('\0');
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &startup, &info))
        return std::nullopt;
    std::optional<DWORD> code;
    // If the child does not end in time, it is terminated and the answer stays empty. Both handles
    // are closed on either path.
    if (WaitForSingleObject(info.hProcess, timeoutMs) == WAIT_OBJECT_0) {
        DWORD value = 0;
        GetExitCodeProcess(info.hProcess, &value);
        code = value;
    } else {
        TerminateProcess(info.hProcess, 0xFFFFFFFF);
    }
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    return code;
}

}

DWORD RunProgram(const std::string& commandLine, DWORD timeoutMs)
{
    STARTUPINFOA startup{};
    // A failed start and a timeout both become 0xFFFFFFFF here.
    return Run(commandLine, startup, "", timeoutMs).value_or(0xFFFFFFFF);
}

std::optional<DWORD> RunShown(const std::string& commandLine, WORD show, const std::string& folder, DWORD timeoutMs)
{
    STARTUPINFOA startup{};
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = show;
    return Run(commandLine, startup, folder, timeoutMs);
}

DWORD BuildPackage(const std::string& output, const std::vector<std::string>& args)
{
    std::string line = Quote(PackPath()) + " build --stub " + Quote(StubPath()) + " -o " + Quote(output);
    for (const std::string& a : args) {
        line += ' ';
        line += Quote(a);
    }
    return RunProgram(line);
}

}
