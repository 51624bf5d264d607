// The Quantum decoder's process-wide state, shared by the coder and the
// spill window. Every operation makes its QuantumState the current one and
// then works on QuantumDecoding, so only one state may exist at a time; a
// decoder never holds more than one method.
#pragma once

#include <cstdint>

#include "cab/cab_decoder.h"
#include "cab/quantum_model.h"

struct QuantumState {
    uint8_t tag[4]; // "QDIC" while valid
    CabAllocFn allocFn;
    CabFreeFn freeFn;
    CabOpenFn openFn;
    CabReadFn readFn;
    CabWriteFn writeFn;
    CabCloseFn closeFn;
    CabSeekFn seekFn;
    uint32_t maxOutput;
    int cpuType; // kept for the caller's sake; nothing depends on it
};

constexpr uint32_t QuantumPageSize = 4096;
constexpr uint32_t QuantumMinCacheNodes = 3;

struct QuantumCacheNode {
    QuantumCacheNode* previous; // towards the most recently used
    QuantumCacheNode* next;
    int32_t page; // -1: none
    bool dirty;
    uint8_t data[QuantumPageSize];
};

struct QuantumPageEntry {
    QuantumCacheNode* node;
    bool written; // the file holds this page
};

// The window kept in a file. Pages are 4096 bytes, or the whole window when
// it is smaller; a window of fewer than three pages is held whole in the
// cache, so nothing goes to the file for it.
struct QuantumSpillRecord {
    intptr_t file;
    uint32_t pageBytes;
    uint32_t pageCount;
    QuantumPageEntry* pages;
    QuantumCacheNode* head; // most recently used
    QuantumCacheNode* tail;
    uint32_t writePage;
    QuantumCacheNode* writeNode;
    uint8_t* writeCursor;
    uint8_t* writeEnd;
};

struct QuantumDecodingRecord {
    QuantumState* current;

    // The window: in memory, or (window none) in the spill file.
    uint8_t* window;
    uint32_t windowSize;
    uint32_t windowMask;
    int windowBits;
    uint8_t* windowCursor;
    uint8_t* windowEnd;
    bool spillMode;
    QuantumSpillRecord spill;

    uint32_t position; // bytes decoded since the folder's start

    uint8_t* out;
    uint16_t outLeft;

    const uint8_t* in;
    const uint8_t* inEnd;

    // Arithmetic coder registers, 16 bits each.
    uint32_t low;
    uint32_t high;
    uint32_t value;

    bool inputExhausted;
    bool overrun;
    bool beforeStart; // a match reached back before the folder's first byte
    bool spillFailed;

    QuantumModels models;
    QuantumBases bases;
};

extern QuantumDecodingRecord QuantumDecoding;

// Spill window (quantum_spill.cpp). SpillSetUp opens the file and fills the
// cache; on failure it has released what it took. SpillResetCache starts a
// folder with page 0 as the page being written.
bool SpillSetUp();
void SpillResetCache();
void SpillRelease();

// Both end the block's output on failure (spillFailed set, outLeft 0).
void SpillWriteLiteral(uint8_t byte);
void SpillCopyMatch(uint32_t length, uint32_t distance);
