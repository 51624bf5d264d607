// Writes cabinets for tests, well-formed or broken on purpose: every field can
// be set, and the computed offsets, counts and sizes can be overridden after
// layout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cabtest {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t BlockSize = 32768;

constexpr uint16_t FlagPrevious = 0x0001;
constexpr uint16_t FlagNext = 0x0002;
constexpr uint16_t FlagReserve = 0x0004;

constexpr uint16_t MethodNone = 0;
constexpr uint16_t MethodMszip = 1;
constexpr uint16_t MethodQuantum = 2;

constexpr uint16_t ContinuedFromPrevious = 0xFFFD;
constexpr uint16_t ContinuedToNext = 0xFFFE;
constexpr uint16_t ContinuedBoth = 0xFFFF;

struct DataBlock {
    // Compute sums the block reserve along with cbData and cbUncomp; some
    // readers leave the reserve out, which ComputeWithoutReserve matches.
    enum class Sum { Compute, ComputeWithoutReserve, Zero, Wrong };
    Bytes data = {};
    uint16_t uncompressedSize = 0;
    Sum sum = Sum::Compute;
    // Zero-padded or cut to the cabinet's block reserve size.
    Bytes reserve = {};
};

struct Folder {
    uint16_t typeCompress = MethodNone;
    std::vector<DataBlock> blocks = {};
    // Zero-padded or cut to the cabinet's folder reserve size.
    Bytes reserve = {};
    // Replace the computed coffCabStart and cCFData.
    std::optional<uint32_t> dataOffset = {};
    std::optional<uint16_t> blockCount = {};
};

struct FileEntry {
    std::string name = {};
    uint32_t size = 0;
    uint32_t folderOffset = 0;
    uint16_t folder = 0;
    uint16_t date = 0x5A21;
    uint16_t time = 0x6000;
    uint16_t attributes = 0x20;
    bool terminated = true;
};

struct Reserve {
    Bytes header = {};
    uint8_t folderSize = 0;
    uint8_t dataSize = 0;
};

// Cabinet and disk name.
using SetName = std::pair<std::string, std::string>;

// Applied after layout, so the rest of the file stays as computed.
struct Overrides {
    std::optional<std::string> signature = {};
    std::optional<uint32_t> cabinetSize = {};
    std::optional<uint32_t> filesOffset = {};
    std::optional<uint16_t> folderCount = {};
    std::optional<uint16_t> fileCount = {};
    std::optional<uint16_t> flags = {};
};

struct Cabinet {
    uint16_t setId = 0x1234;
    uint16_t index = 0;
    std::optional<SetName> previous = {};
    std::optional<SetName> next = {};
    std::optional<Reserve> reserve = {};
    std::vector<Folder> folders = {};
    std::vector<FileEntry> files = {};
    uint8_t versionMinor = 3;
    uint8_t versionMajor = 1;
    Overrides overrides = {};
};

Bytes Serialize(const Cabinet& cabinet);

std::vector<DataBlock> StoredBlocks(const Bytes& data);
std::vector<DataBlock> MszipBlocks(const Bytes& data, int level = 6);
DataBlock MszipBlockFromDeflate(const Bytes& deflateData, uint16_t uncompressedSize);
// Our compressor's blocks for one folder, and the typeCompress of such a folder.
std::vector<DataBlock> QuantumBlocks(const Bytes& data, int windowBits);
uint16_t QuantumType(int windowBits);
// By the method in typeCompress (and, for Quantum, its window bits).
std::vector<DataBlock> MakeBlocks(const Bytes& data, uint16_t typeCompress);

// One folder's uncompressed data and the entries of the files laid end to end in it.
struct FolderContent {
    Bytes data = {};
    std::vector<FileEntry> files = {};
};
FolderContent PackFiles(const std::vector<std::pair<std::string, Bytes>>& files);

Bytes SimpleCabinet(const std::vector<std::pair<std::string, Bytes>>& files, uint16_t typeCompress);

// Where one cabinet of a set ends: before block `block`, or, with a nonzero
// `splitAt`, inside it, its first `splitAt` bytes ending this cabinet.
struct Cut {
    size_t block = 0;
    uint16_t splitAt = 0;
};

struct SpanningFolder {
    uint16_t typeCompress = MethodNone;
    std::vector<DataBlock> blocks = {};
    // Offsets in the whole folder; each cabinet lists the files its part
    // touches, with `folder` set to 0 or to the continuation marks.
    std::vector<FileEntry> files = {};
    std::vector<Cut> cuts = {};
    uint16_t setId = 0x1234;
    // One per cabinet; empty means set1.cab, set2.cab and so on.
    std::vector<std::string> names = {};
};

std::vector<Cabinet> SpanningCabinets(const SpanningFolder& spanning);
std::vector<Bytes> SpanningSet(const SpanningFolder& spanning);

// Deflate streams by hand.
class BitWriter {
public:
    void put(uint32_t value, int bits);
    void putHuffman(uint32_t code, int length);
    void putBytes(const Bytes& bytes);
    void alignToByte();
    Bytes finish();

private:
    void putBit(uint32_t bit);

    Bytes bytes_;
    uint32_t pending_ = 0;
    int pendingBits_ = 0;
};

} // namespace cabtest
