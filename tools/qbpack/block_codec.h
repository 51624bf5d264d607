// Compression of a folder's data blocks for the cabinets qbpack writes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qbpack/file_util.h"

constexpr uint32_t CabBlockSize = 32768;
constexpr uint32_t MaxBlockData = CabBlockSize + 12; // what the decoder's MSZIP buffer holds
constexpr uint32_t MaxQuantumBlockData = CabBlockSize + 10240;

constexpr uint16_t TypeNone = 0;
constexpr uint16_t TypeMszip = 1;
constexpr uint16_t TypeQuantum = 2;

struct EncodedBlock {
    Bytes data;
    uint16_t uncompressedSize = 0; // 0 for the first piece of a split block
};

// --method none|mszip[:LEVEL]|quantum[:BITS]
struct MethodChoice {
    uint16_t type = TypeMszip;
    int level = 6;      // MSZIP: zlib level 1-9
    int windowBits = 21; // Quantum: 10-21
};

MethodChoice ParseMethod(const std::string& text);
std::string DescribeMethod(const MethodChoice& method);

class BlockCodec {
public:
    virtual ~BlockCodec() = default;
    virtual uint16_t TypeCompress() const = 0;
    // The most a block of 32768 bytes can take once encoded.
    virtual uint32_t MaxBlockBytes() const { return MaxBlockData; }
    // A codec in the same state, to try what encoding more would give.
    virtual std::unique_ptr<BlockCodec> Clone() const = 0;
    // A new folder: no history.
    virtual void StartFolder() = 0;
    // Encodes consecutive blocks of one folder: `size` bytes in blocks of
    // 32768 (the last may be shorter only when it ends the folder).
    // `history` holds the folder's bytes right before `data` (at most 32 KB).
    virtual std::vector<EncodedBlock> Encode(const uint8_t* data, size_t size, const uint8_t* history,
                                             size_t historySize) = 0;
};

std::unique_ptr<BlockCodec> MakeBlockCodec(const MethodChoice& method);
