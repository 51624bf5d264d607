// libFuzzer target over the cabinet decoder. An input is a few option bytes
// and one to three cabinets, "a.cab", "b.cab" and "c.cab", which the decoder
// reads through the in-memory callbacks below. The options steer the
// callbacks' answers, so one input can reach sets of cabinets, skipped files,
// the decryption hook, short writes and failing allocations.
//
// Input layout (make_seeds.cpp writes the same):
//   [0] bits 0-1 the number of cabinets less one (2 and 3 both mean three),
//       bit 2 probe every cabinet with CabDecoderIsCabinet, bit 3 also copy
//       "b.cab" with the same decoder, bits 4-5 the decryption hook (none,
//       reading, changing data, aborting), bit 6 answer next-cabinet
//       requests with the names in order rather than the cabinet's own,
//       bit 7 short writes
//   [1] copy notifications answered "skip": bit (n % 8) for the n-th one
//   [2] bits 0-1 retries of a failing next-cabinet request, bits 2-7 the
//       number of the allocation that fails (0: none)
//   [3] the decryption hook's parameter
//   [4..7], [8..11] the sizes of "a.cab" and "b.cab" (little-endian), cut
//       to what the input holds; the last cabinet takes the rest
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cab/cab_decoder.h"

namespace {

constexpr size_t OptionLayout = 0;
constexpr size_t OptionSkipMask = 1;
constexpr size_t OptionLimits = 2;
constexpr size_t OptionDecrypt = 3;
constexpr size_t SizesOffset = 4;
constexpr size_t SizeFieldBytes = 4;
constexpr size_t OptionsSize = 12;

constexpr uint8_t CabinetCountMask = 0x03;
constexpr uint8_t ProbeEveryCabinet = 0x04;
constexpr uint8_t CopySecondCabinet = 0x08;
constexpr int DecryptModeShift = 4;
constexpr uint8_t DecryptModeMask = 0x03;
constexpr uint8_t NamesInOrder = 0x40;
constexpr uint8_t ShortWrites = 0x80;
constexpr uint8_t RetriesMask = 0x03;
constexpr int FailingAllocationShift = 2;

enum DecryptMode { DecryptNone = 0, DecryptRead = 1, DecryptChange = 2, DecryptAbort = 3 };

constexpr size_t MaxCabinets = 3;
constexpr const char* CabinetNames[MaxCabinets] = {"a.cab", "b.cab", "c.cab"};
constexpr int SkipMaskBits = 8;
constexpr int AbortCallPeriod = 8;

// The decoder asks again for as long as it is answered; a caller has to
// bound the requests, and so does the fuzzer, or a broken set loops.
constexpr int MaxNextCabinetRequests = 6;
// Enough for a few files of every seed, few enough to reach the failures.
constexpr uint32_t ShortWriteLimit = 1000;

// The decoder holds a handful of blocks of about 32 KB each; these bounds
// keep any runaway far from libFuzzer's memory limit.
constexpr size_t MaxAllocations = 32;
constexpr uint32_t MaxLiveBytes = 4u << 20;

constexpr size_t MaxStreams = 16;
// Handles are slot numbers offset so that 0 and -1 are never handles.
constexpr intptr_t HandleBase = 0x1000;
constexpr int SeekFromStart = 0;
constexpr int SeekFromCurrent = 1;
constexpr int DecoderCpuType = 1;
constexpr uint32_t DigestPrime = 0x01000193;

struct Cabinet {
    const uint8_t* data;
    size_t size;
};

struct Stream {
    bool live;
    bool output;
    const Cabinet* cabinet;
    uint64_t position;
    uint32_t written;
};

struct Allocation {
    void* block;
    uint32_t size;
};

struct Session {
    Cabinet cabinets[MaxCabinets];
    size_t cabinetCount;
    uint8_t layout;
    uint8_t skipMask;
    int allowedRetries;
    uint32_t failingAllocation;
    uint8_t decryptParameter;

    Stream streams[MaxStreams];
    Allocation allocations[MaxAllocations];
    uint32_t allocationCount;
    uint32_t liveBytes;

    uint32_t copyNotifications;
    uint32_t decryptCalls;
    int nextRequests;
    int retries;
    size_t nextName;
    uint32_t digest;
};

// libFuzzer runs one input at a time; the callbacks carry no context of
// their own, so they share this one.
Session session;
// What the callbacks read goes somewhere the optimizer cannot drop, so the
// sanitizers keep checking every byte.
volatile uint32_t digestSink;

[[noreturn]] void Trap(const char* why)
{
    std::fprintf(stderr, "cab_fuzzer: %s\n", why);
    std::fflush(stderr);
    __builtin_trap();
}

void Mix(uint32_t value)
{
    session.digest = (session.digest ^ value) * DigestPrime;
}

// The decoder vouches for every byte it hands over; reading them all lets
// the address sanitizer hold it to that.
void Touch(const void* bytes, size_t count)
{
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < count; ++i)
        Mix(p[i]);
}

void TouchText(const char* text)
{
    if (text)
        Touch(text, std::strlen(text));
}

void* Alloc(uint32_t size)
{
    ++session.allocationCount;
    if (size == 0 || session.allocationCount == session.failingAllocation || size > MaxLiveBytes - session.liveBytes)
        return nullptr;
    for (Allocation& a : session.allocations) {
        if (a.block)
            continue;
        a.block = std::malloc(size);
        if (!a.block)
            return nullptr;
        a.size = size;
        session.liveBytes += size;
        return a.block;
    }
    return nullptr;
}

void Free(void* block)
{
    if (!block)
        return;
    for (Allocation& a : session.allocations) {
        if (a.block == block) {
            std::free(block);
            session.liveBytes -= a.size;
            a = Allocation{};
            return;
        }
    }
    Trap("freeing a block that is not allocated");
}

intptr_t NewStream(const Cabinet* cabinet, bool output)
{
    for (size_t i = 0; i < MaxStreams; ++i) {
        Stream& s = session.streams[i];
        if (!s.live) {
            s = Stream{true, output, cabinet, 0, 0};
            return HandleBase + static_cast<intptr_t>(i);
        }
    }
    return -1;
}

Stream& StreamOf(intptr_t handle, bool output)
{
    const intptr_t slot = handle - HandleBase;
    if (slot < 0 || slot >= static_cast<intptr_t>(MaxStreams) || !session.streams[slot].live)
        Trap("a handle that is not open");
    Stream& s = session.streams[slot];
    if (s.output != output)
        Trap(output ? "writing to an input" : "reading from an output");
    return s;
}

intptr_t Open(char* name, int, int)
{
    for (size_t i = 0; i < session.cabinetCount; ++i) {
        if (std::strcmp(name, CabinetNames[i]) == 0)
            return NewStream(&session.cabinets[i], false);
    }
    return -1;
}

int Read(intptr_t handle, void* buffer, uint32_t count)
{
    Stream& s = StreamOf(handle, false);
    if (!buffer && count != 0)
        Trap("reading into no buffer");
    const size_t size = s.cabinet->size;
    const size_t n = s.position >= size ? 0 : std::min<size_t>(count, size - s.position);
    if (n)
        std::memcpy(buffer, s.cabinet->data + s.position, n);
    s.position += n;
    return static_cast<int>(n);
}

int Write(intptr_t handle, const void* buffer, uint32_t count)
{
    Stream& s = StreamOf(handle, true);
    if (!buffer && count != 0)
        Trap("writing from no buffer");
    uint32_t n = count;
    if (session.layout & ShortWrites)
        n = std::min(count, ShortWriteLimit - std::min(s.written, ShortWriteLimit));
    Touch(buffer, count);
    s.written += n;
    return static_cast<int>(n);
}

int Close(intptr_t handle)
{
    const intptr_t slot = handle - HandleBase;
    if (slot < 0 || slot >= static_cast<intptr_t>(MaxStreams) || !session.streams[slot].live)
        Trap("closing a handle that is not open");
    session.streams[slot].live = false;
    return 0;
}

int32_t Seek(intptr_t handle, int32_t distance, int origin)
{
    Stream& s = StreamOf(handle, false);
    int64_t base = 0;
    if (origin == SeekFromCurrent)
        base = static_cast<int64_t>(s.position);
    else if (origin != SeekFromStart)
        return -1;
    const int64_t target = base + distance;
    if (target < 0 || target > INT32_MAX)
        return -1;
    s.position = static_cast<uint64_t>(target);
    return static_cast<int32_t>(target);
}

intptr_t AnswerNextCabinet(CabNotifyInfo* info)
{
    if (session.nextRequests == MaxNextCabinetRequests)
        return -1;
    if (info->errorCode != CabErrNone) {
        if (session.retries == session.allowedRetries)
            return -1;
        ++session.retries;
    } else {
        session.retries = 0;
    }
    ++session.nextRequests;
    if (session.layout & NamesInOrder) {
        session.nextName = (session.nextName + 1) % session.cabinetCount;
        std::strcpy(info->str1, CabinetNames[session.nextName]);
    }
    return 0;
}

intptr_t Notify(int type, CabNotifyInfo* info)
{
    if (info->userValue != &session)
        Trap("a notification without the caller's value");
    TouchText(info->str1);
    TouchText(info->str2);
    TouchText(info->str3);
    switch (type) {
    case CabNotifyCopyFile: {
        const uint32_t n = session.copyNotifications++;
        if ((session.skipMask >> (n % SkipMaskBits)) & 1)
            return 0;
        return NewStream(nullptr, true);
    }
    case CabNotifyCloseFile:
        // Only an output of ours may come back here.
        StreamOf(info->fileHandle, true);
        Close(info->fileHandle);
        return 1;
    case CabNotifyNextCabinet:
        return AnswerNextCabinet(info);
    default:
        return 0;
    }
}

int Decrypt(CabDecryptInfo* info)
{
    if (info->userValue != &session)
        Trap("a decryption call without the caller's value");
    const uint32_t call = session.decryptCalls++;
    Touch(info->reserve, info->reserve ? info->reserveSize : 0);
    if (info->kind == CabDecryptData)
        Touch(info->data, info->dataSize);
    switch ((session.layout >> DecryptModeShift) & DecryptModeMask) {
    case DecryptChange:
        if (info->kind == CabDecryptData && info->dataSize != 0)
            info->data[session.decryptParameter % info->dataSize] ^= session.decryptParameter | 1;
        if (info->reserve && info->reserveSize != 0)
            info->reserve[call % info->reserveSize] ^= session.decryptParameter;
        return 0;
    case DecryptAbort:
        return call % AbortCallPeriod == session.decryptParameter % AbortCallPeriod ? -1 : 0;
    default:
        return 0;
    }
}

uint32_t LoadLe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void SplitInput(const uint8_t* data, size_t size)
{
    const uint8_t* body = data + OptionsSize;
    size_t left = size - OptionsSize;
    session.cabinetCount = std::min<size_t>((data[OptionLayout] & CabinetCountMask) + 1u, MaxCabinets);
    for (size_t i = 0; i < session.cabinetCount; ++i) {
        const bool last = i + 1 == session.cabinetCount;
        const size_t wanted = last ? left : LoadLe32(data + SizesOffset + SizeFieldBytes * i);
        const size_t n = std::min(wanted, left);
        session.cabinets[i] = Cabinet{body, n};
        body += n;
        left -= n;
    }
}

void Probe(CabDecoder* decoder, const char* name)
{
    char writable[sizeof "a.cab"];
    std::strcpy(writable, name);
    const intptr_t handle = Open(writable, 0, 0);
    if (handle == -1)
        return;
    CabinetInfo info{};
    if (CabDecoderIsCabinet(decoder, handle, &info))
        Mix(static_cast<uint32_t>(info.cabinetSize) ^ info.fileCount);
    Close(handle);
}

void Copy(CabDecoder* decoder, size_t first)
{
    session.nextRequests = 0;
    session.retries = 0;
    session.nextName = first;
    const bool decrypting = ((session.layout >> DecryptModeShift) & DecryptModeMask) != DecryptNone;
    Mix(static_cast<uint32_t>(CabDecoderCopy(decoder, CabinetNames[first], "", 0, Notify,
                                             decrypting ? Decrypt : nullptr, &session)));
}

void CheckEverythingReleased()
{
    for (const Allocation& a : session.allocations) {
        if (a.block) {
            std::fprintf(stderr, "cab_fuzzer: a block of %u bytes was never freed\n", a.size);
            Trap("leaked memory");
        }
    }
    for (const Stream& s : session.streams) {
        if (s.live)
            Trap(s.output ? "an output handle was never closed" : "an input handle was never closed");
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < OptionsSize)
        return 0;
    session = Session{};
    SplitInput(data, size);
    session.layout = data[OptionLayout];
    session.skipMask = data[OptionSkipMask];
    session.allowedRetries = data[OptionLimits] & RetriesMask;
    session.failingAllocation = data[OptionLimits] >> FailingAllocationShift;
    session.decryptParameter = data[OptionDecrypt];

    CabError error{};
    CabDecoder* decoder = CabDecoderCreate(Alloc, Free, Open, Read, Write, Close, Seek, DecoderCpuType, &error);
    if (decoder) {
        const size_t probed = (session.layout & ProbeEveryCabinet) ? session.cabinetCount : 1;
        for (size_t i = 0; i < probed; ++i)
            Probe(decoder, CabinetNames[i]);
        Copy(decoder, 0);
        if ((session.layout & CopySecondCabinet) && session.cabinetCount > 1)
            Copy(decoder, 1);
        CabDecoderDestroy(decoder);
    }
    digestSink = session.digest;
    CheckEverythingReleased();
    return 0;
}
