/*
 * Computes the reflected CRC-32 from a 256-entry table built once into static storage; Crc32Update
 * needs the table present, while Crc32Of sees to it itself.
 */
#include "extract/crc32.h"

namespace {

constexpr uint32_t CrcPolynomial = 0xEDB88320u;

// The table's storage is static, so building it cannot fail; the pointer
// tells whether it is present.
uint32_t TableStorage[256];
const uint32_t* CrcTable = nullptr;

}

void BuildCrcTable()
{
    if (CrcTable)
        return;
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t v = i;
        for (int bit = 0; bit < 8; ++bit)
            v = (v & 1) ? (v >> 1) ^ CrcPolynomial : v >> 1;
        TableStorage[i] = v;
    }
    CrcTable = TableStorage;
}

void FreeCrcTable()
{
    CrcTable = nullptr;
}

uint32_t Crc32Update(const uint8_t* bytes, uint32_t count, uint32_t crc)
{
    for (uint32_t i = 0; i < count; ++i)
        crc = CrcTable[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

uint32_t Crc32Of(const uint8_t* bytes, uint32_t count)
{
    // A table present beforehand is kept for its owner; one built here is dropped afterwards.
    const bool hadTable = CrcTable != nullptr;
    BuildCrcTable();
    const uint32_t crc = ~Crc32Update(bytes, count, CrcPreset);
    if (!hadTable)
        FreeCrcTable();
    return crc;
}
