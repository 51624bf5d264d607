// Quantum decoding: the arithmetic decoder, literals and matches, and the
// four operations the block reader drives.
//
// A block is decoded by a BlockDecoder that holds the coder registers, the
// bit reader and the cursors in locals, so that the compiler keeps them in
// registers across the byte stores of the output; the process-wide record
// takes them back when the block ends.
#include "cab/quantum.h"

#include <cstddef>
#include <cstring>

#include "cab/quantum_internal.h"

QuantumDecodingRecord QuantumDecoding;

namespace {

constexpr uint8_t StateTag[4] = {'Q', 'D', 'I', 'C'};
constexpr uint32_t CompressedOverhead = 10240;

bool HasTag(const QuantumState* state)
{
    return state && std::memcmp(state->tag, StateTag, sizeof StateTag) == 0;
}

using BitWord = size_t;
constexpr int WordBits = static_cast<int>(sizeof(BitWord) * 8);

// The coder's steps are inlined into the block loop, so that its registers
// and cursors stay in machine registers rather than in the object; a build
// for size leaves that to the compiler.
#if defined(__OPTIMIZE_SIZE__)
#define QB_INLINE inline
#else
#define QB_INLINE inline __attribute__((always_inline))
#endif

// Matches at least this long are copied with library calls.
constexpr uint32_t LongCopy = 32;

template <bool Spill>
class BlockDecoder {
public:
    BlockDecoder(const uint8_t* input, uint32_t count, uint8_t* output, uint32_t size)
        : in_(input), inEnd_(input + count), out_(output), outLeft_(size)
    {
    }

    // Decodes items until the block's output is complete or its input runs
    // out; answers whether the block succeeded.
    bool Run()
    {
        QuantumDecodingRecord& q = QuantumDecoding;
        position_ = q.position;
        windowCursor_ = q.windowCursor;

        value_ = ReadBits(16);
        low_ = 0;
        high_ = 0xFFFF;
        bool overrun = false;
        bool beforeStart = false;
        while (outLeft_ > 0 && !Exhausted()) {
            const uint32_t selector = DecodeSymbol(q.models.selector);
            if (selector < QuantumSelectMatch3) {
                const uint32_t t = DecodeSymbol(q.models.literal[selector]);
                WriteLiteral(static_cast<uint8_t>(t + QuantumLiteralEntries * selector));
                continue;
            }
            uint32_t length;
            uint32_t slot;
            if (selector == QuantumSelectMatch3) {
                length = 3;
                slot = DecodeSymbol(q.models.shortPosition);
            } else if (selector == QuantumSelectMatch4) {
                length = 4;
                slot = DecodeSymbol(q.models.middlePosition);
            } else {
                const uint32_t j = DecodeSymbol(q.models.length);
                length = q.bases.length[j] + ReadBits(QuantumLengthExtraBits[j]) + QuantumLongMatchMinLength;
                slot = DecodeSymbol(q.models.longPosition);
            }
            const uint32_t distance = q.bases.position[slot] + ReadBits(QuantumPositionExtraBits[slot]) + 1;
            if (length > outLeft_) {
                overrun = true;
                outLeft_ = 0;
                break;
            }
            // Bytes before the folder's start were never decoded: whatever
            // the window holds there belongs to no one.
            if (distance > position_) {
                beforeStart = true;
                break;
            }
            CopyMatch(length, distance);
        }

        q.position = position_;
        q.windowCursor = windowCursor_;
        q.low = low_;
        q.high = high_;
        q.value = value_;
        q.in = in_;
        q.inEnd = inEnd_;
        q.out = out_;
        q.outLeft = static_cast<uint16_t>(outLeft_);
        q.inputExhausted = Exhausted();
        q.overrun = overrun;
        q.beforeStart = beforeStart;
        return !q.inputExhausted && !q.overrun && !q.beforeStart && !q.spillFailed;
    }

private:
    QB_INLINE void Refill()
    {
        while (bitCount_ <= WordBits - 8) {
            BitWord byte = 0;
            if (in_ < inEnd_)
                byte = *in_++;
            else
                padBits_ += 8;
            buffer_ |= byte << (WordBits - 8 - bitCount_);
            bitCount_ += 8;
        }
    }

    // Bits past the input's end read as 0; the block has failed once one of
    // them has been taken.
    QB_INLINE bool Exhausted() const { return padBits_ > bitCount_; }

    QB_INLINE uint32_t ReadBits(int n)
    {
        if (n == 0)
            return 0;
        if (bitCount_ < n)
            Refill();
        const auto bits = static_cast<uint32_t>(buffer_ >> (WordBits - n));
        buffer_ <<= n;
        bitCount_ -= n;
        return bits;
    }

    QB_INLINE uint32_t DecodeSymbol(QuantumModel& m)
    {
        const uint32_t range = high_ - low_ + 1;
        const uint32_t total = m.cumFreq[0];
        int i = 0;
        if (value_ >= low_ && value_ <= high_) {
            // The target is y / range, below the total here; comparing each
            // slot's frequency times the range with y spares the division.
            const uint32_t y = (value_ - low_ + 1) * total - 1;
            while (m.cumFreq[i + 1] * range > y)
                ++i;
        } else {
            // Only a damaged block puts VALUE outside the interval.
            const uint32_t target = (((value_ - low_ + 1) * total - 1) / range) & 0xFFFF;
            while (m.cumFreq[i + 1] > target)
                ++i;
        }
        const uint32_t symbol = m.symbol[i];

        const uint32_t low = low_;
        high_ = (low + QuantumDivide(m.cumFreq[i] * range, total) - 1) & 0xFFFF;
        low_ = (low + QuantumDivide(m.cumFreq[i + 1] * range, total)) & 0xFFFF;
        Renormalise();
        UpdateQuantumModel(m, i);
        return symbol;
    }

    // Shifts out the leading bits LOW and HIGH agree on, all at once, then
    // one bit at a time while they straddle the middle closely (LOW 01...,
    // HIGH 10...); such a shift cannot make the leading bits agree again.
    QB_INLINE void Renormalise()
    {
        const uint32_t differ = (low_ ^ high_) & 0xFFFF;
        const int same = differ == 0 ? 16 : __builtin_clz(differ) - (32 - 16);
        if (same > 0) {
            low_ = (low_ << same) & 0xFFFF;
            high_ = ((high_ << same) | ((1u << same) - 1)) & 0xFFFF;
            value_ = ((value_ << same) | ReadBits(same)) & 0xFFFF;
        }
        while (low_ & ~high_ & 0x4000) {
            low_ = (low_ & 0x3FFF) << 1;
            high_ = (((high_ | 0x4000) << 1) | 1) & 0xFFFF;
            value_ = (((value_ ^ 0x4000) << 1) | ReadBits(1)) & 0xFFFF;
        }
    }

    void WriteLiteral(uint8_t byte)
    {
        if constexpr (Spill) {
            QuantumDecoding.position = position_;
            QuantumDecoding.out = out_;
            QuantumDecoding.outLeft = static_cast<uint16_t>(outLeft_);
            SpillWriteLiteral(byte);
            TakeBackSpillCursors();
        } else {
            --outLeft_;
            ++position_;
            *out_++ = byte;
            *windowCursor_++ = byte;
            if (windowCursor_ == QuantumDecoding.windowEnd)
                windowCursor_ = QuantumDecoding.window;
        }
    }

    void CopyMatch(uint32_t length, uint32_t distance)
    {
        if constexpr (Spill) {
            QuantumDecoding.position = position_;
            QuantumDecoding.out = out_;
            QuantumDecoding.outLeft = static_cast<uint16_t>(outLeft_);
            SpillCopyMatch(length, distance);
            TakeBackSpillCursors();
        } else {
            const QuantumDecodingRecord& q = QuantumDecoding;
            outLeft_ -= length;
            uint8_t* source = q.window + ((position_ - distance) & q.windowMask);
            position_ += length;
            uint8_t* cursor = windowCursor_;
            uint8_t* out = out_;
            const uint8_t* end = q.windowEnd;
            if (source + length <= end && cursor + length <= end) {
                // Neither end wraps. Most matches are a few bytes, which a
                // loop copies faster than a call; a long one that does not
                // overlap the bytes it makes is a move.
                if (length >= LongCopy && (cursor <= source || cursor >= source + length)) {
                    std::memmove(cursor, source, length);
                    std::memcpy(out, cursor, length);
                } else {
                    for (uint32_t k = 0; k < length; ++k)
                        out[k] = cursor[k] = source[k];
                }
                cursor += length;
                if (cursor == end)
                    cursor = q.window;
                out += length;
            } else {
                for (uint32_t k = 0; k < length; ++k) {
                    const uint8_t byte = *source++;
                    if (source == end)
                        source = q.window;
                    *out++ = byte;
                    *cursor++ = byte;
                    if (cursor == end)
                        cursor = q.window;
                }
            }
            windowCursor_ = cursor;
            out_ = out;
        }
    }

    void TakeBackSpillCursors()
    {
        position_ = QuantumDecoding.position;
        out_ = QuantumDecoding.out;
        outLeft_ = QuantumDecoding.outLeft;
    }

    const uint8_t* in_;
    const uint8_t* inEnd_;
    BitWord buffer_ = 0;
    int bitCount_ = 0;
    int padBits_ = 0;

    uint32_t low_ = 0;
    uint32_t high_ = 0;
    uint32_t value_ = 0;

    uint8_t* out_;
    uint32_t outLeft_;
    uint32_t position_ = 0;
    uint8_t* windowCursor_ = nullptr;
};

void InitDecodingModels()
{
    ComputeQuantumBases(QuantumDecoding.bases);
    InitQuantumModels(QuantumDecoding.models, QuantumDecoding.windowBits);
}

bool SetUpDecoding(int windowBits)
{
    QuantumDecodingRecord& q = QuantumDecoding;
    const QuantumState* s = q.current;
    q.position = 0;
    q.spillFailed = false;
    q.windowBits = windowBits;
    q.windowSize = 1u << windowBits;
    q.windowMask = q.windowSize - 1;
    q.window = static_cast<uint8_t*>(s->allocFn(q.windowSize));
    if (q.window) {
        q.spillMode = false;
        q.windowCursor = q.window;
        q.windowEnd = q.window + q.windowSize;
    } else {
        q.windowCursor = nullptr;
        q.windowEnd = nullptr;
        if (!SpillSetUp())
            return false;
        q.spillMode = true;
    }
    InitDecodingModels();
    return true;
}

}

int QuantumCreate(uint32_t* outputSize, int windowBits, int cpuType, CabAllocFn allocFn, CabFreeFn freeFn,
                  uint32_t* compressedSize, QuantumState** state, CabOpenFn openFn, CabReadFn readFn,
                  CabWriteFn writeFn, CabCloseFn closeFn, CabSeekFn seekFn)
{
    if (windowBits < QuantumMinWindowBits || windowBits > QuantumMaxWindowBits)
        return MethodBadParameter;
    if (*outputSize == 0 || *outputSize > MethodMaxOutput)
        *outputSize = MethodMaxOutput;
    *compressedSize = *outputSize + CompressedOverhead;
    if (!state)
        return MethodOk;

    auto* s = static_cast<QuantumState*>(allocFn(sizeof(QuantumState)));
    if (!s)
        return MethodOutOfMemory;
    std::memcpy(s->tag, StateTag, sizeof StateTag);
    s->allocFn = allocFn;
    s->freeFn = freeFn;
    s->openFn = openFn;
    s->readFn = readFn;
    s->writeFn = writeFn;
    s->closeFn = closeFn;
    s->seekFn = seekFn;
    s->maxOutput = MethodMaxOutput;
    s->cpuType = cpuType;
    QuantumDecoding.current = s;
    if (!SetUpDecoding(windowBits)) {
        s->tag[0] = 0;
        freeFn(s);
        QuantumDecoding.current = nullptr;
        return MethodOutOfMemory;
    }
    *state = s;
    return MethodOk;
}

int QuantumDecompress(QuantumState* state, const uint8_t* input, uint32_t count, uint8_t* output, uint32_t* size)
{
    if (!HasTag(state))
        return MethodBadState;
    if (*size > state->maxOutput)
        return MethodTooLarge;
    QuantumDecoding.current = state;
    const bool ok = QuantumDecoding.spillMode ? BlockDecoder<true>(input, count, output, *size).Run()
                                              : BlockDecoder<false>(input, count, output, *size).Run();
    return ok ? MethodOk : MethodBadData;
}

int QuantumReset(QuantumState* state)
{
    if (!HasTag(state))
        return MethodBadState;
    QuantumDecodingRecord& q = QuantumDecoding;
    q.current = state;
    q.position = 0;
    q.windowCursor = q.window;
    q.spillFailed = false;
    if (q.spillMode)
        SpillResetCache();
    InitDecodingModels();
    return MethodOk;
}

int QuantumDestroy(QuantumState* state)
{
    if (!HasTag(state))
        return MethodBadState;
    QuantumDecodingRecord& q = QuantumDecoding;
    q.current = state;
    if (q.spillMode)
        SpillRelease();
    else
        state->freeFn(q.window);
    q.window = nullptr;
    q.windowCursor = nullptr;
    q.windowEnd = nullptr;
    CabFreeFn freeFn = state->freeFn;
    state->tag[0] = 0;
    freeFn(state);
    q.current = nullptr;
    return MethodOk;
}
