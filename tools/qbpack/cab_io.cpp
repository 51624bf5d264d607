/*
 * Implements the decoder's allocation and I/O callbacks over CabStream objects, whose addresses
 * serve as the integer handles. A stream either reads a registered in-memory cabinet, wraps a
 * stdio file, or only counts and checksums what is written to it. CabIoOpen makes the first two
 * kinds; CabIoCreateOutput and CabIoChecksumOutput make outputs for copied files; CabIoClose frees
 * any of them. MemoryCabinet puts a name into a process-wide map for as long as it lives. The map
 * holds only a pointer, so the bytes must outlive the registration.
 */
#include "qbpack/cab_io.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

#include <zlib.h>

namespace {

intptr_t Handle(CabStream* s)
{
    return reinterpret_cast<intptr_t>(s);
}

// Keyed by the exact name the decoder opens, and searched before the file system.
std::map<std::string, const std::vector<uint8_t>*> MemoryCabinets;

}

MemoryCabinet::MemoryCabinet(std::string name, const std::vector<uint8_t>& bytes) : name_(std::move(name))
{
    MemoryCabinets[name_] = &bytes;
}

MemoryCabinet::~MemoryCabinet()
{
    MemoryCabinets.erase(name_);
}

void* CabIoAlloc(uint32_t size)
{
    // A request for zero bytes returns null rather than a block.
    return size ? std::malloc(size) : nullptr;
}

void CabIoFree(void* block)
{
    std::free(block);
}

intptr_t CabIoOpen(char* name, int flags, int)
{
    const bool write = flags & CabOpenReadWrite;
    const bool create = flags & CabOpenCreate;
    // A registered name wins over a file of the same name, and its stream ignores the open flags.
    if (auto it = MemoryCabinets.find(name); it != MemoryCabinets.end()) {
        auto* s = new CabStream;
        s->memory = it->second;
        return Handle(s);
    }
    std::FILE* f = nullptr;
    if (name[0] == '*' && name[1] == '\0') {
        // A scratch file the decoder asks for; it goes away when closed.
        f = std::tmpfile();
    } else {
        // Writing with create truncates or makes the file; writing without create needs an
        // existing file.
        f = std::fopen(name, write ? (create ? "w+b" : "r+b") : "rb");
    }
    if (!f)
        return -1;
    auto* s = new CabStream;
    s->file = f;
    return Handle(s);
}

int CabIoRead(intptr_t handle, void* buffer, uint32_t count)
{
    CabStream* s = CabIoStream(handle);
    if (s->memory) {
        // Reads stop at the end: with 100 bytes and position 90, asking for 32 gives 10, and a
        // position at or past the end gives 0.
        const size_t n = s->position >= s->memory->size() ? 0 : std::min<size_t>(count, s->memory->size() - s->position);
        if (n)
            std::memcpy(buffer, s->memory->data() + s->position, n);
        s->position += n;
        return static_cast<int>(n);
    }
    if (!s->file)
        return -1;
    return static_cast<int>(std::fread(buffer, 1, count, s->file));
}

int CabIoWrite(intptr_t handle, const void* buffer, uint32_t count)
{
    CabStream* s = CabIoStream(handle);
    // written grows by the requested count before the write, whatever fwrite then manages.
    s->written += count;
    if (s->checksumOnly) {
        // crc starts at 0, which is zlib's initial value, and is chained from one call to the
        // next.
        s->crc = static_cast<uint32_t>(crc32(s->crc, static_cast<const Bytef*>(buffer), count));
        return static_cast<int>(count);
    }
    return static_cast<int>(std::fwrite(buffer, 1, count, s->file));
}

int CabIoClose(intptr_t handle)
{
    CabStream* s = CabIoStream(handle);
    const int result = s->file ? std::fclose(s->file) : 0;
    delete s;
    return result == 0 ? 0 : -1;
}

int32_t CabIoSeek(intptr_t handle, int32_t distance, int origin)
{
    CabStream* s = CabIoStream(handle);
    if (s->memory) {
        // Origins 0, 1 and 2 measure from the start, the position and the end; a position past the
        // end is allowed and reads nothing.
        const int64_t base = origin == 0 ? 0 : origin == 1 ? static_cast<int64_t>(s->position)
                                                           : static_cast<int64_t>(s->memory->size());
        if (base + distance < 0)
            return -1;
        s->position = static_cast<size_t>(base + distance);
        return static_cast<int32_t>(s->position);
    }
    if (!s->file || std::fseek(s->file, distance, origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END) != 0)
        return -1;
    return static_cast<int32_t>(std::ftell(s->file));
}

intptr_t CabIoCreateOutput(const std::filesystem::path& path)
{
    std::FILE* f = std::fopen(path.string().c_str(), "wb");
    if (!f)
        return -1;
    auto* s = new CabStream;
    s->file = f;
    return Handle(s);
}

intptr_t CabIoChecksumOutput()
{
    auto* s = new CabStream;
    s->checksumOnly = true;
    return Handle(s);
}

CabStream* CabIoStream(intptr_t handle)
{
    return reinterpret_cast<CabStream*>(handle);
}

CabDecoder* CreatePackDecoder(CabError* error)
{
    *error = CabError{};
    return CabDecoderCreate(CabIoAlloc, CabIoFree, CabIoOpen, CabIoRead, CabIoWrite, CabIoClose, CabIoSeek, 1, error);
}
