// Copying the cabinets out of the stub's own file into the work folder, and
// checking each copy by size and CRC-32.
#pragma once

#include <cstdint>

#include <windows.h>

constexpr uint32_t SpoolChunk = 0x40000;

// The path of spooled cabinet n (from 1): SpoolDir + "qlbx<n>.pkg". False
// when it does not fit.
bool SpooledCabinetPath(char* path, int n);

// The name the decoder is given for spooled cabinet n, in SpoolDir.
void SpooledCabinetName(char* name, int n);

// Makes SpoolDir and copies every cabinet into it. 0, -10 (no room, user
// gave up), 5 (own file unreadable), 6 (cannot create a copy), 2 (a copy
// does not match; PackageCorrupt set) or 38 (no memory for the copy buffer).
int SpoolCabinets(HWND window);

// The CRC-32 of a whole open file; 0 for an invalid handle.
uint32_t HandleCrc32(HANDLE file);

// The CRC-32 of a file; 0 when it cannot be opened.
uint32_t FileCrc32(const char* path);

// Unscrambles a spooled cabinet in place with the typed password. 1 when
// done, 0 when the file could not be opened or mapped.
int UnscrambleCabinetFile(const char* path, const char* password);
