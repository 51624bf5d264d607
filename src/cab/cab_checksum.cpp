/*
 * Computes the data-block checksum: little-endian 32-bit groups are XORed into the seed, and
 * leftover bytes are folded in first-byte-most-significant.
 */
#include "cab/cab_checksum.h"

#include "startup/byte_order.h"

uint32_t CabChecksum(const uint8_t* bytes, uint32_t count, uint32_t seed)
{
    uint32_t groups = count / 4;
    for (; groups != 0; --groups, bytes += 4)
        seed ^= LoadLe32(bytes);
    uint32_t tail = 0;
    for (uint32_t i = 0; i < count % 4; ++i)
        tail = (tail << 8) | bytes[i];
    return seed ^ tail;
}
