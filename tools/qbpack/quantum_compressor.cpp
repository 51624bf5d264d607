#include "qbpack/quantum_compressor.h"

#include <algorithm>
#include <limits>

namespace {

constexpr uint16_t MethodQuantum = 2;
constexpr int LevelShift = 4;
constexpr int WindowBitsShift = 8;

constexpr uint32_t BlockSize = 32768;
constexpr uint32_t MinMatch = 3;
constexpr uint32_t MaxMatch = 259;
// Strings sharing their first TreeKey bytes share a tree; shorter matches
// come from the tables of the nearest three- and four-byte strings.
constexpr uint32_t TreeKey = 6;
constexpr int Hash3Bits = 17;
constexpr int Hash4Bits = 20;
constexpr int TreeHashBits = 20;
// The tables' entries for a position this far on are fetched ahead, and the
// root of a tree this far on, so that their cache misses overlap the work.
constexpr uint32_t HeadLookahead = 16;
constexpr uint32_t RootLookahead = 6;
// The models move on as a block is coded; each stretch is parsed with
// costs taken afresh.
constexpr uint32_t StretchSize = 4096;
constexpr uint32_t NoPrice = std::numeric_limits<uint32_t>::max();

// Tree nodes visited per position, by level.
constexpr uint32_t LevelDepth[QuantumMaxLevel] = {4, 8, 12, 16, 32, 64, 128};

uint32_t Hash3(const uint8_t* p)
{
    const uint32_t v = static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
    return (v * 2654435761u) >> (32 - Hash3Bits);
}

uint32_t Hash4(const uint8_t* p)
{
    const uint32_t v = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                       static_cast<uint32_t>(p[2]) << 8 | p[3];
    return (v * 2654435761u) >> (32 - Hash4Bits);
}

uint32_t TreeHash(const uint8_t* p)
{
    uint64_t v = 0;
    for (uint32_t i = 0; i < TreeKey; ++i)
        v = v << 8 | p[i];
    return static_cast<uint32_t>((v * 0x9E3779B97F4A7C15ull) >> (64 - TreeHashBits));
}

}

uint16_t QuantumTypeCompress(int windowBits, int level)
{
    return static_cast<uint16_t>(MethodQuantum | level << LevelShift | windowBits << WindowBitsShift);
}

QuantumCompressor::QuantumCompressor(int windowBits, int level)
    : encoder_(windowBits),
      level_(std::clamp(level, QuantumMinLevel, QuantumMaxLevel)),
      depth_(LevelDepth[level_ - 1]),
      window_(1u << windowBits),
      // A distance of a whole window would read the byte about to be
      // replaced; stay one short of it.
      maxDistance_(std::min(encoder_.longDistanceLimit(), window_ - 1)),
      head3_(1u << Hash3Bits),
      head4_(1u << Hash4Bits),
      roots_(1u << TreeHashBits),
      tree_(2 * static_cast<size_t>(window_)),
      firstMatch_(StretchSize + 1),
      price_(StretchSize + 1),
      step_(StretchSize + 1)
{
}

void QuantumCompressor::StartFolder()
{
    encoder_.StartFolder();
    buffer_.clear();
    bufferStart_ = 0;
    folderSize_ = 0;
    std::fill(head3_.begin(), head3_.end(), 0);
    std::fill(head4_.begin(), head4_.end(), 0);
    std::fill(roots_.begin(), roots_.end(), 0);
}

std::vector<std::vector<uint8_t>> QuantumCompressor::Compress(const uint8_t* data, size_t size)
{
    buffer_.insert(buffer_.end(), data, data + size);
    const uint32_t start = folderSize_;
    folderSize_ += static_cast<uint32_t>(size);
    std::vector<std::vector<uint8_t>> blocks;
    for (uint32_t at = 0; at < size; at += BlockSize)
        blocks.push_back(CompressBlock(start + at, std::min<uint32_t>(BlockSize, static_cast<uint32_t>(size) - at)));

    // Keep one window of history for the next call.
    if (folderSize_ - bufferStart_ > window_) {
        const uint32_t drop = folderSize_ - window_ - bufferStart_;
        buffer_.erase(buffer_.begin(), buffer_.begin() + drop);
        bufferStart_ += drop;
    }
    return blocks;
}

// Enters `position` into the tables and the tree and notes the matches it
// meets, cut to what the block has left: the tables give the nearest
// matches of three and of four or five bytes, and the walk down the tree,
// from the newest string, meets ever longer ones.
void QuantumCompressor::FindMatches(uint32_t position, uint32_t blockEnd)
{
    const uint32_t available = std::min(MaxMatch, folderSize_ - position);
    if (available < MinMatch)
        return;
    if (position + HeadLookahead + TreeKey <= folderSize_) {
        const uint8_t* ahead = At(position + HeadLookahead);
        __builtin_prefetch(&head3_[Hash3(ahead)]);
        __builtin_prefetch(&head4_[Hash4(ahead)]);
        __builtin_prefetch(&roots_[TreeHash(ahead)]);
        const uint32_t root = roots_[TreeHash(At(position + RootLookahead))];
        if (root != 0) {
            __builtin_prefetch(&tree_[2 * ((root - 1) & (window_ - 1))]);
            __builtin_prefetch(At(root - 1));
        }
    }
    const uint32_t blockLeft = blockEnd - position;
    const uint8_t* current = At(position);
    const size_t firstOfPosition = matches_.size();
    // Keeps the list rising in length and distance: a longer match that is
    // also nearer makes the shorter ones before it useless.
    auto note = [&](uint32_t length, uint32_t distance) {
        length = std::min(length, blockLeft);
        if (length < MinMatch || (matches_.size() > firstOfPosition && matches_.back().length >= length))
            return;
        if (length == MinMatch && distance > encoder_.shortDistanceLimit())
            return;
        while (matches_.size() > firstOfPosition && matches_.back().distance >= distance)
            matches_.pop_back();
        matches_.push_back({length, distance});
    };
    // The nearest earlier string in a table's entry, if it starts with the
    // same `key` bytes; answers its length, counted up to `limit`.
    auto nearest = [&](uint32_t& entry, uint32_t key, uint32_t limit, uint32_t reach) -> uint32_t {
        const uint32_t candidate = entry;
        entry = position + 1;
        if (candidate == 0 || position - (candidate - 1) > reach)
            return 0;
        const uint8_t* match = At(candidate - 1);
        uint32_t length = 0;
        while (length < limit && match[length] == current[length])
            ++length;
        return length >= key ? length : 0;
    };

    uint32_t longest = MinMatch - 1;
    uint32_t& slot3 = head3_[Hash3(current)];
    const uint32_t near3 = slot3;
    if (nearest(slot3, MinMatch, MinMatch, encoder_.shortDistanceLimit())) {
        longest = MinMatch;
        note(MinMatch, position - (near3 - 1));
    }
    if (available < MinMatch + 1)
        return;
    uint32_t& slot4 = head4_[Hash4(current)];
    const uint32_t near4 = slot4;
    if (const uint32_t length = nearest(slot4, MinMatch + 1, std::min(available, TreeKey), maxDistance_)) {
        longest = std::max(longest, length);
        note(length, position - (near4 - 1));
    }
    if (available < TreeKey)
        return;

    uint32_t& root = roots_[TreeHash(current)];
    uint32_t candidate = root;
    root = position + 1;
    const uint32_t mask = window_ - 1;
    // The new position becomes the root; the walk splits the old tree into
    // the strings below it (left) and above it (right).
    uint32_t* left = &tree_[2 * (position & mask)];
    uint32_t* right = left + 1;
    uint32_t leftLength = 0;
    uint32_t rightLength = 0;
    for (uint32_t depth = depth_;; --depth) {
        if (candidate == 0 || depth == 0 || position - (candidate - 1) > maxDistance_) {
            *left = 0;
            *right = 0;
            return;
        }
        const uint32_t from = candidate - 1;
        uint32_t* children = &tree_[2 * (from & mask)];
        // Either child may be next; fetch both while this one is compared.
        for (int c = 0; c < 2; ++c) {
            if (children[c] != 0) {
                __builtin_prefetch(&tree_[2 * ((children[c] - 1) & mask)]);
                __builtin_prefetch(At(children[c] - 1));
            }
        }
        const uint8_t* match = At(from);
        uint32_t length = std::min(leftLength, rightLength);
        if (match[length] == current[length]) {
            while (++length < available && match[length] == current[length]) {
            }
            if (length > longest) {
                longest = length;
                note(length, position - from);
            }
            if (length == available) {
                // The same string again: the new node takes its place.
                *left = children[0];
                *right = children[1];
                return;
            }
        }
        if (match[length] < current[length]) {
            *left = candidate;
            left = &children[1];
            candidate = *left;
            leftLength = length;
        } else {
            *right = candidate;
            right = &children[0];
            candidate = *right;
            rightLength = length;
        }
    }
}

// Codes [start, end) with the cheapest items the costs of the moment find,
// ending exactly at `end`.
void QuantumCompressor::ParseStretch(uint32_t start, uint32_t end, uint32_t blockEnd)
{
    encoder_.RefreshCosts();
    matches_.clear();
    const uint32_t n = end - start;
    for (uint32_t i = 0; i < n; ++i) {
        firstMatch_[i] = static_cast<uint32_t>(matches_.size());
        FindMatches(start + i, blockEnd);
    }
    firstMatch_[n] = static_cast<uint32_t>(matches_.size());

    std::fill(price_.begin(), price_.begin() + n + 1, NoPrice);
    price_[0] = 0;
    auto offer = [&](uint32_t to, uint32_t cost, Match item) {
        if (cost < price_[to]) {
            price_[to] = cost;
            step_[to] = item;
        }
    };
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t base = price_[i];
        offer(i + 1, base + encoder_.LiteralCost(*At(start + i)), {1, 0});
        uint32_t length = MinMatch;
        for (uint32_t k = firstMatch_[i]; k < firstMatch_[i + 1]; ++k) {
            const Match& m = matches_[k];
            const uint32_t last = std::min(m.length, n - i);
            if (length <= 3 && length <= last) {
                if (m.distance <= encoder_.shortDistanceLimit())
                    offer(i + 3, base + encoder_.MatchCost(3, m.distance), {3, m.distance});
                length = 4;
            }
            if (length == 4 && length <= last) {
                if (m.distance <= encoder_.middleDistanceLimit())
                    offer(i + 4, base + encoder_.MatchCost(4, m.distance), {4, m.distance});
                length = 5;
            }
            if (length > last)
                continue;
            const uint32_t distanceCost = base + encoder_.LongDistanceCost(m.distance);
            for (; length <= last; ++length)
                offer(i + length, distanceCost + encoder_.LongLengthCost(length), {length, m.distance});
        }
    }

    path_.clear();
    for (uint32_t j = n; j > 0; j -= step_[j].length)
        path_.push_back(step_[j]);
    uint32_t position = start;
    for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
        if (it->length == 1)
            encoder_.Literal(*At(position));
        else
            encoder_.Match(it->length, it->distance);
        position += it->length;
    }
}

std::vector<uint8_t> QuantumCompressor::CompressBlock(uint32_t start, uint32_t size)
{
    const uint32_t end = start + size;
    for (uint32_t at = start; at < end; at += StretchSize)
        ParseStretch(at, std::min(end, at + StretchSize), end);
    return encoder_.FinishBlock();
}
