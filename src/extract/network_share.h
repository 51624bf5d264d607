// Network shares connected to a local device for the free-space query of
// systems without GetDiskFreeSpaceExA. The functions come from MPR.DLL at run
// time, so the stub starts on systems without networking.
#pragma once

#include <cstdint>

// Connects the share (its one trailing backslash removed in place) to a free
// local device whose name lands in `device`. 1 when connected, else 0.
int ConnectShare(char* share, char* device, uint32_t deviceSize);

// Drops the connection, even with files open on it. 1 when attempted.
int DisconnectShare(const char* device);
