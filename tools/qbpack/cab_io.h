// The cabinet decoder's callbacks for the packager: files through stdio,
// plus output streams that only count and checksum what is written.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cab/cab_decoder.h"

// A handle given to the decoder points at one of these.
struct CabStream {
    std::FILE* file = nullptr; // none for a checksum-only output or a cabinet in memory
    const std::vector<uint8_t>* memory = nullptr;
    size_t position = 0;
    uint32_t crc = 0; // CRC-32 of what was written so far
    uint64_t written = 0;
    bool checksumOnly = false;
};

void* CabIoAlloc(uint32_t size);
void CabIoFree(void* block);
intptr_t CabIoOpen(char* name, int flags, int mode);
int CabIoRead(intptr_t handle, void* buffer, uint32_t count);
int CabIoWrite(intptr_t handle, const void* buffer, uint32_t count);
int CabIoClose(intptr_t handle);
int32_t CabIoSeek(intptr_t handle, int32_t distance, int origin);

// Output handles for the copy notification.
intptr_t CabIoCreateOutput(const std::filesystem::path& path);
intptr_t CabIoChecksumOutput();
CabStream* CabIoStream(intptr_t handle);

// While it lives, opening `name` gives a stream over `bytes`.
class MemoryCabinet {
public:
    MemoryCabinet(std::string name, const std::vector<uint8_t>& bytes);
    ~MemoryCabinet();
    MemoryCabinet(const MemoryCabinet&) = delete;
    MemoryCabinet& operator=(const MemoryCabinet&) = delete;

private:
    std::string name_;
};

// A decoder with these callbacks; none on failure (reported in `error`).
CabDecoder* CreatePackDecoder(CabError* error);
