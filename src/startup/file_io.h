// The file primitives of the stub. Their argument lists are those of the
// cabinet decoder's callbacks, so the extraction hands them over unchanged.
#pragma once

#include <cstdint>

constexpr intptr_t InvalidFile = -1;

// Open modes the program passes.
constexpr int OpenRead = 0;               // read, existing file
constexpr int OpenCreateWrite = 0x8101;   // read and write, created anew
constexpr int OpenReadWriteAlways = 0x8000; // read and write, opened or created
constexpr int OpenSpoolFile = 0x101;      // read and write, created anew

// Opens `path` by mode; on failure shows the system's error text with the
// path as caption (in silent runs too) and answers InvalidFile. A path of a
// drive, a colon and two backslashes loses one backslash in the caller's
// buffer. The permission word is ignored.
intptr_t OpenFileByMode(char* path, int mode, int permission);
int ReadBytes(intptr_t file, void* buffer, uint32_t count);
int WriteBytes(intptr_t file, const void* buffer, uint32_t count);
// origin: 0 from the start, 1 from the current position, 2 from the end.
int32_t SeekFile(intptr_t file, int32_t distance, int origin);
// Non-zero on success.
int CloseFile(intptr_t file);
