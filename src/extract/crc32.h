// CRC-32 of ISO-HDLC (reflected polynomial 0xEDB88320, preset and final
// complement), as zip and PNG use it, with a table built on demand.
#pragma once

#include <cstdint>

constexpr uint32_t CrcPreset = 0xFFFFFFFFu;

// Builds the table unless one is present.
void BuildCrcTable();

// Drops the table; does nothing when there is none.
void FreeCrcTable();

// Runs the CRC register over `count` bytes and answers the new register. No
// preset or final complement is applied here; the table must be present.
uint32_t Crc32Update(const uint8_t* bytes, uint32_t count, uint32_t crc);

// The complete CRC-32 of a buffer, table handling included.
uint32_t Crc32Of(const uint8_t* bytes, uint32_t count);
