// The Quantum window in a spill file, for when it cannot be allocated: pages
// of 4096 bytes in a cache kept in most-recently-used order, written back
// only when dirty. The page being written is always in the cache.
//
// A window below three pages would not page correctly with a page count
// raised to three (the write cursor would run past the window while sources
// wrap at its size), so such a window is cut into whole pages of its own
// size, or of 4096 bytes, and every one of its pages stays in the cache.
#include <cstring>

#include "cab/quantum_internal.h"

namespace {

constexpr int SpillOpenFlags = CabOpenRaw | CabOpenReadWrite | CabOpenCreate;
constexpr size_t SpillNameSize = 6; // "*", NUL, the window size (32 bits, little-endian)
constexpr int SeekFromStart = 0;

QuantumSpillRecord& Spill()
{
    return QuantumDecoding.spill;
}

void Unlink(QuantumCacheNode* node)
{
    QuantumSpillRecord& s = Spill();
    if (node->previous)
        node->previous->next = node->next;
    else
        s.head = node->next;
    if (node->next)
        node->next->previous = node->previous;
    else
        s.tail = node->previous;
    node->previous = nullptr;
    node->next = nullptr;
}

void PushFront(QuantumCacheNode* node)
{
    QuantumSpillRecord& s = Spill();
    node->previous = nullptr;
    node->next = s.head;
    if (s.head)
        s.head->previous = node;
    s.head = node;
    if (!s.tail)
        s.tail = node;
}

void MoveToFront(QuantumCacheNode* node)
{
    if (Spill().head == node)
        return;
    Unlink(node);
    PushFront(node);
}

bool SeekTo(uint32_t page)
{
    const QuantumState* state = QuantumDecoding.current;
    const auto offset = static_cast<int32_t>(page * Spill().pageBytes);
    return state->seekFn(Spill().file, offset, SeekFromStart) == offset;
}

// Makes page p the most recently used page in the cache, reading it back
// from the file when it was written there. A page never written cannot be
// fetched for reading: it lies before the folder's start.
bool FetchPage(uint32_t p, bool forWriting)
{
    QuantumSpillRecord& s = Spill();
    const QuantumState* state = QuantumDecoding.current;
    QuantumPageEntry& entry = s.pages[p];
    if (entry.node) {
        MoveToFront(entry.node);
        if (forWriting)
            entry.node->dirty = true;
        return true;
    }

    QuantumCacheNode* node = s.tail;
    if (node == s.writeNode)
        return false;
    if (node->page >= 0) {
        const auto q = static_cast<uint32_t>(node->page);
        s.pages[q].node = nullptr;
        if (node->dirty) {
            if (!SeekTo(q) || state->writeFn(s.file, node->data, s.pageBytes) != static_cast<int>(s.pageBytes))
                return false;
            s.pages[q].written = true;
        }
        node->page = -1;
        node->dirty = false;
    }
    MoveToFront(node);
    if (entry.written) {
        if (!SeekTo(p) || state->readFn(s.file, node->data, s.pageBytes) != static_cast<int>(s.pageBytes))
            return false;
    } else if (!forWriting) {
        return false;
    }
    entry.node = node;
    node->page = static_cast<int32_t>(p);
    node->dirty = forWriting;
    return true;
}

bool StartWritePage(uint32_t p)
{
    QuantumSpillRecord& s = Spill();
    if (!FetchPage(p, true))
        return false;
    s.writePage = p;
    s.writeNode = s.pages[p].node;
    s.writeCursor = s.writeNode->data;
    s.writeEnd = s.writeNode->data + s.pageBytes;
    return true;
}

// The full page may give up its node to the next one: with three nodes, a
// match that read from two pages would otherwise find only the full page at
// the tail of the cache.
bool NextWritePage()
{
    QuantumSpillRecord& s = Spill();
    s.writeNode = nullptr;
    return StartWritePage(s.writePage + 1 == s.pageCount ? 0 : s.writePage + 1);
}

void FailBlock()
{
    QuantumDecoding.spillFailed = true;
    QuantumDecoding.outLeft = 0;
}

void FreeNodes()
{
    QuantumSpillRecord& s = Spill();
    const QuantumState* state = QuantumDecoding.current;
    while (s.head) {
        QuantumCacheNode* node = s.head;
        s.head = node->next;
        state->freeFn(node);
    }
    s.tail = nullptr;
}

}

bool SpillSetUp()
{
    QuantumDecodingRecord& q = QuantumDecoding;
    QuantumSpillRecord& s = q.spill;
    const QuantumState* state = q.current;
    s = QuantumSpillRecord{};
    if (!state->openFn)
        return false;

    char name[SpillNameSize] = {'*', '\0'};
    for (int i = 0; i < 4; ++i)
        name[2 + i] = static_cast<char>((q.windowSize >> (8 * i)) & 0xFF);
    s.file = state->openFn(name, SpillOpenFlags, CabOpenMode);
    if (s.file == -1)
        return false;

    s.pageBytes = q.windowSize < QuantumPageSize ? q.windowSize : QuantumPageSize;
    s.pageCount = q.windowSize / s.pageBytes;
    s.pages = static_cast<QuantumPageEntry*>(state->allocFn(s.pageCount * sizeof(QuantumPageEntry)));
    if (!s.pages) {
        state->closeFn(s.file);
        return false;
    }
    uint32_t nodes = 0;
    while (nodes < s.pageCount) {
        auto* node = static_cast<QuantumCacheNode*>(state->allocFn(sizeof(QuantumCacheNode)));
        if (!node)
            break;
        std::memset(node, 0, sizeof(QuantumCacheNode));
        PushFront(node);
        ++nodes;
    }
    const uint32_t needed = s.pageCount < QuantumMinCacheNodes ? s.pageCount : QuantumMinCacheNodes;
    if (nodes < needed) {
        FreeNodes();
        state->freeFn(s.pages);
        s.pages = nullptr;
        state->closeFn(s.file);
        return false;
    }
    SpillResetCache();
    return true;
}

void SpillResetCache()
{
    QuantumSpillRecord& s = Spill();
    for (QuantumCacheNode* node = s.head; node; node = node->next) {
        node->page = -1;
        node->dirty = false;
    }
    for (uint32_t p = 0; p < s.pageCount; ++p)
        s.pages[p] = QuantumPageEntry{nullptr, false};
    s.writeNode = nullptr;
    // Every node is free, so page 0 is always had.
    StartWritePage(0);
}

void SpillRelease()
{
    QuantumSpillRecord& s = Spill();
    const QuantumState* state = QuantumDecoding.current;
    FreeNodes();
    state->freeFn(s.pages);
    s.pages = nullptr;
    state->closeFn(s.file);
    s.file = -1;
}

void SpillWriteLiteral(uint8_t byte)
{
    QuantumDecodingRecord& q = QuantumDecoding;
    QuantumSpillRecord& s = q.spill;
    --q.outLeft;
    ++q.position;
    *q.out++ = byte;
    *s.writeCursor++ = byte;
    if (s.writeCursor == s.writeEnd && !NextWritePage())
        FailBlock();
}

void SpillCopyMatch(uint32_t length, uint32_t distance)
{
    QuantumDecodingRecord& q = QuantumDecoding;
    QuantumSpillRecord& s = q.spill;
    q.outLeft = static_cast<uint16_t>(q.outLeft - length);
    uint32_t source = (q.position - distance) & q.windowMask;
    q.position += length;
    if (!FetchPage(s.writePage, false)) {
        FailBlock();
        return;
    }
    while (length > 0) {
        uint32_t n = static_cast<uint32_t>(s.writeEnd - s.writeCursor);
        if (length < n)
            n = length;
        const uint32_t page = source / s.pageBytes;
        const uint32_t offset = source % s.pageBytes;
        if (!FetchPage(page, false)) {
            FailBlock();
            return;
        }
        if (s.pageBytes - offset < n)
            n = s.pageBytes - offset;
        const uint8_t* from = s.pages[page].node->data + offset;
        for (uint32_t k = 0; k < n; ++k) {
            const uint8_t byte = from[k];
            *q.out++ = byte;
            *s.writeCursor++ = byte;
        }
        source = (source + n) & q.windowMask;
        length -= n;
        if (s.writeCursor == s.writeEnd && !NextWritePage()) {
            FailBlock();
            return;
        }
    }
}
