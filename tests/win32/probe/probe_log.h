// Reading the logs that qbprobe.exe and the test extension DLLs append to.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

// The environment through which tests steer qbprobe.exe and the extensions.
constexpr char ProbeLogVariable[] = "QB_PROBE_LOG";
constexpr char ExtensionLogVariable[] = "QB_EXTENSION_LOG";
constexpr char StartupVariable[] = "QB_EXTENSION_STARTUP";
constexpr char UnpackVariable[] = "QB_EXTENSION_UNPACK";

struct ProbeHold {
    std::string path;
    unsigned error = 0; // 0 when the file was opened and kept open
};

struct ProbeRun {
    std::string cmdline, cwd, exe;
    int show = -1;
    unsigned flags = 0;
    unsigned pid = 0;
    std::vector<ProbeHold> holds;
};

// The lines of a log file without their line ends; none when it is missing.
inline std::vector<std::string> ReadLogLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The complete records of a probe log, oldest first; a record still missing
// its "end" line is left out.
inline std::vector<ProbeRun> ReadProbeLog(const std::string& path)
{
    std::vector<ProbeRun> runs;
    ProbeRun run;
    for (const std::string& line : ReadLogLines(path)) {
        if (line == "end") {
            runs.push_back(run);
            run = ProbeRun();
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (key == "cmdline") {
            run.cmdline = value;
        } else if (key == "cwd") {
            run.cwd = value;
        } else if (key == "exe") {
            run.exe = value;
        } else if (key == "show") {
            run.show = static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
        } else if (key == "flags") {
            run.flags = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 16));
        } else if (key == "pid") {
            run.pid = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (key == "hold") {
            const size_t space = value.find(' ');
            if (space != std::string::npos)
                run.holds.push_back({value.substr(space + 1),
                                     static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10))});
        }
    }
    return runs;
}

// Waits until `count` records are in the log, or the time is up; answers
// what is there then.
inline std::vector<ProbeRun> WaitForProbeRecords(const std::string& path, size_t count, DWORD timeoutMs)
{
    constexpr DWORD PollMs = 50;
    for (DWORD waited = 0; waited < timeoutMs; waited += PollMs) {
        std::vector<ProbeRun> runs = ReadProbeLog(path);
        if (runs.size() >= count)
            return runs;
        Sleep(PollMs);
    }
    return ReadProbeLog(path);
}
