// SZDD: one file compressed with LZSS over a 4 KB window, behind a 14-byte
// header, as written by the classic compress tool and read by the system's
// LZ expansion routines.
#pragma once

#include <cstdint>

constexpr uint32_t SzddHeaderSize = 14;

constexpr uint32_t SzddHashBits = 14;
constexpr uint32_t SzddHistorySize = 4096;
constexpr uint32_t SzddParseBlock = 4096;
constexpr uint32_t SzddMaxMatch = 18;

// The encoder's match finder and parse, about 115 KB: too large for a small
// stack, and not shared, so that threads may compress at once. Callers keep
// one per thread in static storage or on the heap. The fields belong to the
// encoder and need no initialising.
struct SzddEncoderWork {
    uint32_t head[1u << SzddHashBits];
    uint32_t chain[SzddHistorySize];
    uint8_t lead[2 * SzddMaxMatch];
    uint8_t length[SzddParseBlock];
    uint16_t distance[SzddParseBlock];
    uint8_t step[SzddParseBlock];
    uint32_t cost[SzddParseBlock + 1];
};

// Largest output of SzddCompress for `size` input bytes, header included;
// 0 when that would not fit in 32 bits.
uint32_t SzddBound(uint32_t size);

// Compresses into `out`, which holds at least SzddBound(size) bytes; answers
// the bytes written, or 0 when SzddBound(size) is 0. `lastNameChar` is the
// header's byte for the last character of the original name that the
// compressed file's name replaced with '_' (0 for none).
uint32_t SzddCompress(const uint8_t* in, uint32_t size, uint8_t* out, uint8_t lastNameChar, SzddEncoderWork* work);

// True when `in` (`size` bytes) starts with an SZDD header; gives the size it
// states for the expanded data.
bool SzddExpandedSize(const uint8_t* in, uint32_t size, uint32_t* expanded);

// Expands the SZDD file `in` (`size` bytes, header included) into `out`
// (`outSize` bytes, normally the header's size). True when the data gave
// exactly outSize bytes. Reads and writes only inside the buffers, for any
// input.
bool SzddExpand(const uint8_t* in, uint32_t size, uint8_t* out, uint32_t outSize);
