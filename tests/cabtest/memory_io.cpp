/*
 * Implements the decoder's allocation and file callbacks over the shared Files record, so a test
 * can feed cabinets from memory, collect what extraction writes, and inject failures. Handles are
 * heap Stream records cast to intptr_t: each open raises openHandles and each close lowers it.
 * Allocations carry their size in a prefix, so frees can keep live and peak byte counts. Recorder
 * copies each notification before handing it to its answer function, and ExtractAll runs one
 * decoder from creation through copy to destruction.
 */
#include "cabtest/memory_io.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace cabtest {

// Every callback reads and changes this one record, so state leaks between tests unless Reset
// runs.
MemoryFiles Files;

namespace {

enum class Kind { Input, Output, Scratch };

struct Stream {
    std::string name;
    Kind kind;
    size_t position;
};

// The handle must come from NewStream and still be open; nothing checks it.
Stream* AsStream(intptr_t handle)
{
    return reinterpret_cast<Stream*>(handle);
}

intptr_t NewStream(const std::string& name, Kind kind)
{
    ++Files.openHandles;
    return reinterpret_cast<intptr_t>(new Stream{name, kind, 0});
}

// One more read or write of the scratch file, unless the test has run out.
bool ScratchTransferAllowed()
{
    // scratchTransfers acts as a countdown. Negative means unlimited and is never decremented,
    // zero refuses, and 2 allows two transfers and then refuses.
    if (Files.scratchTransfers == 0)
        return false;
    if (Files.scratchTransfers > 0)
        --Files.scratchTransfers;
    return true;
}

}

void MemoryFiles::Reset()
{
    *this = MemoryFiles{};
}

// Each block carries its size in front, for the byte counts.
constexpr size_t SizePrefix = 16;

void* MemoryAlloc(uint32_t size)
{
    ++Files.allocationCalls;
    // Size 0 is always refused, and a threshold of 0 disables size refusal; refused calls still
    // count in allocationCalls.
    if (size == 0 || (Files.refuseAllocationsFrom != 0 && size >= Files.refuseAllocationsFrom))
        return nullptr;
    // The ration is decremented even when it refuses. With 2, the first two requests succeed, and
    // the third sees 0, refuses, and leaves -1.
    if (auto ration = Files.rations.find(size); ration != Files.rations.end() && ration->second-- <= 0)
        return nullptr;
    auto* block = static_cast<uint8_t*>(std::malloc(size + SizePrefix));
    // The size sits in the first bytes of the 16-byte prefix, where MemoryFree reads it back.
    std::memcpy(block, &size, sizeof size);
    ++Files.liveAllocations;
    Files.liveBytes += size;
    Files.peakBytes = std::max(Files.peakBytes, Files.liveBytes);
    return block + SizePrefix;
}

void MemoryFree(void* block)
{
    if (!block)
        return;
    // The block must come from MemoryAlloc, since its size is read from the prefix before it.
    auto* start = static_cast<uint8_t*>(block) - SizePrefix;
    uint32_t size;
    std::memcpy(&size, start, sizeof size);
    --Files.liveAllocations;
    Files.liveBytes -= size;
    std::free(start);
}

intptr_t MemoryOpen(char* name, int, int)
{
    // The scratch name "*" is followed, after its terminator, by four bytes holding the window
    // size little-endian; 00 00 01 00 gives 65536. Each open empties the shared buffer.
    if (name[0] == '*' && name[1] == '\0') {
        ++Files.scratchOpens;
        if (Files.refuseScratch)
            return -1;
        Files.scratch.clear();
        Files.scratchWindow = 0;
        for (int i = 0; i < 4; ++i)
            Files.scratchWindow |= static_cast<uint32_t>(static_cast<uint8_t>(name[2 + i])) << (8 * i);
        return NewStream(name, Kind::Scratch);
    }
    ++Files.opens;
    // Only names already in inputs open; opens counts failed attempts too.
    if (!Files.inputs.count(name))
        return -1;
    return NewStream(name, Kind::Input);
}

intptr_t MemoryInput(const std::string& name)
{
    return NewStream(name, Kind::Input);
}

intptr_t MemoryOutput(const std::string& name)
{
    // Opening an output again discards what that name held.
    Files.outputs[name].clear();
    return NewStream(name, Kind::Output);
}

int MemoryRead(intptr_t handle, void* buffer, uint32_t count)
{
    Stream* s = AsStream(handle);
    if (s->kind == Kind::Scratch) {
        ++Files.scratchReads;
        if (!ScratchTransferAllowed())
            return -1;
    }
    const Bytes& bytes = s->kind == Kind::Scratch ? Files.scratch : Files.inputs[s->name];
    // A position at or past the end reads 0 bytes rather than failing.
    const size_t n = s->position >= bytes.size() ? 0 : std::min<size_t>(count, bytes.size() - s->position);
    if (n)
        std::memcpy(buffer, bytes.data() + s->position, n);
    s->position += n;
    return static_cast<int>(n);
}

int MemoryWrite(intptr_t handle, const void* buffer, uint32_t count)
{
    Stream* s = AsStream(handle);
    if (s->kind == Kind::Scratch) {
        ++Files.scratchWrites;
        if (!ScratchTransferAllowed())
            return -1;
        // Writing past the end grows the buffer to cover the write.
        if (Files.scratch.size() < s->position + count)
            Files.scratch.resize(s->position + count);
        std::memcpy(Files.scratch.data() + s->position, buffer, count);
        s->position += count;
        return static_cast<int>(count);
    }
    Bytes& out = Files.outputs[s->name];
    uint32_t n = count;
    // With a limit of 1000 and 900 bytes held, a 300-byte write accepts 100; once at the limit,
    // writes accept 0.
    if (Files.writeLimit >= 0) {
        const auto room = static_cast<uint64_t>(Files.writeLimit) - std::min<uint64_t>(Files.writeLimit, out.size());
        n = static_cast<uint32_t>(std::min<uint64_t>(n, room));
    }
    const auto* p = static_cast<const uint8_t*>(buffer);
    out.insert(out.end(), p, p + n);
    return static_cast<int>(n);
}

int MemoryClose(intptr_t handle)
{
    Stream* s = AsStream(handle);
    const bool input = s->kind == Kind::Input;
    delete s;
    --Files.openHandles;
    // Only input handles answer closeAnswer; output and scratch closes answer 0.
    return input ? Files.closeAnswer : 0;
}

int32_t MemorySeek(intptr_t handle, int32_t distance, int origin)
{
    Stream* s = AsStream(handle);
    const Bytes& bytes = s->kind == Kind::Scratch ? Files.scratch : Files.inputs[s->name];
    // Origin 0 counts from the start, 1 from the position, and anything else from the end. There
    // is no upper bound, so later reads past the end return 0.
    const int64_t base = origin == 0 ? 0 : origin == 1 ? static_cast<int64_t>(s->position)
                                                       : static_cast<int64_t>(bytes.size());
    const int64_t target = base + distance;
    if (target < 0)
        return -1;
    s->position = static_cast<size_t>(target);
    return static_cast<int32_t>(target);
}

CabDecoder* CreateMemoryDecoder(CabError* error)
{
    return CabDecoderCreate(MemoryAlloc, MemoryFree, MemoryOpen, MemoryRead, MemoryWrite, MemoryClose, MemorySeek, 1,
                            error);
}

Recorder::Recorder() : answer(Standard) {}

// For a copy it opens an output named as stored. That handle comes back on close, which returns 1
// once it is closed.
intptr_t Recorder::Standard(int type, CabNotifyInfo* info)
{
    switch (type) {
    case CabNotifyCopyFile:
        return MemoryOutput(info->str1);
    case CabNotifyCloseFile:
        MemoryClose(info->fileHandle);
        return 1;
    default:
        return 0;
    }
}

intptr_t Recorder::Notify(int type, CabNotifyInfo* info)
{
    // userValue must be the Recorder given to CabDecoderCopy.
    auto* r = static_cast<Recorder*>(info->userValue);
    // Null strings are recorded as empty.
    Notification n{type, info->size, info->str1 ? info->str1 : "", info->str2 ? info->str2 : "",
                   info->str3 ? info->str3 : "", info->date, info->time, info->attributes, info->setId,
                   info->cabinetIndex, info->errorCode};
    r->seen.push_back(n);
    return r->answer(type, info);
}

std::vector<int> Recorder::Types() const
{
    std::vector<int> types;
    for (const Notification& n : seen)
        types.push_back(n.type);
    return types;
}

int ExtractAll(const std::string& name, CabError* error, Recorder* recorder)
{
    Recorder local;
    Recorder* r = recorder ? recorder : &local;
    *error = CabError{};
    CabDecoder* d = CreateMemoryDecoder(error);
    if (!d)
        return 0;
    const int result = CabDecoderCopy(d, name.c_str(), "", 0, Recorder::Notify, nullptr, r);
    CabDecoderDestroy(d);
    return result;
}

}
