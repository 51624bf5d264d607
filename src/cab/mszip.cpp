// MSZIP: an inflater (RFC 1951) whose history is the decoder's 32 KB output
// buffer. Every block is decoded into the start of that buffer, and every
// block of a folder but the last fills it, so the bytes at and behind the
// write position are the previous block's output: a back reference that
// reaches before the current block's start reads them there.
//
// Decoding tables are two-level lookup tables in fixed space inside the
// state. A fast loop runs while at least a whole match fits in the output
// and a word of input remains; the careful loop finishes the block byte by
// byte and supplies zero bits past the end of the input.
#include "cab/mszip.h"

#include <cstddef>
#include <cstring>

namespace {

constexpr uint8_t StateTag[4] = {'M', 'D', 'I', 'C'};
constexpr uint32_t BlockOverhead = 12; // "CK" and deflate's framing beyond the output size
constexpr uint8_t Signature[2] = {'C', 'K'};

constexpr int MaxCodeLength = 15;
constexpr int LitlenSymbols = 288;
constexpr int DistSymbols = 32;
constexpr int PrecodeSymbols = 19;
constexpr int MaxLitlenCodes = 286;
constexpr int MaxDistCodes = 30;

constexpr int LitlenRootBits = 11;
constexpr int DistRootBits = 8;
constexpr int PrecodeRootBits = 7;

// Table space. A complete code whose longest code under a root entry is
// r + k bits holds at least k + 1 codes under that entry, and its sub-table
// has 2^k entries. So n codes of at most 15 bits need at most
// 2^root + (n / (16 - root)) * 2^(15 - root) entries, plus one smaller
// sub-table for the codes left over: 2960 for 286 literal/length codes
// (root 11) and 672 for 30 distance codes (root 8). No complete code, and
// none of the two incomplete ones accepted (a single 1-bit code, no code),
// can exhaust this space.
constexpr uint32_t LitlenSpace = (1u << LitlenRootBits) + (MaxLitlenCodes / 5) * 16;
constexpr uint32_t DistSpace = (1u << DistRootBits) + (MaxDistCodes / 8) * 128 + 32;
constexpr uint32_t PrecodeSpace = 1u << PrecodeRootBits;
constexpr uint32_t FixedLitlenSpace = 1u << LitlenRootBits;
constexpr uint32_t FixedDistSpace = 1u << DistRootBits;

// A table entry (32 bits):
//   bit 31      a literal: the value is the byte (or the code-length symbol)
//   bits 16-30  the value: a literal, a length or distance base, or the
//               start of a sub-table
//   bits 12-15  flags: EntryException for the end of the block, an invalid
//               code or a link; EntryLink; EntryEnd for the end of the block
//   bits 8-11   the code's length (for a link, the sub-table's bits)
//   bits 0-7    the bits to drop: the code's length plus, for a length or
//               distance, its extra bits, so that one shift takes both
// Lengths are whole codes', root bits included, also in sub-tables.
constexpr uint32_t EntryLiteral = 0x80000000u;
constexpr uint32_t EntryException = 0x8000;
constexpr uint32_t EntryLink = 0x4000;
constexpr uint32_t EntryEnd = 0x2000;

constexpr uint32_t LiteralEntry(uint32_t value)
{
    return EntryLiteral | value << 16;
}
constexpr uint32_t BaseEntry(uint32_t base, uint32_t extraBits)
{
    return base << 16 | extraBits;
}
constexpr uint32_t EndEntry = EntryException | EntryEnd;
constexpr uint32_t InvalidEntry = EntryException;
constexpr uint32_t LinkEntry(uint32_t start, uint32_t subBits)
{
    return start << 16 | EntryException | EntryLink | subBits << 8;
}
// A symbol's entry for a code of `length` bits.
constexpr uint32_t WithLength(uint32_t symbolEntry, uint32_t length)
{
    return symbolEntry + length + (length << 8);
}

constexpr uint32_t EntryBits(uint32_t e)
{
    return e & 0xFF;
}
constexpr uint32_t EntryCodeLength(uint32_t e)
{
    return (e >> 8) & 0x0F;
}
constexpr uint32_t EntryValue(uint32_t e)
{
    return (e >> 16) & 0x7FFF;
}
constexpr bool IsLiteral(uint32_t e)
{
    return static_cast<int32_t>(e) < 0;
}

constexpr uint16_t LengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                     31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t LengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t DistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                   193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t DistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t PrecodeOrder[PrecodeSymbols] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// What each symbol decodes to, as a table entry without its bit count.
template <int N, typename F>
constexpr auto SymbolTable(F entry)
{
    struct Table {
        uint32_t e[N];
    } t{};
    for (int s = 0; s < N; ++s)
        t.e[s] = entry(s);
    return t;
}

constexpr auto LitlenEntries = SymbolTable<LitlenSymbols>([](int s) {
    if (s < 256)
        return LiteralEntry(static_cast<uint32_t>(s));
    if (s == 256)
        return EndEntry;
    if (s < MaxLitlenCodes)
        return BaseEntry(LengthBase[s - 257], LengthExtra[s - 257]);
    return InvalidEntry;
});
constexpr auto DistEntries = SymbolTable<DistSymbols>(
    [](int s) { return s < MaxDistCodes ? BaseEntry(DistBase[s], DistExtra[s]) : InvalidEntry; });
constexpr auto PrecodeEntries =
    SymbolTable<PrecodeSymbols>([](int s) { return LiteralEntry(static_cast<uint32_t>(s)); });

constexpr auto ReversedBytes = SymbolTable<256>([](int b) {
    uint32_t r = 0;
    for (int i = 0; i < 8; ++i)
        r |= ((static_cast<uint32_t>(b) >> i) & 1) << (7 - i);
    return r;
});

enum BuildResult { BuildOk = 0, BuildIncomplete = 1, BuildOversubscribed = 2, BuildNoSpace = 3 };

// The bit buffer is as wide as a machine word: 64 bits lets the fast loop
// decode a whole length/distance pair after one refill.
using BitBuffer = uintptr_t;
constexpr int BufferBits = sizeof(BitBuffer) * 8;
constexpr bool WideBuffer = BufferBits >= 64;
// After a fast refill at least this many bits are in the buffer.
constexpr int RefillBits = BufferBits - 8;

struct Inflater {
    const uint8_t* in;
    const uint8_t* inEnd;
    const uint8_t* inStart;
    uint32_t overread; // zero bytes supplied past the end of the input
    BitBuffer bitbuf;
    uint32_t bitsleft;

    uint8_t* outStart; // the 32 KB buffer: output and history
    uint8_t* out;
    uint8_t* outEnd; // the end of what this block may produce
    uint8_t* window; // the end of the history buffer
    bool lastBlock;

    bool fixedBuilt;
    uint32_t fixedLitlen[FixedLitlenSpace];
    uint32_t fixedDist[FixedDistSpace];
    uint32_t litlen[LitlenSpace];
    uint32_t dist[DistSpace];
    uint32_t precode[PrecodeSpace];
    uint8_t lengths[LitlenSymbols + DistSymbols];
};

}

struct MszipState {
    uint8_t tag[4];
    CabAllocFn allocFn;
    CabFreeFn freeFn;
    uint32_t maxOutput;
    Inflater* inflater;
};

namespace {

inline uint64_t LoadWord(const uint8_t* p)
{
    BitBuffer v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void StoreU64(uint8_t* p, uint64_t v)
{
    std::memcpy(p, &v, sizeof v);
}

inline uint64_t LoadU64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline BitBuffer LowBits(BitBuffer v, uint32_t n)
{
    return v & ((BitBuffer{1} << n) - 1);
}

// ---- Table building ----

// Deflate sends Huffman codes most significant bit first into a stream read
// least significant bit first, so tables are indexed by reversed codes.
uint32_t ReverseBits(uint32_t code, int length)
{
    const uint32_t r16 = ReversedBytes.e[code & 0xFF] << 8 | ReversedBytes.e[(code >> 8) & 0xFF];
    return r16 >> (16 - length);
}

// Builds the lookup table of a canonical code from its code lengths.
// `symbolEntries` gives each symbol's entry without its bit count.
BuildResult BuildTable(uint32_t* table, uint32_t space, int rootBits, const uint8_t* lengths, int symbols,
                       const uint32_t* symbolEntries)
{
    uint16_t count[MaxCodeLength + 1] = {};
    for (int s = 0; s < symbols; ++s)
        ++count[lengths[s]];
    count[0] = 0;

    int maxLength = 0;
    int32_t left = 1;
    for (int len = 1; len <= MaxCodeLength; ++len) {
        left = left * 2 - count[len];
        if (left < 0)
            return BuildOversubscribed;
        if (count[len])
            maxLength = len;
    }
    const uint32_t rootSize = 1u << rootBits;
    if (left > 0) {
        // Incomplete: only an empty code and a single 1-bit code are taken.
        if (maxLength > 1)
            return BuildIncomplete;
        for (uint32_t i = 0; i < rootSize; ++i)
            table[i] = InvalidEntry;
    }

    // Symbols in canonical order: by code length, then by symbol.
    uint16_t offsets[MaxCodeLength + 2] = {};
    for (int len = 1; len <= MaxCodeLength; ++len)
        offsets[len + 1] = static_cast<uint16_t>(offsets[len] + count[len]);
    const int codes = offsets[MaxCodeLength + 1];
    uint16_t sorted[LitlenSymbols];
    for (int s = 0; s < symbols; ++s) {
        if (lengths[s])
            sorted[offsets[lengths[s]]++] = static_cast<uint16_t>(s);
    }

    uint32_t code = 0; // canonical code of the next symbol, most significant bit first
    int len = 1;
    int i = 0;
    // Codes that fit the root table, replicated over the bits they leave.
    for (; i < codes; ++i, ++code) {
        const int s = sorted[i];
        for (; lengths[s] != len; ++len)
            code <<= 1;
        if (len > rootBits)
            break;
        const uint32_t entry = WithLength(symbolEntries[s], static_cast<uint32_t>(len));
        for (uint32_t at = ReverseBits(code, len); at < rootSize; at += 1u << len)
            table[at] = entry;
    }

    // Longer codes go to sub-tables, one per root prefix, each just large
    // enough for the codes that share the prefix.
    uint32_t remaining[MaxCodeLength + 1];
    for (int l = 0; l <= MaxCodeLength; ++l)
        remaining[l] = count[l];
    for (int j = 0; j < i; ++j)
        --remaining[lengths[sorted[j]]];
    uint32_t next = rootSize;
    uint32_t subStart = 0;
    int subBits = 0;
    uint32_t subPrefix = 0xFFFFFFFF;
    for (; i < codes; ++i, ++code) {
        const int s = sorted[i];
        for (; lengths[s] != len; ++len)
            code <<= 1;
        const uint32_t reversed = ReverseBits(code, len);
        const uint32_t prefix = reversed & (rootSize - 1);
        if (prefix != subPrefix) {
            subBits = len - rootBits;
            int32_t room = 1 << subBits;
            while (subBits + rootBits < maxLength) {
                room -= static_cast<int32_t>(remaining[subBits + rootBits]);
                if (room <= 0)
                    break;
                ++subBits;
                room <<= 1;
            }
            if (next + (1u << subBits) > space)
                return BuildNoSpace;
            subStart = next;
            next += 1u << subBits;
            subPrefix = prefix;
            table[prefix] = LinkEntry(subStart, static_cast<uint32_t>(subBits)) | static_cast<uint32_t>(rootBits);
        }
        const uint32_t entry = WithLength(symbolEntries[s], static_cast<uint32_t>(len));
        for (uint32_t at = reversed >> rootBits; at < (1u << subBits); at += 1u << (len - rootBits))
            table[subStart + at] = entry;
        --remaining[len];
    }
    return BuildOk;
}

void BuildFixedTables(Inflater* f)
{
    uint8_t* lengths = f->lengths;
    int s = 0;
    for (; s < 144; ++s)
        lengths[s] = 8;
    for (; s < 256; ++s)
        lengths[s] = 9;
    for (; s < 280; ++s)
        lengths[s] = 7;
    for (; s < LitlenSymbols; ++s)
        lengths[s] = 8;
    BuildTable(f->fixedLitlen, FixedLitlenSpace, LitlenRootBits, lengths, LitlenSymbols, LitlenEntries.e);
    for (s = 0; s < DistSymbols; ++s)
        lengths[s] = 5;
    BuildTable(f->fixedDist, FixedDistSpace, DistRootBits, lengths, DistSymbols, DistEntries.e);
    f->fixedBuilt = true;
}

// ---- Bits ----

// Tops the buffer up to at least `n` bits a byte at a time; past the end of
// the input the bytes are zeros.
inline void NeedBits(Inflater* f, uint32_t n)
{
    while (f->bitsleft < n) {
        BitBuffer byte = 0;
        if (f->in < f->inEnd)
            byte = *f->in++;
        else
            ++f->overread;
        f->bitbuf |= byte << f->bitsleft;
        f->bitsleft += 8;
    }
}

inline uint32_t TakeBits(Inflater* f, uint32_t n)
{
    NeedBits(f, n);
    const auto v = static_cast<uint32_t>(LowBits(f->bitbuf, n));
    f->bitbuf >>= n;
    f->bitsleft -= n;
    return v;
}

inline void DropBits(Inflater* f, uint32_t n)
{
    f->bitbuf >>= n;
    f->bitsleft -= n;
}

// Looks up the code at the bottom of the bit buffer, which must hold enough
// bits. The entry's bit count is the whole code's length.
inline uint32_t Lookup(const uint32_t* table, int rootBits, BitBuffer bitbuf)
{
    const uint32_t e = table[LowBits(bitbuf, static_cast<uint32_t>(rootBits))];
    if (!(e & EntryLink))
        return e;
    return table[EntryValue(e) + LowBits(bitbuf >> rootBits, EntryCodeLength(e))];
}

uint32_t DecodeSymbol(Inflater* f, const uint32_t* table, int rootBits)
{
    NeedBits(f, MaxCodeLength);
    const uint32_t e = Lookup(table, rootBits, f->bitbuf);
    DropBits(f, EntryCodeLength(e));
    return e;
}

// ---- Output ----

// Copies a match into the output. The source may lie in the previous
// block's output behind the write position; it wraps at the buffer's end.
void CopyMatchCareful(Inflater* f, uint32_t length, uint32_t distance)
{
    const auto produced = static_cast<uint32_t>(f->out - f->outStart);
    const auto windowSize = static_cast<uint32_t>(f->window - f->outStart);
    uint32_t from = distance <= produced ? produced - distance : produced + windowSize - distance;
    for (; length != 0 && f->out < f->outEnd; --length) {
        *f->out++ = f->outStart[from];
        if (++from == windowSize)
            from = 0;
    }
}

// The fast copy: the whole match and two words behind it fit before the
// end of the block's output. Word copies may run up to 15 bytes past the
// match's end; the bytes there are history a later match may still need, so
// they are put back afterwards.
inline void CopyWords(uint8_t* out, const uint8_t* src, uint32_t length)
{
    StoreU64(out, LoadU64(src));
    StoreU64(out + 8, LoadU64(src + 8));
    for (uint32_t done = 16; done < length; done += 8)
        StoreU64(out + done, LoadU64(src + done));
}

inline void CopyMatchFast(Inflater* f, uint8_t* outStart, uint8_t* window, uint8_t* out, uint32_t length,
                          uint32_t distance)
{
    uint8_t* const end = out + length;
    const uint64_t saved0 = LoadU64(end);
    const uint64_t saved1 = LoadU64(end + 8);
    if (distance <= static_cast<uint32_t>(out - outStart)) {
        const uint8_t* src = out - distance;
        if (distance >= 8) {
            CopyWords(out, src, length);
        } else if (distance == 1) {
            std::memset(out, src[0], length);
        } else {
            for (uint8_t* o = out; o < end; ++o, ++src)
                *o = *src;
        }
    } else {
        // From the previous block's output, which lies at or ahead of the
        // write position: words are read before they are overwritten.
        const uint8_t* src = out + (window - outStart) - distance;
        if (window - src >= static_cast<std::ptrdiff_t>(length) + 16) {
            CopyWords(out, src, length);
        } else {
            f->out = out;
            CopyMatchCareful(f, length, distance);
        }
    }
    StoreU64(end, saved0);
    StoreU64(end + 8, saved1);
}

// ---- Blocks ----

bool StoredBlock(Inflater* f)
{
    // Whole bytes still in the bit buffer go back to the input.
    DropBits(f, f->bitsleft % 8);
    const uint32_t buffered = f->bitsleft / 8;
    const uint64_t position = static_cast<uint64_t>(f->in - f->inStart) + f->overread - buffered;
    const auto available = static_cast<uint64_t>(f->inEnd - f->inStart);
    f->bitbuf = 0;
    f->bitsleft = 0;
    if (position + 4 > available)
        return false;
    f->in = f->inStart + position;
    f->overread = 0;
    const uint32_t len = f->in[0] | f->in[1] << 8;
    const uint32_t nlen = f->in[2] | f->in[3] << 8;
    f->in += 4;
    if (nlen != (~len & 0xFFFF) || len > static_cast<uint32_t>(f->inEnd - f->in))
        return false;
    const auto room = static_cast<uint32_t>(f->outEnd - f->out);
    const uint32_t n = len < room ? len : room;
    std::memcpy(f->out, f->in, n);
    f->out += n;
    f->in += len;
    return true;
}

bool ReadDynamicTables(Inflater* f)
{
    const uint32_t hlit = TakeBits(f, 5) + 257;
    const uint32_t hdist = TakeBits(f, 5) + 1;
    const uint32_t hclen = TakeBits(f, 4) + 4;
    if (hlit > MaxLitlenCodes || hdist > MaxDistCodes)
        return false;

    uint8_t precodeLengths[PrecodeSymbols] = {};
    for (uint32_t i = 0; i < hclen; ++i)
        precodeLengths[PrecodeOrder[i]] = static_cast<uint8_t>(TakeBits(f, 3));
    // The code-length code must be complete.
    uint16_t counted = 0;
    for (uint8_t l : precodeLengths)
        counted = static_cast<uint16_t>(counted + (l != 0));
    if (counted == 0 || BuildTable(f->precode, PrecodeSpace, PrecodeRootBits, precodeLengths, PrecodeSymbols,
                                   PrecodeEntries.e) != BuildOk)
        return false;

    uint8_t* lengths = f->lengths;
    const uint32_t total = hlit + hdist;
    uint8_t previous = 0;
    for (uint32_t i = 0; i < total;) {
        const uint32_t e = DecodeSymbol(f, f->precode, PrecodeRootBits);
        if (!IsLiteral(e))
            return false;
        const uint32_t symbol = EntryValue(e);
        if (symbol < 16) {
            previous = static_cast<uint8_t>(symbol);
            lengths[i++] = previous;
            continue;
        }
        uint32_t repeat;
        uint8_t value = 0;
        if (symbol == 16) {
            repeat = 3 + TakeBits(f, 2);
            value = previous;
        } else if (symbol == 17) {
            repeat = 3 + TakeBits(f, 3);
            previous = 0;
        } else {
            repeat = 11 + TakeBits(f, 7);
            previous = 0;
        }
        if (repeat > total - i)
            return false;
        std::memset(lengths + i, value, repeat);
        i += repeat;
    }

    // Symbols beyond HLIT and HDIST have no code.
    uint8_t distLengths[DistSymbols] = {};
    std::memcpy(distLengths, lengths + hlit, hdist);
    std::memset(lengths + hlit, 0, LitlenSymbols - hlit);
    return BuildTable(f->litlen, LitlenSpace, LitlenRootBits, lengths, LitlenSymbols, LitlenEntries.e) == BuildOk &&
           BuildTable(f->dist, DistSpace, DistRootBits, distLengths, DistSymbols, DistEntries.e) == BuildOk;
}

enum class CodesResult { EndOfBlock, OutputFull, Bad };

// Decodes literal and length/distance codes until the end of the block or
// until the output is full.
CodesResult DecodeCodes(Inflater* f, const uint32_t* litlen, const uint32_t* dist)
{
    // The fast loop needs room for three literals or the longest match plus
    // two words in the output, and a word of input for each of its refills.
    constexpr std::ptrdiff_t OutputSlack = 258 + 16;
    constexpr std::ptrdiff_t InputSlack = 4 * sizeof(BitBuffer);
    if (f->overread == 0 && f->outEnd - f->out > OutputSlack && f->inEnd - f->in > InputSlack) {
        const uint8_t* in = f->in;
        const uint8_t* const inFastEnd = f->inEnd - InputSlack;
        uint8_t* out = f->out;
        uint8_t* const outStart = f->outStart;
        uint8_t* const window = f->window;
        uint8_t* const outFastEnd = f->outEnd - OutputSlack;
        BitBuffer bitbuf = f->bitbuf;
        uint32_t bitsleft = f->bitsleft;
        auto refill = [&] {
            bitbuf |= static_cast<BitBuffer>(LoadWord(in)) << bitsleft;
            in += (BufferBits - 1 - bitsleft) >> 3;
            bitsleft |= RefillBits;
        };
        auto consume = [&](uint32_t n) {
            bitbuf >>= n;
            bitsleft -= n;
        };
        // Drops a length or distance code with its extra bits and answers
        // the value they give.
        auto takeValue = [&](uint32_t e) {
            const BitBuffer saved = bitbuf;
            consume(EntryBits(e));
            return EntryValue(e) + static_cast<uint32_t>(LowBits(saved, EntryBits(e)) >> EntryCodeLength(e));
        };

        // After a refill the buffer holds enough bits for a literal/length
        // code, its extra bits, a distance code and its extra bits (48 bits)
        // with a 64-bit buffer; a 32-bit buffer refills between them.
        while (in < inFastEnd && out < outFastEnd) {
            refill();
            uint32_t e = Lookup(litlen, LitlenRootBits, bitbuf);
            if (IsLiteral(e)) {
                consume(EntryBits(e));
                *out++ = static_cast<uint8_t>(EntryValue(e));
                if constexpr (WideBuffer) {
                    // Up to two more literals fit in the bits left.
                    e = Lookup(litlen, LitlenRootBits, bitbuf);
                    if (IsLiteral(e)) {
                        consume(EntryBits(e));
                        *out++ = static_cast<uint8_t>(EntryValue(e));
                        e = Lookup(litlen, LitlenRootBits, bitbuf);
                        if (IsLiteral(e)) {
                            consume(EntryBits(e));
                            *out++ = static_cast<uint8_t>(EntryValue(e));
                        }
                    }
                }
                continue;
            }
            if (e & EntryException)
                break; // the careful loop decodes it again and decides
            const uint32_t length = takeValue(e);
            if constexpr (!WideBuffer)
                refill();
            e = Lookup(dist, DistRootBits, bitbuf);
            if (e & EntryException) {
                f->in = in;
                f->out = out;
                f->bitbuf = bitbuf;
                f->bitsleft = bitsleft;
                return CodesResult::Bad;
            }
            uint32_t distance;
            if constexpr (WideBuffer) {
                distance = takeValue(e);
            } else {
                // A distance code and its extra bits may need more than the
                // 24 bits a refill guarantees.
                consume(EntryCodeLength(e));
                refill();
                const uint32_t extraBits = EntryBits(e) - EntryCodeLength(e);
                distance = EntryValue(e) + static_cast<uint32_t>(LowBits(bitbuf, extraBits));
                consume(extraBits);
            }
            CopyMatchFast(f, outStart, window, out, length, distance);
            out += length;
        }
        f->in = in;
        f->out = out;
        f->bitbuf = bitbuf;
        f->bitsleft = bitsleft;
    }

    for (;;) {
        if (f->out >= f->outEnd)
            return CodesResult::OutputFull;
        uint32_t e = DecodeSymbol(f, litlen, LitlenRootBits);
        if (IsLiteral(e)) {
            *f->out++ = static_cast<uint8_t>(EntryValue(e));
            continue;
        }
        if (e & EntryException)
            return (e & EntryEnd) ? CodesResult::EndOfBlock : CodesResult::Bad;
        const uint32_t length = EntryValue(e) + TakeBits(f, EntryBits(e) - EntryCodeLength(e));
        e = DecodeSymbol(f, dist, DistRootBits);
        if (e & EntryException)
            return CodesResult::Bad;
        const uint32_t distance = EntryValue(e) + TakeBits(f, EntryBits(e) - EntryCodeLength(e));
        CopyMatchCareful(f, length, distance);
    }
}

// Inflates the deflate data of one MSZIP block. False for bad data.
bool Inflate(Inflater* f)
{
    f->lastBlock = false;
    while (!f->lastBlock && f->out < f->outEnd) {
        f->lastBlock = TakeBits(f, 1) != 0;
        const uint32_t type = TakeBits(f, 2);
        CodesResult r = CodesResult::EndOfBlock;
        switch (type) {
        case 0:
            if (!StoredBlock(f))
                return false;
            break;
        case 1:
            r = DecodeCodes(f, f->fixedLitlen, f->fixedDist);
            break;
        case 2:
            if (!ReadDynamicTables(f))
                return false;
            r = DecodeCodes(f, f->litlen, f->dist);
            break;
        default:
            return false;
        }
        if (r == CodesResult::Bad)
            return false;
        if (r == CodesResult::OutputFull)
            break;
    }
    return true;
}

bool HasTag(const MszipState* state)
{
    return state && std::memcmp(state->tag, StateTag, sizeof StateTag) == 0;
}

}

int MszipCreate(uint32_t* outputSize, CabAllocFn allocFn, CabFreeFn freeFn, uint32_t* compressedSize,
                MszipState** state)
{
    if (*outputSize == 0 || *outputSize > MethodMaxOutput)
        *outputSize = MethodMaxOutput;
    *compressedSize = *outputSize + BlockOverhead;
    if (!state)
        return MethodOk;

    auto* s = static_cast<MszipState*>(allocFn(sizeof(MszipState)));
    if (!s)
        return MethodOutOfMemory;
    auto* f = static_cast<Inflater*>(allocFn(sizeof(Inflater)));
    if (!f) {
        freeFn(s);
        return MethodOutOfMemory;
    }
    std::memset(f, 0, sizeof(Inflater));
    std::memcpy(s->tag, StateTag, sizeof StateTag);
    s->allocFn = allocFn;
    s->freeFn = freeFn;
    s->maxOutput = MethodMaxOutput;
    s->inflater = f;
    *state = s;
    return MethodOk;
}

int MszipDecompress(MszipState* state, const uint8_t* input, uint32_t count, uint8_t* output, uint32_t* size)
{
    if (!HasTag(state))
        return MethodBadState;
    if (count > state->maxOutput + BlockOverhead)
        return MethodTooLarge;
    Inflater* f = state->inflater;
    if (!f->fixedBuilt)
        BuildFixedTables(f);
    if (count < sizeof Signature || input[0] != Signature[0] || input[1] != Signature[1])
        return MethodBadData;

    f->inStart = f->in = input + sizeof Signature;
    f->inEnd = input + count;
    f->overread = 0;
    f->bitbuf = 0;
    f->bitsleft = 0;
    f->outStart = f->out = output;
    // The history is the whole buffer given, normally the 32 KB the decoder
    // decompresses every block into.
    const uint32_t allowed = *size < state->maxOutput ? *size : state->maxOutput;
    f->window = output + allowed;
    f->outEnd = output + allowed;
    if (!Inflate(f))
        return MethodBadData;
    *size = static_cast<uint32_t>(f->out - output);
    return MethodOk;
}

int MszipReset(MszipState* state)
{
    return HasTag(state) ? MethodOk : MethodBadState;
}

int MszipDestroy(MszipState* state)
{
    if (!HasTag(state))
        return MethodBadState;
    CabFreeFn freeFn = state->freeFn;
    state->tag[0] = 0;
    freeFn(state->inflater);
    freeFn(state);
    return MethodOk;
}
