// The folders the %N% tokens of a destination stand for, and their
// expansion.
#pragma once

#include <cstdint>

constexpr int DirectorySlots = 10;
constexpr int TempDirSlot = 6;

// Slot d holds the folder of %d%, or none. Filled once at start-up.
extern char* DirectoryTable[DirectorySlots];

inline const char* TempDir()
{
    return DirectoryTable[TempDirSlot] ? DirectoryTable[TempDirSlot] : "";
}

// Expands %N% tokens of `source` into `output` (PathBufferSize bytes) and
// collapses doubled backslashes. False, leaving `output` empty, when the
// result would not fit 259 characters or memory runs out.
bool ExpandFolderTokens(const char* source, char* output);

// Fills the table from the registry and the system (Windows only).
void InitDirectoryTable();

// Releases the table's folders.
void ReleaseDirectoryTable();
