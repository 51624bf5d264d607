/*
 * Encodes each literal or match as a selector symbol followed by slot symbols from adaptive
 * models, plus raw extra bits. EncodeSymbol narrows a 16-bit low/high interval, adds settled bits
 * to codeBits_ and records runs of shifts in events_, where RawBits also records raw values in
 * decoding order. FinishBlock flushes the coder and merges both streams into bytes, then resets
 * only the coder, so the models carry on across a folder's blocks until StartFolder. The cost
 * methods read tables that RefreshCosts builds from the models, so the costs lag behind the models
 * until the next refresh.
 */
#include "qbpack/quantum_encoder.h"

#include <cmath>

namespace {

constexpr uint32_t RawEventFlag = 1;
constexpr int RawCountShift = 1;
constexpr uint32_t RawCountMask = 0x1F;
constexpr int RawValueShift = 6;
constexpr int ValueBits = 16;

// Sixteenths of a bit for log2(n), n up to a model's largest total.
uint32_t Log2Cost(uint32_t n)
{
    // The table covers every total a model can reach: the rescale threshold plus one step. For
    // example, entry 8 is log2(8) × 16 = 48.
    static const std::vector<uint32_t> table = [] {
        std::vector<uint32_t> t(QuantumRescaleAbove + QuantumFrequencyStep + 1, 0);
        for (size_t i = 1; i < t.size(); ++i)
            t[i] = static_cast<uint32_t>(std::lround(std::log2(static_cast<double>(i)) * QuantumCostScale));
        return t;
    }();
    return table[n];
}

// What coding each symbol of `m` would take now.
void SymbolCosts(const QuantumModel& m, uint32_t* costs)
{
    // A symbol costs log2(total) − log2(its frequency), which is −log2 p. For a total of 64 and a
    // frequency of 8, that is 96 − 48 = 48, or 3 bits. Costs are stored by symbol value, not by
    // entry.
    const uint32_t total = Log2Cost(m.cumFreq[0]);
    for (int i = 0; i < m.entries; ++i)
        costs[m.symbol[i]] = total - Log2Cost(m.cumFreq[i] - m.cumFreq[i + 1]);
}

void SymbolCosts(const QuantumModel& m, std::vector<uint32_t>& costs)
{
    costs.assign(static_cast<size_t>(m.entries), 0);
    SymbolCosts(m, costs.data());
}

uint32_t Limit(uint32_t window, uint32_t kindLimit)
{
    return window < kindLimit ? window : kindLimit;
}

}

// Distances 1 to 4 take slots 0 to 3. Beyond that, the slot is twice the index of the top bit of
// distance−1, plus the bit below it. For distance 13: v = 12 = 1100b, k = 3, the next bit is 1, so
// the slot is 7.
int QuantumPositionSlot(uint32_t distance)
{
    const uint32_t v = distance - 1;
    if (v < 4)
        return static_cast<int>(v);
    const int k = 31 - __builtin_clz(v);
    return 2 * k + static_cast<int>((v >> (k - 1)) & 1);
}

QuantumEncoder::QuantumEncoder(int windowBits) : windowBits_(windowBits)
{
    const uint32_t window = 1u << windowBits;
    ComputeQuantumBases(bases_);
    // The largest distance of each kind is the end of its last slot.
    auto reach = [this](int slots) { return bases_.position[slots - 1] + (1u << QuantumPositionExtraBits[slots - 1]); };
    shortLimit_ = reach(QuantumSlotsBelow(Limit(window, QuantumShortPositionLimit)));
    middleLimit_ = reach(QuantumSlotsBelow(Limit(window, QuantumMiddlePositionLimit)));
    longLimit_ = reach(QuantumSlotsBelow(window));
    // The index is length − QuantumLongMatchMinLength. Values from 256 upward are not stored,
    // because the table has 256 entries.
    for (int slot = 0; slot < QuantumLengthEntries; ++slot) {
        const uint32_t end = bases_.length[slot] + (1u << QuantumLengthExtraBits[slot]);
        for (uint32_t v = bases_.length[slot]; v < end && v < 256; ++v)
            lengthSlot_[v] = static_cast<uint8_t>(slot);
    }
    codeBits_.reserve(1u << 20);
    events_.reserve(1u << 18);
    // Builds the models and the cost tables, so costs can be asked for before the first item.
    StartFolder();
}

void QuantumEncoder::StartFolder()
{
    InitQuantumModels(models_, windowBits_);
    RefreshCosts();
}

// Deferred underflow shifts resolve to the opposite of the next settled bit. With two pending and
// bit 1, the output is 1, 0, 0.
void QuantumEncoder::CodeBit(uint32_t bit)
{
    codeBits_.push_back(static_cast<uint8_t>(bit));
    for (; pending_ > 0; --pending_)
        codeBits_.push_back(static_cast<uint8_t>(bit ^ 1));
}

void QuantumEncoder::EncodeSymbol(QuantumModel& m, uint32_t symbol)
{
    int i = 0;
    // The symbol must be among the model's entries.
    while (m.symbol[i] != symbol)
        ++i;
    const uint32_t range = high_ - low_ + 1;
    const uint32_t total = m.cumFreq[0];
    const uint32_t low = low_;
    // cumFreq falls with the entry index, so entry i spans cumFreq[i+1] to cumFreq[i], scaled to
    // the current range.
    high_ = (low + QuantumDivide(m.cumFreq[i] * range, total) - 1) & 0xFFFF;
    low_ = (low + QuantumDivide(m.cumFreq[i + 1] * range, total)) & 0xFFFF;

    // The decoder's renormalisation, step for step: each shift here is a
    // bit it reads.
    uint32_t shifts = 0;
    for (;;) {
        if (((low_ ^ high_) & 0x8000) == 0) {
            CodeBit(low_ >> 15);
        } else if ((low_ & 0x4000) && !(high_ & 0x4000)) {
            ++pending_;
            low_ &= 0x3FFF;
            high_ |= 0x4000;
        } else {
            break;
        }
        low_ = (low_ << 1) & 0xFFFF;
        high_ = ((high_ << 1) | 1) & 0xFFFF;
        ++shifts;
    }
    if (shifts) {
        // Consecutive shifts merge into one event unless raw bits came between them. This keeps
        // the interleaving the decoder reads.
        if (!events_.empty() && !(events_.back() & RawEventFlag))
            events_.back() += shifts << 1;
        else
            events_.push_back(shifts << 1);
    }
    // The model is updated only after coding, matching a decoder that updates after decoding.
    UpdateQuantumModel(m, i);
}

void QuantumEncoder::RawBits(uint32_t value, int count)
{
    if (count > 0)
        events_.push_back(value << RawValueShift | static_cast<uint32_t>(count) << RawCountShift | RawEventFlag);
}

void QuantumEncoder::Literal(uint8_t byte)
{
    const uint32_t model = byte / QuantumLiteralEntries;
    EncodeSymbol(models_.selector, model);
    EncodeSymbol(models_.literal[model], byte % QuantumLiteralEntries);
}

void QuantumEncoder::Match(uint32_t length, uint32_t distance)
{
    const int slot = QuantumPositionSlot(distance);
    // The offset of distance−1 within its slot, sent as raw bits after the position symbol.
    const uint32_t extra = distance - 1 - bases_.position[slot];
    if (length == 3) {
        EncodeSymbol(models_.selector, QuantumSelectMatch3);
        EncodeSymbol(models_.shortPosition, static_cast<uint32_t>(slot));
    } else if (length == 4) {
        EncodeSymbol(models_.selector, QuantumSelectMatch4);
        EncodeSymbol(models_.middlePosition, static_cast<uint32_t>(slot));
    } else {
        // Long matches send the length slot and its extra bits before the position slot.
        const uint32_t v = length - QuantumLongMatchMinLength;
        const int lengthSlot = lengthSlot_[v];
        EncodeSymbol(models_.selector, QuantumSelectLongMatch);
        EncodeSymbol(models_.length, static_cast<uint32_t>(lengthSlot));
        RawBits(v - bases_.length[lengthSlot], QuantumLengthExtraBits[lengthSlot]);
        EncodeSymbol(models_.longPosition, static_cast<uint32_t>(slot));
    }
    RawBits(extra, QuantumPositionExtraBits[slot]);
}

std::vector<uint8_t> QuantumEncoder::FinishBlock()
{
    // The decoder reads 16 bits beyond the last shift; LOW lies inside the
    // final interval, so those bits are LOW's, the pending ones after its
    // first.
    CodeBit(low_ >> 15);
    // After the first bit and any pending bits, the remaining 15 bits of low. This guarantees 16
    // code bits beyond the shifts.
    for (int b = ValueBits - 2; b >= 0; --b)
        codeBits_.push_back(static_cast<uint8_t>((low_ >> b) & 1));

    std::vector<uint8_t> out;
    out.reserve((codeBits_.size() + events_.size() * 8) / 8 + 1);
    uint32_t accumulator = 0;
    int filled = 0;
    auto put = [&](uint32_t bit) {
        accumulator = accumulator << 1 | bit;
        if (++filled == 8) {
            out.push_back(static_cast<uint8_t>(accumulator));
            accumulator = 0;
            filled = 0;
        }
    };
    size_t next = 0;
    // The first 16 code bits fill VALUE. Each later shift takes the next one, so the count of code
    // bits equals the shifts plus 16.
    for (; next < ValueBits; ++next)
        put(codeBits_[next]);
    for (const uint32_t e : events_) {
        if (e & RawEventFlag) {
            const int count = static_cast<int>((e >> RawCountShift) & RawCountMask);
            const uint32_t value = e >> RawValueShift;
            for (int b = count - 1; b >= 0; --b)
                put((value >> b) & 1);
        } else {
            for (uint32_t n = e >> 1; n > 0; --n)
                put(codeBits_[next++]);
        }
    }
    // The exact bit length before padding. The last byte is zero-filled on the right.
    finishedBits_ = out.size() * 8 + static_cast<uint64_t>(filled);
    if (filled)
        out.push_back(static_cast<uint8_t>(accumulator << (8 - filled)));

    // Only the coder is reset; the models and their costs carry into the next block.
    low_ = 0;
    high_ = 0xFFFF;
    pending_ = 0;
    codeBits_.clear();
    events_.clear();
    return out;
}

void QuantumEncoder::RefreshCosts()
{
    SymbolCosts(models_.selector, selectorCost_);
    uint32_t literal[QuantumLiteralEntries];
    for (uint32_t k = 0; k < QuantumLiteralModels; ++k) {
        SymbolCosts(models_.literal[k], literal);
        for (uint32_t t = 0; t < QuantumLiteralEntries; ++t)
            literalCost_[k * QuantumLiteralEntries + t] = selectorCost_[k] + literal[t];
    }
    SymbolCosts(models_.shortPosition, shortCost_);
    SymbolCosts(models_.middlePosition, middleCost_);
    SymbolCosts(models_.longPosition, longCost_);
    SymbolCosts(models_.length, lengthCost_);
}

uint32_t QuantumEncoder::MatchCost(uint32_t length, uint32_t distance) const
{
    const int slot = QuantumPositionSlot(distance);
    // Raw extra bits cost exactly their count.
    const uint32_t extra = QuantumPositionExtraBits[slot] * QuantumCostScale;
    if (length == 3)
        return selectorCost_[QuantumSelectMatch3] + shortCost_[static_cast<size_t>(slot)] + extra;
    if (length == 4)
        return selectorCost_[QuantumSelectMatch4] + middleCost_[static_cast<size_t>(slot)] + extra;
    // LongLengthCost already includes the selector's cost.
    return LongLengthCost(length) + longCost_[static_cast<size_t>(slot)] + extra;
}

uint32_t QuantumEncoder::LongLengthCost(uint32_t length) const
{
    const int lengthSlot = lengthSlot_[length - QuantumLongMatchMinLength];
    return selectorCost_[QuantumSelectLongMatch] + lengthCost_[static_cast<size_t>(lengthSlot)] +
           QuantumLengthExtraBits[lengthSlot] * QuantumCostScale;
}

uint32_t QuantumEncoder::LongDistanceCost(uint32_t distance) const
{
    const int slot = QuantumPositionSlot(distance);
    return longCost_[static_cast<size_t>(slot)] + QuantumPositionExtraBits[slot] * QuantumCostScale;
}
