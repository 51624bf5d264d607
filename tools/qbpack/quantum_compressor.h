// The Quantum compressor. Tables of the nearest three- and four-byte
// strings and a binary tree of the window's longer strings give, at every
// position, near matches of each length they reach; the
// items of a stretch of the block are then chosen by the least total cost
// that the adaptive models give them, and handed to the encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qbpack/quantum_encoder.h"

constexpr int QuantumMinLevel = 1;
constexpr int QuantumMaxLevel = 7;
constexpr int QuantumDefaultLevel = 5;

// A folder's typeCompress: method 2, the level in bits 4 to 7 and the window
// bits in bits 8 to 12.
uint16_t QuantumTypeCompress(int windowBits, int level);

class QuantumCompressor {
public:
    QuantumCompressor(int windowBits, int level = QuantumDefaultLevel);

    int windowBits() const { return encoder_.windowBits(); }
    int level() const { return level_; }

    // A new folder: no history, models afresh.
    void StartFolder();

    // Compresses the folder's next `size` bytes into one block per 32768
    // bytes; only the folder's last block may be shorter.
    std::vector<std::vector<uint8_t>> Compress(const uint8_t* data, size_t size);

private:
    struct Match {
        uint32_t length;
        uint32_t distance;
    };

    std::vector<uint8_t> CompressBlock(uint32_t start, uint32_t size);
    void ParseStretch(uint32_t start, uint32_t end, uint32_t blockEnd);
    void FindMatches(uint32_t position, uint32_t blockEnd);
    const uint8_t* At(uint32_t position) const { return buffer_.data() + (position - bufferStart_); }

    QuantumEncoder encoder_;
    int level_;
    uint32_t depth_; // tree nodes visited per position at the most
    uint32_t window_;
    uint32_t maxDistance_;

    // The folder's bytes from bufferStart_: at least a window of history
    // before the block in hand.
    std::vector<uint8_t> buffer_;
    uint32_t bufferStart_ = 0;
    uint32_t folderSize_ = 0;

    // Entries are positions + 1, 0 for none. The heads hold the newest
    // string of each hash, roots_ the newest of each tree; tree_ holds two
    // children per window position, indexed by the position modulo the
    // window.
    std::vector<uint32_t> head3_;
    std::vector<uint32_t> head4_;
    std::vector<uint32_t> roots_;
    std::vector<uint32_t> tree_;

    // The matches of each position of the stretch being parsed, by
    // increasing length and distance.
    std::vector<Match> matches_;
    std::vector<uint32_t> firstMatch_;

    // Cheapest way found to each position of the stretch.
    std::vector<uint32_t> price_;
    std::vector<Match> step_; // the item that ends there; length 1 is a literal
    std::vector<Match> path_;
};
