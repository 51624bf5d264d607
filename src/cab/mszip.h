// MSZIP: deflate data behind "CK" in each data block, with the 32 KB history
// carried in the decoder's output buffer from block to block.
#pragma once

#include <cstdint>

#include "cab/cab_decoder.h"
#include "cab/method_results.h"

struct MszipState;

// Sizes query (state none) or creation. An output size of 0 or above 32768
// becomes 32768; the compressed buffer needs 12 bytes more.
int MszipCreate(uint32_t* outputSize, CabAllocFn allocFn, CabFreeFn freeFn, uint32_t* compressedSize,
                MszipState** state);

// Decodes one block into `output`; *size is the room on entry and the bytes
// produced on return.
int MszipDecompress(MszipState* state, const uint8_t* input, uint32_t count, uint8_t* output, uint32_t* size);

int MszipReset(MszipState* state);
int MszipDestroy(MszipState* state);
