// libFuzzer target over the Quantum method alone: a window size, a way of
// holding the window, and a run of blocks fed straight to QuantumDecompress,
// each in a buffer of exactly its size, so that the sanitizers see any read
// or write beyond one.
//
// Input layout (make_seeds.cpp writes the same):
//   [0] bits 0-3 the window bits, 10 + value % 12; bit 4 refuse the window's
//       allocation, so the window spills to a file; bit 5 refuse the spill
//       file; bit 6 fail every file operation from the one numbered by
//       byte [1] on
//   [1] the number of the first failing file operation (with bit 6)
//   [2] the number of the allocation that fails (0: none), which reaches
//       the page cache's nodes
//   then blocks, each
//       [0] bit 0 start a new folder first
//       [1..2] the output size (little-endian), taken modulo 32769
//       [3..4] the compressed size (little-endian), cut to what is left
//       the compressed bytes
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cab/method_results.h"
#include "cab/quantum.h"

namespace {

constexpr size_t OptionsSize = 3;
constexpr size_t BlockHeaderSize = 5;

constexpr uint8_t WindowBitsMask = 0x0F;
constexpr int MinWindowBits = 10;
constexpr int WindowBitsChoices = 12;
constexpr uint8_t RefuseWindow = 0x10;
constexpr uint8_t RefuseSpillFile = 0x20;
constexpr uint8_t FailFileOperations = 0x40;
constexpr uint8_t NewFolder = 0x01;

constexpr uint32_t OutputSizeModulus = MethodMaxOutput + 1;
constexpr int DecoderCpuType = 1;
constexpr int SeekFromStart = 0;
constexpr int SeekFromCurrent = 1;
constexpr int SeekFromEnd = 2;
constexpr intptr_t SpillHandle = 0x5151;
constexpr uint32_t DigestPrime = 0x01000193;

struct Session {
    uint32_t windowSize;
    bool refuseWindow;
    bool refuseSpillFile;
    bool failFiles;
    uint32_t firstFailingFileOperation;
    uint32_t failingAllocation;

    uint32_t allocations;
    uint32_t liveAllocations;
    uint32_t fileOperations;
    bool spillOpen;
    std::vector<uint8_t> spill;
    uint32_t spillPosition;
    uint32_t digest;
};

Session session;
volatile uint32_t digestSink;

[[noreturn]] void Trap(const char* why)
{
    std::fprintf(stderr, "quantum_fuzzer: %s\n", why);
    std::fflush(stderr);
    __builtin_trap();
}

void* Alloc(uint32_t size)
{
    ++session.allocations;
    if (session.allocations == session.failingAllocation)
        return nullptr;
    if (session.refuseWindow && size == session.windowSize) {
        session.refuseWindow = false;
        return nullptr;
    }
    void* block = std::malloc(size);
    if (block)
        ++session.liveAllocations;
    return block;
}

void Free(void* block)
{
    if (!block)
        return;
    --session.liveAllocations;
    std::free(block);
}

bool FileOperationFails()
{
    ++session.fileOperations;
    return session.failFiles && session.fileOperations >= session.firstFailingFileOperation;
}

void CheckHandle(intptr_t file)
{
    if (file != SpillHandle || !session.spillOpen)
        Trap("a file handle that is not open");
}

intptr_t Open(char* name, int, int)
{
    if (name[0] != '*' || name[1] != '\0')
        Trap("the only file the method may open is its spill file");
    if (session.spillOpen)
        Trap("the spill file opened twice");
    if (session.refuseSpillFile || FileOperationFails())
        return -1;
    session.spillOpen = true;
    session.spill.clear();
    session.spillPosition = 0;
    return SpillHandle;
}

int Read(intptr_t file, void* buffer, uint32_t count)
{
    CheckHandle(file);
    if (FileOperationFails())
        return -1;
    const size_t size = session.spill.size();
    const size_t available = session.spillPosition < size ? size - session.spillPosition : 0;
    const size_t n = count < available ? count : available;
    std::memcpy(buffer, session.spill.data() + session.spillPosition, n);
    session.spillPosition += static_cast<uint32_t>(n);
    return static_cast<int>(n);
}

int Write(intptr_t file, const void* buffer, uint32_t count)
{
    CheckHandle(file);
    if (FileOperationFails())
        return -1;
    const size_t end = static_cast<size_t>(session.spillPosition) + count;
    if (end > session.windowSize)
        Trap("the spill file grows beyond the window");
    if (session.spill.size() < end)
        session.spill.resize(end);
    std::memcpy(session.spill.data() + session.spillPosition, buffer, count);
    session.spillPosition = static_cast<uint32_t>(end);
    return static_cast<int>(count);
}

int Close(intptr_t file)
{
    CheckHandle(file);
    session.spillOpen = false;
    return 0;
}

int32_t Seek(intptr_t file, int32_t distance, int origin)
{
    CheckHandle(file);
    if (FileOperationFails())
        return -1;
    int64_t base = 0;
    if (origin == SeekFromCurrent)
        base = session.spillPosition;
    else if (origin == SeekFromEnd)
        base = static_cast<int64_t>(session.spill.size());
    else if (origin != SeekFromStart)
        Trap("an unknown seek origin");
    const int64_t target = base + distance;
    if (target < 0 || target > session.windowSize)
        Trap("a seek outside the window");
    session.spillPosition = static_cast<uint32_t>(target);
    return static_cast<int32_t>(target);
}

uint16_t Le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < OptionsSize)
        return 0;
    const int windowBits = MinWindowBits + (data[0] & WindowBitsMask) % WindowBitsChoices;
    session = Session{};
    session.windowSize = 1u << windowBits;
    session.refuseWindow = (data[0] & RefuseWindow) != 0;
    session.refuseSpillFile = (data[0] & RefuseSpillFile) != 0;
    session.failFiles = (data[0] & FailFileOperations) != 0;
    session.firstFailingFileOperation = data[1];
    session.failingAllocation = data[2];

    uint32_t outputSize = 0;
    uint32_t compressedSize = 0;
    QuantumState* state = nullptr;
    if (QuantumCreate(&outputSize, windowBits, DecoderCpuType, Alloc, Free, &compressedSize, &state, Open, Read,
                      Write, Close, Seek) != MethodOk) {
        if (session.liveAllocations != 0 || session.spillOpen)
            Trap("a failed creation left something behind");
        return 0;
    }

    size_t at = OptionsSize;
    while (size - at >= BlockHeaderSize) {
        const uint8_t flags = data[at];
        uint32_t blockOutput = Le16(data + at + 1) % OutputSizeModulus;
        size_t count = Le16(data + at + 3);
        at += BlockHeaderSize;
        if (count > size - at)
            count = size - at;
        if ((flags & NewFolder) && QuantumReset(state) != MethodOk)
            Trap("a reset failed");
        std::vector<uint8_t> input(data + at, data + at + count);
        at += count;
        std::vector<uint8_t> output(blockOutput);
        const uint32_t asked = blockOutput;
        const int result = QuantumDecompress(state, input.data(), static_cast<uint32_t>(count), output.data(),
                                             &blockOutput);
        if (result == MethodOk) {
            if (blockOutput != asked)
                Trap("a block decoded to another size than asked");
            for (uint8_t b : output)
                session.digest = (session.digest ^ b) * DigestPrime;
        } else if (QuantumReset(state) != MethodOk) {
            Trap("a reset after a failed block failed");
        }
    }
    digestSink = session.digest;

    if (QuantumDestroy(state) != MethodOk)
        Trap("destroying the state failed");
    if (session.liveAllocations != 0)
        Trap("memory left allocated");
    if (session.spillOpen)
        Trap("the spill file left open");
    // libFuzzer takes memory still held after a run for a leak.
    std::vector<uint8_t>().swap(session.spill);
    return 0;
}
