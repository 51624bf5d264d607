// Quantum: LZ77 with an adaptive arithmetic coder. Each data block is one
// frame of the coder; the window and the models carry from block to block
// and start afresh with each folder. When the window cannot be allocated it
// is kept in a spill file opened through the decoder's callbacks, with a
// small cache of pages in memory.
#pragma once

#include <cstdint>

#include "cab/cab_decoder.h"
#include "cab/method_results.h"

struct QuantumState;

// Sizes query (state none) or creation. `windowBits` outside 10 to 21
// answers MethodBadParameter before anything else. An output size of 0 or
// above 32768 becomes 32768; the compressed buffer needs 10240 bytes more.
int QuantumCreate(uint32_t* outputSize, int windowBits, int cpuType, CabAllocFn allocFn, CabFreeFn freeFn,
                  uint32_t* compressedSize, QuantumState** state, CabOpenFn openFn, CabReadFn readFn,
                  CabWriteFn writeFn, CabCloseFn closeFn, CabSeekFn seekFn);

// Decodes one block of `count` bytes into exactly *size bytes of `output`.
int QuantumDecompress(QuantumState* state, const uint8_t* input, uint32_t count, uint8_t* output, uint32_t* size);

// Starts a new folder: position, models and page cache afresh.
int QuantumReset(QuantumState* state);

int QuantumDestroy(QuantumState* state);
