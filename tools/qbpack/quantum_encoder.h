// The coding side of the Quantum compressor: the adaptive models, the
// arithmetic encoder and the framing of data blocks. It writes whatever
// items it is given; choosing them is the compressor's job.
//
// The decoder reads one bit stream per block: 16 bits that fill its VALUE
// register, then, in the order it decodes, one bit for every shift of its
// registers and the raw extra bits of lengths and positions. A coder bit
// that the decoder shifts in is only known once later symbols have been
// coded, so the encoder notes the order of shifts and raw bits as it goes
// and lays the stream out when the block ends.
#pragma once

#include <cstdint>
#include <vector>

#include "cab/quantum_model.h"

// Costs are in sixteenths of a bit.
constexpr uint32_t QuantumCostScale = 16;

class QuantumEncoder {
public:
    explicit QuantumEncoder(int windowBits);

    int windowBits() const { return windowBits_; }
    // The longest distance each match kind can code.
    uint32_t shortDistanceLimit() const { return shortLimit_; }
    uint32_t middleDistanceLimit() const { return middleLimit_; }
    uint32_t longDistanceLimit() const { return longLimit_; }

    // A new folder: the models start afresh. Call between blocks only.
    void StartFolder();

    void Literal(uint8_t byte);
    // Length 3 (distance up to shortDistanceLimit), 4 (up to
    // middleDistanceLimit) or 5 to 259 (up to longDistanceLimit).
    void Match(uint32_t length, uint32_t distance);

    // The block's bytes; the next item starts a new block with a fresh coder.
    std::vector<uint8_t> FinishBlock();
    // How many bits of the last finished block the decoder reads; the rest
    // of its last byte is padding.
    uint64_t finishedBits() const { return finishedBits_; }

    // Estimates from the models as they stood at the last RefreshCosts.
    void RefreshCosts();
    uint32_t LiteralCost(uint8_t byte) const { return literalCost_[byte]; }
    uint32_t MatchCost(uint32_t length, uint32_t distance) const;
    // A long match's cost in two parts, the length's and the distance's.
    uint32_t LongLengthCost(uint32_t length) const;
    uint32_t LongDistanceCost(uint32_t distance) const;

private:
    void EncodeSymbol(QuantumModel& m, uint32_t symbol);
    void RawBits(uint32_t value, int count);
    void CodeBit(uint32_t bit);

    int windowBits_;
    uint32_t shortLimit_;
    uint32_t middleLimit_;
    uint32_t longLimit_;
    QuantumModels models_;
    QuantumBases bases_;
    uint8_t lengthSlot_[256];

    // The coder of the block in progress.
    uint32_t low_ = 0;
    uint32_t high_ = 0xFFFF;
    uint32_t pending_ = 0; // shifts whose bit is the opposite of the next one known
    uint64_t finishedBits_ = 0;
    std::vector<uint8_t> codeBits_;
    // In decoding order: a run of n shifts is n << 1, raw bits are
    // value << 6 | count << 1 | 1 (count up to 19, value below 2^19).
    std::vector<uint32_t> events_;

    uint32_t literalCost_[256];
    uint32_t selectorCost_[QuantumSelectorEntries];
    std::vector<uint32_t> shortCost_, middleCost_, longCost_, lengthCost_;
};

// The position slot of a distance and the length slot of a long match.
int QuantumPositionSlot(uint32_t distance);
