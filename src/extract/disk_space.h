// Making sure there is room before writing: for the spooled cabinets, for
// everything they unpack, and for each file.
#pragma once

#include <cstdint>

#include <windows.h>

// The system calls the checks are made with, replaceable by tests.
struct DiskSpaceSystem {
    bool lookedUp;
    // GetDiskFreeSpaceExA, looked up at run time; may be missing.
    BOOL(WINAPI* getFreeEx)(LPCSTR, PULARGE_INTEGER, PULARGE_INTEGER, PULARGE_INTEGER);
    BOOL(WINAPI* getFree)(LPCSTR, LPDWORD, LPDWORD, LPDWORD, LPDWORD);
    int (*connect)(char* share, char* device, uint32_t deviceSize);
    int (*disconnect)(const char* device);
};

extern DiskSpaceSystem DiskSpaceCalls;

// Until the free space of the root of `path` covers `needed` bytes, asks the
// user to make room (Retry/Cancel, also in silent runs). 1 when there is room,
// 0 when the user chose Cancel.
int EnsureFreeSpace(HWND window, const char* path, uint32_t needed);

// The same for everything the spooled cabinets unpack. 1 or 0.
int CheckExtractSpace(const char* root, HWND window);

// Sum of the sizes of the files a spooled cabinet lists; `status` 0 when it
// could be mapped, -10 when not.
uint32_t CabinetUnpackedSize(const char* path, int* status);

// The size in the unit whose text (bytes, KB, MB) goes into `unit`.
double SizeForDisplay(uint32_t bytes, char* unit, uint32_t unitSize);

bool HasFreeSpace(const char* root, uint32_t needed);

bool QueryFreeSpace(const char* root, uint64_t* available, uint64_t* total, uint64_t* free);

// a * b * c in 32 bits, saturating instead of wrapping.
uint32_t ClusterBytes(uint32_t sectorsPerCluster, uint32_t bytesPerSector, uint32_t clusters);
