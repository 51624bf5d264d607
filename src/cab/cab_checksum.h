// The checksum of cabinet data blocks.
#pragma once

#include <cstdint>

// XORs the bytes into `seed` as little-endian 32-bit groups; the 0 to 3 bytes
// left over form one value, first byte most significant.
uint32_t CabChecksum(const uint8_t* bytes, uint32_t count, uint32_t seed);
