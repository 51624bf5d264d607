// The process-wide run state: flags of the run and the buffers every part
// shares. One instance lives for the whole process.
#pragma once

#include <cstdint>

constexpr uint32_t ScratchBufferSize = 290;
constexpr uint32_t TypedPasswordSize = 128;

// OverwriteMode values.
constexpr int OverwriteAsk = 0;
constexpr int OverwriteNever = 1;
constexpr int OverwriteAlways = 2;

struct RunStateRecord {
    int RunStatus;
    int SilentMode;
    int OverwriteMode;
    const char* PassThroughArgs; // points into the command line, or none
    int Cancelled;
    int PackageCorrupt;
    int ExtractError;
    int DiskSpaceRefused;
    int PresentPages;
    int ShutdownPending;
    char* ScratchBuffer; // ScratchBufferSize bytes
    char* TypedPassword; // TypedPasswordSize bytes
    char* SpoolDir;      // PathBufferSize bytes each
    char* ExtractDir;
    char* ExtractRoot;
};

extern RunStateRecord RunState;

// Reads the /s and /a switches (also written -s, -a, in either case) wherever
// they stand in the command line. Answers 0.
int ParseSwitches(const char* commandLine);
