// Shared helpers of the Win32 tests: folders, files, and the programs of the
// build beside the test executable.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace support {

// The folder of the running test executable, with a trailing backslash; the
// stub and qbpack.exe are built into the same folder.
std::string BinFolder();
std::string StubPath();
std::string PackPath();

// A fresh, empty folder below the temporary folder, removed with its content
// when the object goes away.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; } // with a trailing backslash
    std::string operator/(const std::string& name) const { return path_ + name; }

private:
    std::string path_;
};

void RemoveTree(const std::string& folder);

std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
void WriteTextFile(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);

// Quotes a command-line argument for CreateProcess.
std::string Quote(const std::string& arg);

// Runs a program and waits; answers its exit code (0xFFFFFFFF when it could
// not be started or did not end in time).
DWORD RunProgram(const std::string& commandLine, DWORD timeoutMs = 60000);

// Runs a program with a show mode, in a folder (none: this one), and waits;
// answers its exit code, or none when it could not be started or did not end
// in time.
std::optional<DWORD> RunShown(const std::string& commandLine, WORD show, const std::string& folder = "",
                              DWORD timeoutMs = 60000);

// Runs "qbpack.exe build --stub <stub> -o <output> ARGS..." and answers its
// exit code.
DWORD BuildPackage(const std::string& output, const std::vector<std::string>& args);

}
