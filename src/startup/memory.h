// The memory primitives shared by every part of the stub; they are also the
// allocation callbacks handed to the cabinet decoder.
#pragma once

#include <cstdint>

// A block of `size` bytes, or none when the size is 0 or memory is exhausted.
void* AllocOrNull(uint32_t size);

// Releases a block from AllocOrNull; none is ignored.
void FreeIfSet(void* block);

// A testing seam: while set, AllocOrNull refuses every request of at least
// `size` bytes, as an exhausted heap would.
void SetAllocationLimit(uint32_t size);
