/*
 * Checks the CRC-32 routines in four ways: the standard check value, empty input, chunked
 * Crc32Update calls that start from CrcPreset and are inverted at the end matching one Crc32Of
 * call, and building and freeing the table twice.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "extract/crc32.h"

TEST(Crc32, CheckValue)
{
    const char* text = "123456789";
    // This is the standard CRC-32 check value for these nine ASCII digits.
    EXPECT_EQ(Crc32Of(reinterpret_cast<const uint8_t*>(text), 9), 0xCBF43926u);
}

TEST(Crc32, EmptyInputIsZero)
{
    EXPECT_EQ(Crc32Of(nullptr, 0), 0u);
}

TEST(Crc32, PiecewiseUpdateEqualsWholeBuffer)
{
    std::vector<uint8_t> data(100000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    BuildCrcTable();
    uint32_t crc = CrcPreset;
    for (size_t at = 0; at < data.size(); at += 32768) {
        // With 100000 bytes, the chunks are 32768, 32768, 32768 and 1696 bytes, so the last call
        // covers a partial chunk.
        const auto n = static_cast<uint32_t>(std::min<size_t>(32768, data.size() - at));
        crc = Crc32Update(data.data() + at, n, crc);
    }
    FreeCrcTable();
    EXPECT_EQ(~crc, Crc32Of(data.data(), static_cast<uint32_t>(data.size())));
}

TEST(Crc32, TableCanBeRebuiltAfterFree)
{
    BuildCrcTable();
    BuildCrcTable();
    FreeCrcTable();
    FreeCrcTable();
    const uint8_t a = 'a';
    EXPECT_EQ(Crc32Of(&a, 1), 0xE8B7BE43u);
}
