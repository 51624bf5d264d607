// Quantum's adaptive models and slot tables, shared by the decoder and the
// packager's compressor: both sides must update and rescale the models in
// exactly the same way, or the arithmetic code falls apart.
#pragma once

#include <cstdint>

constexpr int QuantumMinWindowBits = 10;
constexpr int QuantumMaxWindowBits = 21;

constexpr int QuantumSelectorEntries = 7;
constexpr int QuantumLiteralEntries = 64;
constexpr int QuantumLiteralModels = 4;
constexpr int QuantumLengthEntries = 27;
constexpr int QuantumPositionSlots = 42;
constexpr int QuantumMaxEntries = 64;

// Selector symbols: 0 to 3 pick a literal model, then the three match kinds.
constexpr uint32_t QuantumSelectMatch3 = 4;
constexpr uint32_t QuantumSelectMatch4 = 5;
constexpr uint32_t QuantumSelectLongMatch = 6;
constexpr uint32_t QuantumLongMatchMinLength = 5;

// The short and middle position models cover distances below these.
constexpr uint32_t QuantumShortPositionLimit = 4096;
constexpr uint32_t QuantumMiddlePositionLimit = 262144;

constexpr uint32_t QuantumFrequencyStep = 8;
constexpr uint32_t QuantumRescaleAbove = 3800;
constexpr int QuantumFirstSortCountdown = 4;
constexpr int QuantumSortInterval = 50;

constexpr uint8_t QuantumLengthExtraBits[QuantumLengthEntries] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                                                                  3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t QuantumPositionExtraBits[QuantumPositionSlots] = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9,
    9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18, 19, 19};

// A model's total is at most this when a symbol is coded: above it, the
// update that got there has already rescaled.
constexpr uint32_t QuantumMaxTotal = QuantumRescaleAbove;

// x / total for the x of narrowing, below 2^32. A division is slow and the
// coder makes two per symbol, so where a 64-by-64-bit multiplication gives
// the high half cheaply, it multiplies by ceil(2^64 / total) instead: for
// 32-bit x and totals below 2^32, the high half of x times that is exactly
// the quotient.
#if defined(__SIZEOF_INT128__)
struct QuantumReciprocals {
    uint64_t value[QuantumMaxTotal + 1];
};

constexpr QuantumReciprocals MakeQuantumReciprocals()
{
    QuantumReciprocals r{};
    for (uint32_t t = 2; t <= QuantumMaxTotal; ++t)
        r.value[t] = UINT64_MAX / t + 1;
    return r;
}

inline constexpr QuantumReciprocals QuantumReciprocalTable = MakeQuantumReciprocals();

inline uint32_t QuantumDivide(uint32_t x, uint32_t total)
{
    return static_cast<uint32_t>((static_cast<unsigned __int128>(x) * QuantumReciprocalTable.value[total]) >> 64);
}
#else
inline uint32_t QuantumDivide(uint32_t x, uint32_t total)
{
    return x / total;
}
#endif

// Each slot's base is the sum of 2^extra over the slots before it.
struct QuantumBases {
    uint32_t length[QuantumLengthEntries];
    uint32_t position[QuantumPositionSlots];
};

inline void ComputeQuantumBases(QuantumBases& bases)
{
    uint32_t next = 0;
    for (int i = 0; i < QuantumLengthEntries; ++i) {
        bases.length[i] = next;
        next += 1u << QuantumLengthExtraBits[i];
    }
    next = 0;
    for (int i = 0; i < QuantumPositionSlots; ++i) {
        bases.position[i] = next;
        next += 1u << QuantumPositionExtraBits[i];
    }
}

// The number of position slots whose base lies below `limit`.
inline int QuantumSlotsBelow(uint32_t limit)
{
    QuantumBases bases;
    ComputeQuantumBases(bases);
    int n = 0;
    while (n < QuantumPositionSlots && bases.position[n] < limit)
        ++n;
    return n;
}

// A model of n entries: slot 0 holds the total, slots stand in decreasing
// cumulative order, and slot n is a sentinel whose frequency stays 0.
struct QuantumModel {
    int entries;
    int shiftsLeft;
    uint32_t cumFreq[QuantumMaxEntries + 1];
    uint32_t symbol[QuantumMaxEntries + 1];
};

inline void InitQuantumModel(QuantumModel& m, int entries)
{
    m.entries = entries;
    m.shiftsLeft = QuantumFirstSortCountdown;
    for (int i = 0; i <= entries; ++i) {
        m.cumFreq[i] = static_cast<uint32_t>(entries - i);
        m.symbol[i] = static_cast<uint32_t>(i);
    }
}

inline void RescaleQuantumModel(QuantumModel& m)
{
    const int n = m.entries;
    if (--m.shiftsLeft != 0) {
        for (int i = n - 1; i >= 0; --i) {
            m.cumFreq[i] >>= 1;
            if (m.cumFreq[i] <= m.cumFreq[i + 1])
                m.cumFreq[i] = m.cumFreq[i + 1] + 1;
        }
        return;
    }
    m.shiftsLeft = QuantumSortInterval;
    for (int i = 0; i < n; ++i)
        m.cumFreq[i] = (m.cumFreq[i] - m.cumFreq[i + 1] + 1) >> 1;
    // The exchange sort, not a stable one: the order it leaves equal
    // frequencies in is part of the format.
    for (int i = 0; i < n - 1; ++i) {
        for (int j = i + 1; j < n; ++j) {
            if (m.cumFreq[i] < m.cumFreq[j]) {
                const uint32_t f = m.cumFreq[i];
                m.cumFreq[i] = m.cumFreq[j];
                m.cumFreq[j] = f;
                const uint32_t s = m.symbol[i];
                m.symbol[i] = m.symbol[j];
                m.symbol[j] = s;
            }
        }
    }
    for (int i = n - 1; i >= 0; --i)
        m.cumFreq[i] += m.cumFreq[i + 1];
}

// After slot i was coded.
inline void UpdateQuantumModel(QuantumModel& m, int slot)
{
    for (int i = 0; i <= slot; ++i)
        m.cumFreq[i] += QuantumFrequencyStep;
    if (m.cumFreq[0] > QuantumRescaleAbove)
        RescaleQuantumModel(m);
}

// The models of one folder, for both directions.
struct QuantumModels {
    QuantumModel selector;
    QuantumModel literal[QuantumLiteralModels];
    QuantumModel shortPosition;  // matches of length 3
    QuantumModel middlePosition; // matches of length 4
    QuantumModel longPosition;   // longer matches
    QuantumModel length;
};

inline void InitQuantumModels(QuantumModels& models, int windowBits)
{
    const uint32_t window = 1u << windowBits;
    InitQuantumModel(models.selector, QuantumSelectorEntries);
    for (QuantumModel& m : models.literal)
        InitQuantumModel(m, QuantumLiteralEntries);
    InitQuantumModel(models.shortPosition,
                     QuantumSlotsBelow(window < QuantumShortPositionLimit ? window : QuantumShortPositionLimit));
    InitQuantumModel(models.middlePosition,
                     QuantumSlotsBelow(window < QuantumMiddlePositionLimit ? window : QuantumMiddlePositionLimit));
    InitQuantumModel(models.longPosition, QuantumSlotsBelow(window));
    InitQuantumModel(models.length, QuantumLengthEntries);
}
