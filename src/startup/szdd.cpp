// The decoder writes straight into the caller's output: the window byte that a
// match names is the output byte as many positions back as the ring is ahead
// of it, or one of the ring's initial spaces when that lies before the output.
//
// The encoder sees the input as preceded by the ring's initial spaces, so
// that spaces at the start match them. It finds the longest match at every
// position with hash chains, then parses each block of positions for the
// fewest bits by dynamic programming: every match costs the same whatever its
// length and distance, so the longest match at a position stands for all the
// shorter ones, and the cheapest parse is exact for the matches found.
#include "startup/szdd.h"

#include <cstring>

#include "startup/byte_order.h"

namespace {

constexpr uint8_t Magic[8] = {'S', 'Z', 'D', 'D', 0x88, 0xF0, 0x27, 0x33};
constexpr uint32_t ModeOffset = 8;
constexpr uint32_t NameCharOffset = 9;
constexpr uint32_t SizeOffset = 10;
constexpr uint8_t ModeLzss = 'A';

constexpr uint32_t WindowSize = SzddHistorySize;
constexpr uint32_t WindowMask = WindowSize - 1;
constexpr uint32_t WindowStart = WindowSize - 16;
constexpr uint8_t WindowFill = ' ';
constexpr uint32_t MinMatch = 3;
constexpr uint32_t MaxMatch = SzddMaxMatch;
constexpr uint32_t ItemsPerFlag = 8;
constexpr uint32_t MatchBytes = 2;
constexpr uint32_t PositionHighBits = 0xF0;
constexpr uint32_t LengthBits = 0x0F;

// Matches reach no farther back than those in files of other encoders, so
// that a decoder that reads theirs, whatever it does with the ring's far end,
// reads ours.
constexpr uint32_t MaxDistance = WindowSize - MaxMatch + 1;

// The encoder's positions count from the start of the leading spaces it
// keeps: the closest MaxMatch of them stand for all, as any farther run of
// MaxMatch spaces reads the same.
constexpr uint32_t LeadSpaces = MaxMatch;

// Chains visited per position: deeper finds longer matches in text, and
// costs time on data with many short repeats.
constexpr uint32_t MaxChainDepth = 48;

// Costs in eighths of a byte: an item plus its flag bit.
constexpr uint32_t LiteralCost = 9;
constexpr uint32_t MatchCost = 8 * MatchBytes + 1;

constexpr uint32_t NoPosition = 0;
constexpr uint32_t HashMultiplier = 2654435761u;

// A block's last positions are parsed again with the next block, as its cut
// end makes their parse worse than the one a longer view finds.
constexpr uint32_t ParseOverlap = 4 * MaxMatch;
static_assert(SzddParseBlock > ParseOverlap + MaxMatch, "every block settles some positions");

// Matches are compared a word at a time where a whole longest match and the
// word that holds its end can be read.
constexpr uint32_t WordBytes = 8;
constexpr uint32_t WideReach = 3 * WordBytes;
static_assert(MaxMatch <= WideReach, "a longest match fits in the words compared");

uint32_t Hash(const uint8_t* p)
{
    const uint32_t key = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                         (static_cast<uint32_t>(p[2]) << 16);
    return (key * HashMultiplier) >> (32 - SzddHashBits);
}

uint32_t Min(uint32_t a, uint32_t b)
{
    return a < b ? a : b;
}

uint64_t LoadWord(const uint8_t* p)
{
    uint64_t word;
    memcpy(&word, p, sizeof word);
    return word;
}

// Bytes that agree at the start of `a` and `b`, of the first MaxMatch; both
// have WideReach bytes readable.
uint32_t WideCommonLength(const uint8_t* a, const uint8_t* b)
{
    for (uint32_t at = 0; at < WideReach; at += WordBytes) {
        if (LoadWord(a + at) != LoadWord(b + at)) {
            uint32_t len = at;
            while (a[len] == b[len])
                ++len;
            return Min(len, MaxMatch);
        }
    }
    return MaxMatch;
}

uint32_t CommonLength(const uint8_t* a, const uint8_t* b, uint32_t limit)
{
    uint32_t len = 0;
    while (len < limit && a[len] == b[len])
        ++len;
    return len;
}

struct ItemWriter {
    uint8_t* at;
    uint8_t* end;
    uint8_t* flags;
    uint32_t items;
    bool full;

    bool Room(uint32_t bytes)
    {
        const uint32_t flagBytes = items % ItemsPerFlag == 0 ? 1 : 0;
        if (static_cast<uint32_t>(end - at) < bytes + flagBytes) {
            full = true;
            return false;
        }
        if (flagBytes) {
            flags = at++;
            *flags = 0;
        }
        return true;
    }

    void Literal(uint8_t byte)
    {
        if (!Room(1))
            return;
        *flags |= static_cast<uint8_t>(1u << (items % ItemsPerFlag));
        *at++ = byte;
        ++items;
    }

    void Match(uint32_t windowPos, uint32_t length)
    {
        if (!Room(MatchBytes))
            return;
        *at++ = static_cast<uint8_t>(windowPos);
        *at++ = static_cast<uint8_t>(((windowPos >> 4) & PositionHighBits) | (length - MinMatch));
        ++items;
    }
};

class MatchFinder {
public:
    MatchFinder(const uint8_t* in, uint32_t size, SzddEncoderWork* work) : in_(in), size_(size), w_(work)
    {
        for (uint32_t& h : w_->head)
            h = NoPosition;
        for (uint32_t i = 0; i < sizeof w_->lead; ++i)
            w_->lead[i] = i < LeadSpaces ? WindowFill : 0;
        for (uint32_t i = 0; i < Min(size, MaxMatch); ++i)
            w_->lead[LeadSpaces + i] = in[i];
        for (uint32_t p = 0; p < LeadSpaces && p + MinMatch <= LeadSpaces + size; ++p)
            Insert(p, Hash(w_->lead + p));
    }

    // The longest match for input position `i`, then `i` joins the chains;
    // `*distance` is 0 when there is none.
    uint32_t FindAndInsert(uint32_t i, uint32_t* distance)
    {
        *distance = 0;
        const uint32_t limit = Min(MaxMatch, size_ - i);
        if (limit < MinMatch)
            return 0;
        const uint8_t* cur = in_ + i;
        const uint32_t p = i + LeadSpaces;
        const uint32_t hash = Hash(cur);
        const bool wide = size_ - i >= WideReach;
        uint32_t best = 0;
        // Inside a long repeat the previous distance usually goes on to the
        // longest possible match, which ends the search without the chain.
        if (lastDistance_ != 0) {
            best = Length(p - lastDistance_, cur, limit, wide);
            *distance = lastDistance_;
        }
        uint32_t next = best == limit ? NoPosition : w_->head[hash];
        for (uint32_t depth = 0; next != NoPosition && depth < MaxChainDepth; ++depth) {
            const uint32_t c = next - 1;
            const uint32_t dist = p - c;
            if (dist > MaxDistance)
                break;
            if (Source(c)[best] == cur[best]) {
                const uint32_t len = Length(c, cur, limit, wide);
                if (len > best) {
                    best = len;
                    *distance = dist;
                    if (best == limit)
                        break;
                }
            }
            next = w_->chain[c & WindowMask];
        }
        Insert(p, hash);
        if (best < MinMatch) {
            *distance = 0;
            best = 0;
        }
        lastDistance_ = best > MinMatch ? *distance : 0;
        return best;
    }

private:
    const uint8_t* Source(uint32_t c) const
    {
        return c >= LeadSpaces ? in_ + (c - LeadSpaces) : w_->lead + c;
    }

    uint32_t Length(uint32_t c, const uint8_t* cur, uint32_t limit, bool wide) const
    {
        return wide && c >= LeadSpaces ? WideCommonLength(Source(c), cur) : CommonLength(Source(c), cur, limit);
    }

    void Insert(uint32_t p, uint32_t hash)
    {
        w_->chain[p & WindowMask] = w_->head[hash];
        w_->head[hash] = p + 1;
    }

    const uint8_t* in_;
    uint32_t size_;
    SzddEncoderWork* w_;
    uint32_t lastDistance_ = 0;
};

// The cheapest items from each of the block's `count` positions to its end,
// a match cut short where it would cross the end.
void ParseBlock(SzddEncoderWork* w, uint32_t count)
{
    w->cost[count] = 0;
    for (uint32_t k = count; k-- > 0;) {
        uint32_t best = w->cost[k + 1] + LiteralCost;
        uint32_t step = 1;
        const uint32_t longest = Min(w->length[k], count - k);
        // Longer first, so that of equal parses the one with the short
        // matches last wins: the block's end is parsed again anyway.
        for (uint32_t len = longest; len >= MinMatch; --len) {
            const uint32_t c = w->cost[k + len] + MatchCost;
            const bool cheaper = c < best;
            best = cheaper ? c : best;
            step = cheaper ? len : step;
        }
        w->cost[k] = best;
        w->step[k] = static_cast<uint8_t>(step);
    }
}

}

uint32_t SzddBound(uint32_t size)
{
    const uint64_t bound = static_cast<uint64_t>(SzddHeaderSize) + size + (size + ItemsPerFlag - 1) / ItemsPerFlag;
    return bound > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(bound);
}

uint32_t SzddCompress(const uint8_t* in, uint32_t size, uint8_t* out, uint8_t lastNameChar, SzddEncoderWork* work)
{
    const uint32_t bound = SzddBound(size);
    if (bound == 0)
        return 0;
    for (uint32_t i = 0; i < sizeof Magic; ++i)
        out[i] = Magic[i];
    out[ModeOffset] = ModeLzss;
    out[NameCharOffset] = lastNameChar;
    StoreLe32(out + SizeOffset, size);

    ItemWriter writer{out + SzddHeaderSize, out + bound, nullptr, 0, false};
    MatchFinder finder(in, size, work);
    uint32_t carried = 0;
    for (uint32_t begin = 0; begin < size;) {
        const uint32_t count = Min(SzddParseBlock, size - begin);
        for (uint32_t k = carried; k < count; ++k) {
            uint32_t distance;
            work->length[k] = static_cast<uint8_t>(finder.FindAndInsert(begin + k, &distance));
            work->distance[k] = static_cast<uint16_t>(distance);
        }
        ParseBlock(work, count);
        const uint32_t settled = begin + count == size ? count : count - ParseOverlap;
        uint32_t k = 0;
        while (k < settled) {
            const uint32_t step = work->step[k];
            if (step >= MinMatch)
                writer.Match((WindowStart + begin + k - work->distance[k]) & WindowMask, step);
            else
                writer.Literal(in[begin + k]);
            k += step;
        }
        carried = count - k;
        for (uint32_t j = 0; j < carried; ++j) {
            work->length[j] = work->length[k + j];
            work->distance[j] = work->distance[k + j];
        }
        begin += k;
    }
    return writer.full ? 0 : static_cast<uint32_t>(writer.at - out);
}

bool SzddExpandedSize(const uint8_t* in, uint32_t size, uint32_t* expanded)
{
    if (in == nullptr || size < SzddHeaderSize)
        return false;
    for (uint32_t i = 0; i < sizeof Magic; ++i) {
        if (in[i] != Magic[i])
            return false;
    }
    if (in[ModeOffset] != ModeLzss)
        return false;
    *expanded = LoadLe32(in + SizeOffset);
    return true;
}

bool SzddExpand(const uint8_t* in, uint32_t size, uint8_t* out, uint32_t outSize)
{
    uint32_t statedSize;
    if (!SzddExpandedSize(in, size, &statedSize))
        return false;
    uint32_t at = SzddHeaderSize;
    uint32_t n = 0;
    while (at < size) {
        uint32_t flags = in[at++];
        for (uint32_t item = 0; item < ItemsPerFlag && at < size; ++item, flags >>= 1) {
            if (flags & 1) {
                if (n == outSize)
                    return false;
                out[n++] = in[at++];
                continue;
            }
            if (size - at < MatchBytes)
                return false;
            const uint32_t pos = in[at] | ((in[at + 1] & PositionHighBits) << 4);
            const uint32_t length = (in[at + 1] & LengthBits) + MinMatch;
            at += MatchBytes;
            if (outSize - n < length)
                return false;
            const uint32_t distance = ((WindowStart + n - pos - 1) & WindowMask) + 1;
            for (uint32_t k = 0; k < length; ++k, ++n)
                out[n] = n >= distance ? out[n - distance] : WindowFill;
        }
    }
    return n == outSize;
}
